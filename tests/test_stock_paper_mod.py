import inspect
import subprocess
import sys
import textwrap
import types

import pytest

from lumora.mod.stock.mod import SimulationMod
from lumora.mod.stock_paper import mod as paper_mod
from lumora.mod.stock_paper.mod import StockPaperMod
from lumora.mod.stock_paper.stock_event_source import SimulateEventSource
from qlquant.const import MATCHING_TYPE


class FakeEnv(object):
    """Records every operation the mod performs on the environment, in order."""

    def __init__(self, calls, fail_at=None):
        env = self

        class DataProxy(object):
            def set_simulate(self):
                calls.record("set_simulate")
                if fail_at == "set_simulate":
                    raise RuntimeError("no data")

        class Broker(object):
            def switcher_trade_type(self, matching_type):
                calls.record("switcher_trade_type", matching_type)

            def switch_simulate_volume_limit(self, flag):
                calls.record("switch_simulate_volume_limit", flag)

        self._calls = calls
        self.data_proxy = DataProxy()
        self._broker = Broker()
        self.env = env

    @property
    def broker(self):
        self._calls.record("env.broker")
        return self._broker

    def set_event_source(self, source):
        self._calls.record("set_event_source", source)


@pytest.fixture
def recorded(monkeypatch, calls):
    """The base start-up and the event source constructor, recording."""
    def base_start_up(self, env, mod_config):
        calls.record("base start_up", self, env, mod_config)
        return "base result"

    class Source(object):
        def __init__(self, env):
            calls.record("SimulateEventSource", env)
            self.env = env

    monkeypatch.setattr(SimulationMod, "start_up", base_start_up)
    monkeypatch.setattr(paper_mod, "SimulateEventSource", Source)
    return Source


def test_module_and_class_shape():
    assert StockPaperMod.__bases__ == (SimulationMod,)
    assert [k for k in vars(StockPaperMod) if not k.startswith("__")] == ["start_up"]
    assert StockPaperMod.__doc__ is None and "__init__" not in vars(StockPaperMod)
    assert str(inspect.signature(StockPaperMod.start_up)) == "(self, env, mod_config)"
    assert [k for k in vars(paper_mod) if not k.startswith("__")] == [
        "SimulationMod", "SimulateEventSource", "MATCHING_TYPE", "StockPaperMod"]
    assert paper_mod.SimulateEventSource is SimulateEventSource and paper_mod.MATCHING_TYPE is MATCHING_TYPE


@pytest.mark.parametrize("by_keyword", [False, True])
def test_start_up_order(recorded, calls, by_keyword):
    env, mod_config, mod = FakeEnv(calls), {"enabled": True}, StockPaperMod()
    result = mod.start_up(env=env, mod_config=mod_config) if by_keyword else mod.start_up(env, mod_config)
    assert result is None
    source = calls[2][1]
    assert calls[0] == ("base start_up", mod, env, mod_config)
    assert calls[0][2] is env and calls[0][3] is mod_config
    assert calls[1:] == [
        ("set_simulate",),
        ("SimulateEventSource", env),
        ("set_event_source", calls[3][1]),
        ("env.broker",), ("switcher_trade_type", MATCHING_TYPE.CURRENT_BAR_CLOSE),
        ("env.broker",), ("switch_simulate_volume_limit", True),
    ]
    assert isinstance(calls[3][1], recorded) and calls[3][1].env is env and source is env
    assert calls[-1][1] is True


@pytest.mark.parametrize("fail_at, done", [("base", []), ("set_simulate", ["base start_up", "set_simulate"])])
def test_nothing_caught(monkeypatch, recorded, calls, fail_at, done):
    if fail_at == "base":
        def failing(self, env, mod_config):
            raise KeyError("base failed")
        monkeypatch.setattr(SimulationMod, "start_up", failing)
    with pytest.raises((KeyError, RuntimeError)):
        StockPaperMod().start_up(FakeEnv(calls, fail_at), {})
    assert calls.names() == done


def test_class_made_by_base_metaclass():
    # A fresh interpreter, so the module loads against a base with a recording metaclass.
    script = textwrap.dedent("""
        import sys, types
        made = []
        class Meta(type):
            def __new__(mcls, name, bases, ns, **kw):
                made.append((name, [k for k in ns if not k.startswith("__")], ns.get("__module__")))
                return super().__new__(mcls, name, bases, ns)
        fake = types.ModuleType("lumora.mod.stock.mod")
        fake.SimulationMod = Meta("SimulationMod", (), {})
        import lumora.mod.stock
        sys.modules["lumora.mod.stock.mod"] = fake
        from lumora.mod.stock_paper.mod import StockPaperMod
        assert type(StockPaperMod) is Meta, type(StockPaperMod)
        print(made[-1])
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "('StockPaperMod', ['start_up'], 'lumora.mod.stock_paper.mod')"


def test_started_by_the_engine():
    from lumora.mod.quillo.simulate import SimulateService
    from qlquant.environment import Environment
    from qlquant.mod import ModHandler
    config = SimulateService(None, None, None, None).gen_mod_config({"base": {"frequency": "1m"}}, "stock", 5000)
    env = Environment(config)
    handler = ModHandler()
    handler.set_env(env)
    handler.start_up()
    assert isinstance(env.mod_dict["stock_paper"], StockPaperMod)
    assert env.data_proxy.simulate is True
    assert type(env.event_source) is SimulateEventSource and env.event_source.env is env
    assert env.broker.matching_type is MATCHING_TYPE.CURRENT_BAR_CLOSE and env.broker.volume_limit is True
    assert env.portfolio.cash == 5000


def test_base_start_up_found_as_super_finds_it(monkeypatch, recorded, calls):
    class Mixin(SimulationMod):
        def start_up(self, env, mod_config):
            calls.record("mixin start_up", env)

    class Combined(StockPaperMod, Mixin):   # the mixin comes after StockPaperMod in the order
        pass

    env = FakeEnv(calls)
    Combined().start_up(env, {})
    assert calls[0] == ("mixin start_up", env)

    calls.clear()   # a class method of the base is bound to the instance's own class
    monkeypatch.setattr(SimulationMod, "start_up", classmethod(lambda cls, env, cfg: calls.record("class", cls)))
    Sub = type("Sub", (StockPaperMod,), {})
    Sub().start_up(env, "cfg")
    assert calls[0] == ("class", Sub)

    calls.clear()
    monkeypatch.setattr(SimulationMod, "start_up", staticmethod(lambda env, cfg: calls.record("static", cfg)))
    StockPaperMod().start_up(env, "cfg")
    assert calls[0] == ("static", "cfg")

    calls.clear()
    seen = []

    def spy_super(cls, obj):
        seen.append(cls)
        return super(cls, obj)
    monkeypatch.setattr(paper_mod, "super", spy_super, raising=False)
    StockPaperMod().start_up(env, "cfg")
    assert seen == [StockPaperMod] and calls[0] == ("static", "cfg")

    with pytest.raises(TypeError):
        StockPaperMod.start_up(object(), env, {})   # super(): obj must be an instance of the class
