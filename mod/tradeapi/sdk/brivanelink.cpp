// Session with the local desktop trading client: framed JSON packets over one TCP
// connection, a receiver thread that routes what arrives to queues by packet kind, and
// request/response matching by request id.
//
// Everything here runs with the GIL held; the blocking reads and writes go through the
// host socket object, which releases it while it waits.
//
// Beyond the attributes a session shows, each session has a hidden state, kept in a table
// keyed by the session's identity (a session class may define equality as it likes) and
// dropped when the session goes: its send lock (whole frames never interleave), whether
// the connection is known lost, and which queues readers are waiting on (so that closing
// or losing the connection can wake them).
#include "pyhost/pyhost.hpp"

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::Sig;

namespace {

constexpr Py_ssize_t kHeaderSize = 12;
// A body longer than this is taken for a corrupt or hostile stream, not a message to buffer.
constexpr uint32_t kMaxBodyLength = 64u << 20;
// How often a receiver waiting for room in a full bounded queue looks whether the session
// was closed.
constexpr double kPutPollSeconds = 0.05;
// How long close() waits for the receiver (and for a send in progress) to let go. A
// receiver still held by a caller's queue after that releases the connection itself.
constexpr double kCloseWaitSeconds = 1.0;
const char* const kLostText = "服务端连接断开。";

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xff);
}

py::object lost_item() { return py::make_tuple(-1, py::str(kLostText)); }
py::object pylong(long long v) { return pyhost::steal(PyLong_FromLongLong(v)); }

[[noreturn]] void raise_lost() { pyhost::raise(PyExc_RuntimeError, kLostText); }
// A send that finds the session closed (EBADF) or its connection lost (EPIPE, which the host
// makes a BrokenPipeError): the OSError the socket would raise, never a write to it.
[[noreturn]] void raise_unwritable(bool closed) {
  py::object error = closed ? pyhost::call(PyExc_OSError, pylong(EBADF), py::str(std::strerror(EBADF)))
                            : pyhost::call(PyExc_OSError, pylong(EPIPE), py::str(kLostText));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}


// ---- the hidden per-session state

