#include "pyhost/pyhost.hpp"

#include "pyhost/monitoring.h"

#include <pybind11/detail/exception_translation.h>

#include <cctype>
#include <cstdio>
#include <string_view>

#include <frameobject.h>
#include <cstddef>
#include <memory>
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
  // Positional calls of at least this many arguments (and at most npos) take every later
  // parameter from its default: the binder's fast path (above npos: no such call).
  size_t fills_from = 0;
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
  d_->fills_from = d_->npos + 1;  // none, unless every parameter after a prefix has a default
  if (d_->varpos < 0 && d_->varkw < 0 && d_->params.size() <= 8) {
    size_t i = d_->params.size();
    while (i > 0 && d_->params[i - 1].def) --i;
    if (i <= d_->npos) d_->fills_from = i;
  }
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

size_t Sig::size() const { return d_->params.size(); }

// ---------------------------------------------------------------------------------------
// Small host operations

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;  // interned texts are immortal: the reference is never given back
}

py::object getattr_opt(py::handle o, py::handle name) {
  PyObject* v = nullptr;
  if (_PyObject_LookupAttr(o.ptr(), name.ptr(), &v) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

Kw::Kw(std::initializer_list<const char*> names) : names_(PyTuple_New(static_cast<Py_ssize_t>(names.size()))), size_(names.size()) {
  if (!names_) throw py::error_already_set();
  PyObject_GC_UnTrack(names_);
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(names_, i++, Py_NewRef(intern(n)));
}

py::object call_forward(py::handle f, py::handle args, py::handle kwargs) {
  PyObject* const* argv = nullptr;
  size_t n = 0;
  if (args && args.ptr()) {
    argv = &PyTuple_GET_ITEM(args.ptr(), 0);
    n = static_cast<size_t>(PyTuple_GET_SIZE(args.ptr()));
  }
  PyObject* kw = kwargs && kwargs.ptr() != Py_None ? kwargs.ptr() : nullptr;
  if (kw && !PyDict_Check(kw)) {
    py::object d = steal(PyDict_New());
    if (PyDict_Merge(d.ptr(), kw, 1) < 0) throw py::error_already_set();
    return steal(PyObject_VectorcallDict(f.ptr(), argv, n, d.ptr()));
  }
  return steal(PyObject_VectorcallDict(f.ptr(), argv, n, kw));
}

py::object percent(py::handle fmt, py::handle value) { return steal(PyNumber_Remainder(fmt.ptr(), value.ptr())); }

void raise(py::handle type, py::handle message) {
  PyErr_SetObject(type.ptr(), message.ptr());
  throw py::error_already_set();
}

void raise(py::handle type, const char* message) { raise(type, py::str(message)); }

py::object read_text(py::handle open, py::handle path, const char* encoding) {
  static const Kw kw{"encoding"};
  py::object f = encoding ? call_kw(open, kw, path, py::str(encoding)) : call(open, path);
  return with(f, [](py::handle file) { return call_method(file, id<"read">()); });
}

// ---------------------------------------------------------------------------------------
// Errors

namespace {

// The error of a C++ exception as the host's pending error.
PyObject* translate_current_exception() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    pass_forced_unwind();
    try {
      py::detail::try_translate_exceptions();
    } catch (...) {
      pass_forced_unwind();
      PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
  }
  return nullptr;
}

// The pending error, taken as an object (null when none).
py::object take_error() { return py::reinterpret_steal<py::object>(PyErr_GetRaisedException()); }
void restore_error(py::object e) { PyErr_SetRaisedException(e.release().ptr()); }

}  // namespace

namespace {
void note_caught(PyObject* error);
}  // namespace

py::object while_handling(py::handle error, const std::function<py::object()>& body) {
  note_caught(error.ptr());
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(error.ptr());
  py::object result;
  try {
    result = body();
  } catch (...) {
    pass_forced_unwind();
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    throw;
  }
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  return result;
}

py::object try_finally(const std::function<py::object()>& body, const std::function<void()>& cleanup) {
  py::object result;
  try {
    result = body();
  } catch (...) {
    pass_forced_unwind();
    translate_current_exception();
    py::object error = take_error();
    while_handling(error, [&] {
      cleanup();
      return py::object();
    });
    restore_error(std::move(error));
    throw py::error_already_set();
  }
  cleanup();
  return result;
}

py::object try_except(const std::function<py::object()>& body, py::handle type,
                      const std::function<py::object(py::handle)>& handler) {
  py::object error;
  try {
    return body();
  } catch (...) {
    pass_forced_unwind();
    translate_current_exception();
    error = take_error();
  }
  const int match = PyErr_GivenExceptionMatches(error.ptr(), type.ptr());
  if (!match) {
    restore_error(std::move(error));
    throw py::error_already_set();
  }
  return while_handling(error, [&] { return handler(error); });
}

namespace {

// A special method looked up on the type and bound to `obj`, as the interpreter does.
py::object special_method(py::handle obj, py::handle name) {
  py::handle tp(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
  PyObject* f = _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());
  if (!f) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (descrgetfunc get = Py_TYPE(f)->tp_descr_get) return steal(get(f, obj.ptr(), tp.ptr()));
  return borrow(f);
}

}  // namespace

py::object with(py::handle manager, const std::function<py::object(py::handle)>& body) {
  py::object enter = special_method(manager, id<"__enter__">());
  py::object exit = special_method(manager, id<"__exit__">());
  py::object value = call(enter);
  py::object result;
  py::object error;
  try {
    result = body(value);
  } catch (...) {
    pass_forced_unwind();
    translate_current_exception();
    error = take_error();
  }
  if (!error) {
    call(exit, Py_None, Py_None, Py_None);
    return result;
  }
  // Exit sees the error as the one being handled, so an error it raises chains to it.
  py::object suppress = while_handling(error, [&] {
    py::object tb = steal(PyException_GetTraceback(error.ptr()) ?: Py_NewRef(Py_None));
    return call(exit, reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error, tb);
  });
  if (truthy(suppress)) return py::none();
  restore_error(std::move(error));
  throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------
// The library's types

namespace {

enum HostType { kFunctionType, kStateType, kPropertyType, kHostTypes };

// This library's types in the running interpreter (borrowed, or null with the error set).
PyTypeObject* host_type(HostType which);

}  // namespace

// ---------------------------------------------------------------------------------------
// Module state objects

namespace {

void state_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* o = reinterpret_cast<detail::StateObject*>(self);
  o->free(o->value);
  PyObject_Free(self);
  Py_DECREF(tp);
}

PyObject* make_state_type() {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(state_dealloc)}, {0, nullptr}};
  PyType_Spec spec = {"lumora.native_state", sizeof(detail::StateObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return PyType_FromSpec(&spec);
}

}  // namespace

PyObject* detail::new_state_object(void* value, void (*free)(void*)) {
  PyTypeObject* tp = host_type(kStateType);
  if (!tp) return nullptr;
  auto* o = PyObject_New(detail::StateObject, tp);
  if (!o) return nullptr;
  o->value = value;
  o->free = free;
  return reinterpret_cast<PyObject*>(o);
}

// ---------------------------------------------------------------------------------------
// Function objects

namespace {

struct Impl {
  Sig sig;
  Body body;
  RawFn raw = nullptr;
  VectorFn vector = nullptr;
  const char* file;
  int line;
  // Made in a class body (its qualified name says so): a method, whose first parameter a
  // tool that mocks it binds as for a def in a class.
  bool method = false;
  // The built-in function's entry and name profilers see for it (made when first profiled).
  PyMethodDef profiled{};
  std::string profiled_name{};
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
  PyObject* globals;  // the module's namespace, which the body's globals are read from
  PyObject* ctx;      // a raw body's context object
  PyObject* code;     // made on the first error, for the traceback entry
  PyObject* dict;     // attributes set on the function, as on a def (made when first set)
  PyObject* annotations;  // as a def without annotations has: an empty dict, made when read
  PyObject* proxy;    // the built-in function profilers are shown (made when first profiled)
  Impl* impl;
};

FuncObject* as_func(PyObject* self) { return reinterpret_cast<FuncObject*>(self); }

// One running call of a native function with a body (raw and forwarding bodies are not
// tracked), innermost last: an error caught inside the function gets the function's
// traceback entry at once, as a Python frame already shows in its own `except` block, and
// the entry is not added again when the error leaves.
struct Activation {
  FuncObject* f;
  PyObject* frame;  // made on the first error, then shared by every entry of this call
  Activation* outer;
};
// Initial-exec: one load from the thread pointer, no call into the loader per access.
__attribute__((tls_model("initial-exec"))) thread_local Activation* running = nullptr;

// The frame of a traceback entry for `a`, or null (no entry; no error set).
PyObject* activation_frame(Activation& a) {
  FuncObject* f = a.f;
  if (a.frame) return a.frame;
  if (!f->code) {
    PyObject* qual = PyUnicode_AsUTF8String(f->qualname);
    if (qual) {
      f->code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(f->impl->file, PyBytes_AS_STRING(qual), f->impl->line));
      Py_DECREF(qual);
    }
    PyErr_Clear();
  }
  if (f->code && f->globals) {
    a.frame = reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(f->code), f->globals, nullptr));
    if (!a.frame) PyErr_Clear();  // no entry, but the error the caller is to see stays
  }
  return a.frame;
}

