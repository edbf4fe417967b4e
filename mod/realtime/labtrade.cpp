// The research-side door to a live run, with the order-price policies of research trading.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace py::literals;
using pyhost::Args;
using pyhost::Global;
using pyhost::Sig;

PYHOST_MODULE(labtrade, mod) {
  py::module_ m = mod.module();
  mod.from_import("qlquant.environment", {"Environment"});
  mod.from_import("qlquant.utils.logger", {"user_system_log"});
  mod.from_import("lumora.mod.realtime.realtime", {"realtime_trade"});
  py::object OrderPolicy = mod.from_import("lumora.mod.realtime.trade_proxy", {"OrderPolicy"})[0];
  mod.from_import("lumora.mod.quillo.utils.pyvalid", {"accepts", "DateValidator"});
  mod.from_import("lumora.mod.quillo.research.labtrade", {"default_data_proxy"});
  const Global Environment(m, "Environment"), user_system_log(m, "user_system_log"),
      realtime_trade(m, "realtime_trade"), accepts(m, "accepts"), DateValidator(m, "DateValidator"),
      default_data_proxy(m, "default_data_proxy"), round(m, "round");

  // ---- Order-price policies.
  pyhost::ClassBuilder(mod, "MarketPolicy", py::make_tuple(OrderPolicy))
      .method("get_vary_price", Sig("self"), [](const Args&) { return py::none(); })
      .build();

  pyhost::ClassBuilder(mod, "LimitPolicy", py::make_tuple(OrderPolicy))
      .method("get_vary_price", Sig("self"),
              [default_data_proxy, round](const Args& a) -> py::object {
                py::handle self = a[0];
                if (self.attr("price").is_none()) return self.attr("price");
                py::object instrument = default_data_proxy().attr("instruments")(self.attr("symbol"));
                // Convertible bonds quote to 0.001 in Shenzhen and 0.01 in Shanghai; stocks to
                // 0.01; everything else (funds, ...) to 0.001.
                int decimals = 3;
                if (py::object(instrument.attr("type")).equal(py::str("cbond")))
                  decimals = py::bool_(self.attr("symbol").attr("endswith")("SZ")) ? 3 : 2;
                else if (py::object(instrument.attr("type")).equal(py::str("stock")))
                  decimals = 2;
                return round()(self.attr("price"), decimals);
              })
      .build();

  // ---- The entry, screened by the validator.
  py::object date_validator = DateValidator()();
  py::module_ builtins = py::module_::import("builtins");
  py::object str = builtins.attr("str"), float_ = builtins.attr("float"), object = builtins.attr("object");
  py::object validator = accepts()(str, str, float_, py::make_tuple("MINUTE", "TICK"),
                                   py::make_tuple("FUTURES", "STKFUS", "FUND", "METAL", "FOREX", "TICK"), str,
                                   object, py::make_tuple(false), py::make_tuple(true),
                                   py::make_tuple(true, date_validator));
  py::object entry = mod.function(
      "research_trade", "research_trade",
      Sig("name, source_code, capital_base=100000, frequency='DAILY', stock_market='STOCK', benchmark=None, "
          "trade_api=None, signal_mode=True, dry_run=False, recover_dt=False"),
      [Environment, user_system_log, realtime_trade](const Args& a) -> py::object {
        py::handle signal_mode = a[7], trade_api = a[6];
        if (!py::bool_(py::reinterpret_borrow<py::object>(signal_mode)) &&
            !py::bool_(py::reinterpret_borrow<py::object>(trade_api)))
          pyhost::raise(PyExc_ValueError, "非signal_mode时必须传入trade_api参数");
        user_system_log().attr("info")("开始research_trade运行...");
        auto clean_up = [&]() {
          Environment().attr("del_instance")();
          user_system_log().attr("info")("结束research_trade运行...");
        };
        py::object result;
        try {
          result = realtime_trade()("name"_a = a[0], "source_code"_a = a[1], "capital_base"_a = a[2],
                                    "frequency"_a = a[3], "stock_market"_a = a[4], "benchmark"_a = a[5],
                                    "trade_api"_a = a[6], "signal_mode"_a = a[7], "dry_run"_a = a[8],
                                    "recover_dt"_a = a[9]);
        } catch (py::error_already_set& e) {
          // As in a `finally` block: an error of the clean-up chains to the one on its way out.
          pyhost::while_handling(e.value(), [&] {
            clean_up();
            return py::none();
          });
          throw;
        } catch (...) {
          clean_up();
          throw;
        }
        clean_up();
        return result;
      },
      "实盘交易环境运行\n    ");
  mod.set("research_trade", validator(entry));

  py::list all;
  for (const char* name : {"OrderPolicy", "MarketPolicy", "LimitPolicy", "research_trade"}) all.append(py::str(name));
  mod.set("__all__", all);
}
