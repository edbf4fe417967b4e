// The tick snapshot that strategy code reads per tick: a read-only view of one snapshot
// mapping of one instrument, by attribute or by item, with the instrument's daily bar from
// the engine where the snapshot lacks a previous close or a price limit.
#include "pyhost/pyhost.hpp"

#include <datetime.h>

#include <vector>

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::Sig;

namespace {

// What one loaded copy of the module imports and keeps. It is owned by a capsule in the
// ctx of the raw bodies that need it, so a second copy (a re-import) has its own.
struct State {
  pyhost::Global np, pd, Environment;  // looked up at each use, as the module's own code would
  PyObject* pandas;                    // pandas and its Timestamp as loaded, to know when `pd`
  PyObject* Timestamp;                 // is still the real pandas
  PyObject* cls = nullptr;             // a weak reference to TickObject
  // dir()'s public names for a plain TickObject, valid while the class's version tag is.
  PyObject* kept = nullptr;
  unsigned int kept_tag = 0;
  // The version tag of the last class found to read `_tick` from the instance dictionary.
  unsigned int plain_tag = 0;
  Py_ssize_t tick_pos = 0;  // where `_tick` was last found in an instance dictionary

  ~State() {
    Py_XDECREF(pandas);
    Py_XDECREF(Timestamp);
    Py_XDECREF(cls);
    Py_XDECREF(kept);
  }
};

State& state_of(PyObject* o) { return pyhost::state_of<State>(o); }

PyObject* generic_item(PyObject* self, PyObject* key) {
  PyObject* tick = PyObject_GetAttr(self, "_tick"_id.ptr());
  if (!tick) return nullptr;
  PyObject* v = PyObject_GetItem(tick, key);
  Py_DECREF(tick);
  return v;
}

// The position of `name` in `dict` for PyDict_Next (0 when it is not there).
Py_ssize_t position_of(PyObject* dict, PyObject* name) {
  Py_ssize_t pos = 0, before = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (k == name) return before;
    before = pos;
  }
  return 0;
}

// self._tick[key] in one step. When the instance's class leaves attribute access to the
// generic rules and defines no `_tick` of its own (known for the class's version tag), the
// snapshot comes straight from the instance's dictionary, and a dictionary snapshot is read
// directly; anything else goes the generic way.
PyObject* snapshot_item(State& st, PyObject* self, PyObject* key) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject* name = "_tick"_id.ptr();
  if (tp->tp_version_tag != st.plain_tag || !tp->tp_version_tag) {
    const bool plain = pyhost::generic_attribute_rules(tp) &&
                       ((tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) || tp->tp_dictoffset) && !_PyType_Lookup(tp, name);
    if (plain && tp->tp_version_tag) st.plain_tag = tp->tp_version_tag;
    if (!plain) return generic_item(self, key);
  }
  PyObject** dict = _PyObject_GetDictPtr(self);  // borrowed; made from the inline values if need be
  if (!dict || !*dict) return generic_item(self, key);
  // Instances share their dictionaries' layout, so `_tick` sits where it sat last time; the
  // key is the interned name, since attribute names are interned when set.
  Py_ssize_t pos = st.tick_pos;
  PyObject *k, *tick;
  if (!PyDict_Next(*dict, &pos, &k, &tick) || k != name) {
    tick = PyDict_GetItemWithError(*dict, name);  // borrowed
    if (!tick) return PyErr_Occurred() ? nullptr : generic_item(self, key);  // with the exact error
    st.tick_pos = position_of(*dict, name);
  }
  Py_INCREF(tick);  // the instance may drop it while the item is looked up
  PyObject* v;
  if (PyDict_CheckExact(tick) && (v = PyDict_GetItemWithError(tick, key))) {
    Py_INCREF(v);
  } else {
    v = PyErr_Occurred() ? nullptr : PyObject_GetItem(tick, key);  // the snapshot's own error
  }
  Py_DECREF(tick);
  return v;
}

// A plain field: the snapshot's value under the property's key, unchanged. ctx is (key, state).
PyObject* field_get(PyObject* ctx, PyObject* const* args) {
  return snapshot_item(state_of(PyTuple_GET_ITEM(ctx, 1)), args[0], PyTuple_GET_ITEM(ctx, 0));
}

