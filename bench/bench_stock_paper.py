"""The stock paper-trading mod against the same mod written in plain Python: one start-up,
with the base start-up, the event source and the environment's members as cheap no-ops.

The base start-up, the environment's members and the event source are built-in no-ops, the
same objects on both sides (`callable` takes one argument of any kind, `globals` none, and
the base start-up is `slice` as a static method, which takes the two arguments of any
kind): a no-op written in Python would time the interpreter's inline call of a Python
function from Python code, which native code cannot take, rather than the mod's own work."""
import types

from harness import Row

import lumora.mod.stock_paper.mod as native_mod
from lumora.mod.stock.mod import SimulationMod
from qlquant.const import MATCHING_TYPE


SimulateEventSource = callable


class StockPaperMod(SimulationMod):
    def start_up(self, env, mod_config):
        super(StockPaperMod, self).start_up(env, mod_config)
        env.data_proxy.set_simulate()
        env.set_event_source(SimulateEventSource(env))
        env.broker.switcher_trade_type(MATCHING_TYPE.CURRENT_BAR_CLOSE)
        env.broker.switch_simulate_volume_limit(True)


def rows():
    SimulationMod.start_up = staticmethod(slice)   # on both sides
    native_mod.SimulateEventSource = SimulateEventSource
    env = types.SimpleNamespace(
        data_proxy=types.SimpleNamespace(set_simulate=globals), set_event_source=callable,
        broker=types.SimpleNamespace(switcher_trade_type=callable, switch_simulate_volume_limit=callable))
    native, python = native_mod.StockPaperMod(), StockPaperMod()
    return [
        Row("mod", "StockPaperMod.start_up", lambda: native.start_up(env, None),
            lambda: python.start_up(env, None), 1.3, number=10000),
    ]
