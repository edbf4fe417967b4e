#include "pyhost/pyhost.hpp"

#include <pybind11/detail/exception_translation.h>

#include <cctype>
#include <cstddef>
#include <optional>
#include <stdexcept>

namespace pyhost {

// ---------------------------------------------------------------------------------------
// Signatures

struct Sig::Param {
  enum Kind { PosOnly, Pos, VarPos, KwOnly, VarKw };
  py::object name;  // interned text
  Kind kind;
  py::object def;   // null when required
};

struct Sig::Data {
  std::vector<Param> params;
  size_t npos = 0;          // positional parameters (positional-only and ordinary)
  long varpos = -1;         // index of *args, -1 when none
  long varkw = -1;          // index of **kwargs, -1 when none
  std::string text;         // "(...)"
  size_t refs = 1;
};

namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> split_params(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ',') {
      out.push_back(trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!trim(cur).empty() || !out.empty()) out.push_back(trim(cur));
  return out;
}

py::object literal(const std::string& s) {
  if (s == "None") return py::none();
  if (s == "True") return py::bool_(true);
  if (s == "False") return py::bool_(false);
  if (s.size() >= 2 && (s[0] == '\'' || s[0] == '"') && s.back() == s[0])
    return py::str(s.substr(1, s.size() - 2));
  bool is_float = s.find_first_of(".eE") != std::string::npos;
  PyObject* v = is_float ? PyFloat_FromString(py::str(s).ptr())
                         : PyLong_FromString(s.c_str(), nullptr, 10);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

}  // namespace

Sig::Sig(const char* text, std::vector<py::object> defaults) : d_(new Data) {
  size_t next_default = 0;
  bool kwonly = false;
  std::string shown;
  for (const std::string& raw : split_params(text)) {
    if (raw.empty()) throw std::invalid_argument(std::string("empty parameter in: ") + text);
    std::string piece = raw;
    if (raw == "/") {
      for (auto& p : d_->params) p.kind = Param::PosOnly;
    } else if (raw == "*") {
      kwonly = true;
    } else if (raw.rfind("**", 0) == 0) {
      d_->varkw = static_cast<long>(d_->params.size());
      d_->params.push_back({py::reinterpret_steal<py::object>(PyUnicode_InternFromString(raw.c_str() + 2)),
                            Param::VarKw, py::object()});
    } else if (raw[0] == '*') {
      kwonly = true;
      d_->varpos = static_cast<long>(d_->params.size());
      d_->params.push_back({py::reinterpret_steal<py::object>(PyUnicode_InternFromString(raw.c_str() + 1)),
                            Param::VarPos, py::object()});
    } else {
      size_t eq = raw.find('=');
      std::string name = trim(raw.substr(0, eq));
      py::object def;
      if (eq != std::string::npos) {
        std::string lit = trim(raw.substr(eq + 1));
        if (lit == "?") {
          if (next_default >= defaults.size())
            throw std::invalid_argument(std::string("missing default object for: ") + text);
          def = defaults[next_default++];
          piece = name + "=" + py::repr(def).cast<std::string>();
        } else {
          def = literal(lit);
        }
      }
      d_->params.push_back({py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name.c_str())),
                            kwonly ? Param::KwOnly : Param::Pos, def});
      if (!kwonly) d_->npos++;
    }
    if (!shown.empty()) shown += ", ";
    shown += piece;
  }
  d_->text = "(" + shown + ")";
}

Sig::Sig(const Sig& o) : d_(o.d_) { ++d_->refs; }
Sig& Sig::operator=(const Sig& o) {
  if (this != &o) {
    ++o.d_->refs;
    if (--d_->refs == 0) delete d_;
    d_ = o.d_;
  }
  return *this;
}
Sig::~Sig() {
  if (--d_->refs == 0) delete d_;
}

// ---------------------------------------------------------------------------------------
// Function objects

namespace {

struct Impl {
  Sig sig;
  Fn fn;
  RawFn raw = nullptr;
  py::object ctx;
};

struct FuncObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* text_signature;
  PyObject* weakreflist;
  Impl* impl;
};