PyObject* order_book_id_get(PyObject*, PyObject* const* args) {
  return PyObject_GetAttr(args[0], "_order_book_id"_id.ptr());
}

// pd.Timestamp(self._tick["trade_date"]).to_pydatetime()
PyObject* datetime_get(PyObject* ctx, PyObject* const* args) {
  State& st = state_of(ctx);
  py::object value = py::reinterpret_steal<py::object>(snapshot_item(st, args[0], "trade_date"_id.ptr()));
  if (!value) return nullptr;
  py::object pd = py::reinterpret_steal<py::object>(st.pd.get());
  if (!pd) return nullptr;
  py::object Timestamp = py::reinterpret_steal<py::object>(PyObject_GetAttr(pd.ptr(), "Timestamp"_id.ptr()));
  if (!Timestamp) return nullptr;
  // For a host date-time without time zone pandas gives back the same fields (fold
  // included), in a new date-time; make that directly: the conversion through pandas
  // costs microseconds per read.
  if (pd.ptr() == st.pandas && Timestamp.ptr() == st.Timestamp && PyDateTime_CheckExact(value.ptr()) &&
      !reinterpret_cast<PyDateTime_DateTime*>(value.ptr())->hastzinfo) {
    PyObject* v = value.ptr();
    return PyDateTime_FromDateAndTimeAndFold(
        PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
        PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v), PyDateTime_DATE_GET_MICROSECOND(v),
        PyDateTime_DATE_GET_FOLD(v));
  }
  py::object ts = py::reinterpret_steal<py::object>(PyObject_CallOneArg(Timestamp.ptr(), value.ptr()));
  if (!ts) return nullptr;
  return PyObject_CallMethodNoArgs(ts.ptr(), "to_pydatetime"_id.ptr());
}

// The instrument's daily bar at the engine's current calendar time:
// env.data_proxy.get_bar(self.order_book_id, env.calendar_dt, "1d").
PyObject* daily_bar_get(PyObject* ctx, PyObject* const* args) {
  py::object Environment = py::reinterpret_steal<py::object>(state_of(ctx).Environment.get());
  if (!Environment) return nullptr;
  py::object env =
      py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(Environment.ptr(), "get_instance"_id.ptr()));
  if (!env) return nullptr;
  py::object proxy = py::reinterpret_steal<py::object>(PyObject_GetAttr(env.ptr(), "data_proxy"_id.ptr()));
  if (!proxy) return nullptr;
  py::object get_bar = py::reinterpret_steal<py::object>(PyObject_GetAttr(proxy.ptr(), "get_bar"_id.ptr()));
  if (!get_bar) return nullptr;
  py::object order_book_id = py::reinterpret_steal<py::object>(PyObject_GetAttr(args[0], "order_book_id"_id.ptr()));
  if (!order_book_id) return nullptr;
  py::object calendar_dt = py::reinterpret_steal<py::object>(PyObject_GetAttr(env.ptr(), "calendar_dt"_id.ptr()));
  if (!calendar_dt) return nullptr;
  PyObject* call[] = {order_book_id.ptr(), calendar_dt.ptr(), "1d"_id.ptr()};
  return PyObject_Vectorcall(get_bar.ptr(), call, 3, nullptr);
}