// Adds the entry of `a` to the pending error unless its traceback already starts with it.
void add_entry(Activation& a) {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  PyObject* frame = activation_frame(a);
  bool present = false;
  if (frame) {
    PyObject* tb = PyException_GetTraceback(exc);
    present = tb && reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_frame) == frame;
    Py_XDECREF(tb);
  }
  if (!frame || present) {
    PyErr_SetRaisedException(exc);
    return;
  }
  PyErr_SetRaisedException(Py_NewRef(exc));
  if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame)) < 0) {
    PyErr_Clear();  // no entry, but the error the caller is to see stays
    PyErr_SetRaisedException(exc);
    return;
  }
  Py_DECREF(exc);
}

// `error`, caught inside the running native function, gets that function's entry.
void note_caught(PyObject* error) {
  if (!running || !error || !PyExceptionInstance_Check(error)) return;
  PyObject* pending = PyErr_GetRaisedException();
  PyErr_SetRaisedException(Py_NewRef(error));
  add_entry(*running);
  Py_XDECREF(PyErr_GetRaisedException());
  PyErr_SetRaisedException(pending);
}

// An error leaving a native function gets a traceback entry naming the function and its
// source file, as a compiled Python function's frame gives one.
PyObject* leave_with_error(Activation& a) {
  add_entry(a);
  return nullptr;
}
PyObject* leave_with_error(FuncObject* f) {
  Activation a{f, nullptr, nullptr};
  add_entry(a);
  Py_XDECREF(a.frame);
  return nullptr;
}

// A function cleared by the garbage collector (its context dropped) is not run again.
PyObject* cleared(FuncObject* f) {
  PyErr_Format(PyExc_SystemError, "%U() was called after it was cleared", f->qualname);
  return nullptr;
}

// Runs `fn` as the innermost running call of `f`.
template <class Fn>
PyObject* activate(FuncObject* f, Fn fn) {
  Activation a{f, nullptr, running};
  running = &a;
  PyObject* r;
  try {
    r = fn();
  } catch (...) {
    pass_forced_unwind();
    r = translate_current_exception();
  }
  running = a.outer;
  if (!r) leave_with_error(a);
  Py_XDECREF(a.frame);
  return r;
}

// Runs a raw or forwarding body: the hot paths, which are not tracked as running calls (a
// thread-local costs them more than the rest of the call), so an error gets their entry
// when it leaves them, not when they catch it.
template <class Fn>
PyObject* run_untracked(FuncObject* f, Fn fn) {
  if (!f->ctx) return cleared(f);
  PyObject* r;
  try {
    r = fn();
  } catch (...) {
    pass_forced_unwind();
    r = translate_current_exception();
  }
  return r ? r : leave_with_error(f);
}

