"""Stand-in for the package loggers `lumora.utils.logger`: `user_log` and `system_log`,
with the engine loggers' methods (`debug`/`info`/`warn`/`error`, keyword `extra` for a
structured record whose fields are on the log record as `fields`) and `isEnabledFor(level)`. Each also keeps every
call as a `(level, msg, extra)` tuple in its list `records`, so that callers and tests can
see what was written."""
import logging

from qlquant.utils.logger import Logger

_LEVELS = {logging.DEBUG: "debug", logging.INFO: "info", logging.WARNING: "warn", logging.ERROR: "error"}


class PackageLogger(Logger):
    def __init__(self, name):
        super().__init__(name)
        self.records = []

    def isEnabledFor(self, level):
        """Whether records of `level` are written (as the host logging loggers answer)."""
        return self._logger.isEnabledFor(level)

    def _log(self, level, text, args, extra):
        self.records.append((_LEVELS[level], text, extra))
        super()._log(level, text, args, extra)


user_log = PackageLogger("lumora.user")
system_log = PackageLogger("lumora.system")
