// A test-only module: native functions made from any parameter list, so the tests can hold
// the helper layer's binding against the interpreter's own for the same def. Built only
// when LUMORA_TEST_PROBES is on (./dev does it); never part of the package.
#include "pyhost/pyhost.hpp"

#include <string>

#include <unistd.h>

namespace py = pybind11;
using pyhost::Sig;

namespace {

// The bound arguments, as a tuple; ctx is (count, hold), `hold` kept only to make cycles.
PyObject* echo(PyObject* ctx, PyObject* const* args) {
  const Py_ssize_t n = PyLong_AsSsize_t(PyTuple_GET_ITEM(ctx, 0));
  PyObject* t = PyTuple_New(n);
  if (!t) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(args[i]));
  return t;
}

// reader(name)(o) is o.name through one AttrRead kept across calls; reader(name, True)(o)
// is the method look-up as a pair (unbound, found).
PyObject* read_attr(PyObject* ctx, PyObject* const* args) {
  return pyhost::state_of<pyhost::AttrRead>(ctx)(args[0]);
}
PyObject* read_method(PyObject* ctx, PyObject* const* args) {
  PyObject* fn;
  const int unbound = pyhost::state_of<pyhost::AttrRead>(ctx).method(args[0], &fn);
  if (unbound < 0) return nullptr;
  return Py_BuildValue("(NN)", PyBool_FromLong(unbound), fn);
}

// relay(box) is box[0](): with box[0] a partial of relay itself, a recursion through native
// code alone.
PyObject* relay(PyObject*, PyObject* const* args) {
  PyObject* f = PySequence_GetItem(args[0], 0);
  if (!f) return nullptr;
  PyObject* r = PyObject_CallNoArgs(f);
  Py_DECREF(f);
  return r;
}

}  // namespace

PYHOST_MODULE(_pyhost_probe, mod) {
  // make(params, name='f', hold=None): a native function `name` taking `params` that
  // returns its bound arguments in order.
  mod.def("make", Sig("params, name='f', hold=None"), [mod](py::handle params, py::handle name, py::handle hold) {
    const std::string text = py::cast<std::string>(params);
    const std::string fname = py::cast<std::string>(name);
    Sig sig(text.c_str());
    py::object ctx = py::make_tuple(py::int_(sig.size()), hold);
    return mod.raw_function(fname.c_str(), fname, sig, echo, ctx, nullptr, pyhost::Where::current());
  });
  // A function whose body reads fewer parameters than its signature has: making it fails.
  mod.def("mismatched", Sig(""), [mod]() {
    return mod.function("g", "g", Sig("a, b, c"), [](py::handle a, py::handle b) { return py::make_tuple(a, b); });
  });
  // A body that raises a KeyError, catches it and gives what traceback.format_exc() shows in
  // the handler; with `again`, the handler raises the same error again.
  mod.def("catches", Sig("key, again=False"), [](py::handle key, py::handle again) -> py::object {
    return pyhost::try_except(
        [&]() -> py::object {
          PyErr_SetObject(PyExc_KeyError, key.ptr());
          throw py::error_already_set();
        },
        PyExc_KeyError,
        [&](py::handle error) -> py::object {
          py::object text = pyhost::call_method(py::module_::import("traceback"), pyhost::id<"format_exc">());
          if (pyhost::truthy(again)) {
            PyErr_SetRaisedException(Py_NewRef(error.ptr()));
            throw py::error_already_set();
          }
          return text;
        });
  });
  // The module global `probe_value`, looked up at each call.
  mod.def("read_global", Sig(""), [value = mod.global("probe_value")]() { return value(); });
  // A body that raises a KeyError from C++.
  mod.def("fails", Sig("key"), [](py::handle key) -> py::object {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  });
  mod.set("raw_relay", mod.raw_function("raw_relay", "raw_relay", Sig("box"), relay, py::none(), nullptr,
                                        pyhost::Where::current()));
  mod.def("relay", Sig("box"), [](py::handle box) { return pyhost::call(pyhost::getitem(box, py::int_(0))); });
  // wait(ready, seconds): calls ready(), then waits about `seconds` in short sleeps with the GIL
  // released, taking it back between them.
  mod.def("wait", Sig("ready, seconds"), [](py::handle ready, py::handle seconds) {
    pyhost::call(ready);
    const long rounds = static_cast<long>(py::cast<double>(seconds) * 100);
    for (long i = 0; i < rounds; ++i) {
      Py_BEGIN_ALLOW_THREADS
      usleep(10000);
      Py_END_ALLOW_THREADS
    }
  });
  // kw_call(f): f(first=1) through keyword names made on first use.
  mod.def("kw_call", Sig("f"), [](py::handle f) {
    static const pyhost::Kw kw{"first"};
    return pyhost::call_kw(f, kw, py::int_(1));
  });
  mod.def("reader", Sig("name, method=False"), [mod](py::handle name, py::handle method) {
    PyObject* interned = Py_NewRef(name.ptr());
    PyUnicode_InternInPlace(&interned);  // kept for the process, as interned names are
    const bool as_method = pyhost::truthy(method);
    return mod.raw_function("read", "read", Sig("o"), as_method ? read_method : read_attr,
                            pyhost::state_object(new pyhost::AttrRead(interned)), nullptr, pyhost::Where::current());
  });
}
