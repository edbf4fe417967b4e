"""What a data API sends back: one value per kind of numpy, pandas and standard-library
object a platform reply carries, the reply bytes a server makes of it at each pickle
protocol, and the comparison of a decoded value with what `pickle.loads` gives."""
import collections
import datetime
import decimal
import io
import pickle
import zlib
import zoneinfo

import numpy as np
import pandas as pd
from dateutil import tz as dateutil_tz

PROTOCOLS = range(6)

PLAIN_DTYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "g", "c8", "c16", "G",
                "S5", "U5", "V4", "M8[D]", "M8[s]", "M8[ns]", "m8[s]", "m8[us]", "m8[ns]"]
SHANGHAI = zoneinfo.ZoneInfo("Asia/Shanghai")
DAYS = pd.date_range("2024-01-02", periods=4, freq="D", name="date")


def _plain(dtype):
    """A small array of `dtype` with an edge value or two (a NUL inside bytes, an empty text)."""
    dt = np.dtype(dtype)
    if dt.kind == "V":
        return np.frombuffer(b"\x00\x01\x02\x03\xff\xfe\xfd\xfc", dtype=dt)
    if dt.kind == "U":
        return np.array(["ab", "", "文本"], dtype=dt)
    if dt.kind == "S":
        return np.array([b"ab\x00c", b"", b"xyz"], dtype=dt)
    if dt.kind in "Mm":
        return np.array([0, 1, -5, 20000], dtype="i8").view(dt)
    return np.array([0, 1, 2, 127], dtype="i8").astype(dt)


def _ohlc():
    return pd.DataFrame({"open": [10.5, 10.6, np.nan, 10.8], "close": [10.6, 10.7, 10.9, 10.8],
                         "volume": np.array([100, 200, 0, 50], dtype=np.int64),
                         "code": ["000001.XSHE"] * 4, "halted": [False, False, True, False]}, index=DAYS)