PyObject* translate_current_exception() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    try {
      py::detail::try_translate_exceptions();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
  }
  return nullptr;
}

PyObject* type_error(FuncObject* f, const std::string& what) {
  PyErr_Format(PyExc_TypeError, "%U() %s", f->qualname, what.c_str());
  return nullptr;
}

std::string quoted(PyObject* name) { return std::string("'") + PyUnicode_AsUTF8(name) + "'"; }

PyObject* bind_and_call(FuncObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Sig::Data& s = *f->impl->sig.data();
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  const size_t np = s.params.size();

  // Fast path: exactly the positional parameters, nothing else.
  if (nkw == 0 && nargs == np && s.npos == np) {
    try {
      py::object r = f->impl->fn(Args(args, nargs));
      return r ? r.release().ptr() : Py_NewRef(Py_None);
    } catch (...) {
      return translate_current_exception();
    }
  }

  PyObject* small[8];
  std::vector<PyObject*> big;
  PyObject** slot = small;
  if (np > 8) {
    big.resize(np);
    slot = big.data();
  }
  for (size_t i = 0; i < np; ++i) slot[i] = nullptr;
  py::object varpos, varkw;

  if (nargs > s.npos) {
    if (s.varpos < 0) {
      // Worded as the interpreter words it: "takes from 0 to 4 ..." when some have defaults.
      size_t required = 0;
      for (size_t i = 0; i < s.npos; ++i) required += s.params[i].def ? 0 : 1;
      const std::string takes = required == s.npos ? std::to_string(s.npos)
                                                   : "from " + std::to_string(required) + " to " + std::to_string(s.npos);
      return type_error(f, "takes " + takes + " positional argument" +
                               (s.npos == 1 && required == s.npos ? "" : "s") + " but " + std::to_string(nargs) +
                               (nargs == 1 ? " was" : " were") + " given");
    }
    varpos = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(nargs - s.npos)));
    for (size_t i = s.npos; i < nargs; ++i)
      PyTuple_SET_ITEM(varpos.ptr(), static_cast<Py_ssize_t>(i - s.npos), Py_NewRef(args[i]));
  } else if (s.varpos >= 0) {
    varpos = py::reinterpret_steal<py::object>(PyTuple_New(0));
  }
  for (size_t i = 0; i < nargs && i < s.npos; ++i) slot[i] = args[i];
  if (s.varkw >= 0) varkw = py::dict();

  for (size_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
    PyObject* value = args[nargs + k];
    long found = -1;
    for (size_t i = 0; i < np && found < 0; ++i) {
      const Sig::Param& p = s.params[i];
      if (p.kind != Sig::Param::Pos && p.kind != Sig::Param::KwOnly) continue;
      if (p.name.ptr() == key) found = static_cast<long>(i);
    }
    for (size_t i = 0; i < np && found < 0; ++i) {
      const Sig::Param& p = s.params[i];
      if (p.kind != Sig::Param::Pos && p.kind != Sig::Param::KwOnly) continue;
      int eq = PyUnicode_Compare(p.name.ptr(), key);
      if (eq == -1 && PyErr_Occurred()) return nullptr;
      if (eq == 0) found = static_cast<long>(i);
    }
    if (found < 0) {
      if (s.varkw < 0) return type_error(f, "got an unexpected keyword argument " + quoted(key));
      if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return nullptr;
      continue;
    }
    if (slot[found]) return type_error(f, "got multiple values for argument " + quoted(key));
    slot[found] = value;
  }

  std::vector<std::string> missing_pos, missing_kw;
  for (size_t i = 0; i < np; ++i) {
    const Sig::Param& p = s.params[i];
    if (p.kind == Sig::Param::VarPos) {
      slot[i] = varpos.ptr();
    } else if (p.kind == Sig::Param::VarKw) {
      slot[i] = varkw.ptr();
    } else if (!slot[i]) {
      if (p.def) {
        slot[i] = p.def.ptr();
      } else {
        (p.kind == Sig::Param::KwOnly ? missing_kw : missing_pos).push_back(quoted(p.name.ptr()));
      }
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    auto& miss = pass == 0 ? missing_pos : missing_kw;
    if (miss.empty()) continue;
    std::string list;
    for (size_t i = 0; i < miss.size(); ++i) {
      if (i) list += (i + 1 == miss.size()) ? (miss.size() > 2 ? ", and " : " and ") : ", ";
      list += miss[i];
    }
    return type_error(f, "missing " + std::to_string(miss.size()) + " required " +
                             (pass == 0 ? "positional" : "keyword-only") + " argument" +
                             (miss.size() == 1 ? "" : "s") + ": " + list);
  }

  try {
    py::object r = f->impl->fn(Args(slot, np));
    return r ? r.release().ptr() : Py_NewRef(Py_None);
  } catch (...) {
    return translate_current_exception();
  }
}

PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  if (f->impl->raw) return f->impl->raw(f->impl->ctx.ptr(), args, nargsf, kwnames);
  return bind_and_call(f, args, nargsf, kwnames);
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

void func_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  if (f->weakreflist) PyObject_ClearWeakRefs(self);
  Py_XDECREF(f->name);
  Py_XDECREF(f->qualname);
  Py_XDECREF(f->module);
  Py_XDECREF(f->doc);
  Py_XDECREF(f->text_signature);
  delete f->impl;
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMemberDef func_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FuncObject, name), 0, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FuncObject, qualname), 0, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FuncObject, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FuncObject, doc), 0, nullptr},
    {"__text_signature__", Py_T_OBJECT_EX, offsetof(FuncObject, text_signature), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FuncObject, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FuncObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// __defaults__ and __kwdefaults__ as a Python function shows them (None when there are none).
PyObject* func_get_defaults(PyObject* self, void*) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  if (f->impl->raw) Py_RETURN_NONE;
  py::list defaults;
  for (const auto& p : f->impl->sig.data()->params)
    if ((p.kind == Sig::Param::PosOnly || p.kind == Sig::Param::Pos) && p.def) defaults.append(p.def);
  if (defaults.empty()) Py_RETURN_NONE;
  return PyList_AsTuple(defaults.ptr());
}

PyObject* func_get_kwdefaults(PyObject* self, void*) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  if (f->impl->raw) Py_RETURN_NONE;
  py::dict defaults;
  for (const auto& p : f->impl->sig.data()->params)
    if (p.kind == Sig::Param::KwOnly && p.def) defaults[p.name] = p.def;
  if (defaults.empty()) Py_RETURN_NONE;
  return defaults.release().ptr();
}

PyGetSetDef func_getset[] = {
    {"__defaults__", func_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", func_get_kwdefaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject* function_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
      {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
      {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
      {Py_tp_members, func_members},
      {Py_tp_getset, func_getset},
      {0, nullptr}};
  PyType_Spec spec = {"lumora.native_function", sizeof(FuncObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                          Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      slots};
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!type) throw py::error_already_set();
  return type;
}

py::object make_function(const std::string& name, const std::string& qualname, py::handle module_name,
                         const std::string& text_signature, Impl* impl, const char* doc) {
  PyTypeObject* tp = function_type();
  auto* f = PyObject_New(FuncObject, tp);
  if (!f) {
    delete impl;
    throw py::error_already_set();
  }
  f->vectorcall = func_vectorcall;
  f->name = PyUnicode_InternFromString(name.c_str());
  f->qualname = PyUnicode_FromString(qualname.c_str());
  f->module = Py_NewRef(module_name.ptr());
  f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
  f->text_signature = PyUnicode_FromString(text_signature.c_str());
  f->weakreflist = nullptr;
  f->impl = impl;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace

py::object function(const std::string& name, const std::string& qualname, py::handle module_name,
                    const Sig& sig, Fn fn, const char* doc) {
  return make_function(name, qualname, module_name, sig.data()->text, new Impl{sig, std::move(fn)}, doc);
}

py::object raw_function(const std::string& name, const std::string& qualname, py::handle module_name,
                        const char* text_signature, RawFn fn, py::object ctx, const char* doc) {
  auto* impl = new Impl{Sig(""), nullptr, fn, std::move(ctx)};
  return make_function(name, qualname, module_name, text_signature, impl, doc);
}

// ---------------------------------------------------------------------------------------
// Globals and modules

Global::Global(py::handle module, const char* name)
    : dict_(py::reinterpret_borrow<py::object>(PyModule_GetDict(module.ptr()))),
      name_(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name))) {}

py::object Global::operator()() const {
  PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name_.ptr());
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  static PyObject* builtins = PyModule_GetDict(PyImport_ImportModule("builtins"));
  v = PyDict_GetItemWithError(builtins, name_.ptr());
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_.ptr());
  throw py::error_already_set();
}

