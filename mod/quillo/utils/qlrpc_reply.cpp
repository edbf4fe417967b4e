// The reply decoder. A pickle from the network is read by an interpreter of our own: a
// global names a kind of object (never a callable), and each call, state or empty instance
// of a kind goes to a constructor here that checks every part before anything is made of
// it. numpy and pandas objects are made by their public validating constructors, or by the
// library's own loader once the parts it trusts have been checked. Every count a reply can
// state (memo index, length, shape, range, slice) stays within the reply's own size.
#include "mod/quillo/utils/qlrpc_reply.hpp"

#include <datetime.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pyhost/pyhost.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL qlrpc_reply_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

namespace qlrpc_reply {
namespace {

namespace py = pybind11;
using namespace pyhost::literals;

// A count stated by a reply passes up to the reply's own size, or this (an empty frame
// over a modest index), whichever is larger.
constexpr Py_ssize_t kLengthFloor = 1 << 16;
// What a reply's objects may cost, by the decoder's own count: this many bytes per byte of
// the reply, plus a floor. pickle.loads knows no such bound: a memo reference of two bytes can
// make an array copy a buffer of any size again.
constexpr size_t kCostPerByte = 128;
constexpr size_t kCostFloor = size_t{16} << 20;
// What decoding a reply may cost in time, counted in units of about a nanosecond of work on
// the machine the figures were taken on: this many per byte of the reply, plus a floor. Each
// pass a constructor makes over values, and each value a library constructor makes, is charged
// before it runs, so memoized parts used again are charged again.
constexpr double kWorkPerByte = 1000;
constexpr double kWorkFloor = 100e6;
// Nesting of plain containers (tuple, list, dict, set) deeper than this is refused: the
// interpreter hashes a nested tuple without a depth check.
constexpr uint32_t kMaxDepth = kMaxNesting;

// A refusal on its way out of the interpreter; decode() raises it as the calling interpreter's
// pickle.UnpicklingError.
struct Refused {
  py::object why;  // a text
};
[[noreturn]] void refuse(const char* why) { throw Refused{pyhost::steal(PyUnicode_FromString(why))}; }
[[noreturn]] void refuse(py::handle why) { throw Refused{pyhost::borrow(why.ptr())}; }

// ---- What a reply may name.
enum Kind : int {
  kNone = 0,
  // plain data
  kSet, kFrozenSet, kComplex, kByteArray, kSlice, kRange, kEncode, kBytes, kOrderedDict, kReconstructor, kObject,
  kDate, kDateTime, kTime, kTimeDelta, kTimeZone, kDecimal, kGetAttr, kZoneInfo, kZoneInfoUnpickle,
  kTzFileUnpickle, kTzFile, kTzUtc, kTzOffset, kPytzZone, kPytzUtc,
  // numpy
  kDtype, kRecord, kNdarray, kRecArray, kReconstruct, kScalar, kFromBuffer, kMaReconstruct, kMaskedArray, kMaskedConstant,
  // pandas
  kDataFrame, kSeries, kBlockManager, kSingleBlockManager, kUnpickleBlock, kNewIndex, kNewDatetimeIndex,
  kNewTimedeltaIndex, kNewIntervalIndex, kIndex, kRangeIndex, kMultiIndex, kDatetimeIndex, kTimedeltaIndex,
  kPeriodIndex, kCategoricalIndex, kIntervalIndex, kNDArrayBacked, kIntervalMixin, kStringArray, kDatetimeArray,
  kTimedeltaArray, kPeriodArray, kCategorical, kIntervalArray, kIntegerArray, kFloatingArray, kBooleanArray,
  kStringDtype, kCategoricalDtype, kDatetimeTZDtype, kPeriodDtype, kIntervalDtype, kMaskedDtype,
  kUnpickleTimestamp, kUnpickleTimedelta, kUnpickleNaT, kNA, kPeriod, kInterval, kOffset,
};

// ---- The rules: one row per global a reply may name. `names` holds every spelling as
// "module name", separated by '|' (older module spellings, copy_reg, __builtin__ and
// numpy.core, are mapped first, as the host unpickler maps them); `roles` says what the reply
// may do with it; `check` names the constructor of this file that checks every part first;
// `reaches` the library object that is finally called. REDUCE, NEWOBJ and BUILD look the row
// up; nothing else decides what a global may do.
enum Role : unsigned {
  kCalled = 1,    // REDUCE (and OBJ / INST with arguments) calls it
  kEmpty = 2,     // NEWOBJ (and copyreg._reconstructor) makes it empty; BUILD then gives its state
  kStated = 4,    // what its call made waits for a BUILD (numpy's and pandas' reconstructors)
  kValue = 8,     // the name stands for a value (pandas.NA)
  kArgument = 16  // only an argument of another row's call (a class it makes, a spelling it takes)
};
struct Rule {
  Kind kind;
  const char* names;
  unsigned roles;
  bool plain;  // made without numpy or pandas (plain_call); the outer layer may use such rows only
  const char* check;
  const char* reaches;
};
const Rule kRules[] = {
    {kSet, "builtins set", kCalled, true, "plain_call: one list or tuple of items", "set"},
    {kFrozenSet, "builtins frozenset", kCalled, true, "plain_call: one list or tuple of items", "frozenset"},
    {kComplex, "builtins complex", kCalled, true, "plain_call: two numbers", "complex"},
    {kByteArray, "builtins bytearray", kCalled, true, "plain_call: bytes, or latin-1 text", "bytearray"},
    {kSlice, "builtins slice", kCalled, true, "plain_call: numbers within the reply's size", "slice"},
    {kRange, "builtins range", kCalled, true, "plain_call: numbers, length within the reply's size", "range"},
    {kEncode, "_codecs encode", kCalled, true, "plain_call: text and 'latin1'", "str.encode"},
    {kBytes, "builtins bytes", kCalled, true, "plain_call: nothing", "bytes()"},
    {kOrderedDict, "collections OrderedDict", kCalled, true, "plain_call: nothing (filled by SETITEMS)", "OrderedDict"},
    {kReconstructor, "copyreg _reconstructor", kCalled, false, "reduce: (an kEmpty row, object, None)", "newobj"},
    {kObject, "builtins object", kArgument, false, "argument of copyreg._reconstructor", "-"},
    {kDate, "datetime date", kCalled, true, "plain_call: packed bytes", "datetime.date"},
    {kDateTime, "datetime datetime", kCalled, true, "plain_call: packed bytes, a zone", "datetime.datetime"},
    {kTime, "datetime time", kCalled, true, "plain_call: packed bytes, a zone", "datetime.time"},
    {kTimeDelta, "datetime timedelta", kCalled, true, "plain_call: numbers", "datetime.timedelta"},
    {kTimeZone, "datetime timezone", kCalled, true, "plain_call: a timedelta, a name", "datetime.timezone"},
    {kDecimal, "decimal Decimal", kCalled, true, "plain_call: text", "decimal.Decimal"},
    {kGetAttr, "builtins getattr", kCalled, false, "reduce: only (zoneinfo.ZoneInfo, '_unpickle')", "-"},
    {kZoneInfo, "zoneinfo ZoneInfo|zoneinfo._zoneinfo ZoneInfo", kArgument, false, "argument of getattr", "-"},
    {kZoneInfoUnpickle, "", kCalled, true, "zone: an IANA name zoneinfo knows", "zoneinfo.ZoneInfo"},
    {kTzFileUnpickle, "dateutil.tz._tzfile _unpickle", kCalled, true, "zone: the IANA name it carries", "zoneinfo.ZoneInfo"},
    {kTzFile, "dateutil.tz._tzfile tzfile", kArgument, false, "argument of _unpickle (never called)", "-"},
    {kTzUtc, "dateutil.tz.tz tzutc", kCalled, true, "plain_call: nothing", "dateutil.tz.tzutc"},
    {kTzOffset, "dateutil.tz.tz tzoffset", kCalled, true, "plain_call: a name, an offset", "dateutil.tz.tzoffset"},
    {kPytzZone, "pytz _p", kCalled, true, "zone: the IANA name it carries", "zoneinfo.ZoneInfo"},
    {kPytzUtc, "pytz _UTC", kCalled, true, "plain_call: nothing", "datetime.timezone.utc"},
    {kDtype, "numpy dtype", kCalled | kStated, false, "reduce: a type text; build: dtype_state", "numpy.dtype"},
    {kRecord, "numpy record", kArgument | kStated, false, "argument of numpy.dtype; build: dtype_state", "numpy.dtype((record, ...))"},
    {kNdarray, "numpy ndarray", kArgument, false, "argument of _reconstruct / _mareconstruct", "-"},
    {kRecArray, "numpy.rec recarray|numpy._core.records recarray", kArgument, false, "argument of _reconstruct", "-"},
    {kReconstruct, "numpy._core.multiarray _reconstruct", kCalled | kStated, false, "reduce: (ndarray, (0,), b'b'); build: array_state", "ndarray.__setstate__"},
    {kScalar, "numpy._core.multiarray scalar", kCalled, false, "reduce: checked dtype, bytes of its size", "numpy scalar"},
    {kFromBuffer, "numpy._core.numeric _frombuffer", kCalled, false, "reduce: bytes of the shape's size, order, axes", "_frombuffer"},
    {kMaReconstruct, "numpy.ma.core _mareconstruct", kCalled | kStated, false, "reduce: exact empty form; build: array_state", "MaskedArray.__setstate__"},
    {kMaskedArray, "numpy.ma MaskedArray|numpy.ma.core MaskedArray", kArgument, false, "argument of _mareconstruct", "-"},
    {kMaskedConstant, "numpy.ma.core MaskedConstant", kCalled, false, "reduce: nothing", "numpy.ma.masked"},
    {kDataFrame, "pandas DataFrame|pandas.core.frame DataFrame", kEmpty, false, "build: keys of a frame's state", "DataFrame.__setstate__"},
    {kSeries, "pandas Series|pandas.core.series Series", kEmpty, false, "build: keys of a series' state", "Series.__setstate__"},
    {kBlockManager, "pandas.core.internals.managers BlockManager", kCalled, false, "block_manager: blocks cover the columns once", "BlockManager"},
    {kSingleBlockManager, "pandas.core.internals.managers SingleBlockManager", kEmpty, false, "build: one block as long as its index", "SingleBlockManager.__setstate__"},
    {kUnpickleBlock, "pandas._libs.internals _unpickle_block", kCalled, false, "reduce: kept for block_manager", "_unpickle_block"},
    {kNewIndex, "pandas.core.indexes.base _new_Index", kCalled, false, "new_index: the class's own keys", "Index / RangeIndex / ... public constructors"},
    {kNewDatetimeIndex, "pandas.core.indexes.datetimes _new_DatetimeIndex", kCalled, false, "new_index: keeps_to for the freq", "_new_DatetimeIndex"},
    {kNewTimedeltaIndex, "pandas.core.indexes.timedeltas _new_TimedeltaIndex", kCalled, false, "new_index: keeps_to for the freq", "_new_TimedeltaIndex"},
    {kNewIntervalIndex, "pandas.core.indexes.interval _new_IntervalIndex", kCalled, false, "new_index", "IntervalIndex.from_arrays"},
    {kIndex, "pandas Index|pandas.core.indexes.base Index", kArgument, false, "argument of _new_Index; a nullable dtype's cached index class", "-"},
    {kRangeIndex, "pandas RangeIndex|pandas.core.indexes.range RangeIndex", kArgument, false, "argument of _new_Index", "-"},
    {kMultiIndex, "pandas MultiIndex|pandas.core.indexes.multi MultiIndex", kArgument, false, "argument of _new_Index", "-"},
    {kDatetimeIndex, "pandas DatetimeIndex|pandas.core.indexes.datetimes DatetimeIndex", kArgument, false, "argument of _new_DatetimeIndex", "-"},
    {kTimedeltaIndex, "pandas TimedeltaIndex", kArgument, false, "argument of _new_TimedeltaIndex", "-"},
    {kPeriodIndex, "pandas PeriodIndex", kArgument, false, "argument of _new_Index", "-"},
    {kCategoricalIndex, "pandas CategoricalIndex", kArgument, false, "argument of _new_Index", "-"},
    {kIntervalIndex, "pandas IntervalIndex", kArgument, false, "argument of _new_IntervalIndex", "-"},
    {kNDArrayBacked, "pandas._libs.arrays __pyx_unpickle_NDArrayBacked", kCalled | kStated, false, "reduce: a known class and checksum; build: backed_state", "NDArrayBacked.__setstate__ / public constructors"},
    {kIntervalMixin, "pandas._libs.interval __pyx_unpickle_IntervalMixin", kCalled | kStated, false, "reduce: IntervalArray; build: two ends and dtype", "IntervalArray.from_arrays"},
    {kStringArray, "pandas.arrays StringArray", kArgument, false, "argument of __pyx_unpickle_NDArrayBacked", "-"},
    {kDatetimeArray, "pandas.arrays DatetimeArray|pandas.core.arrays.datetimes DatetimeArray", kArgument, false, "argument of __pyx_unpickle_NDArrayBacked", "-"},
    {kTimedeltaArray, "pandas.arrays TimedeltaArray", kArgument, false, "argument of __pyx_unpickle_NDArrayBacked", "-"},
    {kPeriodArray, "pandas.arrays PeriodArray", kArgument, false, "argument of __pyx_unpickle_NDArrayBacked", "-"},
    {kCategorical, "pandas Categorical", kArgument, false, "argument of __pyx_unpickle_NDArrayBacked", "-"},
    {kIntervalArray, "pandas.arrays IntervalArray", kArgument, false, "argument of __pyx_unpickle_IntervalMixin", "-"},
    {kIntegerArray, "pandas.arrays IntegerArray", kEmpty, false, "build: data and mask", "IntegerArray"},
    {kFloatingArray, "pandas.arrays FloatingArray", kEmpty, false, "build: data and mask", "FloatingArray"},
    {kBooleanArray, "pandas.arrays BooleanArray", kEmpty, false, "build: data and mask", "BooleanArray"},
    {kStringDtype, "pandas StringDtype", kCalled, false, "reduce: 'python' and NA or NaN", "StringDtype"},
    {kCategoricalDtype, "pandas CategoricalDtype", kEmpty, false, "build: unique categories, order", "CategoricalDtype"},
    {kDatetimeTZDtype, "pandas DatetimeTZDtype", kEmpty, false, "build: unit and zone", "DatetimeTZDtype"},
    {kPeriodDtype, "pandas PeriodDtype", kCalled, false, "reduce: a frequency", "PeriodDtype"},
    {kIntervalDtype, "pandas IntervalDtype", kEmpty, false, "build: subtype and side", "IntervalDtype"},
    {kMaskedDtype,
     "pandas BooleanDtype|pandas Int8Dtype|pandas Int16Dtype|pandas Int32Dtype|pandas Int64Dtype|pandas UInt8Dtype|"
     "pandas UInt16Dtype|pandas UInt32Dtype|pandas UInt64Dtype|pandas Float32Dtype|pandas Float64Dtype",
     kEmpty, false, "build: nothing but pandas' cache (dropped)", "the dtype class()"},
    {kUnpickleTimestamp, "pandas._libs.tslibs.timestamps _unpickle_timestamp", kCalled, false, "reduce: int64, zone, unit", "_unpickle_timestamp"},
    {kUnpickleTimedelta, "pandas._libs.tslibs.timedeltas _timedelta_unpickle", kCalled, false, "reduce: int64, unit", "_timedelta_unpickle"},
    {kUnpickleNaT, "pandas._libs.tslibs.nattype _nat_unpickle", kCalled, false, "reduce: anything", "pandas.NaT"},
    {kNA, "pandas NA", kValue, false, "-", "pandas.NA"},
    {kPeriod, "pandas Period", kCalled, false, "reduce: None, an offset, an ordinal", "Period"},
    {kInterval, "pandas Interval", kCalled, false, "reduce: two ends of a kind, a side", "Interval"},
    // Date offsets that take only small numbers, flags, times of day and short names.
    {kOffset,
     "pandas._libs.tslibs.offsets Day|pandas._libs.tslibs.offsets Hour|pandas._libs.tslibs.offsets Minute|"
     "pandas._libs.tslibs.offsets Second|pandas._libs.tslibs.offsets Milli|pandas._libs.tslibs.offsets Micro|"
     "pandas._libs.tslibs.offsets Nano|pandas._libs.tslibs.offsets BusinessDay|pandas._libs.tslibs.offsets BusinessHour|"
     "pandas._libs.tslibs.offsets Week|pandas._libs.tslibs.offsets WeekOfMonth|pandas._libs.tslibs.offsets LastWeekOfMonth|"
     "pandas._libs.tslibs.offsets MonthEnd|pandas._libs.tslibs.offsets MonthBegin|"
     "pandas._libs.tslibs.offsets BusinessMonthEnd|pandas._libs.tslibs.offsets BusinessMonthBegin|"
     "pandas._libs.tslibs.offsets SemiMonthEnd|pandas._libs.tslibs.offsets SemiMonthBegin|"
     "pandas._libs.tslibs.offsets QuarterEnd|pandas._libs.tslibs.offsets QuarterBegin|"
     "pandas._libs.tslibs.offsets BQuarterEnd|pandas._libs.tslibs.offsets BQuarterBegin|"
     "pandas._libs.tslibs.offsets YearEnd|pandas._libs.tslibs.offsets YearBegin|pandas._libs.tslibs.offsets BYearEnd|"
     "pandas._libs.tslibs.offsets BYearBegin|pandas._libs.tslibs.offsets Easter|pandas._libs.tslibs.offsets FY5253",
     kCalled, false, "reduce: small numbers, flags, times of day, short names", "the offset class"},
};

const Rule& rule(int kind) {
  static const auto* by_kind = [] {  // plain C++: no Python runs here
    auto* t = new std::vector<const Rule*>(kOffset + 1, nullptr);
    for (const Rule& r : kRules) (*t)[static_cast<size_t>(r.kind)] = &r;
    return t;
  }();
  const Rule* r = kind > 0 && kind <= kOffset ? (*by_kind)[static_cast<size_t>(kind)] : nullptr;
  if (!r) refuse("a kind no rule names is refused in a platform reply");
  return *r;
}

const std::unordered_map<std::string, Kind>& name_table() {
  static const auto* table = [] {  // plain C++: no Python runs here
    auto* t = new std::unordered_map<std::string, Kind>;
    for (const Rule& r : kRules) {
      std::string names = r.names;
      for (size_t at = 0; at < names.size();) {
        size_t end = names.find('|', at);
        if (end == std::string::npos) end = names.size();
        std::string one = names.substr(at, end - at);
        (*t)[one.replace(one.find(' '), 1, "\n")] = r.kind;
        at = end + 1;
      }
    }
    return t;
  }();
  return *table;
}

// The module a name is looked up in. Python 2's spellings are mapped only below protocol 3,
// as the host unpickler maps them; numpy.core is numpy's own alias at any protocol.
std::string canonical_module(std::string m, int proto) {
  if (proto < 3 && m == "copy_reg") return "copyreg";
  if (proto < 3 && m == "__builtin__") return "builtins";
  if (m.rfind("numpy.core.", 0) == 0) return "numpy._core." + m.substr(11);
  return m;
}

// ---- A name, or an object still waiting for its state, as the interpreter holds it.
// stage 0: a named kind; 1: an empty instance of the kind, awaiting its state; 2: finished.
struct Node {
  PyObject_HEAD
  int kind;
  int stage;
  PyObject* info;   // what the kind needs later (a dtype text, a class kind, a name)
  PyObject* value;  // the finished object
};

void node_dealloc(PyObject* o) {
  Node* n = reinterpret_cast<Node*>(o);
  Py_XDECREF(n->info);
  Py_XDECREF(n->value);
  PyTypeObject* tp = Py_TYPE(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

// A node is known by its deallocator: the type itself is made per interpreter (State::node_type).
bool is_node(PyObject* o) { return Py_TYPE(o)->tp_dealloc == node_dealloc; }
Node* as_node(PyObject* o) { return is_node(o) ? reinterpret_cast<Node*>(o) : nullptr; }

py::object new_node(PyObject* type, int kind, int stage, PyObject* info) {
  PyObject* o = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!o) throw py::error_already_set();
  Node* n = reinterpret_cast<Node*>(o);
  n->kind = kind;
  n->stage = stage;
  n->info = Py_XNewRef(info);
  n->value = nullptr;
  return pyhost::steal(o);
}

py::object new_node_type() {
  static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(node_dealloc)}, {0, nullptr}};
  static PyType_Spec spec = {"lumora.mod.quillo.utils.qlrpc._ReplyNode", sizeof(Node), 0, Py_TPFLAGS_DEFAULT, slots};
  return pyhost::steal(PyType_FromSpec(&spec));
}

// ---- The library objects the constructors use, looked up on first need.
py::object attr_of(const char* module, const char* name) {
  return pyhost::steal(PyObject_GetAttrString(py::module_::import(module).ptr(), name));
}

struct Lib {
  py::object dtype, ndarray, record, recarray, reconstruct, scalar, frombuffer, ma_reconstruct, masked_array, masked, zero_shape, byte_code;
  py::object pd, DataFrame, Series, BlockManager, SingleBlockManager, unpickle_block, new_Index, new_DatetimeIndex, new_TimedeltaIndex, Index, RangeIndex,
      MultiIndex, CategoricalIndex, PeriodIndex, DatetimeIndex, TimedeltaIndex, IntervalIndex, ExtensionArray, Block,
      ndbacked, StringArray, DatetimeArray, TimedeltaArray, PeriodArray, Categorical, IntervalArray, IntegerArray,
      FloatingArray, BooleanArray, StringDtype, CategoricalDtype, DatetimeTZDtype, PeriodDtype, IntervalDtype,
      BaseOffset, offsets, Tick, unpickle_timestamp, timedelta_unpickle, NaT, NA, Period, Interval, Timestamp, Timedelta;
  py::object ZoneInfo, utc, tzutc, tzoffset, tzfile, gettz;
};

void fill(Lib& l) {
  if (_import_array() < 0) throw py::error_already_set();
  l.dtype = attr_of("numpy", "dtype");
  l.ndarray = attr_of("numpy", "ndarray");
  l.record = attr_of("numpy", "record");
  l.recarray = attr_of("numpy", "recarray");
  l.reconstruct = attr_of("numpy._core.multiarray", "_reconstruct");
  l.scalar = attr_of("numpy._core.multiarray", "scalar");
  l.frombuffer = attr_of("numpy._core.numeric", "_frombuffer");
  l.ma_reconstruct = attr_of("numpy.ma.core", "_mareconstruct");
  l.masked_array = attr_of("numpy.ma", "MaskedArray");
  l.masked = attr_of("numpy.ma", "masked");
  l.zero_shape = py::make_tuple(0);
  l.byte_code = py::bytes("b");
  l.pd = py::module_::import("pandas");
  l.DataFrame = attr_of("pandas", "DataFrame");
  l.Series = attr_of("pandas", "Series");
  l.BlockManager = attr_of("pandas.core.internals.managers", "BlockManager");
  l.SingleBlockManager = attr_of("pandas.core.internals.managers", "SingleBlockManager");
  l.unpickle_block = attr_of("pandas._libs.internals", "_unpickle_block");
  l.new_Index = attr_of("pandas.core.indexes.base", "_new_Index");
  l.new_DatetimeIndex = attr_of("pandas.core.indexes.datetimes", "_new_DatetimeIndex");
  l.new_TimedeltaIndex = attr_of("pandas.core.indexes.timedeltas", "_new_TimedeltaIndex");
  l.Index = attr_of("pandas", "Index");
  l.RangeIndex = attr_of("pandas", "RangeIndex");
  l.MultiIndex = attr_of("pandas", "MultiIndex");
  l.CategoricalIndex = attr_of("pandas", "CategoricalIndex");
  l.PeriodIndex = attr_of("pandas", "PeriodIndex");
  l.DatetimeIndex = attr_of("pandas", "DatetimeIndex");
  l.TimedeltaIndex = attr_of("pandas", "TimedeltaIndex");
  l.IntervalIndex = attr_of("pandas", "IntervalIndex");
  l.ExtensionArray = attr_of("pandas.api.extensions", "ExtensionArray");
  l.Block = attr_of("pandas.core.internals.blocks", "Block");
  l.ndbacked = attr_of("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked");
  l.StringArray = attr_of("pandas.arrays", "StringArray");
  l.DatetimeArray = attr_of("pandas.arrays", "DatetimeArray");
  l.TimedeltaArray = attr_of("pandas.arrays", "TimedeltaArray");
  l.PeriodArray = attr_of("pandas.arrays", "PeriodArray");
  l.Categorical = attr_of("pandas", "Categorical");
  l.IntervalArray = attr_of("pandas.arrays", "IntervalArray");
  l.IntegerArray = attr_of("pandas.arrays", "IntegerArray");
  l.FloatingArray = attr_of("pandas.arrays", "FloatingArray");
  l.BooleanArray = attr_of("pandas.arrays", "BooleanArray");
  l.StringDtype = attr_of("pandas", "StringDtype");
  l.CategoricalDtype = attr_of("pandas", "CategoricalDtype");
  l.DatetimeTZDtype = attr_of("pandas", "DatetimeTZDtype");
  l.PeriodDtype = attr_of("pandas", "PeriodDtype");
  l.IntervalDtype = attr_of("pandas", "IntervalDtype");
  l.BaseOffset = attr_of("pandas._libs.tslibs.offsets", "BaseOffset");
  l.offsets = py::module_::import("pandas._libs.tslibs.offsets");
  l.Tick = attr_of("pandas._libs.tslibs.offsets", "Tick");
  l.unpickle_timestamp = attr_of("pandas._libs.tslibs.timestamps", "_unpickle_timestamp");
  l.timedelta_unpickle = attr_of("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle");
  l.NaT = attr_of("pandas", "NaT");
  l.NA = attr_of("pandas", "NA");
  l.Period = attr_of("pandas", "Period");
  l.Interval = attr_of("pandas", "Interval");
  l.Timestamp = attr_of("pandas", "Timestamp");
  l.Timedelta = attr_of("pandas", "Timedelta");
  l.ZoneInfo = attr_of("zoneinfo", "ZoneInfo");
  l.utc = pyhost::getattr(attr_of("datetime", "timezone"), "utc"_id);
  l.tzutc = attr_of("dateutil.tz", "tzutc");
  l.tzoffset = attr_of("dateutil.tz", "tzoffset");
  l.tzfile = attr_of("dateutil.tz._tzfile", "tzfile");
  l.gettz = attr_of("dateutil.tz", "gettz");
}

// What the decoder keeps, one per interpreter that loads the module: its error class, filled
// when the module loads, and the library objects, filled on first need by a plain check and
// set under the GIL (threads that meet an empty slot may each fill one; the first kept stays),
// so that no thread ever waits on another while Python runs.
struct State {
  py::object error;         // this interpreter's pickle.UnpicklingError
  py::object node_type;
  py::object ordered_dict;
  py::object decimal;       // decimal.Decimal, on first need
  py::object zones;         // the IANA names zoneinfo knows, on first need
  std::unique_ptr<Lib> lib;  // numpy and pandas, on first need
  pyhost::Format forbidden{"global '{}.{}' is forbidden in a platform reply"};
  pyhost::Format part_refused{"a part of the platform reply is refused: {}"};
  pyhost::Kw na_value{"na_value"}, name{"name"}, dtype{"dtype"}, freq_name{"freq", "name"}, closed_name{"closed", "name"},
      closed_dtype{"closed", "dtype"}, multi{"levels", "codes", "sortorder", "names", "verify_integrity"};
  // Plain dtypes already built and checked, by what they were built from: the dtype and the
  // state numpy writes for it. numpy's own reduce imports a module each time; a reply names
  // the same few dtypes again and again. Kept small: cleared when full.
  struct Checked {
    py::object made, state;
  };
  std::unordered_map<std::string, Checked> plain_dtypes;
  static constexpr size_t kPlainDtypes = 64;
};

template <class T, class F>
T& filled(T& slot, F make) {
  if (!slot) {
    T made = make();  // runs Python: another thread may fill the slot meanwhile
    if (!slot) slot = std::move(made);
  }
  return slot;
}

Lib& library(State& st) {
  return *filled(st.lib, [] {
    auto l = std::make_unique<Lib>();
    fill(*l);
    return l;
  });
}
const py::object& decimal_type(State& st) {
  return filled(st.decimal, [] { return attr_of("decimal", "Decimal"); });
}
const py::object& zone_names(State& st) {
  return filled(st.zones, [] { return pyhost::call(attr_of("zoneinfo", "available_timezones")); });
}

// ---- Small checks on parts.
bool exact_int(PyObject* o) { return PyLong_CheckExact(o); }
bool text_is(PyObject* o, const char* s) { return PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, s) == 0; }
bool is_instance(PyObject* o, const py::object& cls) {
  const int r = PyObject_IsInstance(o, cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
bool exact_type(PyObject* o, const py::object& cls) { return reinterpret_cast<PyObject*>(Py_TYPE(o)) == cls.ptr(); }
// An argument or a state's part: a reply that gives fewer than a check looks at is refused, never
// read past its end, whatever order the checks run in.
PyObject* item(PyObject* tuple, Py_ssize_t i) {
  if (i < 0 || i >= PyTuple_GET_SIZE(tuple)) refuse("a call or state has fewer parts than its kind takes");
  return PyTuple_GET_ITEM(tuple, i);
}
// A number as a pickler writes one: never a bool, which pandas' and numpy's checks refuse where
// Python's own would take it.
long long to_ll(PyObject* o, const char* why) {
  if (!exact_int(o)) refuse(why);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    refuse(why);
  }
  return v;
}
Py_ssize_t length(PyObject* o) {
  const Py_ssize_t n = PyObject_Length(o);
  if (n < 0) throw py::error_already_set();
  return n;
}
void want_args(PyObject* args, Py_ssize_t lo, Py_ssize_t hi, const char* what) {
  if (!PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) < lo || PyTuple_GET_SIZE(args) > hi) refuse(what);
}
// The items of a state dict, checked against the keys it may hold.
PyObject* key(PyObject* dict, const char* name) { return PyDict_GetItemString(dict, name); }
PyObject* key(PyObject* dict, py::handle name) { return PyDict_GetItem(dict, name.ptr()); }  // an interned name
void only_keys(PyObject* dict, std::initializer_list<const char*> allowed, const char* what) {
  if (!PyDict_CheckExact(dict)) refuse(what);
  PyObject *k, *v;
  Py_ssize_t at = 0;
  while (PyDict_Next(dict, &at, &k, &v)) {
    bool ok = false;
    for (const char* a : allowed) ok = ok || text_is(k, a);
    if (!ok) refuse(what);
  }
}
// A text's UTF-8 form; a text that has none (a lone surrogate) is refused.
std::string utf8(PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    refuse("a text of a platform reply has no UTF-8 form");
  }
  return std::string(s, static_cast<size_t>(n));  // whole: a NUL inside is part of the name
}
bool hashable_unweighed(PyObject* o) {
  if (PyObject_Hash(o) == -1) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Texts the messages use.
const char* const kLie = "a numpy dtype whose pickled state contradicts its type is refused in a platform reply";
const char* const kTooBig = "a length beyond the platform reply's own size is refused";

// Whether a 1-D object array holds only texts and `na` (NaN stands for any NaN float).
bool only_texts(PyObject* values, PyObject* na) {
  auto* a = reinterpret_cast<PyArrayObject*>(values);
  if (!PyArray_Check(values) || PyArray_NDIM(a) != 1 || PyArray_DESCR(a)->type_num != NPY_OBJECT) return false;
  const bool nan = PyFloat_CheckExact(na) && std::isnan(PyFloat_AS_DOUBLE(na));
  const char* at = PyArray_BYTES(a);
  const npy_intp step = PyArray_STRIDE(a, 0);
  for (npy_intp j = 0; j < PyArray_DIM(a, 0); ++j, at += step) {
    PyObject* o;
    std::memcpy(&o, at, sizeof o);
    if (!o) return false;
    if (PyUnicode_CheckExact(o) || o == na) continue;
    if (nan && PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o))) continue;
    return false;
  }
  return true;
}

