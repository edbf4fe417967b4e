import datetime as real_datetime
import gc
import inspect
import json
import os
import sys
import types

import pytest

from lumora.mod.quillo.modules.ztcelery_utils import ztpaper
from lumora.mod.quillo.modules.ztcelery_utils.ztpaper import ZtPaper

T1 = real_datetime.datetime(2025, 1, 6, 10, 0, 1)
T2 = real_datetime.datetime(2025, 1, 6, 10, 0, 2)
ABSENT = object()


class FakePortfolio(object):
    def __init__(self, calls, positions):
        self.calls = calls
        self.positions = positions
        self.total_value, self.available_cash, self.market_value, self.pnl = 101.5, 20.25, 81.25, 1.5

    def set_state(self, state):
        self.calls.record("set_state", state)


class FakePosition(object):
    def __init__(self, records):
        self.records = records

    def output_json(self):
        return self.records


def install(monkeypatch, calls, states=None, set_state_conf=True, positions=None, times=(T1, T2, T2, T2)):
    """Recording fakes for every outside name ztpaper uses; returns what they hand out."""
    states = dict(states or {})
    out = types.SimpleNamespace(portfolio=FakePortfolio(calls, positions if positions is not None else {}),
                                full_config=object(), data_proxy=object(), envs=[], times=list(times))

    class Broker(object):
        def get_portfolio(self):
            calls.record("get_portfolio")
            return out.portfolio

    if set_state_conf is True:
        def conf(self, state):
            calls.record("set_state_conf", state)
            return "ignored"
        Broker.set_state_conf = conf
    elif set_state_conf == "raises":
        Broker.set_state_conf = property(lambda self: 1 / 0)

    class Environment(object):
        def __init__(self, config):
            calls.record("Environment", config)
            object.__setattr__(self, "data_proxy", out.data_proxy)
            object.__setattr__(self, "config", types.SimpleNamespace(base=types.SimpleNamespace(frequency="engine-1m")))
            object.__setattr__(self, "_broker", Broker())
            out.envs.append(self)

        @property
        def broker(self):
            calls.record("env.broker")
            return self._broker

        def __setattr__(self, name, value):
            calls.record("set " + name, value)
            object.__setattr__(self, name, value)

        def set_bar_dict(self, bar_dict):
            calls.record("set_bar_dict", bar_dict)

        @classmethod
        def del_instance(cls):
            calls.record("del_instance")

    class ModHandler(object):
        def __init__(self):
            calls.record("ModHandler")

        def set_env(self, env):
            calls.record("set_env", env)

        def start_up(self):
            calls.record("start_up")

    class BarMap(object):
        def __init__(self, data_proxy, frequency):
            calls.record("BarMap", data_proxy, frequency)
            out.bar_map = self

        def update_dt(self, dt):
            calls.record("update_dt", dt)

    class DiskPersistProvider(object):
        def __init__(self, path):
            calls.record("DiskPersistProvider", path)

        def load(self, key):
            calls.record("load", key)
            value = states.get(key, ABSENT)
            if isinstance(value, Exception):
                raise value
            return None if value is ABSENT else value

    class SimulateService(object):
        map_frequncy = {"MINUTE": "1m", "DAILY": "1d"}

        def __init__(self, *args):
            calls.record("SimulateService", args)

        def gen_mod_config(self, *args, **kwargs):
            calls.record("gen_mod_config", args, kwargs)
            return out.full_config

    class FakeDatetimeType(object):
        @staticmethod
        def now():
            calls.record("now")
            return out.times.pop(0)

    for name, value in (("Environment", Environment), ("ModHandler", ModHandler), ("BarMap", BarMap),
                        ("DiskPersistProvider", DiskPersistProvider), ("SimulateService", SimulateService),
                        ("datetime", types.SimpleNamespace(datetime=FakeDatetimeType))):
        monkeypatch.setattr(ztpaper, name, value)
    return out