PyObject* run_body(FuncObject* f, PyObject* const* args) {
  if (f->impl->raw) return run_untracked(f, [&] { return f->impl->raw(f->ctx, args); });
  return activate(f, [&] {
    PyObject* r = f->impl->body.fn(args).release().ptr();
    return r ? r : Py_NewRef(Py_None);
  });
}

// "'a', 'b', and 'c'" as the interpreter lists missing names.
PyObject* name_list(const std::vector<PyObject*>& names) {
  py::list reprs;
  for (PyObject* n : names) reprs.append(steal(PyObject_Repr(n)));
  const size_t len = names.size();
  if (len == 1) return Py_NewRef(PyList_GET_ITEM(reprs.ptr(), 0));
  if (len == 2) return PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(reprs.ptr(), 0), PyList_GET_ITEM(reprs.ptr(), 1));
  py::object tail = steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(reprs.ptr(), len - 2),
                                               PyList_GET_ITEM(reprs.ptr(), len - 1)));
  if (PyList_SetSlice(reprs.ptr(), static_cast<Py_ssize_t>(len - 2), static_cast<Py_ssize_t>(len), nullptr) < 0)
    throw py::error_already_set();
  py::object head = steal(PyUnicode_Join(py::str(", ").ptr(), reprs.ptr()));
  return PyUnicode_Concat(head.ptr(), tail.ptr());
}

PyObject* missing_error(FuncObject* f, const char* kind, const std::vector<PyObject*>& names) {
  PyObject* list;
  try {
    list = name_list(names);
  } catch (...) {
    pass_forced_unwind();
    return translate_current_exception();
  }
  if (!list) return nullptr;
  PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %U", f->qualname, names.size(), kind,
               names.size() == 1 ? "" : "s", list);
  Py_DECREF(list);
  return nullptr;
}

// Binds a call to the parameters of the function's Sig exactly as the interpreter binds a
// def's, with its error texts and in its order of checks, then runs the body. Apart from the
// common call, exactly the positional parameters, which goes straight to the body: a hot
// call then pays for none of the binding's frame.
PyObject* bind_and_call_slow(FuncObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames);
inline PyObject* bind_and_call(FuncObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Sig::Data& s = *f->impl->sig.data();
  if (!kwnames && static_cast<size_t>(PyVectorcall_NARGS(nargsf)) == s.params.size() && s.npos == s.params.size()) {
    // run_body's raw branch, repeated so that the raw body is called from this frame (with
    // run_body inlined, or called, the compiler's frames cost more than the line saves)
    if (RawFn raw = f->impl->raw) return run_untracked(f, [&] { return raw(f->ctx, args); });
    return run_body(f, args);
  }
  return bind_and_call_slow(f, args, nargsf, kwnames);
}

PyObject* bind_and_call_slow(FuncObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Sig::Data& s = *f->impl->sig.data();
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  const size_t np = s.params.size();

  // A positional prefix with the rest from the defaults.
  PyObject* small[8];
  if (nkw == 0 && nargs >= s.fills_from && nargs <= s.npos) {
    for (size_t i = 0; i < nargs; ++i) small[i] = args[i];
    for (size_t i = nargs; i < np; ++i) small[i] = s.params[i].def.ptr();
    return run_body(f, small);
  }

  std::vector<PyObject*> big;
  PyObject** slot = small;
  if (np > 8) {
    big.resize(np);
    slot = big.data();
  }
  for (size_t i = 0; i < np; ++i) slot[i] = nullptr;
  py::object varpos, varkw;

  for (size_t i = 0; i < nargs && i < s.npos; ++i) slot[i] = args[i];
  if (s.varpos >= 0) {
    const size_t extra = nargs > s.npos ? nargs - s.npos : 0;
    varpos = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(extra)));
    if (!varpos) return leave_with_error(f);
    for (size_t i = 0; i < extra; ++i)
      PyTuple_SET_ITEM(varpos.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(args[s.npos + i]));
  }
  if (s.varkw >= 0) {
    varkw = py::reinterpret_steal<py::object>(PyDict_New());
    if (!varkw) return leave_with_error(f);
  }

  for (size_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
    PyObject* value = args[nargs + k];
    long found = -1;
    for (size_t i = 0; i < np && found < 0; ++i) {
      const Sig::Param& p = s.params[i];
      if ((p.kind == Sig::Param::Pos || p.kind == Sig::Param::KwOnly) && p.name.ptr() == key) found = static_cast<long>(i);
    }
    for (size_t i = 0; i < np && found < 0; ++i) {
      const Sig::Param& p = s.params[i];
      if (p.kind != Sig::Param::Pos && p.kind != Sig::Param::KwOnly) continue;
      const int eq = PyObject_RichCompareBool(p.name.ptr(), key, Py_EQ);
      if (eq < 0) return leave_with_error(f);
      if (eq) found = static_cast<long>(i);
    }
    if (found < 0) {
      if (s.varkw >= 0) {
        if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return leave_with_error(f);
        continue;
      }
      // Positional-only names given by keyword are named together, as the interpreter does.
      std::vector<PyObject*> posonly;
      for (size_t j = 0; j < nkw; ++j) {
        PyObject* kj = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(j));
        for (size_t i = 0; i < np; ++i) {
          const Sig::Param& p = s.params[i];
          if (p.kind != Sig::Param::PosOnly) continue;
          const int eq = PyObject_RichCompareBool(p.name.ptr(), kj, Py_EQ);
          if (eq < 0) return leave_with_error(f);
          if (eq) {
            posonly.push_back(kj);
            break;
          }
        }
      }
      if (!posonly.empty()) {
        py::list names;
        for (PyObject* n : posonly) names.append(n);
        PyObject* joined = PyUnicode_Join(py::str(", ").ptr(), names.ptr());
        if (!joined) return leave_with_error(f);
        PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                     f->qualname, joined);
        Py_DECREF(joined);
        return leave_with_error(f);
      }
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
      return leave_with_error(f);
    }
    if (slot[found]) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
      return leave_with_error(f);
    }
    slot[found] = value;
  }

  if (nargs > s.npos && s.varpos < 0) {
    size_t defaults = 0, kwonly_given = 0;
    for (size_t i = 0; i < s.npos; ++i) defaults += s.params[i].def ? 1 : 0;
    for (size_t i = 0; i < np; ++i)
      if (s.params[i].kind == Sig::Param::KwOnly && slot[i]) ++kwonly_given;
    py::object takes = steal(defaults ? PyUnicode_FromFormat("from %zu to %zu", s.npos - defaults, s.npos)
                                      : PyUnicode_FromFormat("%zu", s.npos));
    py::object kwonly = steal(kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zu keyword-only argument%s)",
                                                                  nargs != 1 ? "s" : "", kwonly_given,
                                                                  kwonly_given != 1 ? "s" : "")
                                           : PyUnicode_FromString(""));
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zu%U %s given", f->qualname, takes.ptr(),
                 defaults || s.npos != 1 ? "s" : "", nargs, kwonly.ptr(), nargs == 1 && !kwonly_given ? "was" : "were");
    return leave_with_error(f);
  }

  std::vector<PyObject*> missing_pos, missing_kw;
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
        (p.kind == Sig::Param::KwOnly ? missing_kw : missing_pos).push_back(p.name.ptr());
      }
    }
  }
  if (!missing_pos.empty()) {
    missing_error(f, "positional", missing_pos);
    return leave_with_error(f);
  }
  if (!missing_kw.empty()) {
    missing_error(f, "keyword-only", missing_kw);
    return leave_with_error(f);
  }
  return run_body(f, slot);
}

