"""`QlBcolz.append`, the store's own cost: bcolz and the lock are cheap no-ops on both
sides, against the same method written in plain Python (with the same symbol check)."""
import os
import shutil

from harness import Row

import lumora.mod.quillo.utils.qlbcolz as qlbcolz
from lumora.mod.quillo.utils.qlbcolz import QlBcolz


class NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


NO_LOCK = NoLock()


def lock(rootdir, share=False):
    return NO_LOCK


class Container:
    def append(self, data):
        pass

    def flush(self):
        pass


CONTAINER = Container()


class Bcolz:
    @staticmethod
    def open(rootdir, mode="r", **kwargs):
        return CONTAINER


bcolz = Bcolz()


class PyQlBcolz:
    def __init__(self, path):
        self.path = path

    def shm_path(self, symbol):
        name = os.fspath(symbol)
        if not isinstance(name, str):
            raise TypeError("symbol must be text, not " + type(name).__name__)
        if (not name or name in (".", "..") or "\0" in name or os.path.isabs(name) or os.sep in name
                or (os.altsep and os.altsep in name)):
            raise ValueError("symbol {!r} is not one plain path component".format(symbol))
        return os.path.join(self.path, name)

    def append(self, symbol, data):
        path = self.shm_path(symbol)
        with lock(path):
            # What a killed writer of the symbol left beside it goes first.
            head, tail = os.path.split(path)
            work, aside = os.path.join(head, "." + tail + ".tmp"), os.path.join(head, "." + tail + ".old")
            if os.path.lexists(aside):
                if not os.path.lexists(path):
                    os.rename(aside, path)
                shutil.rmtree(aside)
            if os.path.lexists(work):
                shutil.rmtree(work)
            if not os.path.isdir(path) or os.path.islink(path):
                container = bcolz.open(rootdir=path, mode="a")
                container.append(data)
                container.flush()
                return container
            # An existing container is appended to on a copy exchanged with it; with bcolz
            # as a no-op there is none, so the bench never comes here.
            raise NotImplementedError


def rows():
    qlbcolz.lock, qlbcolz.bcolz = lock, bcolz
    native = QlBcolz("daily")
    python = PyQlBcolz(native.path)
    data = [[20240301.0] + [1.0] * 16]
    assert native.append("000001.XSHE", data) is python.append("000001.XSHE", data) is CONTAINER
    return [
        Row("qlbcolz", "append(symbol, data) (bcolz and lock no-ops)",
            lambda: native.append("000001.XSHE", data), lambda: python.append("000001.XSHE", data), 1.0, 20000),
    ]