def _values():
    """(name, value) pairs; names are unique and stable (they are the test ids)."""
    out = [
        # the kinds a data API sends that need more than plain arrays
        ("nat", pd.NaT),
        ("be-i4", np.array([1, -2, 3], dtype=">i4")),
        ("be-f8", np.array([1.5, np.nan, -0.0], dtype=">f8")),
        ("be-c16", np.array([1 + 2j, -3j], dtype=">c16")),
        ("be-U3", np.array(["ab", "xyz", ""], dtype=">U3")),
        ("be-i8-frame-column", pd.DataFrame({"a": np.array([1, 2, 3], dtype=">i8"), "b": [1.0, 2.0, 3.0]})),
        ("nullable-columns", pd.DataFrame({"i": pd.array([1, None, 3], dtype="Int64"),
                                           "f": pd.array([1.5, None, np.nan], dtype="Float64"),
                                           "b": pd.array([True, None, False], dtype="boolean")})),
        ("nullable-series-uint8", pd.Series(pd.array([1, None], dtype="UInt8"), name="u")),
        ("nullable-array-int32", pd.array([7, None, -1], dtype="Int32")),
        ("timedelta-index", pd.TimedeltaIndex(["1D", "2h", None], name="td")),
        ("timedelta-index-freq", pd.timedelta_range("1h", periods=3, freq="h")),
        ("interval-index", pd.IntervalIndex.from_breaks([0, 1.5, 3.0], closed="left", name="iv")),
        ("interval-index-dates", pd.interval_range(pd.Timestamp("2024-01-01"), periods=2, freq="D")),
        ("interval-series", pd.Series(pd.arrays.IntervalArray.from_breaks([0, 1, 2]))),
        ("interval", pd.Interval(0, 5, closed="both")),
        ("interval-timestamps", pd.Interval(pd.Timestamp("2024-01-01"), pd.Timestamp("2024-02-01"))),
        ("period-month", pd.Period("2024-03", freq="M")),
        ("period-day", pd.Period("2024-03-05", freq="D")),
        ("masked-int", np.ma.masked_array([1, 2, 3], mask=[False, True, False])),
        ("masked-float-fill", np.ma.masked_array([1.5, np.nan], mask=[True, False], fill_value=-1.0)),
        ("masked-2d-nomask", np.ma.masked_array(np.arange(6.0).reshape(2, 3))),
        ("empty-array-f8", np.array([], dtype="f8")),
        ("empty-array-0x3", np.empty((0, 3), dtype="i4")),
        ("empty-array-object", np.array([], dtype=object)),
        ("empty-series", pd.Series([], dtype="float64")),
        ("empty-series-object", pd.Series([], dtype=object, name="e")),
        ("range", range(10)),
        ("range-step", range(-3, 20, 4)),
        ("tz-shanghai-column", pd.DataFrame({"t": pd.date_range("2024-01-01", periods=3, tz="Asia/Shanghai"),
                                             "v": [1, 2, 3]})),
        ("tz-berlin-index", pd.Series([1.0, 2.0], index=pd.DatetimeIndex(["2024-03-30", "2024-04-01"],
                                                                        tz="Europe/Berlin"))),
        ("tz-shanghai-timestamp", pd.Timestamp("2024-01-02 09:30", tz=SHANGHAI)),
        ("tz-dateutil-timestamp", pd.Timestamp("2024-01-02 09:30", tz=dateutil_tz.gettz("Asia/Shanghai"))),
        ("tz-dateutil-column", pd.DataFrame({"t": pd.date_range("2024-01-01", periods=2, tz="dateutil/Asia/Shanghai")},
                                            index=pd.date_range("2024-01-01", periods=2, tz="dateutil/Europe/Berlin"))),
        ("tz-utc-offset", pd.Timestamp("2024-01-02", tz=datetime.timezone(datetime.timedelta(hours=8)))),
        ("structured", np.array([(1, 2.5, b"ab"), (-1, np.nan, b"")], dtype=[("a", "<i4"), ("b", "<f8"), ("c", "S2")])),
        ("structured-aligned", np.zeros(3, dtype=np.dtype([("x", "u1"), ("y", ">f8")], align=True))),
        ("structured-2d-subarray", np.zeros((2, 2), dtype=[("p", "f4", (2,)), ("q", "M8[s]")])),
        ("record-array", np.rec.fromarrays([np.arange(3, dtype="i4"), np.array([1.5, 2.5, np.nan]),
                                            np.array([b"a", b"bc", b""])], names="code,close,flag")),
        ("structured-scalar", np.array([(3, 4.0)], dtype=[("a", "i2"), ("b", "f4")])[0]),
        # what decodes today
        ("int-array", np.arange(12, dtype=np.int64)),
        ("float-array-2d", np.arange(6.0).reshape(2, 3)),
        ("bool-array", np.array([True, False, True])),
        ("text-array", np.array(["ab", "文本"])),
        ("object-array", np.array([1, "b", 2.5, None, (1, 2)], dtype=object)),
        ("object-array-2d", np.array([[1, "a"], [None, 2.5]], dtype=object)),
        ("zero-d", np.array(5)),
        ("zero-d-text", np.array("x")),
        ("zero-d-object", np.array(None, dtype=object)),
        ("fortran", np.asfortranarray(np.arange(6, dtype="i2").reshape(2, 3))),
        ("non-contiguous", np.arange(20.0)[::3]),
        ("transposed", np.arange(12).reshape(3, 4).T),
        ("ohlc-frame", _ohlc()),
        ("frame-int-columns", pd.DataFrame(np.arange(6.0).reshape(3, 2))),
        ("frame-duplicate-columns", pd.DataFrame([[1, 2.0], [3, 4.0]], columns=["a", "a"])),
        ("frame-attrs", _with_attrs(pd.DataFrame({"a": [1]}), {"source": "api", "n": 2})),
        ("frame-object-column", pd.DataFrame({"o": np.array([1, "b", None], dtype=object), "s": ["a", None, "c"]})),
        ("frame-datetime-naive", pd.DataFrame({"t": pd.to_datetime(["2024-01-02", None]), "u": [1, 2]})),
        ("frame-datetime-utc", pd.DataFrame({"t": pd.date_range("2024-01-01", periods=2, tz="UTC")})),
        ("frame-datetime-s-unit", pd.DataFrame({"t": np.array(["2024-01-02", "2024-01-03"], dtype="M8[s]")})),
        ("frame-timedelta", pd.DataFrame({"d": pd.to_timedelta(["1s", "2D", None])})),
        ("frame-categorical", pd.DataFrame({"c": pd.Categorical(["a", "b", "a", None], categories=["b", "a"],
                                                                ordered=True)})),
        ("frame-string-dtype", pd.DataFrame({"s": pd.array(["x", None, "z"], dtype=pd.StringDtype("python"))})),
        ("frame-multiindex", pd.DataFrame({"v": [1.0, 2.0, 3.0]}, index=pd.MultiIndex.from_tuples(
            [("600000.XSHG", pd.Timestamp("2024-01-02")), ("600000.XSHG", pd.Timestamp("2024-01-03")),
             ("000001.XSHE", pd.Timestamp("2024-01-02"))], names=["order_book_id", "date"]))),
        ("frame-multiindex-columns", pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_product([["a"], ["x", "y"]]))),
        ("frame-period-index", pd.DataFrame({"v": [1, 2]}, index=pd.period_range("2024-01", periods=2, freq="M"))),
        ("frame-categorical-index", pd.DataFrame({"v": [1, 2, 3]}, index=pd.CategoricalIndex(["x", "y", "x"]))),
        ("frame-business-days", pd.DataFrame({"v": [1.0, 2.0]}, index=pd.bdate_range("2024-01-05", periods=2))),
        ("frame-columns-reordered", pd.DataFrame({"a": [1], "b": [1.5], "c": [2], "d": ["x"]})[["d", "a", "c", "b"]]),
        ("frame-extension-columns", pd.DataFrame({
            "p": pd.period_range("2024-01", periods=2, freq="M"), "i": pd.arrays.IntervalArray.from_breaks([0, 1, 2]),
            "c": pd.Categorical(["a", "b"]), "d": pd.to_timedelta([1, 2], unit="s"), "t": pd.date_range("2024", periods=2)})),
        ("frame-empty", pd.DataFrame()),
        ("frame-columns-no-rows", pd.DataFrame(columns=["a", "b"])),
        ("frame-rows-no-columns", pd.DataFrame(index=range(5))),
        ("frame-empty-typed", pd.DataFrame({"a": np.array([], dtype="f8"), "b": np.array([], dtype="i8")})),
        ("series-named", pd.Series([1.5, 2.5], index=["a", "b"], name="close")),
        ("series-int-name", pd.Series([1, 2], name=7)),
        ("series-datetime-index", _ohlc()["close"]),
        ("series-text", pd.Series(["a", "文本", None])),
        ("series-categorical", pd.Series(pd.Categorical([1, 2, 1]))),
        ("series-tz", pd.Series(pd.date_range("2024-01-01", periods=2, tz="Asia/Shanghai"), name="t")),
        ("index-int", pd.Index([3, 1, 2], name="i")),
        ("index-text", pd.Index(["a", "b"])),
        ("index-object", pd.Index([1, "a"], dtype=object)),
        ("index-bool", pd.Index([True, False])),
        ("range-index", pd.RangeIndex(2, 20, 3, name="r")),
        ("datetime-index", DAYS),
        ("period-index", pd.period_range("2024-01-01", periods=3, freq="D")),
        ("categorical-index", pd.CategoricalIndex(["a", "b"], categories=["b", "a", "c"])),
        ("multiindex", pd.MultiIndex.from_arrays([[1, 1, 2], ["a", "b", "a"]], names=["n", "s"])),
        ("categorical", pd.Categorical(["x", "y", None])),
        ("timestamp", pd.Timestamp("2024-01-02 09:30:00.123456789")),
        ("timestamp-us", pd.Timestamp(datetime.datetime(2024, 1, 2, 9, 30))),
        ("timestamp-utc", pd.Timestamp("2024-01-02", tz="UTC")),
        ("timedelta", pd.Timedelta("1D 2h 3ns")),
        ("timedelta-s", pd.Timedelta(np.timedelta64(5, "s"))),
        ("na", pd.NA),
        ("np-scalars", [np.int8(-1), np.uint64(2**64 - 1), np.float32(1.5), np.float64(np.nan), np.bool_(True),
                        np.complex128(1 - 2j), np.str_("文本"), np.bytes_(b"ab"), np.longdouble(1.25),
                        np.datetime64("2024-01-02", "D"), np.timedelta64(3, "ms"), np.datetime64("NaT", "ns")]),
        ("nested", {"a": [1, 2.5, None, True, "s", b"b"], "t": (1, (2, [3, {"x": frozenset({1})}])),
                    "s": {1, 2}, 3: {"k": complex(1, 2)}, None: bytearray(b"ba")}),
        ("stdlib-kinds", [collections.OrderedDict(a=1, b=[2]), SHANGHAI, slice(1, 5, 2), slice(None), complex(0, -1),
                          datetime.timezone.utc, range(0)]),
        ("numbers", [0, -1, 2**31, 2**63, -(2**100), 1.5, float("inf"), -0.0]),
        ("datetime", [datetime.datetime(2024, 1, 2, 9, 30, 1, 5), datetime.date(2024, 1, 2), datetime.time(9, 30),
                      datetime.timedelta(days=1, seconds=2), datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),
                      datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=8), "CST"))]),
        ("text-edges", ["😀", "\ud800", "\x00", "a\nb\\u1234 '\"", "\r\n", "é" * 300, "", b"", bytearray()]),
        ("frame-no-duplicate-labels", pd.DataFrame({"a": [1, 2]}).set_flags(allows_duplicate_labels=False)),
        ("datetime-index-freqs", [pd.date_range("2024-01-05 09:30", periods=3, freq=f)
                                  for f in ("5min", "h", "W-FRI", "ME", "QE-DEC", "YE-DEC", "B", "D")]),
        ("period-index-freqs", [pd.period_range("2024-01-01", periods=3, freq=f) for f in ("Q-DEC", "W-FRI", "Y", "h")]),
        ("decimal", [decimal.Decimal("1.25"), decimal.Decimal("-0"), decimal.Decimal("NaN"), decimal.Decimal("1E+3")]),
        ("api-envelope", {"code": 0, "data": _ohlc(), "fields": ["open", "close"], "count": 4}),
        ("shared-references", _shared()),
        # what a data API sends, more of each kind
        ("frame-mixed-kinds", pd.DataFrame({"a": [1.5, 2.0], "b": [1, 2], "s": ["x", None],
                                            "o": np.array([1, "b"], dtype=object)})),
        ("frame-reordered-ints-last", pd.DataFrame({"a": [1], "b": [1.5], "c": [2], "d": ["x"]})[["a", "b", "d", "c"]]),
        ("frame-extension-columns-2", pd.DataFrame({
            "t": pd.date_range("2024", periods=2), "d": pd.to_timedelta([1, 2], unit="s"), "c": pd.Categorical(["a", "b"]),
            "p": pd.period_range("2024-01", periods=2, freq="M"), "i": pd.arrays.IntervalArray.from_breaks([0, 1, 2])})),
        ("frame-nullable-string", pd.DataFrame({"x": pd.array([1, None], dtype="Int64"),
                                                "f": pd.array([1.5, None], dtype="Float64"),
                                                "b": pd.array([True, None], dtype="boolean"),
                                                "s": pd.array(["a", None], dtype="string")})),
        ("frame-big-endian", pd.DataFrame({"x": np.array([1, 2], dtype=">i8")})),
        ("frame-zone-shanghai", pd.DataFrame({"t": pd.date_range("2024-01-01", periods=3, tz="Asia/Shanghai")})),
        ("frame-multiindex-int-text", pd.DataFrame({"v": [1, 2]}, index=pd.MultiIndex.from_tuples(
            [(1, "a"), (2, "b")], names=["n", "s"]))),
        ("frame-flags-one-row", pd.DataFrame({"a": [1]}).set_flags(allows_duplicate_labels=False)),
        ("series-named-index", pd.Series([1, 2], name="n", index=pd.Index(["a", "b"], name="i"))),
        ("series-utc", pd.Series(pd.DatetimeIndex(["2024-01-02"], tz="UTC"))),
        ("index-timedelta", pd.TimedeltaIndex(["1D", "2h"])),
        ("index-interval", pd.IntervalIndex.from_breaks([0, 1, 2])),
        ("index-period-month", pd.period_range("2024-01", periods=3, freq="M")),
        ("index-categorical", pd.CategoricalIndex(["a", "b"])),
        ("index-dates-named", pd.date_range("2024-01-01", periods=3, freq="D", name="d")),
        ("index-range-step", pd.RangeIndex(2, 10, 3)),
        ("categorical-ordered", pd.Categorical(["a", "b", "a"], ordered=True)),
        ("interval-left", pd.Interval(0, 1, closed="left")),
        ("period-month-jan", pd.Period("2024-01", "M")),
        ("timestamp-berlin", pd.Timestamp("2024-01-02", tz="Europe/Berlin")),
        ("timedelta-hour", pd.Timedelta("1h")),
        ("array-big-endian-i4", np.array([1, 2], dtype=">i4")),
        ("array-complex-be", np.array([1j], dtype=">c16")),
        ("array-text-be", np.array(["ab"], dtype=">U3")),
        ("array-rows-0x3", np.zeros((0, 3))),
        ("array-fortran-f8", np.asfortranarray(np.arange(6.0).reshape(2, 3))),
        ("array-strided", np.arange(10)[::2]),
        ("array-0d-float", np.array(3.5)),
        ("array-dates", np.array(["2024-01-02"], dtype="M8[D]")),
        ("array-object-mixed", np.array([None, 1, "x"], dtype=object)),
        ("array-struct", np.array([(1, 2.5)], dtype=[("a", "<i4"), ("b", "<f8")])),
        ("array-records", np.rec.array([(1, 2.5)], dtype=[("a", "<i4"), ("b", "<f8")])),
        ("scalar-int64", np.int64(5)),
        ("scalar-text", np.str_("ab")),
        ("plain-mapping", {"nested": [1, (2, 3.5), {"c": {1, 2}}],
                           "when": datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),
                           "day": datetime.date(2024, 1, 2), "price": decimal.Decimal("1.25"), "bytes": b"x\x00",
                           "empty": b"", "ba": bytearray(b"ab"), "c": 1 + 2j, "sl": slice(1, 5, 2), "fs": frozenset({1}),
                           "r": range(5), "od": collections.OrderedDict(a=1), "zone": zoneinfo.ZoneInfo("Asia/Shanghai")}),
        ("frame-object-columns", pd.DataFrame({"x": np.arange(3.0), "n": [1, 2, 3], "s": ["a", "文本", None],
                                               "o": np.array([1, "b", 2.5], dtype=object)})),
        ("arrays-text-dates-objects", {"u": np.array(["ab", "c"]), "when": np.array(["2024-01-02"], dtype="M8[us]"),
                                       "o": np.array([None, 1])}),
        ("frame-text-index", pd.DataFrame({"a": [1, 2], "t": ["x", None]}, index=["r", "s"])),
        ("frame-one-day", pd.DataFrame({"a": [1.5]}, index=pd.date_range("2024-01-01", periods=1))),
        ("frame-zeros", pd.DataFrame(np.zeros((2, 3)))),
        ("frame-hundred-rows-no-columns", pd.DataFrame(index=range(100))),
        ("series-int-named", pd.Series([1, 2], name="n")),
        ("mapping-stamp-complex-slice", {"when": pd.Timestamp("2024-01-02"), "c": 1j, "s": slice(1, 2)}),
        # a nullable dtype pickles pandas' cache of it once the sender made an Index of it
        ("nullable-index-cached", _cached(pd.array([1, None, 3], dtype="Int64"))),
        ("nullable-boolean-cached", _cached(pd.array([True, None], dtype="boolean"))),
        ("business-hour", pd.offsets.BusinessHour(2, start="09:30", end="15:00")),
        ("datetime-index-bh", pd.date_range("2024-01-05 09:00", periods=3, freq="bh")),
        ("datetime-index-sme", pd.date_range("2024-01-01", periods=5, freq="SME", name="sme")),
        ("recursive-tuple", _recursive_tuple()),
    ]
    out += [("dtype-" + d, _plain(d)) for d in PLAIN_DTYPES]
    out += [("series-" + d, pd.Series(_plain(d))) for d in ("i1", "u8", "f4", "?", "c16", "M8[s]", "m8[ns]")]
    # offsets and calendar indexes that pandas' own constructor would check value by value
    out += [
        ("business-hour-plain", pd.offsets.BusinessHour(start="09:30", end="15:00")),
        ("business-hours-two", pd.offsets.BusinessHour(2, start=["09:00", "13:00"], end=["12:00", "17:00"],
                                                       offset=pd.Timedelta("1h"))),
        ("business-day-offset", pd.offsets.BusinessDay(offset=pd.Timedelta("1h"))),
        ("fy5253", pd.offsets.FY5253(weekday=0, startingMonth=1, variation="nearest")),
        ("index-bh", pd.date_range("2024-01-02 09:00", periods=20, freq="bh")),
        ("index-sme", pd.date_range("2000-01-15", periods=500, freq="SME")),
        ("index-sme-zoned", pd.date_range("2000-01-15", periods=50, freq="SME", tz="Europe/Berlin")),
        ("index-days-zoned", pd.date_range("2024-03-20", periods=20, freq="D", tz="Europe/Berlin")),
        ("index-weeks", pd.date_range("2024-01-07", periods=30, freq="W-SUN")),
        ("index-easter", pd.date_range("1900-04-15", periods=300, freq=pd.offsets.Easter())),
        ("index-last-week", pd.date_range("2000-01-01", periods=3000, freq=pd.offsets.LastWeekOfMonth(weekday=4))),
        ("index-week-of-month", pd.date_range("2000-01-01", periods=3000, freq="WOM-2TUE")),
        ("index-fiscal", pd.date_range("1900-01-01", periods=300, freq=pd.offsets.FY5253(
            weekday=0, startingMonth=1, variation="nearest"))),
        ("index-bh-zoned", pd.date_range("2024-03-29 09:00", periods=60, freq="bh", tz="Europe/Berlin")),
        ("index-month-ends-zoned", pd.date_range("2024-01-31", periods=24, freq="ME", tz="America/New_York")),
    ]
    out += [(f"calendar-index-{CALENDAR_NAMES[i]}", _calendar_index(f)) for i, f in enumerate(CALENDAR)]
    out += [(f"nullable-cached-{d}", _cached(pd.array([1, None, 3] if d != "boolean" else [True, None, False],
                                                       dtype=d), counts=True)) for d in ("Int64", "UInt8", "Float32", "boolean")]
    # nesting up to the decoder's limit, also through memo references; tuples shared within it
    inner = _nested("tuple", 98)
    out += [(f"nested-{kind}-100", _nested(kind, 100)) for kind in ("list", "tuple", "dict")]
    out += [("nested-by-memo-98", [inner, (inner,), {"k": inner}]), ("tuple-shared-12-as-key", {_shared_tuple(12): 1})]
    out += [("keys-of-one-hash-100", dict.fromkeys(_one_hash_keys(100)))]
    return out