struct State {
  // Held while one packet is written; taken without the GIL when another holds it.
  PyThread_type_lock send_lock = PyThread_allocate_lock();
  State() {
    if (!send_lock) throw std::bad_alloc();
  }
  ~State() { PyThread_free_lock(send_lock); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  py::object reading;  // the socket the receiver reads, for close() to wake it
  bool lost = false;
  int receiving = 0;  // receiver loops running
  // Sockets that close() left to the receiver: released when its loop ends.
  std::vector<py::object> release_on_exit;
  std::vector<std::pair<py::object, int>> waiting;  // queue, number of readers waiting on it
  // The session key the spellings below were made for, and how a record can hold it: as
  // bytes (raw, JSON-escaped, GBK) and as text.
  py::object masked_key;
  std::vector<std::string> key_bytes;
  std::vector<py::object> key_texts;

  void wait_on(py::handle q) {
    for (auto& w : waiting)
      if (w.first.ptr() == q.ptr()) return void(++w.second);
    waiting.emplace_back(py::reinterpret_borrow<py::object>(q), 1);
  }
  // Returns how many readers still wait on `q`.
  int done_waiting(py::handle q) {
    for (size_t i = 0; i < waiting.size(); ++i)
      if (waiting[i].first.ptr() == q.ptr()) {
        if (--waiting[i].second > 0) return waiting[i].second;
        waiting.erase(waiting.begin() + Py_ssize_t(i));
        return 0;
      }
    return 0;
  }
  int waiters(py::handle q) const {
    for (const auto& w : waiting)
      if (w.first.ptr() == q.ptr()) return w.second;
    return 0;
  }
};

struct Globals {
  pyhost::Global socket, struct_, json, random, string, time, queue, threading, PacketType, NameDict, system_log;
};

// A session's state with the weak reference that drops it when the session goes.
struct Entry {
  py::object ref;
  std::unique_ptr<State> state;
};

// What the bodies share: the module's globals, the state table and its constants. The
// bodies' captures are hidden from the collector, so nothing here may lead back to the
// module's namespace (no function or class the module made).
struct Ctx {
  explicit Ctx(Globals globals) : g(std::move(globals)) {}
  Globals g;
  mutable std::unordered_map<PyObject*, Entry> states;  // by the session's address
  py::object forget;      // the weak references' callback: drops the entry
  py::object separators;  // (",", ":")
  // What `forget` is bound to: a capsule whose context is this Ctx while it lives.
  py::object forget_self;
  // PacketType(number), remembered per enumeration class (a member is a singleton): the
  // receiver converts every header's number. Null for a number that is no member.
  mutable py::object kinds_of;  // the class the remembered members belong to
  mutable py::object kinds;     // number -> member
  // The last session looked up and its state (cleared when that session goes).
  mutable PyObject* last_self = nullptr;
  mutable State* last_state = nullptr;
  py::object member(py::handle number) const {
    py::object cls = g.PacketType();
    if (!kinds_of.is(cls)) {
      kinds_of = cls;
      kinds = pyhost::steal(PyDict_New());
    }
    if (PyObject* m = PyDict_GetItemWithError(kinds.ptr(), number.ptr())) return pyhost::borrow(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* m = PyObject_CallOneArg(cls.ptr(), number.ptr());
    if (!m) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
      return {};
    }
    py::object found = pyhost::steal(m);
    pyhost::setitem(kinds, number, found);
    return found;
  }
  // A weak reference that outlives the table then finds nothing to drop.
  ~Ctx() {
    if (forget_self) PyCapsule_SetContext(forget_self.ptr(), nullptr);
  }
};
using CtxPtr = std::shared_ptr<Ctx>;

// The session's state; made on first use unless `make` is false (then null when none).
State* state_of(const Ctx& c, py::handle self, bool make = true) {
  if (self.ptr() == c.last_self) return c.last_state;
  auto it = c.states.find(self.ptr());
  // An entry whose session has gone without its callback having run yet is not this one's.
  if (it != c.states.end() && PyWeakref_GetObject(it->second.ref.ptr()) != self.ptr()) {
    Entry stale = std::move(it->second);
    c.states.erase(it);
    it = c.states.end();
  }
  if (it == c.states.end()) {
    if (!make) return nullptr;
    Entry fresh{pyhost::steal(PyWeakref_NewRef(self.ptr(), c.forget.ptr())), std::make_unique<State>()};
    it = c.states.emplace(self.ptr(), std::move(fresh)).first;
  }
  c.last_self = self.ptr();
  c.last_state = it->second.state.get();
  return c.last_state;
}

// The weak references' callback. A plain C function bound to the shared state: a function
// the module made would hold the module's namespace, and the state (out of the collector's
// sight) would keep it for ever.
PyObject* forget_session(PyObject* bound, PyObject* ref) {
  Ctx* holder = static_cast<Ctx*>(PyCapsule_GetContext(bound));
  if (!holder) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  auto it = std::find_if(holder->states.begin(), holder->states.end(),
                         [&](const auto& e) { return e.second.ref.ptr() == ref; });
  if (it == holder->states.end()) Py_RETURN_NONE;
  // Out of the table before anything it holds is let go (which may run code).
  Entry gone = std::move(it->second);
  holder->states.erase(it);
  if (gone.state.get() == holder->last_state) {
    holder->last_self = nullptr;
    holder->last_state = nullptr;
  }
  Py_RETURN_NONE;
}
PyMethodDef forget_def = {"_forget_session", forget_session, METH_O, nullptr};

bool closed(py::handle self) { return pyhost::truthy(pyhost::getattr(self, "_closed"_id)); }

// q.put(item) without waiting when the queue offers that; a full queue is left alone.
void offer(const Ctx& c, py::handle q, py::handle item) {
  py::object put_nowait = pyhost::getattr_opt(q, "put_nowait"_id);
  if (!put_nowait) return void(pyhost::call_method(q, "put"_id, item));
  py::object full = pyhost::getattr(c.g.queue(), "Full"_id);
  PyObject* r = PyObject_CallOneArg(put_nowait.ptr(), item.ptr());
  if (r) return Py_DECREF(r);
  if (!PyErr_ExceptionMatches(full.ptr())) throw py::error_already_set();
  PyErr_Clear();
}

// Wakes every reader waiting in recv_packet with the lost-connection item (except on
// `skip`, which has been told already).
void wake_readers(const Ctx& c, State& st, py::handle skip) {
  std::vector<py::object> queues;
  for (const auto& w : st.waiting)
    if (w.first.ptr() != skip.ptr()) queues.push_back(w.first);
  for (const auto& q : queues) offer(c, q, lost_item());
}

// The connection is gone: the lost-connection item goes on the default queue once, and
// readers elsewhere are woken. Nothing is posted once the session has been closed.
void declare_lost(const Ctx& c, py::handle self) {
  if (closed(self)) return;
  State& st = *state_of(c, self);
  if (st.lost) return;
  st.lost = true;
  py::object q = pyhost::getattr(self, "_queue"_id);
  pyhost::call_method(q, "put"_id, lost_item());
  wake_readers(c, st, q);
}

// The spellings of `key` that a record can hold: its UTF-8 and GBK bytes (a body the peer
// wrote without escapes), and its JSON string contents as the body writer makes them, with
// escapes for every non-ASCII character and without (then in GBK and UTF-8); as texts, the
// key and its two JSON forms. Made once per key.
void spell_key(const Ctx& c, State& st, py::handle key) {
  st.key_bytes.clear();
  st.key_texts.clear();
  st.masked_key = py::reinterpret_borrow<py::object>(key);
  auto add_text = [&](py::object text) {
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return;
    for (const auto& t : st.key_texts)
      if (PyUnicode_Compare(t.ptr(), text.ptr()) == 0) return;
    st.key_texts.push_back(std::move(text));
  };
  auto add_bytes = [&](py::handle text, const char* encoding) {
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), encoding, "strict");
    if (!b) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
      PyErr_Clear();  // a spelling the body cannot hold
      return;
    }
    py::object held = pyhost::steal(b);
    std::string bytes(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
    if (bytes.empty() || std::find(st.key_bytes.begin(), st.key_bytes.end(), bytes) != st.key_bytes.end()) return;
    st.key_bytes.push_back(std::move(bytes));
  };
  static const pyhost::Kw kw{"ensure_ascii"};
  py::object dumps = pyhost::getattr(c.g.json(), "dumps"_id);
  py::object plain = pyhost::steal(PyUnicode_FromObject(key.ptr()));
  py::object escaped = pyhost::call(dumps, plain), unescaped = pyhost::call_kw(dumps, kw, plain, Py_False);
  auto inner = [](py::handle quoted) {  // the string's contents, without its quotes
    return pyhost::steal(PyUnicode_Substring(quoted.ptr(), 1, PyUnicode_GET_LENGTH(quoted.ptr()) - 1));
  };
  for (py::object text : {plain, inner(escaped), inner(unescaped)}) add_text(std::move(text));
  add_bytes(plain, "utf-8");
  add_bytes(plain, "gbk");
  add_bytes(inner(escaped), "ascii");
  for (const char* encoding : {"gbk", "utf-8"}) add_bytes(inner(unescaped), encoding);
}

