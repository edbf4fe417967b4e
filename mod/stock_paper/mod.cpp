// The stock paper-trading mod: the stock simulation mod, then switched to simulated data,
// the paper event source, matching at the current bar's close and the volume limit.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::Sig;

namespace {

using pyhost::steal;

// super(cls, self).<name>(a, b) as the host runs it when `super` is the built-in: the
// attribute is looked up in the classes after `cls` in type(self)'s order, bound as super
// binds it (a plain function gets self in front without a bound method being made) and
// called, without making the super object. Anything else goes through `super_`.
py::object super_call(py::handle super_, py::handle cls, py::handle self, py::handle name, py::handle a,
                      py::handle b) {
  if (super_.ptr() == reinterpret_cast<PyObject*>(&PySuper_Type) && PyType_Check(cls.ptr()) &&
      PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()))) {
    PyTypeObject* start = Py_TYPE(self.ptr());
    PyObject* mro = start->tp_mro;
    const Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
    for (++i; i < n; ++i) {
      PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
      PyObject* found = PyDict_GetItemWithError(dict, name.ptr());
      if (!found && PyErr_Occurred()) throw py::error_already_set();
      if (!found) continue;
      py::object keep = pyhost::borrow(found);  // a call may rebind the class attribute
      if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) return pyhost::call(keep, self, a, b);
      descrgetfunc get = Py_TYPE(found)->tp_descr_get;
      if (!get) return pyhost::call(keep, a, b);
      PyObject* obj = self.ptr() == reinterpret_cast<PyObject*>(start) ? nullptr : self.ptr();
      py::object bound = steal(get(found, obj, reinterpret_cast<PyObject*>(start)));
      return pyhost::call(bound, a, b);
    }
  }
  py::object base = pyhost::call(super_, cls, self);
  return pyhost::call_method(base, name, a, b);
}

struct State {
  pyhost::Global super, StockPaperMod, SimulateEventSource, MATCHING_TYPE;
};

// StockPaperMod.start_up(self, env, mod_config)
PyObject* start_up(PyObject* ctx, PyObject* const* args) {
  const State& st = pyhost::state_of<State>(ctx);
  py::handle self = args[0], env = args[1], mod_config = args[2];
  {
    py::object super_type = steal(st.super.get());
    py::object cls = steal(st.StockPaperMod.get());
    super_call(super_type, cls, self, "start_up"_id, env, mod_config);
  }
  pyhost::call_method(pyhost::getattr(env, "data_proxy"_id), "set_simulate"_id);
  py::object set_event_source = pyhost::getattr(env, "set_event_source"_id);
  py::object source = pyhost::call(steal(st.SimulateEventSource.get()), env);
  pyhost::call(set_event_source, source);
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

  const auto [super, StockPaperMod, SimulateEventSource, MATCHING_TYPE] =
      mod.globals("super", "StockPaperMod", "SimulateEventSource", "MATCHING_TYPE");

  pyhost::ClassBuilder cls(mod, "StockPaperMod", py::make_tuple(pyhost::getattr(mod.module(), "SimulationMod"_id)));
  cls.raw_method("start_up", Sig("self, env, mod_config"), start_up,
                 pyhost::state_object(new State{super, StockPaperMod, SimulateEventSource, MATCHING_TYPE}));
  cls.build();
}