PyObject* Global::get() const noexcept {
  PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name_.ptr());
  if (v) return Py_NewRef(v);
  if (PyErr_Occurred()) return nullptr;
  try {
    return (*this)().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

Module::Module(py::module_ m) : m_(m), name_(m.attr("__name__")) {}

py::object Module::import(const char* dotted, const char* as) {
  py::object mod = py::module_::import(dotted);
  if (as) {
    m_.attr(as) = mod;
    return mod;
  }
  std::string top(dotted);
  top = top.substr(0, top.find('.'));
  py::object topmod = py::module_::import(top.c_str());
  m_.attr(top.c_str()) = topmod;
  return mod;
}

namespace {

// The module `from` of a from-import statement in `m` (relative when it starts with
// dots), with the submodules among `names` imported as the statement imports them.
py::object import_from(py::module_ m, const char* from, py::list fromlist) {
  int level = 0;
  while (from[level] == '.') ++level;
  PyObject* mod = PyImport_ImportModuleLevel(from + level, PyModule_GetDict(m.ptr()), nullptr,
                                             fromlist.ptr(), level);
  if (!mod) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(mod);
}

}  // namespace

namespace {
// `from source import name`: a missing name is the host's ImportError "cannot import name".
py::object imported_name(py::handle source, const char* name) {
  PyObject* v = PyObject_GetAttrString(source.ptr(), name);
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object module_name = py::getattr(source, "__name__", py::str("<unknown module name>"));
  py::object path = py::getattr(source, "__file__", py::none());
  py::str message = path.is_none()
                        ? py::str("cannot import name {!r} from {!r} (unknown location)").format(name, module_name)
                        : py::str("cannot import name {!r} from {!r} ({})").format(name, module_name, path);
  PyErr_SetImportError(message.ptr(), module_name.ptr(), path.ptr());
  throw py::error_already_set();
}
}  // namespace

std::vector<py::object> Module::from_import(const char* from, std::initializer_list<const char*> names) {
  py::list fromlist;
  for (const char* n : names) fromlist.append(py::str(n));
  py::object source = import_from(m_, from, fromlist);
  std::vector<py::object> out;
  for (const char* n : names) {
    py::object v = imported_name(source, n);
    m_.attr(n) = v;
    out.push_back(v);
  }
  return out;
}

py::object Module::from_import(const char* from, const char* name, const char* as) {
  py::list fromlist;
  fromlist.append(py::str(name));
  py::object v = imported_name(import_from(m_, from, fromlist), name);
  m_.attr(as) = v;
  return v;
}

std::vector<py::object> Module::import_names(const char* from, std::initializer_list<const char*> names) const {
  py::list fromlist;
  for (const char* n : names) fromlist.append(py::str(n));
  py::object source = import_from(m_, from, fromlist);
  std::vector<py::object> out;
  for (const char* n : names) out.push_back(imported_name(source, n));
  return out;
}

py::object Module::def(const char* name, const Sig& sig, Fn fn, const char* doc) {
  py::object f = function(name, name, name_, sig, std::move(fn), doc);
  m_.attr(name) = f;
  return f;
}

void Module::set(const char* name, py::handle value) { m_.attr(name) = value; }

// ---------------------------------------------------------------------------------------
// Classes

ClassBuilder::ClassBuilder(const Module& m, const char* name, py::tuple bases, py::dict kwds)
    : m_(m), name_(name), qualname_(name), bases_(bases), kwds_(kwds) {
  // The metaclass: an explicit one, else the most derived metaclass of the bases.
  py::object meta;
  if (kwds_.contains("metaclass")) {
    meta = kwds_["metaclass"];
    PyDict_DelItemString(kwds_.ptr(), "metaclass");
  } else {
    meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  }
  if (PyType_Check(meta.ptr())) {
    for (py::handle b : bases_) {
      py::object bt = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(b.ptr())));
      if (PyObject_IsSubclass(meta.ptr(), bt.ptr()) == 1) continue;
      if (PyObject_IsSubclass(bt.ptr(), meta.ptr()) == 1) {
        meta = bt;
        continue;
      }
      throw py::type_error(
          "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
          "the metaclasses of all its bases");
    }
  }
  meta_ = meta;
  if (py::hasattr(meta_, "__prepare__")) {
    ns_ = meta_.attr("__prepare__")(py::str(name), bases_, **kwds_);
  } else {
    ns_ = py::dict();
  }
  ns_[py::str("__module__")] = m_.name();
  ns_[py::str("__qualname__")] = py::str(qualname_);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
  ns_[py::str("__doc__")] = py::str(text);
  return *this;
}

