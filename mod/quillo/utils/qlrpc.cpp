// Client of the platform's SDK HTTP API: logs an account in, keeps its token in the
// file `auth`, trades that token for a cached bearer token, and offers the remote
// operations as attributes of the client.
#include "pyhost/policy.hpp"
#include "pyhost/service.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace py = pybind11;
using pyhost::Sig;
using namespace pyhost::literals;

namespace {

// Remote operations and their time limits in seconds (0: the default of _request).
struct Operation {
  const char* name;
  int timeout;
};
const Operation kOperations[] = {
    {"api_usage", 0},  {"instruments", 0}, {"trading_dates", 0}, {"extra_hdf_store", 0},
    {"arsenal_request", 0}, {"data_array", 0}, {"all_api", 30}, {"run_api", 30},
    {"trade_api", 30}, {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60},
};

// Login and refresh must not hang a session on an unresponsive platform.
constexpr int kLoginTimeout = 30;

// Defaults of the settings this module introduces, for a platform whose settings lack them.
constexpr long long kReplySizeLimit = 1LL << 30;  // REPLY_SIZE_LIMIT: bytes of a reply, received or decompressed
const char kSdkApiHost[] = "sdk.lumora.example";  // SDK_API_HOST: host of the built-in endpoint

// A length a reply states passes up to the reply's size, or this (an empty frame over a
// modest index), whichever is larger.
constexpr Py_ssize_t kLengthFloor = 1 << 16;

// What a pickled data reply may name, and what the name gives the reply:
//   ""        the object itself: plain data whose construction the reply's own size bounds;
//   "new"     a class the reply may create empty (NEWOBJ) and fill, but never call, since
//             its constructor takes sizes of the reply's choosing;
//   "_x"      the unpickler's method _x, a checked form of the object;
//   "@"       a class the reply may only hand to a checked constructor (never call itself).
// None of them can reach the file system or run code. The module paths of older numpy and
// pandas releases are kept so that their replies still load.
struct Allowed {
  const char* module;
  const char* name;
  const char* use;
};
const Allowed kDataGlobals[] = {
    {"builtins", "set", "_set"}, {"builtins", "frozenset", "_frozenset"}, {"builtins", "complex", ""},
    {"builtins", "bytearray", "_bytearray"}, {"builtins", "slice", ""}, {"builtins", "range", ""},
    {"__builtin__", "set", "_set"}, {"__builtin__", "frozenset", "_frozenset"}, {"__builtin__", "complex", ""},
    {"__builtin__", "bytearray", "_bytearray"}, {"__builtin__", "slice", ""}, {"_codecs", "encode", "_encode"},
    {"collections", "OrderedDict", ""}, {"copyreg", "_reconstructor", "_reconstructor"},
    {"copy_reg", "_reconstructor", "_reconstructor"},
    {"datetime", "date", ""}, {"datetime", "datetime", ""}, {"datetime", "time", ""}, {"datetime", "timedelta", ""},
    {"datetime", "timezone", ""}, {"decimal", "Decimal", ""},
    {"numpy", "dtype", "_dtype"}, {"numpy", "ndarray", "@"},
    {"numpy._core.multiarray", "_reconstruct", "_reconstruct"}, {"numpy._core.multiarray", "scalar", "_scalar"},
    {"numpy._core.numeric", "_frombuffer", "_frombuffer"}, {"numpy.core.multiarray", "_reconstruct", "_reconstruct"},
    {"numpy.core.multiarray", "scalar", "_scalar"}, {"numpy.core.numeric", "_frombuffer", "_frombuffer"},
    {"pandas", "DataFrame", "new"}, {"pandas", "Series", "new"}, {"pandas", "Index", "@"}, {"pandas", "RangeIndex", "@"},
    {"pandas", "DatetimeIndex", "@"}, {"pandas", "TimedeltaIndex", "@"}, {"pandas", "PeriodIndex", "@"},
    {"pandas", "MultiIndex", "@"}, {"pandas", "CategoricalIndex", "@"}, {"pandas", "Categorical", "@"},
    {"pandas", "CategoricalDtype", "new"}, {"pandas", "PeriodDtype", ""}, {"pandas", "StringDtype", ""},
    {"pandas", "DatetimeTZDtype", "new"}, {"pandas", "Timestamp", ""}, {"pandas", "Timedelta", ""},
    {"pandas", "NaT", ""}, {"pandas", "NA", ""},
    {"pandas.arrays", "DatetimeArray", "@"}, {"pandas.arrays", "TimedeltaArray", "@"},
    {"pandas.arrays", "PeriodArray", "@"}, {"pandas.arrays", "StringArray", "@"},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked", "_checked"},
    {"pandas._libs.internals", "_unpickle_block", "_checked"},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp", ""},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle", ""},
    {"pandas._libs.tslibs.nattype", "__nat_unpickle", ""},
    {"pandas._libs.tslibs.offsets", "Day", ""}, {"pandas._libs.tslibs.offsets", "Hour", ""},
    {"pandas._libs.tslibs.offsets", "Minute", ""}, {"pandas._libs.tslibs.offsets", "Second", ""},
    {"pandas._libs.tslibs.offsets", "BusinessDay", ""}, {"pandas._libs.tslibs.offsets", "MonthEnd", ""},
    {"pandas.core.frame", "DataFrame", "new"}, {"pandas.core.series", "Series", "new"},
    {"pandas.core.indexes.base", "Index", "@"}, {"pandas.core.indexes.base", "_new_Index", "_checked"},
    {"pandas.core.indexes.range", "RangeIndex", "@"}, {"pandas.core.indexes.multi", "MultiIndex", "@"},
    {"pandas.core.indexes.datetimes", "DatetimeIndex", "@"},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex", "_checked"},
    {"pandas.core.internals.managers", "BlockManager", ""},
    {"pandas.core.internals.managers", "SingleBlockManager", "new"},
    {"pandas.core.internals.blocks", "new_block", "_checked"},
    {"pandas.core.arrays.datetimes", "DatetimeArray", "@"},
};
// The outer layer of a reply holds one byte string, which names no global but
// `_codecs.encode` (how an old pickle protocol writes one); anything else that unpickles
// there meets zlib's own error.
const Allowed kBytesGlobals[] = {{"_codecs", "encode", "_encode"}};

