// The tick snapshot that strategy code reads per tick: a read-only view of one snapshot
// mapping of one instrument, by attribute or by item, with the instrument's daily bar from
// the engine where the snapshot lacks a previous close or a price limit.
#include "pyhost/pyhost.hpp"

#include <datetime.h>

#include <string>
#include <vector>

namespace py = pybind11;
using pyhost::Args;
using pyhost::Sig;

namespace {

// Module globals, looked up at each use as the module's own code would.
const pyhost::Global* g_np = nullptr;
const pyhost::Global* g_pd = nullptr;
const pyhost::Global* g_Environment = nullptr;
PyObject* g_pandas = nullptr;     // pandas and its Timestamp as loaded, to know when `pd` is
PyObject* g_Timestamp = nullptr;  // still the real pandas
PyTypeObject* g_TickObject = nullptr;

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

struct Names {
  PyObject* order_book_id_attr = intern("_order_book_id");
  PyObject* tick_attr = intern("_tick");
  PyObject* order_book_id = intern("order_book_id");
  PyObject* daily_bar = intern("daily_bar");
  PyObject* trade_date = intern("trade_date");
  PyObject* Timestamp = intern("Timestamp");
  PyObject* to_pydatetime = intern("to_pydatetime");
  PyObject* get_instance = intern("get_instance");
  PyObject* data_proxy = intern("data_proxy");
  PyObject* get_bar = intern("get_bar");
  PyObject* calendar_dt = intern("calendar_dt");
  PyObject* one_day = intern("1d");
  PyObject* data = intern("_data");
  PyObject* get = intern("get");
  PyObject* nan = intern("nan");
  PyObject* format = intern("format");
  PyObject* zero = PyLong_FromLong(0);
};
const Names* n = nullptr;

// The property getters and methods are raw functions: ctx is the pair (qualified name,
// snapshot key or None).
PyObject* key_of(PyObject* ctx) { return PyTuple_GET_ITEM(ctx, 1); }

// self._tick[key]
PyObject* snapshot_item(PyObject* self, PyObject* key) {
  PyObject* tick = PyObject_GetAttr(self, n->tick_attr);
  if (!tick) return nullptr;
  PyObject* v = PyObject_GetItem(tick, key);
  Py_DECREF(tick);
  return v;
}

// A plain field: the snapshot's value under the property's key, unchanged.
PyObject* field_get(PyObject* ctx, PyObject* const* args) {
  return snapshot_item(args[0], key_of(ctx));
}

PyObject* order_book_id_get(PyObject*, PyObject* const* args) {
  return PyObject_GetAttr(args[0], n->order_book_id_attr);
}

// pd.Timestamp(self._tick["trade_date"]).to_pydatetime()
PyObject* datetime_get(PyObject*, PyObject* const* args) {
  py::object value = py::reinterpret_steal<py::object>(snapshot_item(args[0], n->trade_date));
  if (!value) return nullptr;
  py::object pd = py::reinterpret_steal<py::object>(g_pd->get());
  if (!pd) return nullptr;
  py::object Timestamp = py::reinterpret_steal<py::object>(PyObject_GetAttr(pd.ptr(), n->Timestamp));
  if (!Timestamp) return nullptr;
  // For a host date-time without time zone pandas gives back the same fields (fold
  // included), in a new date-time; make that directly: the conversion through pandas
  // costs microseconds per read.
  if (pd.ptr() == g_pandas && Timestamp.ptr() == g_Timestamp && PyDateTime_CheckExact(value.ptr()) &&
      !reinterpret_cast<PyDateTime_DateTime*>(value.ptr())->hastzinfo) {
    PyObject* v = value.ptr();
    return PyDateTime_FromDateAndTimeAndFold(
        PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
        PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v), PyDateTime_DATE_GET_MICROSECOND(v),
        PyDateTime_DATE_GET_FOLD(v));
  }
  py::object ts = py::reinterpret_steal<py::object>(PyObject_CallOneArg(Timestamp.ptr(), value.ptr()));
  if (!ts) return nullptr;
  return PyObject_CallMethodNoArgs(ts.ptr(), n->to_pydatetime);
}

// The instrument's daily bar at the engine's current calendar time:
// env.data_proxy.get_bar(self.order_book_id, env.calendar_dt, "1d").
PyObject* daily_bar_get(PyObject*, PyObject* const* args) {
  py::object Environment = py::reinterpret_steal<py::object>(g_Environment->get());
  if (!Environment) return nullptr;
  py::object env = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(Environment.ptr(), n->get_instance));
  if (!env) return nullptr;
  py::object proxy = py::reinterpret_steal<py::object>(PyObject_GetAttr(env.ptr(), n->data_proxy));
  if (!proxy) return nullptr;
  py::object get_bar = py::reinterpret_steal<py::object>(PyObject_GetAttr(proxy.ptr(), n->get_bar));
  if (!get_bar) return nullptr;
  py::object order_book_id = py::reinterpret_steal<py::object>(PyObject_GetAttr(args[0], n->order_book_id));
  if (!order_book_id) return nullptr;
  py::object calendar_dt = py::reinterpret_steal<py::object>(PyObject_GetAttr(env.ptr(), n->calendar_dt));
  if (!calendar_dt) return nullptr;
  PyObject* call[] = {order_book_id.ptr(), calendar_dt.ptr(), n->one_day};
  return PyObject_Vectorcall(get_bar.ptr(), call, 3, nullptr);
}