CALENDAR = ["SME", "ME", "B", "W-SUN", "bh", pd.offsets.Easter(), "WOM-2TUE"]
CALENDAR_NAMES = ["SME", "ME", "B", "W-SUN", "bh", "easter", "WOM-2TUE"]


def _calendar_index(freq, values=None):
    """pandas' loader of a DatetimeIndex given `values` (by default 40 that keep to `freq`) and `freq`."""
    offset = pd.tseries.frequencies.to_offset(freq)
    if values is None:
        values = pd.date_range("2001-01-01", periods=40, freq=offset)._data._ndarray
    return _Forge(_new_DatetimeIndex(), (pd.DatetimeIndex, {
        "data": pd.arrays.DatetimeArray._simple_new(values, dtype=values.dtype), "name": None, "freq": offset}))


def _new_DatetimeIndex():
    from pandas.core.indexes.datetimes import _new_DatetimeIndex
    return _new_DatetimeIndex


def _nested(kind, depth):
    value = 1
    for _ in range(depth):
        value = [value] if kind == "list" else (value,) if kind == "tuple" else {"k": value}
    return value


def _shared_tuple(times):
    """A tuple of two references to the one before it, `times` over: hashing it visits 2**times items."""
    t = ()
    for _ in range(times):
        t = (t, t)
    return t


def _one_hash_keys(n):
    return [k * (2**61 - 1) for k in range(1, n + 1)]  # all hash alike


def _cached(values, counts=False):
    if counts:
        pd.Series(values).value_counts()
    pd.Index(values).is_unique  # pandas keeps the index class in the dtype's own dict
    return pd.DataFrame({"x": values}).set_index("x", drop=False)


def _recursive_tuple():
    inner = []
    outer = (inner,)
    inner.append(outer)
    return outer


def _with_attrs(frame, attrs):
    frame.attrs.update(attrs)
    return frame


def _shared():
    """One object reached twice: the pickle refers back to it through its memo."""
    arr = np.arange(3.0)
    return [arr, arr, DAYS, DAYS]




class Reply:
    """A status-200 HTTP reply as the client's decoding step sees it."""
    status_code = 200

    def __init__(self, content):
        self.content = content


def reply(value, protocol):
    """The inner pickle and the whole body a server sends: the pickled zlib stream of it."""
    inner = pickle.dumps(value, protocol)
    return inner, pickle.dumps(zlib.compress(inner), protocol)


def entries():
    """(id, value, protocol) for every value at every protocol."""
    return [(f"{name}-p{p}", value, p) for name, value in VALUES for p in PROTOCOLS]


def payloads():
    """The inner pickles of the whole corpus, as the fuzzer's seeds."""
    return [pickle.dumps(value, p) for _, value, p in entries()]


# --- hand-made attacks ---------------------------------------------------------------------

class _Forge:
    """Pickles as `f(*args)` with an optional BUILD state, as a crafted reply would hold it."""

    def __init__(self, f, args, state=None):
        self.f, self.args, self.state = f, args, state

    def __call__(self):  # a forged call may stand where a callable is reduced
        pass

    def __reduce__(self):
        return (self.f, self.args) if self.state is None else (self.f, self.args, self.state)