// Where a dtype holds text code units: (offset, bytes, swapped) for each run of them.
struct TextRun {
  Py_ssize_t offset, size;
  bool swapped;
};
void text_runs(PyArray_Descr* d, Py_ssize_t base, std::vector<TextRun>& out, int depth = 0) {
  if (depth > 32) refuse("a numpy dtype nests too deep in a platform reply");
  if (d->type_num == NPY_UNICODE) {
    out.push_back({base, static_cast<Py_ssize_t>(PyDataType_ELSIZE(d)), !PyArray_ISNBO(d->byteorder)});
  } else if (PyDataType_HASSUBARRAY(d)) {
    PyArray_Descr* inner = PyDataType_SUBARRAY(d)->base;
    if (inner->type_num == NPY_UNICODE)
      out.push_back({base, static_cast<Py_ssize_t>(PyDataType_ELSIZE(d)), !PyArray_ISNBO(inner->byteorder)});
    else if (PyDataType_HASFIELDS(inner) || PyDataType_HASSUBARRAY(inner))
      refuse("a numpy subarray of structures is refused in a platform reply");
  } else if (PyDataType_HASFIELDS(d)) {
    PyObject *k, *v;
    Py_ssize_t at = 0;
    while (PyDict_Next(PyDataType_FIELDS(d), &at, &k, &v)) {
      if (!PyTuple_Check(v) || PyTuple_GET_SIZE(v) < 2) continue;
      if (PyTuple_GET_SIZE(v) == 3 && PyTuple_GET_ITEM(v, 2) == k) continue;  // a title repeats its field
      text_runs(reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(v, 0)), base + PyLong_AsSsize_t(PyTuple_GET_ITEM(v, 1)),
                out, depth + 1);
    }
  }
}

// numpy takes any 32-bit value as a text code unit, and a value beyond Unicode later fails in
// the host's own text functions: such text is refused here.
void check_text_units(PyObject* dtype, const char* data, Py_ssize_t size) {
  auto* d = reinterpret_cast<PyArray_Descr*>(dtype);
  std::vector<TextRun> runs;
  text_runs(d, 0, runs);
  const Py_ssize_t itemsize = PyDataType_ELSIZE(d);
  if (runs.empty() || itemsize <= 0) return;
  for (Py_ssize_t item_at = 0; item_at + itemsize <= size; item_at += itemsize)
    for (const TextRun& r : runs)
      for (Py_ssize_t u = 0; u + 4 <= r.size; u += 4) {
        uint32_t c;
        std::memcpy(&c, data + item_at + r.offset + u, 4);
        if (r.swapped) c = __builtin_bswap32(c);
        if (c > 0x10FFFF) refuse("a numpy text holding a code beyond Unicode is refused in a platform reply");
      }
}

// The shape (0,) as numpy writes it: a bool is no size to numpy's constructor.
bool zero_shape(PyObject* o) {
  return PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 1 && exact_int(PyTuple_GET_ITEM(o, 0)) &&
         PyLong_AsLong(PyTuple_GET_ITEM(o, 0)) == 0;
}

bool valid_date(int y, int m, int d) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12) return false;
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return d >= 1 && d <= days[m - 1] + (m == 2 && leap);
}

