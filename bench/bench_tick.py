"""`TickObject` against a plain-Python class with the same properties: reading all 35
properties, and the text form. Prints how many times faster `TickObject` is (target: at
least 2x for both).
"""
import datetime
import operator
import os
import timeit

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads competing for the cores

import numpy as np
import pandas as pd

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


def best(fn, number):
    """Fastest time per call in ns over interleaved rounds."""
    return min(timeit.repeat(fn, number=number, repeat=3)) / number * 1e9


def compare(title, native, python, number):
    t_native = t_python = float("inf")
    for _ in range(5):
        t_native = min(t_native, best(native, number))
        t_python = min(t_python, best(python, number))
    print(f"{title}")
    print(f"  TickObject     {t_native:10.1f} ns")
    print(f"  plain Python   {t_python:10.1f} ns")
    print(f"  TickObject is {t_python / t_native:.2f}x as fast")
    return t_python / t_native


def main():
    env = Environment({})
    env.data_proxy = DataProxy(Bar({"close": 10.0, "prev_close": 10.0, "limit_up": 11.0}))
    env.calendar_dt = datetime.datetime(2024, 3, 1, 10, 15)
    tick = snapshot()
    native, python = TickObject("000001.XSHE", tick), PyTickObject("000001.XSHE", tick)
    assert repr(native) == repr(python)
    read_all = operator.attrgetter(*NAMES)

    print("TickObject: all 35 properties of a complete snapshot, and the text form")
    ratios = [
        compare("reading the 35 properties", lambda: read_all(native), lambda: read_all(python), 2000),
        compare("reading the 35 properties but datetime and daily_bar",
                (lambda g: lambda: g(native))(operator.attrgetter(
                    *[n for n in NAMES if n not in ("datetime", "daily_bar")])),
                (lambda g: lambda: g(python))(operator.attrgetter(
                    *[n for n in NAMES if n not in ("datetime", "daily_bar")])), 5000),
        compare("one property (b3)", lambda: native.b3, lambda: python.b3, 200000),
        compare("text form (repr)", lambda: repr(native), lambda: repr(python), 500),
    ]
    Environment.del_instance()
    worst = min(ratios[0], ratios[-1])
    print(f"all properties / text form, worst speed-up: {worst:.2f}x (target >= 2x): "
          f"{'met' if worst >= 2 else 'NOT met'}")


if __name__ == "__main__":
    main()
