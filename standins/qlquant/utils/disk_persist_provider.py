"""Stand-in for the engine's persisted state `qlquant.utils.disk_persist_provider`.

Format: the state under a key lives in the file `<path>/<key>.json`, one JSON value
(UTF-8). A file is replaced atomically (written beside it, then renamed over it), so a
crash leaves the previous state, never a half-written one. JSON, not pickle: loading a
state never runs code.
"""
import json
import os
import re
import tempfile

_KEY = re.compile(r"^[A-Za-z0-9_]+$")


class DiskPersistProvider(object):
    def __init__(self, path):
        self._path = os.fspath(path)

    @property
    def path(self):
        return self._path

    def _file(self, key):
        if not isinstance(key, str) or not _KEY.match(key):
            raise ValueError("persist key must be a plain name, got %r" % (key,))
        return os.path.join(self._path, key + ".json")

    def store(self, key, value):
        """Store `value` (JSON-ready) under `key`; the directory is created when missing."""
        target = self._file(key)
        text = json.dumps(value, ensure_ascii=False, sort_keys=True, allow_nan=False)
        os.makedirs(self._path, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix="." + key + ".", suffix=".tmp", dir=self._path)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, target)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise

    def load(self, key):
        """The state stored under `key`, or None when none is stored."""
        target = self._file(key)
        try:
            with open(target, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return None
        try:
            return json.loads(text)
        except ValueError as e:
            raise ValueError("damaged persisted state %s: %s" % (target, e)) from e