// What a log record may show of a body: the session key, which the auth request carries,
// masked in every spelling a record can hold it. Every record is masked, whatever the
// logger would keep: a byte search per spelling over the body costs less than asking the
// logger.
py::object loggable(const Ctx& c, py::handle self, py::handle data) {
  py::object same = py::reinterpret_borrow<py::object>(data);
  py::object key = pyhost::getattr_opt(self, "_key"_id);
  if (!key || !PyUnicode_Check(key.ptr()) || PyUnicode_GetLength(key.ptr()) == 0) return same;
  State& st = *state_of(c, self);
  if (!st.masked_key.is(key)) spell_key(c, st, key);
  if (PyBytes_CheckExact(data.ptr())) {
    const char* p = PyBytes_AS_STRING(data.ptr());
    const size_t n = size_t(PyBytes_GET_SIZE(data.ptr()));
    py::object out;
    for (const std::string& k : st.key_bytes) {
      // Non-overlapping, left to right, as bytes.replace does; found in the body as it came.
      for (auto hit = static_cast<const char*>(memmem(p, n, k.data(), k.size())); hit;) {
        if (!out) out = pyhost::steal(PyBytes_FromStringAndSize(p, Py_ssize_t(n)));
        const size_t at = size_t(hit - p);
        std::memset(PyBytes_AS_STRING(out.ptr()) + at, '*', k.size());
        hit = static_cast<const char*>(memmem(p + at + k.size(), n - at - k.size(), k.data(), k.size()));
      }
    }
    return out ? out : same;
  }
  // Another kind of body (a writer of a subclass): the spellings of its own kind replaced.
  py::object out = same;
  const bool text = PyUnicode_Check(data.ptr());
  std::vector<py::object> spellings = st.key_texts;
  if (!text) {
    spellings.clear();
    for (const std::string& k : st.key_bytes)
      spellings.push_back(pyhost::steal(PyBytes_FromStringAndSize(k.data(), Py_ssize_t(k.size()))));
  }
  for (const auto& k : spellings) {
    const int has = PySequence_Contains(out.ptr(), k.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) continue;
    const Py_ssize_t kn = PyObject_Length(k.ptr());
    py::object stars = text ? pyhost::steal(PyUnicode_FromOrdinal('*')) : pyhost::steal(PyBytes_FromStringAndSize("*", 1));
    stars = pyhost::steal(PySequence_Repeat(stars.ptr(), kn));
    out = pyhost::call_method(out, "replace"_id, k, stars);
  }
  return out;
}

py::object record_fields(py::handle k1, py::handle v1, py::handle k2 = {}, py::handle v2 = {}) {
  py::object d = pyhost::steal(PyDict_New());
  pyhost::setitem(d, k1, v1);
  if (k2) pyhost::setitem(d, k2, v2);
  return d;
}

void log(py::handle logger, py::handle level_method, py::handle key, py::handle extra) {
  static const pyhost::Kw kw{"extra"};
  pyhost::call_method_kw(logger, level_method, kw, key, extra);
}

