"""The live strategy service, driven by a virtual clock (see conftest.py)."""
import json
import os
import re
import subprocess
import sys
import textwrap
import traceback
import types

import pandas as pd
import pytest

import lumora.mod.realtime.realtime as rt
from lumora.mod.quillo.modules.ztcelery_utils.ztpaper import ZtPaper
from lumora.mod.quillo.utils import paths

T = pd.Timestamp
MISMATCH = "该策略原signal_mode与传入不匹配"


def make(name="alpha", market="STOCK", frequency="MINUTE", start="09:30:00", end="09:35:00", **kw):
    return rt.RealtimeService(market, frequency, pd.Timedelta(start), pd.Timedelta(end), name, "pass",
                              100000.0, None, **kw)


def attrs_text(svc):
    with open(svc.attrs.path) as f:
        return f.read()


def ordered(o):
    """A mapping as nested (key, value) lists, so that comparisons see the key order."""
    if isinstance(o, dict):
        return [(k, ordered(v)) for k, v in o.items()]
    return o


def record_runs(svc, clock, fail_at=None):
    """Replaces the service's run_one: notes (now, minute, stored recovery point)."""
    runs = []

    def run_one(dt, backtest):
        runs.append((clock.now, dt, svc.attrs.get("last_run_dt")))
        if fail_at is not None and dt == fail_at:
            raise ValueError("run failed at %s" % dt)

    svc.run_one = run_one
    return runs


def test_module_surface():
    names = [k for k in vars(rt) if not k.startswith("__")]
    assert names == ["os", "sys", "time", "json", "traceback", "pd", "basic_system_log", "ZtPaper", "User",
                     "get_user_id", "get_user_path", "WORK_DIR", "SimulateService", "main", "StatisticsMixin",
                     "JSONAttrs", "RealtimeService", "RunTime", "runtime_conf", "realtime_trade"]
    assert rt.RealtimeService.__bases__ == (rt.SimulateService, rt.StatisticsMixin)
    members = [k for k in vars(rt.RealtimeService) if k == "__init__" or not k.startswith("__")]
    assert members == ["__init__", "persist_path", "persist", "last_run_dt", "get_tradelogs", "get_task_async",
                       "run", "run_target", "run_one", "start"]
    assert [k for k in vars(rt.JSONAttrs) if k in ("__init__", "__getitem__", "__setitem__")
            or not k.startswith("__")] == ["__init__", "exists", "read", "get", "__getitem__", "__setitem__"]
    assert rt.__doc__ is None and rt.realtime_trade.__doc__ is None and rt.JSONAttrs.__doc__ is None


# ---------------------------------------------------------------- JSONAttrs

def test_jsonattrs_reads_and_rewrites_the_whole_file(tmp_path):
    a = rt.JSONAttrs(str(tmp_path / "__attrs__"))
    assert not a.exists and not (tmp_path / "__attrs__").exists()
    first = a.read()
    assert first == {} and a.read() is not first
    assert a.get("x") is None and a.get("x", 7) == 7
    with pytest.raises(KeyError):
        a["x"]

    a["b"] = 1
    a["a"] = "é"
    a["b"] = [True, None]
    assert (tmp_path / "__attrs__").read_text() == '{"b": [true, null], "a": "\\u00e9"}'
    assert a.exists and a["a"] == "é" and a.get("b") == [True, None]
    a.read()["b"] = 0  # a copy: the file is unchanged
    assert a["b"] == [True, None]

    # Another writer's change is seen at the next read; keys nobody here uses survive.
    (tmp_path / "__attrs__").write_text('{"other": 1, "b": 2}')
    a["c"] = 3
    assert (tmp_path / "__attrs__").read_text() == '{"other": 1, "b": 2, "c": 3}'
    assert sorted(os.listdir(tmp_path)) == ["__attrs__"]


def test_jsonattrs_bad_content_and_missing_directory(tmp_path):
    path = tmp_path / "__attrs__"
    path.write_text("")
    a = rt.JSONAttrs(str(path))
    for op in (a.read, lambda: a.get("x"), lambda: a["x"], lambda: a.__setitem__("x", 1)):
        with pytest.raises(ValueError):
            op()
    assert path.read_text() == ""

    gone = rt.JSONAttrs(str(tmp_path / "missing" / "__attrs__"))
    gone["x"] = 1  # dropped without error
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("content", ["", "{", '{"signal_mode": tru}'])
def test_undecodable_attribute_file_is_named_in_the_error(content):
    svc = make()
    with open(svc.attrs.path, "w") as f:
        f.write(content)
    for op in (svc.attrs.read, lambda: svc.attrs.get("x"), lambda: svc.attrs["x"],
               lambda: svc.attrs.__setitem__("x", 1), lambda: svc.last_run_dt, make):
        with pytest.raises(json.JSONDecodeError) as e:
            op()
        # The decoder's own error, its text led by the file; its fields as the decoder set them.
        assert str(e.value) == "%s: %s" % (svc.attrs.path, json.JSONDecodeError(e.value.msg, content, e.value.pos))
        assert e.value.doc == content
    assert attrs_text(svc) == content


