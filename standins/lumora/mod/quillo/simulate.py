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
        # Errors name the service's own words (what its caller passed) where they lead here.
        if market not in MARKET_MODS:
            if _same_word(self.stock_market, market):
                said, known = self.stock_market, [m.upper() for m in MARKET_MODS]
            else:
                said, known = market, list(MARKET_MODS)
            raise ValueError("market %r is not supported (known: %s)" % (said, ", ".join(known)))
        base = dict(config).get("base")
        if isinstance(base, dict) and "frequency" in base and base["frequency"] is None \
                and self.frequency is not None:
            raise ValueError("frequency %r is not supported (known: %s)"
                             % (self.frequency, ", ".join(self.map_frequncy)))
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


def _same_word(word, lower):
    return isinstance(word, str) and word.lower() == lower


def _merge(into, over):
    for k, v in over.items():
        if isinstance(v, dict) and isinstance(into.get(k), dict):
            _merge(into[k], v)
        else:
            into[k] = v