// The outer layer as every protocol writes a byte string: PROTO n, an optional FRAME,
// SHORT_BINBYTES / BINBYTES / BINBYTES8, an optional MEMOIZE or BINPUT, STOP. Answers the
// byte string as a slice of `data`, or null when the pickle has any other shape.
py::object plain_bytes(py::handle data) {
  const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr()));
  const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
  size_t i = 0;
  auto le = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int k = width - 1; k >= 0; --k) v = (v << 8) | p[at + k];
    return v;
  };
  if (n < 4 || p[0] != 0x80 || p[1] < 3) return py::object();
  i = 2;
  if (p[i] == 0x95) {  // FRAME
    if (n < i + 9) return py::object();
    i += 9;
  }
  if (i >= n) return py::object();
  uint64_t len;
  int width = p[i] == 'C' ? 1 : p[i] == 'B' ? 4 : p[i] == 0x8e ? 8 : 0;
  if (!width || n < i + 1 + width) return py::object();
  len = le(i + 1, width);
  i += 1 + width;
  if (len > n - i) return py::object();
  const size_t start = i;
  i += len;
  if (i < n && p[i] == 0x94) i += 1;                     // MEMOIZE
  else if (i + 1 < n && p[i] == 'q') i += 2;             // BINPUT
  if (i + 1 != n || p[i] != '.') return py::object();
  return pyhost::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p + start),
                                                 static_cast<Py_ssize_t>(len)));
}


// Arguments of each pickle opcode: a fixed width, a length prefix, or text lines.
enum class Arg : signed char { kBad = -1, kNone = 0, kFixed, kCounted, kLine, kTwoLines };
struct OpShape {
  Arg arg;
  unsigned char width;  // fixed width, or width of the length prefix
};
OpShape op_shape(unsigned char op) {
  switch (op) {
    case '(': case '.': case '0': case '2': case '1': case 'N': case ')': case ']': case '}': case 'a':
    case 'e': case 's': case 'u': case 't': case 'l': case 'd': case 'R': case 'b': case 'o': case 0x81:
    case 0x92: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89: case 0x8f: case 0x90: case 0x91:
    case 0x93: case 0x94: case 'Q': case 0x97: case 0x98:
      return {Arg::kNone, 0};
    case 'K': case 'h': case 'q': case 0x80: case 0x82: return {Arg::kFixed, 1};
    case 'M': case 0x83: return {Arg::kFixed, 2};
    case 'J': case 'j': case 'r': case 0x84: return {Arg::kFixed, 4};
    case 'G': case 0x95: return {Arg::kFixed, 8};
    case 'U': case 0x8c: case 'C': case 0x8a: return {Arg::kCounted, 1};
    case 'T': case 'X': case 'B': case 0x8b: return {Arg::kCounted, 4};
    case 0x8d: case 0x8e: case 0x96: return {Arg::kCounted, 8};
    case 'I': case 'L': case 'F': case 'S': case 'V': case 'g': case 'p': case 'P': return {Arg::kLine, 0};
    case 'c': case 'i': return {Arg::kTwoLines, 0};
    default: return {Arg::kBad, 0};
  }
}

// numpy's C code applies a dtype's pickled state unchecked, and a fresh dtype object is
// shared by every array made with it, so a reply must never apply a state itself. Every
// BUILD, REDUCE, NEWOBJ and NEWOBJ_EX becomes a tuple of its operands, a tag and BINPERSID,
// which hands ((operands), tag) to the unpickler's persistent_load: there a dtype takes only
// the very state numpy writes for it, a call is checked, and anything else is done as the
// opcode does. A reply's own persistent ids are refused; frames
// (an optional framing hint) are dropped since the stream is handed over in pieces. Where
// the stream is malformed the rest is passed as it is: the unpickler stops at that same
// opcode. Answers the pieces, last first; each ends at an opcode boundary, so the
// unpickler, which asks for more input only once it has used up a piece, reads them in
// place.
py::object pickle_pieces(py::handle data, py::handle unpickling_error) {
  const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr()));
  const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
  std::vector<std::pair<size_t, unsigned char>> edits;  // (offset, routed opcode or FRAME)
  size_t i = 0;
  auto line_end = [&](size_t at) -> size_t {
    const void* nl = at < n ? std::memchr(p + at, '\n', n - at) : nullptr;
    return nl ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - p) + 1 : n + 1;
  };
  while (i < n) {
    const unsigned char op = p[i];
    const OpShape shape = op_shape(op);
    if (shape.arg == Arg::kBad) break;
    if (op == 'P' || op == 'Q') pyhost::raise(unpickling_error, "a persistent id is refused in a platform reply");
    size_t next = i + 1;
    if (shape.arg == Arg::kFixed) {
      next += shape.width;
    } else if (shape.arg == Arg::kCounted) {
      if (n - next < shape.width) break;
      uint64_t len = 0;
      for (int k = shape.width - 1; k >= 0; --k) len = (len << 8) | p[next + k];
      if (shape.width == 4 && (op == 'T' || op == 0x8b) && (len & 0x80000000u)) break;  // negative count
      next += shape.width;
      if (len > n - next) break;
      next += len;
    } else if (shape.arg == Arg::kLine) {
      next = line_end(next);
    } else if (shape.arg == Arg::kTwoLines) {
      next = line_end(line_end(next));
    }
    if (next > n) break;
    if (op == 'b' || op == 'R' || op == 0x81 || op == 0x92 || op == 0x95) edits.emplace_back(i, op);
    if (op == '.') {
      i = next;
      break;
    }
    i = next;
  }
  // The pieces, last first, as views of `data` between the edits: nothing is copied.
  py::object view = pyhost::steal(PyMemoryView_FromObject(data.ptr()));
  py::object parts = pyhost::steal(PyList_New(0));
  // Each routed opcode leaves ((its operands), tag) for persistent_load.
  auto routed = [](const char* text) { return pyhost::steal(PyBytes_FromStringAndSize(text, 5)); };
  const py::object routed_build = routed("\x86K\x00\x86Q"), routed_reduce = routed("\x86K\x01\x86Q"),
                   routed_newobj = routed("\x86K\x02\x86Q"), routed_newobj_ex = routed("\x87K\x03\x86Q");
  auto add = [&](py::handle part) {
    if (PyList_Append(parts.ptr(), part.ptr()) < 0) throw py::error_already_set();
  };
  size_t end = n;
  for (auto e = edits.rbegin(); e != edits.rend(); ++e) {
    const size_t after = e->first + (e->second == 0x95 ? 9 : 1);
    if (after < end)
      add(pyhost::steal(PySequence_GetSlice(view.ptr(), static_cast<Py_ssize_t>(after), static_cast<Py_ssize_t>(end))));
    if (e->second == 'b') add(routed_build);
    else if (e->second == 'R') add(routed_reduce);
    else if (e->second == 0x81) add(routed_newobj);
    else if (e->second == 0x92) add(routed_newobj_ex);
    end = e->first;
  }
  if (end > 0) add(pyhost::steal(PySequence_GetSlice(view.ptr(), 0, static_cast<Py_ssize_t>(end))));
  return parts;
}

