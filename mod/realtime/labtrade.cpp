// The research-side door to a live run, with the order-price policies of research trading.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::Global;
using pyhost::Sig;

namespace {

// What LimitPolicy.get_vary_price looks up: the module's `default_data_proxy` and `round`,
// and the attribute reads it repeats on every call.
struct PriceState {
  // Each Global is read from the module namespace when `get()` is called. `get()` hands back a new
  // reference, or null with an error set, and the callers below release it or return on null.
  Global default_data_proxy, round;
  // Each AttrRead is called as `st.price(obj)` and returns a new reference to that attribute, or
  // null with the error set. Every caller here drops that reference after use.
  pyhost::AttrRead price{"price"_id.ptr()}, symbol{"symbol"_id.ptr()}, type{"type"_id.ptr()};
};

// The decimals of a limit price, as a small int (immortal, so no reference is counted).
PyObject* decimals_of(PriceState& st, PyObject* self, PyObject* instrument_type) {
  // Convertible bonds quote to 0.001 in Shenzhen and 0.01 in Shanghai; stocks to 0.01;
  // everything else (funds, ...) to 0.001.
  int cbond = PyObject_RichCompareBool(instrument_type, "cbond"_id.ptr(), Py_EQ);
  // A negative result means the comparison itself raised, so null is passed up with that error
  // still set.
  if (cbond < 0) return nullptr;
  if (cbond) {
    // Read only for convertible bonds; the new reference is released right after `endswith`.
    PyObject* symbol = st.symbol(self);
    if (!symbol) return nullptr;
    // With PY_VECTORCALL_ARGUMENTS_OFFSET, `argv[0]` is the receiver, so this calls
    // `symbol.endswith("SZ")`.
    PyObject* argv[] = {symbol, "SZ"_id.ptr()};
    PyObject* ends = PyObject_VectorcallMethod("endswith"_id.ptr(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(symbol);
    if (!ends) return nullptr;
    // PyObject_IsTrue returns -1 when the result's truth test raises.
    const int sz = PyObject_IsTrue(ends);
    Py_DECREF(ends);
    if (sz < 0) return nullptr;
    // A symbol ending in "SZ" gives 3 decimals; any other convertible bond gives 2.
    return PyLong_FromLong(sz ? 3 : 2);
  }
  // Reached for every non-bond type: "stock" gives 2, and any other value gives 3.
  const int stock = PyObject_RichCompareBool(instrument_type, "stock"_id.ptr(), Py_EQ);
  if (stock < 0) return nullptr;
  return PyLong_FromLong(stock ? 2 : 3);
}

// LimitPolicy.get_vary_price: the price rounded to the instrument's decimals. A hot path,
// so a raw body; ctx holds the PriceState.
PyObject* limit_vary_price(PyObject* ctx, PyObject* const* a) {
  // The PriceState is the one passed as `price_state` to `raw_method` in the module body.
  PriceState& st = pyhost::state_of<PriceState>(ctx);
  PyObject* self = a[0];
  // Only the price's identity with None is needed here, so the reference is dropped at once.
  PyObject* price = st.price(self);
  if (!price) return nullptr;
  const bool none = price == Py_None;
  Py_DECREF(price);
  // A None price is not rounded: the attribute is read again so the caller gets a new reference of
  // its own.
  if (none) return st.price(self);
  PyObject* proxy = st.default_data_proxy.get();
  if (!proxy) return nullptr;
  // If `symbol` fails, `instrument` stays null and control falls through, so `proxy` is released
  // on the error path too.
  PyObject* symbol = st.symbol(self);
  PyObject* instrument = nullptr;
  if (symbol) {
    PyObject* argv[] = {proxy, symbol};
    // Calls `proxy.instruments(symbol)`, with the proxy in the receiver slot.
    instrument = PyObject_VectorcallMethod("instruments"_id.ptr(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(symbol);
  }
  Py_DECREF(proxy);
  if (!instrument) return nullptr;
  PyObject* type = st.type(instrument);
  Py_DECREF(instrument);
  if (!type) return nullptr;
  // The decimals are computed from the instrument's `type` plus, for bonds, the order's own
  // symbol.
  PyObject* decimals = decimals_of(st, self, type);
  Py_DECREF(type);
  if (!decimals) return nullptr;
  PyObject* round = st.round.get();
  PyObject* result = nullptr;
  if (round) {
    // The price is read a third time, since the first reference was released before the lookups.
    if ((price = st.price(self))) {
      // The spare leading slot lets the callee reuse `argv[0]` under
      // PY_VECTORCALL_ARGUMENTS_OFFSET. The call is `round(price, decimals)`: a stock priced
      // 10.1234 gives `round(10.1234, 2)` = 10.12.
      PyObject* argv[] = {nullptr, price, decimals};
      result = PyObject_Vectorcall(round, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      Py_DECREF(price);
    }
    Py_DECREF(round);
  }
  // `decimals` is released on every path; `result` stays null if `round` or the price read failed.
  Py_DECREF(decimals);
  return result;
}

}  // namespace

PYHOST_MODULE(labtrade, mod) {
  mod.from_import("qlquant.environment", {"Environment"});
  mod.from_import("qlquant.utils.logger", {"user_system_log"});
  mod.from_import("lumora.mod.realtime.realtime", {"realtime_trade"});
  // `from_import` binds each listed name in the module namespace; `[0]` takes the first object
  // imported, here `OrderPolicy`.
  py::object OrderPolicy = mod.from_import("lumora.mod.realtime.trade_proxy", {"OrderPolicy"})[0];
  mod.from_import("lumora.mod.quillo.utils.pyvalid", {"accepts", "DateValidator"});
  mod.from_import("lumora.mod.quillo.research.labtrade", {"default_data_proxy"});
  const Global Environment = mod.global("Environment"), user_system_log = mod.global("user_system_log"),
               realtime_trade = mod.global("realtime_trade"), accepts = mod.global("accepts"),
               DateValidator = mod.global("DateValidator");

  // ---- Order-price policies.
  pyhost::ClassBuilder(mod, "MarketPolicy", py::make_tuple(OrderPolicy))
      .method("get_vary_price", Sig("self"), [](py::handle) {})
      .build();

  // This object owns the PriceState and is handed to `raw_method` as the `ctx` that
  // `limit_vary_price` receives.
  py::object price_state =
      pyhost::state_object(new PriceState{mod.global("default_data_proxy"), mod.global("round")});
  pyhost::ClassBuilder(mod, "LimitPolicy", py::make_tuple(OrderPolicy))
      .raw_method("get_vary_price", Sig("self"), limit_vary_price, price_state)
      .build();

  // ---- The entry, screened by the validator.
  py::object date_validator = pyhost::call(DateValidator());
  const auto [str_, float_, object_] = mod.globals("str", "float", "object");
  py::object str = str_(), float_type = float_(), object = object_();
  // The ten specs passed to `accepts` equal in count the ten parameters of `research_trade`.
  py::object validator = pyhost::call(accepts(), str, str, float_type, py::make_tuple("MINUTE", "TICK"),
                                      py::make_tuple("FUTURES", "STKFUS", "FUND", "METAL", "FOREX", "TICK"), str,
                                      object, py::make_tuple(false), py::make_tuple(true),
                                      py::make_tuple(true, date_validator));
  py::object entry = mod.function(
      "research_trade", "research_trade",
      Sig("name, source_code, capital_base=100000, frequency='DAILY', stock_market='STOCK', benchmark=None, "
          "trade_api=None, signal_mode=True, dry_run=False, recover_dt=False"),
      [Environment, user_system_log, realtime_trade](py::handle name, py::handle source_code, py::handle capital_base,
                                                     py::handle frequency, py::handle stock_market,
                                                     py::handle benchmark, py::handle trade_api,
                                                     py::handle signal_mode, py::handle dry_run,
                                                     py::handle recover_dt) -> py::object {
        // The names are matched by position to the arguments at the `call_kw` below, so both lists
        // must keep the same order.
        static const pyhost::Kw kw{"name",      "source_code", "capital_base", "frequency", "stock_market",
                                   "benchmark", "trade_api",   "signal_mode",  "dry_run",   "recover_dt"};
        // A run that is not in signal mode cannot proceed without a `trade_api`.
        if (!pyhost::truthy(signal_mode) && !pyhost::truthy(trade_api))
          pyhost::raise(PyExc_ValueError, "非signal_mode时必须传入trade_api参数");
        pyhost::call_method(user_system_log(), "info"_id, "开始research_trade运行..."_id);
        // The second lambda runs whether `realtime_trade` returns or raises. The Environment
        // instance is therefore deleted, and the end is logged, in both cases.
        return pyhost::try_finally(
            [&] {
              return pyhost::call_kw(realtime_trade(), kw, name, source_code, capital_base, frequency, stock_market,
                                     benchmark, trade_api, signal_mode, dry_run, recover_dt);
            },
            [&] {
              pyhost::call_method(Environment(), "del_instance"_id);
              pyhost::call_method(user_system_log(), "info"_id, "结束research_trade运行..."_id);
            });
      },
      "实盘交易环境运行\n    ");
  // The module's `research_trade` is what `validator(entry)` returns, not `entry` itself.
  mod.set("research_trade", pyhost::call(validator, entry));

  py::list all;
  // The names are exported in this order; `OrderPolicy` is the base class imported above.
  for (py::handle name : {"OrderPolicy"_id, "MarketPolicy"_id, "LimitPolicy"_id, "research_trade"_id}) all.append(name);
  mod.set("__all__", all);
}
