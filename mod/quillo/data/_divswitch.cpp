// Calendar look-ups that take the dividers either as a numpy array (often mapped from
// shared memory) or as a bcolz container, and hand them on without copying a column: an
// array as numpy's view of its column 0, anything else unchanged.
#include "pyhost/pyhost.hpp"

#include <memory>
#include <vector>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::Sig;

namespace {

const char kQualname[] = "_wrapfunc.<locals>._divider_func";
const char kDoc[] =
    "\xe9\x80\x82\xe9\x85\x8d" "sharedarray" "\xe5\x85\xb1\xe4\xba\xab\xe5\x86\x85\xe5\xad\x98\xe3\x80\x81"
    "bcolz" "\xe5\xad\x98\xe5\x82\xa8\xe5\x87\x8f\xe5\xb0\x91\xe5\xa4\x8d\xe5\x88\xb6\xe6\x95\xb4\xe5\x88\x97"
    "\xe6\x97\xb6\xe9\x97\xb4\n"
    "        dividers: pd_value\xe6\x95\xb0\xe7\xbb\x84\n"
    "        ";

// What one loaded copy of the module keeps, owned by a capsule in the ctx of its
// functions, so a second copy (a re-import) has its own.
struct State {
  pyhost::Global ndarray;  // the module's `ndarray`, looked up per call
  PyObject* column0;       // the index (slice(None), 0)
  ~State() { Py_XDECREF(column0); }
};

State& state_of(PyObject* o) { return pyhost::state_of<State>(o); }

PyObject* type_error(const char* what) {
  PyErr_Format(PyExc_TypeError, "%s() %s", kQualname, what);
  return nullptr;
}

// Position of the keyword `dividers` among the call's keywords, -1 when absent.
Py_ssize_t dividers_keyword(PyObject* kwnames) {
  if (!kwnames) return -1;
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyTuple_GET_ITEM(kwnames, i) == "dividers"_id.ptr()) return i;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, i), "dividers"_id.ptr()) == 0) return i;
  return -1;
}

// Calls `fn(first, *rest, **kw)` where the call's arguments are `args` (positional ones
// first, then the keyword values named by `kwnames`) with args[0] replaced by `first`.
// One slot in front is left free so the callee may prepend in place.
PyObject* call_with_first(PyObject* fn, PyObject* first, PyObject* const* args, size_t nargs, PyObject* kwnames) {
  const size_t n = nargs + (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  PyObject* small[10];
  std::unique_ptr<PyObject*[]> big;
  PyObject** stack = small;
  if (n + 1 > sizeof(small) / sizeof(small[0])) {
    big.reset(new PyObject*[n + 1]);
    stack = big.get();
  }
  stack[1] = first;
  for (size_t i = 1; i < n; ++i) stack[i + 1] = args[i];
  return PyObject_Vectorcall(fn, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

// dividers[:, 0]. For a plain two-dimensional ndarray the view is made directly, as
// numpy's own indexing makes it (same type, dtype, data, strides, flags and base), which
// saves parsing the index on every call; everything else goes through numpy's indexing.
PyObject* column0(const State& st, PyObject* ndarray, PyObject* dividers) {
  if (ndarray == reinterpret_cast<PyObject*>(&PyArray_Type) && Py_IS_TYPE(dividers, &PyArray_Type)) {
    auto* a = reinterpret_cast<PyArrayObject*>(dividers);
    if (PyArray_NDIM(a) == 2 && PyArray_DIM(a, 1) > 0 && !PyDataType_HASSUBARRAY(PyArray_DESCR(a))) {
      PyArray_Descr* descr = PyArray_DESCR(a);
      Py_INCREF(descr);
      npy_intp rows = PyArray_DIM(a, 0), stride = PyArray_STRIDE(a, 0);
      PyObject* view = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &rows, &stride, PyArray_DATA(a),
                                            PyArray_FLAGS(a), dividers);
      if (view && PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), Py_NewRef(dividers)) < 0)
        Py_CLEAR(view);
      return view;
    }
  }
  return PyObject_GetItem(dividers, st.column0);
}