def test_class_shape():
    assert ZtPaper.__doc__ == ("实时读取simulate序列化信息获取数据\n    portfolio读取当前交易组合相关信息\n"
                               "    ps:trade_logs交易日志将考虑像回测日志一样实时落库\n    ")
    assert ZtPaper.__bases__ == (object,)
    assert [k for k in vars(ZtPaper) if not k.startswith("__") or k in ("__init__", "__del__")] == [
        "__init__", "portfolio", "total_asset_value", "ending_cash", "market_value", "profit_and_loss",
        "positions", "__del__"]
    assert str(inspect.signature(ZtPaper)) == "(stock_market, frequency, paper_id, capital_base, path)"
    with pytest.raises(TypeError):
        ZtPaper("STOCK", "MINUTE", "p", 1000)


def test_build_calls_in_order(monkeypatch, calls):
    fakes = install(monkeypatch, calls, {"portfolio": {"p": 1}, "broker": {"b": 2}})
    paper = ZtPaper("STOCK", "MINUTE", None, 1000, "/strategy/dir")
    assert (paper.stock_market, paper.frequency, paper.paper_id, paper.capital_base) == ("STOCK", "MINUTE", None, 1000)
    assert calls == [("DiskPersistProvider", "/strategy/dir")]
    del calls[:]

    assert paper.portfolio is fakes.portfolio
    env = fakes.envs[0]
    assert calls == [
        ("SimulateService", (None, None, None, None)),
        ("gen_mod_config", ({"base": {"frequency": "1m"}}, "stock", 1000), {}),
        ("Environment", fakes.full_config),
        ("ModHandler",), ("set_env", env), ("start_up",),
        ("now",),
        ("BarMap", fakes.data_proxy, "engine-1m"),
        ("update_dt", T1), ("set_bar_dict", fakes.bar_map), ("set calendar_dt", T1),
        ("env.broker",), ("get_portfolio",),
        ("load", "portfolio"), ("set_state", {"p": 1}),
        ("env.broker",), ("set portfolio", fakes.portfolio), ("load", "broker"),
        ("env.broker",), ("set_state_conf", {"b": 2}),
    ]
    assert calls[8][1] is calls[10][1]  # one time object for the bar map and calendar_dt


@pytest.mark.parametrize("states, set_state_conf, expected_tail", [
    # nothing persisted: no restore at all, but the portfolio is still handed to the environment
    ({}, True, [("env.broker",), ("set portfolio", "P"), ("load", "broker")]),
    # false but not None states are restored
    ({"portfolio": {}, "broker": {}}, True,
     [("set_state", {}), ("env.broker",), ("set portfolio", "P"), ("load", "broker"), ("env.broker",),
      ("set_state_conf", {})]),
    # a broker without set_state_conf: "broker" is never loaded, env.portfolio not assigned
    ({"portfolio": {"p": 1}, "broker": {"b": 2}}, False, [("set_state", {"p": 1}), ("env.broker",)]),
    # a look-up of set_state_conf that fails (not with AttributeError) counts as absent
    ({"portfolio": {"p": 1}, "broker": {"b": 2}}, "raises", [("set_state", {"p": 1}), ("env.broker",)]),
])
def test_restore_cases(monkeypatch, calls, states, set_state_conf, expected_tail):
    fakes = install(monkeypatch, calls, states, set_state_conf=set_state_conf)
    paper = ZtPaper("STOCK", "MINUTE", "p", 1000, "/d")
    paper.portfolio
    tail = calls[calls.index(("load", "portfolio")) + 1:]
    assert [("set portfolio", "P") if c == ("set portfolio", fakes.portfolio) else c for c in tail] == expected_tail
    assert paper.ending_cash == 20.25  # the figures come from the (restored or not) portfolio


