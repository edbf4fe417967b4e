"""Stand-in for the platform's recorder `lumora.mod.quillo.utils.recorder`.

`log` is a text logger (`info`, `warn`, `error` accept what the engine's loggers accept).
`in_log.info(mapping, datetime=None, type=None)` records one structured mapping; the
records are kept in `in_log.records` (the last 10000) as (mapping, datetime, type) and
logged at debug level.
"""
import collections
import logging

from qlquant.utils.logger import Logger

log = Logger("lumora.recorder")


class InLog(object):
    def __init__(self):
        self.records = collections.deque(maxlen=10000)
        self._logger = logging.getLogger("lumora.recorder.in_log")

    def info(self, record, datetime=None, type=None):
        self.records.append((record, datetime, type))
        self._logger.debug("record type=%s datetime=%s", type, datetime)


in_log = InLog()