PyObject* dispatch(PyObject* ctx, PyObject* dividers, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* array_fn = PyTuple_GET_ITEM(ctx, 0);
  PyObject* bcolz_fn = PyTuple_GET_ITEM(ctx, 1);
  const State& st = state_of(PyTuple_GET_ITEM(ctx, 2));
  PyObject* ndarray = st.ndarray.get();
  if (!ndarray) return nullptr;
  const int is_array = PyObject_IsInstance(dividers, ndarray);
  if (is_array <= 0) {
    Py_DECREF(ndarray);
    if (is_array < 0) return nullptr;
    if (args[0] == dividers) return PyObject_Vectorcall(bcolz_fn, args, nargsf, kwnames);
    return call_with_first(bcolz_fn, dividers, args, PyVectorcall_NARGS(nargsf), kwnames);
  }
  PyObject* column = column0(st, ndarray, dividers);
  Py_DECREF(ndarray);
  if (!column) return nullptr;
  PyObject* r = call_with_first(array_fn, column, args, PyVectorcall_NARGS(nargsf), kwnames);
  Py_DECREF(column);
  return r;
}

// _divider_func(dividers, *args, **kwargs); ctx is (array_fn, bcolz_fn, state).
PyObject* divider_func(PyObject* ctx, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t kw = dividers_keyword(kwnames);
  if (kw < 0 && kwnames && PyErr_Occurred()) return nullptr;
  if (nargs > 0) {
    if (kw >= 0) return type_error("got multiple values for argument 'dividers'");
    return dispatch(ctx, args[0], args, nargsf, kwnames);
  }
  if (kw < 0) return type_error("missing 1 required positional argument: 'dividers'");

  // `dividers` by keyword: it becomes the first positional argument, the other keywords
  // keep their order.
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  std::vector<PyObject*> moved(static_cast<size_t>(nkw));
  moved[0] = args[kw];
  py::object rest;
  if (nkw > 1) {
    rest = py::reinterpret_steal<py::object>(PyTuple_New(nkw - 1));
    if (!rest) return nullptr;
    for (Py_ssize_t i = 0, j = 0; i < nkw; ++i) {
      if (i == kw) continue;
      PyTuple_SET_ITEM(rest.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(kwnames, i)));
      moved[static_cast<size_t>(++j)] = args[i];
    }
  }
  return dispatch(ctx, args[kw], moved.data(), 1, rest.ptr());
}

// _wrapfunc(array_fn, bcolz_fn): a new look-up function over the pair; ctx is (module, state).
PyObject* wrapfunc(PyObject* ctx, PyObject* const* args) {
  const pyhost::Module m(pyhost::borrow(PyTuple_GET_ITEM(ctx, 0)), __FILE__);
  return m.vector_function("_divider_func", kQualname, "(dividers, *args, **kwargs)", divider_func,
                           py::make_tuple(py::handle(args[0]), py::handle(args[1]), py::handle(PyTuple_GET_ITEM(ctx, 1))),
                           kDoc, pyhost::Where::current())
      .release()
      .ptr();
}

}  // namespace

PYHOST_MODULE(_divswitch, mod) {
  mod.from_import("numpy", {"ndarray"});
  if (_import_array() < 0) throw py::error_already_set();
  py::object array_bisect = mod.from_import("lumora.mod.quillo.data", "_calendar_helpers", "array_bisect");
  py::object bcolz_bisect = mod.from_import("lumora.mod.quillo.data", "_calendar_bisect", "bcolz_bisect");

  py::object column0 = py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0);
  auto* st = new State{mod.global("ndarray"), column0.release().ptr()};
  py::object state = pyhost::state_object(st);

  py::object wrap = mod.raw_function("_wrapfunc", "_wrapfunc", Sig("array_fn, bcolz_fn"), wrapfunc,
                                     py::make_tuple(mod.module(), state), nullptr, pyhost::Where::current());
  mod.set("_wrapfunc", wrap);

  // For a container every look-up goes to the container module's _fdx function.
  struct Row {
    const char* name;
    const char* bcolz_name;
  };
  static const Row kTable[] = {
      {"get_divider_idx", "get_divider_fdx"},           {"get_divider_fdx", "get_divider_fdx"},
      {"next_divider_idx", "next_divider_fdx"},         {"next_divider_fdx", "next_divider_fdx"},
      {"previous_divider_idx", "previous_divider_fdx"}, {"previous_divider_fdx", "previous_divider_fdx"},
      {"ensure_divider_idx", "ensure_divider_fdx"},     {"ensure_divider_fdx", "ensure_divider_fdx"},
  };
  for (const Row& row : kTable) {
    static const pyhost::Kw kw{"array_fn", "bcolz_fn"};
    py::object array_fn = pyhost::getattr(array_bisect, pyhost::intern(row.name));
    py::object bcolz_fn = pyhost::getattr(bcolz_bisect, pyhost::intern(row.bcolz_name));
    mod.set(row.name, pyhost::call_kw(wrap, kw, array_fn, bcolz_fn));
  }
}