def _g(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def _x(text):
    raw = text.encode("utf-8")
    return b"X" + len(raw).to_bytes(4, "little") + raw


_STATES = {}


def _newobj(cls, state):
    """A stand-in that pickles as a `cls` made by NEWOBJ and given `state` by BUILD."""
    carrier = cls.__new__(cls)
    _STATES[id(carrier)] = (carrier, state)
    return carrier


class _Pickler(pickle.Pickler):
    def reducer_override(self, obj):
        import copyreg
        hit = _STATES.get(id(obj))
        return (copyreg.__newobj__, (type(obj),), hit[1]) if hit and hit[0] is obj else NotImplemented


def _dumps(value, protocol=4):
    buf = io.BytesIO()
    _Pickler(buf, protocol).dump(value)
    return buf.getvalue()


def attacks():
    """(name, decompressed reply, must be refused: True, False, None for "may decode, but only
    to a value that works", or "legit": must decode, to what pickle.loads gives): nothing in any of them may crash the client, allocate beyond the
    bound or run anything outside the checks."""
    import numpy as np
    import pandas as pd
    from pandas.core.internals.managers import BlockManager, SingleBlockManager
    from pandas._libs.internals import _unpickle_block
    from pandas._libs.arrays import __pyx_unpickle_NDArrayBacked as ndarray_backed
    from pandas.core.indexes.base import _new_Index
    from pandas.core.indexes.interval import _new_IntervalIndex
    import datetime
    from numpy._core.multiarray import _reconstruct
    from numpy._core.numeric import _frombuffer
    import dateutil.tz

    out = []

    def add(name, data, refuse=True):
        out.append((name, data, refuse))
    dt_reduce = b"\x89\x88\x87R"
    add("dtype-state-text", b"\x80\x02" + _g("numpy", "dtype") + _x("M8") + dt_reduce + _x("123456789") + b"b.")
    add("dtype-state-bytes", b"\x80\x03" + _g("numpy", "dtype") + _x("f8") + dt_reduce + b"C\x09123456789b.")
    add("dtype-state-int", b"\x80\x02" + _g("numpy", "dtype") + _x("i8") + dt_reduce + b"K\x05b.")
    add("dtype-state-short-tuple", b"\x80\x02" + _g("numpy", "dtype") + _x("M8") + dt_reduce + b"K\x03\x85b.")
    add("dtype-huge-void", b"\x80\x02" + _reconstruct_state(_g("numpy", "dtype") + _x("V2147483647") + b"\x89\x88\x87R",
                                                           b"K\x01\x85", b"C\x00"))
    add("dtype-huge-subarray", _dumps(_Forge(np.dtype, (("f8", (1 << 20, 1 << 20)),)), 2))

    cat = pd.Categorical(["a", "b"])
    f, args, (dtype, codes) = cat.__reduce__()
    add("categorical-code-high", _dumps(_Forge(f, args, (dtype, np.array([0, 90], "i1"))), 4))
    add("categorical-code-low", _dumps(_Forge(f, args, (dtype, np.array([0, -7], "i1"))), 4))
    add("categorical-index-code-high", _dumps(_Forge(_new_Index, (pd.CategoricalIndex, {
        "data": _Forge(f, args, (dtype, np.array([0, 90], "i1"))), "name": None})), 4))
    mi = pd.MultiIndex.from_arrays([[10, 20], ["a", "b"]])
    f, (cls, d), _ = mi.__reduce__()
    add("multiindex-code-high", _dumps(_Forge(f, (cls, {**d, "codes": [np.array([0, 60], "i1"), d["codes"][1]]})), 4))
    add("multiindex-code-low", _dumps(_Forge(f, (cls, {**d, "codes": [np.array([0, -3], "i1"), d["codes"][1]]})), 4))
    add("multiindex-codes-short", _dumps(_Forge(f, (cls, {**d, "codes": [np.array([0], "i1"), d["codes"][1]]})), 4))
    add("range-index-huge", _dumps(_Forge(_new_Index, (pd.RangeIndex, {"start": 0, "stop": 2**62, "step": 1,
                                                                               "name": None})), 4))
    add("range-index-step-zero", _dumps(_Forge(_new_Index, (pd.RangeIndex, {"start": 0, "stop": 5, "step": 0,
                                                                                   "name": None})), 4))

    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
    fstate = frame.__reduce_ex__(2)[2]
    cols, rows = frame.columns, frame.index

    def forged_frame(blocks, axes):
        mgr = _Forge(BlockManager, (tuple(_Forge(_unpickle_block, b) for b in blocks), axes))
        return _dumps(_newobj(pd.DataFrame, {**fstate, "_mgr": mgr}))
    vals = np.arange(6.0).reshape(2, 3)
    add("blocks-placement-outside", forged_frame([(vals, slice(5, 7, 1), 2)], [cols, rows]))
    add("blocks-placement-negative", forged_frame([(vals, np.array([0, -9]), 2)], [cols, rows]))
    add("blocks-placement-overlap", forged_frame([(vals, np.array([0, 0]), 2)], [cols, rows]))
    add("blocks-too-few-rows", forged_frame([(vals, slice(0, 2, 1), 2)], [cols, pd.RangeIndex(300)]))
    add("blocks-too-many-rows", forged_frame([(np.arange(600.0).reshape(2, 300), slice(0, 2, 1), 2)], [cols, rows]))
    add("blocks-missing-column", forged_frame([(vals[:1], slice(0, 1, 1), 2)], [cols, rows]))
    add("blocks-step-zero", forged_frame([(vals, slice(0, 2, 0), 2)], [cols, rows]))
    add("blocks-wide-axes", forged_frame([], [pd.RangeIndex(1 << 31), pd.RangeIndex(0)]))
    sstate = pd.Series([1.0, 2.0]).__reduce_ex__(2)[2]
    smgr = _Forge(SingleBlockManager, (), (None, None, None, {"0.14.1": {"axes": [pd.RangeIndex(50)], "blocks": [
        {"values": np.arange(2.0), "mgr_locs": slice(0, 50, 1)}]}}))
    add("series-values-short", _dumps(_newobj(pd.Series, {**sstate, "_mgr": smgr})))

    # OBJ and INST build what REDUCE would
    add("obj-series-huge", b"\x80\x02(" + _g("pandas", "Series") + b"G?\xf0\x00\x00\x00\x00\x00\x00"
        + _g("__builtin__", "xrange") + b"J\xff\xff\xff\x7f\x85Ro.")
    add("obj-frame-huge", b"\x80\x02(" + _g("pandas", "DataFrame") + b"G\x00\x00\x00\x00\x00\x00\x00\x00"
        + _g("__builtin__", "xrange") + b"M\x30\x75\x85R\x94" + b"h\x00o.")
    add("obj-series-huge-p4", b"\x80\x04(" + _g("pandas", "Series") + b"G?\xf0\x00\x00\x00\x00\x00\x00"
        + _g("builtins", "range") + b"J\xff\xff\xff\x7f\x85Ro.")
    add("obj-frame-huge-p4", b"\x80\x04(" + _g("pandas", "DataFrame") + b"G\x00\x00\x00\x00\x00\x00\x00\x00"
        + _g("builtins", "range") + b"M\x30\x75\x85R\x94" + b"h\x00o.")
    add("inst-series-huge", b"(G?\xf0\x00\x00\x00\x00\x00\x00(J\xff\xff\xff\x7fi__builtin__\nxrange\n"
        b"ipandas\nSeries\n.")
    add("inst-frame", b"(ipandas\nDataFrame\n.")
    add("obj-single-manager", b"\x80\x02(" + _g("pandas.core.internals.managers", "SingleBlockManager") + b"o.")
    add("range-huge-p2", _dumps(range(2**31 - 1), 2))
    add("range-huge-p4", _dumps(range(2**31 - 1), 4))
    add("range-huger", _dumps(range(-2**62, 2**62), 4))
    add("slice-huge", _dumps(slice(2**31 - 1), 4))
    add("slice-huge-p2", _dumps(slice(0, 1 << 40), 2))

    # NEWOBJ_EX keywords
    add("timestamp-dateutil-path", b"\x80\x04" + _g("pandas", "Timestamp") + _x("2024") + b"\x85}"
        + _x("tz") + _x("dateutil//etc/hostname") + b"s\x92.")
    add("timestamp-kwargs-unit", b"\x80\x04" + _g("pandas", "Timestamp") + b"J\x00\x00\x00\x40\x85}"
        + _x("unit") + _x("D") + b"s\x92.")
    add("frame-newobj-ex-kwargs", b"\x80\x04" + _g("pandas", "DataFrame") + b")}" + _x("index")
        + _g("__builtin__", "xrange") + b"J\xff\xff\xff\x7f\x85R" + _x("columns") + b"(K\x00K\x01ls\x92.")
    add("series-newobj-args", b"\x80\x04" + _g("pandas", "Series") + b"G?\xf0\x00\x00\x00\x00\x00\x00\x85}\x92.")
    add("dateutil-tzfile-called", _dumps(
        _Forge(_unpickle_ts(), (0, None, _Forge(dateutil.tz.tzfile, ("/etc/hostname",)), 9)), 4))
    add("zoneinfo-parent-path", _zone_key("../../../../etc/passwd"))
    add("zoneinfo-absolute-path", _zone_key("/etc/localtime"))
    add("zoneinfo-not-a-zone", _zone_key("zone1970.tab"))

    # object arrays whose list does not fill the shape
    add("object-list-short", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                 (1, (1000,), np.dtype("O"), False, [1, 2])), 2))
    add("object-list-short-2d", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                    (1, (40, 40), np.dtype("O"), True, [None] * 3)), 2))
    add("object-list-long", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                (1, (1,), np.dtype("O"), False, [1, 2, 3])), 2))
    add("object-state-bytes", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                  (1, (2,), np.dtype("O"), False, b"\x00" * 16)), 2))
    add("array-bytes-short", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                 (1, (1 << 28,), np.dtype("f8"), False, b"\x00" * 8)), 2))
    add("array-shape-overflow", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                    (1, (2**32, 2**32, 2**32), np.dtype("f8"), False, b"")), 2))
    add("array-shape-negative", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                    (1, (-1,), np.dtype("f8"), False, b"\x00" * 8)), 2))
    add("array-zero-width-rows", _dumps(np.empty((1 << 31, 0)), 5))
    add("frombuffer-shape-lies", _dumps(_Forge(_frombuffer, (bytearray(8), np.dtype("f8"), (1 << 30,), "C")), 5))
    add("frombuffer-order-k", _dumps(_Forge(_frombuffer, (bytearray(48), np.dtype("f8"), (2, 3), "K", (0, 0))), 5))
    add("masked-mask-short", _masked_short_mask())
    add("nullable-mask-short", _dumps(_newobj(pd.arrays.IntegerArray, {
        "_data": np.arange(50, dtype="i8"), "_mask": np.zeros(2, bool)})))
    add("nullable-data-2d", _dumps(_newobj(pd.arrays.IntegerArray, {
        "_data": np.zeros((2, 2), "i8"), "_mask": np.zeros((2, 2), bool)})))
    iv = pd.arrays.IntervalArray.from_breaks([0, 1, 2])
    f, args, (d,) = iv.__reduce__()[:3] if len(iv.__reduce__()) >= 3 else (None, None, (None,))
    add("interval-lengths-differ", _dumps(_Forge(f, args, ({**d, "_left": np.arange(40.0)},)), 4))
    dta = pd.array(pd.date_range("2024-01-01", periods=2))._ndarray
    f, args, _ = pd.arrays.DatetimeArray._from_sequence(dta).__reduce__()[:3]
    add("datetime-array-unit-lies", _dumps(_Forge(f, args, (np.dtype("M8[ns]"), dta.view("i8"))), 4))
    sa = pd.array(["a", "b"], dtype=pd.StringDtype("python"))
    f, args, st = sa.__reduce__()[:3]
    add("string-array-holds-ints", _dumps(_Forge(f, args, (st[0], np.array([1, 2], dtype=object))), 4))
    add("ndarray-backed-no-build", _dumps(_Forge(ndarray_backed, args), 4))
    f, args, _ = pd.array(pd.date_range("2024-01-01", periods=2, tz="UTC")).__reduce__()[:3]
    pathzone = _newobj(pd.DatetimeTZDtype, {"unit": "ns", "tz": "dateutil//etc/hostname"})
    add("datetime-tz-dtype-path", _dumps(pd.Series(_Forge(f, args, (pathzone, dta)))))
    add("datetime-tz-dtype-text", _dumps(_Forge(f, args, (_newobj(pd.DatetimeTZDtype, {
        "unit": "ns", "tz": "Asia/Shanghai"}), dta))))
    add("datetime-tz-dtype-unit", _dumps(_Forge(f, args, (_newobj(pd.DatetimeTZDtype, {
        "unit": "D", "tz": datetime.timezone.utc}), dta))))
    add("timestamp-tz-text", _dumps(_Forge(_unpickle_ts(), (0, None, "dateutil//etc/hostname", 9))))
    add("interval-index-lengths-differ", _dumps(_Forge(_new_IntervalIndex, (pd.IntervalIndex, {
        "left": pd.Index(np.arange(50.0)), "right": pd.Index(np.arange(2.0) + 1), "closed": "left", "name": None}))))
    # each index class with its own reconstructor: pandas reads the keys of another pairing otherwise
    interval_keys = {"left": pd.Index([0, 1]), "right": pd.Index([1, 2]), "closed": "right", "name": None}
    add("interval-index-by-the-generic-maker", _dumps(_Forge(_new_Index, (pd.IntervalIndex, interval_keys))))
    add("plain-index-by-the-interval-maker", _dumps(_Forge(_new_IntervalIndex, (pd.Index, {
        "data": np.arange(2), "name": None}))))
    add("period-index-ordinals-huge", _dumps(_Forge(_new_Index, (pd.PeriodIndex, {
        "data": _Forge(*pd.period_range("2024-01", periods=2, freq="M").array.__reduce__()[:2], (
            pd.PeriodDtype("M"), np.array([2**62, -2**62], "i8"))), "name": None}))), refuse=False)

    # each reconstructor given what it does not check
    add("reconstruct-huge-shape", _dumps(_Forge(_reconstruct, (np.ndarray, (1 << 40,), b"b")), 2))
    add("dtype-comma-text", b"\x80\x02" + _g("numpy", "dtype") + _x("(2,3)f8,i4") + dt_reduce + b".")
    add("dtype-nested-text", b"\x80\x02" + _g("numpy", "dtype") + _x("(" * 5000 + "1" + ")" * 5000 + "f8")
        + dt_reduce + b".")
    add("scalar-bytes-short", _dumps(_Forge(_scalar(), (np.dtype("f8"), b"\x00\x01")), 2))
    add("reconstructor-base-dict", b"ccopy_reg\n_reconstructor\n(cpandas\nDataFrame\nc__builtin__\ndict\n(dtR.")
    add("frame-state-extra-key", _dumps(_newobj(pd.DataFrame, {**fstate, "_mgr": frame._mgr, "_item_cache": {}})))
    add("frame-state-series-typ", _dumps(_newobj(pd.DataFrame, {**fstate, "_mgr": frame._mgr, "_typ": "series"})))
    add("new-index-wrong-class", _dumps(_Forge(_new_Index, (pd.DataFrame, {"data": np.arange(3), "name": None}))))
    add("new-index-kwargs", _dumps(_Forge(_new_Index, (pd.Index, {"data": np.arange(3), "name": None,
                                                                  "copy": True, "tupleize_cols": False}))))
    add("ndarray-backed-wrong-class", _dumps(_Forge(ndarray_backed, (pd.Series, args[1], None),
                                                    (np.dtype("f8"), np.arange(2.0)))))
    add("ndarray-backed-wrong-checksum", _dumps(_Forge(ndarray_backed, (args[0], 12345, None), st)))
    add("categorical-dtype-duplicates", _dumps(_newobj(pd.CategoricalDtype, {
        "categories": pd.Index(["a", "a"], dtype=object), "ordered": False})))
    add("interval-dtype-object", _dumps(_newobj(pd.IntervalDtype, {"subtype": np.dtype("O"), "closed": "left"})))
    add("interval-left-above-right", _dumps(_Forge(pd.Interval, (5, 1, "left"))))
    add("interval-closed-text", _dumps(_Forge(pd.Interval, (0, 1, "sideways"))))
    add("timestamp-reso-unknown", _dumps(_Forge(_unpickle_ts(), (0, None, None, 99))))
    add("timezone-offset-25h", _dumps(_Forge(datetime.timezone, (datetime.timedelta(hours=25),))))
    add("string-dtype-pyarrow", _dumps(_Forge(pd.StringDtype, ("pyarrow", np.nan))))
    add("period-dtype-text", _dumps(_Forge(pd.PeriodDtype, ("period[((((]",))))
    for name, offset in (("wraps", 2**31 - 4), ("wraps-unsigned", 2**32 - 8), ("negative", -8), ("huge", 2**62)):
        field = _Forge(np.dtype, ("V8", False, True), (3, "|", None, ("a",), {"a": (np.dtype("<f8"), offset)}, 8, 1, 16))
        add("struct-field-offset-" + name, _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                         (1, (1,), field, False, b"\x00" * 8)), 2))
    # memo indices and lengths the reply chooses
    add("long-binput-2-31", b"\x80\x02Nr\x00\x00\x00\x80.")
    add("long-binput-max", b"\x80\x02Nr\xff\xff\xff\x7f.")
    add("binput-then-get", b"\x80\x02Nq\xfe0h\xfd.")
    add("put-huge", b"N p999999999\n.")
    add("get-unknown", b"\x80\x02h\x05.")
    add("frame-length-lies", b"\x80\x04\x95\x00\x00\x00\x00\x00\x00\x00\x40N.")
    add("binbytes8-length-lies", b"\x80\x04\x8e\x00\x00\x00\x00\x00\x00\x00\x40abc.")
    add("bytearray8-length-lies", b"\x80\x05\x96\xff\xff\xff\xff\xff\xff\xff\x7fabc.")
    add("binunicode8-length-lies", b"\x80\x04\x8d\x00\x00\x00\x80\x00\x00\x00\x00abc.")
    add("long4-length-lies", b"\x80\x02\x8b\x00\x00\x00\x40\x01.")
    add("bytes-called-huge", b"\x80\x02" + _g("__builtin__", "bytes") + b"J\x00\x00\x00\x80\x85R.")
    add("codecs-encode-hex", b"\x80\x02" + _g("_codecs", "encode") + _x("x") + _x("hex") + b"\x86R.")
    add("slice-called-huge", b"\x80\x02" + _g("__builtin__", "slice") + b"\x8a\x05\x00\x00\x00\x00\x01\x85R.")
    add("getattr-other", b"\x80\x02" + _g("__builtin__", "getattr") + _g("pandas", "DataFrame") + _x("to_csv")
        + b"\x86R.")
    # a tripwire the child can import: any route that reaches it calls outside the checks
    trip, wire = _g("reply_fuzz", "tripwire"), _g("reply_fuzz", "Tripwire")
    add("tripwire-reduce", b"\x80\x02" + trip + b")R.")
    add("tripwire-obj", b"\x80\x02(" + wire + b"o.")
    add("tripwire-inst", b"(ireply_fuzz\nTripwire\n.")
    add("tripwire-newobj", b"\x80\x02" + wire + b")\x81.")
    add("tripwire-newobj-ex", b"\x80\x04" + wire + b")}\x92.")
    add("tripwire-build", b"\x80\x02" + _g("pandas", "Series") + b")\x81" + trip + b"b.")
    add("tripwire-getattr", b"\x80\x02" + _g("__builtin__", "getattr") + _g("zoneinfo", "ZoneInfo") + _x("_unpickle")
        + b"\x86R" + _x("UTC") + b"K\x01\x86R\x94" + _g("__builtin__", "getattr") + _g("reply_fuzz", "Tripwire")
        + _x("__new__") + b"\x86R.")
    add("tripwire-p0-reconstructor", b"ccopy_reg\n_reconstructor\n(" + wire + b"c__builtin__\nobject\nNtR.")
    # checked parts that do not fit together
    checksum = 0x4f1061f
    add("dtype-text-state-p4", _dumps(_Forge(np.dtype, ("M8", False, True), "ns_as_text")))
    add("dtype-field-beyond-item", _dumps(_Forge(np.dtype, ("V8", False, True),
                                                 (3, "|", None, ("a",), {"a": (np.dtype("i8"), 1000)}, 8, 1, 16))))
    add("dtype-field-offset-wraps", _dumps(_Forge(_scalar(), (_Forge(np.dtype, ("V6", False, True), (
        3, "|", None, ("a", "b"), {"a": (np.dtype("<i2"), 0), "b": (np.dtype("<f4"), 2 ** 31 - 1)}, 6, 1, 16)),
        b"\x03\x00\x00\x00\x80@"))))
    add("dtype-subarray-beyond-item", _dumps(_Forge(np.dtype, ("V8", False, True),
                                                    (3, "|", (np.dtype("i8"), (100,)), None, None, 8, 1, 0))))
    add("categorical-codes-outside", _dumps(_Forge(ndarray_backed, (pd.Categorical, checksum, None),
                                                   (pd.CategoricalDtype([1.0, 2.0]), np.array([0, 50], np.int8)))))
    add("multiindex-codes-outside", _dumps(_Forge(_new_Index, (pd.MultiIndex, {
        "levels": [pd.Index([1, 2])], "codes": [np.array([50], np.int8)], "sortorder": None, "names": [None]}))))

    def frame_of(blocks, columns=("a",), rows=2, **extra):
        mgr = _Forge(BlockManager, (tuple(_Forge(_unpickle_block, b) for b in blocks),
                                    [pd.Index(list(columns)), pd.RangeIndex(rows)]))
        return _dumps(_newobj(pd.DataFrame, {"_mgr": mgr, "_typ": "dataframe", "_metadata": [], "attrs": {},
                                             "_flags": {"allows_duplicate_labels": True}, **extra}))
    add("block-placed-outside", frame_of([(np.zeros((1, 2)), np.array([10 ** 6]), 2)]))
    add("blocks-on-one-column", frame_of([(np.zeros((1, 2)), slice(0, 1), 2), (np.ones((1, 2)), slice(0, 1), 2)],
                                         columns=("a", "b")))
    add("block-rows-short", frame_of([(np.zeros((1, 2)), slice(0, 3), 2)], columns=("a", "b", "c")))
    add("block-outside-a-frame", _dumps(_Forge(_unpickle_block, (np.zeros((1, 2)), np.array([10 ** 6]), 2))))
    # a block never used, whose placement pandas refuses as it reads it
    # a masked array's dtype as the sender wrote it is what pandas keeps: it must be the array's own
    add("masked-array-dtype-a-text", _dumps(_newobj(pd.arrays.BooleanArray, {
        "_dtype": "boolean", "_data": np.array([True, False]), "_mask": np.array([False, True])})))
    # a name with a NUL inside is another name than the one before the NUL
    add("global-name-with-a-nul", b"\x80\x04\x8c\x06pandas\x8c\x0bPeriod\x00ndex\x93)R.")
    add("unused-block-open-ended",
        pickle.dumps(_Forge(_unpickle_block, (np.zeros((1, 2)), slice(0, None), 2)), 2)[:-1] + b"0K\x01.")
    add("frame-unknown-state", frame_of([(np.zeros((1, 2)), slice(0, 1), 2)], __dict__={}))
    big_mgr = _newobj(SingleBlockManager, (None, None, None, {"0.14.1": {
        "axes": [pd.RangeIndex(2)], "blocks": [{"values": np.zeros(1000), "mgr_locs": slice(0, 1000, 1)}]}}))
    add("series-values-beyond-index", _dumps(_newobj(pd.Series, {
        "_mgr": big_mgr, "_typ": "series", "_metadata": ["_name"], "attrs": {},
        "_flags": {"allows_duplicate_labels": True}, "_name": None})))
    add("object-list-short-p4", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                              (1, (10,), np.dtype("O"), False, [1]))))
    add("masked-base-shape", _dumps(_Forge(np.ma.core._mareconstruct, (np.ma.MaskedArray, np.ndarray, (1 << 40,), "b"))))
    add("backed-without-state", _dumps(_Forge(ndarray_backed, (pd.arrays.DatetimeArray, checksum, None))))
    add("datetimes-from-int64", _dumps(_Forge(ndarray_backed, (pd.arrays.DatetimeArray, checksum, None),
                                              (np.dtype("M8[ns]"), np.array([1], "i8")))))
    add("datetimes-other-unit", _dumps(_Forge(ndarray_backed, (pd.arrays.DatetimeArray, checksum, None),
                                              (np.dtype("M8[ns]"), np.array([1], "M8[s]")))))
    add("new-index-of-any-class", _dumps(_Forge(_new_Index, (collections.OrderedDict, {}))))
    add("zone-by-path-p4", _dumps(_Forge(_Forge(getattr, (zoneinfo.ZoneInfo, "_unpickle")), ("../../../../etc/passwd", 1))))
    add("getattr-clear-cache", _dumps(_Forge(_Forge(getattr, (zoneinfo.ZoneInfo, "clear_cache")), ())))
    add("dateutil-file-called-p4", _dumps(_Forge(dateutil.tz.tzfile, ("/etc/passwd",))))
    add("slice-long-p2", pickle.dumps(slice(2 ** 31 - 1), 2))
    add("obj-series-range", b"\x80\x02(cpandas\nSeries\nG?\xf0\x00\x00\x00\x00\x00\x00c__builtin__\nrange\n"
        b"J\xff\xff\xff\x7f\x85Ro.")
    add("inst-frame-ranges", b"(G\x00\x00\x00\x00\x00\x00\x00\x00c__builtin__\nrange\nJ0u\x00\x00\x85R"
        b"c__builtin__\nrange\nJ0u\x00\x00\x85Ripandas.core.frame\nDataFrame\n.")
    add("newobj-ex-keywords", b"\x80\x04\x8c\x06pandas\x8c\tDataFrame\x93)}\x8c\x04data\x8c\x01xs\x92.")
    add("memo-binput", b"\x80\x02Nq\xff.")
    add("memo-put", b"Np2147483647\n.")
    add("persistent-id", b"\x80\x02K\x01Q.")
    add("build-on-a-list", b"\x80\x02]}b.")
    add("appends-to-a-frame", b"\x80\x02cpandas\nDataFrame\n)\x81(K\x01e.")
    add("text-beyond-unicode", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                             (1, (1,), np.dtype("<U1"), False, b"\xff\xff\xff\x7f"))))
    add("text-scalar-beyond-unicode", _dumps(_Forge(_scalar(), (np.dtype(">U1"), b"\x7f\xff\xff\xff"))))
    add("global-named-by-a-surrogate", b"\x80\x04\x8c\x03\xed\xa0\x80\x8c\x01x\x93.")
    add("set-of-a-class", b"\x80\x02c__builtin__\nset\ncpandas\nDataFrame\n\x85\x85R.")
    # one buffer of 1 MiB that 3000 arrays copy (3 GiB through pickle.loads)
    shared = (1, (1 << 17,), np.dtype("f8"), False, bytes(1 << 20))
    add("memo-copies-of-a-buffer", _dumps([_Forge(_reconstruct, (np.ndarray, (0,), b"b"), shared) for _ in range(3000)]))

    # reply bytes that would become object pointers
    pointer = b"\x10\x00\x00\x00\xde\xad\xbe\xef"
    frombuf, dtype = _g("numpy._core.numeric", "_frombuffer"), _g("numpy", "dtype")
    recon = _g("numpy._core.multiarray", "_reconstruct") + _g("numpy", "ndarray") + b"K\x00\x85C\x01b\x87R"
    object_state = b"(K\x03" + _x("|") + b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xff"
    lying_object = dtype + _x("O8") + b"\x89\x88\x87R" + object_state + b"K\x00tb"
    lying_struct = dtype + _x("V8") + b"\x89\x88\x87R(K\x03" + _x("|") + b"N" + _x("a") + b"\x85}" + _x("a") \
        + dtype + _x("O8") + b"\x89\x88\x87R" + object_state + b"K\x3ftbK\x00\x86sK\x08K\x01K\x00tb"
    u2_state = b"(K\x03" + _x("<") + b"NNNK\x08K\x04K\x08t"
    object_field = b"(K\x03" + _x("<") + b"N" + _x("a") + b"\x85}" + _x("a") + dtype + _x("O8") \
        + b"\x89\x88\x87RK\x00\x86sK\x08K\x01K\x3ft"
    add("frombuffer-object", b"\x80\x04" + frombuf + b"C\x08" + pointer + dtype + _x("O8") + b"\x85R"
        + b"K\x01\x85" + _x("C") + b"\x94tR.")
    add("frombuffer-lying-struct", b"\x80\x04" + frombuf + b"(C\x08" + pointer + lying_struct + b"K\x01\x85" + _x("C")
        + b"tR.")
    add("frombuffer-lying-object", b"\x80\x04" + frombuf + b"(C\x08" + pointer + lying_object + b"K\x01\x85" + _x("C")
        + b"tR.")
    add("state-lying-struct", b"\x80\x04" + recon + b"(K\x01K\x01\x85" + lying_struct + b"\x89C\x08" + pointer + b"tb.")
    add("scalar-lying-struct", b"\x80\x04" + _g("numpy._core.multiarray", "scalar") + lying_struct + b"C\x08" + pointer
        + b"\x86R.")
    add("ndarray-buffer", b"\x80\x04" + _g("numpy", "ndarray") + b"K\x01\x85" + dtype + _x("O8") + b"\x85R"
        + b"C\x08" + pointer + b"\x87R.")
    add("dtype-changed-after-use", b"\x80\x04" + recon + b"\x94(K\x01K\x02\x85" + dtype + _x("U2") + b"\x89\x88\x87R"
        + u2_state + b"b\x94\x89C\x10" + pointer * 2 + b"tb0h\x01" + object_field + b"b0h\x00" + _x("a") + b"Ns.")
    add("datetime-state-with-fields", b"\x80\x04" + dtype + _x("M8") + b"\x89\x88\x87R" + object_field + b"b.")
    # sizes the reply chooses
    add("bytearray-called-huge", b"\x80\x02" + _g("__builtin__", "bytearray") + b"J\x00\x00\x00\x40\x85R.")
    add("set-of-a-huge-range", b"\x80\x02" + _g("__builtin__", "set") + _g("__builtin__", "range")
        + b"J\x00\x00\x00\x40\x85R\x85R.")
    add("reconstruct-shape-2-30", b"\x80\x02" + recon.replace(b"K\x00\x85", b"J\x00\x00\x00\x40\x85"))
    side = list(range(40000))
    add("frame-called", _dumps(_Forge(pd.DataFrame, (0.0, side, side)), 5))  # 40000 x 40000 cells
    add("series-called", _dumps(_Forge(pd.Series, (1.0, range(1 << 31))), 5))
    add("series-called-small", _dumps(_Forge(pd.Series, ([1.0],)), 5))
    add("manager-wide-columns", _dumps(_Forge(BlockManager, ((), [pd.RangeIndex(1 << 31), pd.RangeIndex(0)])), 5))
    add("index-from-range", _dumps(pd.RangeIndex(1 << 31), 5))
    # what pickle.loads takes too, and which stays harmless whether refused or not
    add("offset-huge-n", _dumps(_Forge(type(pd.offsets.Day(1)), (2**62, False)), 4), refuse=False)
    add("period-huge-ordinal", _dumps(_Forge(pd.Period, (None, pd.offsets.MonthEnd(1), 2**62)), 4),
        refuse=False)
    add("deep-lists", b"\x80\x02" + b"]" * 200000 + b"a" * 199999 + b".", refuse=False)
    add("deep-tuples", b"\x80\x02" + b"(" * 100000 + b"t" * 100000 + b".", refuse=False)
    add("self-containing-list", b"\x80\x02]q\x00h\x00a.", refuse=False)

    # values that would exhaust the C stack of whoever hashes, compares or prints them
    deep_tuple = b"K\x01" + b"\x85" * 200000
    add("deep-tuple-dict-key", b"\x80\x02}" + deep_tuple + b"K\x01s.")
    add("deep-tuple-set-item", b"\x80\x04\x8f(" + deep_tuple + b"\x90.")
    for protocol in (0, 2, 4):
        for kind in ("list", "tuple", "dict"):
            add(f"nested-{kind}-101-p{protocol}", pickle.dumps(_nested(kind, 101), protocol))
    inner = _nested("tuple", 98)
    for i, deeper in enumerate(([[(inner,)]], {((inner,),): 1}, [{"k": (inner,)}])):
        add(f"nested-by-memo-101-{i}", pickle.dumps(deeper, 4))
    add("tuple-shared-80", pickle.dumps(_shared_tuple(80), 4))
    # small enough to hash within the time bound, but its text is millions of items long
    add("tuple-shared-22-as-key", pickle.dumps({_shared_tuple(22): 1}, 4))
    add("keys-of-one-hash-30000", pickle.dumps(dict.fromkeys(_one_hash_keys(30000)), 4))
    # time a reply chooses: 20 calendar indexes over one memoized array of 60,000 values (481 KB);
    # decoded within the time bound, each index checked again, the array shared as pickle.loads shares it
    sme = pd.date_range("2000-01-15", periods=60000, freq="SME")._data._ndarray
    add("calendar-indexes-sharing-an-array", _dumps([_calendar_index("SME", sme) for _ in range(20)]), refuse="legit")
    # values off their calendar frequency, at the first, a middle or the last value
    for name, freq in zip(CALENDAR_NAMES, CALENDAR):
        good = pd.date_range("2001-01-01", periods=40, freq=pd.tseries.frequencies.to_offset(freq))._data._ndarray
        for where, at in (("first", 0), ("middle", 20), ("last", -1)):
            values = good.copy()
            values[at] += np.timedelta64(-1 if at == 0 else 1, "D")
            add(f"calendar-{name}-off-at-{where}", _dumps(_calendar_index(freq, values)))
    # a nullable dtype's cached index class given as a plain value, outside the dtype's state
    cached = pickle.dumps(_cached(pd.array([1, None, 3], dtype="Int64"), counts=True)["x"].dtype, 4)
    add("index-class-as-value", cached.replace(b"\x81", b"", 1).replace(b"b.", b"\x86."))
    # numpy.dtype("f8", False) is numpy's shared dtype, whose pickled state pickle.loads ignores
    be_state = (3, ">", None, None, None, -1, -1, 0)
    add("dtype-without-copy-flag", _dumps(_Forge(np.dtype, ("f8", False), be_state)))
    add("dtype-with-copy-flag", _dumps(_Forge(np.dtype, ("f8", False, True), be_state)), refuse="legit")
    # a middle value off its business hours in a zoned index (pandas checks every value)
    bh = pd.date_range("2024-03-29 09:00", periods=60, freq="bh", tz="Europe/Berlin")
    values = bh._data._ndarray.copy()
    values[47] += np.timedelta64(2, "D")
    add("calendar-bh-zoned-off-in-middle", _dumps(_Forge(_new_DatetimeIndex(), (pd.DatetimeIndex, {
        "data": pd.arrays.DatetimeArray._simple_new(values, dtype=bh.dtype), "name": None, "freq": bh.freq}))))
    # a sender's cache that lies: pandas reads a cached attribute before computing it
    period = pd.period_range("2024-01", periods=3, freq="M").array
    add("cache-period-dtype-lies", _dumps(_Forge(ndarray_backed, (type(period), 0x4f1061f, None),
                                                 (period.dtype, period._ndarray, {"_cache": {"dtype": "dtype"}}))))
    add("cache-period-dtype-true", _dumps(_Forge(ndarray_backed, (type(period), 0x4f1061f, None),
                                                 (period.dtype, period._ndarray, {"_cache": {"dtype": period.dtype}}))),
        refuse="legit")
    ints = pd.array([1, None, 3], dtype="Int64")
    add("cache-masked-dtype-lies", _dumps(_newobj(type(ints), {
        "_data": ints._data, "_mask": ints._mask,
        "_cache": {"dtype": _newobj(pd.Int64Dtype, {"_cache": {"numpy_dtype": "CEST"}})}})))
    # a structured dtype over a numbered type: numpy keeps the type under its fields
    add("dtype-structured-int8", b"cnumpy._core.multiarray\nscalar\ncnumpy\ndtype\nq\x00X\x01\x00\x00\x00b\x89\x88\x87R"
        b"(K\x03X\x01\x00\x00\x00|NX\x01\x00\x00\x00aq\x01X\x01\x00\x00\x00bq\x02\x86}(h\x01h\x00X\x02\x00\x00\x00i2"
        b"\x89\x88\x87R(K\x03X\x01\x00\x00\x00<q\x03NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tbK\x00\x86h\x02h\x00X"
        b"\x02\x00\x00\x00f4\x89\x88\x87R(K\x03h\x03NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tbK\x02\x86uK\x06K\x01"
        b"K\x10tbC\x06\x03\x00\x00\x00\x80@\x86R.")
    # a type numpy does not know, named and never given a state
    add("dtype-unknown-type-unbuilt", b"\x8c\x05numpy\x8c\x05dtype\x93X\x01\x00\x00\x00u\x89\x88\x87R\x89.")
    # the empty shape written with a bool, which numpy's constructor refuses
    add("reconstruct-shape-false", b"\x80\x04" + _g("numpy._core.multiarray", "_reconstruct") + _g("numpy", "ndarray")
        + b"\x89\x85C\x01b\x87R.")
    # frame and series states pandas refuses, or takes into a broken value
    frame = pd.DataFrame({"a": [1, 2]})
    f, args, state = frame.__reduce__()
    add("frame-state-without-typ", _dumps(_Forge(f, args, {k: v for k, v in state.items() if k != "_typ"})))
    add("frame-state-metadata-int", _dumps(_Forge(f, args, dict(state, _metadata=3))))
    add("frame-state-metadata-name", _dumps(_Forge(f, args, dict(state, _metadata=["x"]))))
    series = pd.Series([1, 2], name="s")
    f, args, state = series.__reduce__()
    add("series-state-without-name", _dumps(_Forge(f, args, {k: v for k, v in state.items() if k != "_name"})))
    # a string array holding None under a NaN-valued dtype: pandas keeps it, and fails in use
    strings = pd.array(["a", "b"], dtype=pd.StringDtype("python", np.nan))
    add("string-array-none", _dumps(_Forge(ndarray_backed, (type(strings), 0x4f1061f, None),
                                           (strings.dtype, np.array(["a", None], dtype=object)))))
    # RangeIndex(start=2) is range(0, 2), as pandas reads a lone start
    add("range-index-start-only", _dumps(_Forge(_new_Index, (pd.RangeIndex, {"name": "r", "start": 2}))), refuse="legit")
    add("range-index-nothing", _dumps(_Forge(_new_Index, (pd.RangeIndex, {"name": "r"}))))
    # a structure whose fields overlap and leave a byte outside them, as a scalar; an object index
    # holding an array (its == gives no truth value)
    overlapping = np.dtype({"names": ["a", "b"], "formats": ["<i2", "<f4"], "offsets": [1, 2], "itemsize": 6})
    add("void-fields-overlapping", pickle.dumps(np.frombuffer(b"\x03\x00\x00\x00\x80@", overlapping)[0], 4),
        refuse="legit")
    add("index-named-nan", pickle.dumps(pd.DataFrame({"a": [1, 2, 3]}, index=pd.RangeIndex(3, name=float("nan"))), 4),
        refuse="legit")
    add("object-index-holding-an-array", pickle.dumps(pd.Index([1, np.array([1, 2])], dtype=object), 4), refuse="legit")
    # a dateutil zone alone and in a frame's block: read by its name, as the client reads every zone
    berlin = dateutil.tz.gettz("Europe/Berlin")
    add("dateutil-zone-alone", pickle.dumps(berlin, 4), refuse="legit")
    add("dateutil-zone-in-a-dtype", pickle.dumps(pd.DatetimeTZDtype("us", berlin), 4), refuse="legit")
    # names of objects without an equality of their own (== is identity): compared by value
    unequal = pd.DataFrame()._mgr
    add("names-without-equality", pickle.dumps(pd.Series([1, 2], name=unequal, index=pd.RangeIndex(2, name=unequal)), 4),
        refuse="legit")
    add("dateutil-zone-in-block", pickle.dumps(pd.DataFrame({"t": pd.date_range("2024-01-01", periods=3, tz=berlin)})._mgr, 4),
        refuse="legit")
    # a datetime dtype's unit given a float where numpy reads an int (1.0 == 1 to Python)
    add("dtype-unit-float", b"cnumpy\ndtype\n(VM8\nI00\nI01\ntR(I4\nV<\nNNNI-1\nI-1\nI0\n(N(C\x02usI1\nF1.0\nI1\ntttb.")
    # numpy's record dtype named with other flags than numpy writes
    add("record-dtype-flags", _dumps(_Forge(np.dtype, (np.record, pd.RangeIndex(0, 2), True))))
    # opcode forms the decoder once read otherwise than pickle.loads: each decodes to its value
    for name, data in OPCODE_FORMS:
        add(name, data, refuse="legit")
    for i, data in enumerate(OPCODE_FORMS_REFUSED):
        add(f"refused-form-{i}", data)
    return out + _called_badly()