def test_one_build_per_reader_and_live_figures(monkeypatch, calls):
    fakes = install(monkeypatch, calls)
    paper = ZtPaper("STOCK", "DAILY", "p", 1000, "/d")
    assert (paper.total_asset_value, paper.ending_cash, paper.market_value, paper.profit_and_loss) == (
        101.5, 20.25, 81.25, 1.5)
    assert paper.portfolio is paper.portfolio is fakes.portfolio
    fakes.portfolio.pnl = -3  # read anew from the live engine object
    assert paper.profit_and_loss == -3
    assert calls.names().count("Environment") == 1
    with pytest.raises(AttributeError):
        paper.ending_cash = 1

    other = ZtPaper("STOCK", "DAILY", "p", 1000, "/d")
    other.market_value
    assert calls.names().count("Environment") == 2


def test_positions_stamped_records(monkeypatch, calls):
    first = [{"order_book_id": "A", "position_date": "old", "quantity": 1}, [("order_book_id", "A2")]]
    second = [{"order_book_id": "B"}]
    fakes = install(monkeypatch, calls, positions={"k1": FakePosition(first), "k2": FakePosition(second),
                                                   "k3": FakePosition([])})
    paper = ZtPaper("STOCK", "MINUTE", "p", 1000, "/d")
    records = paper.positions
    # the stamp is read before the build (which reads the clock again)
    assert calls.names()[:3] == ["DiskPersistProvider", "now", "SimulateService"]
    stamp = T1.strftime("%Y-%m-%dT%H:%M:%S")
    assert records == [{"order_book_id": "A", "position_date": stamp, "quantity": 1},
                       {"order_book_id": "A2", "position_date": stamp},
                       {"order_book_id": "B", "position_date": stamp}]
    assert list(records[0]) == ["order_book_id", "position_date", "quantity"]  # entry kept in its place
    assert first[0]["position_date"] == "old" and "position_date" not in second[0]  # engine data untouched

    again = paper.positions
    assert again == [dict(r, position_date="2025-01-06T10:00:02") for r in records]
    assert again is not records and again[2] is not records[2]
    assert calls.names().count("Environment") == 1


@pytest.mark.parametrize("positions, error", [
    (None, AttributeError),
    ({"k": FakePosition([None])}, TypeError),
    ({"k": FakePosition([{"a": 1}, 5])}, TypeError),
])
def test_positions_errors(monkeypatch, calls, positions, error):
    install(monkeypatch, calls)
    paper = ZtPaper("STOCK", "MINUTE", "p", 1000, "/d")
    paper.portfolio.positions = positions
    with pytest.raises(error):
        paper.positions


def test_errors_propagate_and_build_again(monkeypatch, calls):
    install(monkeypatch, calls)
    with pytest.raises(KeyError):
        ZtPaper("STOCK", "WEEKLY", "p", 1000, "/d").total_asset_value
    with pytest.raises(AttributeError):  # a market that is not a text: fails before gen_mod_config
        ZtPaper(7, "MINUTE", "p", 1000, "/d").ending_cash
    assert "Environment" not in calls.names() and "gen_mod_config" not in calls.names()

    del calls[:]
    fakes = install(monkeypatch, calls, {"portfolio": ValueError("damaged")})
    paper = ZtPaper("STOCK", "MINUTE", "p", 1000, "/d")
    with pytest.raises(ValueError, match="damaged"):
        paper.portfolio
    assert "del_instance" not in calls.names()  # the reader does not discard on failure
    with pytest.raises(ValueError):  # nothing was kept: the next access builds again
        paper.portfolio
    assert calls.names().count("Environment") == 2 == len(fakes.envs)


def test_destruction_discards_environment_once(monkeypatch, calls):
    gc.collect()  # readers left over from earlier tests would call the fakes installed here
    install(monkeypatch, calls)
    paper = ZtPaper("STOCK", "MINUTE", "p", 1000, "/d")
    del paper
    gc.collect()
    assert calls == [("DiskPersistProvider", "/d"), ("del_instance",)]

    del calls[:]
    paper = ZtPaper("STOCK", "MINUTE", "p", 1000, "/d")
    paper.positions
    del paper
    gc.collect()
    assert calls.names().count("del_instance") == 1