// Whether a 1-D integer array of native order holds only codes in [-1, n).
bool codes_within(PyObject* values, Py_ssize_t n) {
  auto* a = reinterpret_cast<PyArrayObject*>(values);
  if (!PyArray_Check(values) || PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a)) return false;
  const char* at = PyArray_BYTES(a);
  const npy_intp step = PyArray_STRIDE(a, 0);
  const npy_intp count = PyArray_DIM(a, 0);
  auto all = [&](auto zero) {
    using T = decltype(zero);
    const T top = static_cast<T>(std::min<long long>(n, std::numeric_limits<T>::max()));
    const bool wide = static_cast<long long>(std::numeric_limits<T>::max()) >= n;
    if (step == static_cast<npy_intp>(sizeof(T)) && wide && PyArray_ISALIGNED(a)) {
      // c + 1 as unsigned: -1 becomes 0, anything below -1 becomes very large.
      using U = std::make_unsigned_t<T>;
      const T* c = reinterpret_cast<const T*>(at);
      U high = 0;
      for (npy_intp j = 0; j < count; ++j) high = std::max(high, static_cast<U>(static_cast<U>(c[j]) + U{1}));
      return count == 0 || high <= static_cast<U>(top);
    }
    for (npy_intp j = 0; j < count; ++j, at += step) {
      T c;
      std::memcpy(&c, at, sizeof c);
      if (c < -1 || static_cast<long long>(c) >= n) return false;
    }
    return true;
  };
  switch (PyArray_DESCR(a)->type_num) {
    case NPY_INT8: return all(int8_t{0});
    case NPY_INT16: return all(int16_t{0});
    case NPY_INT32: return all(int32_t{0});
    case NPY_INT64: return all(int64_t{0});
    default: return false;
  }
}

// Whether datetime-like values span exactly (count - 1) steps of a fixed frequency (a Tick
// such as a minute) from a first value that is not NaT. A frequency is a label that pandas
// uses for arithmetic, never to address memory; its check stops at the ends because a pass
// over the values would cost a large index a third of its load. Other frequencies go to the
// constructor, which checks every value.
bool regular(Lib& L, PyObject* values, PyObject* freq) {
  if (!is_instance(freq, L.Tick)) return false;
  PyObject* nanos = PyObject_GetAttr(freq, "nanos"_id.ptr());
  if (!nanos) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  const long long step_ns = PyLong_AsLongLongAndOverflow(nanos, &overflow);
  Py_DECREF(nanos);
  if (overflow || (step_ns == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  py::object raw = pyhost::getattr(values, "_ndarray"_id);
  auto* a = reinterpret_cast<PyArrayObject*>(raw.ptr());
  if (!PyArray_Check(raw.ptr()) || PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a) || PyArray_ITEMSIZE(a) != 8) return false;
  const std::string unit = utf8(pyhost::getattr(pyhost::getattr(raw, "dtype"_id), "str"_id).ptr());
  const long long per = unit.ends_with("[ns]") ? 1 : unit.ends_with("[us]") ? 1000 : unit.ends_with("[ms]") ? 1000000
                      : unit.ends_with("[s]") ? 1000000000 : 0;
  if (!per || step_ns <= 0 || step_ns % per) return false;
  const long long want = step_ns / per;
  if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) return false;
  const auto* v = reinterpret_cast<const int64_t*>(PyArray_DATA(a));
  const npy_intp count = PyArray_DIM(a, 0);
  if (count && v[0] == INT64_MIN) return false;
  return count < 2 || static_cast<__int128>(v[count - 1]) - v[0] == static_cast<__int128>(want) * (count - 1);
}

// Whether an index holds distinct values and no missing one. Texts (the usual categories)
// are checked here in one pass; other values by the index itself.
bool unique_categories(PyObject* index) {
  py::object data = pyhost::getattr(index, "_data"_id);
  py::object raw = PyArray_Check(data.ptr()) ? data : pyhost::getattr_opt(data, "_ndarray"_id);
  auto* a = reinterpret_cast<PyArrayObject*>(raw ? raw.ptr() : nullptr);
  if (a && PyArray_Check(raw.ptr()) && PyArray_NDIM(a) == 1 && PyArray_DESCR(a)->type_num == NPY_OBJECT) {
    py::object seen = pyhost::steal(PySet_New(nullptr));
    const char* at = PyArray_BYTES(a);
    bool texts = true;
    for (npy_intp j = 0; j < PyArray_DIM(a, 0) && texts; ++j, at += PyArray_STRIDE(a, 0)) {
      PyObject* o;
      std::memcpy(&o, at, sizeof o);
      texts = o && PyUnicode_CheckExact(o);
      if (texts && PySet_Add(seen.ptr(), o) < 0) throw py::error_already_set();
    }
    if (texts) return PySet_GET_SIZE(seen.ptr()) == PyArray_DIM(a, 0);
  }
  PyErr_Clear();
  return pyhost::truthy(pyhost::getattr(index, "is_unique"_id)) && !pyhost::truthy(pyhost::getattr(index, "hasnans"_id));
}

// The opcodes, named as pickletools.opcodes names them.
enum Op : unsigned char {
  PROTO = 0x80,
  FRAME = 0x95,
  STOP = '.',
  MARK = '(',
  POP = '0',
  POP_MARK = '1',
  DUP = '2',
  NONE = 'N',
  NEWTRUE = 0x88,
  NEWFALSE = 0x89,
  INT = 'I',
  LONG = 'L',
  BININT = 'J',
  BININT1 = 'K',
  BININT2 = 'M',
  LONG1 = 0x8a,
  LONG4 = 0x8b,
  FLOAT = 'F',
  BINFLOAT = 'G',
  STRING = 'S',
  BINSTRING = 'T',
  SHORT_BINSTRING = 'U',
  UNICODE = 'V',
  BINUNICODE = 'X',
  SHORT_BINUNICODE = 0x8c,
  BINUNICODE8 = 0x8d,
  BINBYTES = 'B',
  SHORT_BINBYTES = 'C',
  BINBYTES8 = 0x8e,
  BYTEARRAY8 = 0x96,
  EMPTY_TUPLE = ')',
  TUPLE = 't',
  TUPLE1 = 0x85,
  TUPLE2 = 0x86,
  TUPLE3 = 0x87,
  EMPTY_LIST = ']',
  EMPTY_DICT = '}',
  EMPTY_SET = 0x8f,
  LIST = 'l',
  DICT = 'd',
  FROZENSET = 0x91,
  APPEND = 'a',
  APPENDS = 'e',
  SETITEM = 's',
  SETITEMS = 'u',
  ADDITEMS = 0x90,
  PUT = 'p',
  BINPUT = 'q',
  LONG_BINPUT = 'r',
  MEMOIZE = 0x94,
  GET = 'g',
  BINGET = 'h',
  LONG_BINGET = 'j',
  GLOBAL = 'c',
  STACK_GLOBAL = 0x93,
  REDUCE = 'R',
  NEWOBJ = 0x81,
  NEWOBJ_EX = 0x92,
  OBJ = 'o',
  INST = 'i',
  BUILD = 'b',
  PERSID = 'P',
  BINPERSID = 'Q',
  EXT1 = 0x82,
  EXT2 = 0x83,
  EXT4 = 0x84,
  NEXT_BUFFER = 0x97,
  READONLY_BUFFER = 0x98,
};

class Machine {
 public:
  struct Shape {
    uint32_t depth;  // levels of plain containers, this one included
    double weight;   // what hashing it visits: a tuple counts each item met, shared ones again
  };

  Machine(State& st, const unsigned char* p, size_t n, bool outer)
      : st_(st), p_(p), n_(n), outer_(outer), bound_(std::max<Py_ssize_t>(static_cast<Py_ssize_t>(n), kLengthFloor)),
        budget_(kCostPerByte * n + kCostFloor), work_budget_(kWorkPerByte * static_cast<double>(n) + kWorkFloor) {}

  py::object run();

 private:
  // ---- input
  void need(size_t k) {
    if (n_ - i_ < k) refuse("pickle data was truncated");
  }
  uint64_t le(int width) {
    need(static_cast<size_t>(width));
    uint64_t v = 0;
    for (int k = width - 1; k >= 0; --k) v = (v << 8) | p_[i_ + static_cast<size_t>(k)];
    i_ += static_cast<size_t>(width);
    return v;
  }
  std::pair<const char*, size_t> line() {
    const void* nl = i_ < n_ ? std::memchr(p_ + i_, '\n', n_ - i_) : nullptr;
    if (!nl) refuse("pickle data was truncated");
    const size_t end = static_cast<size_t>(static_cast<const unsigned char*>(nl) - p_);
    std::pair<const char*, size_t> out{reinterpret_cast<const char*>(p_ + i_), end - i_};
    i_ = end + 1;
    return out;
  }
  // A memo index written as text (protocol 0).
  uint64_t line_index() {
    auto [s, len] = line();
    const std::string t(s, len);
    char* end = nullptr;
    const unsigned long long idx = std::strtoull(t.c_str(), &end, 10);
    if (t.empty() || !std::isdigit(static_cast<unsigned char>(t[0])) || *end) refuse("a memo index must be a number");
    return idx;
  }
  // A text argument as the host unpickler holds it: the line with its end, then a NUL.
  std::string line_text() {
    auto [s, len] = line();
    if (len < 1) refuse("pickle exhausted before end of frame");
    std::string t(s, len);
    t += '\n';
    return t;
  }
  // The protocol-0 numbers are read exactly as the host unpickler reads them: INT by C's
  // strtol in base 0 (octal after a leading 0, hex after 0x), falling back to int() of the
  // text; "00" and "01" are the booleans; LONG by int() in base 0 without its final L.
  void load_int() {
    std::string t = line_text();
    errno = 0;
    char* end = nullptr;
    const long x = std::strtol(t.c_str(), &end, 0);
    if (errno || (*end != '\n' && *end != '\0')) {
      errno = 0;
      push_new(PyLong_FromString(t.c_str(), nullptr, 0));
    } else if (t.size() == 3 && (x == 0 || x == 1)) {
      push(py::bool_(x == 1));
    } else {
      push_new(PyLong_FromLong(x));
    }
  }
  void load_long() {
    std::string t = line_text();
    if (t.size() >= 2 && t[t.size() - 2] == 'L') t[t.size() - 2] = '\0';
    push_new(PyLong_FromString(t.c_str(), nullptr, 0));
  }
  void load_float() {
    std::string t = line_text();
    char* end = nullptr;
    const double v = PyOS_string_to_double(t.c_str(), &end, PyExc_OverflowError);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (*end != '\n' && *end != '\0') refuse("could not convert string to float");
    push_new(PyFloat_FromDouble(v));
  }
  const char* span(uint64_t len) {
    if (len > n_ - i_) refuse("pickle data was truncated");
    const char* at = reinterpret_cast<const char*>(p_ + i_);
    i_ += static_cast<size_t>(len);
    return at;
  }

  // ---- cost
  void charge(size_t bytes) {
    spent_ += bytes;
    if (spent_ > budget_) refuse("the objects of a platform reply would outgrow its own size");
    work(bytes, 2);  // what making them takes, besides
  }
  // Time: `units` of work about to be done.
  void work(double units) {
    worked_ += units;
    if (worked_ > work_budget_) refuse("decoding the platform reply would take longer than its size allows");
  }
  template <class T>
  void work(T count, double per) {
    work(static_cast<double>(count) * per);
  }

  // ---- nesting
  static bool container(PyObject* o) {
    return PyTuple_CheckExact(o) || PyList_CheckExact(o) || PyDict_CheckExact(o) || PySet_CheckExact(o) ||
           PyFrozenSet_CheckExact(o);
  }
  Shape shape_of(PyObject* o) {
    if (!container(o)) return {0, 1};
    if (!shapes_.empty())
      if (auto it = shapes_.find(o); it != shapes_.end()) return it->second;
    return {1, PyTuple_CheckExact(o) ? 1 + static_cast<double>(PyTuple_GET_SIZE(o)) : 1};
  }
  // Records that `c` now holds items as deep as `inner` levels (and, for a tuple, weighs `weight`).
  void nest(PyObject* c, uint32_t inner, double weight = 1) {
    if (inner + 1 > kMaxDepth) refuse("a platform reply nests its values too deep");
    // Printing or comparing such a tuple walks every item met, shared ones again: as costly in
    // time as hashing it, and in memory a pointer's worth an item at least.
    if (weight > work_budget_ || weight * sizeof(PyObject*) > static_cast<double>(budget_))
      refuse("a platform reply shares one value too often inside a tuple");
    if (inner == 0) return;
    auto [at, fresh] = shapes_.try_emplace(c, Shape{inner + 1, weight});
    if (fresh) {
      charge(64);
      shaped_keep_.push_back(pyhost::borrow(c));
    } else {
      at->second.depth = std::max(at->second.depth, inner + 1);
    }
  }
  // An item going into the container `c`.
  void nest_item(PyObject* c, PyObject* item) {
    if (container(item)) nest(c, shape_of(item).depth);
  }
  // Hashing `key` (a dict key or set item) costs what its hash visits.
  // Hashing `key` costs what its hash visits (a big number its digits); a key whose hash
  // others in the same dict or set share (numbers and tuples of them hash predictably) costs a
  // comparison with each of them. `into` names the container (an odd number for one not made yet).
  void hash_cost(PyObject* key, uintptr_t into = 0) {
    if (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key) || is_node(key)) return;
    const double weight = PyTuple_CheckExact(key) ? shape_of(key).weight
                          : PyLong_CheckExact(key) ? 1 + static_cast<double>(_PyLong_NumBits(key)) / 64
                                                   : 1;
    work(weight * 8);
    if (!into) return;
    const Py_hash_t h = PyObject_Hash(key);
    if (h == -1) {
      PyErr_Clear();  // the container's own insertion raises it
      return;
    }
    const uint64_t met = ++same_hash_[{into, h}];
    if (met > 1) work(static_cast<double>(met) * weight * 40);
  }
  static uintptr_t id_of(PyObject* c) { return reinterpret_cast<uintptr_t>(c); }
  uintptr_t fresh_id() { return (++fresh_ << 1) | 1; }
  struct PairHash {
    size_t operator()(const std::pair<uintptr_t, Py_hash_t>& k) const {
      return std::hash<uintptr_t>()(k.first) * 31 + std::hash<Py_hash_t>()(k.second);
    }
  };
  std::unordered_map<std::pair<uintptr_t, Py_hash_t>, uint64_t, PairHash> same_hash_;
  uintptr_t fresh_ = 0;
  bool hashable(PyObject* o) {
    hash_cost(o);
    return hashable_unweighed(o);
  }

  // What a made object costs: an array its bytes; a pandas object a share per item, since
  // some constructors copy (codes narrowed, values validated); lazy ranges nothing.
  py::object charged(py::object o) {
    PyObject* p = o.ptr();
    if (is_node(p) || PyRange_Check(p) || PySlice_Check(p)) {
      charge(64);
      return o;
    }
    if (PyBytes_Check(p) || PyUnicode_Check(p) || PyByteArray_Check(p)) {
      charge(64 + static_cast<size_t>(length(p)));
      return o;
    }
    if (!st_.lib) {  // no numpy or pandas object can have been made yet
      charge(256 + 16 * size_or_zero(p));
      return o;
    }
    Lib& L = *st_.lib;  // numpy's C interface is ready from here on
    if (PyArray_Check(p)) {
      charge(128 + static_cast<size_t>(PyArray_NBYTES(reinterpret_cast<PyArrayObject*>(p))));
    } else if (exact_type(p, L.RangeIndex)) {
      charge(64);
    } else if (exact_type(p, L.DataFrame)) {
      charge(1024 + 16 * static_cast<size_t>(length(pyhost::getattr(p, "columns"_id).ptr())));
    } else if (exact_type(p, L.MultiIndex)) {
      charge(1024 + 16 * static_cast<size_t>(length(p)) * static_cast<size_t>(length(pyhost::getattr(p, "levels"_id).ptr())));
    } else {
      charge(256 + 16 * size_or_zero(p));
    }
    return o;
  }
  // An object's length, 0 when it has none or refuses it; asked only of types that have a
  // length, since a refusal builds an exception and its message.
  static size_t size_or_zero(PyObject* p) {
    PyTypeObject* t = Py_TYPE(p);
    if (!(t->tp_as_sequence && t->tp_as_sequence->sq_length) && !(t->tp_as_mapping && t->tp_as_mapping->mp_length))
      return 0;
    const Py_ssize_t k = PyObject_Size(p);
    if (k < 0) PyErr_Clear();
    return static_cast<size_t>(std::max<Py_ssize_t>(k, 0));
  }

  // ---- stack
  void push(py::object o) { stack_.push_back(std::move(o)); }
  void push_new(PyObject* o) { push(pyhost::steal(o)); }
  py::object pop() {
    if (stack_.size() <= floor()) refuse("unpickling stack underflow");
    py::object o = std::move(stack_.back());
    stack_.pop_back();
    return o;
  }
  py::object& top() {
    if (stack_.size() <= floor()) refuse("unpickling stack underflow");
    return stack_.back();
  }
  size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  size_t pop_mark() {
    if (marks_.empty()) refuse("could not find MARK");
    const size_t at = marks_.back();
    marks_.pop_back();
    return at;
  }

  // What may go into a container or out to the caller: a finished object, never a name or
  // an instance still waiting for its state (nor a tuple holding one).
  void settle(py::object& o) {
    if (Node* nd = as_node(o.ptr())) {
      if (nd->stage == 2) {
        o = pyhost::borrow(nd->value);
      } else if (nd->stage == 0 && (rule(nd->kind).roles & kValue)) {
        o = lib().NA;  // the one name that is a value
      } else if (nd->stage == 1 && nd->kind == kMaskedDtype) {
        o = finish(nd, pyhost::call(pyhost::getattr(lib().pd, nd->info)));
      } else {
        refuse(nd->stage == 0 ? "a class or function named by a platform reply is forbidden as a value"
                              : "an object of a platform reply is used before its state is set");
      }
    } else if (!tainted_.empty() && tainted_.count(o.ptr())) {
      refuse("a class or function named by a platform reply is forbidden as a value");
    }
  }
  // pandas caches the index class of a nullable dtype in the dtype's dict (`_cache`), which the
  // dtype pickles: that class may stand there, as an entry of a dict that only such a dtype's
  // state takes (and drops, the cache being derived).
  bool cached_class(PyObject* key, PyObject* value) {
    if (Node* nd = as_node(value)) return nd->stage == 0 && nd->kind == kIndex && text_is(key, "index_class");
    return !tainted_.empty() && PyDict_CheckExact(value) && tainted_.count(value) && text_is(key, "_cache");
  }
  // An entry going into `dict`.
  void settle_entry(py::object& k, py::object& v, PyObject* dict) {
    settle(k);
    if (cached_class(k.ptr(), v.ptr())) taint(dict);
    else settle(v);
  }
  void taint(PyObject* o) {
    if (tainted_.insert(o).second) tainted_keep_.push_back(pyhost::borrow(o));
  }
  py::object finish(Node* nd, py::object value) {
    nd->stage = 2;
    Py_XSETREF(nd->value, Py_NewRef(value.ptr()));
    return value;
  }
  py::object make_tuple(size_t from) {
    const Py_ssize_t k = static_cast<Py_ssize_t>(stack_.size() - from);
    charge(k ? 56 + 8 * static_cast<size_t>(k) : 0);
    PyObject* t = PyTuple_New(k);
    if (!t) throw py::error_already_set();
    py::object tuple = pyhost::steal(t);
    bool holds_name = false;
    for (Py_ssize_t j = 0; j < k; ++j) {
      py::object& o = stack_[from + static_cast<size_t>(j)];
      if (Node* nd = as_node(o.ptr())) {
        if (nd->stage == 2) o = pyhost::borrow(nd->value);
        else holds_name = true;
      } else if (!tainted_.empty() && tainted_.count(o.ptr())) {
        holds_name = true;
      }
      PyTuple_SET_ITEM(t, j, o.release().ptr());
    }
    stack_.resize(from);
    if (holds_name) taint(t);
    uint32_t inner = 0;
    double weight = 1;
    for (Py_ssize_t j = 0; j < k; ++j) {
      const Shape sh = shape_of(PyTuple_GET_ITEM(t, j));
      inner = std::max(inner, sh.depth);
      weight += PyTuple_CheckExact(PyTuple_GET_ITEM(t, j)) ? sh.weight : 1;
    }
    nest(t, inner, weight);
    return tuple;
  }

  // ---- memo: slots below memo_.size() are all filled; any others are kept sparse. MEMOIZE
  // stores at the number of filled slots, as the host unpickler does, whatever holes PUT left.
  void put(uint64_t idx) {
    py::object& o = top();
    if (idx < memo_.size()) {
      memo_[idx] = o;
    } else if (idx == memo_.size()) {
      if (sparse_.erase(idx) == 0) ++filled_;
      memo_.push_back(o);
      // Slots filled earlier out of order join the dense run.
      for (auto it = sparse_.find(memo_.size()); it != sparse_.end(); it = sparse_.find(memo_.size())) {
        memo_.push_back(std::move(it->second));
        sparse_.erase(it);
      }
    } else if (idx < n_) {
      charge(64);
      auto [at, fresh] = sparse_.try_emplace(idx, o);
      if (fresh) ++filled_;
      else at->second = o;
    } else {
      refuse("a memo index beyond the platform reply's own size is refused");
    }
  }
  void get(uint64_t idx) {
    if (idx < memo_.size()) return push(memo_[idx]);
    auto it = sparse_.find(idx);
    if (it == sparse_.end()) refuse("Memo value not found");
    push(it->second);
  }

  // ---- constructors
  Kind kind_of(const std::string& module, std::string name) {
    const std::string m = canonical_module(module, proto_);
    if (proto_ < 3 && module == "__builtin__" && name == "xrange") name = "range";
    if (outer_) {
      if ((m == "_codecs" && name == "encode") || (m == "builtins" && name == "bytes"))
        return m == "_codecs" ? kEncode : kBytes;
    } else {
      auto it = name_table().find(m + "\n" + name);
      if (it != name_table().end()) return it->second;
    }
    refuse(st_.forbidden(py::str(module), py::str(name)));
  }
  void push_global(const std::string& module, const std::string& name) {
    const Kind k = kind_of(module, name);
    PyObject* info = nullptr;
    py::object text;
    if (k == kOffset || k == kMaskedDtype) {
      text = py::str(name);
      info = text.ptr();
    }
    push(charged(make_node(k, 0, info)));
  }
  void load_collection(Op op);
  void load_appends();
  void load_setitems(Op op);
  void load_additems();
  void load_obj(Op op);
  py::object reduce(py::handle callee, PyObject* args);
  py::object newobj(py::handle cls, PyObject* args, PyObject* kwargs);
  py::object build(py::handle obj, py::object state);
  py::object plain_call(Node* nd, PyObject* args);
  py::object dtype_state(Node* nd, PyObject* state, bool compare = true);
  py::object array_state(PyObject* state, bool masked, bool records);
  py::object checked_dtype(PyObject* d, bool allow_object);
  Py_ssize_t shape_count(PyObject* shape);
  py::object zone(PyObject* key, bool cached);
  py::object block_manager(PyObject* args);
  py::object new_index(int maker, PyObject* args);
  py::object backed_state(Node* nd, PyObject* state);
  void check_cache(const py::object& made, PyObject* cache);
  py::object backed_parts(long cls, PyObject* dtype, PyObject* values, const char* bad);
  static long cls_of(Node* nd) { return PyLong_AsLong(nd->info); }
  py::object check_bound(py::object made);
  bool keeps_to(PyObject* data, PyObject* freq, bool dates);

  Lib& lib() { return library(st_); }
  // numpy reads a dtype's type when it is called, whether a state follows or not: a type never
  // given its state is read at the end as numpy would read it (the others were read when built).
  void unbuilt_dtypes() {
    for (const py::object& o : named_dtypes_) {
      Node* nd = as_node(o.ptr());
      if (nd->stage != 1) continue;
      PyObject* t = PyObject_CallFunctionObjArgs(lib().dtype.ptr(), nd->info, Py_False, Py_True, nullptr);
      if (!t) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        refuse(kLie);
      }
      Py_DECREF(t);
    }
  }
  py::object make_node(int kind, int stage, PyObject* info = nullptr) {
    return new_node(st_.node_type.ptr(), kind, stage, info);
  }

  State& st_;
  const unsigned char* p_;
  size_t n_;
  size_t i_ = 0;
  int proto_ = 0;  // as PROTO last set it; Python 2's module names are read only below 3
  bool outer_;
  Py_ssize_t bound_;
  size_t budget_;
  size_t spent_ = 0;
  double work_budget_;
  double worked_ = 0;
  std::unordered_map<PyObject*, Shape> shapes_;  // nested containers only
  std::vector<py::object> named_dtypes_;         // numpy dtypes named, built or not
  std::vector<py::object> shaped_keep_;          // kept alive so that an address is not reused
  std::vector<py::object> stack_;
  std::vector<size_t> marks_;
  std::vector<py::object> memo_;
  std::unordered_map<uint64_t, py::object> sparse_;
  uint64_t filled_ = 0;  // memo slots filled
  std::unordered_set<PyObject*> tainted_;
  std::vector<py::object> tainted_keep_;
};