// Every call of a native function counts towards the interpreter's C recursion limit, as a
// call of a builtin does: a recursion that passes through native bodies (with or without
// Python frames between them) ends in RecursionError, not in a stack overflow. The count is
// kept in place (one call for the thread state, not two into the interpreter); at the limit
// the interpreter's own check decides and raises.
PyThreadState* enter_call() {
  PyThreadState* ts = PyThreadState_Get();
  if (ts->c_recursion_remaining > 0) {
    --ts->c_recursion_remaining;
    return ts;
  }
  return Py_EnterRecursiveCall(" while calling a Python object") ? nullptr : ts;
}

PyObject* call_body(FuncObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return f->impl->vector ? run_untracked(f, [&] { return f->impl->vector(f->ctx, args, nargsf, kwnames); })
                         : bind_and_call(f, args, nargsf, kwnames);
}

// Profilers (cProfile, sys.setprofile) are listening in this interpreter, outside their own
// callbacks: one byte read where the interpreter keeps it.
inline bool profiled(PyThreadState* ts) {
  return (reinterpret_cast<const unsigned char*>(ts->interp)[pyhost_call_tools_offset] & pyhost_profiler_tools) &&
         !ts->tracing;
}

PyObject* proxy_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return PyObject_Vectorcall(self, args, static_cast<size_t>(nargs), kwnames);
}

// The built-in function that stands for `f` where profilers look: they record calls of
// built-in functions only, each by its method-table entry, named "<module>.<qualname>".
// Calling it calls `f`. Borrowed, or null with the error set.
PyObject* profile_proxy(FuncObject* f) {
  if (f->proxy) return f->proxy;
  Impl& impl = *f->impl;
  if (!impl.profiled.ml_name) {
    const char* name = PyUnicode_AsUTF8(f->qualname);
    if (!name) return nullptr;
    impl.profiled_name = name;
    impl.profiled = {impl.profiled_name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(proxy_call)),
                     METH_FASTCALL | METH_KEYWORDS, nullptr};
  }
  PyObject* module = f->module && PyUnicode_Check(f->module) ? f->module : nullptr;
  f->proxy = PyCMethod_New(&impl.profiled, reinterpret_cast<PyObject*>(f), module, nullptr);
  return f->proxy;
}

// A call with profilers listening: they get the call, then the return or the error, with the
// same arguments as for a built-in function called from the running Python code; an error a
// callback raises is the call's, as in the interpreter.
PyObject* call_profiled(FuncObject* f, PyThreadState* ts, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed; none when no Python code runs below
  if (!frame) return call_body(f, args, nargsf, kwnames);
  PyObject* proxy = profile_proxy(f);
  if (!proxy) return leave_with_error(f);
  PyObject* arg0;
  if (PyVectorcall_NARGS(nargsf)) {
    arg0 = Py_NewRef(args[0]);
  } else {
    PyObject* monitoring = PySys_GetObject("monitoring");  // borrowed
    arg0 = monitoring ? PyObject_GetAttrString(monitoring, "MISSING") : nullptr;
    if (!arg0) return leave_with_error(f);
  }
  PyObject* code = reinterpret_cast<PyObject*>(PyFrame_GetCode(frame));
  PyObject* offset = PyLong_FromLong(PyFrame_GetLasti(frame));
  PyObject* r = nullptr;
  if (offset) {
    PyObject* const event[4] = {code, offset, proxy, arg0};
    if (pyhost_fire_profilers(ts, pyhost_call, event) == 0) {
      r = call_body(f, args, nargsf, kwnames);
      if (r) {
        if (pyhost_fire_profilers(ts, pyhost_c_return, event) < 0) Py_CLEAR(r);
      } else {
        PyObject* error = PyErr_GetRaisedException();
        if (pyhost_fire_profilers(ts, pyhost_c_raise, event) < 0) {
          Py_XDECREF(error);
        } else {
          PyErr_SetRaisedException(error);
        }
      }
    }
  }
  Py_XDECREF(offset);
  Py_DECREF(code);
  Py_DECREF(arg0);
  return r;
}

PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FuncObject* f = as_func(self);
  PyThreadState* ts = enter_call();
  if (!ts) return leave_with_error(f);
  PyObject* r = profiled(ts) ? call_profiled(f, ts, args, nargsf, kwnames) : call_body(f, args, nargsf, kwnames);
  ++ts->c_recursion_remaining;
  return r;
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) { return PyUnicode_FromFormat("<function %U at %p>", as_func(self)->qualname, self); }

int func_traverse(PyObject* self, visitproc visit, void* arg) {
  FuncObject* f = as_func(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->text_signature);
  Py_VISIT(f->globals);
  Py_VISIT(f->ctx);
  Py_VISIT(f->dict);
  Py_VISIT(f->annotations);
  Py_VISIT(f->proxy);
  return 0;
}

