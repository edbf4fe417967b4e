"""Stand-in for the engine's loggers (`qlquant.utils.logger`)."""
import logging


class _Logger:
    def __init__(self, name):
        self._log = logging.getLogger(name)

    def debug(self, msg, *args, **kwargs):
        self._log.debug(msg, *args)

    def info(self, msg, *args, **kwargs):
        self._log.info(msg, *args)

    def warn(self, msg, *args, **kwargs):
        self._log.warning(msg, *args)

    def error(self, msg, *args, **kwargs):
        self._log.error(msg, *args)


basic_system_log = _Logger("qlquant.basic_system_log")
user_log = _Logger("qlquant.user_log")
user_system_log = _Logger("qlquant.user_system_log")