Py_ssize_t Machine::shape_count(PyObject* shape) {
  if (!PyTuple_CheckExact(shape) || PyTuple_GET_SIZE(shape) > 32) refuse("a numpy shape must be a tuple of sizes");
  Py_ssize_t total = 1;
  for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(shape); ++j) {
    const long long d = to_ll(item(shape, j), "a numpy shape must be a tuple of sizes");
    if (d < 0 || d > bound_) refuse(kTooBig);
    if (total != 0 && d != 0 && total > bound_ / d) refuse(kTooBig);
    total *= static_cast<Py_ssize_t>(d);
  }
  return total;
}

// A dtype made here (the only way a reply gets one); objects only as numpy's plain object type.
py::object Machine::checked_dtype(PyObject* d, bool allow_object) {
  if (!is_instance(d, lib().dtype)) refuse("a numpy array needs a numpy dtype in a platform reply");
  py::object h = pyhost::getattr(d, "hasobject"_id);
  if (PyObject_IsTrue(h.ptr())) {
    if (!allow_object || !text_is(pyhost::getattr(d, "kind"_id).ptr(), "O") ||
        pyhost::getattr(d, "fields"_id).ptr() != Py_None)
      refuse("raw bytes read as a numpy dtype holding objects are refused in a platform reply");
  }
  return pyhost::borrow(d);
}

// Whether a pickled state is the very one numpy writes: part for part of the same type, as
// numpy's parser refuses a float where it reads an int (1.0 == 1 for Python's equality).
int same_state(PyObject* a, PyObject* b, int depth = 0) {
  if (Py_TYPE(a) != Py_TYPE(b) || depth > 8) return 0;
  if (PyTuple_CheckExact(a)) {
    if (PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return 0;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(a); ++j)
      if (int r = same_state(PyTuple_GET_ITEM(a, j), PyTuple_GET_ITEM(b, j), depth + 1); r != 1) return r;
    return 1;
  }
  if (PyDict_CheckExact(a)) {
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return 0;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a, &pos, &k, &v)) {
      PyObject* w = PyDict_GetItemWithError(b, k);
      if (!w) return PyErr_Occurred() ? -1 : 0;
      if (int r = same_state(v, w, depth + 1); r != 1) return r;
    }
    return 1;
  }
  return PyObject_RichCompareBool(a, b, Py_EQ);
}

// numpy applies a dtype's pickled state unchecked; the dtype is built here from its parts
// instead, and the state must be the very one numpy writes for what was built.
py::object Machine::dtype_state(Node* nd, PyObject* state, bool compare) {
  if (!PyTuple_CheckExact(state) || (PyTuple_GET_SIZE(state) != 8 && PyTuple_GET_SIZE(state) != 9)) refuse(kLie);
  const std::string ts = utf8(nd->info);
  PyObject* bo = item(state, 1);
  if (!PyUnicode_CheckExact(bo) || PyUnicode_GET_LENGTH(bo) != 1) refuse(kLie);
  const Py_UCS4 order = PyUnicode_READ_CHAR(bo, 0);
  if (order != '<' && order != '>' && order != '|' && order != '=') refuse(kLie);
  PyObject *sub = item(state, 2), *names = item(state, 3), *fields = item(state, 4);
  const bool timelike = ts[0] == 'M' || ts[0] == 'm';
  std::string text = (order == '<' || order == '>') ? std::string(1, static_cast<char>(order)) + ts : ts;
  if (timelike) {
    PyObject* meta = PyTuple_GET_SIZE(state) == 9 ? item(state, 8) : nullptr;
    if (!meta || !PyTuple_CheckExact(meta) || PyTuple_GET_SIZE(meta) != 2 || item(meta, 0) != Py_None) refuse(kLie);
    PyObject* unit = item(meta, 1);
    if (!PyTuple_CheckExact(unit) || PyTuple_GET_SIZE(unit) != 4 || !PyBytes_CheckExact(item(unit, 0))) refuse(kLie);
    const std::string u(PyBytes_AS_STRING(item(unit, 0)), static_cast<size_t>(PyBytes_GET_SIZE(item(unit, 0))));
    const long long count = to_ll(item(unit, 1), kLie);
    if (u.empty() || u.size() > 7 || count < 1 || count > 1'000'000) refuse(kLie);
    for (char c : u)
      if (!std::isalpha(static_cast<unsigned char>(c))) refuse(kLie);
    if (u != "generic") text += "[" + (count > 1 ? std::to_string(count) : std::string()) + u + "]";
  } else if (PyTuple_GET_SIZE(state) == 9 && item(state, 8) != Py_None) {
    refuse("a numpy dtype with metadata is refused in a platform reply");
  }
  py::object made;
  PyObject* built = nullptr;
  std::string plain_key;
  if (names != Py_None) {
    // A structure of plain fields, each inside the item: numpy's own check of an offset
    // wraps for offsets near 2**31, so the bounds are checked here first.
    if (!PyTuple_CheckExact(names) || !PyDict_CheckExact(fields) || timelike) refuse(kLie);
    const long long elsize = to_ll(item(state, 5), kLie);
    if (elsize < 0 || elsize > bound_) refuse(kLie);
    const Py_ssize_t k = PyTuple_GET_SIZE(names);
    work(k, 5000);  // each field checked, then numpy's own pass over them
    py::list formats, offsets, titles;
    bool titled = false;
    for (Py_ssize_t j = 0; j < k; ++j) {
      PyObject* name = item(names, j);
      PyObject* f = PyUnicode_CheckExact(name) ? PyDict_GetItemWithError(fields, name) : nullptr;
      if (!f || !PyTuple_CheckExact(f) || PyTuple_GET_SIZE(f) < 2 || PyTuple_GET_SIZE(f) > 3) {
        PyErr_Clear();
        refuse(kLie);
      }
      py::object field = checked_dtype(item(f, 0), false);
      const long long at = to_ll(item(f, 1), kLie);
      const long long size = to_ll(pyhost::getattr(field, "itemsize"_id).ptr(), kLie);
      if (at < 0 || size < 0 || at > elsize || size > elsize - at) refuse(kLie);
      formats.append(field);
      offsets.append(pyhost::borrow(item(f, 1)));
      PyObject* title = PyTuple_GET_SIZE(f) == 3 ? item(f, 2) : Py_None;
      if (title != Py_None && !PyUnicode_CheckExact(title)) refuse(kLie);
      titled = titled || title != Py_None;
      titles.append(pyhost::borrow(title));
    }
    py::dict spec;
    spec["names"] = pyhost::borrow(names);
    spec["formats"] = formats;
    spec["offsets"] = offsets;
    spec["itemsize"] = pyhost::borrow(item(state, 5));
    if (titled) spec["titles"] = titles;
    const long long flags = to_ll(item(state, 7), kLie);
    built = PyObject_CallFunctionObjArgs(lib().dtype.ptr(), spec.ptr(), (flags & 0x80) ? Py_True : Py_False, nullptr);
  } else if (sub != Py_None) {
    if (!PyTuple_CheckExact(sub) || PyTuple_GET_SIZE(sub) != 2) refuse(kLie);
    py::object base = checked_dtype(item(sub, 0), false);
    // The subarray fills the item exactly: numpy writes it so, and reads it so.
    const Py_ssize_t count = shape_count(item(sub, 1));
    const long long base_size = to_ll(pyhost::getattr(base, "itemsize"_id).ptr(), kLie);
    if (static_cast<long double>(count) * base_size != static_cast<long double>(to_ll(item(state, 5), kLie))) refuse(kLie);
    py::object pair = py::make_tuple(base, pyhost::borrow(item(sub, 1)));
    built = PyObject_CallOneArg(lib().dtype.ptr(), pair.ptr());
  } else {
    if (fields != Py_None) refuse(kLie);
    // What numpy builds and writes for a plain dtype depends only on these (the type text's
    // length first: reply texts may hold any character).
    plain_key = std::to_string(nd->kind) + ":" + std::to_string(ts.size()) + ":" + ts + text;
    auto at = st_.plain_dtypes.find(plain_key);
    if (at != st_.plain_dtypes.end()) {
      State::Checked known = at->second;  // a copy: the comparison may run Python
      const int same = compare ? same_state(state, known.state.ptr()) : 1;
      if (same < 0) throw py::error_already_set();
      if (!same) refuse(kLie);
      return known.made;
    }
    py::object t = py::str(text);
    built = PyObject_CallOneArg(lib().dtype.ptr(), t.ptr());
  }
  if (!built) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    refuse(kLie);
  }
  made = pyhost::steal(built);
  py::object reduced = pyhost::call_method(made, "__reduce__"_id);
  if (!PyTuple_Check(reduced.ptr()) || PyTuple_GET_SIZE(reduced.ptr()) < 3) refuse(kLie);
  // numpy keeps the named type under a structure's fields (a structured int8 is not a plain
  // structure), so the type named must be the one numpy names for what was built.
  PyObject* named = PyTuple_Check(item(reduced.ptr(), 1)) ? item(item(reduced.ptr(), 1), 0) : nullptr;
  if (!named || !PyUnicode_CheckExact(named) || (nd->kind == kDtype ? utf8(named) != ts : utf8(named)[0] != 'V'))
    refuse(kLie);
  const int same = compare ? same_state(state, item(reduced.ptr(), 2)) : 1;
  if (same < 0) throw py::error_already_set();
  if (!same) refuse(kLie);
  checked_dtype(made.ptr(), true);
  if (!plain_key.empty()) {
    if (st_.plain_dtypes.size() >= State::kPlainDtypes) st_.plain_dtypes.clear();
    st_.plain_dtypes[plain_key] = State::Checked{made, pyhost::borrow(item(reduced.ptr(), 2))};
  }
  return made;
}

// An array's state: (1, shape, dtype, fortran, data) whose data is exactly what the shape
// and dtype need; for a masked array also the mask and fill value.
py::object Machine::array_state(PyObject* state, bool masked, bool records) {
  const Py_ssize_t want = masked ? 7 : 5;
  if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) != want) refuse("a numpy array state has the wrong shape");
  if (to_ll(item(state, 0), "a numpy array state has the wrong version") != 1)
    refuse("a numpy array state has the wrong version");
  const Py_ssize_t count = shape_count(item(state, 1));
  py::object dt = checked_dtype(item(state, 2), true);
  if (!PyBool_Check(item(state, 3))) refuse("a numpy array state has the wrong shape");
  PyObject* data = item(state, 4);
  if (PyObject_IsTrue(pyhost::getattr(dt, "hasobject"_id).ptr())) {
    if (!PyList_CheckExact(data) || PyList_GET_SIZE(data) != count)
      refuse("an object array's items must match its shape in a platform reply");
  } else {
    const long long itemsize = to_ll(pyhost::getattr(dt, "itemsize"_id).ptr(), "bad itemsize");
    if (!PyBytes_CheckExact(data) || itemsize < 0 ||
        static_cast<long double>(PyBytes_GET_SIZE(data)) != static_cast<long double>(count) * itemsize)
      refuse("an array's bytes must match its shape and dtype in a platform reply");
    check_text_units(dt.ptr(), PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data));
  }
  if (!masked) {
    py::object arr = pyhost::call(lib().reconstruct, records ? lib().recarray : lib().ndarray, lib().zero_shape, lib().byte_code);
    py::object clean = py::make_tuple(1, pyhost::borrow(item(state, 1)), dt, pyhost::borrow(item(state, 3)),
                                      pyhost::borrow(data));
    pyhost::call_method(arr, "__setstate__"_id, clean);
    return arr;
  }
  if (pyhost::getattr(dt, "names"_id).ptr() != Py_None) refuse("a masked structured array is refused in a platform reply");
  PyObject *mask = item(state, 5), *fill = item(state, 6);
  if (!PyBytes_CheckExact(mask) || PyBytes_GET_SIZE(mask) != count)
    refuse("a masked array's mask must match its shape in a platform reply");
  if (fill != Py_None && (!exact_type(fill, lib().ndarray) || length(pyhost::getattr(fill, "shape"_id).ptr()) != 0))
    refuse("a masked array's fill value must be a numpy scalar array");
  py::object arr = pyhost::call(lib().ma_reconstruct, lib().masked_array, lib().ndarray, lib().zero_shape, lib().byte_code);
  py::object clean = py::make_tuple(1, pyhost::borrow(item(state, 1)), dt, pyhost::borrow(item(state, 3)),
                                    pyhost::borrow(data), pyhost::borrow(mask), pyhost::borrow(fill));
  pyhost::call_method(arr, "__setstate__"_id, clean);
  return arr;
}