// The namespace stays: a body still running (a finaliser in the same cycle) reads its
// globals from it. The namespace's own clearing breaks a cycle through it.
int func_clear(PyObject* self) {
  FuncObject* f = as_func(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->ctx);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->proxy);
  return 0;
}

void func_dealloc(PyObject* self) {
  FuncObject* f = as_func(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakreflist) PyObject_ClearWeakRefs(self);
  func_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->text_signature);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  delete f->impl;
  PyObject_GC_Del(self);
  Py_DECREF(tp);
}

// __name__ and __qualname__ take text only and cannot be deleted, as on a Python function.
int set_text(PyObject** slot, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_func(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_func(self)->name, value, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_func(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&as_func(self)->qualname, value, "__qualname__");
}

// __annotations__ as on a def: a dict (empty until set), settable to a dict only; deleting
// it gives a new empty one at the next read.
PyObject* get_annotations(PyObject* self, void*) {
  FuncObject* f = as_func(self);
  if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
  return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_func(self)->annotations, Py_XNewRef(value));
  return 0;
}

// __defaults__ and __kwdefaults__ as a Python function shows them (None when there are none).
PyObject* get_defaults(PyObject* self, void*) {
  FuncObject* f = as_func(self);
  if (f->impl->vector) Py_RETURN_NONE;
  std::vector<PyObject*> defaults;
  for (const auto& p : f->impl->sig.data()->params)
    if ((p.kind == Sig::Param::PosOnly || p.kind == Sig::Param::Pos) && p.def) defaults.push_back(p.def.ptr());
  if (defaults.empty()) Py_RETURN_NONE;
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(defaults.size()));
  if (!t) return nullptr;
  for (size_t i = 0; i < defaults.size(); ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), Py_NewRef(defaults[i]));
  return t;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
  FuncObject* f = as_func(self);
  if (f->impl->vector) Py_RETURN_NONE;
  PyObject* d = nullptr;
  for (const auto& p : f->impl->sig.data()->params) {
    if (p.kind != Sig::Param::KwOnly || !p.def) continue;
    if (!d && !(d = PyDict_New())) return nullptr;
    if (PyDict_SetItem(d, p.name.ptr(), p.def.ptr()) < 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d ? d : Py_NewRef(Py_None);
}

// A function's __module__ is its own (any object, None once deleted), while the type's
// __module__ stays the text every class has: both share one name in the type's namespace,
// so the function's is read and set here, before the generic rules.
bool is_module_name(PyObject* name) {
  return name == id<"__module__">().ptr() ||
         (PyUnicode_Check(name) && PyUnicode_Compare(name, id<"__module__">().ptr()) == 0);
}

// f.__call__ of a function outside a class is the function itself, so that a tool reading
// the signature of what a call runs (mock's autospec does) finds the function's own, as it
// does for a def. A method's stays the type's slot, which takes any arguments: such a tool
// binds a def's first parameter itself, which it cannot tell that it should do here.
bool is_call_name(PyObject* name) {
  return name == id<"__call__">().ptr() ||
         (PyUnicode_Check(name) && PyUnicode_Compare(name, id<"__call__">().ptr()) == 0);
}

PyObject* func_getattro(PyObject* self, PyObject* name) {
  if (is_module_name(name)) {
    PyObject* m = as_func(self)->module;
    return Py_NewRef(m ? m : Py_None);
  }
  if (!as_func(self)->impl->method && is_call_name(name)) return Py_NewRef(self);
  return PyObject_GenericGetAttr(self, name);
}

int func_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (is_module_name(name)) {
    Py_XSETREF(as_func(self)->module, Py_XNewRef(value));
    return 0;
  }
  return PyObject_GenericSetAttr(self, name, value);
}

// Pickled by reference, as a Python function is: the text makes pickle look the function up
// by its module and qualified name (and fail as for a function when that finds another
// object), and makes copy and deepcopy return the function itself.
PyObject* func_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_func(self)->qualname); }

