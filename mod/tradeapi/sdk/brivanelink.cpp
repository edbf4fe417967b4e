// Session with the local desktop trading client: framed JSON packets over one TCP
// connection, a receiver thread that routes what arrives to queues by packet kind, and
// request/response matching by request id.
//
// Everything here runs with the GIL held; the blocking reads go through the host socket
// object, which releases it while it waits.
#include "pyhost/pyhost.hpp"

#include <cstdint>

namespace py = pybind11;
using pyhost::Args;
using pyhost::Sig;

namespace {

constexpr Py_ssize_t kHeaderSize = 12;
// A body longer than this is taken for a corrupt or hostile stream, not a message to buffer.
constexpr uint32_t kMaxBodyLength = 64u << 20;
// How long close() lets the receiver leave the socket before the descriptor is released.
constexpr double kReceiverJoinSeconds = 2.0;
const char* const kLostText = "服务端连接断开。";

bool truthy(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

py::object lost_item() { return py::make_tuple(-1, py::str(kLostText)); }

// Reads exactly `n` bytes from `sock` into a new bytearray: one read for all of them, then
// reads for what is missing. None when the stream ends first.
py::object read_exact(py::handle sock, Py_ssize_t n) {
  PyObject* raw = PyByteArray_FromStringAndSize(nullptr, n);
  if (!raw) throw py::error_already_set();
  py::object buf = py::reinterpret_steal<py::object>(raw);
  py::object view = py::memoryview(buf);
  py::object recv_into = sock.attr("recv_into");
  Py_ssize_t got = 0;
  while (got < n) {
    Py_ssize_t k = recv_into(view[py::slice(got, n, 1)]).cast<Py_ssize_t>();
    if (k == 0) return py::none();
    got += k;
  }
  return buf;
}

// What a log record may show of a body: the session key, which the auth request carries,
// is masked.
py::object loggable(py::handle self, py::object data) {
  py::object key = py::getattr(self, "_key", py::none());
  if (!PyUnicode_Check(key.ptr()) || PyUnicode_GetLength(key.ptr()) == 0) return data;
  py::object kb = key.attr("encode")("utf-8");
  if (!PySequence_Contains(data.ptr(), kb.ptr())) return data;
  return data.attr("replace")(kb, py::bytes(std::string(py::len(kb), '*')));
}

py::dict fields(std::initializer_list<std::pair<const char*, py::object>> kv) {
  py::dict d;
  for (const auto& [k, v] : kv) d[py::str(k)] = v;
  return d;
}

// Posts the lost-connection item, unless the session was closed on purpose.
void post_lost(py::handle self) {
  if (truthy(self.attr("_closed"))) return;
  self.attr("_queue").attr("put")(lost_item());
}

struct Globals {
  pyhost::Global socket, struct_, json, random, string, time, threading, PacketType, NameDict, system_log;
};

// The receiver loop; returns when the session is closed or the stream is gone.
void receive(py::handle self, const Globals& g) {
  for (;;) {
    if (truthy(self.attr("_closed"))) return;
    py::object sock = self.attr("_socket");
    py::object header = read_exact(sock, kHeaderSize);
    if (header.is_none()) return post_lost(self);
    const auto* h = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(header.ptr()));
    py::bytes marker(reinterpret_cast<const char*>(h), 4);
    // A header whose marker does not match is dropped alone; the next 12 bytes are a header.
    if (!truthy(marker.attr("startswith")(self.attr("begin")))) continue;
    const uint32_t type = le32(h + 4);
    const uint32_t n = le32(h + 8);
    if (n > kMaxBodyLength) {
      self.attr("logger").attr("error")(
          "recv_packet_too_long",
          py::arg("extra") = fields({{"length", py::int_(n)}, {"limit", py::int_(kMaxBodyLength)}}));
      self.attr("close")();
      self.attr("_queue").attr("put")(lost_item());
      return;
    }
    py::object body = read_exact(sock, Py_ssize_t(n) + 1);
    if (body.is_none()) return post_lost(self);
    const char* b = PyByteArray_AS_STRING(body.ptr());
    Py_ssize_t len = Py_ssize_t(n) + 1;
    py::bytes raw(b, len);
    while (len > 0 && b[len - 1] == '\0') --len;
    py::bytes data(b, len);

    PyObject* m = PyObject_CallOneArg(g.PacketType().ptr(), py::int_(type).ptr());
    if (!m) {
      // A kind this side does not know: the whole packet has been read, so skip it.
      if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        continue;
      }
      throw py::error_already_set();
    }
    py::object member = py::reinterpret_steal<py::object>(m);
    py::object record = g.NameDict()(fields({{"packet_type", member}, {"data", data}}));
    py::object target = self.attr("packet_queue").attr("get")(member, self.attr("_queue"));
    target.attr("put")(py::make_tuple(py::int_(type), record));
    self.attr("logger").attr("debug")(
        "recv_data", py::arg("extra") = fields({{"length", py::int_(n)}, {"data", loggable(self, raw)}}));
  }
}