// A time zone by its IANA name, one of those the host knows, never a path.
py::object Machine::zone(PyObject* key, bool cached) {
  PyObject* known = zone_names(st_).ptr();
  if (!PyUnicode_CheckExact(key) || PyUnicode_GET_LENGTH(key) > 64) refuse("a time zone is named by its IANA name");
  const int in = PySet_Contains(known, key);
  if (in < 0) throw py::error_already_set();
  if (!in && !text_is(key, "UTC")) refuse("a time zone is named by its IANA name");
  if (cached) return pyhost::call(lib().ZoneInfo, key);
  return pyhost::call_method(lib().ZoneInfo, "no_cache"_id, key);
}

py::object Machine::check_bound(py::object made) {
  if (PyRange_Check(made.ptr()) && length(made.ptr()) > bound_) refuse(kTooBig);
  return made;
}

// The plain-data kinds: each takes only the arguments its pickled form has.
py::object Machine::plain_call(Node* nd, PyObject* args) {
  const Py_ssize_t k = PyTuple_GET_SIZE(args);
  auto a = [&](Py_ssize_t j) { return item(args, j); };
  switch (nd->kind) {
    case kSet:
    case kFrozenSet: {
      want_args(args, 0, 1, "a set is made only from the items a platform reply holds");
      if (k == 1 && !PyList_CheckExact(a(0)) && !PyTuple_CheckExact(a(0)))
        refuse("a set is made only from the items a platform reply holds");
      if (k == 1 && tainted_.count(a(0))) refuse("a class or function named by a platform reply is forbidden as a value");
      uint32_t inner = 0;
      if (k == 1) {
        PyObject* seq = a(0);
        const Py_ssize_t len = PySequence_Fast_GET_SIZE(seq);
        work(len, 60);
        const uintptr_t into = fresh_id();
        for (Py_ssize_t j = 0; j < len; ++j) {
          PyObject* x = PySequence_Fast_GET_ITEM(seq, j);
          hash_cost(x, into);
          if (container(x)) inner = std::max(inner, shape_of(x).depth);
        }
      }
      py::object made = pyhost::steal(nd->kind == kSet ? PySet_New(k ? a(0) : nullptr) : PyFrozenSet_New(k ? a(0) : nullptr));
      nest(made.ptr(), inner);
      return made;
    }
    case kComplex:
      want_args(args, 0, 2, "a complex number is made from two numbers");
      for (Py_ssize_t j = 0; j < k; ++j)
        if (!PyFloat_CheckExact(a(j)) && !exact_int(a(j))) refuse("a complex number is made from two numbers");
      return pyhost::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyComplex_Type), args, nullptr));
    case kByteArray: {
      const bool ok = k == 0 || (k == 1 && PyBytes_CheckExact(a(0))) ||
                      (k == 2 && PyUnicode_CheckExact(a(0)) && (text_is(a(1), "latin-1") || text_is(a(1), "latin1")));
      if (!ok) refuse("a bytearray is made only from the bytes a platform reply holds");
      return pyhost::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyByteArray_Type), args, nullptr));
    }
    case kSlice: {
      want_args(args, 1, 3, "a slice is made of numbers");
      for (Py_ssize_t j = 0; j < k; ++j) {
        if (a(j) == Py_None) continue;
        const long long v = to_ll(a(j), "a slice is made of numbers");
        if (v > bound_ || v < -bound_) refuse(kTooBig);
      }
      return pyhost::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PySlice_Type), args, nullptr));
    }
    case kRange: {
      want_args(args, 1, 3, "a range is made of numbers");
      for (Py_ssize_t j = 0; j < k; ++j) to_ll(a(j), "a range is made of numbers");
      return check_bound(pyhost::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyRange_Type), args, nullptr)));
    }
    case kEncode:
      if (k != 2 || !PyUnicode_CheckExact(a(0)) || !(text_is(a(1), "latin1") || text_is(a(1), "latin-1")))
        refuse("only latin-1 text may be encoded in a platform reply");
      return pyhost::steal(PyUnicode_AsLatin1String(a(0)));
    case kBytes:
      if (k != 0) refuse("only empty bytes are made by a call in a platform reply");
      return pyhost::steal(PyBytes_FromStringAndSize(nullptr, 0));
    case kOrderedDict:
      if (k != 0) refuse("an ordered dict is filled by its items");
      return pyhost::call(st_.ordered_dict);
    case kDate:
    case kDateTime:
    case kTime: {
      // The pickled form: the packed bytes, and a time zone for a time or datetime.
      want_args(args, 1, nd->kind == kDate ? 1 : 2, "a date is made from its packed bytes");
      if (!PyBytes_CheckExact(a(0)) || PyBytes_GET_SIZE(a(0)) > 10 ||
          (k == 2 && a(1) != Py_None && !PyTZInfo_Check(a(1))))
        refuse("a date is made from its packed bytes");
      PyObject* cls = nd->kind == kDate ? reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType)
                      : nd->kind == kTime ? reinterpret_cast<PyObject*>(PyDateTimeAPI->TimeType)
                                          : reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType);
      py::object made = pyhost::steal(PyObject_Call(cls, args, nullptr));
      // The host takes the packed bytes checking only the month (or hour); a field out of its
      // range makes a value that raises when compared or printed.
      PyObject* v = made.ptr();
      if (nd->kind != kTime && !valid_date(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)))
        refuse("a date's packed bytes hold a day that does not exist");
      const bool clock = nd->kind == kTime ? PyDateTime_TIME_GET_HOUR(v) < 24 && PyDateTime_TIME_GET_MINUTE(v) < 60 &&
                                                 PyDateTime_TIME_GET_SECOND(v) < 60 && PyDateTime_TIME_GET_MICROSECOND(v) < 1000000
                         : nd->kind == kDateTime ? PyDateTime_DATE_GET_HOUR(v) < 24 && PyDateTime_DATE_GET_MINUTE(v) < 60 &&
                                                       PyDateTime_DATE_GET_SECOND(v) < 60 && PyDateTime_DATE_GET_MICROSECOND(v) < 1000000
                                                 : true;
      if (!clock) refuse("a time's packed bytes hold a time that does not exist");
      return made;
    }
    case kTimeDelta:
      want_args(args, 0, 3, "a timedelta is made of numbers");
      for (Py_ssize_t j = 0; j < k; ++j) to_ll(a(j), "a timedelta is made of numbers");
      return pyhost::steal(PyObject_Call(reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType), args, nullptr));
    case kTimeZone:
      want_args(args, 1, 2, "a fixed time zone is made of an offset and a name");
      if (!PyDelta_CheckExact(a(0)) || (k == 2 && !PyUnicode_CheckExact(a(1))))
        refuse("a fixed time zone is made of an offset and a name");
      return pyhost::steal(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(PyDateTime_TimeZone_UTC)), args, nullptr));
    case kDecimal:
      if (k != 1 || !PyUnicode_CheckExact(a(0))) refuse("a decimal is made from its text");
      return pyhost::call(decimal_type(st_), a(0));
    case kZoneInfoUnpickle:
      if (k != 2) refuse("a time zone is named by its IANA name");
    {
      // The host reads the flag as an unsigned byte, keeping the low 8 bits of any number.
      if (!PyLong_Check(a(1))) refuse("a time zone is named by its IANA name");
      const unsigned long flag = PyLong_AsUnsignedLongMask(a(1));
      if (flag == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
      return zone(a(0), (flag & 0xff) != 0);
    }
    case kTzFileUnpickle: {
      // dateutil's form carries the zone's data inline; it is read as the IANA name it carries.
      if (k != 4 || !is_node(a(0)) || as_node(a(0))->kind != kTzFile || as_node(a(0))->stage != 0)
        refuse("a dateutil time zone is read only by its IANA name");
      py::object made = zone(a(1), true);
      // Its data must be the very data dateutil holds for that name here: data that differs
      // would give other offsets than the zone returned, or fail when pickle.loads' value is used.
      PyObject* data = a(3);
      if (!PyTuple_CheckExact(data) || PyTuple_GET_SIZE(data) != 6 || (a(2) != Py_None && !PyUnicode_CheckExact(a(2))))
        refuse("a dateutil time zone carries its data");
      for (Py_ssize_t j = 0; j < 5; ++j) work(length(item(data, j)), 50);
      py::object own = pyhost::call(lib().gettz, a(1));
      if (!exact_type(own.ptr(), lib().tzfile)) refuse("a dateutil time zone's data must be what its name holds");
      py::object reduced = pyhost::call_method(own, "__reduce_ex__"_id, py::none());
      PyObject* parts = PyTuple_CheckExact(reduced.ptr()) ? item(reduced.ptr(), 1) : nullptr;
      const int same = parts && PyTuple_CheckExact(parts) ? PyObject_RichCompareBool(item(parts, 3), data, Py_EQ) : 0;
      if (same < 0) throw py::error_already_set();
      if (!same) refuse("a dateutil time zone's data must be what its name holds");
      return made;
    }
    case kTzUtc:
      if (k != 0) refuse("a UTC zone takes nothing");
      return pyhost::call(lib().tzutc);
    case kTzOffset: {
      if (k != 2 || (a(0) != Py_None && !PyUnicode_CheckExact(a(0))) || (!PyDelta_CheckExact(a(1)) && !exact_int(a(1))))
        refuse("a fixed dateutil zone is made of a name and an offset");
      return pyhost::call(lib().tzoffset, a(0), a(1));
    }
    case kPytzZone:
      if (k < 1) refuse("a time zone is named by its IANA name");
      return zone(a(0), true);
    case kPytzUtc:
      return lib().utc;
    default:
      refuse("a call of this kind is refused in a platform reply");
  }
}

// What REDUCE, and OBJ / INST with arguments, do: the callee's kind picks the constructor.
py::object Machine::reduce(py::handle callee, PyObject* args) {
  Node* nd = as_node(callee.ptr());
  if (!nd || nd->stage != 0) refuse("only a named kind is called in a platform reply");
  if (!PyTuple_CheckExact(args)) refuse("call arguments must be a tuple");
  const Rule& r = rule(nd->kind);
  if (!(r.roles & kCalled)) refuse("a class or function of this kind is not called in a platform reply");
  // Plain data (and the outer layer's byte string) needs no library.
  if (outer_ || r.plain) return plain_call(nd, args);
  const Py_ssize_t k = PyTuple_GET_SIZE(args);
  auto a = [&](Py_ssize_t j) { return item(args, j); };
  auto kind_at = [&](Py_ssize_t j) {
    Node* x = as_node(a(j));
    return x && x->stage == 0 ? x->kind : kNone;
  };
  Lib& L = lib();
  switch (nd->kind) {
    case kReconstructor:
      // copyreg._reconstructor(cls, object, None): an empty instance, as NEWOBJ makes.
      if (k != 3 || kind_at(1) != kObject || a(2) != Py_None) refuse("only a plain instance may be reconstructed in a platform reply");
      return newobj(a(0), PyTuple_New(0), nullptr);
    case kGetAttr:
      if (k != 2 || kind_at(0) != kZoneInfo || !text_is(a(1), "_unpickle")) refuse("getattr is refused in a platform reply");
      return make_node(kZoneInfoUnpickle, 0);
    case kDtype: {
      if (k == 3 && kind_at(0) == kRecord && a(1) == Py_False && a(2) == Py_True)
        return make_node(kRecord, 1, py::str("V").ptr());
      // Only the form numpy writes, (text, False, True): without its copy flag numpy hands out its
      // shared dtype of that type, and the state that follows is then ignored.
      if (k != 3 || !PyUnicode_CheckExact(a(0)) || a(1) != Py_False || a(2) != Py_True)
        refuse("a numpy dtype is named only by its text in a platform reply");
      const Py_ssize_t len = PyUnicode_GET_LENGTH(a(0));
      if (len < 1 || len > 12 || !PyUnicode_IS_ASCII(a(0))) refuse("a numpy dtype is named only by its text in a platform reply");
      const std::string text = utf8(a(0));
      const char* s = text.c_str();
      if (!std::isalpha(static_cast<unsigned char>(s[0])) && s[0] != '?') refuse(kLie);
      for (Py_ssize_t j = 1; j < len; ++j)
        if (!std::isdigit(static_cast<unsigned char>(s[j]))) refuse(kLie);
      if (s[0] == 'T') refuse("numpy's variable-width string dtype is refused in a platform reply");
      py::object made = make_node(kDtype, 1, a(0));
      named_dtypes_.push_back(made);  // numpy reads the type when called: see unbuilt_dtypes
      return made;
    }
    case kReconstruct:
      if (k != 3 || (kind_at(0) != kNdarray && kind_at(0) != kRecArray) ||
          !zero_shape(a(1)) || !PyBytes_CheckExact(a(2)) || !PyObject_RichCompareBool(a(2), L.byte_code.ptr(), Py_EQ))
        refuse("only an empty numpy array may be reconstructed in a platform reply");
      return make_node(kReconstruct, 1, kind_at(0) == kRecArray ? Py_True : Py_False);
    case kMaReconstruct: {
      if (k != 4 || kind_at(0) != kMaskedArray || kind_at(1) != kNdarray ||
          !zero_shape(a(2)) ||
          !(text_is(a(3), "b") || (PyBytes_CheckExact(a(3)) && PyObject_RichCompareBool(a(3), L.byte_code.ptr(), Py_EQ))))
        refuse("only an empty masked array may be reconstructed in a platform reply");
      return make_node(kMaReconstruct, 1);
    }
    case kMaskedConstant:
      if (k != 0) refuse("the masked constant takes nothing");
      return L.masked;
    case kScalar: {
      if (k != 2) refuse("a numpy scalar is made of its dtype and bytes");
      py::object dt = checked_dtype(a(0), false);
      const long long itemsize = to_ll(pyhost::getattr(dt, "itemsize"_id).ptr(), "bad itemsize");
      if (!PyBytes_CheckExact(a(1)) || PyBytes_GET_SIZE(a(1)) != itemsize)
        refuse("a numpy scalar's bytes must match its dtype in a platform reply");
      check_text_units(dt.ptr(), PyBytes_AS_STRING(a(1)), PyBytes_GET_SIZE(a(1)));
      return pyhost::call(L.scalar, dt, a(1));
    }
    case kFromBuffer: {
      if (k != 4 && k != 5) refuse("an array from a buffer takes its buffer, dtype, shape and order");
      py::object dt = checked_dtype(a(1), false);
      const Py_ssize_t count = shape_count(a(2));
      const long long itemsize = to_ll(pyhost::getattr(dt, "itemsize"_id).ptr(), "bad itemsize");
      PyObject* buf = a(0);
      const Py_ssize_t size = PyByteArray_CheckExact(buf) ? PyByteArray_GET_SIZE(buf)
                              : PyBytes_CheckExact(buf)   ? PyBytes_GET_SIZE(buf)
                                                          : -1;
      if (size < 0 || static_cast<long double>(size) != static_cast<long double>(count) * itemsize)
        refuse("an array's bytes must match its shape and dtype in a platform reply");
      check_text_units(dt.ptr(), PyByteArray_CheckExact(buf) ? PyByteArray_AS_STRING(buf) : PyBytes_AS_STRING(buf), size);
      if (!(text_is(a(3), "C") || text_is(a(3), "F") || text_is(a(3), "K"))) refuse("an array's order is C, F or K");
      if (k == 5 && a(4) != Py_None) {
        // A permutation of the axes.
        const Py_ssize_t nd_ = PyTuple_GET_SIZE(a(2));
        if (!PyTuple_CheckExact(a(4)) || PyTuple_GET_SIZE(a(4)) != nd_) refuse("an axis order must permute the axes");
        std::vector<char> seen(static_cast<size_t>(nd_), 0);
        for (Py_ssize_t j = 0; j < nd_; ++j) {
          const long long ax = to_ll(item(a(4), j), "an axis order must permute the axes");
          if (ax < 0 || ax >= nd_ || seen[static_cast<size_t>(ax)]) refuse("an axis order must permute the axes");
          seen[static_cast<size_t>(ax)] = 1;
        }
      }
      return pyhost::steal(PyObject_Call(L.frombuffer.ptr(), args, nullptr));
    }
    case kUnpickleBlock: {
      // Kept aside for the block manager, which checks where its blocks go.
      if (k != 3 || to_ll(a(2), "a frame block has two dimensions") != 2) refuse("a frame block has two dimensions");
      PyObject* values = a(0);
      const bool plain = exact_type(values, L.ndarray);
      if (!plain && !is_instance(values, L.ExtensionArray)) refuse("a frame block holds an array");
      PyObject* place = a(1);
      if (PySlice_Check(place)) {
        auto* sl = reinterpret_cast<PySliceObject*>(place);
        for (PyObject* v : {sl->start, sl->stop, sl->step})
          if (v != Py_None) {
            const long long x = to_ll(v, "a block placement is made of numbers");
            if (x < 0 || x > bound_) refuse(kTooBig);
          }
        if (sl->step == Py_None || to_ll(sl->step, "") == 0) {
          if (sl->step != Py_None) refuse("a block placement steps forward");
        }
        // pandas places the block when it is read, used or not, and refuses an open end
        if (sl->stop == Py_None) refuse("a block placement has an end");
      } else if (!exact_type(place, L.ndarray)) {
        refuse("a block placement is a slice or an array of positions");
      }
      return make_node(kUnpickleBlock, 1, args);
    }
    case kBlockManager:
      return block_manager(args);
    case kNewIndex:
    case kNewDatetimeIndex:
    case kNewTimedeltaIndex:
    case kNewIntervalIndex:
      return new_index(nd->kind, args);
    case kNDArrayBacked: {
      const int cls = kind_at(0);
      if (k != 3 || !(cls == kStringArray || cls == kDatetimeArray || cls == kTimedeltaArray || cls == kPeriodArray ||
                      cls == kCategorical) || a(2) != Py_None)
        refuse("only a known pandas array may be reconstructed in a platform reply");
      const long long ck = to_ll(a(1), "a pandas array checksum is a number");
      if (ck != 0x4f1061f && ck != 0xb63b53e && ck != 0xd555cb8) refuse("a pandas array checksum is not known");
      py::object c = py::int_(cls);
      return make_node(kNDArrayBacked, 1, c.ptr());
    }
    case kIntervalMixin:
      if (k != 3 || kind_at(0) != kIntervalArray || to_ll(a(1), "") != 238750788 || a(2) != Py_None)
        refuse("only an interval array may be reconstructed in a platform reply");
      return make_node(kIntervalMixin, 1);
    case kStringDtype: {
      if (k < 1 || k > 2 || !text_is(a(0), "python")) refuse("only the python string storage is known");
      PyObject* na = k == 2 ? a(1) : Py_None;
      const bool is_na = is_node(na) && as_node(na)->kind == kNA;
      if (k == 2 && !is_na && !(PyFloat_CheckExact(na) && std::isnan(PyFloat_AS_DOUBLE(na)))) refuse("a string dtype's missing value is NA or NaN");
      if (k == 1) return pyhost::call(L.StringDtype, a(0));
      const pyhost::Kw& kw = st_.na_value;
      return pyhost::call_kw(L.StringDtype, kw, a(0), is_na ? L.NA.ptr() : na);
    }
    case kPeriodDtype:
      if (k != 1 || !(PyUnicode_CheckExact(a(0)) || is_instance(a(0), L.BaseOffset)) ||
          (PyUnicode_CheckExact(a(0)) && PyUnicode_GET_LENGTH(a(0)) > 32))
        refuse("a period dtype is named by its frequency");
      return pyhost::call(L.PeriodDtype, a(0));
    case kUnpickleTimestamp: {
      if (k != 4) refuse("a timestamp is made of its value, zone and unit");
      to_ll(a(0), "a timestamp value is a 64-bit number");
      if (a(1) != Py_None && !is_instance(a(1), L.BaseOffset)) refuse("a timestamp's frequency is an offset");
      if (a(2) != Py_None && !PyTZInfo_Check(a(2))) refuse("a timestamp's zone is a time zone");
      const long long reso = to_ll(a(3), "a timestamp unit is a number");
      if (reso < 7 || reso > 10) refuse("a timestamp unit is s, ms, us or ns");
      return pyhost::call(L.unpickle_timestamp, a(0), a(1), a(2), a(3));
    }
    case kUnpickleTimedelta: {
      if (k != 2) refuse("a timedelta is made of its value and unit");
      to_ll(a(0), "a timedelta value is a 64-bit number");
      const long long reso = to_ll(a(1), "a timedelta unit is a number");
      if (reso < 7 || reso > 10) refuse("a timedelta unit is s, ms, us or ns");
      return pyhost::call(L.timedelta_unpickle, a(0), a(1));
    }
    case kUnpickleNaT:
      return L.NaT;
    case kPeriod:
      if (k != 3 || a(0) != Py_None || !is_instance(a(1), L.BaseOffset)) refuse("a period is made of its offset and ordinal");
      to_ll(a(2), "a period ordinal is a number");
      return pyhost::call(L.Period, a(0), a(1), a(2));
    case kInterval: {
      if (k != 3 || !(text_is(a(2), "left") || text_is(a(2), "right") || text_is(a(2), "both") || text_is(a(2), "neither")))
        refuse("an interval is made of two ends and a side");
      for (Py_ssize_t j = 0; j < 2; ++j)
        if (!exact_int(a(j)) && !PyFloat_CheckExact(a(j)) && !is_instance(a(j), L.Timestamp) &&
            !is_instance(a(j), L.Timedelta))
          refuse("an interval's ends are numbers or times");
      return pyhost::call(L.Interval, a(0), a(1), a(2));
    }
    case kOffset: {
      for (Py_ssize_t j = 0; j < k; ++j) {
        if (a(j) == Py_None || PyBool_Check(a(j)) || PyDelta_Check(a(j))) continue;
        // A variation's name (FY5253), and the opening hours of BusinessHour: times of day.
        if (PyUnicode_CheckExact(a(j)) && PyUnicode_GET_LENGTH(a(j)) <= 16) continue;
        if (PyTuple_CheckExact(a(j)) && PyTuple_GET_SIZE(a(j)) >= 1 && PyTuple_GET_SIZE(a(j)) <= 24) {
          for (Py_ssize_t t = 0; t < PyTuple_GET_SIZE(a(j)); ++t)
            if (!PyTime_CheckExact(item(a(j), t))) refuse("business hours are times of day");
          continue;
        }
        const long long v = to_ll(a(j), "a date offset is made of small numbers");
        if (v > 1'000'000 || v < -1'000'000) refuse("a date offset is made of small numbers");
      }
      return pyhost::steal(PyObject_Call(pyhost::getattr(L.offsets, nd->info).ptr(), args, nullptr));
    }
    default:
      return plain_call(nd, args);
  }
}

