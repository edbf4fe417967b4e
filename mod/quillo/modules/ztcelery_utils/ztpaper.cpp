// Paper portfolio reader: rebuilds a throw-away engine environment, restores the
// portfolio (and broker) state a paper-trading run persisted, and reports its figures.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using pyhost::Args;
using pyhost::Sig;

namespace {

const char* const kDoc =
    "实时读取simulate序列化信息获取数据\n"
    "    portfolio读取当前交易组合相关信息\n"
    "    ps:trade_logs交易日志将考虑像回测日志一样实时落库\n"
    "    ";

// Any failure of the look-up counts as absent, as the C API's HasAttr has it.
bool has_attr(py::handle o, const char* name) { return PyObject_HasAttrString(o.ptr(), name) == 1; }

}  // namespace

PYHOST_MODULE(ztpaper, mod) {
  py::module_ m = mod.module();
  mod.import("datetime");
  mod.from_import("qlquant.mod", {"ModHandler"});
  mod.from_import("qlquant.environment", {"Environment"});
  mod.from_import("qlquant.model.bar", {"BarMap"});
  mod.from_import("qlquant.utils.disk_persist_provider", {"DiskPersistProvider"});
  mod.from_import("lumora.mod.quillo.utils.wrap_utils", {"lazy_property"});
  mod.from_import("lumora.mod.quillo.simulate", {"SimulateService"});

  const pyhost::Global datetime = mod.global("datetime");
  const pyhost::Global ModHandler = mod.global("ModHandler");
  const pyhost::Global Environment = mod.global("Environment");
  const pyhost::Global BarMap = mod.global("BarMap");
  const pyhost::Global DiskPersistProvider = mod.global("DiskPersistProvider");
  const pyhost::Global lazy_property = mod.global("lazy_property");
  const pyhost::Global SimulateService = mod.global("SimulateService");

  pyhost::ClassBuilder cls(mod, "ZtPaper");
  cls.doc(kDoc);

  cls.method("__init__", Sig("self, stock_market, frequency, paper_id, capital_base, path"),
             [DiskPersistProvider](const Args& a) {
               py::handle self = a[0];
               self.attr("stock_market") = a[1];
               self.attr("frequency") = a[2];
               self.attr("paper_id") = a[3];
               self.attr("capital_base") = a[4];
               self.attr("cluster_conn") = DiskPersistProvider()(a[5]);
               return py::none();
             });

  // Built once per reader (lazy_property keeps it); nothing is caught.
  cls.decorated(
      "portfolio", lazy_property(), Sig("self"),
      [datetime, ModHandler, Environment, BarMap, SimulateService](const Args& a) -> py::object {
        py::handle self = a[0];
        py::none none;
        py::object simu_server = SimulateService()(none, none, none, none);
        py::object frequency = simu_server.attr("map_frequncy")[self.attr("frequency")];
        py::dict base;
        base["frequency"] = frequency;
        py::dict config;
        config["base"] = base;
        py::object gen_mod_config = simu_server.attr("gen_mod_config");
        py::object market = self.attr("stock_market").attr("lower")();
        py::object full = gen_mod_config(config, market, self.attr("capital_base"));

        py::object env = Environment()(full);
        py::object mod_handler = ModHandler()();
        mod_handler.attr("set_env")(env);
        mod_handler.attr("start_up")();

        py::object calendar_dt = datetime().attr("datetime").attr("now")();
        py::object bar_map_type = BarMap();
        py::object bar_dict = bar_map_type(env.attr("data_proxy"), env.attr("config").attr("base").attr("frequency"));
        bar_dict.attr("update_dt")(calendar_dt);
        env.attr("set_bar_dict")(bar_dict);
        env.attr("calendar_dt") = calendar_dt;

        py::object com_obj = env.attr("broker").attr("get_portfolio")();
        py::object state = self.attr("cluster_conn").attr("load")("portfolio");
        if (!state.is_none()) com_obj.attr("set_state")(state);

        if (has_attr(env.attr("broker"), "set_state_conf")) {
          env.attr("portfolio") = com_obj;
          py::object broker_state = self.attr("cluster_conn").attr("load")("broker");
          if (!broker_state.is_none()) env.attr("broker").attr("set_state_conf")(broker_state);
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
  for (const Figure& f : kFigures) {
    const char* attr = f.attr;
    cls.property(f.name, [attr](const Args& a) -> py::object { return a[0].attr("portfolio").attr(attr); });
  }

  cls.property("positions", [datetime](const Args& a) -> py::object {
    // The stamp comes first, before the portfolio is (possibly) built.
    py::object stamp = datetime().attr("datetime").attr("now")().attr("strftime")("%Y-%m-%dT%H:%M:%S");
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    py::list out;
    py::object positions = a[0].attr("portfolio").attr("positions");
    for (py::handle item : positions.attr("items")()) {
      py::tuple pair(py::reinterpret_borrow<py::object>(item));  // key, position
      if (pair.size() != 2) pyhost::raise(PyExc_ValueError, "expected (key, position) pairs from positions.items()");
      py::object position = pair[1];
      for (py::handle element : position.attr("output_json")()) {
        py::object record = dict_type(element);
        record[py::str("position_date")] = stamp;
        out.append(record);
      }
    }
    return out;
  });

  cls.method("__del__", Sig("self"), [Environment](const Args&) {
    Environment().attr("del_instance")();
    return py::none();
  });

  cls.build();
}
