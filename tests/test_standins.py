"""The stand-ins, where later modules rely on them: persistence, the two wrappers, the
trading calendar, the process-wide environment."""
import datetime

import pandas as pd
import pytest

from lumora.mod.quillo.simulate import SimulateService
from lumora.mod.quillo.utils.wrap_utils import lazy_property, retry_on_result
from qlquant.environment import Environment
from qlquant.utils.disk_persist_provider import DiskPersistProvider


def test_persistence_round_trip(tmp_path):
    provider = DiskPersistProvider(str(tmp_path / "strategy"))
    assert provider.load("portfolio") is None  # nothing stored, no directory yet
    state = {"cash": 1.5, "positions": {"000001.XSHE": {"quantity": 100}}, "名": [1, None, True]}
    provider.store("portfolio", state)
    provider.store("broker", {})
    again = DiskPersistProvider(str(tmp_path / "strategy"))
    assert again.load("portfolio") == state and again.load("broker") == {}
    assert sorted(p.name for p in (tmp_path / "strategy").iterdir()) == ["broker.json", "portfolio.json"]

    (tmp_path / "strategy" / "broker.json").write_text('{"cash": ')
    with pytest.raises(ValueError, match="damaged persisted state"):
        again.load("broker")
    with pytest.raises(ValueError, match="plain name"):
        again.load("../portfolio")
    with pytest.raises(TypeError):  # not JSON-ready: refused, the stored state stays
        again.store("portfolio", {"x": object()})
    assert again.load("portfolio") == state


def test_lazy_property_contract():
    runs = []

    class Reader(object):
        @lazy_property
        def value(self):
            runs.append(self)
            if len(runs) == 1:
                raise RuntimeError("first build fails")
            return object()

    a, b = Reader(), Reader()
    with pytest.raises(RuntimeError):
        a.value
    first = a.value
    assert a.value is first and a.value is first
    assert b.value is not first
    assert runs == [a, a, b]


@pytest.mark.parametrize("results, expected, calls", [
    (["ok"], "ok", 1),
    ([None, "ok"], "ok", 2),
    ([None, None, "late"], {}, 2),  # two tries in all, then except_return
    ([0], 0, 1),  # only the very except_result object means failure
])
def test_retry_on_result_contract(results, expected, calls):
    seen, warnings = [], []

    class Log(object):
        def warn(self, text):
            warnings.append(text)

    class Client(object):
        @retry_on_result(except_result=None, except_return={}, tries=2, logger=Log())
        def ask(self, *args, **kw):
            seen.append((args, kw))
            return results[len(seen) - 1]

    assert Client().ask(1, k=2) == expected
    assert seen == [((1,), {"k": 2})] * calls
    assert len(warnings) == sum(r is None for r in results[:calls])


def test_trading_calendar():
    svc = SimulateService("STOCK", "MINUTE", pd.Timedelta("09:30:00"), pd.Timedelta("15:00:00"))
    assert (svc.stock_market, svc.start_time, svc.end_time) == ("STOCK", pd.Timedelta("09:30:00"),
                                                                pd.Timedelta("15:00:00"))
    ts = pd.Timestamp("2025-01-03 14:59")
    assert ts + svc.time_delta == pd.Timestamp("2025-01-03 15:00")
    days = {"2025-01-03": True, "2025-01-04": False, "2025-01-05": False, "2025-01-01": False,
            "2025-01-28": False, "2025-02-05": True}
    assert {d: svc._is_trading_day(pd.Timestamp(d)) for d in days} == days
    assert svc.map_frequncy.get("WEEKLY") is None and svc.map_frequncy["DAILY"] == "1d"

    Environment({"base": {"frequency": "1d"}})
    proxy = Environment.get_instance().data_proxy
    assert proxy.get_previous_trading_date(datetime.date(2025, 2, 5)).replace(hour=15, minute=30) == \
        datetime.datetime(2025, 1, 27, 15, 30)
    bar = proxy.get_bar("000001.XSHE", datetime.datetime(2025, 1, 6, 10, 0), "1d")
    previous = proxy.get_bar("000001.XSHE", datetime.datetime(2025, 1, 3, 15, 0), "1d")
    assert bar._data.get("prev_close") == previous.close and bar._data.get("high_limit") == round(previous.close * 1.1, 2)
    assert bar._data.get("missing", 0) == 0


def test_environment_instance():
    with pytest.raises(RuntimeError, match="no engine environment"):
        Environment.get_instance()
    env = Environment({"base": {"frequency": "1m", "start_date": "2025-01-06"}})
    assert Environment.get_instance() is env and env.config.base.frequency == "1m"
    assert Environment({"base": {"frequency": "1d"}}) is Environment.get_instance() is not env
    Environment.del_instance()
    Environment.del_instance()
    with pytest.raises(RuntimeError):
        Environment.get_instance()