def test_jsonattrs_replaces_the_file_atomically(tmp_path):
    path = tmp_path / "__attrs__"
    a = rt.JSONAttrs(str(path))
    a["keep"] = 1

    with pytest.raises(TypeError):
        a["bad"] = object()  # refused by the encoder before anything is written
    assert path.read_text() == '{"keep": 1}'
    # A writer killed between writing and renaming: see tests/test_policy.py.
    assert sorted(os.listdir(tmp_path)) == ["__attrs__"]


# ---------------------------------------------------------------- construction and state

def test_first_construction_creates_directory_and_attribute_file():
    assert not os.path.exists(paths.get_user_path("persist"))
    svc = make(trade_api="api", signal_mode=False)
    assert svc.persist_path == os.path.join(paths.get_user_path(), "persist", "alpha")
    assert os.path.isdir(svc.persist_path)
    assert svc.attrs.path == os.path.join(svc.persist_path, "__attrs__")
    assert attrs_text(svc) == '{"signal_mode": false}'
    assert (svc.name, svc.frequency, svc.source_code, svc.capital_base, svc.benchmark, svc.trade_api,
            svc.signal_mode) == ("alpha", "MINUTE", "pass", 100000.0, None, "api", False)
    assert (svc.stock_market, svc.start_time, svc.end_time) == ("STOCK", pd.Timedelta("09:30:00"),
                                                                 pd.Timedelta("09:35:00"))
    assert svc.last_run_dt is None
    assert isinstance(svc, rt.SimulateService) and isinstance(svc, rt.StatisticsMixin)


def test_construction_keeps_stored_members_and_order():
    svc = make()
    svc.attrs["last_run_dt"] = "2024-01-02 09:31:00"
    again = make()
    assert attrs_text(again) == '{"signal_mode": true, "last_run_dt": "2024-01-02 09:31:00"}'
    assert again.last_run_dt == T("2024-01-02 09:31:00")


@pytest.mark.parametrize("stored, passed", [
    ('{"signal_mode": true}', False),
    ('{"signal_mode": true}', 1),
    ('{"signal_mode": false}', True),
    ('{"signal_mode": false}', 0),
    ('{"last_run_dt": "2024-01-02 09:31:00"}', False),
    ('{}', 1),
])
def test_signal_mode_guard_is_an_identity_test(stored, passed):
    svc = make()
    with open(svc.attrs.path, "w") as f:
        f.write(stored)
    with pytest.raises(AssertionError) as e:
        make(signal_mode=passed)
    assert e.value.args == (MISMATCH,)
    assert attrs_text(svc) == stored


def test_a_file_without_signal_mode_passes_for_true_only():
    svc = make()
    with open(svc.attrs.path, "w") as f:
        f.write('{"x": 1}')
    make(signal_mode=True)
    assert attrs_text(svc) == '{"x": 1, "signal_mode": true}'


def test_guard_is_off_when_assertions_are_disabled(fresh_user):
    script = textwrap.dedent("""
        import pandas as pd
        import lumora.mod.realtime.realtime as rt
        from lumora.mod.quillo.utils import paths
        paths.User.user_id = %r
        args = ("STOCK", "MINUTE", pd.Timedelta("09:30:00"), pd.Timedelta("09:35:00"), "opt", "", 1.0, None)
        rt.RealtimeService(*args, signal_mode=True)
        svc = rt.RealtimeService(*args, signal_mode=0)
        print(open(svc.attrs.path).read())
    """ % (fresh_user + "o",))
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == '{"signal_mode": 0}'


@pytest.mark.parametrize("name, error", [("", ValueError), (".", ValueError), ("..", ValueError),
                                         ("a/b", ValueError), ("../up", ValueError), ("/abs", ValueError),
                                         ("a\0b", ValueError), (7, TypeError), (None, TypeError)])
def test_strategy_name_must_be_one_plain_component(name, error):
    with pytest.raises(error, match="plain path component|must be text|not NoneType|not int"):
        make(name=name)
    assert not os.path.exists(paths.get_user_path("persist"))


