"""`QlBcolz.append`: the store's own cost with bcolz and the lock as cheap no-ops, against the
same method in plain Python; and on real containers, a one-row append under the rollback
journal against plain bcolz in place (the lock, `open` in mode "a", `append`, `flush`) on the
same container, at two sizes, and a container built by 4,000 appends. The 10^7-row containers
are grown once and kept under build/bench/qlbcolz."""
import os
import pathlib
import shutil

import bcolz
import numpy as np
from harness import Row

import lumora.mod.quillo.utils.qlbcolz as qlbcolz
from lumora.mod.quillo.utils import filelock
from lumora.mod.quillo.utils.qlbcolz import QlBcolz

KEPT = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "qlbcolz"
JOURNALS = (".jnl", ".jnl1", ".jnl2", ".jnl3")


class NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


NO_LOCK = NoLock()


def no_lock(rootdir, share=False):
    return NO_LOCK


class Container:
    def append(self, data):
        pass

    def flush(self):
        pass


CONTAINER = Container()


class NoBcolz:
    @staticmethod
    def open(rootdir, mode="r", **kwargs):
        return CONTAINER


class PyQlBcolz:
    def __init__(self, path, lock, bcolz):
        self.path, self.lock, self.bcolz = path, lock, bcolz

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
        with self.lock(path):
            # What a killed writer of the symbol left goes first (here: looked for, none found).
            if any(os.path.isfile(path + suffix) for suffix in JOURNALS):
                raise NotImplementedError
            container = self.bcolz.open(rootdir=path, mode="a")
            container.append(data)
            container.flush()
            return container


def store(name, path):
    """A QlBcolz for the dataset `name` whose containers live under `path`."""
    ds = object.__new__(QlBcolz)
    QlBcolz._init(ds, name)
    ds.path = str(path)
    return ds


def in_place(ds):
    """Plain bcolz in place, the lock taken as the store takes it."""
    return PyQlBcolz(ds.path, lambda rootdir: filelock.FileLock(rootdir + ".lock"), bcolz)


def rows_of(width, n, start=0):
    return (np.arange(start, start + n, dtype=float)[:, None] * np.ones(width))


def grown(ds, symbol, total, step):
    """A container grown by appends of `step` rows after a creation of 1,000 (so its chunks are
    the small ones of a small container), made once under `ds.path`."""
    path = os.path.join(ds.path, symbol)
    done = path + ".done"
    if not os.path.exists(done):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(ds.path, exist_ok=True)
        width = len(ds.fields)
        bcolz.carray(rows_of(width, 1000), rootdir=path).flush()
        c = bcolz.open(rootdir=path, mode="a")
        for start in range(1000, total, step):
            c.append(rows_of(width, min(step, total - start), start))
        c.flush()
        open(done, "w").close()
    return symbol


def by_appends(ds, symbol, width, appends, n):
    """Makes the container anew, then appends `appends` times `n` rows through `ds`."""
    path = ds.shm_path(symbol)
    shutil.rmtree(path, ignore_errors=True)
    bcolz.carray(rows_of(width, n), rootdir=path).flush()
    data = rows_of(width, n)
    for _ in range(appends):
        ds.append(symbol, data)


def rows():
    # The store's own cost: bcolz and the lock are no-ops on both sides.
    saved = qlbcolz.lock, qlbcolz.bcolz
    qlbcolz.lock, qlbcolz.bcolz = no_lock, NoBcolz()
    try:
        native = QlBcolz("daily")
        python = PyQlBcolz(native.path, no_lock, NoBcolz())
        data = [[20240301.0] + [1.0] * 16]
        assert native.append("000001.XSHE", data) is python.append("000001.XSHE", data) is CONTAINER
    finally:
        qlbcolz.lock, qlbcolz.bcolz = saved

    def noop_native():
        qlbcolz.lock, qlbcolz.bcolz = no_lock, NoBcolz()
        try:
            return native.append("000001.XSHE", data)
        finally:
            qlbcolz.lock, qlbcolz.bcolz = saved

    def noop_python():
        qlbcolz.lock, qlbcolz.bcolz = no_lock, NoBcolz()  # the same swapping on both sides
        try:
            return python.append("000001.XSHE", data)
        finally:
            qlbcolz.lock, qlbcolz.bcolz = saved

    out = [Row("qlbcolz", "append(symbol, data) (bcolz and lock no-ops)", noop_native, noop_python, 1.0, 20000)]

    # Real containers: both sides append one row to the same container in turn.
    appends = {}
    for name, target in (("daily", 2.0), ("tick", 3.0)):
        ds = store(name, KEPT / name)
        plain = in_place(ds)
        one = rows_of(len(ds.fields), 1, 9e9)
        sizes = ((10 ** 5, "10^5", 1000), (10 ** 7, "10^7", 100000))
        for total, label, step in sizes:
            ds.append(grown(ds, "grown_%d" % total, total, step), one)  # a killed run's journal goes
        # An append costs with the rows left over past the last full chunk (read, compressed and
        # written again): the two sizes are given as many, so that only their size differs.
        small, big = (bcolz.open(ds.shm_path("grown_%d" % total)) for total, _, _ in sizes)
        pad = (big.nleftover - small.nleftover) % small.chunklen
        if pad:
            plain.append("grown_%d" % sizes[0][0], rows_of(len(ds.fields), pad, 9e9))
        for total, label, step in sizes:
            symbol = "grown_%d" % total
            native_fn = (lambda ds=ds, s=symbol, one=one: ds.append(s, one))
            appends[(name, label)] = native_fn
            out.append(Row("qlbcolz", "append 1 row, %s (%d cols) grown to %s rows" % (name, len(ds.fields), label),
                           native_fn, lambda p=plain, s=symbol, one=one: p.append(s, one), target, 10))
        out.append(Row("qlbcolz", "append 1 row, %s: 10^7 rows against 10^5 (flat)" % name,
                       appends[(name, "10^7")], appends[(name, "10^5")], 1.3, 10))

    daily = store("daily", KEPT / "daily")
    plain = in_place(daily)
    out.append(Row("qlbcolz", "daily built by 4,000 appends of 100 rows",
                   lambda: by_appends(daily, "built", 17, 4000, 100), lambda: by_appends(plain, "built", 17, 4000, 100),
                   2.0, 1, rounds=3, repeat=1))
    return out