// Reads exactly `n` bytes from `sock`: one read for all of them, then reads for what is
// missing. The first read's bytes are the result when they are all there (no copy); null
// when the stream ends first.
py::object read_exact(py::handle sock, Py_ssize_t n) {
  py::object first = pyhost::call_method(sock, "recv"_id, pylong(n));
  if (!PyBytes_Check(first.ptr())) {
    PyErr_Format(PyExc_TypeError, "recv() returned %.200s, not bytes", Py_TYPE(first.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t got = PyBytes_GET_SIZE(first.ptr());
  if (got == n) return first;
  if (got == 0) return {};
  py::object whole = pyhost::steal(PyBytes_FromStringAndSize(nullptr, n));
  char* p = PyBytes_AS_STRING(whole.ptr());
  std::memcpy(p, PyBytes_AS_STRING(first.ptr()), size_t(got));
  first = py::object();
  while (got < n) {
    // A view over memory being filled; released after the read, so nothing keeps it.
    py::object view = pyhost::steal(PyMemoryView_FromMemory(p + got, n - got, PyBUF_WRITE));
    PyObject* k = PyObject_CallMethodOneArg(sock.ptr(), "recv_into"_id.ptr(), view.ptr());
    pyhost::quietly([&] { pyhost::call_method(view, "release"_id); });
    const Py_ssize_t r = k ? PyLong_AsSsize_t(k) : -1;
    Py_XDECREF(k);
    if (r < 0 && PyErr_Occurred()) throw py::error_already_set();
    if (r <= 0) return {};
    got += r;
  }
  return whole;
}

// marker.startswith(begin), in C for the usual bytes `begin`.
bool marker_accepted(const char* marker, py::handle begin) {
  if (PyBytes_CheckExact(begin.ptr())) {
    const Py_ssize_t k = PyBytes_GET_SIZE(begin.ptr());
    return k <= 4 && std::memcmp(marker, PyBytes_AS_STRING(begin.ptr()), size_t(k)) == 0;
  }
  py::object m = pyhost::steal(PyBytes_FromStringAndSize(marker, 4));
  return pyhost::truthy(pyhost::call_method(m, "startswith"_id, begin));
}

// Puts `item` on a routed queue with its put(item). Where that put is the host queue's
// own, a full bounded queue is waited on in short steps, so that closing the session ends
// the receiver; false when the session was closed meanwhile. Any other put is the caller's
// to return from.
bool route(const Ctx& c, py::handle self, py::handle target, py::handle fallback, py::handle item) {
  if (target.ptr() == fallback.ptr()) {
    pyhost::call_method(target, "put"_id, item);
    return true;
  }
  py::object put = pyhost::getattr(target, "put"_id);
  const bool own = PyMethod_Check(put.ptr()) && PyMethod_GET_SELF(put.ptr()) == target.ptr() &&
                   PyMethod_GET_FUNCTION(put.ptr()) ==
                       pyhost::getattr(pyhost::getattr(c.g.queue(), "Queue"_id), "put"_id).ptr();
  if (!own) {
    pyhost::call(put, item);
    return true;
  }
  static const pyhost::Kw kw{"timeout"};
  py::object step = pyhost::steal(PyFloat_FromDouble(kPutPollSeconds));
  py::object full = pyhost::getattr(c.g.queue(), "Full"_id);
  for (;;) {
    PyObject* argv[] = {nullptr, item.ptr(), step.ptr()};
    PyObject* r = PyObject_Vectorcall(put.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.names());
    if (r) {
      Py_DECREF(r);
      return true;
    }
    if (!PyErr_ExceptionMatches(full.ptr())) throw py::error_already_set();
    PyErr_Clear();
    if (closed(self)) return false;
  }
}

// The receiver loop; returns when the session is closed or the stream is gone.
void receive(const Ctx& c, py::handle self) {
  State& st = *state_of(c, self);
  for (;;) {
    if (closed(self)) return;
    py::object sock = pyhost::getattr(self, "_socket"_id);
    if (!st.reading.is(sock)) st.reading = sock;
    py::object head = read_exact(sock, kHeaderSize);
    if (!head) return declare_lost(c, self);
    const char* header = PyBytes_AS_STRING(head.ptr());
    // A header whose marker does not match is dropped alone; the next 12 bytes are a header.
    if (!marker_accepted(header, pyhost::getattr(self, "begin"_id))) continue;
    const auto* h = reinterpret_cast<const unsigned char*>(header);
    const uint32_t type = le32(h + 4);
    const uint32_t n = le32(h + 8);
    if (n > kMaxBodyLength) {
      log(pyhost::getattr(self, "logger"_id), "error"_id, "recv_packet_too_long"_id,
          record_fields("length"_id, pylong(n), "limit"_id, pylong(kMaxBodyLength)));
      declare_lost(c, self);
      pyhost::call_method(self, "close"_id);
      return;
    }
    // The bytes as read are one object, shared with the log record; the record's data is
    // a second one only when trailing zero bytes have to go.
    const Py_ssize_t total = Py_ssize_t(n) + 1;
    py::object raw = read_exact(sock, total);
    if (!raw) return declare_lost(c, self);
    const char* b = PyBytes_AS_STRING(raw.ptr());
    Py_ssize_t len = total;
    while (len > 0 && b[len - 1] == '\0') --len;
    py::object data = len == total ? raw : pyhost::steal(PyBytes_FromStringAndSize(b, len));

    py::object number = pylong(type);
    py::object member = c.member(number);
    // A kind this side does not know: the whole packet has been read, so skip it.
    if (!member) continue;
    py::object record = pyhost::call(c.g.NameDict(), record_fields("packet_type"_id, member, "data"_id, data));
    py::object table = pyhost::getattr(self, "packet_queue"_id);
    py::object fallback = pyhost::getattr(self, "_queue"_id);
    py::object target;
    if (PyDict_CheckExact(table.ptr())) {
      PyObject* q = PyDict_GetItemWithError(table.ptr(), member.ptr());
      if (!q && PyErr_Occurred()) throw py::error_already_set();
      target = q ? pyhost::borrow(q) : fallback;
    } else {
      target = pyhost::call_method(table, "get"_id, member, fallback);
    }
    py::object item = pyhost::steal(PyTuple_Pack(2, number.ptr(), record.ptr()));
    if (!route(c, self, target, fallback, item)) return;
    py::object logger = pyhost::getattr(self, "logger"_id);
    log(logger, "debug"_id, "recv_data"_id,
        record_fields("length"_id, pylong(n), "data"_id, loggable(c, self, raw)));
  }
}

// Takes the next item for recv_packet. Once the session is closed, or the connection is
// known lost and nothing is left to take, it fails at once instead of waiting.
py::object take(const Ctx& c, py::handle self, State& st, py::handle q) {
  if (closed(self)) raise_lost();
  if (st.lost) {
    py::object get_nowait = pyhost::getattr_opt(q, "get_nowait"_id);
    if (!get_nowait) raise_lost();
    py::object empty = pyhost::getattr(c.g.queue(), "Empty"_id);
    PyObject* r = PyObject_CallNoArgs(get_nowait.ptr());
    if (r) return pyhost::steal(r);
    if (!PyErr_ExceptionMatches(empty.ptr())) throw py::error_already_set();
    PyErr_Clear();
    raise_lost();
  }
  st.wait_on(q);
  PyObject* r = PyObject_CallMethodNoArgs(q.ptr(), "get"_id.ptr());
  st.done_waiting(q);
  return pyhost::steal(r);
}

// dict(**args): a copy of the caller's mapping. A non-mapping gets the interpreter's
// "argument after **" wording, without naming a callee the caller never wrote.
py::object copy_mapping(py::handle args) {
  if (!PyDict_Check(args.ptr()) && !pyhost::getattr_opt(args, "keys"_id)) {
    PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s", Py_TYPE(args.ptr())->tp_name);
    throw py::error_already_set();
  }
  return pyhost::call_forward(reinterpret_cast<PyObject*>(&PyDict_Type), py::handle(), args);
}

// One packet: marker from `begin`, the type number, N, the body and a zero byte, in one
// buffer. Anything but the usual bytes and small integers goes through the host's packer,
// so that its errors are the host's.
py::object frame(const Ctx& c, py::handle begin, py::handle value, py::handle body) {
  int overflow = 0;
  const long long v = PyLong_CheckExact(value.ptr()) ? PyLong_AsLongLongAndOverflow(value.ptr(), &overflow) : -1;
  const Py_ssize_t n = PyBytes_CheckExact(body.ptr()) ? PyBytes_GET_SIZE(body.ptr()) : -1;
  if (PyBytes_CheckExact(begin.ptr()) && !overflow && v >= 0 && v <= 0xffffffffLL && n >= 0 &&
      uint64_t(n) <= 0xffffffffULL) {
    py::object packet = pyhost::steal(PyBytes_FromStringAndSize(nullptr, kHeaderSize + n + 1));
    char* p = PyBytes_AS_STRING(packet.ptr());
    const Py_ssize_t k = std::min<Py_ssize_t>(PyBytes_GET_SIZE(begin.ptr()), 4);
    std::memset(p, 0, 4);
    std::memcpy(p, PyBytes_AS_STRING(begin.ptr()), size_t(k));
    put_le32(p + 4, uint32_t(v));
    put_le32(p + 8, uint32_t(n));
    std::memcpy(p + kHeaderSize, PyBytes_AS_STRING(body.ptr()), size_t(n));
    p[kHeaderSize + n] = '\0';
    return packet;
  }
  const Py_ssize_t length = PyObject_Length(body.ptr());
  if (length < 0) throw py::error_already_set();
  py::object n_obj = pyhost::steal(PyLong_FromSsize_t(length));
  py::object header = pyhost::call(pyhost::getattr(c.g.struct_(), "pack"_id), "<4sII"_id, begin, value, n_obj);
  py::object packet = pyhost::steal(PyNumber_Add(header.ptr(), body.ptr()));
  py::object zero = pyhost::steal(PyBytes_FromStringAndSize("\0", 1));
  return pyhost::steal(PyNumber_Add(packet.ptr(), zero.ptr()));
}

// Takes the send lock, waiting without the GIL; `seconds` < 0 waits as long as it takes.
// The wait gives way to signals as a blocking write does: their handlers run, and an error
// one raises (KeyboardInterrupt on Ctrl-C) ends the wait. False when the lock was not
// taken (with the error set when a handler raised).
bool lock_send(State& st, double seconds = -1) {
  if (PyThread_acquire_lock(st.send_lock, NOWAIT_LOCK)) return true;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto left = static_cast<PY_TIMEOUT_T>(seconds < 0 ? -1 : seconds * 1e6);;) {
    PyLockStatus r;
    Py_BEGIN_ALLOW_THREADS
    r = PyThread_acquire_lock_timed(st.send_lock, left, 1);
    Py_END_ALLOW_THREADS
    if (r == PY_LOCK_ACQUIRED) return true;
    if (r == PY_LOCK_FAILURE || PyErr_CheckSignals() < 0) return false;
    if (seconds >= 0) {
      const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
      if (rest <= 0) return false;
      left = static_cast<PY_TIMEOUT_T>(rest);
    }
  }
}

struct SendLockHeld {
  State& st;
  ~SendLockHeld() { PyThread_release_lock(st.send_lock); }
};

// Closes `sock` once no send writes on it: a send that waited for the lock then finds the
// session closed and leaves the descriptor alone, so it never writes to a reused number.
void release(State* st, py::handle sock) {
  const bool locked = st && lock_send(*st, kCloseWaitSeconds);
  if (!locked && PyErr_Occurred()) throw py::error_already_set();
  PyObject* r = PyObject_CallMethodNoArgs(sock.ptr(), "close"_id.ptr());
  if (locked) PyThread_release_lock(st->send_lock);
  pyhost::steal(r);
}

enum class Sent { done, gone, failed };

// sock.sendall(packet) under the session's send lock. `gone` when the session is closed or
// its connection known lost, before the write or when the write failed (then `why` is the
// write's error); `failed` with the error set otherwise.
Sent send_whole(const Ctx& c, py::handle self, py::handle packet, py::object& why) {
  State& st = *state_of(c, self);
  if (!lock_send(st)) return Sent::failed;
  SendLockHeld held{st};
  // Looked at under the lock: close() takes it before it lets go of the descriptor.
  if (closed(self) || st.lost) return Sent::gone;
  PyObject* sock = PyObject_GetAttr(self.ptr(), "_socket"_id.ptr());
  if (!sock) return Sent::failed;
  PyObject* r = PyObject_CallMethodOneArg(sock, "sendall"_id.ptr(), packet.ptr());
  Py_DECREF(sock);
  if (r) {
    Py_DECREF(r);
    return Sent::done;
  }
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return Sent::failed;
  py::object error = pyhost::steal(PyErr_GetRaisedException());
  if (closed(self) || st.lost) {
    why = std::move(error);
    return Sent::gone;
  }
  PyErr_SetRaisedException(error.release().ptr());
  return Sent::failed;
}

bool all_ascii(const char* p, Py_ssize_t n) {
  unsigned char any = 0;
  for (Py_ssize_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return any < 0x80;
}

}  // namespace

PYHOST_MODULE(brivanelink, mod) {
  for (const char* name : {"socket", "struct", "json", "random", "string", "time", "queue", "threading"})
    mod.import(name);
  mod.from_import(".common.brivanetypes", {"PacketType"});
  mod.from_import(".utils", {"NameDict"});
  mod.from_import("lumora.utils.logger", {"system_log"});

  auto ctx = std::make_shared<Ctx>(
      Globals{mod.global("socket"), mod.global("struct"), mod.global("json"), mod.global("random"),
              mod.global("string"), mod.global("time"), mod.global("queue"), mod.global("threading"),
              mod.global("PacketType"), mod.global("NameDict"), mod.global("system_log")});
  ctx->separators = py::make_tuple(","_id, ":"_id);
  // The table owns this callback, and the bodies own the table's holder.
  ctx->forget_self = pyhost::steal(PyCapsule_New(ctx.get(), "brivanelink.forget", nullptr));
  if (PyCapsule_SetContext(ctx->forget_self.ptr(), ctx.get()) < 0) throw py::error_already_set();
  ctx->forget = pyhost::steal(PyCFunction_NewEx(&forget_def, ctx->forget_self.ptr(), nullptr));
  const CtxPtr c = ctx;

  pyhost::ClassBuilder cls(mod, "BrivaneSession");

  cls.method("__init__", Sig("self, ip, port, begin=?, packet_queue=None", {py::bytes("\xaa", 1)}),
             [c](py::handle self, py::handle ip, py::handle port, py::handle begin, py::handle packet_queue) {
               pyhost::setattr(self, "ip"_id, ip);
               pyhost::setattr(self, "port"_id, port);
               pyhost::setattr(self, "begin"_id, begin);
               pyhost::setattr(self, "_id_counter"_id, pylong(5));
               pyhost::call_method(self, "connect"_id);
               pyhost::setattr(self, "packet_queue"_id,
                               packet_queue.is_none() ? pyhost::steal(PyDict_New()) : pyhost::borrow(packet_queue.ptr()));
               pyhost::setattr(self, "logger"_id, c->g.system_log());
               pyhost::setattr(self, "_queue"_id, pyhost::call(pyhost::getattr(c->g.queue(), "Queue"_id)));
               state_of(*c, self);
               // Never a background thread, whatever thread builds the session: the process
               // waits for the receiver before it ends.
               static const pyhost::Kw kw{"target", "daemon"};
               py::object thread = pyhost::call_kw(pyhost::getattr(c->g.threading(), "Thread"_id), kw,
                                                   pyhost::getattr(self, "_recv_data"_id), Py_False);
               pyhost::setattr(self, "_recv_d"_id, thread);
               pyhost::call_method(thread, "start"_id);
               pyhost::setattr(self, "_key"_id, pyhost::call_method(self, "_gen_key"_id));
             });

  cls.method("connect", Sig("self"), [c](py::handle self) {
    py::object socket = c->g.socket();
    py::object sock = pyhost::call(pyhost::getattr(socket, "socket"_id), pyhost::getattr(socket, "AF_INET"_id),
                                   pyhost::getattr(socket, "SOCK_STREAM"_id));
    try {
      pyhost::call_method(sock, "setsockopt"_id, pyhost::getattr(socket, "SOL_SOCKET"_id),
                          pyhost::getattr(socket, "SO_KEEPALIVE"_id), pylong(1));
      py::object address = pyhost::steal(PyTuple_Pack(2, pyhost::getattr(self, "ip"_id).ptr(),
                                                      pyhost::getattr(self, "port"_id).ptr()));
      pyhost::call_method(sock, "connect"_id, address);
    } catch (py::error_already_set&) {
      // Release the descriptor now rather than leave it to the collector.
      pyhost::quietly([&] { pyhost::call_method(sock, "close"_id); });
      throw;
    }
    pyhost::setattr(self, "_socket"_id, sock);
    pyhost::setattr(self, "_closed"_id, Py_False);
  });

  cls.method("update_packet_queue", Sig("self, packet_queue"), [](py::handle self, py::handle packet_queue) {
    pyhost::call_method(pyhost::getattr(self, "packet_queue"_id), "update"_id, packet_queue);
  });

  cls.method("send_packet", Sig("self, packet_type, data"), [c](py::handle self, py::handle packet_type,
                                                                 py::handle data) {
    py::object body = pyhost::call_method(self, "_encode_json_data"_id, data);
    py::object packet =
        frame(*c, pyhost::getattr(self, "begin"_id), pyhost::getattr(packet_type, "value"_id), body);
    py::object why;
    switch (send_whole(*c, self, packet, why)) {
      case Sent::done: break;
      case Sent::failed: throw py::error_already_set();
      case Sent::gone:
        // The socket's own error: what the write raised, or, when nothing was written, what
        // writing would raise (a closed socket's bad descriptor, a gone peer's broken pipe).
        if (why) {
          PyErr_SetRaisedException(why.release().ptr());
          throw py::error_already_set();
        }
        raise_unwritable(closed(self));
    }
    packet = py::object();
    py::object logger = pyhost::getattr(self, "logger"_id);
    const Py_ssize_t length = PyObject_Length(body.ptr());
    if (length < 0) throw py::error_already_set();
    py::object n = pyhost::steal(PyLong_FromSsize_t(length));
    log(logger, "debug"_id, "send_packet"_id,
        record_fields("length"_id, n, "data"_id, loggable(*c, self, body)));
  });

  cls.method("recv_packet", Sig("self, packet_type=None, queue=None"),
             [c](py::handle self, py::handle packet_type, py::handle queue) -> py::object {
               py::object q = queue.is_none() ? pyhost::getattr(self, "_queue"_id) : pyhost::borrow(queue.ptr());
               State& st = *state_of(*c, self);
               py::object zero = pylong(0);
               for (;;) {
                 py::object item = take(*c, self, st, q);
                 py::object code = pyhost::steal(PySequence_GetItem(item.ptr(), 0));
                 py::object record = pyhost::steal(PySequence_GetItem(item.ptr(), 1));
                 const int below = PyObject_RichCompareBool(code.ptr(), zero.ptr(), Py_LT);
                 if (below < 0) throw py::error_already_set();
                 if (below) {
                   // Pass the news on to another reader waiting on the same queue.
                   if (st.waiters(q) > 0) offer(*c, q, item);
                   pyhost::raise(PyExc_RuntimeError, record);
                 }
                 py::object member = pyhost::getattr(record, "packet_type"_id);
                 if (!packet_type.is_none() && !pyhost::is(member, packet_type)) continue;
                 py::object payload = pyhost::getattr(record, "data"_id);
                 PyObject* decoded = PyObject_CallMethodOneArg(self.ptr(), "_decode_json_data"_id.ptr(), payload.ptr());
                 if (decoded) return pyhost::steal(PyTuple_Pack(2, member.ptr(), pyhost::steal(decoded).ptr()));
                 if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                 py::object error = pyhost::steal(PyErr_GetRaisedException());
                 pyhost::while_handling(error, [&] {
                   log(pyhost::getattr(self, "logger"_id), "error"_id, "recv_packet_fail"_id,
                       record_fields("reason"_id, pyhost::str(error)));
                   return py::object();
                 });
                 PyErr_SetRaisedException(error.release().ptr());
                 throw py::error_already_set();
               }
             });

  cls.method("request_json", Sig("self, args"), [c](py::handle self, py::handle args) -> py::object {
    py::object rid = pyhost::call_method(self, "_get_context_id"_id);
    py::object body = copy_mapping(args);
    pyhost::setitem(body, "id"_id, rid);
    // A closed session, or one whose connection is known lost, sends nothing more.
    if (closed(self) || state_of(*c, self)->lost) raise_lost();
    py::object PacketType = c->g.PacketType();
    pyhost::call_method(self, "send_packet"_id, pyhost::getattr(PacketType, "Request"_id), body);
    py::object response = pyhost::getattr(PacketType, "Response"_id);
    for (;;) {
      py::object got = pyhost::call_method(self, "recv_packet"_id, response);
      py::object d = pyhost::steal(PySequence_GetItem(got.ptr(), 1));
      const int same = PyObject_RichCompareBool(pyhost::getitem(d, "id"_id).ptr(), rid.ptr(), Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (same) return d;
    }
  });

  cls.method("client_auth", Sig("self"), [](py::handle self) {
    static const pyhost::Format program_id("brivane_sdk_{}");
    py::object params = record_fields("ProgramName"_id, "brivane_sdk"_id, "ProgramID"_id,
                                      program_id(pyhost::getattr(self, "_key"_id)));
    py::object req = record_fields("ReqType"_id, pylong(594176), "params"_id, params);
    py::object d = pyhost::call_method(self, "request_json"_id, req);
    if (!pyhost::truthy(pyhost::getitem(pyhost::getitem(d, "result"_id), "Permission"_id)))
      pyhost::raise(PyExc_AssertionError, "认证失败，请确认客户端是否开启");
  });

  cls.method("close", Sig("self"), [c](py::handle self) {
    pyhost::setattr(self, "_closed"_id, Py_True);
    State* st = state_of(*c, self, false);
    // Readers waiting on queues learn at once; later ones fail before they wait.
    if (st && !st->lost) wake_readers(*c, *st, py::handle());
    py::object sock = pyhost::getattr_opt(self, "_socket"_id);
    if (!sock || sock.is_none()) return;
    // Shutting down wakes a receiver blocked in a read (on this socket, or on the one it
    // still reads after a second connect); descriptors are released only once it has
    // left, so it never reads from a number the process reuses.
    py::object how = pyhost::getattr(c->g.socket(), "SHUT_RDWR"_id);
    std::vector<py::object> socks{sock};
    if (st && st->reading && !st->reading.is(sock)) socks.push_back(st->reading);
    for (const auto& s : socks) {
      PyObject* r = PyObject_CallMethodOneArg(s.ptr(), "shutdown"_id.ptr(), how.ptr());
      if (r) {
        Py_DECREF(r);
      } else {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw py::error_already_set();
        PyErr_Clear();
      }
    }
    py::object receiver = pyhost::getattr_opt(self, "_recv_d"_id);
    if (receiver && !receiver.is_none() &&
        !pyhost::is(receiver, pyhost::call(pyhost::getattr(c->g.threading(), "current_thread"_id))) &&
        pyhost::truthy(pyhost::call_method(receiver, "is_alive"_id))) {
      static const pyhost::Kw kw{"timeout"};
      pyhost::call_method_kw(receiver, "join"_id, kw, pyhost::steal(PyFloat_FromDouble(kCloseWaitSeconds)));
    }
    // A receiver still in its loop (held in a caller's put, or this is its own thread)
    // releases the connection on its way out; closing takes no longer than the wait above.
    if (st && st->receiving > 0) {
      st->release_on_exit.push_back(sock);
      return;
    }
    if (st) st->reading = py::object();
    release(st, sock);
  });

  cls.method("__del__", Sig("self"), [](py::handle self) { pyhost::call_method(self, "close"_id); });

  cls.method("_recv_data", Sig("self"), [c](py::handle self) {
    State& st = *state_of(*c, self);
    ++st.receiving;
    py::object error;
    try {
      receive(*c, self);
    } catch (py::error_already_set& e) {
      e.restore();
      error = pyhost::steal(PyErr_GetRaisedException());
      // Readers of the default queue wait without limit: whatever ends the loop tells them.
      try {
        pyhost::while_handling(error, [&] {
          declare_lost(*c, self);
          return py::object();
        });
      } catch (py::error_already_set& e2) {
        e2.restore();
        error = pyhost::steal(PyErr_GetRaisedException());
      }
    }
    // What close() left to this loop is let go now that nothing reads it.
    if (--st.receiving == 0 && !st.release_on_exit.empty()) {
      std::vector<py::object> socks = std::move(st.release_on_exit);
      st.release_on_exit.clear();
      st.reading = py::object();
      for (const auto& sock : socks) pyhost::quietly([&] { release(&st, sock); });
    }
    if (error && !PyErr_GivenExceptionMatches(error.ptr(), PyExc_OSError)) {
      PyErr_SetRaisedException(error.release().ptr());
      throw py::error_already_set();
    }
  });

  cls.method("_get_context_id", Sig("self"), [](py::handle self) {
    py::object one = pylong(1);
    py::object next = pyhost::steal(PyNumber_Add(pyhost::getattr(self, "_id_counter"_id).ptr(), one.ptr()));
    pyhost::setattr(self, "_id_counter"_id, next);
    return pyhost::str(next);
  });

  cls.method("_gen_key", Sig("self"), [c](py::handle) {
    py::object string = c->g.string();
    py::object alphabet = pyhost::steal(PyNumber_Add(pyhost::getattr(string, "ascii_letters"_id).ptr(),
                                                     pyhost::getattr(string, "digits"_id).ptr()));
    py::object drawn = pyhost::call_method(c->g.random(), "sample"_id, alphabet, pylong(8));
    return pyhost::steal(PyUnicode_Join(""_id.ptr(), drawn.ptr()));
  });

  // The body codec sits on every packet's path. JSON text written with the default
  // settings is ASCII, whose GBK bytes are its own; anything else goes through the codec.
  cls.staticmethod("_encode_json_data", Sig("d"), [c](py::handle d) {
    static const pyhost::Kw kw{"separators"};
    py::object text = pyhost::call_kw(pyhost::getattr(c->g.json(), "dumps"_id), kw, d, c->separators);
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr()))
      return pyhost::steal(PyBytes_FromStringAndSize(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                                                     PyUnicode_GET_LENGTH(text.ptr())));
    return pyhost::call_method(text, "encode"_id, "gbk"_id);
  });

  cls.staticmethod("_decode_json_data", Sig("d"), [c](py::handle d) -> py::object {
    if (!pyhost::truthy(d)) return pyhost::borrow(d.ptr());
    py::object text;
    if (PyBytes_Check(d.ptr())) {
      const char* p = PyBytes_AS_STRING(d.ptr());
      const Py_ssize_t n = PyBytes_GET_SIZE(d.ptr());
      text = pyhost::steal(all_ascii(p, n) ? PyUnicode_DecodeASCII(p, n, "strict")
                                           : PyUnicode_Decode(p, n, "gbk", "strict"));
    } else {
      text = pyhost::call_method(d, "decode"_id, "gbk"_id);
    }
    return pyhost::call(pyhost::getattr(c->g.json(), "loads"_id), text);
  });

  // Keep-alive sender; nothing starts it. An empty body is framed directly (N = 0), the
  // body codec having no form for it.
  cls.method("_heartbeat", Sig("self"), [c](py::handle self) {
    py::object empty = pyhost::steal(PyBytes_FromStringAndSize(nullptr, 0));
    while (!closed(self)) {
      py::object value = pyhost::getattr(pyhost::getattr(c->g.PacketType(), "Request"_id), "value"_id);
      py::object packet = frame(*c, pyhost::getattr(self, "begin"_id), value, empty);
      py::object why;
      const Sent sent = send_whole(*c, self, packet, why);
      // Closed or lost meanwhile (even while this waited for the lock): nothing to say.
      if (sent == Sent::gone) return;
      if (sent == Sent::failed) {
        if (!PyErr_ExceptionMatches(PyExc_BrokenPipeError)) throw py::error_already_set();
        PyErr_Clear();
        declare_lost(*c, self);
        return;
      }
      pyhost::call_method(c->g.time(), "sleep"_id, pylong(3));
    }
  });

  cls.build();
}
