// Builds the text of fundamentals queries: tables and columns spelled with Python's
// comparison operators and a few methods, turned into one query text.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using pyhost::Args;
using pyhost::Sig;

namespace {

const char* const kTables[] = {
    "bonus",       "valuation",  "balance",       "cashflow",   "income",
    "profit_report", "profit_forecast", "operating", "debtrepay", "profit",
    "growth",      "cashflow_sq", "income_sq",    "profit_sq",  "growth_sq",
    "asharevalue", "ashareoperate", "asharedebt", "ashareprofit"};

py::object fmt(const char* tpl, py::handle a, py::handle b) { return py::str(tpl).attr("format")(a, b); }
py::object fmt(const char* tpl, py::handle a, py::handle b, py::handle c) {
  return py::str(tpl).attr("format")(a, b, c);
}

// A recursion guard so that an operand that contains itself ends in RecursionError.
struct RecursionGuard {
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while rendering a query operand")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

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
  attr.method("__init__", Sig("self, name, key"), [](const Args& a) {
    a[0].attr("name") = a[1];
    a[0].attr("key") = a[2];
    return py::none();
  });
  attr.method("_encode", Sig("self, o, top=1"), [numbers, Iterable](const Args& a) -> py::object {
    py::handle self = a[0], o = a[1];
    // `top` is tested only where it decides the quoting, as often as a plain `if top:` would.
    auto top = [&a] { return py::bool_(py::reinterpret_borrow<py::object>(a[2])).cast<bool>(); };
    // isinstance, not a type check: an object that claims str as its __class__ is a text.
    const int is_text = PyObject_IsInstance(o.ptr(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (is_text < 0) throw py::error_already_set();
    if (is_text) {
      if (top()) return py::str("'{}'").attr("format")(o);
      return py::reinterpret_borrow<py::object>(o);
    }
    if (o.is_none() || o.ptr() == Py_True || o.ptr() == Py_False ||
        py::isinstance(o, numbers().attr("Number")))
      return py::reinterpret_borrow<py::object>(o);
    if (py::isinstance(o, Iterable())) {
      RecursionGuard guard;
      py::list out;
      for (py::handle x : o) out.append(self.attr("_encode")(x, 0));
      return out;
    }
    if (top()) return py::str("'{}'").attr("format")(o);
    return py::str(o);
  });
  attr.method("__str__", Sig("self"),
              [](const Args& a) { return fmt("{}.{}", a[0].attr("name"), a[0].attr("key")); });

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
    const char* tpl = op.tpl;
    attr.method(op.name, Sig("self, obj"), [tpl](const Args& a) {
      py::handle self = a[0];
      return fmt(tpl, self.attr("name"), self.attr("key"), self.attr("_encode")(a[1]));
    });
  }
  attr.method("asc", Sig("self"),
              [](const Args& a) { return fmt("{}.{}.asc()", a[0].attr("name"), a[0].attr("key")); });
  attr.method("desc", Sig("self"),
              [](const Args& a) { return fmt("{}.{}.desc()", a[0].attr("name"), a[0].attr("key")); });
  attr.build();

  // ---- StrModel: a table; any attribute it lacks is a column.
  pyhost::ClassBuilder model(mod, "StrModel");
  model.method("__init__", Sig("self, name"), [](const Args& a) {
    a[0].attr("name") = a[1];
    return py::none();
  });
  model.method("__str__", Sig("self"), [](const Args& a) { return a[0].attr("name"); });
  model.method("__getattr__", Sig("self, key"), [StrModelAttr](const Args& a) {
    // Plain look-up of `name`, so a table without one fails instead of recursing.
    static PyObject* name_key = PyUnicode_InternFromString("name");
    PyObject* name = PyObject_GenericGetAttr(a[0].ptr(), name_key);
    if (!name) throw py::error_already_set();
    py::object table_name = py::reinterpret_steal<py::object>(name);
    return StrModelAttr()(table_name, a[1]);
  });
  model.build();

  // ---- StrQuery: a query under construction; its text form is the query text.
  pyhost::ClassBuilder query(mod, "StrQuery");
  query.method("__init__", Sig("self, *args"), [](const Args& a) {
    py::handle self = a[0];
    self.attr("fields") = a[1];
    self.attr("filters") = py::list();
    self.attr("_order") = py::none();
    self.attr("_limit") = py::none();
    self.attr("_offset") = py::none();
    return py::none();
  });
  query.method("filter", Sig("self, *args"), [](const Args& a) {
    a[0].attr("filters").attr("extend")(a[1]);
    return py::reinterpret_borrow<py::object>(a[0]);
  });
  query.method("order_by", Sig("self, *order"), [](const Args& a) {
    a[0].attr("_order") = a[1];
    return py::reinterpret_borrow<py::object>(a[0]);
  });
  query.method("limit", Sig("self, limit"), [](const Args& a) {
    a[0].attr("_limit") = a[1];
    return py::reinterpret_borrow<py::object>(a[0]);
  });
  query.method("offset", Sig("self, limit"), [](const Args& a) {
    a[0].attr("_offset") = a[1];
    return py::reinterpret_borrow<py::object>(a[0]);
  });
  query.method("__str__", Sig("self"), [](const Args& a) {
    py::handle self = a[0];
    py::list fields;
    for (py::handle f : self.attr("fields")) fields.append(py::str(f));
    py::object fields_part = py::str(", ").attr("join")(fields);
    py::object filter_part = py::str(", ").attr("join")(self.attr("filters"));
    py::object order = self.attr("_order");
    py::object order_part =
        order.is_none() ? py::str("") : pyhost::percent(py::str(".order_by(%s)"), py::str(",").attr("join")(order));
    py::object limit = self.attr("_limit");
    py::object limit_part = limit.is_none() ? py::str("") : pyhost::percent(py::str(".limit(%s)"), limit);
    py::object offset = self.attr("_offset");
    py::object offset_part = offset.is_none() ? py::str("") : pyhost::percent(py::str(".offset(%s)"), offset);
    return py::str("query(") + fields_part + py::str(").filter(") + filter_part + py::str(")") + order_part +
           limit_part + offset_part;
  });
  query.build();

  // ---- The tables.
  py::list all;
  py::object StrModel = m.attr("StrModel");
  for (const char* t : kTables) {
    m.attr(t) = StrModel(py::str(t));
    all.append(py::str(t));
  }
  m.attr("__all__") = all;
}
