// Helpers every native module of the package uses to look, to Python, like ordinary
// package code: functions with names, doc texts and introspectable signatures, classes
// made by the metaclass of their bases in definition order, and module globals that are
// looked up at each use so that rebinding a name in the module takes effect.
//
// The host operations below cost what the C API costs: names are interned once, calls go
// through vectorcall with fixed keyword-name tuples, templates are made once, and errors a
// caller expects are checked, not thrown.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <exception>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pyhost {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Interned names: "name"_id is an interned text made once (interned texts are immortal and
// shared by every interpreter, so one copy serves every copy of a module in any of them)
// and checked where it is made. Making one runs no Python code and never lets go of the
// GIL, so no other thread can be inside the static's initialiser while one runs it.

PyObject* intern(const char* text);  // a borrowed interned text, or throws

template <size_t N>
struct Lit {
  char s[N];
  constexpr Lit(const char (&v)[N]) {  // NOLINT: implicit on purpose
    for (size_t i = 0; i < N; ++i) s[i] = v[i];
  }
};

template <Lit L>
py::handle id() {
  static PyObject* const s = intern(L.s);
  return s;
}

namespace literals {
template <Lit L>
py::handle operator""_id() {
  return id<L>();
}
}  // namespace literals
using namespace literals;

// ---------------------------------------------------------------------------------------
// Catch-alls

// The first statement of every `catch (...)` in native code. A thread being ended (the
// interpreter ends daemon threads at exit with pthread_exit; a cancellation) unwinds through
// native frames as an exception of no C++ type, abi::__forced_unwind, which must go on:
// stopping it aborts the process. Told apart as the one kind with no exception object
// (a handler of abi::__forced_unwind& would bind a reference to none).
[[gnu::always_inline]] inline void pass_forced_unwind() {
  if (!std::current_exception()) throw;
}

// ---------------------------------------------------------------------------------------
// Host operations