// What NEWOBJ does (and NEWOBJ_EX without keywords, OBJ / INST without arguments): an empty
// instance of a class whose state must follow.
py::object Machine::newobj(py::handle cls, PyObject* args, PyObject* kwargs) {
  py::object own_args = pyhost::steal(args);  // newobj takes the reference
  Node* nd = as_node(cls.ptr());
  if (!nd || nd->stage != 0) refuse("NEWOBJ class argument isn't a named class");
  if (!PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) != 0 || (kwargs && (!PyDict_CheckExact(kwargs) || PyDict_GET_SIZE(kwargs))))
    refuse("an instance of a platform reply is made empty, then given its state");
  if (!(rule(nd->kind).roles & kEmpty)) refuse("an instance of this class is refused in a platform reply");
  return make_node(nd->kind, 1, nd->info);
}

py::object Machine::block_manager(PyObject* args) {
  Lib& L = lib();
  const char* bad = "a frame's blocks must cover its columns exactly once";
  if (PyTuple_GET_SIZE(args) != 2 || !PyTuple_CheckExact(item(args, 0)) || !PyList_CheckExact(item(args, 1)) ||
      PyList_GET_SIZE(item(args, 1)) != 2)
    refuse("a block manager is made of its blocks and two axes");
  PyObject* axes = item(args, 1);
  for (Py_ssize_t j = 0; j < 2; ++j)
    if (!is_instance(PyList_GET_ITEM(axes, j), L.Index)) refuse("a frame's axes are indexes");
  const Py_ssize_t ncols = length(PyList_GET_ITEM(axes, 0)), nrows = length(PyList_GET_ITEM(axes, 1));
  if (ncols > bound_ || nrows > bound_) refuse(kTooBig);
  std::vector<char> seen(static_cast<size_t>(ncols), 0);
  PyObject* specs = item(args, 0);
  py::tuple blocks(PyTuple_GET_SIZE(specs));
  for (Py_ssize_t b = 0; b < PyTuple_GET_SIZE(specs); ++b) {
    Node* spec = as_node(item(specs, b));
    if (!spec || spec->kind != kUnpickleBlock || spec->stage != 1) refuse("a frame holds blocks");
    PyObject* values = item(spec->info, 0);
    PyObject* place = item(spec->info, 1);
    py::object shape = pyhost::getattr(values, "shape"_id);
    const Py_ssize_t dims = PyTuple_GET_SIZE(shape.ptr());
    Py_ssize_t width;
    if (dims == 2) {
      width = to_ll(item(shape.ptr(), 0), bad);
      if (to_ll(item(shape.ptr(), 1), bad) != nrows) refuse(bad);
    } else if (dims == 1) {
      width = 1;
      if (to_ll(item(shape.ptr(), 0), bad) != nrows) refuse(bad);
    } else {
      refuse(bad);
    }
    std::vector<long long> locs;
    if (PySlice_Check(place)) {
      auto* sl = reinterpret_cast<PySliceObject*>(place);
      const long long start = sl->start == Py_None ? 0 : to_ll(sl->start, bad);
      const long long stop = to_ll(sl->stop, bad);
      const long long step = sl->step == Py_None ? 1 : to_ll(sl->step, bad);
      if (step <= 0) refuse(bad);
      for (long long c = start; c < stop && static_cast<Py_ssize_t>(locs.size()) <= width; c += step) locs.push_back(c);
    } else {
      if (!text_is(pyhost::getattr(pyhost::getattr(place, "dtype"_id), "kind"_id).ptr(), "i") ||
          length(pyhost::getattr(place, "shape"_id).ptr()) != 1 || length(place) != width)
        refuse(bad);
      py::object list = pyhost::call_method(place, "tolist"_id);
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list.ptr()); ++j) locs.push_back(to_ll(PyList_GET_ITEM(list.ptr(), j), bad));
    }
    if (static_cast<Py_ssize_t>(locs.size()) != width) refuse(bad);
    for (long long c : locs) {
      if (c < 0 || c >= ncols || seen[static_cast<size_t>(c)]) refuse(bad);
      seen[static_cast<size_t>(c)] = 1;
    }
    PyObject* blk = PyObject_CallObject(L.unpickle_block.ptr(), spec->info);
    if (!blk) throw py::error_already_set();
    PyTuple_SET_ITEM(blocks.ptr(), b, blk);
  }
  for (char s : seen)
    if (!s) refuse(bad);
  return pyhost::call(L.BlockManager, blocks, pyhost::borrow(axes));
}

// The index family: each kind from exactly the parts it pickles, through its public form.
py::object Machine::new_index(int maker, PyObject* args) {
  Lib& L = lib();
  const char* bad = "an index is made of its known parts only";
  if (PyTuple_GET_SIZE(args) != 2 || !PyDict_CheckExact(item(args, 1))) refuse(bad);
  Node* cls = as_node(item(args, 0));
  if (!cls || cls->stage != 0) refuse(bad);
  // Each class with the reconstructor pandas pickles it with (the datetime and timedelta ones
  // also through the generic one): another pairing reads the keys another way.
  const bool own = maker == kNewIntervalIndex   ? cls->kind == kIntervalIndex
                   : maker == kNewDatetimeIndex  ? cls->kind == kDatetimeIndex
                   : maker == kNewTimedeltaIndex ? cls->kind == kTimedeltaIndex
                                                 : cls->kind != kIntervalIndex;
  if (!own) refuse(bad);
  PyObject* d = item(args, 1);
  PyObject* name = key(d, "name"_id);
  if (name && !hashable(name)) refuse("an index name must be hashable");
  py::object nm = pyhost::borrow(name ? name : Py_None);
  const pyhost::Kw& name_kw = st_.name;
  auto one_dim = [&](PyObject* v, const py::object& type) {
    if (!v || !is_instance(v, type) || length(pyhost::getattr(v, "shape"_id).ptr()) != 1) refuse(bad);
    return pyhost::borrow(v);
  };
  switch (cls->kind) {
    case kIndex: {
      only_keys(d, {"data", "name"}, bad);
      PyObject* data = key(d, "data"_id);
      if (!data || !(exact_type(data, L.ndarray) || is_instance(data, L.ExtensionArray)) ||
          length(pyhost::getattr(data, "shape"_id).ptr()) != 1)
        refuse(bad);
      py::dict clean;
      clean["data"] = pyhost::borrow(data);
      clean["name"] = nm;
      return pyhost::call(L.new_Index, L.Index, clean);
    }
    case kRangeIndex: {
      only_keys(d, {"name", "start", "stop", "step"}, bad);
      long long v[3] = {0, 0, 1};
      const char* names[3] = {"start", "stop", "step"};
      bool given[3] = {false, false, false};
      for (int j = 0; j < 3; ++j)
        if (PyObject* x = key(d, names[j])) v[j] = to_ll(x, bad), given[j] = true;
      // As RangeIndex reads them: nothing is an error, a start alone is the stop.
      if (!given[0] && !given[1] && !given[2]) refuse(bad);
      if (!given[1]) v[1] = v[0], v[0] = 0;
      if (v[2] == 0) refuse(bad);
      py::object r = check_bound(pyhost::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "LLL", v[0], v[1], v[2])));
      const pyhost::Kw& kw = st_.name;
      return pyhost::call_kw(L.RangeIndex, kw, py::int_(v[0]), py::int_(v[1]), py::int_(v[2]), nm);
    }
    case kCategoricalIndex:
      only_keys(d, {"data", "name"}, bad);
      return pyhost::call_kw(L.CategoricalIndex, name_kw, one_dim(key(d, "data"_id), L.Categorical), nm);
    case kPeriodIndex:
      only_keys(d, {"data", "name"}, bad);
      return pyhost::call_kw(L.PeriodIndex, name_kw, one_dim(key(d, "data"_id), L.PeriodArray), nm);
    case kMultiIndex: {
      only_keys(d, {"levels", "codes", "sortorder", "names"}, bad);
      PyObject *levels = key(d, "levels"_id), *codes = key(d, "codes"_id), *sortorder = key(d, "sortorder"_id),
               *names = key(d, "names"_id);
      if (!levels || !codes || !PyList_CheckExact(levels) || !PyList_CheckExact(codes)) refuse(bad);
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(levels); ++j)
        if (!is_instance(PyList_GET_ITEM(levels, j), L.Index)) refuse(bad);
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(codes); ++j) {
        PyObject* c = PyList_GET_ITEM(codes, j);
        if (!exact_type(c, L.ndarray) || !text_is(pyhost::getattr(pyhost::getattr(c, "dtype"_id), "kind"_id).ptr(), "i"))
          refuse(bad);
      }
      if (sortorder && sortorder != Py_None) to_ll(sortorder, bad);
      if (names && !PyList_CheckExact(names)) refuse(bad);
      const pyhost::Kw& kw = st_.multi;
      return pyhost::call_kw(L.MultiIndex, kw, pyhost::borrow(levels), pyhost::borrow(codes),
                             pyhost::borrow(sortorder ? sortorder : Py_None), pyhost::borrow(names ? names : Py_None),
                             py::bool_(true));
    }
    case kDatetimeIndex:
    case kTimedeltaIndex: {
      only_keys(d, {"data", "name", "freq"}, bad);
      const bool dt = cls->kind == kDatetimeIndex;
      py::object data = one_dim(key(d, "data"_id), dt ? L.DatetimeArray : L.TimedeltaArray);
      PyObject* freq = key(d, "freq"_id);
      if (freq && freq != Py_None && !is_instance(freq, L.BaseOffset)) refuse(bad);
      if (!freq || freq == Py_None || keeps_to(data.ptr(), freq, dt)) {
        // Checked values and no frequency to validate: pandas' own loader pairs them as they are.
        py::dict clean;
        clean["data"] = data;
        clean["name"] = nm;
        clean["freq"] = pyhost::borrow(freq ? freq : Py_None);
        return pyhost::call(dt ? L.new_DatetimeIndex : L.new_TimedeltaIndex, dt ? L.DatetimeIndex : L.TimedeltaIndex, clean);
      }
      const pyhost::Kw& kw = st_.freq_name;
      return pyhost::call_kw(dt ? L.DatetimeIndex : L.TimedeltaIndex, kw, data, pyhost::borrow(freq), nm);
    }
    case kIntervalIndex: {
      only_keys(d, {"left", "right", "closed", "name"}, bad);
      py::object left = one_dim(key(d, "left"_id), L.Index), right = one_dim(key(d, "right"_id), L.Index);
      PyObject* closed = key(d, "closed"_id);
      if (!closed || !PyUnicode_CheckExact(closed)) refuse(bad);
      const pyhost::Kw& kw = st_.closed_name;
      return pyhost::call_kw(pyhost::getattr(L.IntervalIndex, "from_arrays"_id), kw, left, right, pyhost::borrow(closed), nm);
    }
    default:
      refuse(bad);
  }
}

// Whether datetime-like values keep to `freq`, told in bulk (pandas' constructor regenerates a
// calendar range in Python, ~20 us a value): a fixed step (a Tick) by its ends; a calendar
// offset by shifting all the values but the last one step at once, in wall time as pandas' own
// check does. Values that keep to no frequency are refused; false sends a fixed step that is
// not regular to the validating constructor, which checks it with numpy.
bool Machine::keeps_to(PyObject* data, PyObject* freq, bool dates) {
  Lib& L = lib();
  const Py_ssize_t n = length(data);
  if (is_instance(freq, L.Tick) || !dates) {
    if (regular(L, data, freq)) return true;
    work(n, 200);  // the constructor makes the range with numpy
    return false;
  }
  if (n == 0) return true;
  work(n, 200);
  py::object wall = pyhost::borrow(data);
  if (pyhost::getattr(data, "tz"_id).ptr() != Py_None) wall = pyhost::call_method(data, "tz_localize"_id, Py_None);
  py::object raw = pyhost::getattr(wall, "_ndarray"_id);
  auto* a = reinterpret_cast<PyArrayObject*>(raw.ptr());
  if (!PyArray_Check(raw.ptr()) || PyArray_NDIM(a) != 1 || PyArray_ITEMSIZE(a) != 8 || !PyArray_IS_C_CONTIGUOUS(a) ||
      !PyArray_ISNOTSWAPPED(a) || !PyArray_ISALIGNED(a)) {
    work(n, 40000);  // the constructor regenerates the range
    return false;
  }
  const auto* v = reinterpret_cast<const int64_t*>(PyArray_DATA(a));
  for (Py_ssize_t j = 0; j < n; ++j)
    if (v[j] == INT64_MIN) refuse("an index with a missing value keeps to no frequency");
  const char* off = "an index's values do not keep to its frequency";
  py::object first = pyhost::steal(PySequence_GetItem(wall.ptr(), 0));
  py::object head = pyhost::steal(PySequence_GetSlice(raw.ptr(), 0, n - 1));
  PyObject* next = PyObject_CallMethodOneArg(freq, pyhost::id<"_add_datetime_ndarray">().ptr(), head.ptr());
  if (next) {
    py::object shifted = pyhost::steal(next);
    auto* b = reinterpret_cast<PyArrayObject*>(next);
    if (PyArray_Check(next) && PyArray_NDIM(b) == 1 && PyArray_DIM(b, 0) == n - 1 && PyArray_IS_C_CONTIGUOUS(b) &&
        PyArray_ISNOTSWAPPED(b) && (PyArray_DESCR(b)->type_num == NPY_INT64 ||
                                    PyArray_EquivTypes(PyArray_DESCR(a), PyArray_DESCR(b)))) {
      if (!pyhost::truthy(pyhost::call_method(freq, "is_on_offset"_id, first)) ||
          std::memcmp(PyArray_DATA(b), v + 1, static_cast<size_t>(n - 1) * 8) != 0)
        refuse(off);
      return true;
    }
  } else if (PyErr_ExceptionMatches(PyExc_NotImplementedError)) {
    PyErr_Clear();
  } else {
    throw py::error_already_set();
  }
  // An offset without a vectorized form (BusinessHour, Easter, WeekOfMonth, ...) goes to the
  // validating constructor, as pandas checks it: values whose inferred frequency is the
  // offset's own name pass at once, others against a range regenerated in Python, charged
  // what that costs (~35 us a value).
  py::object inferred = pyhost::getattr(data, "_inferred_freq_str"_id);
  const int named = PyObject_RichCompareBool(inferred.ptr(), pyhost::getattr(freq, "freqstr"_id).ptr(), Py_EQ);
  if (named < 0) throw py::error_already_set();
  if (!named) work(n, 40000);
  return false;
}

