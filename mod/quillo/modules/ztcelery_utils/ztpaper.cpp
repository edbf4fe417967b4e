// Paper portfolio reader: rebuilds a throw-away engine environment, restores the
// portfolio (and broker) state a paper-trading run persisted, and reports its figures.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::Sig;

namespace {

const char* const kDoc =
    "实时读取simulate序列化信息获取数据\n"
    "    portfolio读取当前交易组合相关信息\n"
    "    ps:trade_logs交易日志将考虑像回测日志一样实时落库\n"
    "    ";

// Any failure of the look-up counts as absent, as the C API's HasAttr has it.
bool has_attr(py::handle o, py::handle name) { return PyObject_HasAttr(o.ptr(), name.ptr()) == 1; }

// A figure: self.portfolio.<name>, with the portfolio's attribute name as ctx.
PyObject* figure(PyObject* attr, PyObject* const* args) {
  // The reader arrives as args[0] and the interned attribute name as the ctx. Reading `portfolio`
  // goes through lazy_property, so whichever figure is read first builds the whole environment.
  PyObject* portfolio = PyObject_GetAttr(args[0], "portfolio"_id.ptr());
  if (!portfolio) return nullptr;
  // The portfolio reference is dropped either way; when the look-up fails, the null result and the
  // set Python error go back to the caller unchanged.
  PyObject* value = PyObject_GetAttr(portfolio, attr);
  Py_DECREF(portfolio);
  return value;
}

// datetime.datetime.now()
py::object now(const pyhost::Global& datetime) {
  // The `datetime` global is fetched at each call, not when the module loads.
  return pyhost::call_method(pyhost::getattr(datetime(), "datetime"_id), "now"_id);
}

}  // namespace

