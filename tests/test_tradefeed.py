import copy
import datetime
import logging
import types

import pytest

import lumora.mod.quillo.tradefeed as tf
from lumora.mod.quillo.tradefeed import TradeFeed
from qlquant.events import EVENT
from qlquant.utils import logger as engine_logger

DAILY_LAST = "daily_last"


class Calls:
    """Records every call as (name, args, kwargs)."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


class Bus:
    def __init__(self):
        self.listeners = []

    def add_listener(self, event, handler):
        self.listeners.append((event, handler))

    def publish(self, event, payload=None):
        for e, handler in self.listeners:
            if e == event:
                handler(payload if payload is not None else types.SimpleNamespace())


class Item:
    def __init__(self, value):
        self.value = value

    def output_json(self):
        return self.value


def make_env(accounts=None, calendar_days=250):
    return types.SimpleNamespace(
        event_bus=Bus(),
        record_dict={},
        config=types.SimpleNamespace(base=types.SimpleNamespace(
            start_date=datetime.datetime(2024, 1, 2), trading_calendar=list(range(calendar_days)))),
        data_proxy=types.SimpleNamespace(
            get_previous_trading_date=lambda d: datetime.datetime(2023, 12, 29)),
        portfolio=types.SimpleNamespace(accounts=accounts or {}, portfolio_value=1000.5, cash=400.0, pnl=0.5),
        profile_deco=types.SimpleNamespace(print_stats=lambda stream: stream.write("report line\n\n  ")),
    )


@pytest.fixture
def engine_loggers(monkeypatch):
    """The engine's user loggers get their own methods back after the test."""
    for lg in (engine_logger.user_log, engine_logger.user_system_log):
        for level in ("info", "warn", "error"):
            monkeypatch.setattr(lg, level, getattr(lg, level))


@pytest.fixture
def rec(monkeypatch, engine_loggers):
    recorded = types.SimpleNamespace(in_log=Calls(), log=Calls())
    monkeypatch.setattr(tf, "in_log", recorded.in_log)
    monkeypatch.setattr(tf, "log", recorded.log)
    return recorded


def test_interface():
    assert [k for k in vars(TradeFeed) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "register_event", "process_init", "system_init", "trade_init", "trade_add",
        "output_record", "backtest_trade_data", "output_profile", "get_backtest_data"]
    feed = TradeFeed("env", "last")
    assert vars(feed) == {"_env": "env", "_trading_length": 0, "_process": 0, "_daily_last_event": "last",
                          "_collect_trade": True, "_style": "NORMAL", "trade_log": []}
    assert list(vars(feed)) == ["_env", "_trading_length", "_process", "_daily_last_event",
                                "_collect_trade", "_style", "trade_log"]
    assert vars(TradeFeed(env=1, daily_last_event=2, collect_trade=False, style="X"))["_style"] == "X"
    for bad in [lambda: TradeFeed(1), lambda: TradeFeed(1, 2, 3, 4, 5), lambda: TradeFeed(1, 2, colour=3)]:
        with pytest.raises(TypeError):
            bad()


def test_register_event_redirects_loggers_and_adds_listeners(rec):
    env = make_env()
    feed = TradeFeed(env, DAILY_LAST)
    debug = engine_logger.user_log.debug
    feed.register_event()
    assert [(e, h.__name__) for e, h in env.event_bus.listeners] == [
        (EVENT.POST_USER_INIT, "process_init"), (EVENT.POST_SYSTEM_INIT, "system_init"),
        (EVENT.PRE_BEFORE_TRADING, "trade_init"), (EVENT.TRADE, "trade_add"),
        (EVENT.POST_SETTLEMENT, "backtest_trade_data"), (DAILY_LAST, "output_record"),
        (EVENT.ON_LINE_PROFILER_RESULT, "output_profile")]
    assert all(h.__self__ is feed for _, h in env.event_bus.listeners)
    engine_logger.user_system_log.error("boom", 1)
    engine_logger.user_log.info("hello")
    assert rec.log.calls == [("error", ("boom", 1), {}), ("info", ("hello",), {})]
    assert engine_logger.user_log.debug == debug
    feed.register_event()      # a second call repeats every step
    assert len(env.event_bus.listeners) == 14


def test_register_event_failures_keep_earlier_steps(rec, monkeypatch):
    env = make_env()
    feed = TradeFeed(env, DAILY_LAST)
    own_info = engine_logger.user_log.info
    with monkeypatch.context() as m:
        m.delattr(engine_logger, "user_system_log")
        with pytest.raises(ImportError, match="cannot import name 'user_system_log'"):
            feed.register_event()
    assert engine_logger.user_log.info == own_info and env.event_bus.listeners == []

    monkeypatch.setattr(tf, "EVENT", types.SimpleNamespace(
        **{name: getattr(EVENT, name) for name in ("POST_USER_INIT", "POST_SYSTEM_INIT", "PRE_BEFORE_TRADING",
                                                   "TRADE", "POST_SETTLEMENT")}))
    with pytest.raises(AttributeError, match="ON_LINE_PROFILER_RESULT"):
        feed.register_event()
    assert [h.__name__ for _, h in env.event_bus.listeners] == [
        "process_init", "system_init", "trade_init", "trade_add", "backtest_trade_data", "output_record"]
    engine_logger.user_log.warn("still redirected")
    assert rec.log.calls == [("warn", ("still redirected",), {})]