// The NDArrayBacked family: the dtype and the array must agree before pandas pairs them.
py::object Machine::backed_state(Node* nd, PyObject* state) {
  const char* bad = "a pandas array's dtype and values must agree in a platform reply";
  if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) < 2 || PyTuple_GET_SIZE(state) > 3) refuse(bad);
  PyObject *dtype = item(state, 0), *values = item(state, 1);
  PyObject* readonly = nullptr;
  if (PyTuple_GET_SIZE(state) == 3) {
    only_keys(item(state, 2), {"_cache", "_readonly"}, bad);
    readonly = key(item(state, 2), "_readonly"_id);
    if (readonly && !PyBool_Check(readonly)) refuse(bad);
  }
  py::object made = backed_parts(cls_of(nd), dtype, values, bad);
  if (PyTuple_GET_SIZE(state) == 3)
    if (PyObject* cache = key(item(state, 2), "_cache"_id)) check_cache(made, cache);
  if (readonly) pyhost::setattr(made, "_readonly"_id, readonly);
  return made;
}

// pandas reads a cached attribute from `_cache` before it computes one, and the host keeps the
// sender's cache: a cache is taken only where each entry is what the made object computes.
void Machine::check_cache(const py::object& made, PyObject* cache) {
  const char* bad = "a cached attribute must be what the object computes in a platform reply";
  static constexpr const char* kCached[] = {"dtype", "unit", "_creso", "_can_hold_na", "numpy_dtype", "kind", "itemsize",
                                            "index_class", "is_signed_integer", "is_unsigned_integer"};
  if (!PyDict_CheckExact(cache)) refuse(bad);
  py::object entries = pyhost::steal(PyDict_Items(cache));
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(entries.ptr()); ++j) {
    PyObject* k = item(PyList_GET_ITEM(entries.ptr(), j), 0);
    PyObject* v = item(PyList_GET_ITEM(entries.ptr(), j), 1);
    bool known = false;
    for (const char* name : kCached) known = known || (PyUnicode_CheckExact(k) && text_is(k, name));
    if (!known) refuse(bad);
    py::object mine = pyhost::getattr(made, k);
    if (Node* nd = as_node(v)) {  // pandas' own index class, named
      if (nd->stage != 0 || nd->kind != kIndex || mine.ptr() != lib().Index.ptr()) refuse(bad);
      continue;
    }
    const int same = Py_TYPE(v) == Py_TYPE(mine.ptr()) ? PyObject_RichCompareBool(v, mine.ptr(), Py_EQ) : 0;
    if (same < 0) PyErr_Clear();
    if (same != 1) refuse(bad);
    if (is_instance(v, lib().dtype) &&
        PyObject_RichCompareBool(pyhost::getattr(v, "str"_id).ptr(), pyhost::getattr(mine, "str"_id).ptr(), Py_EQ) != 1)
      refuse(bad);
  }
}

py::object Machine::backed_parts(long cls, PyObject* dtype, PyObject* values, const char* bad) {
  Lib& L = lib();
  if (!exact_type(values, L.ndarray)) refuse(bad);
  const Py_ssize_t dims = length(pyhost::getattr(values, "shape"_id).ptr());
  py::object vdt = pyhost::getattr(values, "dtype"_id);
  auto unit_of = [&](const py::object& dt) {
    py::object s = pyhost::getattr(dt, "str"_id);  // e.g. '<M8[ns]'
    const std::string t = utf8(s.ptr());
    return t.size() > 4 && t[0] == '<' ? t.substr(1) : std::string();
  };
  auto internal = [&](PyObject* cls_obj) {
    py::object arr = pyhost::call(L.ndbacked, cls_obj, py::int_(0x4f1061f), py::none());
    pyhost::call_method(arr, "__setstate__"_id, py::make_tuple(pyhost::borrow(dtype), pyhost::borrow(values)));
    return arr;
  };
  switch (cls) {
    case kStringArray: {
      if (!is_instance(dtype, L.StringDtype) || !text_is(pyhost::getattr(dtype, "storage"_id).ptr(), "python") || dims != 1 ||
          !text_is(pyhost::getattr(vdt, "kind"_id).ptr(), "O"))
        refuse(bad);
      // Texts and the dtype's own missing value are what pandas itself stores: those pair as
      // they are. Anything else the host would keep as it is, and fail on in use (a None under
      // a NaN-valued dtype), where the constructor would mend it: refused.
      if (!only_texts(values, pyhost::getattr(dtype, "na_value"_id).ptr())) refuse(bad);
      return internal(L.StringArray.ptr());
    }
    case kDatetimeArray:
    case kTimedeltaArray: {
      const bool dt = cls == kDatetimeArray;
      if (dims < 1 || dims > 2) refuse(bad);
      const std::string u = unit_of(vdt);
      const char want = dt ? 'M' : 'm';
      if (u.size() < 3 || u[0] != want || !(u == std::string(1, want) + "8[s]" || u == std::string(1, want) + "8[ms]" ||
                                           u == std::string(1, want) + "8[us]" || u == std::string(1, want) + "8[ns]"))
        refuse(bad);
      if (dt && is_instance(dtype, L.DatetimeTZDtype)) {
        py::object unit = pyhost::getattr(dtype, "unit"_id);
        if ("M8[" + utf8(unit.ptr()) + "]" != u) refuse(bad);
      } else {
        if (!is_instance(dtype, L.dtype) || PyObject_RichCompareBool(dtype, vdt.ptr(), Py_EQ) != 1) refuse(bad);
      }
      return internal((dt ? L.DatetimeArray : L.TimedeltaArray).ptr());
    }
    case kPeriodArray: {
      if (!is_instance(dtype, L.PeriodDtype) || dims < 1 || dims > 2) refuse(bad);
      const std::string s = utf8(pyhost::getattr(vdt, "str"_id).ptr());
      if (s != "<i8") refuse(bad);
      return internal(L.PeriodArray.ptr());
    }
    case kCategorical: {
      if (!is_instance(dtype, L.CategoricalDtype) || dims != 1 || !text_is(pyhost::getattr(vdt, "kind"_id).ptr(), "i"))
        refuse(bad);
      // Codes within the categories pair as they are; anything else meets from_codes' own check.
      PyObject* cats = pyhost::getattr(dtype, "categories"_id).ptr();
      if (cats != Py_None && codes_within(values, length(cats))) return internal(L.Categorical.ptr());
      const pyhost::Kw& kw = st_.dtype;
      return pyhost::call_kw(pyhost::getattr(L.Categorical, "from_codes"_id), kw, pyhost::borrow(values), pyhost::borrow(dtype));
    }
    default:
      refuse(bad);
  }
}

// What BUILD does: only an instance waiting for its state takes one, and only the state its
// kind writes.
py::object Machine::build(py::handle obj, py::object state) {
  Node* nd = as_node(obj.ptr());
  if (!nd || nd->stage != 1 || !(rule(nd->kind).roles & (kEmpty | kStated)))
    refuse("a state is given only to an instance a platform reply made empty");
  PyObject* s = state.ptr();
  Lib& L = lib();
  auto entry = [&](auto name) { return PyDict_CheckExact(s) ? key(s, name) : nullptr; };
  switch (nd->kind) {
    case kDtype:
      return finish(nd, dtype_state(nd, s));
    case kRecord: {
      // numpy's record dtype: a structure whose items read as records.
      if (!PyTuple_CheckExact(s) || PyTuple_GET_SIZE(s) < 8 || item(s, 3) == Py_None) refuse(kLie);
      py::object plain = dtype_state(nd, s, false);
      py::object made = pyhost::call(L.dtype, py::make_tuple(L.record, plain));
      py::object reduced = pyhost::call_method(made, "__reduce__"_id);
      if (same_state(s, item(reduced.ptr(), 2)) != 1) refuse(kLie);
      return finish(nd, made);
    }
    case kReconstruct:
      return finish(nd, array_state(s, false, nd->info == Py_True));
    case kMaReconstruct:
      return finish(nd, array_state(s, true, false));
    case kNDArrayBacked:
      return finish(nd, backed_state(nd, s));
    case kIntervalMixin: {
      const char* bad = "an interval array is made of its two ends and dtype";
      if (!PyTuple_CheckExact(s) || PyTuple_GET_SIZE(s) != 1) refuse(bad);
      PyObject* d = item(s, 0);
      only_keys(d, {"_left", "_right", "_dtype"}, bad);
      PyObject *left = key(d, "_left"_id), *right = key(d, "_right"_id), *dtype = key(d, "_dtype"_id);
      if (!left || !right || !dtype || !is_instance(dtype, L.IntervalDtype)) refuse(bad);
      for (PyObject* v : {left, right})
        if (!(exact_type(v, L.ndarray) || is_instance(v, L.ExtensionArray)) || length(pyhost::getattr(v, "shape"_id).ptr()) != 1)
          refuse(bad);
      const pyhost::Kw& kw = st_.closed_dtype;
      return finish(nd, pyhost::call_kw(pyhost::getattr(L.IntervalArray, "from_arrays"_id), kw, left, right,
                                        pyhost::getattr(dtype, "closed"_id), dtype));
    }
    case kIntegerArray:
    case kFloatingArray:
    case kBooleanArray: {
      const char* bad = "a masked pandas array is made of its data and mask";
      only_keys(s, {"_data", "_mask", "_dtype", "_cache", "_readonly"}, bad);
      PyObject *data = entry("_data"_id), *mask = entry("_mask"_id), *readonly = entry("_readonly"_id);
      if (!data || !mask || !exact_type(data, L.ndarray) || !exact_type(mask, L.ndarray) ||
          PyArray_NDIM(reinterpret_cast<PyArrayObject*>(data)) != 1 || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(mask)) != 1)
        refuse(bad);
      if (readonly && !PyBool_Check(readonly)) refuse(bad);
      const py::object& cls = nd->kind == kIntegerArray ? L.IntegerArray : nd->kind == kFloatingArray ? L.FloatingArray : L.BooleanArray;
      py::object made = pyhost::call(cls, data, mask);
      if (readonly) pyhost::setattr(made, "_readonly"_id, readonly);
      // pandas keeps the sender's dtype as given: it must be the one the array has
      if (PyObject* dtype = entry("_dtype"_id)) {
        py::object own = pyhost::getattr(made, "dtype"_id);
        if (Py_TYPE(dtype) != Py_TYPE(own.ptr()) || PyObject_RichCompareBool(dtype, own.ptr(), Py_EQ) != 1) {
          PyErr_Clear();
          refuse(bad);
        }
      }
      if (PyObject* cache = entry("_cache"_id)) check_cache(made, cache);
      return finish(nd, made);
    }
    case kMaskedDtype:
    {  // The dtype's dict holds at most pandas' cache of derived values.
      if (s != Py_None) only_keys(s, {"_cache"}, "a pandas dtype takes no state");
      py::object made = pyhost::call(pyhost::getattr(L.pd, nd->info));
      if (PyObject* cache = entry("_cache"_id)) check_cache(made, cache);
      return finish(nd, made);
    }
    case kCategoricalDtype: {
      const char* bad = "a categorical dtype is made of its categories and order";
      only_keys(s, {"categories", "ordered", "_ordered"}, bad);
      PyObject* cats = entry("categories"_id);
      PyObject* ordered = entry("ordered"_id) ? entry("ordered"_id) : entry("_ordered"_id);
      if (cats && cats != Py_None && !is_instance(cats, L.Index)) refuse(bad);
      if (ordered && ordered != Py_None && !PyBool_Check(ordered)) refuse(bad);
      if (cats && cats != Py_None) work(length(cats), 400);  // a pass that hashes every category
      if (cats && cats != Py_None && !exact_type(cats, L.CategoricalIndex) && unique_categories(cats)) {
        // Unique categories without a missing value: what the constructor checks, then pairs.
        py::dict clean;
        clean["categories"] = pyhost::borrow(cats);
        clean["ordered"] = pyhost::borrow(ordered ? ordered : Py_False);
        py::object made = pyhost::call_method(L.CategoricalDtype, "__new__"_id, L.CategoricalDtype);
        pyhost::call_method(made, "__setstate__"_id, clean);
        return finish(nd, made);
      }
      return finish(nd, pyhost::call(L.CategoricalDtype, cats ? cats : Py_None, ordered ? ordered : Py_False));
    }
    case kDatetimeTZDtype: {
      const char* bad = "a zoned datetime dtype is made of its unit and zone";
      only_keys(s, {"unit", "tz"}, bad);
      PyObject *unit = entry("unit"_id), *tz = entry("tz"_id);
      if (!unit || !tz || !(text_is(unit, "s") || text_is(unit, "ms") || text_is(unit, "us") || text_is(unit, "ns")) ||
          !PyTZInfo_Check(tz))
        refuse(bad);
      return finish(nd, pyhost::call(L.DatetimeTZDtype, unit, tz));
    }
    case kIntervalDtype: {
      const char* bad = "an interval dtype is made of its subtype and side";
      only_keys(s, {"subtype", "closed"}, bad);
      PyObject *sub = entry("subtype"_id), *closed = entry("closed"_id);
      if (!sub || !closed || !PyUnicode_CheckExact(closed)) refuse(bad);
      if (sub != Py_None) checked_dtype(sub, false);
      return finish(nd, pyhost::call(L.IntervalDtype, sub, closed));
    }
    case kDataFrame:
    case kSeries: {
      const bool frame = nd->kind == kDataFrame;
      const char* bad = frame ? "a frame's state holds its blocks, attributes and flags only"
                              : "a series' state holds its block, name, attributes and flags only";
      if (frame) only_keys(s, {"_mgr", "_typ", "_metadata", "attrs", "_attrs", "_flags"}, bad);
      else only_keys(s, {"_mgr", "_typ", "_metadata", "attrs", "_attrs", "_flags", "_name"}, bad);
      PyObject* mgr = entry("_mgr"_id);
      if (!mgr || !exact_type(mgr, frame ? L.BlockManager : L.SingleBlockManager)) refuse(bad);
      py::dict clean;
      clean["_mgr"] = pyhost::borrow(mgr);
      clean["_typ"] = py::str(frame ? "dataframe" : "series");
      // pandas takes a state only with its `_typ`, merges `_metadata` into the class's list
      // (names it then copies between objects), and leaves a series without `_name` unnamed
      // and broken: the state must hold its kind, and no name beyond the class's own.
      PyObject* t = entry("_typ"_id);
      if (!t || !text_is(t, frame ? "dataframe" : "series")) refuse(bad);
      if (PyObject* meta = entry("_metadata"_id)) {
        if (!PyList_CheckExact(meta)) refuse(bad);
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(meta); ++j)
          if (frame || !(text_is(PyList_GET_ITEM(meta, j), "_name") || text_is(PyList_GET_ITEM(meta, j), "name")))
            refuse(bad);  // older pandas wrote a series' as ['name']
        clean["_metadata"] = py::list(pyhost::borrow(meta));
      }
      for (const char* a : {"attrs", "_attrs"})
        if (PyObject* v = entry(a)) {
          if (!PyDict_CheckExact(v)) refuse(bad);
          clean[a] = pyhost::borrow(v);
        }
      if (PyObject* f = entry("_flags"_id)) {
        only_keys(f, {"allows_duplicate_labels"}, bad);
        PyObject* allow = key(f, "allows_duplicate_labels"_id);
        if (allow && !PyBool_Check(allow)) refuse(bad);
        clean["_flags"] = pyhost::borrow(f);
      }
      if (!frame) {
        PyObject* name = entry("_name"_id);
        if (!name || !hashable(name)) refuse(bad);
        clean["_name"] = pyhost::borrow(name);
      }
      const py::object& cls = frame ? L.DataFrame : L.Series;
      py::object made = pyhost::call_method(cls, "__new__"_id, cls);
      pyhost::call_method(made, "__setstate__"_id, clean);
      return finish(nd, made);
    }
    case kSingleBlockManager: {
      const char* bad = "a series block must match its index";
      if (!PyTuple_CheckExact(s) || PyTuple_GET_SIZE(s) != 4 || !PyDict_CheckExact(item(s, 3))) refuse(bad);
      only_keys(item(s, 3), {"0.14.1"}, bad);
      PyObject* inner = key(item(s, 3), "0.14.1"_id);
      if (!inner) refuse(bad);
      only_keys(inner, {"axes", "blocks"}, bad);
      PyObject *axes = key(inner, "axes"_id), *blocks = key(inner, "blocks"_id);
      if (!axes || !blocks || !PyList_CheckExact(axes) || PyList_GET_SIZE(axes) != 1 || !PyList_CheckExact(blocks) ||
          PyList_GET_SIZE(blocks) != 1)
        refuse(bad);
      PyObject* index = PyList_GET_ITEM(axes, 0);
      if (!is_instance(index, L.Index)) refuse(bad);
      PyObject* blk = PyList_GET_ITEM(blocks, 0);
      only_keys(blk, {"values", "mgr_locs"}, bad);
      PyObject *values = key(blk, "values"_id), *locs = key(blk, "mgr_locs"_id);
      if (!values || !locs || !(exact_type(values, L.ndarray) || is_instance(values, L.ExtensionArray)) ||
          length(pyhost::getattr(values, "shape"_id).ptr()) != 1)
        refuse(bad);
      const Py_ssize_t n = length(index);
      if (length(values) != n) refuse(bad);
      if (PySlice_Check(locs)) {
        auto* sl = reinterpret_cast<PySliceObject*>(locs);
        if ((sl->start != Py_None && to_ll(sl->start, bad) != 0) || to_ll(sl->stop, bad) != n ||
            (sl->step != Py_None && to_ll(sl->step, bad) != 1))
          refuse(bad);
      } else if (!exact_type(locs, L.ndarray) || n != 0 || length(locs) != 0) {
        refuse(bad);  // positions are written as an array only for an empty series
      }
      py::dict b;
      b["values"] = pyhost::borrow(values);
      b["mgr_locs"] = pyhost::borrow(locs);
      py::dict in;
      in["axes"] = py::list(py::make_tuple(pyhost::borrow(index)));
      in["blocks"] = py::list(py::make_tuple(b));
      py::dict outer;
      outer["0.14.1"] = in;
      py::object made = pyhost::call_method(L.SingleBlockManager, "__new__"_id, L.SingleBlockManager);
      pyhost::call_method(made, "__setstate__"_id, py::make_tuple(py::none(), py::none(), py::none(), outer));
      return finish(nd, made);
    }
    default:
      refuse("a state is refused for this kind in a platform reply");
  }
}

