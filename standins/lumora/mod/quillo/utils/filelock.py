"""Stand-in for the platform's file lock `lumora.mod.quillo.utils.filelock`.

`FileLock(path, share=False)` is a scoped guard on the lock file `path`: entering it
takes a shared (`share` true) or exclusive `fcntl.flock` lock, waiting until the lock
is free; leaving it releases the lock and never suppresses an error. Locks taken
through separate guards exclude each other across processes and threads alike. The
lock file (and its directory) is created when missing and never removed.
"""
import fcntl
import os


class FileLock:
    def __init__(self, path, share=False):
        self.path = path
        self.share = share
        self._fd = None

    def __enter__(self):
        if self._fd is not None:
            raise RuntimeError("lock %r is already held by this guard" % (self.path,))
        directory = os.path.dirname(self.path)
        if directory:
            os.makedirs(directory, exist_ok=True)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH if self.share else fcntl.LOCK_EX)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        return self

    def __exit__(self, exc_type, exc, tb):
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)  # closing the descriptor drops its flock
        return False