def test_last_run_dt_follows_the_file():
    svc = make()
    assert svc.last_run_dt is None
    svc.attrs["last_run_dt"] = "2024-01-02 09:31:00"
    assert svc.last_run_dt == T("2024-01-02 09:31:00") and isinstance(svc.last_run_dt, pd.Timestamp)
    os.remove(svc.attrs.path)
    assert svc.last_run_dt is None
    svc.attrs["last_run_dt"] = "not a time"
    with pytest.raises(ValueError):
        svc.last_run_dt
    assert rt.RealtimeService.last_run_dt.__doc__ == "上次运行时间"


def test_get_tradelogs_sorts_and_bounds():
    svc = make()
    lines = [{"dt": "2024-01-02 10:00:00", "n": 1}, {"dt": "2024-01-02 09:31:00", "n": 2},
             {"dt": "2024-01-02 10:00:00", "n": 3}, {"dt": "2024-01-03 09:31:00", "n": 4}]
    with open(os.path.join(svc.persist_path, "trade_logs"), "w") as f:
        f.write("".join(json.dumps(x) + "\n" for x in lines))

    def ns(**kw):
        return [x["n"] for x in svc.get_tradelogs(**kw)]

    assert ns() == [2, 1, 3, 4]
    assert ns(start_time="", end_time=None) == [2, 1, 3, 4]
    assert ns(start_time="2024-01-02 09:31", end_time=T("2024-01-02 09:31")) == [2]
    assert ns(start_time="2024-01-02 10:00") == [1, 3, 4]
    assert ns(end_time="2024-01-02 10:00:00") == [2, 1, 3]
    first = svc.get_tradelogs()[0]
    assert first == {"dt": T("2024-01-02 09:31:00"), "n": 2} and isinstance(first["dt"], pd.Timestamp)

    with open(os.path.join(svc.persist_path, "trade_logs"), "a") as f:
        f.write("\n")
    with pytest.raises(json.JSONDecodeError, match=r"^%s, line 5: Expecting value$"
                       % re.escape(os.path.join(svc.persist_path, "trade_logs"))):
        svc.get_tradelogs()
    with pytest.raises(FileNotFoundError):
        make(name="beta").get_tradelogs()


def test_persist_is_a_new_reader_at_every_access(monkeypatch):
    svc = make()
    a, b = svc.persist, svc.persist
    assert isinstance(a, ZtPaper) and a is not b
    seen = []
    monkeypatch.setattr(rt, "ZtPaper", lambda *args, **kw: seen.append((args, kw)))
    svc.persist
    assert seen == [(("STOCK", "MINUTE", "alpha", 100000.0, svc.persist_path), {})]


def test_runtime_selects_user_directory_and_leaves_to_work_dir(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != ""])
    ctx = rt.RunTime("someone")
    assert paths.User.user_id == "someone" and vars(ctx) == {}
    with ctx as bound:
        assert bound is None
        assert os.getcwd() == os.path.realpath(paths.get_user_path())
        assert sys.path[0] == ""
    assert os.getcwd() == os.path.realpath(paths.WORK_DIR)
    with pytest.raises(KeyError):
        with rt.RunTime("someone"):
            raise KeyError("inside")
    assert os.getcwd() == os.path.realpath(paths.WORK_DIR)
    assert sys.path.count("") == 1 and paths.User.user_id == "someone"


# ---------------------------------------------------------------- one scheduled run

@pytest.fixture
def engine(monkeypatch, clock):
    """Fake simulation entry: records the calls and what was stored when the run began."""
    calls = []

    def run(config, **kw):
        calls.append(("run", config, kw, engine.svc.attrs.get("last_run_dt")))
        clock.advance(seconds=engine.takes)
        if engine.error is not None:
            raise engine.error

    engine = types.SimpleNamespace(calls=calls, takes=10, error=None, svc=None)
    monkeypatch.setattr(rt, "main", types.SimpleNamespace(run=run))

    def attach(svc):
        engine.svc = svc

        def gen_mod_config(*args, **kw):
            calls.append(("gen_mod_config", args, kw))
            return {"generated": args[0]}

        svc.gen_mod_config = gen_mod_config
        return svc

    engine.attach = attach
    return engine