def test_a_backtest_day_by_day(rec):
    account = types.SimpleNamespace(positions={"000001.XSHE": Item({"q": 100})})
    env = make_env(accounts={"STOCK": account}, calendar_days=4)
    feed = TradeFeed(env, DAILY_LAST)
    feed.register_event()
    bus = env.event_bus
    bus.publish(EVENT.POST_SYSTEM_INIT)
    bus.publish(EVENT.POST_USER_INIT)
    (name, (message,), kwargs), = rec.in_log.calls
    assert kwargs == {"datetime": datetime.datetime(2023, 12, 29, 15, 30)}
    assert list(message) == ["tradelogs", "positions", "progress", "portfolio_value", "ending_cash", "pnl"]
    assert message["progress"] == 0.0 and message["positions"] == {"000001.XSHE": {"q": 100}}
    rec.in_log.calls.clear()

    bus.publish(EVENT.PRE_BEFORE_TRADING)
    bus.publish(EVENT.TRADE, types.SimpleNamespace(trade=Item({"id": 1})))
    bus.publish(EVENT.TRADE, types.SimpleNamespace(trade=None))
    bus.publish(EVENT.POST_SETTLEMENT)
    (_, (summary,), kw1), (_, (full,), kw2) = rec.in_log.calls
    assert kw1 == kw2 == {}
    assert list(summary) == ["progress", "portfolio_value", "ending_cash", "pnl"]
    assert summary["progress"] == 0.25 and all(summary[k] is full[k] for k in summary)
    assert full["tradelogs"] is feed.trade_log and full["tradelogs"] == [{"id": 1}]
    bus.publish(EVENT.PRE_BEFORE_TRADING)
    assert full["tradelogs"] == []          # the listener's own list, emptied in place
    for _ in range(4):
        bus.publish(EVENT.POST_SETTLEMENT)
    assert rec.in_log.calls[-1][1][0]["progress"] == 1.25   # no clamping


@pytest.mark.parametrize("days, settled, progress", [(0, 3, 0), (250, 50, 0.2)])
def test_progress(days, settled, progress):
    feed = TradeFeed(make_env(calendar_days=days), DAILY_LAST)
    feed.system_init(None)
    feed._process = settled
    value = feed.get_backtest_data()["progress"]
    assert value == progress and type(value) is type(progress)


def test_progress_before_system_init_is_integer_zero():
    value = TradeFeed(make_env(), DAILY_LAST).get_backtest_data()["progress"]
    assert value == 0 and type(value) is int


def test_other_styles_and_collecting_off(rec):
    env = make_env(accounts={"A": types.SimpleNamespace(positions={"x": Item(1)})})
    feed = TradeFeed(env, DAILY_LAST, True, "normal")
    feed.trade_add(types.SimpleNamespace(trade=Item({"id": 7})))
    message = feed.get_backtest_data()
    assert message["tradelogs"] == [] and message["tradelogs"] is not feed.trade_log
    assert message["positions"] == {} and feed.trade_log == [{"id": 7}]

    sending = TradeFeed(env, DAILY_LAST, collect_trade=False)
    sending.trade_add(types.SimpleNamespace(trade=Item({"id": 8})))
    assert rec.in_log.calls == [("info", ({"tradelogs": [{"id": 8}]},), {"type": "TRADE"})]
    assert sending.trade_log == [] and sending.get_backtest_data()["tradelogs"] == []


def test_positions_key_met_again_takes_later_value_at_first_place():
    accounts = {"A": types.SimpleNamespace(positions={"k": Item(1), "m": Item(2)}),
                "B": types.SimpleNamespace(positions={"n": Item(3), "k": Item(4)})}
    positions = TradeFeed(make_env(accounts=accounts), DAILY_LAST).get_backtest_data()["positions"]
    assert list(positions.items()) == [("k", 4), ("m", 2), ("n", 3)]


def test_output_record(rec):
    env = make_env()
    feed = TradeFeed(env, DAILY_LAST)
    empty = env.record_dict
    feed.output_record(None)
    assert rec.in_log.calls == [] and env.record_dict is empty
    sent = {"a": 1}
    env.record_dict = sent
    feed.output_record(None)
    assert rec.in_log.calls == [("info", (sent,), {"type": "RECORD"})]
    assert sent == {"a": 1} and env.record_dict == {} and env.record_dict is not sent


def test_failing_recorder_keeps_records_and_advanced_progress(monkeypatch):
    def fail(*args, **kwargs):
        raise OSError("recorder down")

    monkeypatch.setattr(tf, "in_log", types.SimpleNamespace(info=fail))
    env = make_env()
    env.record_dict = {"a": 1}
    feed = TradeFeed(env, DAILY_LAST)
    with pytest.raises(OSError):
        feed.output_record(None)
    assert env.record_dict == {"a": 1}
    with pytest.raises(OSError):
        feed.backtest_trade_data(None)
    assert feed._process == 1


