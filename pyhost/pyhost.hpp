// Helpers every native module of the package uses to look, to Python, like ordinary
// package code: functions with names, doc texts and introspectable signatures, classes
// made by the metaclass of their bases in definition order, and module globals that are
// looked up at each use so that rebinding a name in the module takes effect.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace pyhost {
namespace py = pybind11;

// The arguments of one call, bound to the parameters of a Sig in their order. A *args
// parameter holds a tuple and a **kwargs parameter a dict; the handles are borrowed for
// the length of the call.
class Args {
 public:
  Args(PyObject* const* v, size_t n) : v_(v), n_(n) {}
  py::handle operator[](size_t i) const { return v_[i]; }
  size_t size() const { return n_; }

 private:
  PyObject* const* v_;
  size_t n_;
};

using Fn = std::function<py::object(const Args&)>;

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

  struct Param;
  struct Data;
  Data* data() const { return d_; }

 private:
  Data* d_;
};

// A function object: descriptor like a Python function (binds as a method when placed
// in a class), with __name__, __qualname__, __module__, __doc__ and __text_signature__.
py::object function(const std::string& name, const std::string& qualname, py::handle module_name,
                    const Sig& sig, Fn fn, const char* doc = nullptr);

// The same for a hot path: the C function receives the call as vectorcall does, with
// `ctx` as the first argument; it binds its own arguments. `text_signature` is the part
// in parentheses, e.g. "(dates, dividers)".
using RawFn = PyObject* (*)(PyObject* ctx, PyObject* const* args, size_t nargsf, PyObject* kwnames);
py::object raw_function(const std::string& name, const std::string& qualname, py::handle module_name,
                        const char* text_signature, RawFn fn, py::object ctx, const char* doc = nullptr);

// A name of a module's namespace, looked up at every call (then in builtins), so a name
// rebound after load takes effect; a missing one is the host's NameError.
class Global {
 public:
  Global(py::handle module, const char* name);
  py::object operator()() const;
  // The same for raw hot paths: a new reference, or nullptr with the error set.
  PyObject* get() const noexcept;

 private:
  py::object dict_;
  py::object name_;
};

// The module being loaded: imports into its namespace, functions, globals.
class Module {
 public:
  explicit Module(py::module_ m);
  py::module_ module() const { return m_; }
  py::object name() const { return name_; }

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
  py::object def(const char* name, const Sig& sig, Fn fn, const char* doc = nullptr);
  void set(const char* name, py::handle value);
  Global global(const char* name) const { return Global(m_, name); }

 private:
  py::module_ m_;
  py::object name_;
};

// Builds a class as a class statement does: the most derived metaclass of the bases
// prepares the namespace, members go in in the order they are added, and the metaclass
// is called with the name, the bases and the namespace.
class ClassBuilder {
 public:
  ClassBuilder(const Module& m, const char* name, py::tuple bases = py::tuple(),
               py::dict kwds = py::dict());

  ClassBuilder& doc(const char* text);
  ClassBuilder& method(const char* name, const Sig& sig, Fn fn, const char* doc = nullptr);
  ClassBuilder& raw_method(const char* name, const char* text_signature, RawFn fn, py::object ctx,
                           const char* doc = nullptr);
  ClassBuilder& classmethod(const char* name, const Sig& sig, Fn fn, const char* doc = nullptr);
  ClassBuilder& staticmethod(const char* name, const Sig& sig, Fn fn, const char* doc = nullptr);
  // A method passed through `decorator` when the class is made, as `@decorator` over a def:
  // the decorator's result becomes the class attribute.
  ClassBuilder& decorated(const char* name, py::handle decorator, const Sig& sig, Fn fn,
                          const char* doc = nullptr);
  // A read-only property (setter optional; it receives self and the value).
  ClassBuilder& property(const char* name, Fn getter, const char* doc = nullptr, Fn setter = nullptr);
  // A read-only property for a hot path: `getter` is called as a raw function with `ctx`
  // and the instance as its one argument.
  ClassBuilder& raw_property(const char* name, RawFn getter, py::object ctx, const char* doc = nullptr);
  ClassBuilder& attr(const char* name, py::handle value);
  ClassBuilder& slots(std::initializer_list<const char*> names);

  const std::string& qualname() const { return qualname_; }
  py::object ns() const { return ns_; }
  // Makes the class and binds it in the module under its name.
  py::object build();

 private:
  py::object fn_object(const char* name, const Sig& sig, Fn fn, const char* doc);

  Module m_;
  std::string name_;
  std::string qualname_;
  py::tuple bases_;
  py::dict kwds_;
  py::object meta_;
  py::object ns_;
};

// Runs `cleanup` while an error is on its way out; a failure of the cleanup itself must not
// replace the error the caller is to see.
template <class F>
void quietly(F cleanup) {
  try {
    cleanup();
  } catch (py::error_already_set&) {
  }
}

// The host's `%` operator on texts: fmt % value.
py::object percent(py::handle fmt, py::handle value);
// True when `o` is exactly the object `singleton` (an identity test).
inline bool is(py::handle o, py::handle singleton) { return o.ptr() == singleton.ptr(); }
// Raise `type` with `message` (any object, usually a text).
[[noreturn]] void raise(py::handle type, py::handle message);
[[noreturn]] void raise(py::handle type, const char* message);

// Runs `body` with `error` as the exception being handled, as inside a Python `except`
// block: an error `body` raises chains to it, and traceback.format_exc() shows it.
py::object while_handling(py::handle error, const std::function<py::object()>& body);

// The with statement: enters `manager`, runs `body`, and exits it with the body's error
// (or with None three times). An error the exit suppresses makes the result None;
// otherwise the body's result is returned after the exit has run.
py::object with(py::handle manager, const std::function<py::object()>& body);

// Runs a module body for PYHOST_MODULE: an error raised while loading reaches the importer
// as it is, not wrapped in another ImportError.
int exec_module(PyObject* module, void (*body)(py::module_&));

}  // namespace pyhost

// Defines the extension module `name` (multi-phase initialisation) whose body follows, with
// the module as `variable`, in the way PYBIND11_MODULE does, except that a failure while the
// body runs fails the import with that very error.
#define PYHOST_MODULE(name, variable)                                                           \
  static void pyhost_body_##name(::pybind11::module_&);                                        \
  static int pyhost_exec_##name(PyObject* m) { return ::pyhost::exec_module(m, pyhost_body_##name); } \
  static PyModuleDef_Slot pyhost_slots_##name[] = {                                             \
      {Py_mod_exec, reinterpret_cast<void*>(pyhost_exec_##name)},                               \
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                \
      {0, nullptr}};                                                                            \
  static PyModuleDef pyhost_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,   \
                                          pyhost_slots_##name, nullptr, nullptr, nullptr};      \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() { return PyModuleDef_Init(&pyhost_def_##name); } \
  void pyhost_body_##name(::pybind11::module_& variable)