// self.daily_bar._data.get(key, 0)
PyObject* daily_bar_value(PyObject* self, PyObject* key) {
  py::object bar = py::reinterpret_steal<py::object>(PyObject_GetAttr(self, n->daily_bar));
  if (!bar) return nullptr;
  py::object data = py::reinterpret_steal<py::object>(PyObject_GetAttr(bar.ptr(), n->data));
  if (!data) return nullptr;
  PyObject* call[] = {data.ptr(), key, n->zero};
  return PyObject_VectorcallMethod(n->get, call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Previous close and price limits: the snapshot's value, else (on a key or value error
// only) the daily bar's; a false value reads as not-a-number.
PyObject* bar_fallback_get(PyObject* ctx, PyObject* const* args) {
  PyObject* key = key_of(ctx);
  PyObject* v = snapshot_item(args[0], key);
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
  PyObject* np = g_np->get();
  if (!np) return nullptr;
  PyObject* nan = PyObject_GetAttr(np, n->nan);
  Py_DECREF(np);
  return nan;
}

// "Tick({0}: {1}, {2}: {3}, ...)" for `pairs` pairs: one str.format call renders what
// "Tick({0})".format(", ".join("{0}: {1}".format(k, v) ...)) renders.
PyObject* repr_template(size_t pairs) {
  static std::vector<PyObject*> made;
  if (pairs < made.size() && made[pairs]) return made[pairs];
  std::string t = "Tick(";
  for (size_t i = 0; i < pairs; ++i) {
    if (i) t += ", ";
    t += "{" + std::to_string(2 * i) + "}: {" + std::to_string(2 * i + 1) + "}";
  }
  t += ")";
  PyObject* s = PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
  if (!s) return nullptr;
  if (made.size() <= pairs) made.resize(pairs + 1, nullptr);
  made[pairs] = s;
  return s;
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
// instance's own attributes, so the class's public names are kept and reused while the
// instance has no public attribute of its own.
PyObject* public_names(PyObject* self) {
  static unsigned int kept_tag = 0;
  static PyObject* kept = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  const bool plain = tp == g_TickObject && PyUnstable_Type_AssignVersionTag(tp);
  int own_private = 0;
  if (plain) {
    own_private = own_attributes_private(self);
    if (own_private < 0) return nullptr;
    if (own_private && kept && tp->tp_version_tag == kept_tag) return Py_NewRef(kept);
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
    py::object own_dir = py::reinterpret_steal<py::object>(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__dir__"));
    py::object object_dir = py::reinterpret_steal<py::object>(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__dir__"));
    if (!own_dir || !object_dir) return nullptr;
    if (own_dir.ptr() == object_dir.ptr() && tp->tp_version_tag) {
      Py_XSETREF(kept, Py_NewRef(out.ptr()));
      kept_tag = tp->tp_version_tag;
    }
  }
  return out.release().ptr();
}

// __repr__: every public name that dir() lists, in its order, with its value; all values
// are read before any text is made.
PyObject* repr(PyObject*, PyObject* const* args) {
  PyObject* self = args[0];
  py::object seq = py::reinterpret_steal<py::object>(public_names(self));
  if (!seq) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(seq.ptr());
  // stack[0] is the template, then name, value, name, value, ...
  std::vector<PyObject*> stack(1);
  stack.reserve(static_cast<size_t>(2 * count + 1));
  struct Release {
    std::vector<PyObject*>& v;
    ~Release() {
      for (size_t i = 1; i < v.size(); ++i) Py_DECREF(v[i]);
    }
  } release{stack};
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* name = PyList_GET_ITEM(seq.ptr(), i);
    PyObject* value = PyObject_GetAttr(self, name);
    if (!value) return nullptr;
    stack.push_back(Py_NewRef(name));
    stack.push_back(value);
  }
  stack[0] = repr_template((stack.size() - 1) / 2);
  if (!stack[0]) return nullptr;
  return PyObject_VectorcallMethod(n->format, stack.data(), stack.size(), nullptr);
}

}  // namespace

PYHOST_MODULE(tick, mod) {
  py::module_ m = mod.module();
  mod.import("numpy", "np");
  mod.import("pandas", "pd");
  mod.from_import("qlquant.environment", {"Environment"});
  g_np = new pyhost::Global(mod.global("np"));
  g_pd = new pyhost::Global(mod.global("pd"));
  g_Environment = new pyhost::Global(mod.global("Environment"));
  n = new Names;
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
  g_pandas = py::object(m.attr("pd")).release().ptr();
  g_Timestamp = py::object(m.attr("pd").attr("Timestamp")).release().ptr();

  pyhost::ClassBuilder cls(mod, "TickObject");
  auto ctx = [&cls](const char* name, PyObject* key) {
    return py::make_tuple(py::str(cls.qualname() + "." + name),
                          key ? py::reinterpret_borrow<py::object>(key) : py::object(py::none()));
  };

  cls.method("__init__", Sig("self, order_book_id, tick"), [](const Args& a) {
    if (PyObject_SetAttr(a[0].ptr(), n->order_book_id_attr, a[1].ptr()) < 0 ||
        PyObject_SetAttr(a[0].ptr(), n->tick_attr, a[2].ptr()) < 0)
      throw py::error_already_set();
    return py::none();
  });

  cls.raw_property("daily_bar", daily_bar_get, ctx("daily_bar", nullptr));
  cls.raw_property("order_book_id", order_book_id_get, ctx("order_book_id", nullptr));
  cls.raw_property("datetime", datetime_get, ctx("datetime", nullptr));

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
  for (const Field& f : kFields)
    cls.raw_property(f.name, f.bar_fallback ? bar_fallback_get : field_get, ctx(f.name, intern(f.key)));

  cls.raw_method("__repr__", Sig("self"), repr, ctx("__repr__", nullptr));
  // Bound like a def, so `key` may be given by name as the signature says.
  cls.method("__getitem__", Sig("self, key"), [](const Args& a) {
    return py::getattr(a[0], a[1]);
  });
  g_TickObject = reinterpret_cast<PyTypeObject*>(cls.build().release().ptr());
}
