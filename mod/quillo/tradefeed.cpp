// Listens on the engine's event bus during a backtest and publishes its initial state,
// trades, recorded values, daily results and the line-profiler report to the recorder.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using pyhost::Args;
using pyhost::Sig;

PYHOST_MODULE(tradefeed, mod) {
  py::module_ m = mod.module();
  mod.import("six");
  mod.from_import("qlquant.events", {"EVENT"});
  mod.from_import(".utils.recorder", {"in_log", "log"});
  mod.from_import(".utils.paths", {"TempDir"});
  const pyhost::Global six = mod.global("six"), EVENT = mod.global("EVENT"), in_log = mod.global("in_log"),
                       log = mod.global("log"), TempDir = mod.global("TempDir");

  pyhost::ClassBuilder cls(mod, "TradeFeed");
  cls.method("__init__", Sig("self, env, daily_last_event, collect_trade=True, style='NORMAL'"), [](const Args& a) {
    py::handle self = a[0];
    self.attr("_env") = a[1];
    self.attr("_trading_length") = py::int_(0);
    self.attr("_process") = py::int_(0);
    self.attr("_daily_last_event") = a[2];
    self.attr("_collect_trade") = a[3];
    self.attr("_style") = a[4];
    self.attr("trade_log") = py::list();
    return py::none();
  });

  cls.method("register_event", Sig("self"), [mod, EVENT, log](const Args& a) {
    py::handle self = a[0];
    const auto loggers = mod.import_names("qlquant.utils.logger", {"user_log", "user_system_log"});
    const py::object &user_log = loggers[0], &user_system_log = loggers[1];
    // From here on the engine's user log lines go to the recorder, for the whole process.
    for (const char* level : {"info", "warn", "error"}) {
      py::object target = log().attr(level);
      user_log.attr(level) = target;
      user_system_log.attr(level) = target;
    }
    // One row at a time: a failing row leaves the rows before it registered. No event name
    // stands for the daily-last event the instance was given.
    const std::pair<const char*, const char*> listeners[] = {
        {"POST_USER_INIT", "process_init"},      {"POST_SYSTEM_INIT", "system_init"},
        {"PRE_BEFORE_TRADING", "trade_init"},    {"TRADE", "trade_add"},
        {"POST_SETTLEMENT", "backtest_trade_data"}, {nullptr, "output_record"},
        {"ON_LINE_PROFILER_RESULT", "output_profile"}};
    for (const auto& [event, handler] : listeners) {
      py::object add_listener = self.attr("_env").attr("event_bus").attr("add_listener");
      py::object which = event ? py::object(EVENT().attr(event)) : py::object(self.attr("_daily_last_event"));
      add_listener(which, self.attr(handler));
    }
    return py::none();
  });

  cls.method("process_init", Sig("self, event"), [in_log](const Args& a) {
    py::handle self = a[0];
    py::object env = self.attr("_env");
    py::object previous_trading_date = env.attr("data_proxy").attr("get_previous_trading_date");
    py::object prev_dt = previous_trading_date(env.attr("config").attr("base").attr("start_date"));
    py::object message = self.attr("get_backtest_data")();
    py::object stamp = prev_dt.attr("replace")(py::arg("hour") = 15, py::arg("minute") = 30);
    in_log().attr("info")(message, py::arg("datetime") = stamp);
    return py::none();
  });

  cls.method("system_init", Sig("self, event"), [](const Args& a) {
    py::handle self = a[0];
    self.attr("_trading_length") =
        py::int_(py::len(self.attr("_env").attr("config").attr("base").attr("trading_calendar")));
    return py::none();
  });

  cls.method("trade_init", Sig("self, event"), [](const Args& a) {
    a[0].attr("trade_log").attr("clear")();
    return py::none();
  });

  cls.method("trade_add", Sig("self, event"), [in_log](const Args& a) {
    py::handle self = a[0];
    py::object trade = a[1].attr("trade");
    if (!py::bool_(trade)) return py::none();
    py::object record = trade.attr("output_json")();
    if (py::bool_(self.attr("_collect_trade"))) {
      self.attr("trade_log").attr("append")(record);
    } else {
      py::list one;
      one.append(record);
      py::dict single;
      single["tradelogs"] = one;
      in_log().attr("info")(single, py::arg("type") = "TRADE");
    }
    return py::none();
  });

  cls.method("output_record", Sig("self, event"), [in_log](const Args& a) {
    py::object env = a[0].attr("_env");
    py::object records = env.attr("record_dict");
    if (!py::bool_(records)) return py::none();
    in_log().attr("info")(records, py::arg("type") = "RECORD");
    env.attr("record_dict") = py::dict();
    return py::none();
  });

  cls.method("backtest_trade_data", Sig("self, event"), [in_log](const Args& a) {
    py::handle self = a[0];
    self.attr("_process") = py::object(self.attr("_process")) + py::int_(1);
    py::object message = self.attr("get_backtest_data")();
    py::dict summary;
    for (const char* key : {"progress", "portfolio_value", "ending_cash", "pnl"}) summary[key] = message[key];
    in_log().attr("info")(summary);
    in_log().attr("info")(message);
    return py::none();
  });

  cls.method("output_profile", Sig("self, event"), [six, log, TempDir](const Args& a) {
    py::handle self = a[0];
    pyhost::with(TempDir()(), [&](py::handle) {
      py::object stream = six().attr("StringIO")();
      self.attr("_env").attr("profile_deco").attr("print_stats")(stream);
      log().attr("info")(stream.attr("getvalue")().attr("rstrip")());
      return py::none();
    });
    return py::none();
  });

  cls.method("get_backtest_data", Sig("self"), [](const Args& a) {
    py::handle self = a[0];
    py::dict message;
    message["tradelogs"] = py::list();
    message["positions"] = py::dict();
    py::object length = self.attr("_trading_length");
    if (!py::bool_(length)) {
      message["progress"] = length;
    } else {
      PyObject* progress = PyNumber_TrueDivide(py::object(self.attr("_process")).ptr(), length.ptr());
      if (!progress) throw py::error_already_set();
      message["progress"] = py::reinterpret_steal<py::object>(progress);
    }
    py::object portfolio = self.attr("_env").attr("portfolio");
    if (py::object(self.attr("_style")).equal(py::str("NORMAL"))) {
      message["tradelogs"] = self.attr("trade_log");
      py::list pairs;
      for (py::handle account : portfolio.attr("accounts").attr("items")()) {
        for (py::handle position : account[py::int_(1)].attr("positions").attr("items")()) {
          py::object key = position[py::int_(0)];
          pairs.append(py::make_tuple(key, position[py::int_(1)].attr("output_json")()));
        }
      }
      message["positions"] = py::dict(pairs);
    }
    message["portfolio_value"] = portfolio.attr("portfolio_value");
    message["ending_cash"] = portfolio.attr("cash");
    message["pnl"] = portfolio.attr("pnl");
    return message;
  });
  cls.build();
}
