"""Replies the decoder once read otherwise than `pickle.loads`: each now decodes to what the
host gives for the same bytes, or is refused where the host refuses it too."""
import pickle
import pickletools

import numpy as np
import pandas as pd
import pytest

from lumora.mod.quillo.utils.qlrpc import _decode_pickle


def _nullable_with_cache(dtype):
    values = pd.array([1, None, 3] if dtype != "boolean" else [True, None, False], dtype=dtype)
    pd.Series(values).value_counts()  # pandas caches the index class in the dtype's dict
    pd.Index(values).is_unique
    return pd.DataFrame({"x": values}).set_index("x", drop=False)


# (name, bytes): decoded, the value equals pickle.loads'.
SAME = [
    # MEMOIZE stores at the number of filled memo slots, whatever holes PUT left.
    ("memoize-after-hole", b"\x80\x04K\x01q\x010K\x02\x940h\x01."),
    ("memoize-after-hole-list", b"\x80\x04]\x94(K\x07q\x020K\x08\x94h\x02e."),
    ("memoize-overwrites-put", b"\x80\x04K\x05q\x020K\x06\x940K\x07\x940h\x01h\x02\x86."),
    ("put-overwrites", b"\x80\x04K\x01\x94K\x02q\x00h\x00."),
    # Protocol-0 INT as C's strtol in base 0, LONG as int() in base 0.
    ("int-octal", b"I010\n."), ("int-negative-octal", b"I-0777\n."), ("int-hex", b"I0x1f\n."),
    ("int-plus-bool", b"I+1\n."), ("int-minus-zero-bool", b"I-0\n."), ("int-bools", b"(I01\nI00\nI1\nI0\nt."),
    ("int-space", b"I 12\n."), ("int-huge", b"I123456789012345678901234567890\n."),
    ("int-underscore", b"I1_000\n."), ("int-nul", b"I7\x00junk\n."),
    ("long-plain", b"L12L\n."), ("long-hex", b"L0x10L\n."), ("long-no-suffix", b"L-5\n."),
    ("float-nul", b"F1.5\x00x\n."),
    # POP on a MARK takes the mark away.
    ("pop-mark", b"(0N."), ("pop-item-then-mark", b"(K\x0100N."), ("pop-mark-then-items", b"K\x01(0K\x02\x86."),
    ("recursive-tuple-p0", pickle.dumps((lambda l: (l.append((l,)), l)[1])([]), 0)),
]

# Refused, as pickle.loads refuses them.
REFUSED = [b"I\n.", b"I0x\n.", b"L010L\n.", b"I12", b"F\n.", b"0.", b"(K\x01000N."]


def _values():
    values = {
        "business-hour": pd.offsets.BusinessHour(start="09:30", end="15:00"),
        "business-hours-two": pd.offsets.BusinessHour(2, start=["09:00", "13:00"], end=["12:00", "17:00"],
                                                      offset=pd.Timedelta("1h")),
        "business-day-offset": pd.offsets.BusinessDay(offset=pd.Timedelta("1h")),
        "fy5253": pd.offsets.FY5253(weekday=0, startingMonth=1, variation="nearest"),
        "index-bh": pd.date_range("2024-01-02 09:00", periods=20, freq="bh"),
        "index-sme": pd.date_range("2000-01-15", periods=500, freq="SME"),
        "index-sme-zoned": pd.date_range("2000-01-15", periods=50, freq="SME", tz="Europe/Berlin"),
        "index-days-zoned": pd.date_range("2024-03-20", periods=20, freq="D", tz="Europe/Berlin"),
        "index-weeks": pd.date_range("2024-01-07", periods=30, freq="W-SUN"),
    }
    for dtype in ("Int64", "UInt8", "Float32", "boolean"):
        values[f"nullable-cached-{dtype}"] = _nullable_with_cache(dtype)
    return values


def _same(got, want):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
    elif isinstance(want, pd.Index):
        pd.testing.assert_index_equal(got, want, exact=True)
        assert got.freq == want.freq
    else:
        assert type(got) is type(want) and got == want


@pytest.mark.parametrize("name, data", SAME, ids=[n for n, _ in SAME])
def test_opcode_forms_decode_as_pickle_does(name, data):
    got, want = _decode_pickle(data), pickle.loads(data)
    assert type(got) is type(want) and repr(got) == repr(want)


@pytest.mark.parametrize("data", REFUSED)
def test_what_pickle_refuses_is_refused(data):
    with pytest.raises(Exception):
        pickle.loads(data)
    with pytest.raises(pickle.UnpicklingError):
        _decode_pickle(data)


@pytest.mark.parametrize("name", list(_values()))
def test_values_once_refused_decode_as_pickle_does(name):
    value = _values()[name]
    for protocol in range(6):
        data = pickle.dumps(value, protocol)
        _same(_decode_pickle(data), pickle.loads(data))


def test_an_index_class_stands_only_in_a_dtype_cache():
    """The class pandas caches in a nullable dtype's dict is no value anywhere else."""
    data = pickle.dumps(_nullable_with_cache("Int64")["x"].dtype, 4)
    assert b"index_class" in data
    ops = [(op.name, arg) for op, arg, _ in pickletools.genops(data)]
    assert ("SHORT_BINUNICODE", "index_class") in ops
    # The same dict given as a plain value.
    forged = data.replace(b"\x81", b"", 1).replace(b"b.", b"\x86.")
    with pytest.raises(pickle.UnpicklingError):
        _decode_pickle(forged)
