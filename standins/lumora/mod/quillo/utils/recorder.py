"""Stand-in for the platform recorder (`lumora.mod.quillo.utils.recorder`)."""
import logging


class Recorder:
    """Keeps what it is given in `records` as (level, message) pairs and logs it too."""

    def __init__(self, name):
        self.records = []
        self._logger = logging.getLogger(name)

    def _add(self, level, msg, *args, **kwargs):
        self.records.append((level, msg))
        self._logger.log(getattr(logging, level.upper(), logging.INFO), "%s", msg)

    def info(self, msg, *args, **kwargs):
        self._add("info", msg)

    def warn(self, msg, *args, **kwargs):
        self._add("warning", msg)

    def error(self, msg, *args, **kwargs):
        self._add("error", msg)


log = Recorder("lumora.recorder.log")
in_log = Recorder("lumora.recorder.in_log")