def test_run_one_builds_the_configuration_and_records_the_run(engine, syslog, clock):
    svc = engine.attach(make(trade_api="api", signal_mode=False))
    svc.benchmark = "000300.XSHG"
    dt = T("2024-01-02 10:00:00")
    task = svc.get_task_async(dt)
    assert ordered(task) == [("_id", "alpha"), ("user_id", paths.get_user_id()),
                             ("benchmark", "000300.XSHG"), ("non_init", True)]
    assert svc.attrs["last_run_dt"] == "2024-01-02 10:00:00"

    clock.set("2024-01-02 10:01:30")
    svc.run_one(dt, task)
    assert task == {"benchmark": "000300.XSHG", "non_init": True}

    (_, args, kw), (_, generated, run_kw, stored) = engine.calls
    config = args[0]
    assert ordered(config) == [
        ("base", [("frequency", "1m"), ("start_date", dt), ("end_date", dt), ("benchmark", "000300.XSHG"),
                  ("current_dt", dt), ("resume_mode", True), ("persist", True),
                  ("persist_mode", "on_normal_exit")]),
        ("extra", [("force_run_init_when_pt_resume", True)]),
        ("mod", [("quillo", [("enable_tradefeed", False)]),
                 ("realtime", [("enabled", True), ("priority", 110), ("persist_path", svc.persist_path),
                               ("trade_api", "api"), ("signal_mode", False)])])]
    assert config["base"]["start_date"] is dt and config["base"]["current_dt"] is dt
    assert args[1:] == ("stock", 100000.0) and kw == {"source_code": "pass"}
    assert generated == {"generated": config} and run_kw == {"source_code": "pass"}
    assert stored == "2024-01-02 10:00:00"

    user = paths.get_user_id()
    assert syslog.lines[:2] == [("info", "start run realtime(alpha, 2024-01-02 10:00:00, %s)" % user),
                                ("info", "end run realtime(alpha, 2024-01-02 10:00:00, %s)" % user)]
    kind, text, extra = syslog.lines[2]
    assert (kind, text, len(syslog.lines)) == ("record", "realtime_run_time_delta", 3)
    assert ordered(extra) == [("run_delta", 100.0), ("run_target_dt", "2024-01-02 10:00:00"),
                              ("run_end_dt", "2024-01-02 10:01:40"), ("backtest_id", "alpha"),
                              ("usetime", 10.0), ("user_id", user), ("market", "STOCK"),
                              ("frequency", "MINUTE"), ("status", "success")]

    assert svc.get_task_async(T("2024-01-02 10:01:00"))["non_init"] is False


def test_failed_run_is_logged_recorded_and_raised(engine, syslog, clock):
    svc = engine.attach(make())
    engine.error = ValueError("engine broke")
    dt = T("2024-01-02 10:00:00")
    clock.set(dt)
    with pytest.raises(ValueError, match="engine broke") as e:
        svc.run_one(dt, svc.get_task_async(dt))
    assert e.value is engine.error
    assert svc.last_run_dt == dt
    kinds = [line[0] for line in syslog.lines]
    assert kinds == ["info", "info", "warn", "record"]
    assert syslog.lines[1][1].startswith("fail run realtime(alpha, 2024-01-02 10:00:00, ")
    assert "Traceback" in syslog.lines[2][1] and "ValueError: engine broke" in syslog.lines[2][1]
    assert syslog.lines[3][2]["status"] == "fail" and syslog.lines[3][2]["usetime"] == 10.0


def test_failure_in_native_code_is_logged_with_its_traceback(engine, syslog):
    svc = engine.attach(make())
    with pytest.raises(KeyError) as e:
        svc.run_one(T("2024-01-02 10:00"), {"_id": "a", "user_id": 1})  # no non_init: raised natively
    warning = syslog.lines[2]
    assert warning[0] == "warn" and warning[1].startswith("Traceback (most recent call last):\n")
    assert 'realtime.cpp", line ' in warning[1] and ", in RealtimeService.run_one\n" in warning[1]
    assert warning[1].endswith("KeyError: 'non_init'\n")
    # Leaving the method adds no second entry for it.
    entries = traceback.format_tb(e.value.__traceback__)
    assert sum("in RealtimeService.run_one" in x for x in entries) == 1


def test_run_one_task_edge_cases(engine, syslog):
    svc = engine.attach(make())
    dt = T("2024-01-02 10:00:00")
    with pytest.raises(KeyError):
        svc.run_one(dt, {"user_id": 1, "benchmark": None, "non_init": True})
    assert syslog.lines == []

    with pytest.raises(KeyError):
        svc.run_one(dt, {"_id": 42, "user_id": 7})
    assert syslog.lines[-1][2]["status"] == "fail" and engine.calls == []

    svc.run_one(dt, {"_id": 42, "user_id": 7, "non_init": False})
    assert syslog.lines[-2] == ("info", "end run realtime(42, 2024-01-02 10:00:00, 7)")
    extra = syslog.lines[-1][2]
    assert (extra["backtest_id"], extra["user_id"], extra["status"]) == ("42", 7, "success")
    assert engine.calls[0][1][0]["base"]["benchmark"] is None

    # The record carries the host's text form of any id, bytes included.
    svc.run_one(dt, {"_id": b"raw", "user_id": 7, "non_init": False})
    assert syslog.lines[-1][2]["backtest_id"] == "b'raw'"