PyMethodDef func_methods[] = {{"__reduce__", func_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyMemberDef func_members[] = {
    // Like a function's: any object, and None once deleted.
    {"__doc__", _Py_T_OBJECT, offsetof(FuncObject, doc), 0, nullptr},
    {"__text_signature__", _Py_T_OBJECT, offsetof(FuncObject, text_signature), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FuncObject, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FuncObject, weakreflist), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FuncObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef func_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_function_type() {
  PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                         {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
                         {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
                         {Py_tp_traverse, reinterpret_cast<void*>(func_traverse)},
                         {Py_tp_clear, reinterpret_cast<void*>(func_clear)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
                         {Py_tp_members, func_members},
                         {Py_tp_getset, func_getset},
                         {Py_tp_methods, func_methods},
                         {Py_tp_getattro, reinterpret_cast<void*>(func_getattro)},
                         {Py_tp_setattro, reinterpret_cast<void*>(func_setattro)},
                         {0, nullptr}};
  PyType_Spec spec = {"lumora.native_function", sizeof(FuncObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                          Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      slots};
  return PyType_FromSpec(&spec);
}

// A native function of this library, of whichever interpreter's type (they share the slots;
// the type allows no subclasses).
bool is_native_function(PyObject* o) { return Py_TYPE(o)->tp_dealloc == func_dealloc; }

// "C.f" or "outer.<locals>.C.f", not "f" or "outer.<locals>.f".
bool in_class_body(const std::string& qualname) {
  const size_t dot = qualname.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view outer(qualname.data(), dot);
  return !outer.ends_with("<locals>");
}

py::object make_function(const Module& m, const char* name, const std::string& qualname, const char* text_signature,
                         Impl* impl, py::object ctx, const char* doc, const Where& w) {
  std::unique_ptr<Impl> owned(impl);
  impl->file = m.file() ? m.file() : w.file_name();
  impl->line = static_cast<int>(w.line());
  py::object name_o = borrow(intern(name));
  py::object qual_o = steal(PyUnicode_FromStringAndSize(qualname.data(), static_cast<Py_ssize_t>(qualname.size())));
  py::object doc_o = doc ? steal(PyUnicode_FromString(doc)) : py::none();
  py::object sig_o = steal(PyUnicode_FromString(text_signature));
  PyTypeObject* tp = host_type(kFunctionType);
  if (!tp) throw py::error_already_set();
  FuncObject* f = PyObject_GC_New(FuncObject, tp);
  if (!f) throw py::error_already_set();
  f->vectorcall = func_vectorcall;
  f->name = name_o.release().ptr();
  f->qualname = qual_o.release().ptr();
  f->module = Py_NewRef(m.name().ptr());
  f->doc = doc_o.release().ptr();
  f->text_signature = sig_o.release().ptr();
  f->weakreflist = nullptr;
  f->globals = Py_NewRef(m.dict().ptr());
  f->ctx = ctx ? ctx.release().ptr() : Py_NewRef(Py_None);
  f->code = nullptr;
  f->dict = nullptr;
  f->annotations = nullptr;
  f->proxy = nullptr;
  impl->method = in_class_body(qualname);
  f->impl = owned.release();
  PyObject_GC_Track(f);
  return steal(reinterpret_cast<PyObject*>(f));
}

void check_arity(const char* name, const Sig& sig, size_t arity) {
  if (arity != sig.size())
    throw std::logic_error(std::string("native function ") + name + " reads " + std::to_string(arity) +
                           " arguments but its signature has " + std::to_string(sig.size()) + " parameters");
}

}  // namespace

py::object Module::function_body(const char* name, const std::string& qualname, const Sig& sig, Body b,
                                 const char* doc, Where w) const {
  check_arity(name, sig, b.arity);
  return make_function(*this, name, qualname, sig.data()->text.c_str(), new Impl{sig, std::move(b), nullptr, nullptr, nullptr, 0}, py::object(), doc,
                       w);
}

py::object Module::raw_function(const char* name, const std::string& qualname, const Sig& sig, RawFn fn, py::object ctx,
                                const char* doc, Where w) const {
  auto* impl = new Impl{sig, Body{}, nullptr, nullptr, nullptr, 0};
  impl->raw = fn;
  return make_function(*this, name, qualname, sig.data()->text.c_str(), impl, std::move(ctx), doc, w);
}

py::object Module::vector_function(const char* name, const std::string& qualname, const char* text_signature,
                                   VectorFn fn, py::object ctx, const char* doc, Where w) const {
  auto* impl = new Impl{Sig(""), Body{}, nullptr, nullptr, nullptr, 0};
  impl->vector = fn;
  return make_function(*this, name, qualname, text_signature, impl, std::move(ctx), doc, w);
}

// ---------------------------------------------------------------------------------------
// Globals and modules

py::object Global::operator()() const { return steal(get()); }

namespace {

// The builtins a function of the module with namespace `globals` reads, as the interpreter
// finds them for a Python function: the namespace's `__builtins__` (a module stands for its
// dictionary), else the interpreter's own. Borrowed, or null with the error set.
PyObject* builtins_of(PyObject* globals) {
  PyObject* b = PyDict_GetItemWithError(globals, id<"__builtins__">().ptr());
  if (!b) {
    if (PyErr_Occurred()) return nullptr;
    PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), id<"builtins">().ptr());
    if (!module) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "lost builtins module");
      return nullptr;
    }
    b = module;
  }
  return PyModule_Check(b) ? PyModule_GetDict(b) : b;
}

}  // namespace

PyObject* Global::lookup() const noexcept {
  value_ = nullptr;
  PyObject* v = PyDict_GetItemWithError(dict_, name_);
  if (v) {
    builtins_ = nullptr;
    dict_version_ = version(dict_);
    value_ = v;
    return Py_NewRef(v);
  }
  if (PyErr_Occurred()) return nullptr;
  PyObject* builtins = builtins_of(dict_);
  if (!builtins) return nullptr;
  if (!PyDict_Check(builtins)) {
    // Any other mapping is asked every time, as the interpreter asks it.
    v = PyObject_GetItem(builtins, name_);
    if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
    }
    return v;
  }
  v = PyDict_GetItemWithError(builtins, name_);
  if (v) {
    builtins_ = builtins;
    dict_version_ = version(dict_);
    builtins_version_ = version(builtins);
    value_ = v;
    return Py_NewRef(v);
  }
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
  return nullptr;
}

Module::Module(py::module_ m, const char* file)
    : m_(m.ptr()), name_(pyhost::getattr(m, id<"__name__">())), dict_(PyModule_GetDict(m.ptr())), file_(file) {}

py::object Module::import(const char* dotted, const char* as) {
  py::object mod = steal(PyImport_ImportModule(dotted));
  if (as) {
    set(as, mod);
    return mod;
  }
  std::string top(dotted);
  top = top.substr(0, top.find('.'));
  set(top.c_str(), steal(PyImport_ImportModule(top.c_str())));
  return mod;
}

namespace {

// The module `from` of a from-import statement in `m` (relative when it starts with
// dots), with the submodules among `names` imported as the statement imports them.
py::object import_from(const Module& m, const char* from, std::initializer_list<const char*> names) {
  py::list fromlist;
  for (const char* n : names) fromlist.append(borrow(intern(n)));
  int level = 0;
  while (from[level] == '.') ++level;
  return steal(PyImport_ImportModuleLevel(from + level, m.dict().ptr(), nullptr, fromlist.ptr(), level));
}

// `from source import name` as the interpreter does it: the attribute, else the submodule
// `source.name` from sys.modules; a missing name is the host's ImportError.
py::object imported_name(py::handle source, const char* name) {
  py::handle key = intern(name);
  if (py::object v = getattr_opt(source, key)) return v;
  py::object module_name = getattr_opt(source, id<"__name__">());
  if (module_name && PyUnicode_Check(module_name.ptr())) {
    py::object full = steal(PyUnicode_FromFormat("%U.%U", module_name.ptr(), key.ptr()));
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* sub = PyDict_GetItemWithError(modules, full.ptr());
    if (sub) return borrow(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    module_name = py::str("<unknown module name>");
  }
  py::object path = getattr_opt(source, id<"__file__">());
  if (!path) path = py::none();
  py::object message = path.is_none()
                           ? steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", key.ptr(),
                                                        module_name.ptr()))
                           : steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", key.ptr(),
                                                        module_name.ptr(), path.ptr()));
  PyErr_SetImportError(message.ptr(), module_name.ptr(), path.ptr());
  throw py::error_already_set();
}

}  // namespace

