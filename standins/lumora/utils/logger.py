"""Stand-in for the platform's package loggers `lumora.utils.logger`.

`user_log` takes user-facing lines, `system_log` structured diagnostic records (a message
key plus the keyword `extra`). Each logger keeps every call as a `(level, msg, extra)`
tuple in its list `records`, so callers and tests can look at what was written, and
forwards the record to the standard `logging` module.
"""
import logging


class Logger:
    def __init__(self, name):
        self.name = name
        self.records = []
        self._logger = logging.getLogger(name)

    def _write(self, level, msg, args, extra):
        self.records.append((level, msg, extra))
        method = "warning" if level == "warn" else level
        getattr(self._logger, method)(msg, *args, extra={"fields": extra} if extra is not None else None)

    def debug(self, msg, *args, extra=None):
        self._write("debug", msg, args, extra)

    def info(self, msg, *args, extra=None):
        self._write("info", msg, args, extra)

    def warn(self, msg, *args, extra=None):
        self._write("warn", msg, args, extra)

    def error(self, msg, *args, extra=None):
        self._write("error", msg, args, extra)


user_log = Logger("lumora.user")
system_log = Logger("lumora.system")
