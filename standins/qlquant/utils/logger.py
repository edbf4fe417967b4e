"""Stand-in for the engine's loggers `qlquant.utils.logger`.

Each logger writes through the standard `logging` module (logger names "qlquant.system",
"qlquant.user", "qlquant.user_system"). `info`, `warn`, `error` and `debug` take a text
(with optional %-arguments) and the keyword `extra`, a mapping: the record is then a
structured one, named by the text, whose fields are on the log record as `fields`.
The methods are plain attributes, so code may replace them on an instance.
"""
import logging


class Logger(object):
    def __init__(self, name):
        self.name = name
        self._logger = logging.getLogger(name)

    def _log(self, level, text, args, extra):
        fields = {"fields": dict(extra)} if extra is not None else None
        self._logger.log(level, text, *args, extra=fields)

    def debug(self, text, *args, extra=None):
        self._log(logging.DEBUG, text, args, extra)

    def info(self, text, *args, extra=None):
        self._log(logging.INFO, text, args, extra)

    def warn(self, text, *args, extra=None):
        self._log(logging.WARNING, text, args, extra)

    warning = warn

    def error(self, text, *args, extra=None):
        self._log(logging.ERROR, text, args, extra)


basic_system_log = Logger("qlquant.system")
user_log = Logger("qlquant.user")
user_system_log = Logger("qlquant.user_system")