def test_a_failing_failure_path_leaves_the_start_status(engine, syslog, monkeypatch):
    svc = engine.attach(make())
    engine.error = ValueError("engine broke")
    info = syslog.info

    def picky_info(text, extra=None):
        if text.startswith("fail run"):
            raise OSError("log full")
        info(text, extra)

    monkeypatch.setattr(syslog, "info", picky_info)
    with pytest.raises(OSError, match="log full"):
        svc.run_one(T("2024-01-02 10:00"), {"_id": "a", "user_id": 1, "non_init": True})
    assert [line[0] for line in syslog.lines] == ["info", "record"]
    assert syslog.lines[-1][2]["status"] == "start"


# ---------------------------------------------------------------- scheduling loops

def test_run_polls_until_the_window_opens_then_steps(clock, syslog):
    svc = make(start="09:30:00", end="09:33:00")
    runs = record_runs(svc, clock)
    clock.set("2024-01-02 09:29:57.500")
    assert svc.run("now") is False
    assert syslog.lines == [("info", "start listen realtime service.")]
    assert runs == [(T("2024-01-02 09:30:00.5"), T("2024-01-02 09:30"), "2024-01-02 09:30:00"),
                    (T("2024-01-02 09:31"), T("2024-01-02 09:31"), "2024-01-02 09:31:00"),
                    (T("2024-01-02 09:32"), T("2024-01-02 09:32"), "2024-01-02 09:32:00"),
                    (T("2024-01-02 09:33"), T("2024-01-02 09:33"), "2024-01-02 09:33:00")]
    assert clock.sleeps == [1, 1, 1, 59.5, 60, 60, 60]
    assert svc.last_run_dt == T("2024-01-02 09:33")


def test_run_in_the_window_steps_by_time_delta_and_stops_on_failure(clock):
    svc = make(start="09:30:00", end="15:00:00")
    runs = record_runs(svc, clock, fail_at=T("2024-01-02 10:17"))
    svc.time_delta = pd.Timedelta(minutes=1)
    clock.set("2024-01-02 10:15:42")
    with pytest.raises(ValueError, match="run failed"):
        svc.run("now")
    assert [r[1] for r in runs] == [T("2024-01-02 10:15"), T("2024-01-02 10:16"), T("2024-01-02 10:17")]
    assert clock.sleeps == [18.0, 60.0]
    assert svc.last_run_dt == T("2024-01-02 10:17")


def test_run_sleep_forms(clock):
    svc = make(start="09:30:00", end="09:32:00")
    svc.time_delta = pd.Timedelta(minutes=2)
    clock.set("2024-01-02 09:30:00")
    takes = iter([pd.Timedelta(minutes=2), pd.Timedelta(minutes=3)])

    def run_one(dt, backtest):
        clock.now = clock.now + next(takes)

    svc.run_one = run_one
    assert svc.run("now") is False
    # now == next step: a zero from the subtraction; now past it: sleep(0)
    assert [(s, type(s)) for s in clock.sleeps] == [(0.0, float), (0, int)]


def test_run_catches_up_past_days_and_skips_non_trading_days(clock):
    svc = make(start="09:30:00", end="09:32:00")
    runs = record_runs(svc, clock)
    checked = []
    real = svc._is_trading_day
    svc._is_trading_day = lambda ts: checked.append(ts) or real(ts)
    clock.set("2024-01-08 09:30:30")  # Monday
    assert svc.run(T("2024-01-05 09:31")) is False  # Friday
    assert [r[1] for r in runs] == [T("2024-01-05 09:31"), T("2024-01-05 09:32"), T("2024-01-08 09:30"),
                                    T("2024-01-08 09:31"), T("2024-01-08 09:32")]
    assert checked == [T("2024-01-05"), T("2024-01-06"), T("2024-01-07"), T("2024-01-08")]
    assert clock.sleeps == [0, 0, 30.0, 60.0, 60.0]