// A pickled dtype state made only of numbers, texts, bytes, None and tuples of them: what
// numpy writes (nested three deep at most), and what compares without running code of the
// reply's choosing.
bool plain_state(PyObject* o, int depth = 0) {
  if (PyTuple_CheckExact(o)) {
    if (depth > 3) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
      if (!plain_state(PyTuple_GET_ITEM(o, i), depth + 1)) return false;
    return true;
  }
  return o == Py_None || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o);
}

}  // namespace

PYHOST_MODULE(qlrpc, mod) {
  py::module_ m = mod.module();
  for (const char* name : {"os", "zlib", "base64", "pickle", "msgpack", "requests", "io"}) mod.import(name);
  mod.from_import("functools", {"partial"});
  mod.from_import("cachetools.func", {"ttl_cache"});
  mod.from_import("lumora", {"__version__"});
  mod.from_import("lumora.mod.quillo", {"setting"});
  mod.from_import("lumora.utils.exception", {"APIException"});

  const pyhost::Global os = mod.global("os"), zlib = mod.global("zlib"), base64 = mod.global("base64"),
                       pickle = mod.global("pickle"), msgpack = mod.global("msgpack"),
                       requests = mod.global("requests"), partial = mod.global("partial"),
                       version = mod.global("__version__"), setting = mod.global("setting"),
                       APIException = mod.global("APIException");

  // ---- Replies come from the network: unpickle them against an allow-list of globals.
  const py::object numpy = py::module_::import("numpy");
  const py::object np_dtype = pyhost::getattr(numpy, "dtype"_id), np_ndarray = pyhost::getattr(numpy, "ndarray"_id);
  const py::object unpickling_error = pyhost::getattr(pickle(), "UnpicklingError"_id);
  const py::object base_find_class = pyhost::getattr(pyhost::getattr(pickle(), "Unpickler"_id), "find_class"_id);

  auto refuse = [unpickling_error](const char* why) { pyhost::raise(unpickling_error, why); };

  auto allow_list = [](const Allowed* list, size_t n) {
    py::dict out;
    for (size_t i = 0; i < n; ++i)
      out[py::make_tuple(py::str(list[i].module), py::str(list[i].name))] = py::str(list[i].use);
    return out;
  };

  // A class a reply names only to hand it to a checked constructor.
  pyhost::ClassBuilder named(mod, "_Named");
  named.doc("A class named by a reply, which only a checked constructor accepts.");
  named.slots({"cls"});
  named.method("__call__", Sig("self, *args, **kwargs"), [refuse](py::handle, py::handle, py::handle) -> py::object {
    refuse("a class named by a platform reply is never called by it");
    return py::object();
  });
  named.build();
  // The module's own classes are read through its namespace, never held by a body: a body's
  // captures are hidden from the collector, and through them the module would keep itself.
  const pyhost::Global Named = mod.global("_Named");
  auto unwrap = [Named](py::handle o) -> py::object {
    if (Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(Named().ptr())) return pyhost::getattr(o, "cls"_id);
    return pyhost::borrow(o.ptr());
  };

  auto require_plain_dtype = [np_dtype, refuse](py::handle d) {
    if (!pyhost::isinstance(d, np_dtype)) refuse("a numpy array needs a numpy dtype in a platform reply");
    if (pyhost::truthy(pyhost::getattr(d, "hasobject"_id)))
      refuse("raw bytes read as a numpy dtype holding objects are refused in a platform reply");
  };

  // A dtype takes only the state numpy writes for the dtype the reply asked for (for a
  // datetime, with the unit the state names); then applying it cannot add fields or
  // objects, nor contradict the dtype's flags.
  static const pyhost::Format unit_text("{}[{}{}]");
  auto apply_dtype_state = [np_dtype, refuse](py::handle d, py::handle state) {
    static const char* lie = "a numpy dtype whose pickled state contradicts its type is refused in a platform reply";
    if (!plain_state(state.ptr())) refuse(lie);
    py::object text = pyhost::getattr(d, "str"_id);
    py::object want = text;
    const Py_ssize_t bracket = PyUnicode_FindChar(text.ptr(), '[', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (bracket == -2) throw py::error_already_set();
    if (bracket >= 0 || PyUnicode_READ_CHAR(text.ptr(), 1) == 'M' || PyUnicode_READ_CHAR(text.ptr(), 1) == 'm') {
      // (..., (metadata, (unit, count, 1, 1))) names the datetime unit.
      PyObject* meta = PyTuple_GET_SIZE(state.ptr()) == 9 ? PyTuple_GET_ITEM(state.ptr(), 8) : nullptr;
      PyObject* unit = meta && PyTuple_CheckExact(meta) && PyTuple_GET_SIZE(meta) == 2 ? PyTuple_GET_ITEM(meta, 1) : nullptr;
      if (!unit || !PyTuple_CheckExact(unit) || PyTuple_GET_SIZE(unit) != 4 || !PyBytes_CheckExact(PyTuple_GET_ITEM(unit, 0)) ||
          !PyLong_CheckExact(PyTuple_GET_ITEM(unit, 1)))
        refuse(lie);
      py::object base = pyhost::steal(PyUnicode_Substring(text.ptr(), 0, bracket >= 0 ? bracket : PyUnicode_GET_LENGTH(text.ptr())));
      py::object name = pyhost::steal(PyUnicode_FromEncodedObject(PyTuple_GET_ITEM(unit, 0), "ascii", "strict"));
      if (!name) {
        PyErr_Clear();
        refuse(lie);
      }
      const long count = PyLong_AsLong(PyTuple_GET_ITEM(unit, 1));
      if (count < 1 || count > 1'000'000'000) {
        PyErr_Clear();
        refuse(lie);
      }
      if (PyUnicode_CompareWithASCIIString(name.ptr(), "generic") == 0) want = base;
      else want = unit_text(base, count == 1 ? py::str("") : py::str(py::int_(count)), name);
    }
    PyObject* made = PyObject_CallOneArg(np_dtype.ptr(), want.ptr());
    if (!made) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      refuse(lie);
    }
    py::object expected = pyhost::steal(made);
    py::object reduced = pyhost::call_method(expected, "__reduce__"_id);
    const int same = PyObject_RichCompareBool(state.ptr(), PyTuple_GET_ITEM(reduced.ptr(), 2), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) refuse(lie);
    pyhost::call_method(d, "__setstate__"_id, state);
  };

  // The classes a reply may call: those allowed as themselves ("") once a reply has named them.
  const py::object callable_types = pyhost::steal(PySet_New(nullptr));
  // Whether an object made by a reply states a length beyond `bound`.
  auto oversized = [np_ndarray](py::handle o, Py_ssize_t bound) {
    auto beyond = [bound](PyObject* v) {
      if (v == Py_None) return false;
      const Py_ssize_t n = PyLong_Check(v) ? PyLong_AsSsize_t(v) : bound + 1;
      if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
      }
      return n > bound || n < -bound;
    };
    PyObject* p = o.ptr();
    if (PySlice_Check(p)) {
      auto* sl = reinterpret_cast<PySliceObject*>(p);
      return beyond(sl->start) || beyond(sl->stop) || beyond(sl->step);
    }
    py::object sized;
    if (PyRange_Check(p)) {
      sized = pyhost::borrow(p);
    } else if (PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(np_ndarray.ptr()))) {
      py::object shape = pyhost::getattr(o, "shape"_id);
      Py_ssize_t total = 1;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
        const Py_ssize_t d = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), i));
        if (d > bound) return true;
        total = d == 0 || total == 0 ? 0 : (total > bound / d ? bound + 1 : total * d);
      }
      return total > bound;
    } else if (PyObject* loaded = PyImport_GetModule("pandas"_id.ptr())) {
      // A RangeIndex (however made) is a range with an index's face.
      py::object pandas = pyhost::steal(loaded);
      py::object range_index = pyhost::getattr_opt(pandas, "RangeIndex"_id);
      if (range_index && PyType_Check(range_index.ptr()) &&
          PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject*>(range_index.ptr())))
        sized = pyhost::getattr(o, "_range"_id);
    } else if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
    if (!sized) return false;
    const Py_ssize_t n = PyObject_Size(sized.ptr());
    if (n < 0) {
      PyErr_Clear();
      return true;
    }
    return n > bound;
  };

  pyhost::ClassBuilder data_unpickler(mod, "_DataUnpickler", py::make_tuple(pyhost::getattr(pickle(), "Unpickler"_id)));
  data_unpickler.doc("Unpickles a data reply; refuses every global outside `allowed`.");
  data_unpickler.set("allowed", allow_list(kDataGlobals, std::size(kDataGlobals)));
  static const pyhost::Format forbidden("global '{}.{}' is forbidden in a platform reply");
  data_unpickler.method(
      "find_class", Sig("self, module, name"),
      [base_find_class, unpickling_error, partial, Named, callable_types](py::handle self, py::handle module,
                                                                          py::handle name) -> py::object {
        py::object key = pyhost::steal(PyTuple_Pack(2, module.ptr(), name.ptr()));
        PyObject* use = PyDict_GetItemWithError(pyhost::getattr(self, "allowed"_id).ptr(), key.ptr());
        if (!use) {
          if (PyErr_Occurred()) throw py::error_already_set();
          pyhost::raise(unpickling_error, forbidden(module, name));
        }
        if (PyUnicode_GET_LENGTH(use) == 0) {
          py::object found = pyhost::call(base_find_class, self, module, name);
          if (PyType_Check(found.ptr()) && PySet_Add(callable_types.ptr(), found.ptr()) < 0) throw py::error_already_set();
          return found;
        }
        if (PyUnicode_CompareWithASCIIString(use, "new") == 0) return pyhost::call(base_find_class, self, module, name);
        if (PyUnicode_READ_CHAR(use, 0) == '@') {
          py::object n = pyhost::call(Named());
          pyhost::setattr(n, "cls"_id, pyhost::call(base_find_class, self, module, name));
          return n;
        }
        // The checked forms are static: nothing a reply holds refers back to the unpickler,
        // so its memo is freed with it rather than by the cycle collector.
        return pyhost::call(partial(), pyhost::getattr(self, use), pyhost::call(base_find_class, self, module, name));
      });
  // What a routed BUILD does: (object, state).
  auto build = [np_dtype, refuse, apply_dtype_state, unpickling_error](py::handle obj, py::object state) -> py::object {
        if (PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(np_dtype.ptr()))) {
          apply_dtype_state(obj, state);
          return pyhost::borrow(obj.ptr());
        }
        if (py::object setstate = pyhost::getattr_opt(obj, "__setstate__"_id)) {
          pyhost::call(setstate, state);
          return pyhost::borrow(obj.ptr());
        }
        py::object slots = py::none();
        if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
          slots = pyhost::borrow(PyTuple_GET_ITEM(state.ptr(), 1));
          state = pyhost::borrow(PyTuple_GET_ITEM(state.ptr(), 0));
        }
        if (!state.is_none()) {
          if (!PyDict_Check(state.ptr())) pyhost::raise(unpickling_error, "state is not a dictionary");
          py::object dict = pyhost::getattr(obj, "__dict__"_id);
          PyObject *k, *v;
          Py_ssize_t at = 0;
          while (PyDict_Next(state.ptr(), &at, &k, &v)) {
            py::object key = pyhost::borrow(k);
            if (PyUnicode_CheckExact(k)) {
              PyObject* interned = Py_NewRef(k);
              PyUnicode_InternInPlace(&interned);
              key = pyhost::steal(interned);
            }
            if (PyObject_SetItem(dict.ptr(), key.ptr(), v) < 0) throw py::error_already_set();
          }
        }
        if (!slots.is_none()) {
          if (!PyDict_Check(slots.ptr())) pyhost::raise(unpickling_error, "slot state is not a dictionary");
          PyObject *k, *v;
          Py_ssize_t at = 0;
          while (PyDict_Next(slots.ptr(), &at, &k, &v))
            if (PyObject_SetAttr(obj.ptr(), k, v) < 0) throw py::error_already_set();
        }
        return pyhost::borrow(obj.ptr());
      };
  // Every routed opcode of a reply arrives here (see pickle_pieces) as ((operands), tag),
  // with `bound` the reply's size. Nothing the reply makes may have a length beyond it: an
  // object whose length costs nothing to state (a range, a slice, a RangeIndex, an array
  // of zero-size items or zero-length rows) would otherwise let a few bytes claim axes that
  // pandas allocates for as it rebuilds a frame.
  static const pyhost::Format call_refused("a call of class '{}' is refused in a platform reply");
  py::object route = mod.function(
      "_route", "_route", Sig("bound, pid"),
      [build, refuse, unpickling_error, callable_types, oversized](py::handle bound_obj,
                                                                                          py::handle pid) -> py::object {
        py::handle payload = PyTuple_GET_ITEM(pid.ptr(), 0);
        const long tag = PyLong_AsLong(PyTuple_GET_ITEM(pid.ptr(), 1));
        const Py_ssize_t bound = PyLong_AsSsize_t(bound_obj.ptr());
        py::handle first = PyTuple_GET_ITEM(payload.ptr(), 0), second = PyTuple_GET_ITEM(payload.ptr(), 1);
        py::object made;
        if (tag == 0) {
          made = build(first, pyhost::borrow(second.ptr()));
        } else if (tag == 1) {
          if (PyType_Check(first.ptr())) {
            const int ok = PySet_Contains(callable_types.ptr(), first.ptr());
            if (ok < 0) throw py::error_already_set();
            if (!ok) pyhost::raise(unpickling_error, call_refused(pyhost::getattr(first, "__qualname__"_id)));
          }
          made = pyhost::steal(PyObject_CallObject(first.ptr(), second.ptr()));
        } else {
          // As NEWOBJ and NEWOBJ_EX do: cls.__new__(cls, *args, **kwargs).
          PyObject* kwargs = tag == 3 ? PyTuple_GET_ITEM(payload.ptr(), 2) : nullptr;
          if (!PyType_Check(first.ptr())) refuse("NEWOBJ class argument isn't a type object");
          if (!PyTuple_Check(second.ptr())) refuse("NEWOBJ args argument must be a tuple");
          if (kwargs && !PyDict_Check(kwargs)) refuse("NEWOBJ_EX kwargs argument must be a dict");
          auto* type = reinterpret_cast<PyTypeObject*>(first.ptr());
          if (!type->tp_new) refuse("NEWOBJ class argument has NULL tp_new");
          made = pyhost::steal(type->tp_new(type, second.ptr(), kwargs));
        }
        if (oversized(made, bound)) refuse("a length beyond the platform reply's own size is refused");
        return made;
      });
  // Checked forms of what a reply may call. Each refuses what lets the reply pick an
  // allocation size of its own or read bytes as object pointers.
  data_unpickler.staticmethod("_checked", Sig("function, *args"), [unwrap](py::handle function, py::handle args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    py::object plain = pyhost::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      PyTuple_SET_ITEM(plain.ptr(), i, unwrap(PyTuple_GET_ITEM(args.ptr(), i)).release().ptr());
    return pyhost::steal(PyObject_Call(function.ptr(), plain.ptr(), nullptr));
  });
  data_unpickler.staticmethod("_dtype", Sig("real, obj, align=False, copy=False"),
                              [np_dtype, refuse](py::handle, py::handle obj, py::handle align, py::handle) {
                                // numpy names a dtype by its text; its state then comes through
                                // persistent_load, never applied by the reply itself.
                                if (!PyUnicode_CheckExact(obj.ptr()))
                                  refuse("a numpy dtype is named only by its text in a platform reply");
                                py::object d = pyhost::call(np_dtype, obj, align, Py_False);
                                if (!pyhost::is(pyhost::getattr(d, "fields"_id), Py_None) ||
                                    !pyhost::is(pyhost::getattr(d, "subdtype"_id), Py_None) ||
                                    pyhost::getattr(d, "kind"_id).equal(py::str("V")) ||
                                    pyhost::truthy(pyhost::getattr(d, "hasobject"_id)) !=
                                        (PyUnicode_CompareWithASCIIString(pyhost::getattr(d, "kind"_id).ptr(), "O") == 0))
                                  refuse("a structured numpy dtype is refused in a platform reply");
                                return d;
                              });
  const py::object zero_shape = py::make_tuple(0), byte_code = py::bytes("b");
  data_unpickler.staticmethod(
      "_reconstruct", Sig("real, subtype, shape, typecode"),
      [unwrap, np_ndarray, zero_shape, byte_code, refuse](py::handle real, py::handle subtype, py::handle shape,
                                                           py::handle typecode) {
        // numpy pickles an array as an empty one whose state then brings the data.
        if (!unwrap(subtype).is(np_ndarray) || !py::handle(shape).equal(zero_shape) ||
            !py::handle(typecode).equal(byte_code))
          refuse("only an empty numpy array may be reconstructed in a platform reply");
        return pyhost::call(real, np_ndarray, shape, typecode);
      });
  data_unpickler.staticmethod("_frombuffer", Sig("real, buf, dtype, shape, order"),
                              [require_plain_dtype](py::handle real, py::handle buf, py::handle dtype, py::handle shape,
                                                    py::handle order) {
                                require_plain_dtype(dtype);
                                return pyhost::call(real, buf, dtype, shape, order);
                              });
  data_unpickler.staticmethod("_scalar", Sig("real, dtype, obj=None"),
                              [require_plain_dtype](py::handle real, py::handle dtype, py::handle obj) {
                                require_plain_dtype(dtype);
                                return pyhost::call(real, dtype, obj);
                              });
  data_unpickler.staticmethod("_reconstructor", Sig("real_, cls, base, state"),
                              [unwrap, refuse](py::handle, py::handle cls, py::handle base, py::handle state) {
                                if (!pyhost::is(base, reinterpret_cast<PyObject*>(&PyBaseObject_Type)) ||
                                    !pyhost::is(state, Py_None))
                                  refuse("only a plain instance may be reconstructed in a platform reply");
                                py::object real = unwrap(cls);
                                if (!PyType_Check(real.ptr())) refuse("only a class may be reconstructed in a platform reply");
                                return pyhost::steal(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(real.ptr()),
                                                                              py::tuple().ptr(), nullptr));
                              });
  // Containers are made only from data the reply holds, never from a count or a lazy range.
  auto sized = [](py::handle o) {
    return PyList_CheckExact(o.ptr()) || PyTuple_CheckExact(o.ptr()) || PyAnySet_CheckExact(o.ptr()) ||
           PyBytes_CheckExact(o.ptr()) || PyByteArray_CheckExact(o.ptr()) || PyUnicode_CheckExact(o.ptr());
  };
  data_unpickler.staticmethod("_set", Sig("real, *args"), [sized, refuse](py::handle, py::handle args) {
    if (PyTuple_GET_SIZE(args.ptr()) > 1 || (PyTuple_GET_SIZE(args.ptr()) == 1 && !sized(PyTuple_GET_ITEM(args.ptr(), 0))))
      refuse("a set is made only from the items a platform reply holds");
    return pyhost::steal(PySet_New(PyTuple_GET_SIZE(args.ptr()) ? PyTuple_GET_ITEM(args.ptr(), 0) : nullptr));
  });
  data_unpickler.staticmethod("_frozenset", Sig("real, *args"), [sized, refuse](py::handle, py::handle args) {
    if (PyTuple_GET_SIZE(args.ptr()) > 1 || (PyTuple_GET_SIZE(args.ptr()) == 1 && !sized(PyTuple_GET_ITEM(args.ptr(), 0))))
      refuse("a frozenset is made only from the items a platform reply holds");
    return pyhost::steal(PyFrozenSet_New(PyTuple_GET_SIZE(args.ptr()) ? PyTuple_GET_ITEM(args.ptr(), 0) : nullptr));
  });
  data_unpickler.staticmethod("_bytearray", Sig("real, *args"), [refuse](py::handle, py::handle args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    PyObject* first = n ? PyTuple_GET_ITEM(args.ptr(), 0) : nullptr;
    const bool ok = n == 0 || (n == 1 && (PyBytes_CheckExact(first) || PyByteArray_CheckExact(first))) ||
                    (n == 2 && PyUnicode_CheckExact(first) && PyUnicode_CheckExact(PyTuple_GET_ITEM(args.ptr(), 1)));
    if (!ok) refuse("a bytearray is made only from the bytes a platform reply holds");
    return pyhost::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyByteArray_Type), args.ptr(), nullptr));
  });
  // How protocols 0-2 write bytes: a text encoded as latin-1, nothing else.
  data_unpickler.staticmethod("_encode", Sig("real, obj, encoding='utf-8', errors='strict'"),
                              [refuse](py::handle, py::handle obj, py::handle encoding, py::handle) {
                                if (!PyUnicode_CheckExact(obj.ptr()) || !PyUnicode_Check(encoding.ptr()) ||
                                    (PyUnicode_CompareWithASCIIString(encoding.ptr(), "latin1") != 0 &&
                                     PyUnicode_CompareWithASCIIString(encoding.ptr(), "latin-1") != 0))
                                  refuse("only latin-1 text may be encoded in a platform reply");
                                return pyhost::steal(PyUnicode_AsLatin1String(obj.ptr()));
                              });
  pyhost::ClassBuilder bytes_unpickler(mod, "_BytesUnpickler", py::make_tuple(data_unpickler.build()));
  bytes_unpickler.doc("Unpickles the outer layer of a reply, which holds one byte string.");
  bytes_unpickler.set("allowed", allow_list(kBytesGlobals, std::size(kBytesGlobals)));
  bytes_unpickler.build();
  const pyhost::Global DataUnpickler = mod.global("_DataUnpickler"), BytesUnpickler = mod.global("_BytesUnpickler");

  // The unpickler's input: each read answers a whole piece of the reply, which the unpickler
  // then reads in place as it does a byte string (no read per opcode, no copy of large items).
  pyhost::ClassBuilder reader(mod, "_Reader");
  reader.doc("The pieces of one reply, handed to the unpickler one per read.");
  reader.slots({"parts"});
  auto take = [](py::handle self) -> py::object {
    py::object parts = pyhost::getattr(self, "parts"_id);
    const Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    if (n == 0) return py::bytes();
    py::object part = pyhost::borrow(PyList_GET_ITEM(parts.ptr(), n - 1));
    if (PyList_SetSlice(parts.ptr(), n - 1, n, nullptr) < 0) throw py::error_already_set();
    return part;
  };
  reader.method("read", Sig("self, size=-1"), [take](py::handle self, py::handle) { return take(self); });
  reader.method("readline", Sig("self, size=-1"), [take](py::handle self, py::handle) { return take(self); });
  reader.build();
  const pyhost::Global Reader = mod.global("_Reader");

  // `route` is passed in by the caller, which holds it where the collector sees it.
  auto loads = [Reader, unpickling_error, partial](py::handle route, py::handle unpickler, py::handle data) {
    py::object bytes = PyBytes_CheckExact(data.ptr()) ? pyhost::borrow(data.ptr())
                                                      : pyhost::steal(PyBytes_FromObject(data.ptr()));
    py::object input = pyhost::call(Reader());
    pyhost::setattr(input, "parts"_id, pickle_pieces(bytes, unpickling_error));
    py::object u = pyhost::call(unpickler, input);
    // Set on the instance, a partial of a module function: nothing refers back to the unpickler.
    const py::int_ bound(std::max<Py_ssize_t>(PyBytes_GET_SIZE(bytes.ptr()), kLengthFloor));
    pyhost::setattr(u, "persistent_load"_id, pyhost::call(partial(), route, bound));
    return pyhost::call_method(u, "load"_id);
  };

  // Every exchange stays with the origin of the base address and reads at most the reply limit.
  const pyhost::HttpGuard http(mod, "_keep_origin", setting, [APIException] { return APIException(); },
                               {"platform reply", "REPLY_SIZE_LIMIT", "LUMORA_REPLY_SIZE_LIMIT", kReplySizeLimit});

  // Decompresses a reply body up to the limit setting; a larger one is refused.
  static const pyhost::Format too_large(
      "platform reply refused: it decompresses to more than {} bytes (REPLY_SIZE_LIMIT, set by "
      "LUMORA_REPLY_SIZE_LIMIT)");
  auto decompress = [zlib, http, APIException](py::handle data) {
    py::object limit = http.limit();
    const long long n = PyLong_AsLongLong(limit.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object d = pyhost::call_method(zlib(), "decompressobj"_id);
    py::object room = pyhost::steal(PyLong_FromLongLong(n + 1));
    py::object out = pyhost::call_method(d, "decompress"_id, data, room);
    if (PyObject_Length(out.ptr()) > n) pyhost::raise(APIException(), too_large(limit));
    if (!pyhost::truthy(pyhost::getattr(d, "eof"_id)))
      pyhost::raise(pyhost::getattr(zlib(), "error"_id), "Error -5 while decompressing data: incomplete or truncated stream");
    return out;
  };

  auto read_text = [open = mod.global("open")](py::handle path) { return pyhost::read_text(open(), path); };

  // One login or refresh exchange; the reply is read as JSON whatever its status.
  const py::object login_timeout = py::int_(kLoginTimeout);
  auto post_login = [requests, login_timeout, http](py::handle self, py::handle passport, py::handle action) {
    py::dict body;
    pyhost::setitem(body, "passport"_id, passport);
    pyhost::setitem(body, "action"_id, action);
    static const pyhost::Kw kw{"json", "timeout", "stream", "hooks"};
    py::object url = pyhost::call_method(self, "_compose_url"_id, "login"_id);
    py::object reply =
        pyhost::call_method_kw(requests(), "post"_id, kw, url, body, login_timeout, Py_True, http.hooks());
    http.read(reply);
    return pyhost::call_method(reply, "json"_id);
  };

  auto store_notice = [](py::handle self, py::handle data) {
    py::object notice = pyhost::call_method(data, "get"_id, "notice"_id);
    if (!notice.is_none()) pyhost::replace_file(pyhost::getattr(self, "_notice_file"_id), notice, 0600);
  };

  const py::object two_hundred = py::int_(200);
  auto equals_200 = [two_hundred](py::handle o) {
    const int r = PyObject_RichCompareBool(o.ptr(), two_hundred.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  auto meta_code = [](py::handle reply) { return pyhost::getitem(pyhost::getitem(reply, "meta"_id), "code"_id); };

  // ---- APIClient
  pyhost::ClassBuilder cls(mod, "APIClient");
  py::object base_url = pyhost::call_method(pyhost::getattr(os(), "environ"_id), "get"_id, "LUMORA_URL"_id);
  static const pyhost::Format default_url("https://{}/sdk/");
  if (base_url.is_none())
    base_url = default_url(pyhost::setting_or(setting(), "SDK_API_HOST"_id, pyhost::intern(kSdkApiHost)));
  cls.set("base_url", base_url);

  py::dict request_methods;
  for (const Operation& op : kOperations) {
    py::dict entry;
    entry["_method"] = "POST";
    entry["_path"] = py::str("api/sdk_") + py::str(op.name);
    if (op.timeout) entry["_timeout"] = op.timeout;
    request_methods[op.name] = entry;
  }
  cls.set("request_methods", request_methods);

  cls.method("__init__", Sig("self, encoding='utf-8', base_url=None"),
             [os, setting, read_text](py::handle self, py::handle encoding, py::handle url) {
               pyhost::setattr(self, "encoding"_id, encoding);
               pyhost::setattr(self, "base_url"_id, pyhost::truthy(url) ? pyhost::borrow(url.ptr())
                                                                        : pyhost::getattr(self, "base_url"_id));
               py::object path = pyhost::getattr(os(), "path"_id);
               py::object token_file =
                   pyhost::call_method(path, "join"_id, pyhost::getattr(setting(), "ROOT_PATH"_id), "auth"_id);
               pyhost::setattr(self, "_token_file"_id, token_file);
               pyhost::setattr(self, "_refresh_token"_id,
                               pyhost::truthy(pyhost::call_method(path, "exists"_id, token_file))
                                   ? read_text(token_file)
                                   : py::none());
               pyhost::setattr(self, "_notice_file"_id,
                               pyhost::call_method(path, "join"_id, pyhost::getattr(setting(), "ROOT_PATH"_id),
                                                   "notice"_id));
             });

  py::object get_token = mod.function(
      "_get_token", cls.qualname() + "._get_token", Sig("self"),
      [APIException, post_login, store_notice, equals_200, meta_code](py::handle self) -> py::object {
        py::object held = pyhost::getattr(self, "_refresh_token"_id);
        if (held.is_none()) pyhost::raise(APIException(), "账号未登录, 请先登录!");
        py::object reply = post_login(self, held, "refresh"_id);
        if (!equals_200(meta_code(reply))) pyhost::raise(APIException(), "账号认证失败, 请重新登录!");
        py::object data = pyhost::getitem(reply, "data"_id);
        pyhost::setattr(self, "_refresh_token"_id, pyhost::getitem(data, "token"_id));
        store_notice(self, data);
        return pyhost::getattr(self, "_refresh_token"_id);
      });
  // One bearer token for the whole process, refreshed at most every two hours.
  static const pyhost::Kw cache_kw{"maxsize", "ttl"};
  py::object cache = pyhost::call_kw(mod.global("ttl_cache")(), cache_kw, py::int_(1), py::int_(7200));
  cls.set("_get_token", pyhost::call(cache, get_token));

  cls.method("login", Sig("self, username, password"),
             [pickle, base64, APIException, post_login, store_notice, equals_200, meta_code](
                 py::handle self, py::handle username, py::handle password) -> py::object {
               py::object pair = pyhost::steal(PyTuple_Pack(2, username.ptr(), password.ptr()));
               py::object packed = pyhost::call_method(pickle(), "dumps"_id, pair);
               py::object passport = pyhost::call_method(pyhost::call_method(base64(), "b64encode"_id, packed), "decode"_id);
               py::object reply = post_login(self, passport, "login"_id);
               py::object data = pyhost::getitem(reply, "data"_id);
               if (equals_200(meta_code(reply))) {
                 pyhost::setattr(self, "_refresh_token"_id, pyhost::getitem(data, "token"_id));
                 pyhost::replace_file(pyhost::getattr(self, "_token_file"_id), pyhost::getattr(self, "_refresh_token"_id),
                                      0600);
                 store_notice(self, data);
                 return py::bool_(true);
               }
               pyhost::raise(APIException(), pyhost::truthy(data)
                                                 ? data
                                                 : pyhost::getitem(pyhost::getitem(reply, "meta"_id), "message"_id));
             });

  cls.method("logout", Sig("self"), [os](py::handle self) -> py::object {
    pyhost::call_method(pyhost::getattr(self, "_get_token"_id), "cache_clear"_id);
    pyhost::setattr(self, "_refresh_token"_id, Py_None);
    py::object token_file = pyhost::getattr(self, "_token_file"_id);
    if (!pyhost::truthy(pyhost::call_method(pyhost::getattr(os(), "path"_id), "exists"_id, token_file)))
      return py::bool_(false);
    pyhost::call_method(os(), "remove"_id, token_file);
    return py::none();
  });

  cls.method("_compose_url", Sig("self, path"), [](py::handle self, py::handle path) {
    return pyhost::steal(PyNumber_Add(pyhost::getattr(self, "base_url"_id).ptr(), path.ptr()));
  });

  // A raw method, so that `route` (a function of this module) is held in its context
  // object, where the collector sees it, and not in a body's captures.
  using HandleResponse = std::function<py::object(py::handle, py::handle, py::handle)>;
  auto handle_response = new HandleResponse(
             [msgpack, APIException, loads, decompress, DataUnpickler, BytesUnpickler, equals_200](
                 py::handle self, py::handle response, py::handle route) -> py::object {
               py::object content = pyhost::getattr(response, "content"_id);
               if (!equals_200(pyhost::getattr(response, "status_code"_id)))
                 pyhost::raise(APIException(), pyhost::call_method(content, "decode"_id, pyhost::getattr(self, "encoding"_id)));
               py::object outer;
               if (PyBytes_CheckExact(content.ptr())) outer = plain_bytes(content);
               if (!outer) outer = loads(route, BytesUnpickler(), content);
               py::object raw = decompress(outer);
               static const pyhost::Kw kw{"raw"};
               PyObject* argv[] = {nullptr, raw.ptr(), Py_False};
               py::object unpackb = pyhost::getattr(msgpack(), "unpackb"_id);
               PyObject* value = PyObject_Vectorcall(unpackb.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.names());
               if (value) return pyhost::steal(value);
               if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
               PyErr_Clear();
               return loads(route, DataUnpickler(), raw);
             });
  cls.raw_method(
      "_handle_response", Sig("self, response"),
      [](PyObject* ctx, PyObject* const* args) -> PyObject* {
        const HandleResponse& handle = pyhost::state_of<HandleResponse>(PyTuple_GET_ITEM(ctx, 0));
        return handle(args[0], args[1], PyTuple_GET_ITEM(ctx, 1)).release().ptr();
      },
      py::make_tuple(pyhost::state_object(handle_response), route));

  cls.method(
      "_request", Sig("self, _method='POST', _path='', _headers=?, _timeout=10, _timeout_retry=1, **kwargs", {py::dict()}),
      [requests, pickle, version, http](py::handle self, py::handle method_name, py::handle path, py::handle extra,
                                  py::handle timeout, py::handle retry_count, py::handle kwargs) -> py::object {
        py::object url = pyhost::call_method(self, "_compose_url"_id, path);
        static const pyhost::Format bearer("Bearer {}");
        py::dict headers;
        pyhost::setitem(headers, "serialize-type"_id, "0"_id);
        pyhost::setitem(headers, "x-consumer-sdk-version"_id, version());
        pyhost::setitem(headers, "Authorization"_id, bearer(pyhost::call_method(self, "_get_token"_id)));
        pyhost::call_method(headers, "update"_id, extra);
        py::object body = pyhost::call_method(pickle(), "dumps"_id, kwargs);
        py::object method = pyhost::call_method(method_name, "upper"_id);
        static const pyhost::Kw kw{"headers", "timeout", "data", "stream", "hooks"};
        py::object send_fn = pyhost::getattr(requests(), "request"_id);
        py::object hooks = http.hooks();
        auto send = [&]() -> PyObject* {
          PyObject* argv[] = {nullptr, method.ptr(), url.ptr(), headers.ptr(), timeout.ptr(), body.ptr(), Py_True,
                              hooks.ptr()};
          return PyObject_Vectorcall(send_fn.ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.names());
        };
        const py::object read_timeout =
            pyhost::getattr(pyhost::getattr(requests(), "exceptions"_id), "ReadTimeout"_id);
        py::object retry = pyhost::borrow(retry_count.ptr());
        const py::int_ zero(0), one(1);
        for (;;) {
          const int more = PyObject_RichCompareBool(retry.ptr(), zero.ptr(), Py_GT);
          if (more < 0) throw py::error_already_set();
          if (!more) break;
          PyObject* response = send();
          if (!response) {
            if (!PyErr_ExceptionMatches(read_timeout.ptr())) throw py::error_already_set();
            PyErr_Clear();
            retry = pyhost::steal(PyNumber_Subtract(retry.ptr(), one.ptr()));
            continue;
          }
          py::object held = pyhost::steal(response);
          http.read(held);
          return pyhost::call_method(self, "_handle_response"_id, held);
        }
        py::object response = pyhost::steal(send());
        http.read(response);
        return pyhost::call_method(self, "_handle_response"_id, response);
      });

  cls.method("__getattr__", Sig("self, func"), [APIException, partial](py::handle self, py::handle func) -> py::object {
    py::object methods = pyhost::getattr(self, "request_methods"_id);
    PyObject* entry;
    py::object held;
    if (PyDict_CheckExact(methods.ptr())) {
      entry = PyDict_GetItemWithError(methods.ptr(), func.ptr());
      if (!entry && PyErr_Occurred()) throw py::error_already_set();
    } else {
      entry = PyObject_GetItem(methods.ptr(), func.ptr());
      if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
      }
      held = py::reinterpret_steal<py::object>(entry);
    }
    if (!entry) pyhost::raise(APIException(), pyhost::percent("该方法(%s)暂不支持."_id, func));
    py::object request = pyhost::getattr(self, "_request"_id);
    return pyhost::call_forward(partial(), pyhost::steal(PyTuple_Pack(1, request.ptr())), entry);
  });
  py::object APIClient = cls.build();

  pyhost::setattr(m, "ql_api"_id, pyhost::call(APIClient));
}
