// Builds the text of fundamentals queries: tables and columns spelled with Python's
// comparison operators and a few methods, turned into one query text.
#include "pyhost/pyhost.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <initializer_list>
#include <memory>
#include <vector>

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::Sig;

namespace {

const char* const kTables[] = {
    "bonus",       "valuation",  "balance",       "cashflow",   "income",
    "profit_report", "profit_forecast", "operating", "debtrepay", "profit",
    "growth",      "cashflow_sq", "income_sq",    "profit_sq",  "growth_sq",
    "asharevalue", "ashareoperate", "asharedebt", "ashareprofit"};

// `pieces` (texts) joined into one new text.
py::object concat(std::initializer_list<PyObject*> pieces) {
  Py_ssize_t len = 0;
  Py_UCS4 maxchar = 0;
  for (PyObject* t : pieces) {
    len += PyUnicode_GET_LENGTH(t);
    maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(t));
  }
  py::object out = pyhost::steal(PyUnicode_New(len, maxchar));
  const int kind = PyUnicode_KIND(out.ptr());
  char* data = static_cast<char*>(PyUnicode_DATA(out.ptr()));
  Py_ssize_t at = 0;
  for (PyObject* t : pieces) {
    const Py_ssize_t k = PyUnicode_GET_LENGTH(t);
    if (k && PyUnicode_KIND(t) == kind)  // same width: a plain copy
      std::memcpy(data + at * kind, PyUnicode_DATA(t), static_cast<size_t>(k) * kind);
    else if (k && PyUnicode_CopyCharacters(out.ptr(), at, t, 0, k) < 0)
      throw py::error_already_set();
    at += k;
  }
  return out;
}

// A template of "{}" fields filled as str.format fills them (each value formatted with an
// empty specification, between the literal texts of the template), without parsing the
// template at each call. Made once; its pieces are interned.
class Template {
 public:
  explicit Template(const char* tpl) {
    std::string s(tpl);
    size_t start = 0;
    for (size_t at; (at = s.find("{}", start)) != std::string::npos; start = at + 2)
      lits_.push_back(pyhost::intern(s.substr(start, at - start).c_str()));
    lits_.push_back(pyhost::intern(s.substr(start).c_str()));
  }

  py::object operator()(py::handle a, py::handle b) const {
    check(2);
    py::object fa = format(a), fb = format(b);
    return concat({lits_[0], fa.ptr(), lits_[1], fb.ptr(), lits_[2]});
  }
  py::object operator()(py::handle a, py::handle b, py::handle c) const {
    check(3);
    py::object fa = format(a), fb = format(b), fc = format(c);
    return concat({lits_[0], fa.ptr(), lits_[1], fb.ptr(), lits_[2], fc.ptr(), lits_[3]});
  }
  py::object operator()(py::handle a) const {
    check(1);
    py::object fa = format(a);
    return concat({lits_[0], fa.ptr(), lits_[1]});
  }

 private:
  static py::object format(py::handle v) { return pyhost::steal(PyObject_Format(v.ptr(), ""_id.ptr())); }
  void check(size_t n) const {
    if (lits_.size() != n + 1) throw std::logic_error("template fields and values differ in number");
  }
  std::vector<PyObject*> lits_;  // interned, so immortal
};

// `tpl % value` for a template with one "%s": a value that is not a tuple shows as its text
// form, which is what the operator makes of it; a tuple supplies the argument list itself.
py::object percent_s(py::handle tpl, py::handle head, py::handle tail, py::handle value) {
  if (PyTuple_Check(value.ptr())) return pyhost::percent(tpl, value);
  if (PyUnicode_CheckExact(value.ptr())) return concat({head.ptr(), value.ptr(), tail.ptr()});
  py::object text = pyhost::str(value);
  return concat({head.ptr(), text.ptr(), tail.ptr()});
}

