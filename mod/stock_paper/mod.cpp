// The stock paper-trading mod: the stock simulation mod, then switched to simulated data,
// the paper event source, matching at the current bar's close and the volume limit.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::Sig;

namespace {

using pyhost::steal;

// The four module globals start_up needs, each read with get() at the call rather than at import;
// the capsule made from it below is passed to start_up as ctx.
struct State {
  pyhost::Global super, StockPaperMod, SimulateEventSource, MATCHING_TYPE;
};

// StockPaperMod.start_up(self, env, mod_config)
PyObject* start_up(PyObject* ctx, PyObject* const* args) {
  const State& st = pyhost::state_of<State>(ctx);
  py::handle self = args[0], env = args[1], mod_config = args[2];
  {
    // super(StockPaperMod, self).start_up(env, mod_config), so the parent set-up runs before any
    // of the switches below.
    py::object super_type = steal(st.super.get());
    py::object cls = steal(st.StockPaperMod.get());
    py::object base = pyhost::call(super_type, cls, self);
    pyhost::call_method(base, "start_up"_id, env, mod_config);
  }
  pyhost::call_method(pyhost::getattr(env, "data_proxy"_id), "set_simulate"_id);
  py::object set_event_source = pyhost::getattr(env, "set_event_source"_id);
  // SimulateEventSource(env) is made and given to env.set_event_source.
  py::object source = pyhost::call(steal(st.SimulateEventSource.get()), env);
  pyhost::call(set_event_source, source);
  // The broker is switched to MATCHING_TYPE.CURRENT_BAR_CLOSE, then its simulated volume limit is
  // turned on.
  py::object switcher = pyhost::getattr(pyhost::getattr(env, "broker"_id), "switcher_trade_type"_id);
  pyhost::call(switcher, pyhost::getattr(steal(st.MATCHING_TYPE.get()), "CURRENT_BAR_CLOSE"_id));
  pyhost::call_method(pyhost::getattr(env, "broker"_id), "switch_simulate_volume_limit"_id, Py_True);
  return Py_NewRef(Py_None);
}

}  // namespace

PYHOST_MODULE(mod, mod) {
  mod.from_import("lumora.mod.stock.mod", {"SimulationMod"});
  mod.from_import(".stock_event_source", {"SimulateEventSource"});
  mod.from_import("qlquant.const", {"MATCHING_TYPE"});

  // Read by name when used, so StockPaperMod can name the class that is built below.
  const auto [super, StockPaperMod, SimulateEventSource, MATCHING_TYPE] =
      mod.globals("super", "StockPaperMod", "SimulateEventSource", "MATCHING_TYPE");

  // The class's single base is SimulationMod, as imported into the module's namespace above.
  pyhost::ClassBuilder cls(mod, "StockPaperMod", py::make_tuple(pyhost::getattr(mod.module(), "SimulationMod"_id)));
  cls.raw_method("start_up", Sig("self, env, mod_config"), start_up,
                 pyhost::state_object(new State{super, StockPaperMod, SimulateEventSource, MATCHING_TYPE}));
  cls.build();
}
