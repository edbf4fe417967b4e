"""Stand-in for the engine's market-data proxy.

There is no market data on this machine: every price comes from one deterministic formula
of the instrument code and the minute, so every run and every test sees the same bars.
Any code of six digits with ".XSHE" or ".XSHG" is an instrument (board lot 100);
"000300.XSHG" and "000905.XSHG" are indexes.
"""
import datetime as _dt
import functools
import math
import re
import zlib

from qlquant.model.bar import BarObject
from qlquant.utils import dates

_CODE = re.compile(r"^\d{6}\.(XSHE|XSHG)$")
_INDEXES = {"000300.XSHG": "沪深300", "000905.XSHG": "中证500"}
_EPOCH = _dt.datetime(2000, 1, 1)


class Instrument(object):
    def __init__(self, order_book_id):
        self.order_book_id = order_book_id
        self.exchange = order_book_id[-4:]
        self.type = "INDX" if order_book_id in _INDEXES else "CS"
        self.symbol = _INDEXES.get(order_book_id, "模拟" + order_book_id[:6])
        self.round_lot = 1 if self.type == "INDX" else 100

    def __repr__(self):
        return "Instrument(%s)" % self.order_book_id


def _seed(order_book_id):
    return zlib.crc32(order_book_id.encode("utf-8"))


def minute_price(order_book_id, minute):
    """The close of `order_book_id` at the bar ending at `minute` (a date-time)."""
    s = _seed(order_book_id)
    base = 5.0 + (s % 9500) / 100.0
    m = (minute - _EPOCH).total_seconds() / 60.0
    wave = 0.02 * math.sin(m / 37.0 + s % 7) + 0.01 * math.sin(m / 7.3 + s % 11)
    drift = 0.03 * math.sin(m / 5000.0 + s % 5)
    return round(base * (1.0 + wave + drift), 2)


def minute_volume(order_book_id, minute):
    return 100 * (50 + zlib.crc32(("%s %s" % (order_book_id, minute)).encode()) % 950)


class DataProxy(object):
    def __init__(self):
        self.simulate = False

    def set_simulate(self):
        """Serve simulated live data (the stand-in's only source; the flag is recorded)."""
        self.simulate = True

    # -- instruments and calendar
    def instruments(self, order_book_ids):
        """One Instrument (or None) for a code; a list of the known ones for a list of codes."""
        if isinstance(order_book_ids, str):
            return Instrument(order_book_ids) if _CODE.match(order_book_ids) else None
        return [Instrument(o) for o in order_book_ids if isinstance(o, str) and _CODE.match(o)]

    def is_trading_date(self, date):
        return dates.is_trading_date(date)

    def get_previous_trading_date(self, date):
        """The trading day before `date`, as a date-time at midnight."""
        return _dt.datetime.combine(dates.previous_trading_date(date), _dt.time())

    def get_next_trading_date(self, date):
        return _dt.datetime.combine(dates.next_trading_date(date), _dt.time())

    def get_trading_dates(self, start, end):
        return dates.trading_dates(start, end)

    # -- bars
    def get_bar(self, order_book_id, dt, frequency="1m"):
        """The last bar of `order_book_id` completed at `dt` ("1m" or "1d"); None for an
        unknown instrument."""
        if self.instruments(order_book_id) is None:
            return None
        dt = dates.to_datetime(dt)
        if frequency == "1m":
            return self._minute_bar(order_book_id, _last_minute(dt))
        if frequency == "1d":
            return self._daily_bar(order_book_id, dt)
        raise ValueError("frequency %r is not supported (use '1m' or '1d')" % (frequency,))

    def _minute_bar(self, oid, minute):
        close = minute_price(oid, minute)
        open_ = minute_price(oid, minute - _dt.timedelta(minutes=1))
        return BarObject(oid, {
            "datetime": minute, "open": open_, "close": close,
            "high": round(max(open_, close) * 1.001, 2), "low": round(min(open_, close) * 0.999, 2),
            "volume": minute_volume(oid, minute), "total_turnover": round(close * minute_volume(oid, minute), 2),
        })

    def _daily_bar(self, oid, dt):
        minute = _last_minute(dt)
        day = minute.date()
        closes = [c for t, c in _day_closes(oid, day) if t <= minute]
        prev_close = _day_closes(oid, dates.previous_trading_date(day))[-1][1]
        volume = sum(minute_volume(oid, t) for t in dates.trading_minutes(day) if t <= minute)
        return BarObject(oid, {
            "datetime": _dt.datetime.combine(day, _dt.time()), "open": minute_price(oid, _dt.datetime.combine(day, _dt.time(9, 30))),
            "close": closes[-1], "high": max(closes), "low": min(closes), "volume": volume,
            "prev_close": prev_close, "high_limit": round(prev_close * 1.1, 2),
            "low_limit": round(prev_close * 0.9, 2),
        })


@functools.lru_cache(maxsize=4096)
def _day_closes(oid, day):
    return tuple((t, minute_price(oid, t)) for t in dates.trading_minutes(day))


def _last_minute(dt):
    """The last trading minute at or before `dt`."""
    dt = dt.replace(second=0, microsecond=0)
    if dates.is_trading_minute(dt):
        return dt
    day = dt.date()
    if dates.is_trading_date(day):
        done = [t for t in dates.trading_minutes(day) if t <= dt]
        if done:
            return done[-1]
    return dates.trading_minutes(dates.previous_trading_date(day))[-1]