// LIST, DICT and FROZENSET: a new container of the items above the mark.
void Machine::load_collection(Op op) {
    const size_t from = pop_mark();
    if (op != DICT)
      for (size_t j = from; j < stack_.size(); ++j) settle(stack_[j]);
    charge(232 + 40 * (stack_.size() - from));
    uint32_t inner = 0;
    const uintptr_t into = op == LIST ? 0 : fresh_id();
    for (size_t j = from; j < stack_.size(); ++j) {
      if (op != LIST && (op == FROZENSET || (j - from) % 2 == 0)) hash_cost(stack_[j].ptr(), into);
      if (container(stack_[j].ptr())) inner = std::max(inner, shape_of(stack_[j].ptr()).depth);
    }
    py::object made;
    if (op == LIST) {
      made = pyhost::steal(PyList_New(static_cast<Py_ssize_t>(stack_.size() - from)));
      for (size_t j = from; j < stack_.size(); ++j)
        PyList_SET_ITEM(made.ptr(), static_cast<Py_ssize_t>(j - from), stack_[j].release().ptr());
    } else if (op == DICT) {
      if ((stack_.size() - from) % 2) refuse("odd number of items for DICT");
      made = pyhost::steal(PyDict_New());
      for (size_t j = from; j + 1 < stack_.size(); j += 2) {
        settle_entry(stack_[j], stack_[j + 1], made.ptr());
        if (PyDict_SetItem(made.ptr(), stack_[j].ptr(), stack_[j + 1].ptr()) < 0) throw py::error_already_set();
      }
    } else {
      made = pyhost::steal(PyFrozenSet_New(nullptr));
      for (size_t j = from; j < stack_.size(); ++j)
        if (PySet_Add(made.ptr(), stack_[j].ptr()) < 0) throw py::error_already_set();
    }
    stack_.resize(from);
    nest(made.ptr(), inner);
    push(made);
}

// APPENDS: the items above the mark appended to the list below it.
void Machine::load_appends() {
    const size_t from = pop_mark();
    if (from == 0 || from <= floor()) refuse("unpickling stack underflow");
    PyObject* list = stack_[from - 1].ptr();
    if (!PyList_CheckExact(list)) refuse("items are appended only to a list in a platform reply");
    charge(8 * (stack_.size() - from));
    // One slice assignment, as the host unpickler does: one resize of the list.
    py::object items = pyhost::steal(PyList_New(static_cast<Py_ssize_t>(stack_.size() - from)));
    for (size_t j = from; j < stack_.size(); ++j) {
      settle(stack_[j]);
      nest_item(list, stack_[j].ptr());
      PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(j - from), stack_[j].release().ptr());
    }
    stack_.resize(from);
    if (PyList_SetSlice(list, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items.ptr()) < 0) throw py::error_already_set();
}

// SETITEM and SETITEMS: entries set in the dict (or OrderedDict) below them.
void Machine::load_setitems(Op op) {
    size_t from;
    if (op == SETITEM) {
      if (stack_.size() < floor() + 3) refuse("unpickling stack underflow");
      from = stack_.size() - 2;
    } else {
      from = pop_mark();
      if (from == 0 || from <= floor()) refuse("unpickling stack underflow");
    }
    if ((stack_.size() - from) % 2) refuse("odd number of items for SETITEMS");
    PyObject* target = stack_[from - 1].ptr();
    const bool plain = PyDict_CheckExact(target);
    if (!plain && !exact_type(target, st_.ordered_dict)) refuse("items are set only in a dict in a platform reply");
    charge(20 * (stack_.size() - from));
    for (size_t j = from; j + 1 < stack_.size(); j += 2) {
      settle_entry(stack_[j], stack_[j + 1], target);
      hash_cost(stack_[j].ptr(), id_of(target));
      nest_item(target, stack_[j].ptr());
      nest_item(target, stack_[j + 1].ptr());
      const int r = plain ? PyDict_SetItem(target, stack_[j].ptr(), stack_[j + 1].ptr())
                          : PyObject_SetItem(target, stack_[j].ptr(), stack_[j + 1].ptr());
      if (r < 0) throw py::error_already_set();
    }
    stack_.resize(from);
}

// ADDITEMS: items added to the set below the mark.
void Machine::load_additems() {
    const size_t from = pop_mark();
    if (from == 0 || from <= floor()) refuse("unpickling stack underflow");
    PyObject* set = stack_[from - 1].ptr();
    if (!PySet_CheckExact(set)) refuse("items are added only to a set in a platform reply");
    charge(32 * (stack_.size() - from));
    for (size_t j = from; j < stack_.size(); ++j) {
      settle(stack_[j]);
      hash_cost(stack_[j].ptr(), id_of(set));
      nest_item(set, stack_[j].ptr());
      if (PySet_Add(set, stack_[j].ptr()) < 0) throw py::error_already_set();
    }
    stack_.resize(from);
}

// OBJ and INST: a call of a named kind with the items above the mark (NEWOBJ without any).
void Machine::load_obj(Op op) {
    py::object cls;
    if (op == INST) {
      auto [m, ml] = line();
      std::string module(m, ml);
      auto [nm, nl] = line();
      push_global(module, std::string(nm, nl));
      cls = pop();
    }
    const size_t from = pop_mark();
    if (op == OBJ) {
      if (from >= stack_.size()) refuse("unpickling stack underflow");
      cls = stack_[from];
      stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(from));
    }
    py::object args = make_tuple(from);
    if (PyTuple_GET_SIZE(args.ptr()) == 0) push(charged(newobj(cls, Py_NewRef(args.ptr()), nullptr)));
    else push(charged(reduce(cls, args.ptr())));
}

py::object Machine::run() {
  for (;;) {
    need(1);
    const Op op = static_cast<Op>(p_[i_++]);
    switch (op) {
      case PROTO:
        proto_ = static_cast<int>(le(1));
        if (proto_ > 5) refuse("unsupported pickle protocol");
        break;
      case FRAME:  // a hint for streaming readers; the whole reply is at hand
        if (le(8) > n_ - i_) refuse("pickle data was truncated");
        break;
      case STOP: {
        py::object v = pop();
        settle(v);
        unbuilt_dtypes();
        return v;
      }
      case MARK:
        charge(8);
        marks_.push_back(stack_.size());
        break;
      case POP:  // the top item, or the mark when nothing is above it
        if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
        else pop();
        break;
      case POP_MARK:
        stack_.resize(pop_mark());
        break;
      case DUP:
        push(top());
        break;
      case NONE:
        push(py::none());
        break;
      case NEWTRUE:
        push(py::bool_(true));
        break;
      case NEWFALSE:
        push(py::bool_(false));
        break;
      case INT:
        load_int();
        break;
      case LONG:
        load_long();
        break;
      case BININT:
        push_new(PyLong_FromLong(static_cast<int32_t>(le(4))));
        break;
      case BININT1:
        push_new(PyLong_FromLong(static_cast<long>(le(1))));
        break;
      case BININT2:
        push_new(PyLong_FromLong(static_cast<long>(le(2))));
        break;
      case LONG1:
      case LONG4: {
        const uint64_t len = le(op == LONG1 ? 1 : 4);
        if (op == LONG4 && (len & 0x80000000u)) refuse("LONG pickle has negative byte count");
        const char* at = span(len);
        push_new(len == 0 ? PyLong_FromLong(0)
                          : _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(at), len, 1, 1));
        break;
      }
      case FLOAT:
        load_float();
        break;
      case BINFLOAT: {
        const char* at = span(8);
        const double v = PyFloat_Unpack8(at, 0);
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        push_new(PyFloat_FromDouble(v));
        break;
      }
      case STRING: {  // a quoted text of protocol 0, read as ASCII
        auto [s, len] = line();
        if (len < 2 || (s[0] != '"' && s[0] != '\'') || s[len - 1] != s[0]) refuse("the STRING opcode argument must be quoted");
        py::object raw = pyhost::steal(PyBytes_DecodeEscape(s + 1, static_cast<Py_ssize_t>(len - 2), nullptr, 0, nullptr));
        push_new(PyUnicode_DecodeASCII(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()), "strict"));
        break;
      }
      case BINSTRING:
      case SHORT_BINSTRING: {
        const uint64_t len = le(op == BINSTRING ? 4 : 1);
        if (op == BINSTRING && (len & 0x80000000u)) refuse("BINSTRING pickle has negative byte count");
        const char* at = span(len);
        push_new(PyUnicode_DecodeASCII(at, static_cast<Py_ssize_t>(len), "strict"));
        break;
      }
      case UNICODE: {
        auto [s, len] = line();
        push_new(PyUnicode_DecodeRawUnicodeEscape(s, static_cast<Py_ssize_t>(len), nullptr));
        break;
      }
      case BINUNICODE:
      case SHORT_BINUNICODE:
      case BINUNICODE8: {
        const uint64_t len = le(op == BINUNICODE ? 4 : op == SHORT_BINUNICODE ? 1 : 8);
        const char* at = span(len);
        push_new(PyUnicode_DecodeUTF8(at, static_cast<Py_ssize_t>(len), "surrogatepass"));
        break;
      }
      case BINBYTES:
      case SHORT_BINBYTES:
      case BINBYTES8: {
        const uint64_t len = le(op == BINBYTES ? 4 : op == SHORT_BINBYTES ? 1 : 8);
        const char* at = span(len);
        push_new(PyBytes_FromStringAndSize(at, static_cast<Py_ssize_t>(len)));
        break;
      }
      case BYTEARRAY8: {
        const uint64_t len = le(8);
        const char* at = span(len);
        push_new(PyByteArray_FromStringAndSize(at, static_cast<Py_ssize_t>(len)));
        break;
      }
      case EMPTY_TUPLE:
        push_new(PyTuple_New(0));
        break;
      case TUPLE:
        push(make_tuple(pop_mark()));
        break;
      case TUPLE1:
      case TUPLE2:
      case TUPLE3: {
        const size_t k = op - TUPLE1 + 1u;
        if (stack_.size() < floor() + k) refuse("unpickling stack underflow");
        push(make_tuple(stack_.size() - k));
        break;
      }
      case EMPTY_LIST:
        charge(72);
        push_new(PyList_New(0));
        break;
      case EMPTY_DICT:
        charge(80);
        push_new(PyDict_New());
        break;
      case EMPTY_SET:
        charge(232);
        push_new(PySet_New(nullptr));
        break;
      case LIST:
      case DICT:
      case FROZENSET:
        load_collection(op);
        break;
      case APPEND: {
        py::object v = pop();
        settle(v);
        PyObject* list = top().ptr();
        if (!PyList_CheckExact(list)) refuse("items are appended only to a list in a platform reply");
        charge(8);
        nest_item(list, v.ptr());
        if (PyList_Append(list, v.ptr()) < 0) throw py::error_already_set();
        break;
      }
      case APPENDS:
        load_appends();
        break;
      case SETITEM:
      case SETITEMS:
        load_setitems(op);
        break;
      case ADDITEMS:
        load_additems();
        break;
      case PUT:
        put(line_index());
        break;
      case BINPUT:
        put(le(1));
        break;
      case LONG_BINPUT:
        put(le(4));
        break;
      case MEMOIZE:
        put(filled_);
        break;
      case GET:
        get(line_index());
        break;
      case BINGET:
        get(le(1));
        break;
      case LONG_BINGET:
        get(le(4));
        break;
      case GLOBAL: {
        auto [m, ml] = line();
        std::string module(m, ml);
        auto [nm, nl] = line();
        push_global(module, std::string(nm, nl));
        break;
      }
      case STACK_GLOBAL: {
        py::object name = pop(), module = pop();
        if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(module.ptr())) refuse("STACK_GLOBAL requires str");
        push_global(utf8(module.ptr()), utf8(name.ptr()));
        break;
      }
      case REDUCE: {
        py::object args = pop();
        py::object callee = pop();
        push(charged(reduce(callee, args.ptr())));
        break;
      }
      case NEWOBJ: {
        py::object args = pop();
        py::object cls = pop();
        push(charged(newobj(cls, Py_NewRef(args.ptr()), nullptr)));
        break;
      }
      case NEWOBJ_EX: {
        py::object kwargs = pop(), args = pop(), cls = pop();
        push(charged(newobj(cls, Py_NewRef(args.ptr()), kwargs.ptr())));
        break;
      }
      case OBJ:
      case INST:
        load_obj(op);
        break;
      case BUILD: {
        py::object state = pop();
        Node* nd = as_node(top().ptr());
        if (!(nd && nd->kind == kMaskedDtype && PyDict_CheckExact(state.ptr()))) settle(state);
        py::object& target = top();
        target = charged(build(target, state));
        break;
      }
      case PERSID:
      case BINPERSID:
        refuse("a persistent id is refused in a platform reply");
      case EXT1:
      case EXT2:
      case EXT4:
        refuse("an extension code is refused in a platform reply");
      case NEXT_BUFFER:
      case READONLY_BUFFER:
        refuse("an out-of-band buffer is refused in a platform reply");
      default: {
        char why[40];
        if (op >= 0x20 && op < 0x7f) std::snprintf(why, sizeof why, "invalid load key, '%c'.", op);
        else std::snprintf(why, sizeof why, "invalid load key, '\\x%02x'.", op);
        refuse(why);
      }
    }
  }
}

// The outer layer as every protocol writes a byte string: PROTO n, an optional FRAME,
// SHORT_BINBYTES / BINBYTES / BINBYTES8, an optional MEMOIZE or BINPUT, STOP. Answers the
// byte string, or null when the pickle has any other shape.
py::object plain_bytes(const unsigned char* p, size_t n) {
  auto le = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int k = width - 1; k >= 0; --k) v = (v << 8) | p[at + static_cast<size_t>(k)];
    return v;
  };
  if (n < 4 || p[0] != 0x80 || p[1] < 3) return py::object();
  size_t i = 2;
  if (p[i] == 0x95) {
    if (n < i + 9) return py::object();
    i += 9;
  }
  if (i >= n) return py::object();
  const int width = p[i] == 'C' ? 1 : p[i] == 'B' ? 4 : p[i] == 0x8e ? 8 : 0;
  if (!width || n < i + 1 + static_cast<size_t>(width)) return py::object();
  const uint64_t len = le(i + 1, width);
  i += 1 + static_cast<size_t>(width);
  if (len > n - i) return py::object();
  const size_t start = i;
  i += len;
  if (i < n && p[i] == 0x94) i += 1;
  else if (i + 1 < n && p[i] == 'q') i += 2;
  if (i + 1 != n || p[i] != '.') return py::object();
  return pyhost::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p + start), static_cast<Py_ssize_t>(len)));
}

}  // namespace

py::object make_state() {
  auto* st = new State;
  py::object owner = pyhost::state_object(st);
  st->error = pyhost::getattr(py::module_::import("pickle"), "UnpicklingError"_id);
  st->node_type = new_node_type();
  st->ordered_dict = attr_of("collections", "OrderedDict");
  return owner;
}

py::object decode(py::handle state, py::handle data, bool outer) {
  State& st = pyhost::state_of<State>(state.ptr());
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
  py::object bytes = PyBytes_CheckExact(data.ptr()) ? pyhost::borrow(data.ptr()) : pyhost::steal(PyBytes_FromObject(data.ptr()));
  const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.ptr()));
  const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()));
  if (outer)
    if (py::object plain = plain_bytes(p, n)) return plain;
  Machine m(st, p, n, outer);
  try {
    return m.run();
  } catch (Refused& r) {
    pyhost::raise(st.error, r.why);
  } catch (py::error_already_set& e) {
    // A part that a library constructor refuses refuses the reply, with the reason chained.
    if (!e.matches(PyExc_Exception) || e.matches(st.error) || e.matches(PyExc_MemoryError)) throw;
    py::object text = st.part_refused(e.value());
    const char* message = PyUnicode_AsUTF8(text.ptr());
    if (!message) PyErr_Clear();
    py::raise_from(e, st.error.ptr(), message ? message : "a part of the platform reply is refused");
    throw py::error_already_set();
  }
}

}  // namespace qlrpc_reply