// self.daily_bar._data.get(key, 0)
PyObject* daily_bar_value(PyObject* self, PyObject* key) {
  py::object bar = py::reinterpret_steal<py::object>(PyObject_GetAttr(self, "daily_bar"_id.ptr()));
  if (!bar) return nullptr;
  py::object data = py::reinterpret_steal<py::object>(PyObject_GetAttr(bar.ptr(), "_data"_id.ptr()));
  if (!data) return nullptr;
  py::object zero = py::reinterpret_steal<py::object>(PyLong_FromLong(0));
  if (!zero) return nullptr;
  PyObject* call[] = {data.ptr(), key, zero.ptr()};
  return PyObject_VectorcallMethod("get"_id.ptr(), call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Previous close and price limits: the snapshot's value, else (on a key or value error
// only) the daily bar's; a false value reads as not-a-number. ctx is (key, state).
PyObject* bar_fallback_get(PyObject* ctx, PyObject* const* args) {
  PyObject* key = PyTuple_GET_ITEM(ctx, 0);
  State& st = state_of(PyTuple_GET_ITEM(ctx, 1));
  PyObject* v = snapshot_item(st, args[0], key);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
    PyObject* handled = PyErr_GetRaisedException();
    v = daily_bar_value(args[0], key);
    if (!v) {
      // As in an except clause: the new error carries the handled one as its context.
      PyObject* exc = PyErr_GetRaisedException();
      PyException_SetContext(exc, handled);
      PyErr_SetRaisedException(exc);
      return nullptr;
    }
    Py_DECREF(handled);
  }
  const int truth = PyObject_IsTrue(v);
  if (truth != 0) {
    if (truth < 0) Py_CLEAR(v);
    return v;
  }
  Py_DECREF(v);
  PyObject* np = st.np.get();
  if (!np) return nullptr;
  PyObject* nan = PyObject_GetAttr(np, "nan"_id.ptr());
  Py_DECREF(np);
  return nan;
}

bool is_private(PyObject* name) {
  return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_';
}

// True when every attribute of the instance's own dictionary is private.
int own_attributes_private(PyObject* self) {
  PyObject* dict = PyObject_GenericGetDict(self, nullptr);
  if (!dict) return -1;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  int all_private = 1;
  while (all_private && PyDict_Next(dict, &pos, &key, &value)) all_private = is_private(key);
  Py_DECREF(dict);
  return all_private;
}

// The public names that dir() lists for the instance, in its order. dir() of a plain
// TickObject depends only on the class (unchanged while its version tag is) and on the
// instance's own attributes, so the class's public names are kept (one list) and reused
// while the instance has no public attribute of its own.
PyObject* public_names(State& st, PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  const bool plain = st.cls && PyWeakref_GetObject(st.cls) == reinterpret_cast<PyObject*>(tp) &&
                     PyUnstable_Type_AssignVersionTag(tp);
  int own_private = 0;
  if (plain) {
    own_private = own_attributes_private(self);
    if (own_private < 0) return nullptr;
    if (own_private && st.kept && tp->tp_version_tag == st.kept_tag) return Py_NewRef(st.kept);
  }
  py::object names = py::reinterpret_steal<py::object>(PyObject_Dir(self));
  if (!names) return nullptr;
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(names.ptr(), "dir() must return a list"));
  if (!seq) return nullptr;
  py::list out;
  for (Py_ssize_t i = 0, count = PySequence_Fast_GET_SIZE(seq.ptr()); i < count; ++i) {
    PyObject* name = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (!is_private(name) && PyList_Append(out.ptr(), name) < 0) return nullptr;
  }
  if (plain && own_private) {
    // Only while the class's own __dir__ is object's, whose result the tag covers.
    PyObject* own_dir = _PyType_Lookup(tp, "__dir__"_id.ptr());
    PyObject* object_dir = _PyType_Lookup(&PyBaseObject_Type, "__dir__"_id.ptr());
    if (own_dir && own_dir == object_dir && tp->tp_version_tag) {
      Py_XSETREF(st.kept, Py_NewRef(out.ptr()));
      st.kept_tag = tp->tp_version_tag;
    }
  }
  return out.release().ptr();
}

// __repr__: every public name that dir() lists, in its order, with its value, as
// "Tick({0})".format(", ".join("{0}: {1}".format(k, v) ...)). All values are read before
// any text is made; the text is joined from its pieces, so nothing is kept per call shape.
PyObject* repr(PyObject* ctx, PyObject* const* args) {
  PyObject* self = args[0];
  py::object seq = py::reinterpret_steal<py::object>(public_names(state_of(ctx), self));
  if (!seq) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(seq.ptr());
  py::object values = py::reinterpret_steal<py::object>(PyList_New(count));
  if (!values) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = PyObject_GetAttr(self, PyList_GET_ITEM(seq.ptr(), i));
    if (!value) return nullptr;
    PyList_SET_ITEM(values.ptr(), i, value);
  }
  // "Tick(", name, ": ", value, ", ", name, ": ", value, ..., ")"
  py::object pieces = py::reinterpret_steal<py::object>(PyList_New(count ? 4 * count + 1 : 2));
  if (!pieces) return nullptr;
  Py_ssize_t at = 0;
  auto put = [&](PyObject* piece) { PyList_SET_ITEM(pieces.ptr(), at++, piece); };
  put(Py_NewRef("Tick("_id.ptr()));
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i) put(Py_NewRef(", "_id.ptr()));
    PyObject* name = PyObject_Format(PyList_GET_ITEM(seq.ptr(), i), ""_id.ptr());
    if (!name) return nullptr;
    put(name);
    put(Py_NewRef(": "_id.ptr()));
    PyObject* value = PyObject_Format(PyList_GET_ITEM(values.ptr(), i), ""_id.ptr());
    if (!value) return nullptr;
    put(value);
  }
  put(Py_NewRef(")"_id.ptr()));
  return PyUnicode_Join(""_id.ptr(), pieces.ptr());
}

