"""`TickObject` against a plain-Python class with the same properties: reading the
properties (all 35, the plain ones, one), and the text form.
"""
import datetime
import operator
import types

import numpy as np
import pandas as pd

from harness import Row
from lumora.mod.stock.tick import TickObject
from qlquant.environment import Environment

NAMES = [n for n in dir(TickObject) if not n.startswith("_")]


def _field(key):
    return property(lambda self: self._tick[key])


def _bar_fallback(key):
    def get(self):
        try:
            value = self._tick[key]
        except (KeyError, ValueError):
            value = self.daily_bar._data.get(key, 0)
        return value if value else np.nan
    return property(get)


class PyTickObject:
    """The same snapshot view written in plain Python."""

    def __init__(self, order_book_id, tick):
        self._order_book_id = order_book_id
        self._tick = tick

    @property
    def daily_bar(self):
        env = Environment.get_instance()
        return env.data_proxy.get_bar(self.order_book_id, env.calendar_dt, "1d")

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def datetime(self):
        return pd.Timestamp(self._tick["trade_date"]).to_pydatetime()

    open, last, high, low, close = (_field(k) for k in ("open", "close", "high", "low", "close"))
    prev_close = _bar_fallback("prev_close")
    volume, turnover, open_interest, prev_settlement = (
        _field(k) for k in ("volume", "turnover", "open_interest", "prev_settlement"))
    b1, b2, b3, b4, b5 = (_field(f"b{i}_p") for i in range(1, 6))
    b1_v, b2_v, b3_v, b4_v, b5_v = (_field(f"b{i}_v") for i in range(1, 6))
    a1, a2, a3, a4, a5 = (_field(f"a{i}_p") for i in range(1, 6))
    a1_v, a2_v, a3_v, a4_v, a5_v = (_field(f"a{i}_v") for i in range(1, 6))
    high_limit = _bar_fallback("high_limit")
    low_limit = _bar_fallback("low_limit")

    def __repr__(self):
        items = [(name, getattr(self, name)) for name in dir(self) if not name.startswith("_")]
        return "Tick({0})".format(", ".join("{0}: {1}".format(k, v) for k, v in items))

    def __getitem__(self, key):
        return getattr(self, key)


class Bar:
    def __init__(self, data):
        self._data = data

    def __repr__(self):
        return "Bar(close={})".format(self._data["close"])


class DataProxy:
    def __init__(self, bar):
        self.bar = bar

    def get_bar(self, order_book_id, dt, frequency):
        return self.bar


def snapshot():
    tick = {"trade_date": datetime.datetime(2024, 3, 1, 10, 15, 3), "open": 10.02, "high": 10.31,
            "low": 9.97, "close": 10.18, "volume": 1523400.0, "turnover": 15381250.5,
            "open_interest": 0.0, "prev_settlement": 10.01, "prev_close": 10.0,
            "high_limit": 11.0, "low_limit": 9.0}
    for side, base in (("b", 10.17), ("a", 10.18)):
        for i in range(1, 6):
            tick[f"{side}{i}_p"] = round(base + (i - 1) * (0.01 if side == "a" else -0.01), 2)
            tick[f"{side}{i}_v"] = 100.0 * i
    return tick


def read_plain(t):
    """The 30 plain properties, read as strategy code reads them (`t.b1`)."""
    t.a1; t.a1_v; t.a2; t.a2_v; t.a3; t.a3_v; t.a4; t.a4_v; t.a5; t.a5_v; t.b1; t.b1_v; t.b2
    t.b2_v; t.b3; t.b3_v; t.b4; t.b4_v; t.b5; t.b5_v; t.close; t.high; t.last; t.low; t.open
    t.open_interest; t.order_book_id; t.prev_settlement; t.turnover; t.volume


def read_b3(t):
    return t.b3


def _own_copy(fn):
    """`fn` with a code object of its own: the interpreter specialises attribute reads per code
    object, so one function fed both kinds of instance would slow down both sides."""
    return types.FunctionType(fn.__code__.replace(), fn.__globals__, fn.__name__)


def rows():
    env = Environment({})
    env.data_proxy = DataProxy(Bar({"close": 10.0, "prev_close": 10.0, "limit_up": 11.0}))
    env.calendar_dt = datetime.datetime(2024, 3, 1, 10, 15)
    tick = snapshot()

    def pair():
        # Fresh instances per row: dir() (in the text form) turns an instance's attributes
        # into a dictionary, which slows the plain-Python property's `self._tick` from then on.
        return TickObject("000001.XSHE", tick), PyTickObject("000001.XSHE", tick)

    native, python = pair()
    assert repr(native) == repr(python)
    read_all = operator.attrgetter(*NAMES)
    read_33 = operator.attrgetter(*[n for n in NAMES if n not in ("datetime", "daily_bar")])
    rows = [("35 property reads (attrgetter)", read_all, 0.5, 2000),
            ("33 property reads, datetime and daily_bar aside (attrgetter)", read_33, 1.0, 5000),
            ("30 plain property reads (t.name in a function)", read_plain, 1.0, 5000),
            ("one property (t.b3)", read_b3, 1.0, 200000),
            ("text form (repr)", repr, 0.5, 500)]
    made = []
    for operation, read, target, number in rows:
        native, python = pair()
        if isinstance(read, types.FunctionType):
            native_read, python_read = _own_copy(read), _own_copy(read)
        else:
            native_read = python_read = read
        made.append(Row("tick", operation, (lambda f, t: lambda: f(t))(native_read, native),
                        (lambda f, t: lambda: f(t))(python_read, python), target, number=number))
    return made
