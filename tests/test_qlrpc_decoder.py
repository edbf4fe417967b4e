"""The reply decoder on its own: what a data API sends decodes to what pickle.loads gives, at
every protocol; what a hostile server could send is refused without a crash or an allocation of
its choosing."""
import collections
import copyreg
import datetime
import decimal
import pickle
import subprocess
import sys
import zoneinfo

import dateutil.tz
import numpy as np
import pandas as pd
import pytest
from pandas._libs.arrays import __pyx_unpickle_NDArrayBacked as ndarray_backed
from pandas._libs.internals import _unpickle_block
from pandas.core.indexes.base import _new_Index
from pandas.core.internals.managers import BlockManager, SingleBlockManager

from lumora.mod.quillo.utils.qlrpc import _decode_pickle

CHECKSUM = 0x4f1061f


def _values():
    """What a data API sends: every kind of value, one each."""
    return {
        "frame": pd.DataFrame({"a": [1.5, 2.0], "b": [1, 2], "s": ["x", None],
                               "o": np.array([1, "b"], dtype=object)}),
        "frame-reordered": pd.DataFrame({"a": [1], "b": [1.5], "c": [2], "d": ["x"]})[["a", "b", "d", "c"]],
        "frame-mixed": pd.DataFrame({"t": pd.date_range("2024", periods=2), "d": pd.to_timedelta([1, 2], unit="s"),
                                     "c": pd.Categorical(["a", "b"]), "p": pd.period_range("2024-01", periods=2, freq="M"),
                                     "i": pd.arrays.IntervalArray.from_breaks([0, 1, 2])}),
        "frame-nullable": pd.DataFrame({"x": pd.array([1, None], dtype="Int64"), "f": pd.array([1.5, None], dtype="Float64"),
                                        "b": pd.array([True, None], dtype="boolean"),
                                        "s": pd.array(["a", None], dtype="string")}),
        "frame-big-endian": pd.DataFrame({"x": np.array([1, 2], dtype=">i8")}),
        "frame-zone": pd.DataFrame({"t": pd.date_range("2024-01-01", periods=3, tz="Asia/Shanghai")}),
        "frame-empty": pd.DataFrame(), "frame-no-rows": pd.DataFrame(columns=["a", "b"]),
        "frame-multiindex": pd.DataFrame({"v": [1, 2]}, index=pd.MultiIndex.from_tuples([(1, "a"), (2, "b")], names=["n", "s"])),
        "frame-flags": pd.DataFrame({"a": [1]}).set_flags(allows_duplicate_labels=False),
        "series-named": pd.Series([1, 2], name="n", index=pd.Index(["a", "b"], name="i")),
        "series-empty": pd.Series([], dtype=float),
        "series-utc": pd.Series(pd.DatetimeIndex(["2024-01-02"], tz="UTC")),
        "index-timedelta": pd.TimedeltaIndex(["1D", "2h"]), "index-interval": pd.IntervalIndex.from_breaks([0, 1, 2]),
        "index-period": pd.period_range("2024-01", periods=3, freq="M"), "index-categorical": pd.CategoricalIndex(["a", "b"]),
        "index-dates": pd.date_range("2024-01-01", periods=3, freq="D", name="d"), "index-range": pd.RangeIndex(2, 10, 3),
        "index-object": pd.Index([1, "a"], dtype=object),
        "categorical": pd.Categorical(["a", "b", "a"], ordered=True),
        "nat": pd.NaT, "na": pd.NA, "interval": pd.Interval(0, 1, closed="left"), "period": pd.Period("2024-01", "M"),
        "timestamp": pd.Timestamp("2024-01-02", tz="Europe/Berlin"), "timedelta": pd.Timedelta("1h"),
        "array-big-endian": np.array([1, 2], dtype=">i4"), "array-complex": np.array([1j], dtype=">c16"),
        "array-text": np.array(["ab"], dtype=">U3"), "array-empty": np.array([]), "array-rows": np.zeros((0, 3)),
        "array-fortran": np.asfortranarray(np.arange(6.0).reshape(2, 3)), "array-strided": np.arange(10)[::2],
        "array-0d": np.array(3.5), "array-dates": np.array(["2024-01-02"], dtype="M8[D]"),
        "array-object": np.array([None, 1, "x"], dtype=object),
        "array-struct": np.array([(1, 2.5)], dtype=[("a", "<i4"), ("b", "<f8")]),
        "array-records": np.rec.array([(1, 2.5)], dtype=[("a", "<i4"), ("b", "<f8")]),
        "array-masked": np.ma.masked_array([1, 2, 3], mask=[0, 1, 0]), "scalar": np.int64(5), "scalar-text": np.str_("ab"),
        "plain": {"nested": [1, (2, 3.5), {"c": {1, 2}}], "when": datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),
                  "day": datetime.date(2024, 1, 2), "price": decimal.Decimal("1.25"), "bytes": b"x\x00", "empty": b"",
                  "ba": bytearray(b"ab"), "c": 1 + 2j, "sl": slice(1, 5, 2), "fs": frozenset({1}), "r": range(5),
                  "od": collections.OrderedDict(a=1), "zone": zoneinfo.ZoneInfo("Asia/Shanghai")},
    }


