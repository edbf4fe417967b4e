// The live strategy service: runs a strategy at the scheduled minutes of each trading day,
// one resumed engine run per minute, and keeps the run's recovery state in the strategy
// directory so that a later start resumes where the last one stopped.
//
// Every module-level name is looked up in the module namespace at each use, so a name that
// outside code (or a test with a virtual clock) rebinds takes effect at once.
#include "pyhost/policy.hpp"

namespace py = pybind11;
using namespace py::literals;
using pyhost::Args;
using pyhost::Global;
using pyhost::Sig;

namespace {

// The module-level names the service reads, resolved at every call.
struct Names {
  Global os, sys, time, json, traceback, pd;
  Global basic_system_log, ZtPaper, User, get_user_id, get_user_path, WORK_DIR;
  Global SimulateService, main, JSONAttrs, RealtimeService, runtime_conf, open;
  explicit Names(py::handle m)
      : os(m, "os"), sys(m, "sys"), time(m, "time"), json(m, "json"), traceback(m, "traceback"),
        pd(m, "pd"), basic_system_log(m, "basic_system_log"), ZtPaper(m, "ZtPaper"), User(m, "User"),
        get_user_id(m, "get_user_id"), get_user_path(m, "get_user_path"), WORK_DIR(m, "WORK_DIR"),
        SimulateService(m, "SimulateService"), main(m, "main"), JSONAttrs(m, "JSONAttrs"),
        RealtimeService(m, "RealtimeService"), runtime_conf(m, "runtime_conf"), open(m, "open") {}
};

py::object self_of(const Args& a) { return py::reinterpret_borrow<py::object>(a[0]); }
py::object arg(const Args& a, size_t i) { return py::reinterpret_borrow<py::object>(a[i]); }
bool truthy(py::handle o) { return py::bool_(py::reinterpret_borrow<py::object>(o)); }
// str(o) as the host computes it (py::str would keep a bytes object as it is).
py::object text_of(py::handle o) {
  PyObject* s = PyObject_Str(o.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// traceback.format_exc() for an exception caught on the C++ side: it becomes the exception
// being handled for the length of the call, as inside a Python `except` block.
py::object format_exc(const Names& n, py::error_already_set& e) {
  return pyhost::while_handling(e.value(), [&] { return n.traceback().attr("format_exc")(); });
}

py::object now(const Names& n) { return n.pd().attr("Timestamp").attr("now")(); }

// One scheduled minute: the task is made (and the minute stored) before the run.
void run_minute(py::handle self, py::handle dt) { self.attr("run_one")(dt, self.attr("get_task_async")(dt)); }

// The day-by-day loop of `run` and `run_target`. `targets` is null for `run` (every step of
// the window, step `time_delta` of the service) and the target offsets for `run_target`
// (only the listed minutes, waking every minute).
py::object schedule_loop(const Names& n, py::handle self, py::handle recover_dt, py::handle targets) {
  n.basic_system_log().attr("info")("start listen realtime service.");
  py::object run_date = n.pd().attr("Timestamp")(recover_dt).attr("normalize")();
  py::object minute;
  if (targets) minute = n.pd().attr("Timedelta")("minutes"_a = 1);
  while (true) {
    if (run_date > now(n)) return py::bool_(false);
    if (!truthy(self.attr("_is_trading_day")(run_date))) {
      run_date = run_date + n.pd().attr("Timedelta")("days"_a = 1);
      continue;
    }
    py::object start_dt = run_date + self.attr("start_time");
    py::object end_dt = run_date + self.attr("end_time");
    py::list target_times;
    if (targets)
      for (py::handle offset : targets) target_times.append(run_date + offset);
    while (now(n) < start_dt) n.time().attr("sleep")(1);

    py::object recover = n.pd().attr("Timestamp")(recover_dt);
    py::object first = start_dt > recover ? start_dt : recover;
    py::object dt = first.attr("replace")("second"_a = 0, "microsecond"_a = 0);
    py::object fir_dt = dt;
    while (dt <= end_dt) {
      if (!targets || target_times.contains(dt)) run_minute(self, dt);
      dt = dt + (targets ? minute : self.attr("time_delta"));
      if (dt.attr("day").not_equal(fir_dt.attr("day"))) {
        if (truthy(self.attr("_is_trading_day")(dt.attr("normalize")())))
          fir_dt = dt;
        else
          break;
      }
      if (now(n) > dt)
        n.time().attr("sleep")(0);
      else
        n.time().attr("sleep")((dt - now(n)).attr("total_seconds")());
    }
    if (dt.attr("day").not_equal(run_date.attr("day")))
      run_date = dt.attr("normalize")();
    else
      run_date = (dt + n.pd().attr("Timedelta")("days"_a = 1)).attr("normalize")();
  }
}

}  // namespace

PYHOST_MODULE(realtime, mod) {
  py::module_ m = mod.module();
  for (const char* name : {"os", "sys", "time", "json", "traceback"}) mod.import(name);
  mod.import("pandas", "pd");
  mod.from_import("qlquant.utils.logger", {"basic_system_log"});
  mod.from_import("lumora.mod.quillo.modules.ztcelery_utils.ztpaper", {"ZtPaper"});
  mod.from_import("lumora.mod.quillo.utils.paths", {"User", "get_user_id", "get_user_path", "WORK_DIR"});
  py::object SimulateService = mod.from_import("lumora.mod.quillo.simulate", {"SimulateService", "main"})[0];
  py::object StatisticsMixin = mod.from_import("lumora.mod.realtime.statistics", {"StatisticsMixin"})[0];
  // Assertions follow the interpreter's optimisation setting, as an `assert` statement would.
  const bool debug = truthy(py::module_::import("builtins").attr("__debug__"));
  const Names n(m);

  // ---- JSONAttrs: a mapping kept in one JSON file, read whole at every access.
  pyhost::ClassBuilder attrs(mod, "JSONAttrs");
  attrs.method("__init__", Sig("self, path"), [](const Args& a) {
    a[0].attr("path") = a[1];
    return py::none();
  });
  attrs.property("exists", [n](const Args& a) {
    return n.os().attr("path").attr("exists")(a[0].attr("path"));
  });
  attrs.method("read", Sig("self"), [n](const Args& a) -> py::object {
    py::object f;
    try {
      f = n.open()(a[0].attr("path"));
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_FileNotFoundError)) return py::dict();
      throw;
    }
    py::object text;
    try {
      text = f.attr("read")();
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
    return n.json().attr("loads")(text);
  });
  attrs.method("get", Sig("self, name, default=None"),
               [](const Args& a) { return a[0].attr("read")().attr("get")(a[1], a[2]); });
  attrs.method("__getitem__", Sig("self, name"), [](const Args& a) -> py::object {
    return a[0].attr("read")()[a[1]];
  });
  attrs.method("__setitem__", Sig("self, name, value"), [n](const Args& a) {
    try {
      py::object data = a[0].attr("read")();
      data[a[1]] = a[2];
      py::object text = n.json().attr("dumps")(data);
      // Replaced, not rewritten in place: a crash never leaves a torn or empty file.
      pyhost::replace_file(a[0].attr("path"), text);
    } catch (py::error_already_set& e) {
      // The strategy directory is gone: the change is dropped.
      if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return py::none();
  });
  attrs.build();

  // ---- RealtimeService.
  pyhost::ClassBuilder svc(mod, "RealtimeService", py::make_tuple(SimulateService, StatisticsMixin));
  svc.doc("只能当天运行，运行完指定时间就退出\n    ");
  svc.method(
      "__init__",
      Sig("self, stock_market, frequency, start_time, end_time, name, source_code, capital_base, benchmark, "
          "trade_api=None, signal_mode=True"),
      [n, debug](const Args& a) {
        py::object self = self_of(a);
        n.SimulateService().attr("__init__")(self, a[1], a[2], a[3], a[4]);
        self.attr("name") = a[5];
        if (!truthy(n.os().attr("path").attr("exists")(self.attr("persist_path"))))
          n.os().attr("makedirs")(self.attr("persist_path"));
        self.attr("attrs") = n.JSONAttrs()(n.os().attr("path").attr("join")(self.attr("persist_path"), "__attrs__"));
        self.attr("frequency") = a[2];
        self.attr("source_code") = a[6];
        self.attr("capital_base") = a[7];
        self.attr("benchmark") = a[8];
        self.attr("trade_api") = a[9];
        py::object signal_mode = arg(a, 10);
        if (debug && truthy(self.attr("attrs").attr("exists"))) {
          py::object stored = self.attr("attrs").attr("get")("signal_mode", true);
          if (!pyhost::is(stored, signal_mode)) pyhost::raise(PyExc_AssertionError, "该策略原signal_mode与传入不匹配");
        }
        self.attr("signal_mode") = signal_mode;
        self.attr("attrs")[py::str("signal_mode")] = signal_mode;
        return py::none();
      });
  svc.property("persist_path", [n](const Args& a) {
    // The name becomes a directory name: only one plain path component is taken, so that no
    // name can point the service at a directory outside the user's `persist`.
    py::object name = pyhost::plain_component(a[0].attr("name"), "strategy name");
    return n.get_user_path()(n.os().attr("path").attr("join")("persist", name));
  });
  svc.property("persist", [n](const Args& a) {
    py::handle self = a[0];
    return n.ZtPaper()(self.attr("stock_market"), self.attr("frequency"), self.attr("name"),
                       self.attr("capital_base"), self.attr("persist_path"));
  });
  svc.property(
      "last_run_dt",
      [n](const Args& a) -> py::object {
        py::object stored;
        try {
          stored = a[0].attr("attrs")[py::str("last_run_dt")];
        } catch (py::error_already_set& e) {
          if (e.matches(PyExc_KeyError)) return py::none();
          throw;
        }
        return n.pd().attr("Timestamp")(stored);
      },
      "上次运行时间");
  svc.method("get_tradelogs", Sig("self, start_time=None, end_time=None"), [n](const Args& a) {
    py::object lower = arg(a, 1), upper = arg(a, 2);
    if (truthy(lower)) lower = n.pd().attr("Timestamp")(lower);
    if (truthy(upper)) upper = n.pd().attr("Timestamp")(upper);
    py::object path = n.os().attr("path").attr("join")(a[0].attr("persist_path"), "trade_logs");
    py::object f = n.open()(path);
    py::list kept;
    try {
      for (py::handle line : f) {
        py::object log = n.json().attr("loads")(line);
        py::object dt = n.pd().attr("Timestamp")(log[py::str("dt")]);
        log[py::str("dt")] = dt;
        if (truthy(lower) && dt < lower) continue;
        if (truthy(upper) && dt > upper) continue;
        kept.append(log);
      }
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
    py::object by_dt = py::module_::import("operator").attr("itemgetter")("dt");
    return py::module_::import("builtins").attr("sorted")(kept, "key"_a = by_dt);
  });
  svc.method(
      "get_task_async", Sig("self, tick_dt"),
      [n](const Args& a) {
        py::handle self = a[0];
        py::dict task;
        task["_id"] = self.attr("name");
        task["user_id"] = n.get_user_id()();
        task["benchmark"] = self.attr("benchmark");
        task["non_init"] = py::bool_(self.attr("last_run_dt").is_none());
        self.attr("attrs")[py::str("last_run_dt")] = text_of(a[1]);
        return task;
      },
      "每次获取一个任务");
  svc.method("run", Sig("self, recover_dt"), [n](const Args& a) { return schedule_loop(n, a[0], a[1], {}); },
             "主入口：按照frequency递增遍历触发");
  svc.method(
      "run_target", Sig("self, target_time, recover_dt"),
      [n](const Args& a) { return schedule_loop(n, a[0], a[2], a[1]); }, "主入口：只运行触发指定的时间点");
  svc.method("run_one", Sig("self, dt, backtest"), [n](const Args& a) {
    py::handle self = a[0], dt = a[1], backtest = a[2];
    py::object id = backtest.attr("pop")("_id");
    py::object user_id = backtest.attr("pop")("user_id");
    py::object status = py::str("start");
    py::object started = now(n);
    auto line = [&](const char* tpl) {
      n.basic_system_log().attr("info")(py::str(tpl).attr("format")(id, dt, user_id));
    };
    auto record = [&]() {
      py::object ended = now(n);
      py::dict extra;
      extra["run_delta"] = (ended - dt).attr("total_seconds")();
      extra["run_target_dt"] = text_of(dt);
      extra["run_end_dt"] = text_of(ended);
      extra["backtest_id"] = text_of(id);
      extra["usetime"] = (ended - started).attr("total_seconds")();
      extra["user_id"] = user_id;
      extra["market"] = self.attr("stock_market");
      extra["frequency"] = self.attr("frequency");
      extra["status"] = status;
      n.basic_system_log().attr("info")("realtime_run_time_delta", "extra"_a = extra);
    };
    try {
      try {
        line("start run realtime({0}, {1}, {2})");
        py::object source_code = self.attr("source_code");
        py::object market = self.attr("stock_market").attr("lower")();
        py::dict base;
        base["frequency"] = self.attr("map_frequncy").attr("get")(self.attr("frequency"));
        base["start_date"] = dt;
        base["end_date"] = dt;
        base["benchmark"] = backtest.attr("get")("benchmark");
        base["current_dt"] = dt;
        base["resume_mode"] = true;
        base["persist"] = true;
        base["persist_mode"] = "on_normal_exit";
        py::dict extra;
        extra["force_run_init_when_pt_resume"] = backtest[py::str("non_init")];
        py::dict quillo, realtime, mods, config;
        quillo["enable_tradefeed"] = false;
        realtime["enabled"] = true;
        realtime["priority"] = 110;
        realtime["persist_path"] = self.attr("persist_path");
        realtime["trade_api"] = self.attr("trade_api");
        realtime["signal_mode"] = self.attr("signal_mode");
        mods["quillo"] = quillo;
        mods["realtime"] = realtime;
        config["base"] = base;
        config["extra"] = extra;
        config["mod"] = mods;
        py::object engine_config =
            self.attr("gen_mod_config")(config, market, self.attr("capital_base"), "source_code"_a = source_code);
        n.main().attr("run")(engine_config, "source_code"_a = source_code);
        line("end run realtime({0}, {1}, {2})");
        status = py::str("success");
      } catch (py::error_already_set& e) {
        line("fail run realtime({0}, {1}, {2})");
        n.basic_system_log().attr("warn")(format_exc(n, e));
        status = py::str("fail");
        throw;
      }
    } catch (...) {
      record();
      throw;
    }
    record();
    return py::none();
  });
  svc.method("start", Sig("self, target_time, recover_dt=False"), [n](const Args& a) {
    py::object self = self_of(a), target_time = arg(a, 1), recover_dt = arg(a, 2);
    py::object recover;
    if (pyhost::is(recover_dt, Py_True)) {
      py::object last = self.attr("last_run_dt");
      recover = truthy(last) ? last + n.pd().attr("Timedelta")("minutes"_a = 1) : py::str("now");
    } else if (recover_dt.equal(py::str("today"))) {
      py::object today = now(n).attr("normalize")();
      if (self.attr("last_run_dt").is_none() || py::object(self.attr("last_run_dt")) < today) {
        py::object first_bar = today + n.pd().attr("Timedelta")("09:30:00");
        py::object daily = n.runtime_conf()[self.attr("stock_market")][py::str("DAILY")];
        for (py::handle text : daily[py::int_(-1)]) {
          py::object at = today + n.pd().attr("Timedelta")(text);
          if (at < first_bar && at < now(n)) run_minute(self, at);
        }
      }
      recover = py::str("now");
    } else if (pyhost::is(recover_dt, Py_False)) {
      recover = py::str("now");
    } else {
      recover = n.pd().attr("Timestamp")(recover_dt);
    }
    if (truthy(target_time))
      self.attr("run_target")(target_time, recover);
    else
      self.attr("run")(recover);
    return self;
  });
  svc.build();

  // ---- RunTime: selects the current platform user for a block of work.
  pyhost::ClassBuilder runtime(mod, "RunTime");
  runtime.method("__init__", Sig("self, user_id"), [n](const Args& a) {
    n.User().attr("user_id") = a[1];
    return py::none();
  });
  runtime.method("__enter__", Sig("self"), [n](const Args&) {
    n.os().attr("chdir")(n.get_user_path()());
    py::object path = n.sys().attr("path");
    if (!path.contains(py::str(""))) path.attr("insert")(0, "");
    return py::none();
  });
  runtime.method("__exit__", Sig("self, *args"), [n](const Args&) {
    n.os().attr("chdir")(n.WORK_DIR());
    return py::none();
  });
  runtime.build();

  // ---- The schedule table: market -> frequency -> [window opens, window closes, targets].
  const std::vector<const char*> stock_daily = {"04:00:00", "09:00:00", "09:01:00", "09:26:00",
                                                "09:30:00", "09:31:00", "15:15:00", "15:30:00"};
  const std::vector<const char*> futures_daily = {"04:00:00", "08:30:00", "09:00:00", "09:01:00",
                                                  "09:26:00", "09:30:00", "09:31:00", "15:15:00",
                                                  "15:30:00", "20:30:00", "21:01:00"};
  const std::vector<const char*> fund_daily = {"09:00:00", "09:31:00", "15:15:00", "15:30:00"};
  auto entry = [](const char* opens, const char* closes, const std::vector<const char*>& targets) {
    py::list t;
    for (const char* s : targets) t.append(py::str(s));
    py::list e;
    e.append(py::str(opens));
    e.append(py::str(closes));
    e.append(t);
    return e;
  };
  py::dict conf, stock, futures, stkfus, fund;
  stock["DAILY"] = entry("04:00:00", "15:30:00", stock_daily);
  stock["MINUTE"] = entry("04:00:00", "15:30:00", {});
  futures["DAILY"] = entry("04:00:00", "21:01:00", futures_daily);
  futures["MINUTE"] = entry("04:00:00", "21:01:00", {});
  stkfus["DAILY"] = entry("04:00:00", "21:01:00", futures_daily);
  stkfus["MINUTE"] = entry("04:00:00", "21:01:00", {});
  fund["DAILY"] = entry("09:00:00", "15:30:00", fund_daily);
  conf["STOCK"] = stock;
  conf["FUTURES"] = futures;
  conf["STKFUS"] = stkfus;
  conf["FUND"] = fund;
  mod.set("runtime_conf", conf);

  // ---- The entry of a live run.
  mod.def("realtime_trade", Sig("stock_market='STOCK', frequency='DAILY', dry_run=False, recover_dt=False, **kwargs"),
          [n](const Args& a) -> py::object {
            py::object stock_market = arg(a, 0), frequency = arg(a, 1);
            py::object item = n.runtime_conf()[stock_market][frequency];
            py::object opens = item[py::int_(0)], closes = item[py::int_(1)], texts = item[py::int_(2)];
            py::object start_time = n.pd().attr("Timedelta")(opens);
            py::object end_time = n.pd().attr("Timedelta")(closes);
            py::list target_time;
            for (py::handle t : texts) target_time.append(n.pd().attr("Timedelta")(t));
            py::dict kw;
            kw["stock_market"] = stock_market;
            kw["frequency"] = frequency;
            kw["start_time"] = start_time;
            kw["end_time"] = end_time;
            for (auto item_kw : py::reinterpret_borrow<py::dict>(a[4])) {
              if (kw.contains(item_kw.first)) {
                // The interpreter's own wording for a keyword given twice to a call.
                py::object cls = n.RealtimeService();
                py::object where = py::getattr(cls, "__module__", py::none());
                py::object callee = py::str("{}()").attr("format")(cls.attr("__qualname__"));
                if (!where.is_none() && where.not_equal(py::str("builtins")))
                  callee = py::str("{}.{}").attr("format")(where, callee);
                pyhost::raise(PyExc_TypeError, py::str("{} got multiple values for keyword argument '{}'")
                                                   .attr("format")(callee, item_kw.first));
              }
              kw[item_kw.first] = item_kw.second;
            }
            py::object service = n.RealtimeService()(**kw);
            if (truthy(a[2])) return service;
            return service.attr("start")(target_time, a[3]);
          });
}