// dict(**args): a copy of the caller's mapping. A non-mapping gets the interpreter's
// "argument after **" wording, without naming a callee the caller never wrote.
py::object copy_mapping(py::handle args) {
  py::object kw;
  if (PyDict_Check(args.ptr())) {
    kw = py::reinterpret_borrow<py::object>(args);
  } else {
    if (!py::hasattr(args, "keys")) {
      PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                   Py_TYPE(args.ptr())->tp_name);
      throw py::error_already_set();
    }
    kw = py::dict();
    if (PyDict_Update(kw.ptr(), args.ptr()) < 0) throw py::error_already_set();
  }
  PyObject* empty = PyTuple_New(0);
  if (!empty) throw py::error_already_set();
  PyObject* r = PyObject_Call(reinterpret_cast<PyObject*>(&PyDict_Type), empty, kw.ptr());
  Py_DECREF(empty);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

PYHOST_MODULE(brivanelink, mod) {
  py::module_ m = mod.module();
  for (const char* name : {"socket", "struct", "json", "random", "string", "time", "queue", "threading"})
    mod.import(name);
  mod.from_import(".common.brivanetypes", {"PacketType"});
  mod.from_import(".utils", {"NameDict"});
  mod.from_import("lumora.utils.logger", {"system_log"});

  const Globals g{mod.global("socket"),   mod.global("struct"),     mod.global("json"),
                  mod.global("random"),   mod.global("string"),     mod.global("time"),
                  mod.global("threading"), mod.global("PacketType"), mod.global("NameDict"),
                  mod.global("system_log")};
  const pyhost::Global queue = mod.global("queue");

  pyhost::ClassBuilder cls(mod, "BrivaneSession");

  cls.method("__init__", Sig("self, ip, port, begin=?, packet_queue=None", {py::bytes("\xaa", 1)}),
             [g, queue](const Args& a) {
               py::handle self = a[0];
               self.attr("ip") = a[1];
               self.attr("port") = a[2];
               self.attr("begin") = a[3];
               self.attr("_id_counter") = py::int_(5);
               self.attr("connect")();
               self.attr("packet_queue") = a[4].is_none() ? py::object(py::dict())
                                                          : py::reinterpret_borrow<py::object>(a[4]);
               self.attr("logger") = g.system_log();
               self.attr("_queue") = queue().attr("Queue")();
               // Never a background thread, whatever thread builds the session: the process
               // waits for the receiver before it ends.
               py::object thread = g.threading().attr("Thread")(py::arg("target") = self.attr("_recv_data"),
                                                                py::arg("daemon") = false);
               self.attr("_recv_d") = thread;
               thread.attr("start")();
               self.attr("_key") = self.attr("_gen_key")();
               return py::none();
             });

  cls.method("connect", Sig("self"), [g](const Args& a) {
    py::handle self = a[0];
    py::object socket = g.socket();
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    try {
      sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_KEEPALIVE"), 1);
      sock.attr("connect")(py::make_tuple(self.attr("ip"), self.attr("port")));
    } catch (py::error_already_set&) {
      // Release the descriptor now rather than leave it to the collector.
      sock.attr("close")();
      throw;
    }
    self.attr("_socket") = sock;
    self.attr("_closed") = py::bool_(false);
    return py::none();
  });

  cls.method("update_packet_queue", Sig("self, packet_queue"), [](const Args& a) {
    a[0].attr("packet_queue").attr("update")(a[1]);
    return py::none();
  });

  cls.method("send_packet", Sig("self, packet_type, data"), [g](const Args& a) {
    py::handle self = a[0];
    py::object body = self.attr("_encode_json_data")(a[2]);
    py::object n = py::int_(py::len(body));
    py::object header = g.struct_().attr("pack")("<4sII", self.attr("begin"), a[1].attr("value"), n);
    py::object packet = header + body + py::bytes("\0", 1);
    self.attr("_socket").attr("sendall")(packet);
    self.attr("logger").attr("debug")(
        "send_packet", py::arg("extra") = fields({{"length", n}, {"data", loggable(self, body)}}));
    return py::none();
  });

  cls.method("recv_packet", Sig("self, packet_type=None, queue=None"), [](const Args& a) -> py::object {
    py::handle self = a[0], packet_type = a[1];
    py::object q = a[2].is_none() ? py::object(self.attr("_queue")) : py::reinterpret_borrow<py::object>(a[2]);
    py::object get = q.attr("get");
    for (;;) {
      py::object item = get();
      py::object code = item[py::int_(0)];
      py::object record = item[py::int_(1)];
      if (code < py::int_(0)) pyhost::raise(PyExc_RuntimeError, record);
      py::object member = record.attr("packet_type");
      if (!packet_type.is_none() && !pyhost::is(member, packet_type)) continue;
      try {
        return py::make_tuple(member, self.attr("_decode_json_data")(record.attr("data")));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        self.attr("logger").attr("error")("recv_packet_fail",
                                          py::arg("extra") = fields({{"reason", py::str(e.value())}}));
        throw;
      }
    }
  });

  cls.method("request_json", Sig("self, args"), [g](const Args& a) -> py::object {
    py::handle self = a[0];
    py::object rid = self.attr("_get_context_id")();
    py::object body = copy_mapping(a[1]);
    body[py::str("id")] = rid;
    py::object PacketType = g.PacketType();
    self.attr("send_packet")(PacketType.attr("Request"), body);
    for (;;) {
      py::object got = self.attr("recv_packet")(g.PacketType().attr("Response"));
      py::object d = got[py::int_(1)];
      if (py::object(d[py::str("id")]).equal(rid)) return d;
    }
  });

  cls.method("client_auth", Sig("self"), [](const Args& a) {
    py::handle self = a[0];
    py::dict params;
    params["ProgramName"] = py::str("brivane_sdk");
    params["ProgramID"] = py::str("brivane_sdk_{}").format(self.attr("_key"));
    py::dict req;
    req["ReqType"] = py::int_(594176);
    req["params"] = params;
    py::object d = self.attr("request_json")(req);
    if (!truthy(d[py::str("result")][py::str("Permission")]))
      pyhost::raise(PyExc_AssertionError, "认证失败，请确认客户端是否开启");
    return py::none();
  });

  cls.method("close", Sig("self"), [g](const Args& a) {
    py::handle self = a[0];
    self.attr("_closed") = py::bool_(true);
    py::object sock = py::getattr(self, "_socket", py::none());
    if (sock.is_none()) return py::none();
    // Shutting down first wakes a receiver blocked in a read; the descriptor is released
    // only once it has left, so it never reads from a number the process reuses.
    try {
      sock.attr("shutdown")(g.socket().attr("SHUT_RDWR"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
    py::object receiver = py::getattr(self, "_recv_d", py::none());
    if (!receiver.is_none() && !pyhost::is(receiver, g.threading().attr("current_thread")()) &&
        truthy(receiver.attr("is_alive")()))
      receiver.attr("join")(kReceiverJoinSeconds);
    sock.attr("close")();
    return py::none();
  });

  cls.method("__del__", Sig("self"), [](const Args& a) {
    a[0].attr("close")();
    return py::none();
  });

  cls.method("_recv_data", Sig("self"), [g](const Args& a) {
    py::handle self = a[0];
    try {
      receive(self, g);
    } catch (py::error_already_set& e) {
      // Readers of the default queue wait without limit: whatever ends the loop tells them.
      post_lost(self);
      if (!e.matches(PyExc_OSError)) throw;
    }
    return py::none();
  });

  cls.method("_get_context_id", Sig("self"), [](const Args& a) {
    py::handle self = a[0];
    py::object next = py::object(self.attr("_id_counter")) + py::int_(1);
    self.attr("_id_counter") = next;
    return py::object(py::str(next));
  });

  cls.method("_gen_key", Sig("self"), [g](const Args&) {
    py::object string = g.string();
    py::object alphabet = string.attr("ascii_letters") + string.attr("digits");
    return py::object(py::str("").attr("join")(g.random().attr("sample")(alphabet, 8)));
  });

  // The body codec sits on every packet's path: plain CPython calls, no argument packing.
  cls.staticmethod("_encode_json_data", Sig("d"), [g](const Args& a) {
    static PyObject* kwnames = PyTuple_Pack(1, PyUnicode_InternFromString("separators"));
    static PyObject* separators = Py_BuildValue("(ss)", ",", ":");
    PyObject* argv[] = {a[0].ptr(), separators};
    py::object dumps = g.json().attr("dumps");
    PyObject* text = PyObject_Vectorcall(dumps.ptr(), argv, 1, kwnames);
    if (!text) throw py::error_already_set();
    py::object t = py::reinterpret_steal<py::object>(text);
    PyObject* body = PyUnicode_AsEncodedString(text, "gbk", "strict");
    if (!body) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(body);
  });

  cls.staticmethod("_decode_json_data", Sig("d"), [g](const Args& a) -> py::object {
    if (!truthy(a[0])) return py::reinterpret_borrow<py::object>(a[0]);
    py::object text = PyBytes_Check(a[0].ptr())
                          ? py::reinterpret_steal<py::object>(PyUnicode_FromEncodedObject(a[0].ptr(), "gbk", "strict"))
                          : py::object(a[0].attr("decode")("gbk"));
    if (!text) throw py::error_already_set();
    PyObject* value = PyObject_CallOneArg(g.json().attr("loads").ptr(), text.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
  });

  // Keep-alive sender; nothing starts it. An empty body is framed directly (N = 0), the
  // body codec having no form for it.
  cls.method("_heartbeat", Sig("self"), [g](const Args& a) {
    py::handle self = a[0];
    while (!truthy(self.attr("_closed"))) {
      py::object header = g.struct_().attr("pack")("<4sII", self.attr("begin"),
                                                   g.PacketType().attr("Request").attr("value"), 0);
      try {
        self.attr("_socket").attr("sendall")(header + py::bytes("\0", 1));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_BrokenPipeError)) throw;
        self.attr("_queue").attr("put")(lost_item());
        return py::none();
      }
      g.time().attr("sleep")(3);
    }
    return py::none();
  });

  cls.build();
}