def assert_same(got, want):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
        assert got.flags.allows_duplicate_labels == want.flags.allows_duplicate_labels
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want)
    elif isinstance(want, pd.Index):
        pd.testing.assert_index_equal(got, want, exact=True)
    elif isinstance(want, np.ndarray):
        assert type(got) is type(want) and got.dtype == want.dtype and got.shape == want.shape
        np.testing.assert_array_equal(got, want)
        if isinstance(want, np.ma.MaskedArray):
            np.testing.assert_array_equal(got.mask, want.mask)
    elif isinstance(want, pd.api.extensions.ExtensionArray):
        pd.testing.assert_extension_array_equal(got, want)
    else:
        assert type(got) is type(want) and (got is want or got == want), (got, want)


@pytest.mark.parametrize("name", list(_values()))
def test_what_a_data_api_sends_decodes_as_pickle_does(name):
    value = _values()[name]
    for protocol in range(6):
        data = pickle.dumps(value, protocol)
        assert_same(_decode_pickle(data), pickle.loads(data))


class _Call:
    """Pickles as a call of `f` with `args`, then `state` when given, as a crafted reply holds it."""
    def __init__(self, f, args, state=None):
        self.f, self.args, self.state = f, args, state

    def __call__(self):
        pass

    def __reduce__(self):
        return (self.f, self.args) if self.state is None else (self.f, self.args, self.state)


class _empty:
    """Pickles as an empty `cls` (NEWOBJ) given `state`."""
    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    @property
    def __class__(self):
        return self.cls

    def __reduce_ex__(self, protocol):
        return copyreg.__newobj__, (self.cls,), self.state


def _frame(mgr, **extra):
    return _empty(pd.DataFrame, {"_mgr": mgr, "_typ": "dataframe", "_metadata": [], "attrs": {},
                                 "_flags": {"allows_duplicate_labels": True}, **extra})


def _blocks(*blocks, columns=("a",), rows=2):
    return _Call(BlockManager, (tuple(_Call(_unpickle_block, b) for b in blocks), [pd.Index(list(columns)), pd.RangeIndex(rows)]))


def _series_of(values, rows, locs):
    mgr = _empty(SingleBlockManager, (None, None, None, {"0.14.1": {"axes": [pd.RangeIndex(rows)],
                                                                     "blocks": [{"values": values, "mgr_locs": locs}]}}))
    return _empty(pd.Series, {"_mgr": mgr, "_typ": "series", "_metadata": ["_name"], "attrs": {},
                              "_flags": {"allows_duplicate_labels": True}, "_name": None})


RECONSTRUCT = np._core.multiarray._reconstruct