// A recursion guard so that an operand that contains itself ends in RecursionError.
struct RecursionGuard {
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while rendering a query operand")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

bool is_text(py::handle o) {
  PyObject* p = o.ptr();
  if (PyUnicode_CheckExact(p)) return true;
  // The built-in types below cannot claim another class, so their answer is known.
  if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyList_CheckExact(p) ||
      PyTuple_CheckExact(p) || PyDict_CheckExact(p) || PyAnySet_CheckExact(p))
    return false;
  // isinstance, not a type check: an object that claims str as its __class__ is a text.
  return pyhost::isinstance(o, reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

// str(o); a plain text is its own text form.
py::object text_form(py::handle o) {
  return PyUnicode_CheckExact(o.ptr()) ? pyhost::borrow(o.ptr()) : pyhost::str(o);
}

// "'{}'".format(o)
py::object quoted(py::handle o) {
  static const Template tpl("'{}'");
  return tpl(o);
}

// What rendering an operand needs: the module's names, the classes they gave at load, and
// the class's own `_encode`, which a column that has not replaced it is rendered by without
// a call through the host.
struct Encoder {
  pyhost::Global numbers, Iterable;
  py::object number_abc, iterable_abc;
  py::object encode_fn;  // a weak reference to StrModelAttr._encode as defined here (no cycle)

  // self._encode(o, top), or self._encode(o) when `top` is null, looked up through the
  // object as a method call looks it up.
  py::object dispatch(py::handle self, py::handle o, py::handle top) const {
    PyObject* meth = nullptr;
    const int unbound = _PyObject_GetMethod(self.ptr(), "_encode"_id.ptr(), &meth);
    py::object m = pyhost::steal(meth);
    if (unbound && m.ptr() == PyWeakref_GetObject(encode_fn.ptr()))
      return encode(self, o, top ? top : pyhost::steal(PyLong_FromLong(1)));
    if (unbound) return top ? pyhost::call(m, self, o, top) : pyhost::call(m, self, o);
    return top ? pyhost::call(m, o, top) : pyhost::call(m, o);
  }

  py::object encode(py::handle self, py::handle o, py::handle top) const {
    // `top` is tested only where it decides the quoting, as often as `if top:` would.
    // A text, subclasses included, renders from its text form, as anything else does.
    if (is_text(o)) return pyhost::truthy(top) ? quoted(text_form(o)) : text_form(o);
    if (o.is_none() || o.ptr() == Py_True || o.ptr() == Py_False) return pyhost::borrow(o.ptr());
    // While the module's names give the classes they gave at load, an exact int or float is a
    // Number and an exact built-in container an Iterable without asking the abstract class.
    py::object number = pyhost::getattr(numbers(), "Number"_id);
    const bool builtin_number = PyLong_CheckExact(o.ptr()) || PyFloat_CheckExact(o.ptr());
    if ((builtin_number && number.is(number_abc)) || pyhost::isinstance(o, number)) return pyhost::borrow(o.ptr());
    py::object iterable = Iterable();
    const bool builtin_container = PyList_CheckExact(o.ptr()) || PyTuple_CheckExact(o.ptr()) ||
                                   PyDict_CheckExact(o.ptr()) || PyAnySet_CheckExact(o.ptr());
    if ((builtin_container && iterable.is(iterable_abc)) || pyhost::isinstance(o, iterable)) {
      RecursionGuard guard;
      py::object out = pyhost::steal(PyList_New(0));
      py::object it = pyhost::steal(PyObject_GetIter(o.ptr()));
      py::object zero = pyhost::steal(PyLong_FromLong(0));
      while (PyObject* x = PyIter_Next(it.ptr())) {
        py::object item = pyhost::steal(x);
        py::object enc = dispatch(self, item, zero);
        if (PyList_Append(out.ptr(), enc.ptr()) < 0) throw py::error_already_set();
      }
      if (PyErr_Occurred()) throw py::error_already_set();
      return out;
    }
    if (pyhost::truthy(top)) return quoted(pyhost::str(o));
    return pyhost::str(o);
  }
};

// StrModelAttr.__init__
void init_column(py::handle self, py::handle name, py::handle key) {
  pyhost::setattr(self, "name"_id, name);
  pyhost::setattr(self, "key"_id, key);
}

// "{}.{}" of a column.
py::object column_text(py::handle self) {
  static const Template tpl("{}.{}");
  return tpl(pyhost::getattr(self, "name"_id), pyhost::getattr(self, "key"_id));
}

// self.filters.extend(items): appended one by one when `filters` is a list.
void extend_filters(py::handle self, PyObject* const* items, size_t n) {
  py::object filters = pyhost::getattr(self, "filters"_id);
  if (PyList_CheckExact(filters.ptr())) {
    for (size_t i = 0; i < n; ++i)
      if (PyList_Append(filters.ptr(), items[i]) < 0) throw py::error_already_set();
    return;
  }
  py::object args = pyhost::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i]));
  pyhost::call_method(filters, "extend"_id, args);
}

}  // namespace