# (name, bytes) that pickle.loads reads: MEMOIZE after memo holes, protocol-0 numbers as C's
# strtol in base 0, POP on a MARK.
OPCODE_FORMS = [
    ("memoize-after-hole", b"\x80\x04K\x01q\x010K\x02\x940h\x01."),
    ("memoize-after-hole-list", b"\x80\x04]\x94(K\x07q\x020K\x08\x94h\x02e."),
    ("memoize-overwrites-put", b"\x80\x04K\x05q\x020K\x06\x940K\x07\x940h\x01h\x02\x86."),
    ("put-overwrites", b"\x80\x04K\x01\x94K\x02q\x00h\x00."),
    ("int-octal", b"I010\n."), ("int-negative-octal", b"I-0777\n."), ("int-hex", b"I0x1f\n."),
    ("int-plus-bool", b"I+1\n."), ("int-minus-zero-bool", b"I-0\n."), ("int-bools", b"(I01\nI00\nI1\nI0\nt."),
    ("int-space", b"I 12\n."), ("int-huge", b"I123456789012345678901234567890\n."),
    ("int-underscore", b"I1_000\n."), ("int-nul", b"I7\x00junk\n."),
    ("long-plain", b"L12L\n."), ("long-hex", b"L0x10L\n."), ("long-no-suffix", b"L-5\n."),
    ("float-nul", b"F1.5\x00x\n."),
    ("pop-mark", b"(0N."), ("pop-item-then-mark", b"(K\x0100N."), ("pop-mark-then-items", b"K\x01(0K\x02\x86."),
    ("recursive-tuple-p0", pickle.dumps((lambda l: (l.append((l,)), l)[1])([]), 0)),
]
# What pickle.loads refuses of the same forms.
OPCODE_FORMS_REFUSED = [b"I\n.", b"I0x\n.", b"L010L\n.", b"I12", b"F\n.", b"0.", b"(K\x01000N."]


