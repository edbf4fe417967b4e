"""Stand-in for the engine's date helpers: the trading calendar and time conversion.

The calendar is a weekday calendar minus a fixed holiday list; a trading day has the
240 one-minute bars of the stock market, 09:31-11:30 and 13:01-15:00.
"""
import datetime as _dt

# Exchange holidays that fall on weekdays (the stand-in's list; extend as needed).
HOLIDAYS = frozenset(_dt.date.fromisoformat(d) for d in (
    "2024-01-01", "2024-02-12", "2024-02-13", "2024-02-14", "2024-02-15", "2024-02-16",
    "2024-04-04", "2024-04-05", "2024-05-01", "2024-05-02", "2024-05-03", "2024-06-10",
    "2024-09-16", "2024-09-17", "2024-10-01", "2024-10-02", "2024-10-03", "2024-10-04",
    "2024-10-07",
    "2025-01-01", "2025-01-28", "2025-01-29", "2025-01-30", "2025-01-31", "2025-02-03",
    "2025-02-04", "2025-04-04", "2025-05-01", "2025-05-02", "2025-05-05", "2025-06-02",
    "2025-10-01", "2025-10-02", "2025-10-03", "2025-10-06", "2025-10-07", "2025-10-08",
    "2026-01-01", "2026-01-02", "2026-02-16", "2026-02-17", "2026-02-18", "2026-02-19",
    "2026-02-20", "2026-04-06", "2026-05-01", "2026-05-04", "2026-05-05", "2026-06-19",
    "2026-09-25", "2026-10-01", "2026-10-02", "2026-10-05", "2026-10-06", "2026-10-07",
))

MORNING = (_dt.time(9, 31), _dt.time(11, 30))
AFTERNOON = (_dt.time(13, 1), _dt.time(15, 0))
MARKET_CLOSE = _dt.time(15, 0)


def to_date(value):
    """A date from a date, a date-time (pandas Timestamp included) or an ISO text."""
    if isinstance(value, _dt.datetime):
        return value.date()
    if isinstance(value, _dt.date):
        return value
    if isinstance(value, str):
        return _dt.datetime.fromisoformat(value).date()
    raise TypeError("not a date: %r" % (value,))


def to_datetime(value, end_of_day=False):
    """A plain date-time (no zone) from a date-time, a date or an ISO text.

    A bare date means the start of that day, or its end when `end_of_day` is true.
    """
    if isinstance(value, str):
        text = value.strip()
        value = _dt.datetime.fromisoformat(text)
        if len(text) == 10 and end_of_day:
            value = value.replace(hour=23, minute=59, second=59)
    if isinstance(value, _dt.datetime):
        return _dt.datetime(value.year, value.month, value.day, value.hour, value.minute, value.second)
    if isinstance(value, _dt.date):
        t = _dt.time(23, 59, 59) if end_of_day else _dt.time()
        return _dt.datetime.combine(value, t)
    raise TypeError("not a date-time: %r" % (value,))


def is_trading_date(value):
    d = to_date(value)
    return d.weekday() < 5 and d not in HOLIDAYS


def previous_trading_date(value):
    d = to_date(value) - _dt.timedelta(days=1)
    while not is_trading_date(d):
        d -= _dt.timedelta(days=1)
    return d


def next_trading_date(value):
    d = to_date(value) + _dt.timedelta(days=1)
    while not is_trading_date(d):
        d += _dt.timedelta(days=1)
    return d


def trading_dates(start, end):
    """The trading days from `start` to `end`, both included."""
    d, last = to_date(start), to_date(end)
    out = []
    while d <= last:
        if is_trading_date(d):
            out.append(d)
        d += _dt.timedelta(days=1)
    return out


def trading_minutes(day):
    """The 240 bar times of one trading day, in order."""
    out = []
    for first, last in (MORNING, AFTERNOON):
        t = _dt.datetime.combine(day, first)
        end = _dt.datetime.combine(day, last)
        while t <= end:
            out.append(t)
            t += _dt.timedelta(minutes=1)
    return out


def is_trading_minute(value):
    t = value.time()
    return is_trading_date(value) and any(a <= t <= b for a, b in (MORNING, AFTERNOON))
