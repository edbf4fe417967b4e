"""Stand-in for the engine's event source: the events of a run, day by day.

For each trading day in the run's range: BEFORE_TRADING when the range holds the day's
first bar, then one BAR per bar time in the range (every trading minute for "1m"; one bar
for "1d", at the end of the range on its last day, else at the close), then AFTER_TRADING
and SETTLEMENT when the range holds the day's last bar. Every event carries `calendar_dt`.
"""
import datetime as _dt

from qlquant.events import EVENT, Event
from qlquant.utils import dates


class BarEventSource(object):
    def __init__(self, env):
        self._env = env

    def bar_times(self, day, start, end, frequency):
        if frequency == "1m":
            return [t for t in dates.trading_minutes(day) if start <= t <= end]
        if frequency == "1d":
            close = _dt.datetime.combine(day, dates.MARKET_CLOSE)
            t = min(close, end)
            return [t] if t >= start and dates.is_trading_minute(t) else []
        raise ValueError("frequency %r is not supported (use '1m' or '1d')" % (frequency,))

    def events(self, start, end, frequency):
        for day in dates.trading_dates(start, end):
            times = self.bar_times(day, start, end, frequency)
            if not times:
                continue
            minutes = dates.trading_minutes(day)
            first = frequency == "1d" or times[0] == minutes[0]
            last = frequency == "1d" or times[-1] == minutes[-1]
            if first:
                yield Event(EVENT.BEFORE_TRADING, calendar_dt=times[0])
            for t in times:
                yield Event(EVENT.BAR, calendar_dt=t)
            if last:
                yield Event(EVENT.AFTER_TRADING, calendar_dt=times[-1])
                yield Event(EVENT.SETTLEMENT, calendar_dt=times[-1])