def test_process_init_keeps_seconds(rec):
    env = make_env()
    env.data_proxy.get_previous_trading_date = lambda d: datetime.datetime(2023, 12, 29, 0, 0, 7)
    TradeFeed(env, DAILY_LAST).process_init(None)
    assert rec.in_log.calls[0][2] == {"datetime": datetime.datetime(2023, 12, 29, 15, 30, 7)}


def test_output_profile(rec, monkeypatch):
    entered = []

    class Dir:
        def __enter__(self):
            entered.append("enter")

        def __exit__(self, *exc):
            entered.append(exc[0])
            return exc[0] is ValueError      # suppresses only ValueError

    monkeypatch.setattr(tf, "TempDir", Dir)
    env = make_env()
    TradeFeed(env, DAILY_LAST).output_profile(None)
    assert rec.log.calls == [("info", ("report line",), {})] and entered == ["enter", None]
    env.profile_deco.print_stats = lambda stream: stream.write(" \n\t")
    TradeFeed(env, DAILY_LAST).output_profile(None)
    assert rec.log.calls[-1] == ("info", ("",), {})

    def broken(stream, exc):
        raise exc

    env.profile_deco.print_stats = lambda stream: broken(stream, ValueError("x"))
    TradeFeed(env, DAILY_LAST).output_profile(None)      # suppressed by the context manager
    env.profile_deco.print_stats = lambda stream: broken(stream, KeyError("y"))
    with pytest.raises(KeyError):
        TradeFeed(env, DAILY_LAST).output_profile(None)
    assert entered[-4:] == ["enter", ValueError, "enter", KeyError]


def test_missing_accounts_fail_in_normal_style():
    env = make_env()
    env.portfolio.accounts = None
    with pytest.raises(AttributeError):
        TradeFeed(env, DAILY_LAST).get_backtest_data()


class FeedMod:
    """An engine mod that publishes the run through a TradeFeed, as the platform does."""

    def start_up(self, env, mod_config):
        env.feed = TradeFeed(env, EVENT.AFTER_TRADING)
        env.feed.register_event()


def test_a_backtest_run_on_the_engine_reaches_the_recorder(engine_loggers, monkeypatch, caplog):
    from lumora.mod.quillo.simulate import SimulateService, main
    from lumora.mod.quillo.utils import recorder
    from qlquant.environment import Environment

    seen = []          # copies as they were when sent: the recorder keeps the listener's own list
    real_info = recorder.in_log.info
    monkeypatch.setattr(recorder.in_log, "info",
                        lambda record, **kw: seen.append((copy.deepcopy(record), kw)) or real_info(record, **kw))
    kept = len(recorder.in_log.records)
    strategy = ("def init(context):\n    context.days = 0\n"
                "def handle_bar(context, bar_dict):\n    context.days += 1\n    plot('days', context.days)\n"
                "    logger.info('day %d', context.days)\n"
                "    if context.days == 1:\n        order_shares('000001.XSHE', 100)\n")
    conf = {"base": {"frequency": "1d", "start_date": "2025-01-06", "end_date": "2025-01-08"},
            "extra": {"enable_profiler": True},
            "mod": {"tradefeed": {"enabled": True, "priority": 200, "lib": __name__ + ":FeedMod"}}}
    with caplog.at_level(logging.INFO, logger="lumora.recorder"):
        main.run(SimulateService(None, None, None, None).gen_mod_config(conf, "stock", 100000, source_code=strategy),
                 source_code=strategy)
    env = Environment.get_instance()

    assert [kw for _, kw in seen] == [{"datetime": datetime.datetime(2025, 1, 3, 15, 30)}] + [
        {"type": "RECORD"}, {}, {}] * 3
    first, day_messages = seen[0][0], [seen[i][0] for i in (3, 6, 9)]
    assert first["progress"] == 0 and first["tradelogs"] == [] and first["positions"] == {}
    assert [r for r, _ in seen[1::3]] == [{"days": 1}, {"days": 2}, {"days": 3}] and env.record_dict == {}
    assert [m["progress"] for m in day_messages] == pytest.approx([1 / 3, 2 / 3, 1])
    trades = day_messages[0]["tradelogs"]
    assert [(t["order_book_id"], t["side"], t["quantity"]) for t in trades] == [("000001.XSHE", "BUY", 100)]
    assert [m["tradelogs"] for m in day_messages[1:]] == [[], []]
    assert list(day_messages[-1]["positions"]) == ["000001.XSHE"]
    assert day_messages[-1]["portfolio_value"] == env.portfolio.portfolio_value
    assert all(seen[i][0] == {k: seen[i + 1][0][k] for k in ("progress", "portfolio_value", "ending_cash", "pnl")}
               for i in (2, 5, 8))
    assert len(recorder.in_log.records) - kept == len(seen)

    lines = [r.getMessage() for r in caplog.records if r.name == "lumora.recorder"]
    assert lines[:3] == ["day 1", "day 2", "day 3"]          # the strategy's log, redirected
    assert lines[3].startswith("Timer unit") and "handle_bar" in lines[3] and lines[3] == lines[3].rstrip()