std::vector<py::object> Module::from_import(const char* from, std::initializer_list<const char*> names) {
  std::vector<py::object> out = import_names(from, names);
  size_t i = 0;
  for (const char* n : names) set(n, out[i++]);
  return out;
}

py::object Module::from_import(const char* from, const char* name, const char* as) {
  py::object v = imported_name(import_from(*this, from, {name}), name);
  set(as, v);
  return v;
}

std::vector<py::object> Module::import_names(const char* from, std::initializer_list<const char*> names) const {
  py::object source = import_from(*this, from, names);
  std::vector<py::object> out;
  for (const char* n : names) out.push_back(imported_name(source, n));
  return out;
}

py::object Module::def_body(const char* name, const Sig& sig, Body b, const char* doc, Where w) {
  py::object f = function_body(name, name, sig, std::move(b), doc, w);
  set(name, f);
  return f;
}

void Module::set(const char* name, py::handle value) { setitem(dict_, borrow(intern(name)), value); }

// ---------------------------------------------------------------------------------------
// Classes

ClassBuilder::ClassBuilder(const Module& m, const char* name, py::tuple bases, py::dict kwds)
    : m_(m), name_(name), qualname_(name), bases_(bases), kwds_(kwds) {
  // The metaclass: an explicit one, else the most derived metaclass of the bases.
  py::object meta;
  if (PyObject* explicit_meta = PyDict_GetItemWithError(kwds_.ptr(), id<"metaclass">().ptr())) {
    meta = borrow(explicit_meta);
    if (PyDict_DelItem(kwds_.ptr(), id<"metaclass">().ptr()) < 0) throw py::error_already_set();
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  } else {
    meta = borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  }
  if (PyType_Check(meta.ptr())) {
    for (py::handle b : bases_) {
      PyObject* bt = reinterpret_cast<PyObject*>(Py_TYPE(b.ptr()));
      if (PyObject_IsSubclass(meta.ptr(), bt) == 1) continue;
      if (PyObject_IsSubclass(bt, meta.ptr()) == 1) {
        meta = borrow(bt);
        continue;
      }
      throw py::type_error(
          "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
          "the metaclasses of all its bases");
    }
  }
  meta_ = meta;
  py::object name_o = borrow(intern(name));
  if (py::object prepare = getattr_opt(meta_, id<"__prepare__">())) {
    PyObject* argv[] = {name_o.ptr(), bases_.ptr()};
    ns_ = steal(PyObject_VectorcallDict(prepare.ptr(), argv, 2, kwds_.ptr()));
  } else {
    ns_ = py::dict();
  }
  setitem(ns_, id<"__module__">(), m_.name());
  setitem(ns_, id<"__qualname__">(), name_o);
}

ClassBuilder& ClassBuilder::put(const char* name, py::handle value) {
  setitem(ns_, intern(name), value);
  return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) { return put("__doc__", py::str(text)); }

py::object ClassBuilder::fn_object(const char* name, const Sig& sig, Body b, const char* doc, Where w) {
  return m_.function_body(name, qualname_ + "." + name, sig, std::move(b), doc, w);
}

ClassBuilder& ClassBuilder::raw_method(const char* name, const Sig& sig, RawFn fn, py::object ctx, const char* doc,
                                       Where w) {
  return put(name, m_.raw_function(name, qualname_ + "." + name, sig, fn, std::move(ctx), doc, w));
}

ClassBuilder& ClassBuilder::property_body(const char* name, Body getter, const char* doc, Body setter, Where w) {
  py::object fget = fn_object(name, Sig("self"), std::move(getter), doc, w);
  py::object fset = py::none();
  if (setter.fn) fset = fn_object(name, Sig("self, value"), std::move(setter), nullptr, w);
  py::object doc_o = doc ? py::object(py::str(doc)) : py::object(py::none());
  return put(name, call(reinterpret_cast<PyObject*>(&PyProperty_Type), fget, fset, Py_None, doc_o));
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

// The native property type can be made: the host's property has the layout read here.
bool property_layout_known() { return PyProperty_Type.tp_basicsize == static_cast<Py_ssize_t>(sizeof(PropertyObject)); }

// Reading the property calls a raw getter directly instead of going through a call of
// the getter object; any other getter is called as property calls it.
PyObject* raw_property_get(PyObject* self, PyObject* obj, PyObject* type) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  PyObject* fget = reinterpret_cast<PropertyObject*>(self)->prop_get;
  if (fget && is_native_function(fget)) {
    FuncObject* f = as_func(fget);
    if (RawFn raw = f->impl->raw; raw && f->ctx) {
      Py_INCREF(fget);  // a getter that rebinds the property must not free itself mid-call
      PyObject* r;
      try {
        r = raw(f->ctx, &obj);
      } catch (...) {
        pass_forced_unwind();
        r = translate_current_exception();
      }
      if (!r) leave_with_error(f);
      Py_DECREF(fget);
      return r;
    }
  }
  return PyProperty_Type.tp_descr_get(self, obj, type);
}

// The native properties last found by direct_getattro, by class version tag and name. An
// entry holds no reference: its property lives while the tag is the class's (any change
// to the class or its bases gives it a new tag, and tags are not reused), and its name is
// an immortal interned text.
struct FoundProperty {
  unsigned int tag;
  PyObject* name;
  PyObject* property;
};
FoundProperty found_properties[256];

FoundProperty& found_slot(unsigned int tag, PyObject* name) {
  return found_properties[(tag ^ (reinterpret_cast<uintptr_t>(name) >> 4)) & 255];
}

