// The live strategy service: runs a strategy at the scheduled minutes of each trading day,
// one resumed engine run per minute, and keeps the run's recovery state in the strategy
// directory so that a later start resumes where the last one stopped.
//
// Every module-level name is looked up in the module namespace at each use, so a name that
// outside code (or a test with a virtual clock) rebinds takes effect at once.
#include "pyhost/policy.hpp"

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::call;
using pyhost::call_method;
using pyhost::Format;
using pyhost::Global;
using pyhost::Kw;
using pyhost::Sig;
using pyhost::truthy;

namespace {

// The module-level names the service reads, resolved at every call.
struct Names {
  // The fields are filled by position in the module body, so their order here must match the
  // `Names n{...}` list there.
  Global os, sys, time, json, traceback, pd;
  Global basic_system_log, ZtPaper, User, get_user_id, get_user_path, WORK_DIR;
  // `open` is resolved like the others, so a rebound `open` in the module changes how JSONAttrs
  // and `get_tradelogs` read files.
  Global SimulateService, main, JSONAttrs, RealtimeService, runtime_conf, open;
};

py::object os_path(const Names& n) { return pyhost::getattr(n.os(), "path"_id); }
py::object timestamp(const Names& n, py::handle v) { return call(pyhost::getattr(n.pd(), "Timestamp"_id), v); }
py::object now(const Names& n) { return call_method(pyhost::getattr(n.pd(), "Timestamp"_id), "now"_id); }
py::object timedelta(const Names& n, py::handle text) { return call(pyhost::getattr(n.pd(), "Timedelta"_id), text); }
py::object one_minute(const Names& n) {
  // The keyword table is built once; the call is `pd.Timedelta(minutes=1)`.
  static const Kw kw{"minutes"};
  return pyhost::call_kw(pyhost::getattr(n.pd(), "Timedelta"_id), kw, py::int_(1));
}
py::object one_day(const Names& n) {
  static const Kw kw{"days"};
  return pyhost::call_kw(pyhost::getattr(n.pd(), "Timedelta"_id), kw, py::int_(1));
}
// A new dict with room for `size` keys, and d[key] = value on a dict made here.
py::dict new_dict(Py_ssize_t size) { return pyhost::steal(_PyDict_NewPresized(size)); }
void put(py::handle d, py::handle key, py::handle value) {
  // PyDict_SetItem takes its own references, so the handles passed in keep theirs.
  if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `item in seq`
bool contains(py::handle seq, py::handle item) {
  // PySequence_Contains returns -1 when an element comparison raises.
  const int r = PySequence_Contains(seq.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

[[noreturn]] void reraise(py::handle error) {
  // PyErr_SetRaisedException steals a reference, hence Py_NewRef; `error_already_set` then carries
  // the now-pending error.
  PyErr_SetRaisedException(Py_NewRef(error.ptr()));
  throw py::error_already_set();
}

// json.loads(text). A text the decoder refuses keeps the decoder's error (type, fields,
// traceback) with its text led by the place `where()` names: "<file>: <decoder's text>" for a
// whole file, "<file>, line N: <decoder's message>" for one line of a file (the decoder
// counts lines and columns in the one line it was given, which would mislead).
template <class Place>
py::object decode(const Names& n, py::handle text, Place where, bool whole_file) {
  PyObject* argv[] = {nullptr, text.ptr()};
  PyObject* r = PyObject_Vectorcall(pyhost::getattr(n.json(), "loads"_id).ptr(), argv + 1,
                                    1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (r) return pyhost::steal(r);
  // This takes the pending error and clears it, so `error` is the only owner until it is raised
  // again.
  py::object error = pyhost::steal(PyErr_GetRaisedException());
  // Only a JSONDecodeError is relabelled; any other error is raised again unchanged.
  if (PyErr_GivenExceptionMatches(error.ptr(), pyhost::getattr(n.json(), "JSONDecodeError"_id).ptr())) {
    static const Format tpl("{}: {}");
    py::object detail = whole_file ? pyhost::str(error) : pyhost::getattr(error, "msg"_id);
    // Replacing `args` changes what `str(error)` shows, while `msg`, `pos`, `lineno` and the
    // traceback stay as the decoder set them.
    pyhost::setattr(error, "args"_id, pyhost::steal(PyTuple_Pack(1, tpl(where(), detail).ptr())));
  }
  reraise(error);
}

// open(path) as the module sees `open`, or a null object when there is no such file (the
// FileNotFoundError checked, not thrown).
py::object open_existing(const Names& n, py::handle path) {
  PyObject* argv[] = {nullptr, path.ptr()};
  PyObject* f = PyObject_Vectorcall(n.open().ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  // Only FileNotFoundError is swallowed. Any other failure leaves `f` null with its error still
  // pending.
  if (!f && PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
    PyErr_Clear();
    return {};
  }
  return pyhost::steal(f);
}

// One scheduled minute: the task is made (and the minute stored) before the run.
void run_minute(py::handle self, py::handle dt) {
  // The task argument is evaluated first, and `get_task_async` stores this minute as `last_run_dt`
  // before `run_one` runs. The minute is therefore recorded even if the run then raises.
  call_method(self, "run_one"_id, dt, call_method(self, "get_task_async"_id, dt));
}

void sleep(const Names& n, py::handle seconds) { call_method(n.time(), "sleep"_id, seconds); }

// The day-by-day loop of `run` and `run_target`. `targets` is null for `run` (every step of
// the window, step `time_delta` of the service) and the target offsets for `run_target`
// (only the listed minutes, waking every minute).
py::object schedule_loop(const Names& n, py::handle self, py::handle recover_dt, py::handle targets) {
  // Used to cut the first minute of a day down to a whole minute.
  static const Kw replace_kw{"second", "microsecond"};
  call_method(n.basic_system_log(), "info"_id, "start listen realtime service."_id);
  // The day counter starts at midnight of `recover_dt`. `pd.Timestamp("now")` parses to the
  // current time, so "now" starts today.
  py::object run_date = call_method(timestamp(n, recover_dt), "normalize"_id);
  py::object minute;
  if (targets) minute = one_minute(n);
  const py::int_ zero(0);
  while (true) {
    // Only way out of the loop: the next day to run lies in the future, and the loop then returns
    // False.
    if (run_date > now(n)) return py::bool_(false);
    // Non-trading days are skipped one day at a time.
    if (!truthy(call_method(self, "_is_trading_day"_id, run_date))) {
      run_date = run_date + one_day(n);
      continue;
    }
    // `start_time` and `end_time` are Timedelta offsets, e.g. 04:00:00 and 15:30:00 give the
    // window 04:00 to 15:30 of `run_date`.
    py::object start_dt = run_date + pyhost::getattr(self, "start_time"_id);
    py::object end_dt = run_date + pyhost::getattr(self, "end_time"_id);
    py::list target_times;
    if (targets)
      for (py::handle offset : targets) target_times.append(run_date + offset);
    while (now(n) < start_dt) sleep(n, py::int_(1));

    py::object recover = timestamp(n, recover_dt);
    // The first minute is the later of the window start and the recovery time, truncated to the
    // minute. Recovering from 10:15:42 in a window that opened at 04:00 starts at 10:15:00.
    py::object first = start_dt > recover ? start_dt : recover;
    py::object dt = pyhost::call_method_kw(first, "replace"_id, replace_kw, zero, zero);
    // `fir_dt` marks the day the current stretch of minutes belongs to.
    py::object fir_dt = dt;
    while (dt <= end_dt) {
      // Target membership is an equality test on Timestamps, so a target runs only if the
      // minute-by-minute walk lands on it exactly.
      if (!targets || contains(target_times, dt)) run_minute(self, dt);
      dt = dt + (targets ? minute : pyhost::getattr(self, "time_delta"_id));
      // When a step crosses midnight, the walk continues into the new day only if that day trades;
      // otherwise this day's loop ends.
      if (pyhost::getattr(dt, "day"_id).not_equal(pyhost::getattr(fir_dt, "day"_id))) {
        if (truthy(call_method(self, "_is_trading_day"_id, call_method(dt, "normalize"_id))))
          fir_dt = dt;
        else
          break;
      }
      // A minute already past runs after `sleep(0)`, so missed minutes are caught up back to back.
      // A future minute is slept until.
      if (now(n) > dt)
        sleep(n, zero);
      else
        sleep(n, call_method(dt - now(n), "total_seconds"_id));
    }
    // If the walk crossed into another day, that day is next. Otherwise it ended within
    // `run_date`, e.g. at 15:31, and the following day is next.
    if (pyhost::getattr(dt, "day"_id).not_equal(pyhost::getattr(run_date, "day"_id)))
      run_date = call_method(dt, "normalize"_id);
    else
      run_date = call_method(dt + one_day(n), "normalize"_id);
  }
}

// JSONAttrs.__getitem__: the stored value; a missing key is the dict's KeyError, returned as
// an error rather than thrown, since callers test for it.
PyObject* attrs_getitem(PyObject*, PyObject* const* args) {
  // Calls `self.read()` through method lookup, so the whole file is read on each subscript. A
  // missing key leaves the dict's KeyError pending with null returned.
  PyObject* argv[] = {args[0]};
  PyObject* data = PyObject_VectorcallMethod("read"_id.ptr(), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!data) return nullptr;
  PyObject* v = PyObject_GetItem(data, args[1]);
  Py_DECREF(data);
  return v;
}

}  // namespace

PYHOST_MODULE(realtime, mod) {
  for (const char* name : {"os", "sys", "time", "json", "traceback"}) mod.import(name);
  mod.import("pandas", "pd");
  mod.from_import("qlquant.utils.logger", {"basic_system_log"});
  mod.from_import("lumora.mod.quillo.modules.ztcelery_utils.ztpaper", {"ZtPaper"});
  mod.from_import("lumora.mod.quillo.utils.paths", {"User", "get_user_id", "get_user_path", "WORK_DIR"});
  // `main` is bound in the namespace too, and is what `run_one` calls as `n.main()`.
  py::object SimulateService = mod.from_import("lumora.mod.quillo.simulate", {"SimulateService", "main"})[0];
  py::object StatisticsMixin = mod.from_import("lumora.mod.realtime.statistics", {"StatisticsMixin"})[0];
  // Assertions follow the interpreter's optimisation setting, as an `assert` statement would.
  const bool debug = truthy(pyhost::getattr(py::module_::import("builtins"), "__debug__"_id));
  const py::object by_dt = call(pyhost::getattr(py::module_::import("operator"), "itemgetter"_id), "dt"_id);
  // `JSONAttrs`, `RealtimeService` and `runtime_conf` are only bound further down; these Globals
  // are not read until a method runs.
  const Names n{mod.global("os"),          mod.global("sys"),
                mod.global("time"),        mod.global("json"),
                mod.global("traceback"),   mod.global("pd"),
                mod.global("basic_system_log"), mod.global("ZtPaper"),
                mod.global("User"),        mod.global("get_user_id"),
                mod.global("get_user_path"), mod.global("WORK_DIR"),
                mod.global("SimulateService"), mod.global("main"),
                mod.global("JSONAttrs"),   mod.global("RealtimeService"),
                mod.global("runtime_conf"), mod.global("open")};

  // ---- JSONAttrs: a mapping kept in one JSON file, read whole at every access.
  pyhost::ClassBuilder attrs(mod, "JSONAttrs");
  // Only the path is stored; the file may not exist yet and is not touched.
  attrs.method("__init__", Sig("self, path"), [](py::handle self, py::handle path) { pyhost::setattr(self, "path"_id, path); });
  attrs.property("exists", [n](py::handle self) {
    return call_method(os_path(n), "exists"_id, pyhost::getattr(self, "path"_id));
  });
  attrs.method("read", Sig("self"), [n](py::handle self) -> py::object {
    py::object path = pyhost::getattr(self, "path"_id);
    py::object f = open_existing(n, path);
    // A missing file reads as an empty mapping, so `get`, `__getitem__` and `__setitem__` all work
    // before the first write.
    if (!f) return py::dict();
    // The file is read whole and closed by the `with` before decoding, so a decode error leaves no
    // open file.
    py::object text = pyhost::with(f, [](py::handle file) { return call_method(file, "read"_id); });
    return decode(n, text, [&] { return path; }, true);
  });
  attrs.method("get", Sig("self, name, default=None"), [](py::handle self, py::handle name, py::handle dflt) {
    // Each call reads the file afresh; nothing is cached between accesses.
    return call_method(call_method(self, "read"_id), "get"_id, name, dflt);
  });
  attrs.raw_method("__getitem__", Sig("self, name"), attrs_getitem, py::none());
  // A read-modify-write of the whole file. A value `json.dumps` cannot encode raises here, before
  // the file is replaced.
  attrs.method("__setitem__", Sig("self, name, value"), [n](py::handle self, py::handle name, py::handle value) {
    pyhost::try_except(
        [&] {
          py::object data = call_method(self, "read"_id);
          pyhost::setitem(data, name, value);
          py::object text = call_method(n.json(), "dumps"_id, data);
          // Replaced, not rewritten in place: a crash never leaves a torn or empty file.
          pyhost::replace_file(pyhost::getattr(self, "path"_id), text);
          return py::object();
        },
        PyExc_FileNotFoundError, [n, self](py::handle error) -> py::object {
          // Dropped only when the directory to hold the file is really gone; any other
          // missing file is a write that did not happen, and the caller must hear of it.
          py::object dir = call_method(os_path(n), "dirname"_id, pyhost::getattr(self, "path"_id));
          // `dirname` of a bare file name is "", which stands for the current directory.
          if (!pyhost::truthy(dir)) dir = pyhost::getattr(n.os(), "curdir"_id);
          // The write is dropped silently only in this case; the method then returns None.
          if (!pyhost::truthy(call_method(os_path(n), "isdir"_id, dir))) return py::object();
          // `borrow` plus `release` yields a new reference for PyErr_SetRaisedException to steal,
          // so the original error propagates.
          PyErr_SetRaisedException(py::reinterpret_borrow<py::object>(error).release().ptr());
          throw py::error_already_set();
        });
  });
  attrs.build();

  // ---- RealtimeService.
  pyhost::ClassBuilder svc(mod, "RealtimeService", py::make_tuple(SimulateService, StatisticsMixin));
  svc.doc("只能当天运行，运行完指定时间就退出\n    ");
  svc.method("__init__",
             Sig("self, stock_market, frequency, start_time, end_time, name, source_code, capital_base, benchmark, "
                 "trade_api=None, signal_mode=True"),
             [n, debug](py::handle self, py::handle stock_market, py::handle frequency, py::handle start_time,
                        py::handle end_time, py::handle name, py::handle source_code, py::handle capital_base,
                        py::handle benchmark, py::handle trade_api, py::handle signal_mode) {
               // The base initialiser runs first; `name` is set next because `persist_path` reads
               // it on the following line.
               call_method(n.SimulateService(), "__init__"_id, self, stock_market, frequency, start_time, end_time);
               pyhost::setattr(self, "name"_id, name);
               if (!truthy(call_method(os_path(n), "exists"_id, pyhost::getattr(self, "persist_path"_id))))
                 call_method(n.os(), "makedirs"_id, pyhost::getattr(self, "persist_path"_id));
               py::object path = call_method(os_path(n), "join"_id, pyhost::getattr(self, "persist_path"_id), "__attrs__"_id);
               // The recovery state lives in `<persist_path>/__attrs__`, where `last_run_dt` and
               // `signal_mode` are kept.
               pyhost::setattr(self, "attrs"_id, call(n.JSONAttrs(), path));
               pyhost::setattr(self, "frequency"_id, frequency);
               pyhost::setattr(self, "source_code"_id, source_code);
               pyhost::setattr(self, "capital_base"_id, capital_base);
               pyhost::setattr(self, "benchmark"_id, benchmark);
               pyhost::setattr(self, "trade_api"_id, trade_api);
               // Skipped under `-O`. Otherwise a stored mode must be the very object passed,
               // compared with `is`. A stored `false` with `signal_mode=True` raises
               // AssertionError, and a missing key counts as True.
               if (debug && truthy(pyhost::getattr(getattr(self, "attrs"_id), "exists"_id))) {
                 py::object stored = call_method(pyhost::getattr(self, "attrs"_id), "get"_id, "signal_mode"_id, Py_True);
                 if (!pyhost::is(stored, signal_mode))
                   pyhost::raise(PyExc_AssertionError, "该策略原signal_mode与传入不匹配");
               }
               pyhost::setattr(self, "signal_mode"_id, signal_mode);
               // The mode is written on every construction, so a later start is checked against
               // this one.
               pyhost::setitem(pyhost::getattr(self, "attrs"_id), "signal_mode"_id, signal_mode);
             });
  svc.property("persist_path", [n](py::handle self) {
    // The name becomes a directory name: only one plain path component is taken, so that no
    // name can point the service at a directory outside the user's `persist`.
    py::object name = pyhost::plain_component(pyhost::getattr(self, "name"_id), "strategy name");
    // The joined `persist/<name>` is passed to `get_user_path`, which gives the directory
    // returned.
    return call(n.get_user_path(), call_method(os_path(n), "join"_id, "persist"_id, name));
  });
  svc.property("persist", [n](py::handle self) {
    // A new ZtPaper is built on each access of the property.
    return call(n.ZtPaper(), pyhost::getattr(self, "stock_market"_id), pyhost::getattr(self, "frequency"_id), pyhost::getattr(self, "name"_id),
                pyhost::getattr(self, "capital_base"_id), pyhost::getattr(self, "persist_path"_id));
  });
  svc.property(
      "last_run_dt",
      [n](py::handle self) -> py::object {
        // Goes through `JSONAttrs.__getitem__`, which reads the file. Only KeyError means "never
        // run"; any other error propagates.
        PyObject* stored = PyObject_GetItem(pyhost::getattr(self, "attrs"_id).ptr(), "last_run_dt"_id.ptr());
        if (!stored) {
          if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
          PyErr_Clear();
          return py::none();
        }
        // The stored text is the `str(tick_dt)` written by `get_task_async`, parsed back into a
        // Timestamp.
        return timestamp(n, pyhost::steal(stored));
      },
      "上次运行时间");
  svc.method("get_tradelogs", Sig("self, start_time=None, end_time=None"),
             [n, by_dt](py::handle self, py::handle start_time, py::handle end_time) {
               static const Kw key_kw{"key"};
               static const Format where_line("{}, line {}");
               // A falsy bound such as None leaves that side open; a truthy one is parsed as a
               // Timestamp. Both bounds are inclusive.
               py::object lower = truthy(start_time) ? timestamp(n, start_time) : pyhost::borrow(start_time.ptr());
               py::object upper = truthy(end_time) ? timestamp(n, end_time) : pyhost::borrow(end_time.ptr());
               const bool has_lower = truthy(lower), has_upper = truthy(upper);
               py::object path = call_method(os_path(n), "join"_id, pyhost::getattr(self, "persist_path"_id), "trade_logs"_id);
               py::list kept;
               // Each line of `trade_logs` is one JSON object. Unlike JSONAttrs, a missing file
               // raises here.
               pyhost::with(call(n.open(), path), [&](py::handle file) {
                 Py_ssize_t number = 0;
                 for (py::handle line : file) {
                   // Lines are counted from 1, for the error text of a line that fails to decode.
                   ++number;
                   py::object log = decode(n, line, [&] { return where_line(path, py::int_(number)); }, false);
                   // Each kept log has its `dt` replaced by the parsed Timestamp, which is also
                   // what the sort keys on.
                   py::object dt = timestamp(n, pyhost::getitem(log, "dt"_id));
                   pyhost::setitem(log, "dt"_id, dt);
                   if (has_lower && dt < lower) continue;
                   if (has_upper && dt > upper) continue;
                   kept.append(log);
                 }
                 return py::object();
               });
               pyhost::call_method_kw(kept, "sort"_id, key_kw, by_dt);  // stable: equal times keep file order
               return kept;
             });
  svc.method(
      "get_task_async", Sig("self, tick_dt"),
      [n](py::handle self, py::handle tick_dt) {
        // The dict passed to `run_one` as `backtest`; `run_one` pops `_id` and `user_id` out of
        // it.
        py::dict task = new_dict(4);
        put(task, "_id"_id, pyhost::getattr(self, "name"_id));
        put(task, "user_id"_id, call(n.get_user_id()));
        put(task, "benchmark"_id, pyhost::getattr(self, "benchmark"_id));
        // Must be read before the next line stores the new minute. The first task of a strategy
        // that never ran gets `non_init` True.
        put(task, "non_init"_id, py::bool_(pyhost::getattr(self, "last_run_dt"_id).is_none()));
        pyhost::setitem(pyhost::getattr(self, "attrs"_id), "last_run_dt"_id, pyhost::str(tick_dt));
        return task;
      },
      "每次获取一个任务");
  svc.method(
      "run", Sig("self, recover_dt"),
      [n](py::handle self, py::handle recover_dt) { return schedule_loop(n, self, recover_dt, {}); },
      "主入口：按照frequency递增遍历触发");
  svc.method(
      "run_target", Sig("self, target_time, recover_dt"),
      [n](py::handle self, py::handle target_time, py::handle recover_dt) {
        // `target_time` is the list of Timedelta offsets built by `realtime_trade`.
        return schedule_loop(n, self, recover_dt, target_time);
      },
      "主入口：只运行触发指定的时间点");
  svc.method("run_one", Sig("self, dt, backtest"), [n](py::handle self, py::handle dt, py::handle backtest) {
    static const Format start_line("start run realtime({0}, {1}, {2})");
    static const Format end_line("end run realtime({0}, {1}, {2})");
    static const Format fail_line("fail run realtime({0}, {1}, {2})");
    static const Kw source_kw{"source_code"};
    static const Kw extra_kw{"extra"};
    // Shared by the body and the cleanup through a pointer. `status` starts as "start" and is set
    // to "success" or "fail" by the body.
    struct Run {
      const Names& n;
      py::handle self, dt, backtest;
      py::object id, user_id, started;
      py::handle status;
      void line(const Format& tpl) const { call_method(n.basic_system_log(), "info"_id, tpl(id, dt, user_id)); }
    } run{n, self, dt, backtest, {}, {}, {}, "start"_id};
    // These pops happen before the `try_finally`, so a task missing either key raises without a
    // timing line.
    run.id = call_method(backtest, "pop"_id, "_id"_id);
    run.user_id = call_method(backtest, "pop"_id, "user_id"_id);
    run.started = now(n);
    pyhost::try_finally(
        [r = &run] {
          // BaseException also catches KeyboardInterrupt and SystemExit. Each failure is logged
          // with its traceback and raised again.
          return pyhost::try_except(
              [r] {
                const Names& n = r->n;
                r->line(start_line);
                py::object source_code = pyhost::getattr(r->self, "source_code"_id);
                py::object market = call_method(pyhost::getattr(r->self, "stock_market"_id), "lower"_id);
                py::dict base = new_dict(8), extra = new_dict(1), quillo = new_dict(1), realtime = new_dict(5),
                         mods = new_dict(2), config = new_dict(3);
                put(base, "frequency"_id,
                                call_method(pyhost::getattr(r->self, "map_frequncy"_id), "get"_id,
                                            pyhost::getattr(r->self, "frequency"_id)));
                // One engine run covers exactly this minute: start, end and current time are all
                // `dt`.
                put(base, "start_date"_id, r->dt);
                put(base, "end_date"_id, r->dt);
                put(base, "benchmark"_id, call_method(r->backtest, "get"_id, "benchmark"_id));
                put(base, "current_dt"_id, r->dt);
                // The engine resumes from the persisted state and saves it again on a normal exit,
                // which carries the strategy from minute to minute.
                put(base, "resume_mode"_id, Py_True);
                put(base, "persist"_id, Py_True);
                put(base, "persist_mode"_id, "on_normal_exit"_id);
                // Taken from the task: the engine runs the strategy's init on resume only for the
                // first task of a strategy that never ran.
                put(extra, "force_run_init_when_pt_resume"_id, pyhost::getitem(r->backtest, "non_init"_id));
                put(quillo, "enable_tradefeed"_id, Py_False);
                put(realtime, "enabled"_id, Py_True);
                put(realtime, "priority"_id, py::int_(110));
                put(realtime, "persist_path"_id, pyhost::getattr(r->self, "persist_path"_id));
                put(realtime, "trade_api"_id, pyhost::getattr(r->self, "trade_api"_id));
                put(realtime, "signal_mode"_id, pyhost::getattr(r->self, "signal_mode"_id));
                put(mods, "quillo"_id, quillo);
                put(mods, "realtime"_id, realtime);
                put(config, "base"_id, base);
                put(config, "extra"_id, extra);
                put(config, "mod"_id, mods);
                py::object engine_config = pyhost::call_method_kw(r->self, "gen_mod_config"_id, source_kw, config,
                                                                  market, pyhost::getattr(r->self, "capital_base"_id),
                                                                  source_code);
                // The engine is run once per scheduled minute with the config built above.
                pyhost::call_method_kw(n.main(), "run"_id, source_kw, engine_config, source_code);
                r->line(end_line);
                r->status = "success"_id;
                return py::object();
              },
              PyExc_BaseException,
              [r](py::handle error) -> py::object {
                r->line(fail_line);
                call_method(r->n.basic_system_log(), "warn"_id, call_method(r->n.traceback(), "format_exc"_id));
                r->status = "fail"_id;
                reraise(error);
              });
        },
        [r = &run] {
          const Names& n = r->n;
          py::object ended = now(n);
          py::dict extra = new_dict(9);
          // `run_delta` is how late the run ended against its scheduled minute; `usetime` is how
          // long this call took.
          put(extra, "run_delta"_id, call_method(ended - r->dt, "total_seconds"_id));
          put(extra, "run_target_dt"_id, pyhost::str(r->dt));
          put(extra, "run_end_dt"_id, pyhost::str(ended));
          put(extra, "backtest_id"_id, pyhost::str(r->id));
          put(extra, "usetime"_id, call_method(ended - r->started, "total_seconds"_id));
          put(extra, "user_id"_id, r->user_id);
          put(extra, "market"_id, pyhost::getattr(r->self, "stock_market"_id));
          put(extra, "frequency"_id, pyhost::getattr(r->self, "frequency"_id));
          put(extra, "status"_id, r->status);
          // Logged whether the run succeeded or failed, because this is the cleanup of the
          // `try_finally`.
          pyhost::call_method_kw(n.basic_system_log(), "info"_id, extra_kw, "realtime_run_time_delta"_id, extra);
        });
  });
  svc.method("start", Sig("self, target_time, recover_dt=False"),
             [n](py::handle self, py::handle target_time, py::handle recover_dt) {
               py::object recover;
               // Identity tests keep `1` from meaning True. Anything other than True, "today" or
               // False is parsed as a time. With True, a last run at 10:15 resumes at 10:16, and a
               // strategy never run resumes from "now".
               if (pyhost::is(recover_dt, Py_True)) {
                 py::object last = pyhost::getattr(self, "last_run_dt"_id);
                 recover = truthy(last) ? last + one_minute(n) : pyhost::borrow("now"_id.ptr());
               } else if (recover_dt.equal("today"_id)) {
                 py::object today = call_method(now(n), "normalize"_id);
                 // The catch-up runs only when no minute has run yet today.
                 if (pyhost::getattr(self, "last_run_dt"_id).is_none() || pyhost::getattr(self, "last_run_dt"_id) < today) {
                   py::object first_bar = today + timedelta(n, "09:30:00"_id);
                   py::object daily =
                       pyhost::getitem(pyhost::getitem(n.runtime_conf(), pyhost::getattr(self, "stock_market"_id)), "DAILY"_id);
                   // The last element of the DAILY entry is the target list. Targets before 09:30
                   // that have already passed run now; for STOCK these are 04:00, 09:00, 09:01 and
                   // 09:26.
                   for (py::handle text : pyhost::getitem(daily, py::int_(-1))) {
                     py::object at = today + timedelta(n, text);
                     if (at < first_bar && at < now(n)) run_minute(self, at);
                   }
                 }
                 recover = pyhost::borrow("now"_id.ptr());
               } else if (pyhost::is(recover_dt, Py_False)) {
                 recover = pyhost::borrow("now"_id.ptr());
               } else {
                 recover = timestamp(n, recover_dt);
               }
               // An empty target list, as MINUTE entries have, walks every step of the window.
               if (truthy(target_time))
                 call_method(self, "run_target"_id, target_time, recover);
               else
                 call_method(self, "run"_id, recover);
               // Returns self only once the schedule loop has returned.
               return pyhost::borrow(self.ptr());
             });
  svc.build();

  // ---- RunTime: selects the current platform user for a block of work.
  pyhost::ClassBuilder runtime(mod, "RunTime");
  runtime.method("__init__", Sig("self, user_id"),
                 [n](py::handle, py::handle user_id) { pyhost::setattr(n.User(), "user_id"_id, user_id); });
  runtime.method("__enter__", Sig("self"), [n](py::handle) {
    call_method(n.os(), "chdir"_id, call(n.get_user_path()));
    py::object path = pyhost::getattr(n.sys(), "path"_id);
    // "" on `sys.path` lets modules in the new working directory be imported.
    if (!contains(path, ""_id)) call_method(path, "insert"_id, py::int_(0), ""_id);
  });
  runtime.method("__exit__", Sig("self, *args"),
                 [n](py::handle, py::handle) { call_method(n.os(), "chdir"_id, n.WORK_DIR()); });
  runtime.build();

  // ---- The schedule table: market -> frequency -> [window opens, window closes, targets].
  const std::vector<const char*> stock_daily = {"04:00:00", "09:00:00", "09:01:00", "09:26:00",
                                                "09:30:00", "09:31:00", "15:15:00", "15:30:00"};
  const std::vector<const char*> futures_daily = {"04:00:00", "08:30:00", "09:00:00", "09:01:00",
                                                  "09:26:00", "09:30:00", "09:31:00", "15:15:00",
                                                  "15:30:00", "20:30:00", "21:01:00"};
  const std::vector<const char*> fund_daily = {"09:00:00", "09:31:00", "15:15:00", "15:30:00"};
  // Each entry is `[opens, closes, targets]` as strings, read by index in `realtime_trade` and
  // `start`.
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
  // MINUTE entries have no targets, so a MINUTE run walks every step from 04:00 to 15:30.
  stock["MINUTE"] = entry("04:00:00", "15:30:00", {});
  futures["DAILY"] = entry("04:00:00", "21:01:00", futures_daily);
  futures["MINUTE"] = entry("04:00:00", "21:01:00", {});
  stkfus["DAILY"] = entry("04:00:00", "21:01:00", futures_daily);
  stkfus["MINUTE"] = entry("04:00:00", "21:01:00", {});
  // FUND has only DAILY, so a FUND MINUTE run raises KeyError in `realtime_trade`.
  fund["DAILY"] = entry("09:00:00", "15:30:00", fund_daily);
  conf["STOCK"] = stock;
  conf["FUTURES"] = futures;
  conf["STKFUS"] = stkfus;
  conf["FUND"] = fund;
  mod.set("runtime_conf", conf);

  // ---- The entry of a live run.
  mod.def("realtime_trade", Sig("stock_market='STOCK', frequency='DAILY', dry_run=False, recover_dt=False, **kwargs"),
          [n](py::handle stock_market, py::handle frequency, py::handle dry_run, py::handle recover_dt,
              py::handle kwargs) -> py::object {
            static const Format callee_tpl("{}()");
            static const Format qualified_tpl("{}.{}");
            static const Format twice_tpl("{} got multiple values for keyword argument '{}'");
            // An unknown market or frequency raises KeyError here, before any service is built.
            py::object item = pyhost::getitem(pyhost::getitem(n.runtime_conf(), stock_market), frequency);
            py::object opens = pyhost::getitem(item, py::int_(0)), closes = pyhost::getitem(item, py::int_(1)),
                       texts = pyhost::getitem(item, py::int_(2));
            py::object start_time = timedelta(n, opens);
            py::object end_time = timedelta(n, closes);
            py::list target_time;
            // Each "HH:MM:SS" text becomes a Timedelta offset from midnight, e.g. "09:31:00" for
            // 09:31.
            for (py::handle t : texts) target_time.append(timedelta(n, t));
            py::dict kw;
            pyhost::setitem(kw, "stock_market"_id, stock_market);
            pyhost::setitem(kw, "frequency"_id, frequency);
            pyhost::setitem(kw, "start_time"_id, start_time);
            pyhost::setitem(kw, "end_time"_id, end_time);
            // `stock_market` and `frequency` bind to their own parameters, so only `start_time` or
            // `end_time` can arrive twice here.
            for (auto item_kw : py::reinterpret_borrow<py::dict>(kwargs)) {
              if (kw.contains(item_kw.first)) {
                // The interpreter's own wording for a keyword given twice to a call.
                py::object cls = n.RealtimeService();
                py::object where = pyhost::getattr_opt(cls, "__module__"_id);
                py::object callee = callee_tpl(pyhost::getattr(cls, "__qualname__"_id));
                // The module prefix is left out when `__module__` is missing, None or "builtins",
                // giving "RealtimeService() got multiple values for keyword argument
                // 'start_time'".
                if (where && !where.is_none() && where.not_equal("builtins"_id)) callee = qualified_tpl(where, callee);
                pyhost::raise(PyExc_TypeError, twice_tpl(callee, item_kw.first));
              }
              kw[item_kw.first] = item_kw.second;
            }
            py::object service = pyhost::call_forward(n.RealtimeService(), {}, kw);
            // A dry run returns the built service without starting the schedule.
            if (truthy(dry_run)) return service;
            return call_method(service, "start"_id, target_time, recover_dt);
          });
}