@pytest.mark.parametrize("now, recover", [
    ("2024-01-02 10:00", T("2024-01-03 09:30")),  # recovery date after today
    ("2024-01-02 10:00", T("2024-01-02 09:40")),  # after today's window end
])
def test_run_with_nothing_to_do(clock, now, recover):
    svc = make(start="09:30:00", end="09:35:00")
    runs = record_runs(svc, clock)
    clock.set(now)
    assert svc.run(recover) is False and svc.run_target([pd.Timedelta("09:31:00")], recover) is False
    assert runs == [] and clock.sleeps == []


def test_run_stops_the_day_at_a_step_into_a_non_trading_day(clock):
    svc = make(start="23:58:00", end="1 days 00:01:00")
    runs = record_runs(svc, clock)
    clock.set("2024-01-05 23:57:59")  # Friday night
    assert svc.run("now") is False
    assert [r[1] for r in runs] == [T("2024-01-05 23:58"), T("2024-01-05 23:59")]
    assert clock.sleeps == [1, 60.0]


def test_run_target_runs_only_listed_whole_minutes(clock):
    svc = make(start="09:30:00", end="09:35:00")
    svc.time_delta = pd.Timedelta(minutes=5)  # not used: the target loop wakes every minute
    runs = record_runs(svc, clock)
    clock.set("2024-01-02 09:30:00")
    targets = [pd.Timedelta(t) for t in ("08:00:00", "09:34:00", "09:31:00", "09:33:30", "09:40:00")]
    assert svc.run_target(targets, "now") is False
    assert [(r[0], r[1]) for r in runs] == [(T("2024-01-02 09:31"), T("2024-01-02 09:31")),
                                            (T("2024-01-02 09:34"), T("2024-01-02 09:34"))]
    assert clock.sleeps == [60.0] * 6


def test_loop_docstrings():
    assert rt.RealtimeService.run.__doc__ == "主入口：按照frequency递增遍历触发"
    assert rt.RealtimeService.run_target.__doc__ == "主入口：只运行触发指定的时间点"
    assert rt.RealtimeService.get_task_async.__doc__ == "每次获取一个任务"
    assert rt.RealtimeService.__doc__ == "只能当天运行，运行完指定时间就退出\n    "


# ---------------------------------------------------------------- start: the recovery point

@pytest.fixture
def loops():
    def attach(svc):
        seen = []
        svc.run = lambda recover_dt: seen.append(("run", recover_dt)) or "dropped"
        svc.run_target = lambda target_time, recover_dt: seen.append(("run_target", target_time, recover_dt))
        return seen
    return attach


@pytest.mark.parametrize("stored, recover_dt, expected", [
    ("2024-01-02 09:31:00", True, T("2024-01-02 09:32:00")),
    (None, True, "now"),
    ("2024-01-02 09:31:00", False, "now"),
    ("2024-01-02 09:31:00", 1, T(1)),
    ("2024-01-02 09:31:00", "2024-01-02 10:00", T("2024-01-02 10:00")),
])
def test_start_resolves_the_recovery_point(clock, loops, stored, recover_dt, expected):
    svc = make()
    if stored:
        svc.attrs["last_run_dt"] = stored
    seen = loops(svc)
    assert svc.start([], recover_dt) is svc
    assert seen == [("run", expected)] and type(seen[0][1]) is type(expected)


def test_start_picks_the_loop_by_truth_value(clock, loops):
    svc = make()
    seen = loops(svc)
    targets = [pd.Timedelta("09:31:00")]
    svc.start(targets)
    svc.start(None)
    assert seen == [("run_target", targets, "now"), ("run", "now")]
    with pytest.raises(ValueError):
        svc.start([], "not a date")


@pytest.mark.parametrize("market, frequency, now, stored, expected", [
    ("STOCK", "DAILY", "2024-01-02 09:27", None, ["04:00", "09:00", "09:01", "09:26"]),
    ("STOCK", "DAILY", "2024-01-02 09:45", None, ["04:00", "09:00", "09:01", "09:26"]),
    ("STOCK", "DAILY", "2024-01-02 08:59", None, ["04:00"]),
    ("FUTURES", "DAILY", "2024-01-02 20:00", None, ["04:00", "08:30", "09:00", "09:01", "09:26"]),
    ("STKFUS", "DAILY", "2024-01-02 20:00", None, ["04:00", "08:30", "09:00", "09:01", "09:26"]),
    ("FUND", "DAILY", "2024-01-02 10:00", None, ["09:00"]),
    ("STOCK", "MINUTE", "2024-01-02 10:00", None, ["04:00", "09:00", "09:01", "09:26"]),
    ("STOCK", "DAILY", "2024-01-02 10:00", "2024-01-02 04:00:00", []),
    ("STOCK", "DAILY", "2024-01-02 10:00", "2024-01-02 00:00:00", []),
    ("STOCK", "DAILY", "2024-01-02 10:00", "2024-01-01 15:30:00", ["04:00", "09:00", "09:01", "09:26"]),
    ("STOCK", "DAILY", "2024-01-06 10:00", None, ["04:00", "09:00", "09:01", "09:26"]),  # a Saturday
])
def test_start_today_catches_up_the_morning(clock, loops, market, frequency, now, stored, expected):
    svc = make(market=market, frequency=frequency)
    if stored:
        svc.attrs["last_run_dt"] = stored
    runs = record_runs(svc, clock)
    seen = loops(svc)
    clock.set(now)
    day = now[:10]
    assert svc.start([], "today") is svc
    times = [T(day + " " + t) for t in expected]
    assert [(r[1], r[2]) for r in runs] == [(t, str(t)) for t in times]
    assert seen == [("run", "now")]