py::object ClassBuilder::fn_object(const char* name, const Sig& sig, Fn fn, const char* doc) {
  return function(name, qualname_ + "." + name, m_.name(), sig, std::move(fn), doc);
}

ClassBuilder& ClassBuilder::method(const char* name, const Sig& sig, Fn fn, const char* doc) {
  ns_[py::str(name)] = fn_object(name, sig, std::move(fn), doc);
  return *this;
}

ClassBuilder& ClassBuilder::raw_method(const char* name, const char* text_signature, RawFn fn,
                                       py::object ctx, const char* doc) {
  ns_[py::str(name)] = raw_function(name, qualname_ + "." + name, m_.name(), text_signature, fn,
                                    std::move(ctx), doc);
  return *this;
}

ClassBuilder& ClassBuilder::classmethod(const char* name, const Sig& sig, Fn fn, const char* doc) {
  py::object f = fn_object(name, sig, std::move(fn), doc);
  ns_[py::str(name)] = py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
  return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, const Sig& sig, Fn fn, const char* doc) {
  py::object f = fn_object(name, sig, std::move(fn), doc);
  ns_[py::str(name)] = py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
  return *this;
}

ClassBuilder& ClassBuilder::decorated(const char* name, py::handle decorator, const Sig& sig, Fn fn,
                                      const char* doc) {
  py::object f = fn_object(name, sig, std::move(fn), doc);
  ns_[py::str(name)] = decorator(f);
  return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Fn getter, const char* doc, Fn setter) {
  py::object fget = fn_object(name, Sig("self"), std::move(getter), doc);
  py::object fset = py::none();
  if (setter) fset = fn_object(name, Sig("self, value"), std::move(setter), nullptr);
  py::object prop = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
  ns_[py::str(name)] = prop(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
  return *this;
}

namespace {

// The host's property object (CPython 3.12 layout), read only to find the getter.
struct PropertyObject {
  PyObject_HEAD
  PyObject* prop_get;
  PyObject* prop_set;
  PyObject* prop_del;
  PyObject* prop_doc;
  PyObject* prop_name;
  int getter_doc;
};

// Reading the property calls a raw getter directly instead of going through a call of
// the getter object; any other getter is called as property calls it.
PyObject* raw_property_get(PyObject* self, PyObject* obj, PyObject* type) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  PyObject* fget = reinterpret_cast<PropertyObject*>(self)->prop_get;
  if (fget && Py_IS_TYPE(fget, function_type())) {
    Impl* impl = reinterpret_cast<FuncObject*>(fget)->impl;
    if (impl->raw) {
      Py_INCREF(fget);  // a getter that rebinds the property must not free itself mid-call
      PyObject* r = impl->raw(impl->ctx.ptr(), &obj, 1, nullptr);
      Py_DECREF(fget);
      return r;
    }
  }
  return PyProperty_Type.tp_descr_get(self, obj, type);
}

void raw_property_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyProperty_Type.tp_dealloc(self);
  Py_DECREF(tp);
}