// A new reference returned by the C API: owned, or the pending error thrown.
inline py::object steal(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
inline py::object borrow(PyObject* r) { return py::reinterpret_borrow<py::object>(r); }

namespace detail {
inline PyObject* ptr(py::handle h) { return h.ptr(); }
inline PyObject* ptr(PyObject* p) { return p; }
}  // namespace detail

// o.name
inline py::object getattr(py::handle o, py::handle name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }
// o.name, or a null object when o has no such attribute (AttributeError checked, not thrown).
py::object getattr_opt(py::handle o, py::handle name);
// o.name = v
inline void setattr(py::handle o, py::handle name, py::handle v) {
  if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}
// o[key]
inline py::object getitem(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }
inline void setitem(py::handle o, py::handle key, py::handle v) {
  if (PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
}
// if o:
inline bool truthy(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
// isinstance(o, cls)
inline bool isinstance(py::handle o, py::handle cls) {
  const int r = PyObject_IsInstance(o.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
// str(o), repr(o)
inline py::object str(py::handle o) { return steal(PyObject_Str(o.ptr())); }
inline py::object repr(py::handle o) { return steal(PyObject_Repr(o.ptr())); }

// o.name for one fixed name read on a hot path: a new reference, or null with the error
// set, exactly as PyObject_GetAttr. `method()` is the look-up of `o.name(...)` without a bound
// method, as the interpreter's own method calls do: 1 with *fn the function to call with `o`
// first, 0 with *fn the attribute itself, -1 on an error (*fn null); *fn is a new reference.
// (Reading the instance's storage directly, as the interpreter's specialised `self.name`
// does, would need CPython's private object layout: the public path is kept.)
class AttrRead {
 public:
  explicit AttrRead(PyObject* name) : name_(name) {}
  PyObject* operator()(PyObject* o) const noexcept { return PyObject_GetAttr(o, name_); }
  int method(PyObject* o, PyObject** fn) const noexcept {
    *fn = nullptr;  // the look-up expects it so and leaves it so on a failure
    const int unbound = _PyObject_GetMethod(o, name_, fn);
    return *fn ? unbound : -1;
  }
  PyObject* name() const { return name_; }

 private:
  PyObject* name_;  // interned
};

// f(a, b, ...) by vectorcall. Arguments are handles, objects or borrowed PyObject*.
template <class... A>
py::object call(py::handle f, const A&... a) {
  PyObject* argv[] = {nullptr, detail::ptr(a)...};
  return steal(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// o.name(a, b, ...) without making a bound method.
template <class... A>
py::object call_method(py::handle o, py::handle name, const A&... a) {
  PyObject* argv[] = {o.ptr(), detail::ptr(a)...};
  return steal(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(A), nullptr));
}

// Keyword names of a call, made once: static const Kw kw{"sep", "end"}; like "name"_id it
// runs no Python code and keeps the GIL while it is made. Its tuple holds immortal texts
// only and is kept out of every interpreter's collector, so it belongs to none of them.
class Kw {
 public:
  Kw(std::initializer_list<const char*> names);
  PyObject* names() const { return names_; }
  size_t size() const { return size_; }

 private:
  PyObject* names_;  // kept for the life of the process, like the names it holds
  size_t size_;
};

// f(positional..., name=value...): the last kw.size() arguments are the keyword values.
template <class... A>
py::object call_kw(py::handle f, const Kw& kw, const A&... a) {
  PyObject* argv[] = {nullptr, detail::ptr(a)...};
  return steal(PyObject_Vectorcall(f.ptr(), argv + 1, (sizeof...(A) - kw.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kw.names()));
}
// o.name(positional..., kw=value...)
template <class... A>
py::object call_method_kw(py::handle o, py::handle name, const Kw& kw, const A&... a) {
  PyObject* argv[] = {o.ptr(), detail::ptr(a)...};
  return steal(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(A) - kw.size(), kw.names()));
}
// f(*args, **kwargs): `args` a tuple (or null for none), `kwargs` a mapping (or null/None).
py::object call_forward(py::handle f, py::handle args, py::handle kwargs);

// A str.format template made once: static const Format f("{}.{}"); f(a, b)
class Format {
 public:
  explicit Format(const char* tpl) : tpl_(intern(tpl)) {}
  template <class... A>
  py::object operator()(const A&... a) const {
    return call_method(tpl_, id<"format">(), a...);
  }
  py::handle text() const { return tpl_; }

 private:
  PyObject* tpl_;
};

// The host's `%` operator on texts: fmt % value.
py::object percent(py::handle fmt, py::handle value);
// True when `o` is exactly the object `singleton` (an identity test).
inline bool is(py::handle o, py::handle singleton) { return o.ptr() == singleton.ptr(); }
// Raise `type` with `message` (any object, usually a text).
[[noreturn]] void raise(py::handle type, py::handle message);
[[noreturn]] void raise(py::handle type, const char* message);

// The text of the file at `path` read through `open`, the module's own (a Global):
// open(path, encoding=...).read(), in the host's default encoding when `encoding` is null.
py::object read_text(py::handle open, py::handle path, const char* encoding = nullptr);

// ---------------------------------------------------------------------------------------
// Statements

// try: body() finally: cleanup() -- as Python runs it: an error the cleanup raises
// replaces the body's and chains to it.
py::object try_finally(const std::function<py::object()>& body, const std::function<void()>& cleanup);

// try: body() except type as e: handler(e) -- the handler runs with `e` as the exception
// being handled, so an error it raises chains to `e`. Other errors pass through.
py::object try_except(const std::function<py::object()>& body, py::handle type,
                      const std::function<py::object(py::handle)>& handler);

// Runs `body` with `error` as the exception being handled, as inside a Python `except`
// block: an error `body` raises chains to it, and traceback.format_exc() shows it, with the
// entry of the native function whose body caught it (added once; leaving adds no second
// one). Raw and forwarding bodies are not tracked: their entry comes when an error leaves.
py::object while_handling(py::handle error, const std::function<py::object()>& body);

// with manager as value: body(value) -- enters `manager`, runs `body` with what
// `__enter__` returned, and exits with the body's error (or None three times). An error
// the exit suppresses makes the result None; otherwise the body's result is returned.
py::object with(py::handle manager, const std::function<py::object(py::handle)>& body);

// Runs `cleanup` while an error is on its way out; a failure of the cleanup itself must not
// replace the error the caller is to see.
template <class F>
void quietly(F cleanup) {
  try {
    cleanup();
  } catch (py::error_already_set&) {
  }
}

// ---------------------------------------------------------------------------------------
// Signatures and bodies

// A parameter list written as a def statement writes it, for example
//   "self, o, top=1"   "*args"   "self, key, *, flag=False, **kw"   "a, /, b"
// Defaults are literals (None, True, False, integers, floats, quoted texts) or "?",
// which takes the next object of `defaults`. The same text, with each "?" shown by its
// repr, is the function's __text_signature__.
class Sig {
 public:
  Sig(const char* text, std::vector<py::object> defaults = {});
  Sig(const Sig&);
  Sig& operator=(const Sig&);
  ~Sig();

  size_t size() const;  // the number of parameters, *args and **kwargs included
  struct Param;
  struct Data;
  Data* data() const { return d_; }

 private:
  Data* d_;
};

// A body receives one argument per parameter of its Sig, in order, already bound: a
// handle for each parameter (a tuple for *args, a dict for **kwargs). Its parameter count
// is checked against the Sig when the function is made, so a mismatch fails the load.
// It returns a py::object (or anything convertible), or nothing for None.
struct Body {
  std::function<py::object(PyObject* const*)> fn;
  size_t arity;
};

namespace detail {
template <class T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
  static constexpr size_t arity = sizeof...(A);
  using result = R;
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> {
  static constexpr size_t arity = sizeof...(A);
  using result = R;
};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
  static constexpr size_t arity = sizeof...(A);
  using result = R;
};

template <class F, size_t... I>
py::object invoke(F& f, PyObject* const* a, std::index_sequence<I...>) {
  using R = typename callable_traits<F>::result;
  if constexpr (std::is_void_v<R>) {
    f(py::handle(a[I])...);
    return py::none();
  } else {
    return py::object(f(py::handle(a[I])...));
  }
}
}  // namespace detail

template <class F>
Body body(F f) {
  constexpr size_t n = detail::callable_traits<F>::arity;
  return Body{[f](PyObject* const* a) mutable { return detail::invoke(f, a, std::make_index_sequence<n>()); }, n};
}

// A hot-path body in C: receives the function's context object and the bound arguments
// (one per parameter of its Sig); returns a new reference, or null with the error set.
using RawFn = PyObject* (*)(PyObject* ctx, PyObject* const* args);
// A forwarding body that takes the call as vectorcall gives it (for (first, *args,
// **kwargs) dispatchers that pass the rest on untouched). It checks its own arguments.
using VectorFn = PyObject* (*)(PyObject* ctx, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// A module's own state for its raw bodies (what it imports and keeps, one per loaded copy):
// state_object(new T{...}) owns the T; place it in the bodies' ctx objects and read it there
// with state_of<T>(o). The T must not hold references that lead back to the ctx objects.
namespace detail {
// What state_object makes: the state and how to free it, read by state_of without a call.
struct StateObject {
  PyObject_HEAD
  void* value;
  void (*free)(void*);
};
PyObject* new_state_object(void* value, void (*free)(void*));  // null with the error set
}  // namespace detail
template <class T>
py::object state_object(T* value) {
  PyObject* o = detail::new_state_object(value, [](void* p) { delete static_cast<T*>(p); });
  if (!o) {
    delete value;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(o);
}
template <class T>
T& state_of(PyObject* o) {
  return *static_cast<T*>(reinterpret_cast<detail::StateObject*>(o)->value);
}

// Where a function is declared: its traceback entry names this file, line and qualname.
using Where = std::source_location;

// ---------------------------------------------------------------------------------------
// The module being loaded

class Module;

// A name of a module's namespace, looked up at every call (then in the module's own
// builtins, its `__builtins__`, as for a Python function of it), so a name rebound after
// load takes effect; a missing one is the host's NameError. Made by
// Module::global; the functions of the module keep its namespace alive.
class Global {
 public:
  py::object operator()() const;
  // The same for raw hot paths: a new reference, or nullptr with the error set.
  PyObject* get() const noexcept {
    // The last answer stands while neither namespace has changed since (a dict's version
    // changes with every change to it), as the interpreter's own global cache does.
    if (value_ && version(dict_) == dict_version_ && (!builtins_ || version(builtins_) == builtins_version_))
      return Py_NewRef(value_);
    return lookup();
  }

 private:
  friend class Module;
  Global(PyObject* dict, PyObject* name) : dict_(dict), name_(name) {}
  PyObject* lookup() const noexcept;
  static uint64_t version(PyObject* dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
  }
  PyObject* dict_;  // borrowed: every function of the module holds its namespace
  PyObject* name_;  // interned
  // The cached answer (borrowed: the namespace that holds it has not changed since).
  mutable PyObject* value_ = nullptr;
  mutable PyObject* builtins_ = nullptr;  // set when the answer came from the builtins
  mutable uint64_t dict_version_ = 0;
  mutable uint64_t builtins_version_ = 0;
};

class Module {
 public:
  Module(py::module_ m, const char* file);
  // The module object, for the module body only (a body run later reaches its namespace).
  py::module_ module() const { return py::reinterpret_borrow<py::module_>(m_); }
  py::object name() const { return name_; }
  py::handle dict() const { return dict_; }
  const char* file() const { return file_; }

  // import a.b.c -> binds `a.b.c`'s top package under its first name, unless `as` is given.
  py::object import(const char* dotted, const char* as = nullptr);
  // from a.b import x, y (relative when `from` starts with dots); binds and returns them.
  std::vector<py::object> from_import(const char* from, std::initializer_list<const char*> names);
  // from a.b import x as y; binds and returns it.
  py::object from_import(const char* from, const char* name, const char* as);
  // from a.b import x, y run inside a function of this module: the names are returned and
  // nothing is bound in the module; a missing name is the host's ImportError.
  std::vector<py::object> import_names(const char* from, std::initializer_list<const char*> names) const;

  // A module-level function.
  template <class F>
  py::object def(const char* name, const Sig& sig, F f, const char* doc = nullptr, Where w = Where::current()) {
    return def_body(name, sig, body(std::move(f)), doc, w);
  }
  py::object def_body(const char* name, const Sig& sig, Body b, const char* doc, Where w);
  void set(const char* name, py::handle value);
  Global global(const char* name) const { return Global(dict_, intern(name)); }
  // Several at once: const auto [np, pd] = mod.globals("np", "pd");
  template <class... N>
  std::array<Global, sizeof...(N)> globals(N... names) const {
    return {global(names)...};
  }

  // A function object of this module: descriptor like a Python function (binds as a method
  // when placed in a class), with __name__, __qualname__, __module__, __doc__ and
  // __text_signature__, copied and pickled by reference as a Python function is; it holds the
  // module's namespace. Each call counts towards the interpreter's C recursion limit.
  template <class F>
  py::object function(const char* name, const std::string& qualname, const Sig& sig, F f, const char* doc = nullptr,
                      Where w = Where::current()) const {
    return function_body(name, qualname, sig, body(std::move(f)), doc, w);
  }
  py::object function_body(const char* name, const std::string& qualname, const Sig& sig, Body b, const char* doc,
                           Where w) const;
  py::object raw_function(const char* name, const std::string& qualname, const Sig& sig, RawFn fn,
                          py::object ctx, const char* doc, Where w) const;
  py::object vector_function(const char* name, const std::string& qualname, const char* text_signature,
                             VectorFn fn, py::object ctx, const char* doc, Where w) const;

 private:
  // Borrowed, so that a body may capture the Module without a cycle the collector cannot
  // see: every function of the module holds its namespace.
  PyObject* m_;
  py::object name_;
  PyObject* dict_;
  const char* file_;
};

// ---------------------------------------------------------------------------------------
// Classes

// True when instances of `tp` read attributes by the generic rules (a class made with
// direct_properties() does).
bool generic_attribute_rules(PyTypeObject* tp);

// Builds a class as a class statement does: the most derived metaclass of the bases
// prepares the namespace, members go in in the order they are added, and the metaclass
// is called with the name, the bases and the namespace.
class ClassBuilder {
 public:
  ClassBuilder(const Module& m, const char* name, py::tuple bases = py::tuple(), py::dict kwds = py::dict());

  ClassBuilder& doc(const char* text);
  template <class F>
  ClassBuilder& method(const char* name, const Sig& sig, F f, const char* doc = nullptr, Where w = Where::current()) {
    return put(name, fn_object(name, sig, body(std::move(f)), doc, w));
  }
  ClassBuilder& raw_method(const char* name, const Sig& sig, RawFn fn, py::object ctx, const char* doc = nullptr,
                           Where w = Where::current());
  template <class F>
  ClassBuilder& classmethod(const char* name, const Sig& sig, F f, const char* doc = nullptr,
                            Where w = Where::current()) {
    return put(name, steal(PyClassMethod_New(fn_object(name, sig, body(std::move(f)), doc, w).ptr())));
  }
  template <class F>
  ClassBuilder& staticmethod(const char* name, const Sig& sig, F f, const char* doc = nullptr,
                             Where w = Where::current()) {
    return put(name, steal(PyStaticMethod_New(fn_object(name, sig, body(std::move(f)), doc, w).ptr())));
  }
  // A method passed through `decorator` when the class is made, as `@decorator` over a def:
  // the decorator's result becomes the class attribute.
  template <class F>
  ClassBuilder& decorated(const char* name, py::handle decorator, const Sig& sig, F f, const char* doc = nullptr,
                          Where w = Where::current()) {
    return put(name, call(decorator, fn_object(name, sig, body(std::move(f)), doc, w)));
  }
  // A property whose getter receives self (setter optional: self and the value).
  template <class G>
  ClassBuilder& property(const char* name, G getter, const char* doc = nullptr, Where w = Where::current()) {
    return property_body(name, body(std::move(getter)), doc, Body{}, w);
  }
  template <class G, class S>
  ClassBuilder& property(const char* name, G getter, const char* doc, S setter, Where w = Where::current()) {
    return property_body(name, body(std::move(getter)), doc, body(std::move(setter)), w);
  }
  // A read-only property for a hot path: `getter` receives `ctx` and the instance.
  ClassBuilder& raw_property(const char* name, RawFn getter, py::object ctx, const char* doc = nullptr,
                             Where w = Where::current());
  // Reads of the class's raw properties skip the generic attribute path (its instances'
  // other attributes are read by the generic rules, without the interpreter's shortcuts
  // for them): for a class whose hot reads are its raw properties.
  ClassBuilder& direct_properties() {
    direct_properties_ = true;
    return *this;
  }
  // A class attribute (a value in the class namespace).
  ClassBuilder& set(const char* name, py::handle value);
  ClassBuilder& slots(std::initializer_list<const char*> names);

  const std::string& qualname() const { return qualname_; }
  py::object ns() const { return ns_; }
  // Makes the class and binds it in the module under its name.
  py::object build();

 private:
  py::object fn_object(const char* name, const Sig& sig, Body b, const char* doc, Where w);
  ClassBuilder& put(const char* name, py::handle value);
  ClassBuilder& property_body(const char* name, Body getter, const char* doc, Body setter, Where w);

  Module m_;
  std::string name_;
  std::string qualname_;
  py::tuple bases_;
  py::dict kwds_;
  py::object meta_;
  py::object ns_;
  bool direct_properties_ = false;
};

// Runs a module body for PYHOST_MODULE: an error raised while loading reaches the importer
// as it is, not wrapped in another ImportError.
int exec_module(PyObject* module, const char* file, void (*body)(Module&));

}  // namespace pyhost

// Defines the extension module `name` (multi-phase initialisation) whose body follows, with
// the pyhost::Module as `variable`, in the way PYBIND11_MODULE does, except that a failure
// while the body runs fails the import with that very error.
#define PYHOST_MODULE(name, variable)                                                           \
  static void pyhost_body_##name(::pyhost::Module&);                                            \
  static int pyhost_exec_##name(PyObject* m) { return ::pyhost::exec_module(m, __FILE__, pyhost_body_##name); } \
  static PyModuleDef_Slot pyhost_slots_##name[] = {                                             \
      {Py_mod_exec, reinterpret_cast<void*>(pyhost_exec_##name)},                               \
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                \
      {0, nullptr}};                                                                            \
  static PyModuleDef pyhost_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,   \
                                          pyhost_slots_##name, nullptr, nullptr, nullptr};      \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() { return PyModuleDef_Init(&pyhost_def_##name); } \
  void pyhost_body_##name(::pyhost::Module& variable)