def _corpus_globals():
    """Every (module, name) the corpus's replies name, at any protocol."""
    from reply_fuzz import GETS, OPCODES, PUTS, _ops
    found = set()
    for data in payloads():
        pushed, memo = [], {}  # what each opcode pushed, when it was text; the memo's texts
        for name, arg, _, _ in _ops(data):
            if name in ("GLOBAL", "INST"):
                found.add(tuple(arg.split(" ", 1)))
            elif name == "STACK_GLOBAL" and len(pushed) >= 2 and None not in pushed[-2:]:
                found.add((pushed[-2], pushed[-1]))
            if name == "MEMOIZE" or name in PUTS:
                memo[len(memo) if name == "MEMOIZE" else int(arg)] = pushed[-1] if pushed else None
            elif name in GETS:
                pushed.append(memo.get(int(arg)))
            else:
                pushed.append(arg if isinstance(arg, str) and OPCODES[name].stack_after else None)
    return sorted(found)


def _called_badly():
    """Every global the corpus names, called or built with the wrong number or kind of
    arguments: a decoder must check what it hands on before reading it."""
    out = []
    for module, name in _corpus_globals():
        g = _g(module, name)
        for how, tail in (("no-args", b"(tR."), ("none", b"N\x85R."), ("three-nones", b"NNN\x87R."),
                          ("obj", None), ("newobj", b")\x81."), ("newobj-none", b"N\x85\x81."),
                          ("build-none", b"(tRNb."), ("build-text", b"(tR" + _x("x") + b"b.")):
            data = b"\x80\x02(" + g + b"o." if tail is None else b"\x80\x02" + g + tail
            out.append((f"called-badly-{module}.{name}-{how}", data, None))
    return out