def _attacks():
    """Each would crash, read or write out of bounds, call something unchecked, open a file or
    allocate gigabytes if loaded as pickle.loads does."""
    p2, p4 = b"\x80\x02", b"\x80\x04"
    return {
        "dtype-text-state": pickle.dumps(_Call(np.dtype, ("M8", False, True), "ns_as_text")),
        "dtype-field-beyond-item": pickle.dumps(_Call(np.dtype, ("V8", False, True),
                                                      (3, "|", None, ("a",), {"a": (np.dtype("i8"), 1000)}, 8, 1, 16))),
        "dtype-field-offset-wraps": pickle.dumps(_Call(np._core.multiarray.scalar, (_Call(np.dtype, ("V6", False, True), (
            3, "|", None, ("a", "b"), {"a": (np.dtype("<i2"), 0), "b": (np.dtype("<f4"), 2 ** 31 - 1)}, 6, 1, 16)),
            b"\x03\x00\x00\x00\x80@"))),
        "dtype-subarray-beyond-item": pickle.dumps(_Call(np.dtype, ("V8", False, True),
                                                         (3, "|", (np.dtype("i8"), (100,)), None, None, 8, 1, 0))),
        "categorical-codes-outside": pickle.dumps(_Call(ndarray_backed, (pd.Categorical, CHECKSUM, None),
                                                        (pd.CategoricalDtype([1.0, 2.0]), np.array([0, 50], np.int8)))),
        "multiindex-codes-outside": pickle.dumps(_Call(_new_Index, (pd.MultiIndex, {
            "levels": [pd.Index([1, 2])], "codes": [np.array([50], np.int8)], "sortorder": None, "names": [None]}))),
        "block-placed-outside": pickle.dumps(_frame(_blocks((np.zeros((1, 2)), np.array([10 ** 6]), 2)))),
        "blocks-on-one-column": pickle.dumps(_frame(_blocks((np.zeros((1, 2)), slice(0, 1), 2), (np.ones((1, 2)), slice(0, 1), 2),
                                                            columns=("a", "b")))),
        "block-rows-short": pickle.dumps(_frame(_blocks((np.zeros((1, 2)), slice(0, 3), 2), columns=("a", "b", "c")))),
        "block-outside-a-frame": pickle.dumps(_Call(_unpickle_block, (np.zeros((1, 2)), np.array([10 ** 6]), 2))),
        "frame-unknown-state": pickle.dumps(_frame(_blocks((np.zeros((1, 2)), slice(0, 1), 2)), __dict__={})),
        "series-values-beyond-index": pickle.dumps(_series_of(np.zeros(1000), 2, slice(0, 1000, 1))),
        "object-list-short": pickle.dumps(_Call(RECONSTRUCT, (np.ndarray, (0,), b"b"), (1, (10,), np.dtype("O"), False, [1]))),
        "masked-base-shape": pickle.dumps(_Call(np.ma.core._mareconstruct, (np.ma.MaskedArray, np.ndarray, (1 << 40,), "b"))),
        "backed-without-state": pickle.dumps(_Call(ndarray_backed, (pd.arrays.DatetimeArray, CHECKSUM, None))),
        "datetimes-from-int64": pickle.dumps(_Call(ndarray_backed, (pd.arrays.DatetimeArray, CHECKSUM, None),
                                                   (np.dtype("M8[ns]"), np.array([1], "i8")))),
        "datetimes-other-unit": pickle.dumps(_Call(ndarray_backed, (pd.arrays.DatetimeArray, CHECKSUM, None),
                                                   (np.dtype("M8[ns]"), np.array([1], "M8[s]")))),
        "new-index-of-any-class": pickle.dumps(_Call(_new_Index, (collections.OrderedDict, {}))),
        "zone-by-path": pickle.dumps(_Call(_Call(getattr, (zoneinfo.ZoneInfo, "_unpickle")), ("../../../../etc/passwd", 1))),
        "getattr-other": pickle.dumps(_Call(_Call(getattr, (zoneinfo.ZoneInfo, "clear_cache")), ())),
        "dateutil-file-called": pickle.dumps(_Call(dateutil.tz.tzfile, ("/etc/passwd",))),
        "range-long": pickle.dumps(range(2 ** 31 - 1), 2),
        "slice-long": pickle.dumps(slice(2 ** 31 - 1), 2),
        "obj-series": p2 + b"(cpandas\nSeries\nG?\xf0\x00\x00\x00\x00\x00\x00c__builtin__\nrange\nJ\xff\xff\xff\x7f\x85Ro.",
        "inst-frame": b"(G\x00\x00\x00\x00\x00\x00\x00\x00c__builtin__\nrange\nJ0u\x00\x00\x85R"
                      b"c__builtin__\nrange\nJ0u\x00\x00\x85Ripandas.core.frame\nDataFrame\n.",
        "newobj-ex-keywords": p4 + b"\x8c\x06pandas\x8c\tDataFrame\x93)}\x8c\x04data\x8c\x01xs\x92.",
        "memo-binput": p2 + b"Nq\xff.",
        "memo-long-binput": p2 + b"Nr\x00\x00\x00\x80.",
        "memo-put": b"Np2147483647\n.",
        "persistent-id": p2 + b"K\x01Q.",
        "build-on-a-list": p2 + b"]}b.",
        "appends-to-a-frame": p2 + b"cpandas\nDataFrame\n)\x81(K\x01e.",
        "text-beyond-unicode": pickle.dumps(_Call(RECONSTRUCT, (np.ndarray, (0,), b"b"),
                                                  (1, (1,), np.dtype("<U1"), False, b"\xff\xff\xff\x7f"))),
        "text-scalar-beyond-unicode": pickle.dumps(_Call(np._core.multiarray.scalar, (np.dtype(">U1"), b"\x7f\xff\xff\xff"))),
        "global-named-by-a-surrogate": p4 + b"\x8c\x03\xed\xa0\x80\x8c\x01x\x93.",
        "set-of-a-class": p2 + b"c__builtin__\nset\ncpandas\nDataFrame\n\x85\x85R.",
        # one buffer of 1 MiB that 3000 arrays copy (3 GiB through pickle.loads)
        "memo-copies-of-a-buffer": pickle.dumps(
            [_Call(RECONSTRUCT, (np.ndarray, (0,), b"b"), SHARED_STATE) for _ in range(3000)], 4),
    }


SHARED_STATE = (1, (1 << 17,), np.dtype("f8"), False, bytes(1 << 20))


def test_hostile_replies_are_refused():
    """One child decodes every attack under a memory cap (1 GiB above what it already uses), so
    that a crash or a large allocation shows as one."""
    attacks = _attacks()
    code = ("import pickle, resource, sys\n"
            "import pandas\n"
            "from lumora.mod.quillo.utils.qlrpc import _decode_pickle\n"
            "used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
            "resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30),) * 2)\n"
            "for name, data in pickle.loads(sys.stdin.buffer.read()).items():\n"
            "    try:\n        v = _decode_pickle(data); repr(v); print(name, 'accepted', flush=True)\n"
            "    except pickle.UnpicklingError as e:\n        print(name, 'refused', e, flush=True)\n")
    done = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(attacks), capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    outcome = dict(line.split(" ", 2)[:2] for line in done.stdout.decode().splitlines())
    assert outcome == {name: "refused" for name in attacks}, done.stdout.decode()