def test_start_today_stops_at_a_failed_catch_up_run(clock, loops):
    svc = make()
    runs = record_runs(svc, clock, fail_at=T("2024-01-02 09:00"))
    seen = loops(svc)
    clock.set("2024-01-02 09:45")
    with pytest.raises(ValueError, match="run failed"):
        svc.start([pd.Timedelta("09:31:00")], "today")
    assert [r[1] for r in runs] == [T("2024-01-02 04:00"), T("2024-01-02 09:00")]
    assert seen == [] and svc.last_run_dt == T("2024-01-02 09:00")


# ---------------------------------------------------------------- realtime_trade and the table

def test_schedule_table():
    stock = ["04:00:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00", "15:30:00"]
    fut = ["04:00:00", "08:30:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00",
           "15:30:00", "20:30:00", "21:01:00"]
    expected = {
        "STOCK": {"DAILY": ["04:00:00", "15:30:00", stock], "MINUTE": ["04:00:00", "15:30:00", []]},
        "FUTURES": {"DAILY": ["04:00:00", "21:01:00", fut], "MINUTE": ["04:00:00", "21:01:00", []]},
        "STKFUS": {"DAILY": ["04:00:00", "21:01:00", fut], "MINUTE": ["04:00:00", "21:01:00", []]},
        "FUND": {"DAILY": ["09:00:00", "15:30:00", ["09:00:00", "09:31:00", "15:15:00", "15:30:00"]]},
    }
    conf = rt.runtime_conf
    assert ordered(conf) == ordered(expected)
    lists = [e for m in conf.values() for e in m.values()]
    lists += [e[2] for e in lists]
    assert len({id(x) for x in lists}) == len(lists)


@pytest.fixture
def spy_service(monkeypatch):
    """RealtimeService as bound in the module, with `start` recorded instead of run."""
    started = []

    class Spy(rt.RealtimeService):
        def start(self, target_time, recover_dt=False):
            started.append((target_time, recover_dt))
            return self

    monkeypatch.setattr(rt, "RealtimeService", Spy)
    return started


def test_realtime_trade_builds_and_starts_the_service(spy_service):
    svc = rt.realtime_trade("STOCK", "MINUTE", name="m", source_code="", capital_base=1.0, benchmark=None)
    assert (svc.start_time, svc.end_time) == (pd.Timedelta("04:00:00"), pd.Timedelta("15:30:00"))
    assert spy_service == [([], False)]
    svc = rt.realtime_trade(stock_market="STKFUS", recover_dt=True, name="d", source_code="", capital_base=1.0,
                            benchmark="b", signal_mode=False, trade_api="api")
    targets, recover = spy_service[1]
    assert targets == [pd.Timedelta(t) for t in rt.runtime_conf["FUTURES"]["DAILY"][2]] and recover is True
    assert (svc.end_time, svc.signal_mode, svc.trade_api) == (pd.Timedelta("21:01:00"), False, "api")


def test_realtime_trade_dry_run_and_argument_errors(spy_service):
    svc = rt.realtime_trade(dry_run=1, recover_dt=object(), name="dry", source_code="", capital_base=1.0,
                            benchmark=None)
    assert spy_service == [] and os.path.isfile(svc.attrs.path)
    # The class as bound in the module at the call (here the spy), worded as the host words it.
    with pytest.raises(TypeError, match=r"test_realtime\.spy_service\.<locals>\.Spy\(\) got multiple "
                                        r"values for keyword argument 'start_time'$"):
        rt.realtime_trade(dry_run=True, start_time=pd.Timedelta(0), name="x", source_code="", capital_base=1.0,
                          benchmark=None)
    with pytest.raises(TypeError):
        rt.realtime_trade()
    with pytest.raises(TypeError, match=r"^realtime_trade\(\) takes from 0 to 4 positional arguments but 5 were "
                                        r"given$"):
        rt.realtime_trade("STOCK", "DAILY", True, False, "fifth")
    assert rt.realtime_trade.__defaults__ == ("STOCK", "DAILY", False, False)
    assert not os.path.exists(paths.get_user_path("persist/x"))