def test_failed_run_stores_nothing(tmp_path):
    from lumora.mod.quillo.simulate import main
    svc = SimulateService(None, None, None, None)

    def run(source, minute):
        dt = "2025-01-06 " + minute
        conf = {"base": {"frequency": "1m", "start_date": dt, "end_date": dt, "resume_mode": True,
                         "persist": True},
                "mod": {"realtime": {"enabled": True, "persist_path": str(tmp_path)}}}
        main.run(svc.gen_mod_config(conf, "stock", 10000), source_code=source)

    run("def init(context):\n    context.runs = 0\n"
        "def handle_bar(context, bar_dict):\n    context.runs += 1\n    order_shares('000001.XSHE', 100)\n", "09:31:00")
    saved = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with pytest.raises(ZeroDivisionError):
        run("def init(context):\n    context.runs = 0\n"
            "def handle_bar(context, bar_dict):\n    order_shares('000001.XSHE', 100)\n    1 / 0\n", "09:32:00")
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == saved

    # a resume does not run init again: the persisted context carries on
    run("def init(context):\n    context.runs = 100\n"
        "def handle_bar(context, bar_dict):\n    context.runs += 1\n", "09:33:00")
    assert DiskPersistProvider(str(tmp_path)).load("context") == {"runs": 2}


def _run_failing(tmp_path, name, source, frequency="1m"):
    from lumora.mod.quillo.simulate import main
    dt = "2025-01-06 09:31:00"
    conf = {"base": {"frequency": frequency, "start_date": dt, "end_date": dt},
            "mod": {"realtime": {"enabled": True, "persist_path": str(tmp_path / name)}}}
    with pytest.raises(Exception) as failed:
        main.run(SimulateService(None, None, None, None).gen_mod_config(conf, "stock", 10000), source_code=source)
    return failed


def test_strategy_traceback_shows_its_name_and_line(tmp_path):
    import traceback
    source = "def init(context):\n    context.n = 0\n\ndef handle_bar(context, bar_dict):\n    context.n += 1\n    1 / 0\n"
    failed = _run_failing(tmp_path, "alpha", source)
    shown = "".join(traceback.format_exception(failed.value))
    assert 'File "<strategy alpha>", line 6, in handle_bar\n    1 / 0\n' in shown

    # a later text of the same name replaces the lines shown
    failed = _run_failing(tmp_path, "alpha", "def handle_bar(context, bar_dict):\n    {}['missing']\n")
    shown = "".join(traceback.format_exception(failed.value))
    assert 'File "<strategy alpha>", line 2, in handle_bar\n    {}[\'missing\']\n' in shown


@pytest.mark.parametrize("service, conf, market, message", [
    # the live service's own words, where the engine would only see what they map to
    (("STOCK", "1m"), {"base": {"frequency": None}}, "stock", "frequency '1m' is not supported"),
    (("FUTURES", "MINUTE"), {"base": {"frequency": "1m"}}, "futures", "market 'FUTURES' is not supported"),
    ((None, None), {"base": {"frequency": "1m"}}, "bond", "market 'bond' is not supported"),
])
def test_configuration_errors_name_the_callers_words(service, conf, market, message):
    with pytest.raises(ValueError, match=message):
        SimulateService(*service, None, None).gen_mod_config(conf, market, 10000)


def test_engine_refuses_an_unknown_frequency_before_running(tmp_path):
    failed = _run_failing(tmp_path, "beta", "def init(context):\n    raise AssertionError\n", frequency="5m")
    assert failed.type is ValueError and "base.frequency is '5m'" in str(failed.value)


@pytest.mark.parametrize("symbol, price, expected", [
    ("000001.XSHE", 10.4567, 10.46),  # stock
    ("600000.XSHG", 10.4567, 10.46),
    ("510300.XSHG", 1.23456, 1.235),  # fund
    ("123001.XSHE", 101.23456, 101.23),  # convertible bond: 3 decimals only with the "SZ" suffix
    ("123001.SZ", 101.23456, 101.235),
])
def test_research_proxy_knows_the_engines_codes(symbol, price, expected):
    from lumora.mod.realtime.labtrade import LimitPolicy
    from qlquant.data_proxy import DataProxy
    assert LimitPolicy(symbol, price).get_vary_price() == expected
    if symbol.endswith(("XSHE", "XSHG")):
        assert DataProxy().instruments(symbol) is not None


def test_research_proxy_refuses_other_codes():
    from lumora.mod.quillo.research.labtrade import default_data_proxy
    for symbol in ["000001", "000001.XSHX", "00001.XSHE", None]:
        with pytest.raises(ValueError, match="unknown symbol"):
            default_data_proxy.instruments(symbol)
