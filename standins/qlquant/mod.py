"""Stand-in for the engine's mod loader `qlquant.mod`.

The configuration section `mod` has one entry per mod: `enabled` (a mod runs only when
true), `priority` (lower starts first, default 100) and `lib`, "module:Class" of the mod.
Without `lib`, a name of `KNOWN_MODS` gives it; an entry with neither is a settings
section read by the engine itself (e.g. `realtime` with its `persist_path`) and starts no
mod. A mod is created without arguments and started with `start_up(env, mod_config)`,
its own entry passed as `mod_config`; `tear_down(success, exception)` is called when the
run ends, in reverse order, on mods that have it.
"""
import importlib

KNOWN_MODS = {
    "stock": "lumora.mod.stock.mod:SimulationMod",
    "stock_paper": "lumora.mod.stock_paper.mod:StockPaperMod",
}


def _load(lib):
    module, _, name = lib.partition(":")
    if not name:
        raise ValueError("mod lib must be 'module:Class', got %r" % (lib,))
    return getattr(importlib.import_module(module), name)


class ModHandler(object):
    def __init__(self):
        self._env = None
        self._mods = []

    def set_env(self, env):
        self._env = env

    def _enabled(self):
        section = self._env.config.get("mod") or {}
        entries = []
        for name, conf in section.items():
            lib = conf.get("lib") or KNOWN_MODS.get(name)
            if conf.get("enabled") and lib:
                entries.append((conf.get("priority", 100), name, lib, conf))
        return sorted(entries, key=lambda e: e[0])

    def start_up(self):
        if self._env is None:
            raise RuntimeError("ModHandler.set_env must be called before start_up")
        for _, name, lib, conf in self._enabled():
            mod = _load(lib)()
            mod.start_up(self._env, conf)
            self._mods.append(mod)
            self._env.mod_dict[name] = mod

    def tear_down(self, success=True, exception=None):
        for mod in reversed(self._mods):
            if hasattr(mod, "tear_down"):
                mod.tear_down(success, exception)