// t[key] is getattr(t, key).
PyObject* getitem(PyObject*, PyObject* const* args) { return PyObject_GetAttr(args[0], args[1]); }

}  // namespace

PYHOST_MODULE(tick, mod) {
  mod.import("numpy", "np");
  py::object pd = mod.import("pandas", "pd");
  mod.from_import("qlquant.environment", {"Environment"});
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();

  py::object Timestamp = pyhost::getattr(pd, "Timestamp"_id);
  auto* st = new State{mod.global("np"), mod.global("pd"), mod.global("Environment"), pd.release().ptr(),
                       Timestamp.release().ptr()};
  py::object state = pyhost::state_object(st);

  pyhost::ClassBuilder cls(mod, "TickObject");
  cls.direct_properties();
  cls.method("__init__", Sig("self, order_book_id, tick"), [](py::handle self, py::handle order_book_id, py::handle tick) {
    pyhost::setattr(self, "_order_book_id"_id, order_book_id);
    pyhost::setattr(self, "_tick"_id, tick);
  });

  cls.raw_property("daily_bar", daily_bar_get, state);
  cls.raw_property("order_book_id", order_book_id_get, py::none());
  cls.raw_property("datetime", datetime_get, state);

  // The snapshot fields, in declaration order; the order-book prices are read from the
  // "_p" keys and `last` from "close".
  struct Field {
    const char* name;
    const char* key;
    bool bar_fallback;
  };
  static const Field kFields[] = {
      {"open", "open", false},         {"last", "close", false},
      {"high", "high", false},         {"low", "low", false},
      {"close", "close", false},       {"prev_close", "prev_close", true},
      {"volume", "volume", false},     {"turnover", "turnover", false},
      {"open_interest", "open_interest", false}, {"prev_settlement", "prev_settlement", false},
      {"b1", "b1_p", false},   {"b2", "b2_p", false},   {"b3", "b3_p", false},
      {"b4", "b4_p", false},   {"b5", "b5_p", false},   {"b1_v", "b1_v", false},
      {"b2_v", "b2_v", false}, {"b3_v", "b3_v", false}, {"b4_v", "b4_v", false},
      {"b5_v", "b5_v", false}, {"a1", "a1_p", false},   {"a2", "a2_p", false},
      {"a3", "a3_p", false},   {"a4", "a4_p", false},   {"a5", "a5_p", false},
      {"a1_v", "a1_v", false}, {"a2_v", "a2_v", false}, {"a3_v", "a3_v", false},
      {"a4_v", "a4_v", false}, {"a5_v", "a5_v", false}, {"high_limit", "high_limit", true},
      {"low_limit", "low_limit", true},
  };
  for (const Field& f : kFields) {
    py::object key = pyhost::borrow(pyhost::intern(f.key));
    cls.raw_property(f.name, f.bar_fallback ? bar_fallback_get : field_get, py::make_tuple(key, state));
  }

  cls.raw_method("__repr__", Sig("self"), repr, state);
  // Bound like a def, so `key` may be given by name as the signature says.
  cls.raw_method("__getitem__", Sig("self, key"), getitem, py::none());
  py::object type = cls.build();
  st->cls = PyWeakref_NewRef(type.ptr(), nullptr);
  if (!st->cls) throw py::error_already_set();
}