def test_destruction_error_is_reported_not_raised(monkeypatch, calls):
    gc.collect()
    install(monkeypatch, calls)
    paper = ZtPaper("STOCK", "MINUTE", "p", 1000, "/d")
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    class Broken(object):
        @classmethod
        def del_instance(cls):
            raise RuntimeError("boom")

    monkeypatch.setattr(ztpaper, "Environment", Broken)
    del paper  # no exception here: the host reports it
    gc.collect()
    assert [str(r.exc_value) for r in reported] == ["boom"]


STRATEGY = """
def init(context):
    context.step = 0

def before_trading(context):
    context.opened = True

def handle_bar(context, bar_dict):
    context.step += 1
    plan = {1: ("000001.XSHE", 300), 3: ("600000.XSHG", 20000.0), 4: ("000001.XSHE", -100)}
    if context.step in plan:
        code, amount = plan[context.step]
        (order_value if isinstance(amount, float) else order_shares)(code, amount)
"""


def run_minutes(path, minutes, capital=100000):
    from lumora.mod.quillo.simulate import SimulateService, main
    svc = SimulateService(None, None, None, None)
    for i, minute in enumerate(minutes):
        dt = "2025-01-06 " + minute
        conf = {"base": {"frequency": svc.map_frequncy["MINUTE"], "start_date": dt, "end_date": dt,
                         "benchmark": "000300.XSHG", "current_dt": dt, "resume_mode": True, "persist": True,
                         "persist_mode": "on_normal_exit"},
                "extra": {"force_run_init_when_pt_resume": i == 0},
                "mod": {"quillo": {"enable_tradefeed": False},
                        "realtime": {"enabled": True, "priority": 110, "persist_path": path}}}
        main.run(svc.gen_mod_config(conf, "stock", capital, source_code=STRATEGY), source_code=STRATEGY)


def test_reads_what_a_persisted_run_left(tmp_path):
    from qlquant.environment import Environment
    run_minutes(str(tmp_path), ["09:31:00", "09:32:00", "09:33:00", "09:34:00", "09:35:00"])
    engine = Environment.get_instance().portfolio
    left = (engine.total_value, engine.cash, engine.market_value, engine.pnl,
            {k: p.output_json()[0] for k, p in engine.positions.items()})
    Environment.del_instance()

    trades = [json.loads(line) for line in (tmp_path / "trade_logs").read_text().splitlines()]
    assert [(t["dt"], t["order_book_id"], t["side"], t["quantity"]) for t in trades] == [
        ("2025-01-06 09:31:00", "000001.XSHE", "BUY", 300),
        ("2025-01-06 09:33:00", "600000.XSHG", "BUY", trades[1]["quantity"]),
        ("2025-01-06 09:34:00", "000001.XSHE", "SELL", 100)]
    spent = sum((t["price"] * t["quantity"]) * (1 if t["side"] == "BUY" else -1) + t["commission"] for t in trades)
    assert left[1] == pytest.approx(100000 - spent)

    paper = ZtPaper("STOCK", "MINUTE", "paper-1", 100000, str(tmp_path))
    assert (paper.total_asset_value, paper.ending_cash, paper.market_value, paper.profit_and_loss) == left[:4]
    records = paper.positions
    assert {r["order_book_id"]: r["quantity"] for r in records} == {"000001.XSHE": 200,
                                                                    "600000.XSHG": trades[1]["quantity"]}
    assert [{k: v for k, v in r.items() if k != "position_date"} for r in records] == list(left[4].values())
    real_datetime.datetime.strptime(records[0]["position_date"], "%Y-%m-%dT%H:%M:%S")
    assert Environment.get_instance().portfolio is paper.portfolio  # the broker has set_state_conf
    del paper
    gc.collect()
    with pytest.raises(RuntimeError):
        Environment.get_instance()
    assert sorted(os.listdir(tmp_path)) == ["broker.json", "context.json", "portfolio.json", "trade_logs"]
