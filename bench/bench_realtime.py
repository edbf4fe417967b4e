"""The live service's `run_one`, its own cost: the engine run, the configuration step, the
logger, the user paths and the clock are cheap no-ops shared by both sides, so what is timed
is the module's work (task, texts, configuration, run record). The plain-Python twin is the
method as a developer of the platform would write it."""
import atexit
import datetime
import os
import shutil
import tempfile
import traceback
import types

from harness import Row

import lumora.mod.realtime.realtime as rt


# The outside objects, shared by the native module (through its namespace) and the twin:
# no-ops implemented in C (`"".format` takes any arguments and returns ""), so that both
# sides pay the same for each outside call.
_noop = "".format
basic_system_log = types.SimpleNamespace(info=_noop, warn=_noop)
main = types.SimpleNamespace(run=_noop)
pd = types.SimpleNamespace(Timestamp=types.SimpleNamespace(now=datetime.datetime.now))
get_user_path = str  # the relative path stands for the user's directory


class PyService(object):
    """The twin: the same attributes, `persist_path` (with the same name check) and `run_one`
    in plain Python."""

    map_frequncy = {"DAILY": "1d", "MINUTE": "1m"}

    def __init__(self, svc):
        self.__dict__.update(vars(svc))

    @property
    def persist_path(self):
        name = os.fspath(self.name)
        if not isinstance(name, str):
            raise TypeError("strategy name must be text, not " + type(name).__name__)
        if (not name or name in (".", "..") or "\0" in name or os.path.isabs(name) or os.sep in name
                or (os.altsep and os.altsep in name)):
            raise ValueError("strategy name {!r} is not one plain path component".format(self.name))
        return get_user_path(os.path.join("persist", name))

    def run_one(self, dt, backtest):
        _id = backtest.pop("_id")
        user_id = backtest.pop("user_id")
        status = "start"
        start = pd.Timestamp.now()
        try:
            try:
                basic_system_log.info("start run realtime({0}, {1}, {2})".format(_id, dt, user_id))
                source_code = self.source_code
                market = self.stock_market.lower()
                config = {
                    "base": {
                        "frequency": self.map_frequncy.get(self.frequency),
                        "start_date": dt,
                        "end_date": dt,
                        "benchmark": backtest.get("benchmark"),
                        "current_dt": dt,
                        "resume_mode": True,
                        "persist": True,
                        "persist_mode": "on_normal_exit",
                    },
                    "extra": {"force_run_init_when_pt_resume": backtest["non_init"]},
                    "mod": {
                        "quillo": {"enable_tradefeed": False},
                        "realtime": {
                            "enabled": True,
                            "priority": 110,
                            "persist_path": self.persist_path,
                            "trade_api": self.trade_api,
                            "signal_mode": self.signal_mode,
                        },
                    },
                }
                mod_config = self.gen_mod_config(config, market, self.capital_base, source_code=source_code)
                main.run(mod_config, source_code=source_code)
                basic_system_log.info("end run realtime({0}, {1}, {2})".format(_id, dt, user_id))
                status = "success"
            except BaseException:
                basic_system_log.info("fail run realtime({0}, {1}, {2})".format(_id, dt, user_id))
                basic_system_log.warn(traceback.format_exc())
                status = "fail"
                raise
        finally:
            end = pd.Timestamp.now()
            basic_system_log.info("realtime_run_time_delta", extra={
                "run_delta": (end - dt).total_seconds(),
                "run_target_dt": str(dt),
                "run_end_dt": str(end),
                "backtest_id": str(_id),
                "usetime": (end - start).total_seconds(),
                "user_id": user_id,
                "market": self.stock_market,
                "frequency": self.frequency,
                "status": status,
            })


def rows():
    root = tempfile.mkdtemp(prefix="lumora-bench-")  # the strategy directory made at construction
    atexit.register(shutil.rmtree, root, True)
    rt.get_user_path = lambda relative: os.path.join(root, relative)
    svc = rt.RealtimeService("STOCK", "MINUTE", datetime.timedelta(hours=9, minutes=30),
                             datetime.timedelta(hours=15), "alpha", "pass", 100000.0, None)
    svc.gen_mod_config = _noop
    # The native module reads these through its namespace at every call.
    rt.basic_system_log, rt.main, rt.pd, rt.get_user_path = basic_system_log, main, pd, get_user_path
    twin = PyService(svc)
    dt = datetime.datetime(2024, 1, 2, 10, 0)

    def task():
        return {"_id": "alpha", "user_id": "bench", "benchmark": None, "non_init": False}

    return [Row("realtime", "run_one, the module's own cost (engine run as a no-op)",
                native=lambda: svc.run_one(dt, task()), python=lambda: twin.run_one(dt, task()),
                baseline=task, target=1.2, number=5000)]