PYHOST_MODULE(querytext, mod) {
  py::module_ m = mod.module();
  mod.import("numbers");
  mod.from_import("collections.abc", {"Iterable"});
  const pyhost::Global numbers = mod.global("numbers");
  const pyhost::Global Iterable = mod.global("Iterable");
  const pyhost::Global StrModelAttr = mod.global("StrModelAttr");

  // ---- StrModelAttr: one column of one table.
  pyhost::ClassBuilder attr(mod, "StrModelAttr");
  attr.method("__init__", Sig("self, name, key"), init_column);
  py::object attr_init = pyhost::getitem(attr.ns(), "__init__"_id);
  auto enc = std::make_shared<Encoder>(Encoder{numbers, Iterable,
                                               pyhost::getattr(pyhost::getattr(m, "numbers"_id), "Number"_id),
                                               pyhost::getattr(m, "Iterable"_id), py::object()});
  attr.method("_encode", Sig("self, o, top=1"), [enc](py::handle self, py::handle o, py::handle top) {
    return enc->encode(self, o, top);
  });
  enc->encode_fn = pyhost::steal(PyWeakref_NewRef(pyhost::getitem(attr.ns(), "_encode"_id).ptr(), nullptr));
  attr.method("__str__", Sig("self"), column_text);

  // Comparisons and methods: one template each, filled with table, column, operand.
  struct Op {
    const char* name;
    const char* tpl;
  };
  static const Op kOps[] = {{"__eq__", "{}.{}=={}"},  {"__ne__", "{}.{}!={}"},
                            {"__lt__", "{}.{}<{}"},   {"__gt__", "{}.{}>{}"},
                            {"__le__", "{}.{}<={}"},  {"__ge__", "{}.{}>={}"},
                            {"in_", "{}.{}.in_({})"}, {"is_", "{}.{}.is_({})"},
                            {"any_", "{}.{}.any_({})"}, {"all_", "{}.{}.all_({})"},
                            {"label", "{}.{}.label({})"}};
  for (const Op& op : kOps) {
    const Template tpl(op.tpl);
    attr.method(op.name, Sig("self, obj"), [tpl, enc](py::handle self, py::handle obj) {
      py::object name = pyhost::getattr(self, "name"_id), key = pyhost::getattr(self, "key"_id);
      return tpl(name, key, enc->dispatch(self, obj, py::handle()));
    });
  }
  for (const Op& op : {Op{"asc", "{}.{}.asc()"}, Op{"desc", "{}.{}.desc()"}}) {
    const Template tpl(op.tpl);
    attr.method(op.name, Sig("self"), [tpl](py::handle self) {
      return tpl(pyhost::getattr(self, "name"_id), pyhost::getattr(self, "key"_id));
    });
  }
  // Weak references: the query's functions must not keep the column class alive in a cycle
  // the collector cannot see.
  py::object attr_cls = attr.build();
  py::object attr_str = pyhost::getitem(pyhost::getattr(attr_cls, "__dict__"_id), "__str__"_id);
  attr_cls = pyhost::steal(PyWeakref_NewRef(attr_cls.ptr(), nullptr));
  attr_str = pyhost::steal(PyWeakref_NewRef(attr_str.ptr(), nullptr));
  attr_init = pyhost::steal(PyWeakref_NewRef(attr_init.ptr(), nullptr));

  // ---- StrModel: a table; any attribute it lacks is a column.
  pyhost::ClassBuilder model(mod, "StrModel");
  model.method("__init__", Sig("self, name"),
               [](py::handle self, py::handle name) { pyhost::setattr(self, "name"_id, name); });
  model.method("__str__", Sig("self"), [](py::handle self) { return pyhost::getattr(self, "name"_id); });
  model.method("__getattr__", Sig("self, key"),
               [StrModelAttr, attr_cls, attr_init](py::handle self, py::handle key) -> py::object {
                 // Plain look-up of `name`, so a table without one fails instead of recursing.
                 py::object table_name = pyhost::steal(PyObject_GenericGetAttr(self.ptr(), "name"_id.ptr()));
                 py::object cls = StrModelAttr();
                 // The column class as made here, called as the host would call it, with its own
                 // __new__ and __init__: made and initialised directly.
                 PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
                 if (cls.ptr() == PyWeakref_GetObject(attr_cls.ptr()) && Py_IS_TYPE(cls.ptr(), &PyType_Type) &&
                     tp->tp_new == PyBaseObject_Type.tp_new &&
                     _PyType_Lookup(tp, "__init__"_id.ptr()) == PyWeakref_GetObject(attr_init.ptr())) {
                   py::object empty = pyhost::steal(PyTuple_New(0));
                   py::object column = pyhost::steal(tp->tp_new(tp, empty.ptr(), nullptr));
                   init_column(column, table_name, key);
                   return column;
                 }
                 return pyhost::call(cls, table_name, key);
               });
  model.build();

  // ---- StrQuery: a query under construction; its text form is the query text.
  pyhost::ClassBuilder query(mod, "StrQuery");
  query.method("__init__", Sig("self, *args"), [](py::handle self, py::handle args) {
    pyhost::setattr(self, "fields"_id, args);
    pyhost::setattr(self, "filters"_id, pyhost::steal(PyList_New(0)));
    pyhost::setattr(self, "_order"_id, Py_None);
    pyhost::setattr(self, "_limit"_id, Py_None);
    pyhost::setattr(self, "_offset"_id, Py_None);
  });
  // filter(self, *args): the usual call, q.filter(c, ...), appends its conditions straight
  // from the call's arguments, without the tuple *args would make; any other call shape
  // goes through the bound form, which also words its argument errors.
  auto filter = [](py::handle self, py::handle args) {
    extend_filters(self, &PyTuple_GET_ITEM(args.ptr(), 0), static_cast<size_t>(PyTuple_GET_SIZE(args.ptr())));
    return pyhost::borrow(self.ptr());
  };
  py::object filter_bound = mod.function("filter", query.qualname() + ".filter", Sig("self, *args"), filter);
  query.set("filter", mod.vector_function(
                           "filter", query.qualname() + ".filter", "(self, *args)",
                           [](PyObject* bound, PyObject* const* args, size_t nargsf, PyObject* kwnames) -> PyObject* {
                             const size_t n = PyVectorcall_NARGS(nargsf);
                             if (n == 0 || kwnames) return PyObject_Vectorcall(bound, args, nargsf, kwnames);
                             extend_filters(args[0], args + 1, n - 1);
                             return Py_NewRef(args[0]);
                           },
                           filter_bound, nullptr, pyhost::Where::current()));
  query.method("order_by", Sig("self, *order"), [](py::handle self, py::handle order) {
    pyhost::setattr(self, "_order"_id, order);
    return pyhost::borrow(self.ptr());
  });
  query.method("limit", Sig("self, limit"), [](py::handle self, py::handle limit) {
    pyhost::setattr(self, "_limit"_id, limit);
    return pyhost::borrow(self.ptr());
  });
  query.method("offset", Sig("self, limit"), [](py::handle self, py::handle limit) {
    pyhost::setattr(self, "_offset"_id, limit);
    return pyhost::borrow(self.ptr());
  });
  // str(f) of a field; a column whose class is this module's, with its own __str__, is
  // rendered without the call through the host.
  auto field_text = [attr_cls, attr_str](py::handle f) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(f.ptr())) == PyWeakref_GetObject(attr_cls.ptr()) &&
        _PyType_Lookup(Py_TYPE(f.ptr()), "__str__"_id.ptr()) == PyWeakref_GetObject(attr_str.ptr()))
      return column_text(f);
    return pyhost::str(f);
  };
  query.method("__str__", Sig("self"), [field_text](py::handle self) {
    // Parts in their order, so the first faulty one is the one reported.
    py::object texts = pyhost::steal(PyList_New(0));
    py::object it = pyhost::steal(PyObject_GetIter(pyhost::getattr(self, "fields"_id).ptr()));
    while (PyObject* f = PyIter_Next(it.ptr())) {
      py::object text = field_text(pyhost::steal(f));
      if (PyList_Append(texts.ptr(), text.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object fields = pyhost::steal(PyUnicode_Join(", "_id.ptr(), texts.ptr()));
    py::object filters = pyhost::steal(PyUnicode_Join(", "_id.ptr(), pyhost::getattr(self, "filters"_id).ptr()));
    py::object order = pyhost::getattr(self, "_order"_id);
    if (!order.is_none()) {
      py::object joined = pyhost::steal(PyUnicode_Join(","_id.ptr(), order.ptr()));
      order = concat({".order_by("_id.ptr(), joined.ptr(), ")"_id.ptr()});
    }
    py::object limit = pyhost::getattr(self, "_limit"_id);
    if (!limit.is_none()) limit = percent_s(".limit(%s)"_id, ".limit("_id, ")"_id, limit);
    py::object offset = pyhost::getattr(self, "_offset"_id);
    if (!offset.is_none()) offset = percent_s(".offset(%s)"_id, ".offset("_id, ")"_id, offset);
    auto part = [](const py::object& p) { return p.is_none() ? ""_id.ptr() : p.ptr(); };
    return concat({"query("_id.ptr(), fields.ptr(), ").filter("_id.ptr(), filters.ptr(), ")"_id.ptr(), part(order),
                   part(limit), part(offset)});
  });
  query.build();

  // ---- The tables.
  py::list all;
  py::object StrModel = pyhost::getattr(m, "StrModel"_id);
  for (const char* t : kTables) {
    py::object name = pyhost::borrow(pyhost::intern(t));
    mod.set(t, pyhost::call(StrModel, name));
    all.append(name);
  }
  mod.set("__all__", all);
}