def _reconstruct_state(dtype_ops, shape_ops, data_ops):
    return (_g("numpy._core.multiarray", "_reconstruct") + _g("numpy", "ndarray") + b"K\x00\x85C\x01b\x87R"
            + b"(K\x01" + shape_ops + dtype_ops + b"\x89" + data_ops + b"tb.")


def _scalar():
    from numpy._core.multiarray import scalar
    return scalar


def _unpickle_ts():
    from pandas._libs.tslibs.timestamps import _unpickle_timestamp
    return _unpickle_timestamp


def _zone_key(key):
    return (b"\x80\x04" + _g("builtins", "getattr") + _g("zoneinfo", "ZoneInfo") + _x("_unpickle") + b"\x86R"
            + _x(key) + b"K\x01\x86R.")


def _masked_short_mask():
    import numpy as np
    m = np.ma.masked_array(np.arange(40.0), mask=np.zeros(40, bool))
    f, args, state = m.__reduce__()
    state = state[:4] + (state[4], b"\x00\x01", state[6])
    return pickle.dumps(_Forge(f, args, state), 2)


# --- comparison ---------------------------------------------------------------------------

def _iana(want):
    """`want` with each dateutil time zone replaced by the IANA zone it names: the client reads
    a zone by its name, never from the file a reply names."""
    def zone(tz):
        return zoneinfo.ZoneInfo(tz.key) if isinstance(tz, dateutil_tz.tzfile) and tz.key else tz

    def column(x):
        if isinstance(x, pd.Series) and isinstance(x.dtype, pd.DatetimeTZDtype):
            return x.dt.tz_convert(zone(x.dt.tz))
        if isinstance(x, pd.DatetimeIndex) and x.tz is not None:
            return pd.DatetimeIndex(x.tz_convert(zone(x.tz)), freq=x.freq, name=x.name)
        if isinstance(x, pd.arrays.DatetimeArray) and x.tz is not None:  # a block's values too
            return x.tz_convert(zone(x.tz))
        if isinstance(x, dateutil_tz.tzfile):
            return zone(x)
        if isinstance(x, pd.DatetimeTZDtype):  # a dtype alone
            return pd.DatetimeTZDtype(x.unit, zone(x.tz))
        return x
    if isinstance(want, pd.DataFrame):
        want = want.copy()
        for i in range(want.shape[1]):
            want.isetitem(i, column(want.iloc[:, i]))
        want.index = column(want.index)
        return want
    if isinstance(want, pd.Series):
        want = column(want)
        want.index = column(want.index)
        return want
    if isinstance(want, (pd.Timestamp, datetime.datetime)) and want is not pd.NaT and want.tzinfo is not None:
        return want.astimezone(zone(want.tzinfo))
    return column(want)


# Objects whose identity a caller can see: two places holding one of them in what pickle.loads
# gives hold one object in what the decoder gives too, and two distinct ones stay distinct.
_SHARED_KINDS = (list, dict, set, bytearray, np.ndarray, pd.DataFrame, pd.Series, pd.Index,
                 pd.api.extensions.ExtensionArray)
DEPTH = 3000  # deeper than any reply a decoder accepts is compared


class Incomparable(Exception):
    """The values are too deep to compare here."""


