// Listens on the engine's event bus during a backtest and publishes its initial state,
// trades, recorded values, daily results and the line-profiler report to the recorder.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::Sig;

namespace {

using pyhost::steal;

// What the raw bodies keep: the recorder's name in the module, and a weak reference to
// get_backtest_data as defined here (no cycle through the functions that hold this state).
struct State {
  pyhost::Global in_log;
  py::object own_backtest_data;
};

py::object new_dict() { return steal(PyDict_New()); }
py::object new_list() { return steal(PyList_New(0)); }

void set_key(py::handle d, py::handle key, py::handle value) {
  // PyDict_SetItem returns a negative value with a Python exception set; throwing
  // error_already_set carries that exception to the caller.
  if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// o.name() without making a bound method.
py::object call_method0(py::handle o, py::handle name) {
  PyObject* argv[] = {o.ptr()};
  return steal(PyObject_VectorcallMethod(name.ptr(), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The second item of a (key, value) pair as the walk unpacks it.
py::object second(py::handle pair) {
  // Exact two-tuples are read directly. Any other pair is indexed with 1, so a two-item list also
  // works, and a shorter pair raises the indexing error.
  if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
    return pyhost::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
  return pyhost::getitem(pair, steal(PyLong_FromLong(1)));
}

// Appends (key, position.output_json()) for each (key, position) of `positions.items()`.
void collect_positions(py::handle positions, py::handle pairs) {
  py::object it = steal(PyObject_GetIter(call_method0(positions, "items"_id).ptr()));
  // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred check after the
  // loop tells the two apart.
  while (PyObject* next = PyIter_Next(it.ptr())) {
    py::object item = steal(next);
    // The key takes the same tuple fast path as second, with index 0.
    py::object key = PyTuple_CheckExact(next) && PyTuple_GET_SIZE(next) == 2
                         ? pyhost::borrow(PyTuple_GET_ITEM(next, 0))
                         : pyhost::getitem(item, steal(PyLong_FromLong(0)));
    py::object value = call_method0(second(item), "output_json"_id);
    py::object pair = steal(PyTuple_Pack(2, key.ptr(), value.ptr()));
    // These pairs are merged into the positions dict by backtest_data.
    if (PyList_Append(pairs.ptr(), pair.ptr()) < 0) throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

// TradeFeed.get_backtest_data(self). The values are read in the order the message lists
// them; the message is made at the end, so nothing is built only to be replaced.
py::object backtest_data(py::handle self) {
  // Before system_init sets a length, _trading_length is 0 and falsy, so progress is that 0 itself
  // and no division by zero happens. Otherwise progress is _process / length by true division; for
  // example, 5 settlements over a 250-day calendar gives 0.02.
  py::object length = pyhost::getattr(self, "_trading_length"_id);
  py::object progress = length;
  if (pyhost::truthy(length)) {
    py::object process = pyhost::getattr(self, "_process"_id);
    progress = steal(PyNumber_TrueDivide(process.ptr(), length.ptr()));
  }
  py::object portfolio = pyhost::getattr(pyhost::getattr(self, "_env"_id), "portfolio"_id);
  py::object style = pyhost::getattr(self, "_style"_id);
  // A style equal to the text NORMAL reports the real trade log and positions. Any other style
  // reports an empty list and an empty dict. A negative result means the comparison raised.
  const int normal = PyObject_RichCompareBool(style.ptr(), "NORMAL"_id.ptr(), Py_EQ);
  if (normal < 0) throw py::error_already_set();
  py::object tradelogs, positions;
  if (normal) {
    // The instance's own list goes into the message as it is, so trade_init's in-place clear also
    // empties a message that still holds it.
    tradelogs = pyhost::getattr(self, "trade_log"_id);
    py::object pairs = new_list();
    py::object accounts = pyhost::getattr(portfolio, "accounts"_id);
    // Positions of every account are gathered into one list of (key, json) pairs before the dict
    // is made, so the accounts' order decides which entry wins for a repeated key.
    py::object it = steal(PyObject_GetIter(call_method0(accounts, "items"_id).ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
      py::object item = steal(next);
      collect_positions(pyhost::getattr(second(item), "positions"_id), pairs);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // PyDict_MergeFromSeq2 with override 1 takes each pair in list order. For example, an AAA key
    // from the first account is overwritten by an AAA key from the second.
    positions = new_dict();  // dict(pairs): later pairs replace earlier ones in place
    if (PyDict_MergeFromSeq2(positions.ptr(), pairs.ptr(), 1) < 0) throw py::error_already_set();
  } else {
    tradelogs = new_list();
    positions = new_dict();
  }
  py::object value = pyhost::getattr(portfolio, "portfolio_value"_id);
  py::object cash = pyhost::getattr(portfolio, "cash"_id);
  py::object pnl = pyhost::getattr(portfolio, "pnl"_id);
  py::object message = new_dict();
  set_key(message, "tradelogs"_id, tradelogs);
  set_key(message, "positions"_id, positions);
  set_key(message, "progress"_id, progress);
  set_key(message, "portfolio_value"_id, value);
  set_key(message, "ending_cash"_id, cash);
  set_key(message, "pnl"_id, pnl);
  return message;
}

// self.get_backtest_data(), called directly while the instance finds this module's own.
py::object message_of(py::handle self, const State& st) {
  // _PyObject_GetMethod returns 1 with a plain function found on the type, which must then be
  // called with self. It returns 0 with an already bound or other attribute, which is called with
  // no arguments.
  PyObject* meth = nullptr;
  const int unbound = _PyObject_GetMethod(self.ptr(), "get_backtest_data"_id.ptr(), &meth);
  py::object m = steal(meth);
  // The C++ body runs directly only when the function found is the very one this module defined. A
  // subclass or instance override does not match and is called through Python instead.
  if (unbound && m.ptr() == PyWeakref_GetObject(st.own_backtest_data.ptr())) return backtest_data(self);
  return unbound ? pyhost::call(m, self) : pyhost::call(m);
}

// TradeFeed.trade_add(self, event)
PyObject* trade_add(PyObject* ctx, PyObject* const* args) {
  static const pyhost::Kw type_kw{"type"};
  py::handle self = args[0];
  py::object trade = pyhost::getattr(args[1], "trade"_id);
  // A falsy trade, such as None, publishes nothing.
  if (!pyhost::truthy(trade)) return Py_NewRef(Py_None);
  py::object record = call_method0(trade, "output_json"_id);
  // When collecting, the record only joins trade_log for the next get_backtest_data. Otherwise
  // each trade is sent at once as {"tradelogs": [record]} through in_log.info with type "TRADE".
  if (pyhost::truthy(pyhost::getattr(self, "_collect_trade"_id))) {
    py::object trade_log = pyhost::getattr(self, "trade_log"_id);
    // An exact list is appended to directly; any other object goes through its own append method.
    if (PyList_CheckExact(trade_log.ptr())) {
      // A raw method reports failure by returning null with the exception already set.
      if (PyList_Append(trade_log.ptr(), record.ptr()) < 0) return nullptr;
    } else {
      pyhost::call_method(trade_log, "append"_id, record);
    }
    return Py_NewRef(Py_None);
  }
  py::object one = new_list();
  if (PyList_Append(one.ptr(), record.ptr()) < 0) return nullptr;
  py::object single = new_dict();
  set_key(single, "tradelogs"_id, one);
  py::object in_log = steal(pyhost::state_of<State>(ctx).in_log.get());
  // The recorder is taken fresh from the state each time and called as info(single, type="TRADE").
  pyhost::call_method_kw(in_log, "info"_id, type_kw, single, "TRADE"_id);
  return Py_NewRef(Py_None);
}

// TradeFeed.backtest_trade_data(self, event)
PyObject* backtest_trade_data(PyObject* ctx, PyObject* const* args) {
  const State& st = pyhost::state_of<State>(ctx);
  py::handle self = args[0];
  py::object process = pyhost::getattr(self, "_process"_id);
  // _process is raised before the message is built, so progress counts this settlement. For
  // example, the 3rd settlement of a 250-day calendar reports 3/250.
  pyhost::setattr(self, "_process"_id, steal(PyNumber_Add(process.ptr(), steal(PyLong_FromLong(1)).ptr())));
  py::object message = message_of(self, st);
  // For an exact dict, a missing key gives null with no error set and falls to getitem. Any other
  // mapping is read through getitem for every key.
  const bool exact = PyDict_CheckExact(message.ptr());
  py::object summary = new_dict();
  // The summary carries only these four keys, without tradelogs or positions.
  for (py::handle key : {"progress"_id, "portfolio_value"_id, "ending_cash"_id, "pnl"_id}) {
    PyObject* v = exact ? PyDict_GetItemWithError(message.ptr(), key.ptr()) : nullptr;
    if (v) {
      set_key(summary, key, v);
    } else {
      if (PyErr_Occurred()) return nullptr;
      set_key(summary, key, pyhost::getitem(message, key));  // raises the KeyError of a missing key
    }
  }
  // The first call sends the summary; argv[1] is then switched so that the second call sends the
  // full message. A failure in the first call skips the second.
  PyObject* argv[] = {nullptr, summary.ptr()};
  for (int i = 0; i < 2; ++i) {  // the recorder is looked up at each use
    py::object in_log = steal(st.in_log.get());
    argv[0] = in_log.ptr();
    PyObject* r = PyObject_VectorcallMethod("info"_id.ptr(), argv, 2, nullptr);
    if (!r) return nullptr;
    Py_DECREF(r);
    argv[1] = message.ptr();
  }
  return Py_NewRef(Py_None);
}

}  // namespace

PYHOST_MODULE(tradefeed, mod) {
  // The module's globals are resolved once here; the methods below capture these handles.
  mod.import("six");
  mod.from_import("qlquant.events", {"EVENT"});
  mod.from_import(".utils.recorder", {"in_log", "log"});
  mod.from_import(".utils.paths", {"TempDir"});
  const pyhost::Global six = mod.global("six"), EVENT = mod.global("EVENT"), in_log = mod.global("in_log"),
                       log = mod.global("log"), TempDir = mod.global("TempDir");

  // own_backtest_data stays empty until get_backtest_data exists in the class namespace. The state
  // object is captured by the raw methods and process_init.
  py::object state = pyhost::state_object(new State{in_log, py::object()});
  State& st = pyhost::state_of<State>(state.ptr());
  pyhost::ClassBuilder cls(mod, "TradeFeed");
  // By default, trades are collected and the style is 'NORMAL'.
  cls.method("__init__", Sig("self, env, daily_last_event, collect_trade=True, style='NORMAL'"),
             [](py::handle self, py::handle env, py::handle daily_last_event, py::handle collect_trade,
                py::handle style) {
               // One zero object serves as both _trading_length and _process; both are later
               // replaced, never changed in place.
               py::object zero = pyhost::steal(PyLong_FromLong(0));
               pyhost::setattr(self, "_env"_id, env);
               pyhost::setattr(self, "_trading_length"_id, zero);
               pyhost::setattr(self, "_process"_id, zero);
               pyhost::setattr(self, "_daily_last_event"_id, daily_last_event);
               pyhost::setattr(self, "_collect_trade"_id, collect_trade);
               pyhost::setattr(self, "_style"_id, style);
               // Each instance gets its own trade list.
               pyhost::setattr(self, "trade_log"_id, new_list());
             });

  // This must run after __init__, since it reads _env and _daily_last_event. It registers the
  // seven listeners in the order listed.
  cls.method("register_event", Sig("self"), [mod, EVENT, log](py::handle self) {
    const auto loggers = mod.import_names("qlquant.utils.logger", {"user_log", "user_system_log"});
    const py::object &user_log = loggers[0], &user_system_log = loggers[1];
    // From here on the engine's user log lines go to the recorder, for the whole process.
    for (py::handle level : {"info"_id, "warn"_id, "error"_id}) {
      py::object target = pyhost::getattr(log(), level);
      pyhost::setattr(user_log, level, target);
      pyhost::setattr(user_system_log, level, target);
    }
    // One row at a time: a failing row leaves the rows before it registered. No event name
    // stands for the daily-last event the instance was given.
    const std::pair<py::handle, py::handle> listeners[] = {
        {"POST_USER_INIT"_id, "process_init"_id},      {"POST_SYSTEM_INIT"_id, "system_init"_id},
        {"PRE_BEFORE_TRADING"_id, "trade_init"_id},    {"TRADE"_id, "trade_add"_id},
        {"POST_SETTLEMENT"_id, "backtest_trade_data"_id}, {py::handle(), "output_record"_id},
        {"ON_LINE_PROFILER_RESULT"_id, "output_profile"_id}};
    for (const auto& [event, handler] : listeners) {
      // The event bus is looked up again for each row, so each registration uses the bus the
      // environment holds at that moment.
      py::object add_listener = pyhost::getattr(pyhost::getattr(pyhost::getattr(self, "_env"_id), "event_bus"_id),
                                                "add_listener"_id);
      // A row with a null event handle listens on the instance's _daily_last_event, not on a
      // member of EVENT.
      py::object which = event ? pyhost::getattr(EVENT(), event) : pyhost::getattr(self, "_daily_last_event"_id);
      pyhost::call(add_listener, which, pyhost::getattr(self, handler));
    }
  });

  // The handler receives the event but does not use it.
  cls.method("process_init", Sig("self, event"), [in_log, state](py::handle self, py::handle) {
    static const pyhost::Kw replace_kw{"hour", "minute"};
    static const pyhost::Kw datetime_kw{"datetime"};
    py::object env = pyhost::getattr(self, "_env"_id);
    py::object previous_trading_date = pyhost::getattr(pyhost::getattr(env, "data_proxy"_id),
                                                       "get_previous_trading_date"_id);
    py::object start = pyhost::getattr(pyhost::getattr(pyhost::getattr(env, "config"_id), "base"_id), "start_date"_id);
    py::object prev_dt = pyhost::call(previous_trading_date, start);
    py::object message = message_of(self, pyhost::state_of<State>(state.ptr()));
    // The initial state is stamped at 15:30 on the trading date before the configured start_date.
    // It is sent as in_log.info(message, datetime=stamp).
    py::object stamp = pyhost::call_method_kw(prev_dt, "replace"_id, replace_kw, pyhost::steal(PyLong_FromLong(15)),
                                              pyhost::steal(PyLong_FromLong(30)));
    pyhost::call_method_kw(in_log(), "info"_id, datetime_kw, message, stamp);
  });

  cls.method("system_init", Sig("self, event"), [](py::handle self, py::handle) {
    py::object env = pyhost::getattr(self, "_env"_id);
    py::object calendar =
        pyhost::getattr(pyhost::getattr(pyhost::getattr(env, "config"_id), "base"_id), "trading_calendar"_id);
    // A negative length means len() raised. Otherwise the calendar's day count becomes the
    // denominator of progress.
    const Py_ssize_t n = PyObject_Length(calendar.ptr());
    if (n < 0) throw py::error_already_set();
    pyhost::setattr(self, "_trading_length"_id, pyhost::steal(PyLong_FromSsize_t(n)));
  });

  cls.method("trade_init", Sig("self, event"), [](py::handle self, py::handle) {
    // The list is cleared in place rather than replaced, so trade_log stays the same object.
    pyhost::call_method(pyhost::getattr(self, "trade_log"_id), "clear"_id);
  });

  cls.raw_method("trade_add", Sig("self, event"), trade_add, state);

  cls.method("output_record", Sig("self, event"), [in_log](py::handle self, py::handle) {
    static const pyhost::Kw type_kw{"type"};
    py::object env = pyhost::getattr(self, "_env"_id);
    py::object records = pyhost::getattr(env, "record_dict"_id);
    // An empty or falsy record_dict sends nothing and is left as it is.
    if (!pyhost::truthy(records)) return;
    pyhost::call_method_kw(in_log(), "info"_id, type_kw, records, "RECORD"_id);
    // After sending, a fresh dict replaces the sent one, so each record is published once.
    pyhost::setattr(env, "record_dict"_id, new_dict());
  });

  cls.raw_method("backtest_trade_data", Sig("self, event"), backtest_trade_data, state);

  // StringIO comes from the six module.
  cls.method("output_profile", Sig("self, event"), [six, log, TempDir](py::handle self, py::handle) {
    // The profiler report is printed to a text buffer while a TempDir context is open. Its
    // trailing whitespace is stripped before it goes to the log.
    pyhost::with(pyhost::call(TempDir()), [&](py::handle) {
      py::object stream = pyhost::call_method(six(), "StringIO"_id);
      pyhost::call_method(pyhost::getattr(pyhost::getattr(self, "_env"_id), "profile_deco"_id), "print_stats"_id,
                          stream);
      py::object text = pyhost::call_method(pyhost::call_method(stream, "getvalue"_id), "rstrip"_id);
      pyhost::call_method(log(), "info"_id, text);
      return py::none();
    });
  });

  // The Python-visible get_backtest_data is the same C++ body that message_of calls directly.
  cls.method("get_backtest_data", Sig("self"), backtest_data);
  // The weak reference targets the function stored under get_backtest_data in the class namespace
  // before build. message_of compares the method found on each instance against it.
  st.own_backtest_data = steal(PyWeakref_NewRef(pyhost::getitem(cls.ns(), "get_backtest_data"_id).ptr(), nullptr));
  cls.build();
}
