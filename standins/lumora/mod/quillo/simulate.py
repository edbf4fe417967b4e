"""Stand-in for the platform's simulation service `lumora.mod.quillo.simulate`.

`SimulateService(stock_market, frequency, start_time, end_time)` keeps the four values,
steps one minute (`time_delta`), knows the trading calendar (`_is_trading_day`: weekdays
minus the engine's holiday list) and builds engine configurations (`gen_mod_config`).
`main` is the engine's entry: `main.run(config, source_code=...)`.
"""
import copy
import datetime

from qlquant import main  # noqa: F401  (the engine entry, bound here for the services)
from qlquant.utils import dates

# The engine mod that trades each market on paper.
MARKET_MODS = {"stock": "stock_paper"}


class SimulateService(object):
    map_frequncy = {"DAILY": "1d", "MINUTE": "1m"}

    def __init__(self, stock_market, frequency, start_time, end_time):
        self.stock_market = stock_market
        self.frequency = frequency
        self.start_time = start_time
        self.end_time = end_time
        self.time_delta = datetime.timedelta(minutes=1)

    def _is_trading_day(self, ts):
        return dates.is_trading_date(ts)

    def gen_mod_config(self, config, market, capital_base, source_code=None):
        """The complete engine configuration: `config` (not changed) laid over the defaults
        of `market` ("stock") with `capital_base` as the starting cash of its account.

        `source_code`, when given, must be a text; the text itself goes to `main.run`."""
        if market not in MARKET_MODS:
            raise ValueError("market %r is not supported (known: %s)" % (market, ", ".join(MARKET_MODS)))
        if source_code is not None and not isinstance(source_code, str):
            raise TypeError("source_code must be a text")
        out = {
            "base": {
                "market": market,
                "accounts": {market.upper(): capital_base},
                "start_date": None,
                "end_date": None,
                "benchmark": None,
                "commission_rate": 0.0003,
                "resume_mode": False,
                "persist": False,
                "persist_mode": "on_normal_exit",
            },
            "extra": {"force_run_init_when_pt_resume": False, "enable_profiler": False},
            "mod": {MARKET_MODS[market]: {"enabled": True, "priority": 100}},
        }
        _merge(out, copy.deepcopy(dict(config)))
        return out


def _merge(into, over):
    for k, v in over.items():
        if isinstance(v, dict) and isinstance(into.get(k), dict):
            _merge(into[k], v)
        else:
            into[k] = v
