"""The research trading entry and the order-price policies."""
import inspect
import os
import types

import pytest

import lumora.mod.realtime.labtrade as lt
import lumora.mod.realtime.realtime as rt
from lumora.mod.quillo.utils import paths
from lumora.mod.realtime.trade_proxy import OrderPolicy
from qlquant.environment import Environment

REFUSED = "非signal_mode时必须传入trade_api参数"
START, END = "开始research_trade运行...", "结束research_trade运行..."


@pytest.fixture
def world(monkeypatch):
    """Fake live entry, environment and user log, all recording into one list."""
    events = []
    w = types.SimpleNamespace(events=events, result=object(), error=None)

    def realtime_trade(*args, **kw):
        events.append(("realtime_trade", args, list(kw.items())))
        if w.error is not None:
            raise w.error
        return w.result

    monkeypatch.setattr(lt, "realtime_trade", realtime_trade)
    monkeypatch.setattr(lt, "Environment", types.SimpleNamespace(del_instance=lambda: events.append(("discard",))))
    monkeypatch.setattr(lt, "user_system_log", types.SimpleNamespace(info=lambda t: events.append(("info", t))))
    return w


def test_module_surface():
    assert lt.__all__ == ["OrderPolicy", "MarketPolicy", "LimitPolicy", "research_trade"]
    assert lt.OrderPolicy is OrderPolicy
    assert lt.MarketPolicy.__bases__ == (OrderPolicy,) and lt.LimitPolicy.__bases__ == (OrderPolicy,)
    assert [k for k in vars(lt.LimitPolicy) if not k.startswith("__")] == ["get_vary_price"]
    # The validator wraps the entry; the entry itself is an ordinary-looking function.
    entry = lt.research_trade.__wrapped__
    assert entry is not lt.research_trade and entry.__doc__ == "实盘交易环境运行\n    "
    assert str(inspect.signature(entry)) == (
        "(name, source_code, capital_base=100000, frequency='DAILY', stock_market='STOCK', benchmark=None, "
        "trade_api=None, signal_mode=True, dry_run=False, recover_dt=False)")
    assert entry.__defaults__ == (100000, "DAILY", "STOCK", None, None, True, False, False)
    assert entry.__kwdefaults__ is None


def test_defaults_reach_the_live_entry_by_keyword(world):
    assert lt.research_trade("s", "code") is world.result
    assert world.events == [
        ("info", START),
        ("realtime_trade", (), [("name", "s"), ("source_code", "code"), ("capital_base", 100000),
                                ("frequency", "DAILY"), ("stock_market", "STOCK"), ("benchmark", None),
                                ("trade_api", None), ("signal_mode", True), ("dry_run", False),
                                ("recover_dt", False)]),
        ("discard",), ("info", END)]


@pytest.mark.parametrize("trade_api", [None, {}, 0, ""])
def test_signal_mode_off_needs_a_trade_api(world, trade_api):
    with pytest.raises(ValueError) as e:
        lt.research_trade("s", "code", signal_mode=False, trade_api=trade_api)
    assert e.value.args == (REFUSED,) and world.events == []


def test_signal_mode_off_with_a_trade_api_goes_ahead(world):
    lt.research_trade("s", "code", 5.0, "MINUTE", "FUTURES", "000300.XSHG", {"acct": 1}, False, True,
                      "2024-01-02")
    assert world.events[1][2][-4:] == [("trade_api", {"acct": 1}), ("signal_mode", False), ("dry_run", True),
                                       ("recover_dt", "2024-01-02")]


def test_failing_live_entry_is_cleaned_up_then_raised(world):
    world.error = RuntimeError("live run failed")
    with pytest.raises(RuntimeError) as e:
        lt.research_trade("s", "code")
    assert e.value is world.error
    assert [ev[0] for ev in world.events] == ["info", "realtime_trade", "discard", "info"]
    assert world.events[-1] == ("info", END)


@pytest.mark.parametrize("kw", [dict(frequency="HOUR"), dict(stock_market="NYSE"), dict(capital_base="lots"),
                                dict(signal_mode=0), dict(dry_run=1), dict(recover_dt="not a date"),
                                dict(name=1)])
def test_validator_refuses_before_anything_happens(world, kw):
    args = {"name": "s", "source_code": "code", **kw}
    with pytest.raises(ValueError):
        lt.research_trade(**args)
    assert world.events == []


@pytest.mark.parametrize("kw", [dict(recover_dt=True), dict(recover_dt="2024-01-02 09:31"),
                                dict(stock_market="STOCK"), dict(trade_api=object(), signal_mode=False)])