@pytest.mark.parametrize("market, frequency", [("FUND", "MINUTE"), ("STOCK", "TICK"), ("METAL", "DAILY"),
                                               ("FOREX", "DAILY"), ("TICK", "DAILY"), ("stock", "DAILY")])
def test_realtime_trade_refuses_what_the_table_lacks(market, frequency):
    with pytest.raises(KeyError):
        rt.realtime_trade(market, frequency, dry_run=True, name="k", source_code="", capital_base=1.0,
                          benchmark=None)
    assert not os.path.exists(paths.get_user_path("persist"))


def test_schedule_table_is_looked_up_at_each_call(monkeypatch, clock, loops):
    monkeypatch.setattr(rt, "runtime_conf", {"STOCK": {"X": ["01:00:00", "02:00:00", ["01:30:00"]],
                                                       "DAILY": ["00:00:00", "00:00:00", ["08:00:00"]]}})
    svc = rt.realtime_trade("STOCK", "X", dry_run=True, name="c", source_code="", capital_base=1.0, benchmark=None)
    assert (svc.start_time, svc.end_time) == (pd.Timedelta("01:00:00"), pd.Timedelta("02:00:00"))
    runs = record_runs(svc, clock)
    loops(svc)
    svc.start([], "today")
    assert [r[1] for r in runs] == [T("2024-01-02 08:00")]


# ---------------------------------------------------------------- end to end

STRATEGY = """
def init(context):
    context.bought = 0

def handle_bar(context, bar_dict):
    if context.bought < 2:
        order_shares("000001.XSHE", 100)
        context.bought += 1
"""


def test_minute_strategy_runs_live_and_leaves_its_state(clock):
    clock.set("2024-01-02 14:57:30")
    svc = rt.realtime_trade("STOCK", "MINUTE", name="e2e", source_code=STRATEGY, capital_base=100000.0,
                            benchmark=None)
    assert isinstance(svc, rt.RealtimeService)
    assert svc.last_run_dt == T("2024-01-02 15:30:00")
    assert clock.now == T("2024-01-02 15:31:00")

    logs = svc.get_tradelogs()
    assert [x["dt"] for x in logs] == [T("2024-01-02 14:57"), T("2024-01-02 14:58")]
    assert svc.get_tradelogs(start_time="2024-01-02 14:58") == logs[1:]

    paper = svc.persist
    assert paper.positions and sum(p["quantity"] for p in paper.positions) == 200
    assert paper.ending_cash < 100000.0
    assert paper.total_asset_value == pytest.approx(paper.ending_cash + paper.market_value)
    assert svc.persist is not paper


@pytest.mark.parametrize("body, line", [
    ("    x = 0\n    context.ratio = 1 / x\n", 3),
    # the failure inside the engine's own function: the strategy's call is the line shown
    ("    order_shares('no such code', 100)\n", 2),
], ids=["own line", "engine call"])
def test_failing_strategy_shows_its_line_to_the_caller(syslog, capsys, body, line):
    source = "def handle_bar(context, bar_dict):\n" + body
    text = source.splitlines()[line - 1].strip()
    svc = rt.RealtimeService("STOCK", "MINUTE", pd.Timedelta("09:30:00"), pd.Timedelta("15:00:00"), "broken",
                             source, 100000.0, None)
    dt = T("2025-01-06 09:31")
    with pytest.raises(Exception) as failed:
        svc.run_one(dt, svc.get_task_async(dt))
    # the interpreter's own printer, which an uncaught exception goes to
    sys.__excepthook__(failed.type, failed.value, failed.tb)
    shown = capsys.readouterr().err
    assert 'File "<strategy broken>", line %d, in handle_bar\n' % line in shown
    assert "<strategy broken>, line %d, in handle_bar: %s\n" % (line, text) in shown
    # the warning record of the run has the line under its frame
    warned = [entry[1] for entry in syslog.lines if entry[0] == "warn"]
    assert len(warned) == 1
    assert 'File "<strategy broken>", line %d, in handle_bar\n    %s\n' % (line, text) in warned[0]
