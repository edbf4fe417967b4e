// The stock paper-trading mod: the stock simulation mod, then switched to simulated data,
// the paper event source, matching at the current bar's close and the volume limit.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using pyhost::Args;
using pyhost::Sig;

PYHOST_MODULE(mod, mod) {
  py::module_ m = mod.module();
  mod.from_import("lumora.mod.stock.mod", {"SimulationMod"});
  mod.from_import(".stock_event_source", {"SimulateEventSource"});
  mod.from_import("qlquant.const", {"MATCHING_TYPE"});

  const pyhost::Global super = mod.global("super");
  const pyhost::Global StockPaperMod = mod.global("StockPaperMod");
  const pyhost::Global SimulateEventSource = mod.global("SimulateEventSource");
  const pyhost::Global MATCHING_TYPE = mod.global("MATCHING_TYPE");

  pyhost::ClassBuilder cls(mod, "StockPaperMod", py::make_tuple(m.attr("SimulationMod")));
  cls.method("start_up", Sig("self, env, mod_config"),
             [super, StockPaperMod, SimulateEventSource, MATCHING_TYPE](const Args& a) {
               py::handle self = a[0], env = a[1], mod_config = a[2];
               super()(StockPaperMod(), self).attr("start_up")(env, mod_config);
               env.attr("data_proxy").attr("set_simulate")();
               py::object set_event_source = env.attr("set_event_source");
               set_event_source(SimulateEventSource()(env));
               py::object switcher = env.attr("broker").attr("switcher_trade_type");
               switcher(MATCHING_TYPE().attr("CURRENT_BAR_CLOSE"));
               env.attr("broker").attr("switch_simulate_volume_limit")(py::bool_(true));
               return py::none();
             });
  cls.build();
}
