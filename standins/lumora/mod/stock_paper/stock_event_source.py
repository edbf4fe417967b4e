"""Stand-in for the package's paper-trading event source
`lumora.mod.stock_paper.stock_event_source`.

The engine's bar events, but never beyond the wall-clock now: paper trading runs in real
time, so a bar whose time has not come yet is not produced.
"""
import datetime

from qlquant.event_source import BarEventSource


class SimulateEventSource(BarEventSource):
    def __init__(self, env):
        super().__init__(env)
        self.env = env

    def events(self, start, end, frequency):
        return super().events(start, min(end, datetime.datetime.now()), frequency)