// Attribute reads of a class whose native properties are read directly: the generic
// rules, where a native property (a data descriptor, so it takes precedence over the
// instance's dictionary) is read without the generic path's bookkeeping.
PyObject* direct_getattro(PyObject* obj, PyObject* name) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (PyUnicode_CheckExact(name)) {
    const unsigned int tag = tp->tp_version_tag;
    FoundProperty& e = found_slot(tag, name);
    if (tag && e.tag == tag && e.name == name) return raw_property_get(e.property, obj, reinterpret_cast<PyObject*>(tp));
    PyObject* descr = _PyType_Lookup(tp, name);  // borrowed; nothing runs before its getter is held
    if (descr && Py_TYPE(descr)->tp_descr_get == raw_property_get) {
      if (tp->tp_version_tag && PyUnicode_CHECK_INTERNED(name) >= SSTATE_INTERNED_IMMORTAL)
        found_slot(tp->tp_version_tag, name) = {tp->tp_version_tag, name, descr};
      return raw_property_get(descr, obj, reinterpret_cast<PyObject*>(tp));
    }
  }
  return PyObject_GenericGetAttr(obj, name);
}

void raw_property_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyProperty_Type.tp_dealloc(self);
  Py_DECREF(tp);
}

// A subclass of property whose reads of raw getters skip the call machinery; it is a
// property in every other respect (setting, deleting, fget, doc, isinstance).
PyObject* make_property_type() {
  if (!property_layout_known()) return Py_NewRef(&PyProperty_Type);  // unknown layout: plain property
  PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(raw_property_get)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(raw_property_dealloc)},
                         {0, nullptr}};
  // Garbage-collection support is inherited from property.
  PyType_Spec spec = {"lumora.native_property", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  PyObject* bases = PyTuple_Pack(1, &PyProperty_Type);
  if (!bases) return nullptr;
  PyObject* type = PyType_FromSpecWithBases(&spec, bases);
  Py_DECREF(bases);
  return type;
}

PyTypeObject* host_type(HostType which) {
  // One entry per copy of this library (each copy's types have their own slots), in the
  // interpreter's own dictionary: each interpreter's objects are of its own types, which
  // go with it. Filled at a module's load, checked and set under the GIL: making a type
  // runs no Python code.
  char key[64];
  std::snprintf(key, sizeof key, "lumora.pyhost.types.%p", reinterpret_cast<void*>(&host_type));
  PyObject* interp = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  if (!interp) {
    PyErr_SetString(PyExc_RuntimeError, "the interpreter keeps no extension state");
    return nullptr;
  }
  PyObject* name = PyUnicode_FromString(key);
  if (!name) return nullptr;
  PyObject* types = PyDict_GetItemWithError(interp, name);  // borrowed
  if (!types && !PyErr_Occurred()) {
    PyObject* made = PyTuple_New(kHostTypes);
    PyObject* (*const makers[kHostTypes])() = {make_function_type, make_state_type, make_property_type};
    for (int i = 0; made && i < kHostTypes; ++i) {
      PyObject* t = makers[i]();
      if (!t) Py_CLEAR(made);
      else PyTuple_SET_ITEM(made, i, t);
    }
    if (made) types = PyDict_SetDefault(interp, name, made);
    Py_XDECREF(made);
  }
  Py_DECREF(name);
  return types ? reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(types, which)) : nullptr;
}

}  // namespace

bool generic_attribute_rules(PyTypeObject* tp) {
  return tp->tp_getattro == PyObject_GenericGetAttr || tp->tp_getattro == direct_getattro;
}

ClassBuilder& ClassBuilder::raw_property(const char* name, RawFn getter, py::object ctx, const char* doc, Where w) {
  py::object fget = m_.raw_function(name, qualname_ + "." + name, Sig("self"), getter, std::move(ctx), doc, w);
  py::object doc_o = doc ? py::object(py::str(doc)) : py::object(py::none());
  PyTypeObject* tp = host_type(kPropertyType);
  if (!tp) throw py::error_already_set();
  return put(name, call(reinterpret_cast<PyObject*>(tp), fget, Py_None, Py_None, doc_o));
}

ClassBuilder& ClassBuilder::set(const char* name, py::handle value) { return put(name, value); }

ClassBuilder& ClassBuilder::slots(std::initializer_list<const char*> names) {
  py::tuple t(names.size());
  size_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i++), Py_NewRef(intern(n)));
  return put("__slots__", t);
}

py::object ClassBuilder::build() {
  PyObject* argv[] = {intern(name_.c_str()), bases_.ptr(), ns_.ptr()};
  py::object cls = steal(PyObject_VectorcallDict(meta_.ptr(), argv, 3, kwds_.ptr()));
  if (direct_properties_ && PyType_Check(cls.ptr())) {
    // Only over the generic rules: a class with its own __getattribute__ or __getattr__
    // keeps them. Subclasses get the generic rules back when they are made.
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (tp->tp_getattro == PyObject_GenericGetAttr && property_layout_known()) {
      tp->tp_getattro = direct_getattro;
      PyType_Modified(tp);
    }
  }
  m_.set(name_.c_str(), cls);
  return cls;
}

// ---------------------------------------------------------------------------------------
// Loading

int exec_module(PyObject* module, const char* file, void (*body)(Module&)) {
  try {
    // pybind11's shared state is made now, while the stack is shallow: made on first use, that
    // use may come at the recursion limit, where making it fails and pybind11's report of the
    // failure formats the error again and again until the stack overflows.
    py::detail::get_internals();
    // This library's types in this interpreter are made at load, not on a later first use.
    if (!host_type(kFunctionType)) throw py::error_already_set();
    // The module's builtins, as exec() gives a Python module's namespace: those of the
    // importer. The module's functions read theirs from here, never from a caller's frame.
    PyObject* dict = PyModule_GetDict(module);
    if (PyDict_SetDefault(dict, id<"__builtins__">().ptr(), PyEval_GetBuiltins()) == nullptr)
      throw py::error_already_set();
    Module m(py::reinterpret_borrow<py::module_>(module), file);
    body(m);
    return 0;
  } catch (...) {
    pass_forced_unwind();
    translate_current_exception();
    return -1;
  }
}

}  // namespace pyhost