def test_validator_admits(world, kw):
    lt.research_trade("s", "code", **kw)
    assert world.events[0] == ("info", START)


def test_dry_run_through_the_real_live_entry(monkeypatch):
    events = []
    monkeypatch.setattr(lt, "user_system_log", types.SimpleNamespace(info=lambda t: events.append(t)))
    Environment({"base": {}})
    svc = lt.research_trade("dry", "pass", 50000.0, "MINUTE", dry_run=True)
    assert isinstance(svc, rt.RealtimeService) and svc.capital_base == 50000.0
    assert os.path.isfile(svc.attrs.path) and svc.last_run_dt is None
    assert Environment._instance is None and events == [START, END]


@pytest.mark.parametrize("kw", [dict(frequency="TICK"), dict(stock_market="METAL"), dict(stock_market="FOREX"),
                                dict(stock_market="TICK"), dict(stock_market="FUND", frequency="MINUTE")])
def test_values_without_a_schedule_fail_after_the_start_line(monkeypatch, kw):
    events = []
    monkeypatch.setattr(lt, "user_system_log", types.SimpleNamespace(info=lambda t: events.append(t)))
    Environment({"base": {}})
    with pytest.raises(KeyError):
        lt.research_trade("nosched", "pass", dry_run=True, **kw)
    assert events == [START, END] and Environment._instance is None
    assert not os.path.exists(paths.get_user_path("persist"))


# ---------------------------------------------------------------- order-price policies

@pytest.fixture
def instruments(monkeypatch):
    looked_up = []

    class Proxy(object):
        def instruments(self, symbol):
            looked_up.append(symbol)
            return types.SimpleNamespace(type=Proxy.kind)

    Proxy.kind = "stock"
    monkeypatch.setattr(lt, "default_data_proxy", Proxy())
    return Proxy, looked_up


@pytest.mark.parametrize("kind, symbol, price, expected", [
    ("cbond", "123001.SZ", 101.23456, 101.235),
    ("cbond", "113001.SH", 101.23456, 101.23),
    ("cbond", "123001.sz", 101.23456, 101.23),
    ("stock", "000001.SZ", 10.4567, 10.46),
    ("fund", "510300.SH", 1.23456, 1.235),
    ("stock", "000001.SZ", 2.675, 2.67),
    ("stock", "000001.SZ", 0, 0),
    ("stock", "000001.SZ", 12, 12),
])
def test_limit_policy_rounds_by_instrument(instruments, kind, symbol, price, expected):
    proxy, looked_up = instruments
    proxy.kind = kind
    got = lt.LimitPolicy(symbol, price).get_vary_price()
    assert got == expected and type(got) is type(price)
    assert looked_up == [symbol]


def test_policies_without_a_price(instruments):
    _, looked_up = instruments
    assert lt.LimitPolicy("000001.SZ").get_vary_price() is None
    assert lt.MarketPolicy("000001.SZ", 9.99).get_vary_price() is None
    assert looked_up == []


def test_price_is_read_as_the_attribute_each_time(instruments):
    _, looked_up = instruments
    reads = []

    class Counted(lt.LimitPolicy):
        price = property(lambda self: reads.append(1) or self.__dict__["p"],
                         lambda self, value: self.__dict__.__setitem__("p", value))
    p = Counted("000001.SZ")
    assert p.get_vary_price() is None and len(reads) == 2 and looked_up == []
    p.__dict__["p"] = 1.234
    assert p.get_vary_price() == 1.23 and len(reads) == 4
    # A plain policy, first read with a price, then without one.
    q = lt.LimitPolicy("000001.SZ", 2.5)
    assert q.get_vary_price() == 2.5
    q.price = None
    assert q.get_vary_price() is None


def test_limit_policy_uses_the_research_data_proxy():
    assert lt.LimitPolicy("123001.SZ", 101.23456).get_vary_price() == 101.235
    with pytest.raises(ValueError):
        lt.LimitPolicy("nonsense", 1.0).get_vary_price()


def test_failing_clean_up_chains_to_the_failed_run(world, monkeypatch):
    def discard():
        raise RuntimeError("environment stuck")

    monkeypatch.setattr(lt, "Environment", types.SimpleNamespace(del_instance=discard))
    world.error = KeyError("STOCK")
    with pytest.raises(RuntimeError, match="environment stuck") as e:
        lt.research_trade("s", "code")
    assert e.value.__context__ is world.error