PYHOST_MODULE(ztpaper, mod) {
  mod.import("datetime");
  mod.from_import("qlquant.mod", {"ModHandler"});
  mod.from_import("qlquant.environment", {"Environment"});
  mod.from_import("qlquant.model.bar", {"BarMap"});
  mod.from_import("qlquant.utils.disk_persist_provider", {"DiskPersistProvider"});
  mod.from_import("lumora.mod.quillo.utils.wrap_utils", {"lazy_property"});
  mod.from_import("lumora.mod.quillo.simulate", {"SimulateService"});

  // Each of these globals is captured by the lambdas below and called with () at use to get its
  // current object, for example DiskPersistProvider().
  const auto [datetime, ModHandler, Environment, BarMap, DiskPersistProvider, lazy_property, SimulateService] =
      mod.globals("datetime", "ModHandler", "Environment", "BarMap", "DiskPersistProvider", "lazy_property", "SimulateService");

  pyhost::ClassBuilder cls(mod, "ZtPaper");
  cls.doc(kDoc);

  cls.method("__init__", Sig("self, stock_market, frequency, paper_id, capital_base, path"),
             [DiskPersistProvider](py::handle self, py::handle stock_market, py::handle frequency,
                                   py::handle paper_id, py::handle capital_base, py::handle path) {
               pyhost::setattr(self, "stock_market"_id, stock_market);
               pyhost::setattr(self, "frequency"_id, frequency);
               pyhost::setattr(self, "paper_id"_id, paper_id);
               pyhost::setattr(self, "capital_base"_id, capital_base);
               // `path` is used only to build the persistence provider. Nothing is loaded here:
               // the saved "portfolio" and "broker" states are read from cluster_conn only when
               // `portfolio` is first built.
               pyhost::setattr(self, "cluster_conn"_id, pyhost::call(DiskPersistProvider(), path));
             });

  // Built once per reader (lazy_property keeps it); nothing is caught.
  cls.decorated(
      "portfolio", lazy_property(), Sig("self"),
      [datetime, ModHandler, Environment, BarMap, SimulateService](py::handle self) {
        // Of this service, only map_frequncy and gen_mod_config are used below.
        py::object simu_server = pyhost::call(SimulateService(), Py_None, Py_None, Py_None, Py_None);
        py::object map_frequncy = pyhost::getattr(simu_server, "map_frequncy"_id);
        // The reader's frequency is translated through map_frequncy, so a frequency missing from
        // that mapping fails here, before any environment exists.
        py::object frequency = pyhost::getitem(map_frequncy, pyhost::getattr(self, "frequency"_id));
        py::object base = pyhost::steal(PyDict_New());
        pyhost::setitem(base, "frequency"_id, frequency);
        py::object config = pyhost::steal(PyDict_New());
        pyhost::setitem(config, "base"_id, base);
        py::object gen_mod_config = pyhost::getattr(simu_server, "gen_mod_config"_id);
        py::object market = pyhost::call_method(pyhost::getattr(self, "stock_market"_id), "lower"_id);
        // The configuration passed in is {"base": {"frequency": mapped}}, together with the
        // lower-cased market and capital_base.
        py::object full = pyhost::call(gen_mod_config, config, market, pyhost::getattr(self, "capital_base"_id));

        py::object env = pyhost::call(Environment(), full);
        py::object mod_handler = pyhost::call(ModHandler());
        pyhost::call_method(mod_handler, "set_env"_id, env);
        // Order matters: the environment must be set on the handler before start_up. The broker
        // read further down belongs to this environment.
        pyhost::call_method(mod_handler, "start_up"_id);

        // Wall-clock time when the portfolio is built. Since lazy_property keeps the result, the
        // bar map and env.calendar_dt stay at this moment for the reader's lifetime.
        py::object calendar_dt = now(datetime);
        py::object bar_map_type = BarMap();
        py::object data_proxy = pyhost::getattr(env, "data_proxy"_id);
        py::object engine_frequency =
            pyhost::getattr(pyhost::getattr(pyhost::getattr(env, "config"_id), "base"_id), "frequency"_id);
        // The frequency here is read back from env.config, not taken from self.
        py::object bar_dict = pyhost::call(bar_map_type, data_proxy, engine_frequency);
        pyhost::call_method(bar_dict, "update_dt"_id, calendar_dt);
        pyhost::call_method(env, "set_bar_dict"_id, bar_dict);
        pyhost::setattr(env, "calendar_dt"_id, calendar_dt);

        py::object com_obj = pyhost::call_method(pyhost::getattr(env, "broker"_id), "get_portfolio"_id);
        py::object cluster_conn = pyhost::getattr(self, "cluster_conn"_id);
        py::object state = pyhost::call_method(cluster_conn, "load"_id, "portfolio"_id);
        // When nothing was saved, the load gives None and the broker's portfolio keeps its initial
        // state.
        if (!state.is_none()) pyhost::call_method(com_obj, "set_state"_id, state);

        // Only a broker with set_state_conf gets its own saved state restored, and only in that
        // case is env.portfolio assigned.
        if (has_attr(pyhost::getattr(env, "broker"_id), "set_state_conf"_id)) {
          pyhost::setattr(env, "portfolio"_id, com_obj);
          py::object broker_state = pyhost::call_method(pyhost::getattr(self, "cluster_conn"_id), "load"_id, "broker"_id);
          if (!broker_state.is_none())
            pyhost::call_method(pyhost::getattr(env, "broker"_id), "set_state_conf"_id, broker_state);
        }
        return com_obj;
      });

  // The four figures, read from the live portfolio at each access.
  struct Figure {
    const char* name;
    const char* attr;
  };
  static const Figure kFigures[] = {{"total_asset_value", "total_value"},
                                    {"ending_cash", "available_cash"},
                                    {"market_value", "market_value"},
                                    {"profit_and_loss", "pnl"}};
  // Each property reads through `figure`; for example, profit_and_loss returns self.portfolio.pnl.
  for (const Figure& f : kFigures) cls.raw_property(f.name, figure, pyhost::borrow(pyhost::intern(f.attr)));

  // Each call builds a new list of dicts, one per record of every position, each stamped with the
  // same second-precision time.
  cls.property("positions", [datetime](py::handle self) {
    // The stamp comes first, before the portfolio is (possibly) built.
    py::object stamp = pyhost::call_method(now(datetime), "strftime"_id, "%Y-%m-%dT%H:%M:%S"_id);
    py::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
    py::object out = pyhost::steal(PyList_New(0));
    py::object positions = pyhost::getattr(pyhost::getattr(self, "portfolio"_id), "positions"_id);
    for (py::handle item : pyhost::call_method(positions, "items"_id)) {
      // Items that are not tuples are converted with tuple(); either form must hold exactly two
      // elements.
      py::object pair = PyTuple_Check(item.ptr()) ? pyhost::borrow(item.ptr())
                                                  : pyhost::steal(PySequence_Tuple(item.ptr()));  // key, position
      if (PyTuple_GET_SIZE(pair.ptr()) != 2)
        pyhost::raise(PyExc_ValueError, "expected (key, position) pairs from positions.items()");
      py::object records = pyhost::call_method(PyTuple_GET_ITEM(pair.ptr(), 1), "output_json"_id);
      for (py::handle element : records) {
        // dict() makes a new mapping from each record, so adding position_date does not change
        // what output_json returned.
        py::object record = pyhost::call(dict_type, element);
        pyhost::setitem(record, "position_date"_id, stamp);
        if (PyList_Append(out.ptr(), record.ptr()) < 0) throw py::error_already_set();
      }
    }
    return out;
  });

  // del_instance is called on the Environment class itself, not on the environment this reader
  // built.
  cls.method("__del__", Sig("self"), [Environment](py::handle) { pyhost::call_method(Environment(), "del_instance"_id); });

  // The class exists in the module only after this call; the methods and properties above are only
  // staged until then.
  cls.build();
}