// A subclass of property whose reads of raw getters skip the call machinery; it is a
// property in every other respect (setting, deleting, fget, doc, isinstance).
PyObject* property_type() {
  static PyObject* type = nullptr;
  if (type) return type;
  if (PyProperty_Type.tp_basicsize != static_cast<Py_ssize_t>(sizeof(PropertyObject))) {
    type = reinterpret_cast<PyObject*>(&PyProperty_Type);  // unknown layout: plain property
    return type;
  }
  PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(raw_property_get)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(raw_property_dealloc)},
                         {0, nullptr}};
  // Garbage-collection support is inherited from property.
  PyType_Spec spec = {"lumora.native_property", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  py::tuple bases = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyProperty_Type)));
  type = PyType_FromSpecWithBases(&spec, bases.ptr());
  if (!type) throw py::error_already_set();
  return type;
}

}  // namespace

ClassBuilder& ClassBuilder::raw_property(const char* name, RawFn getter, py::object ctx, const char* doc) {
  py::object fget = raw_function(name, qualname_ + "." + name, m_.name(), "(self)", getter, std::move(ctx), doc);
  py::object prop = py::reinterpret_borrow<py::object>(property_type());
  ns_[py::str(name)] = prop(fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
  ns_[py::str(name)] = value;
  return *this;
}

ClassBuilder& ClassBuilder::slots(std::initializer_list<const char*> names) {
  py::list l;
  for (const char* n : names) l.append(py::str(n));
  ns_[py::str("__slots__")] = py::tuple(l);
  return *this;
}

py::object ClassBuilder::build() {
  py::object cls = meta_(py::str(name_), bases_, ns_, **kwds_);
  m_.set(name_.c_str(), cls);
  return cls;
}

// ---------------------------------------------------------------------------------------
// Small host operations

py::object percent(py::handle fmt, py::handle value) {
  PyObject* r = PyNumber_Remainder(fmt.ptr(), value.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void raise(py::handle type, py::handle message) {
  PyErr_SetObject(type.ptr(), message.ptr());
  throw py::error_already_set();
}

void raise(py::handle type, const char* message) { raise(type, py::str(message)); }

// ---------------------------------------------------------------------------------------
// The with statement

namespace {

// A special method looked up on the type and bound to `obj`, as the interpreter does.
py::object special_method(py::handle obj, const char* name) {
  py::handle tp(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
  PyObject* f = PyObject_GetAttrString(tp.ptr(), name);
  if (!f) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%s' object does not support the context manager protocol",
                 Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object func = py::reinterpret_steal<py::object>(f);
  if (descrgetfunc get = Py_TYPE(f)->tp_descr_get) {
    PyObject* bound = get(f, obj.ptr(), tp.ptr());
    if (!bound) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
  }
  return func;
}

}  // namespace

py::object while_handling(py::handle error, const std::function<py::object()>& body) {
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(error.ptr());
  py::object result;
  try {
    result = body();
  } catch (...) {
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    throw;
  }
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  return result;
}

py::object with(py::handle manager, const std::function<py::object()>& body) {
  py::object enter = special_method(manager, "__enter__");
  py::object exit = special_method(manager, "__exit__");
  enter();
  py::object result;
  py::object error;
  try {
    result = body();
  } catch (...) {
    translate_current_exception();
    error = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
  }
  if (!error) {
    exit(py::none(), py::none(), py::none());
    return result;
  }
  // Exit sees the error as the one being handled, so an error it raises chains to it.
  py::object suppress = while_handling(error, [&] {
    py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(error.ptr()));
    return exit(py::type::handle_of(error), error, tb ? tb : py::none());
  });
  if (py::bool_(suppress)) return py::none();
  PyErr_SetRaisedException(error.release().ptr());
  throw py::error_already_set();
}

int exec_module(PyObject* module, void (*body)(py::module_&)) {
  try {
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    body(m);
    return 0;
  } catch (...) {
    translate_current_exception();
    return -1;
  }
}

}  // namespace pyhost
