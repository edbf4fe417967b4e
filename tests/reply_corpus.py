"""What a data API sends back: one value per kind of numpy, pandas and standard-library
object a platform reply carries, the reply bytes a server makes of it at each pickle
protocol, and the comparison of a decoded value with what `pickle.loads` gives."""
import collections
import datetime
import decimal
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
    ]
    out += [("dtype-" + d, _plain(d)) for d in PLAIN_DTYPES]
    out += [("series-" + d, pd.Series(_plain(d))) for d in ("i1", "u8", "f4", "?", "c16", "M8[s]", "m8[ns]")]
    return out


def _with_attrs(frame, attrs):
    frame.attrs.update(attrs)
    return frame


def _shared():
    """One object reached twice: the pickle refers back to it through its memo."""
    arr = np.arange(3.0)
    return [arr, arr, DAYS, DAYS]


VALUES = _values()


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


def assert_same(got, want, where="value"):
    """Asserts that `got` equals `want` as a caller would see it: same types, dtypes, indexes,
    names, flags, attrs and values (NaN, NaT and NA matching themselves)."""
    want = _iana(want)
    assert type(got) is type(want), f"{where}: {type(got).__name__} != {type(want).__name__}"
    if want is pd.NaT or want is pd.NA or want is None:
        assert got is want, where
    elif isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want, check_exact=True, check_flags=True, check_freq=True)
        assert got.attrs == want.attrs, where
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want, check_exact=True, check_flags=True, check_freq=True)
        assert got.attrs == want.attrs, where
    elif isinstance(want, pd.Index):
        pd.testing.assert_index_equal(got, want, exact=True, check_exact=True)
        if isinstance(want, (pd.DatetimeIndex, pd.TimedeltaIndex)):
            assert got.freq == want.freq, f"{where}: freq {got.freq} != {want.freq}"
    elif isinstance(want, pd.api.extensions.ExtensionArray):
        pd.testing.assert_extension_array_equal(got, want, check_exact=True)
    elif isinstance(want, np.ma.MaskedArray):
        _same_array(got.data, want.data, where)
        _same_array(np.ma.getmaskarray(got), np.ma.getmaskarray(want), where + ".mask")
        assert np.ma.getmask(got) is np.ma.nomask or np.ma.getmask(want) is not np.ma.nomask, where
        _same_array(np.asarray(got.fill_value), np.asarray(want.fill_value), where + ".fill_value")
    elif isinstance(want, np.ndarray):
        _same_array(got, want, where)
    elif isinstance(want, np.generic):
        assert got.dtype == want.dtype, f"{where}: {got.dtype} != {want.dtype}"
        _same_array(np.array(got), np.array(want), where)
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{where}[{i}]")
    elif isinstance(want, dict):
        assert list(got) == list(want), where
        for k in want:
            assert_same(got[k], want[k], f"{where}[{k!r}]")
    elif isinstance(want, (pd.Timestamp, datetime.datetime)):
        assert got == want and str(got) == str(want), f"{where}: {got!r} != {want!r}"
        assert repr(got.tzinfo) == repr(want.tzinfo), f"{where}: {got.tzinfo!r} != {want.tzinfo!r}"
        if isinstance(want, pd.Timestamp):
            assert got.unit == want.unit, f"{where}: unit {got.unit} != {want.unit}"
    elif isinstance(want, pd.Timedelta):
        assert got == want and got.unit == want.unit, f"{where}: {got!r} != {want!r}"
    elif isinstance(want, (float, decimal.Decimal)) and want != want:
        assert got != got and str(got) == str(want), where
    else:
        assert got == want and repr(got) == repr(want), f"{where}: {got!r} != {want!r}"


def _same_array(got, want, where):
    assert type(got) is type(want), f"{where}: {type(got).__name__} != {type(want).__name__}"
    assert got.dtype == want.dtype and got.dtype.str == want.dtype.str, f"{where}: {got.dtype} != {want.dtype}"
    assert got.shape == want.shape, f"{where}: shape {got.shape} != {want.shape}"
    assert (got.flags.c_contiguous, got.flags.f_contiguous) == (want.flags.c_contiguous, want.flags.f_contiguous), \
        f"{where}: memory order differs"
    if want.dtype.hasobject:
        for i, (g, w) in enumerate(zip(got.ravel("K").tolist(), want.ravel("K").tolist())):
            assert_same(g, w, f"{where}.flat[{i}]")
    elif want.dtype.type in (np.longdouble, np.clongdouble):
        # An x87 long double fills 10 of its 16 bytes; copying a scalar into an array leaves the
        # rest as whatever the allocator gave, so only the values compare.
        np.testing.assert_array_equal(got, want, err_msg=f"{where}: values differ")
    else:  # bytewise: NaN and NaT payloads, -0.0 and void bytes compare exactly
        assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes(), f"{where}: values differ"