def assert_same(got, want, where="value", _pairs=None, _depth=0):
    """Asserts that `got` equals `want` as a caller would see it: same types, dtypes and byte
    order, indexes (kind, names, freq, tz), flags, attrs and values (NaN, NaT and NA matching
    themselves at the same positions), and the same objects shared."""
    pairs = {} if _pairs is None else _pairs
    if _depth > DEPTH:
        raise Incomparable(f"{where}: nested more than {DEPTH} deep")
    if isinstance(want, _SHARED_KINDS) or (type(want) is tuple and want):
        if pairs.get(("w", id(want))) is not None or pairs.get(("g", id(got))) is not None:
            assert pairs.get(("w", id(want))) == id(got) and pairs.get(("g", id(got))) == id(want), \
                f"{where}: shares objects differently"
            return  # compared where it was first met (this also ends a cycle)
        pairs["w", id(want)], pairs["g", id(got)] = id(got), id(want)
        pairs.setdefault("keep", []).append((got, want))  # ids stay unique while the walk lasts
    elif isinstance(got, _SHARED_KINDS) or (type(got) is tuple and got):
        raise AssertionError(f"{where}: {type(got).__name__} != {type(want).__name__}")
    _same(got, want, where, pairs, _depth + 1)


def _same(got, want, where, pairs, depth):
    def inner(g, w, at):
        assert_same(g, w, at, pairs, depth)
    want = _iana(want)
    assert type(got) is type(want), f"{where}: {type(got).__name__} != {type(want).__name__}"
    if want is pd.NaT or want is pd.NA or want is None:
        assert got is want, where
    elif isinstance(want, pd.DataFrame):
        # names by value below: pandas compares them with ==, which is identity for most objects
        pd.testing.assert_frame_equal(got, want, check_exact=True, check_flags=True, check_freq=True, check_names=False)
        for i in range(want.shape[1]):  # byte order and the kinds of the columns' own arrays
            _same_column(got.iloc[:, i], want.iloc[:, i], f"{where}.iloc[:, {i}]")
        _same_index(got.index, want.index, where + ".index")
        _same_index(got.columns, want.columns, where + ".columns")
        inner(got.attrs, want.attrs, where + ".attrs")
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want, check_exact=True, check_flags=True, check_freq=True,
                                       check_names=False)
        inner(got.name, want.name, where + ".name")
        _same_column(got, want, where)
        _same_index(got.index, want.index, where + ".index")
        inner(got.attrs, want.attrs, where + ".attrs")
    elif isinstance(want, pd.Index):
        try:
            pd.testing.assert_index_equal(got, want, exact=True, check_exact=True, check_names=False)
        except (ValueError, TypeError):
            # objects whose == is no truth value (arrays, frames): compared one by one below
            assert want.dtype == object and type(got) is type(want), f"{where}: {type(got)} != {type(want)}"
        _same_index(got, want, where)
    elif isinstance(want, pd.api.extensions.ExtensionArray):
        pd.testing.assert_extension_array_equal(got, want, check_exact=True)
        assert got.dtype == want.dtype and str(got.dtype) == str(want.dtype), f"{where}: {got.dtype} != {want.dtype}"
    elif isinstance(want, np.ma.MaskedArray):
        _same_array(got.data, want.data, where)
        _same_array(np.ma.getmaskarray(got), np.ma.getmaskarray(want), where + ".mask")
        assert (np.ma.getmask(got) is np.ma.nomask) == (np.ma.getmask(want) is np.ma.nomask), where + ".mask"
        _same_array(np.asarray(got.fill_value), np.asarray(want.fill_value), where + ".fill_value")
    elif isinstance(want, np.ndarray):
        _same_array(got, want, where, inner)
    elif isinstance(want, np.generic):
        assert got.dtype == want.dtype and got.dtype.str == want.dtype.str, f"{where}: {got.dtype} != {want.dtype}"
        if isinstance(want, np.void) and not want.dtype.hasobject:
            # its own bytes: copied into an array, a structure's bytes outside every field are
            # whatever the allocator gave
            assert type(got) is type(want) and got.tobytes() == want.tobytes(), f"{where}: values differ"
        else:
            _same_array(np.array(got), np.array(want), where, inner)
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want), f"{where}: length {len(got)} != {len(want)}"
        for i, (g, w) in enumerate(zip(got, want)):
            inner(g, w, f"{where}[{i}]")
    elif isinstance(want, dict):
        assert len(got) == len(want), f"{where}: {len(got)} keys != {len(want)}"
        for i, ((gk, gv), (wk, wv)) in enumerate(zip(got.items(), want.items())):
            inner(gk, wk, f"{where}.key[{i}]")
            inner(gv, wv, f"{where}[{wk!r}]")
    elif isinstance(want, (set, frozenset)):
        assert len(got) == len(want) and (got == want or sorted(map(repr, got)) == sorted(map(repr, want))), \
            f"{where}: {got!r} != {want!r}"
    elif isinstance(want, pd.Timestamp):  # by its number: one outside datetime's years cannot print
        assert (got._value, got.unit, got.fold) == (want._value, want.unit, want.fold), f"{where}: {got!r} != {want!r}"
        assert repr(got.tzinfo) == repr(want.tzinfo), f"{where}: {got.tzinfo!r} != {want.tzinfo!r}"
    elif isinstance(want, datetime.datetime):
        assert got == want and str(got) == str(want), f"{where}: {got!r} != {want!r}"
        assert repr(got.tzinfo) == repr(want.tzinfo), f"{where}: {got.tzinfo!r} != {want.tzinfo!r}"
    elif isinstance(want, zoneinfo.ZoneInfo):  # no equality of its own: its key, and whether it is the cached one
        assert got.key == want.key and (got is zoneinfo.ZoneInfo(got.key)) == (want is zoneinfo.ZoneInfo(want.key)), \
            f"{where}: {got!r} != {want!r}"
    elif isinstance(want, _managers()):  # a frame's manager given as a value: its axes and blocks
        assert len(got.axes) == len(want.axes) and len(got.blocks) == len(want.blocks), f"{where}: {got} != {want}"
        for i, (g, w) in enumerate(zip(got.axes, want.axes)):
            inner(g, w, f"{where}.axes[{i}]")
        for i, (g, w) in enumerate(zip(got.blocks, want.blocks)):
            assert type(g) is type(w) and list(g.mgr_locs.as_array) == list(w.mgr_locs.as_array), \
                f"{where}.blocks[{i}]: {g!r} != {w!r}"
            inner(g.values, w.values, f"{where}.blocks[{i}].values")
    elif isinstance(want, pd.Timedelta):
        assert got == want and got.unit == want.unit, f"{where}: {got!r} != {want!r}"
    elif isinstance(want, pd.offsets.BaseOffset):
        assert got == want and repr(got) == repr(want) and got.__getstate__() == want.__getstate__(), \
            f"{where}: {got!r} != {want!r}"
    elif isinstance(want, (float, complex, decimal.Decimal)):
        assert repr(got) == repr(want), f"{where}: {got!r} != {want!r}"  # NaN and -0.0 by their text
    elif isinstance(want, (range, slice)):
        assert (got.start, got.stop, got.step) == (want.start, want.stop, want.step), f"{where}: {got!r} != {want!r}"
    elif isinstance(want, pd.Interval):
        assert got.closed == want.closed, f"{where}: {got!r} != {want!r}"
        inner(got.left, want.left, where + ".left")
        inner(got.right, want.right, where + ".right")
    else:
        assert got == want and repr(got) == repr(want), f"{where}: {got!r} != {want!r}"


def _managers():
    from pandas.core.internals.managers import BaseBlockManager
    return BaseBlockManager


def _same_column(got, want, where):
    g, w = got.array, want.array
    assert type(g) is type(w), f"{where}: array {type(g).__name__} != {type(w).__name__}"
    if isinstance(w, pd.arrays.NumpyExtensionArray):
        _same_array(g.to_numpy(), w.to_numpy(), where)


def _same_index(got, want, where):
    assert type(got) is type(want) and len(got.names) == len(want.names), \
        f"{where}: {type(got).__name__} {got.names} != {type(want).__name__} {want.names}"
    for i, (g, w) in enumerate(zip(got.names, want.names)):  # by value: a NaN name is equal to a NaN name
        assert_same(g, w, f"{where}.names[{i}]")
    assert got.dtype == want.dtype and str(got.dtype) == str(want.dtype), f"{where}: {got.dtype} != {want.dtype}"
    if isinstance(want, (pd.DatetimeIndex, pd.TimedeltaIndex, pd.PeriodIndex)):
        assert got.freq == want.freq and str(got.freq) == str(want.freq), f"{where}: freq {got.freq} != {want.freq}"
    if isinstance(want, pd.DatetimeIndex):
        assert repr(got.tz) == repr(_iana(want).tz), f"{where}: tz {got.tz!r} != {want.tz!r}"
    if isinstance(want, pd.RangeIndex):
        assert (got.start, got.stop, got.step) == (want.start, want.stop, want.step), f"{where}: {got!r} != {want!r}"
    if isinstance(want, pd.MultiIndex):
        for i, (g, w) in enumerate(zip(got.levels, want.levels)):
            _same_index(g, w, f"{where}.levels[{i}]")
    elif not isinstance(want, (pd.DatetimeIndex, pd.CategoricalIndex, pd.IntervalIndex, pd.PeriodIndex)) \
            and isinstance(want.array, pd.arrays.NumpyExtensionArray):
        _same_array(got.to_numpy(), want.to_numpy(), where)


def _same_array(got, want, where, inner=None):
    assert type(got) is type(want), f"{where}: {type(got).__name__} != {type(want).__name__}"
    assert got.dtype == want.dtype and got.dtype.str == want.dtype.str, f"{where}: {got.dtype} != {want.dtype}"
    assert got.shape == want.shape, f"{where}: shape {got.shape} != {want.shape}"
    assert (got.flags.c_contiguous, got.flags.f_contiguous) == (want.flags.c_contiguous, want.flags.f_contiguous), \
        f"{where}: memory order differs"
    if want.dtype.hasobject:
        for i, (g, w) in enumerate(zip(got.ravel("K").tolist(), want.ravel("K").tolist())):
            (inner or assert_same)(g, w, f"{where}.flat[{i}]")
    elif want.dtype.type in (np.longdouble, np.clongdouble):
        # An x87 long double fills 10 of its 16 bytes; copying a scalar into an array leaves the
        # rest as whatever the allocator gave, so only the values compare.
        np.testing.assert_array_equal(got, want, err_msg=f"{where}: values differ")
    else:  # bytewise: NaN and NaT payloads, -0.0 and void bytes compare exactly
        assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes(), f"{where}: values differ"


VALUES = _values()  # last: the values use the forging helpers above
