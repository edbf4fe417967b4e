#include "pyhost/service.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <utility>

namespace pyhost {

namespace {

// Bytes asked of the stream at a time: what a limit may be overrun by before it is seen.
constexpr int kChunk = 1 << 16;

// What the redirect check borrows from requests and from the parsers that decide where a
// request connects.
struct UrlTools {
  py::object session, response, bytes_io, urlparse, parse_url;
};

// getattr(o, name), or null when reading it raises ValueError (a port out of range).
py::object attr_unless_value_error(py::handle o, py::handle name) {
  if (PyObject* r = PyObject_GetAttr(o.ptr(), name.ptr())) return pyhost::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// The URL of the request requests sends next for a redirect `response`, made by requests'
// own redirect resolution (target, scheme-relative and relative forms, normalisation,
// quoting) on a stand-in that has the response's status, headers, URL and request but no
// body, so that nothing of the body is read before the target is judged. Null when
// requests could not make one (it would fail the same way).
py::object next_url(const UrlTools& t, py::handle response) {
  py::object request = pyhost::getattr(response, id<"request">());
  if (request.is_none()) return py::object();
  py::object stand_in = pyhost::call(t.response);
  for (py::handle name : {id<"status_code">(), id<"headers">(), id<"url">()})
    pyhost::setattr(stand_in, name, pyhost::getattr(response, name));
  pyhost::setattr(stand_in, id<"request">(), request);
  pyhost::setattr(stand_in, id<"raw">(), pyhost::call(t.bytes_io));
  py::object session = pyhost::call(t.session);
  pyhost::setattr(session, id<"trust_env">(), Py_False);  // no netrc or proxy look-up: the URL only
  static const pyhost::Kw kw{"yield_requests"};
  py::object url;
  pyhost::try_finally(
      [&]() -> py::object {
        py::object steps = pyhost::call_method_kw(session, id<"resolve_redirects">(), kw, stand_in, request, Py_True);
        if (PyObject* r = PyIter_Next(steps.ptr())) {
          url = pyhost::getattr(pyhost::steal(r), id<"url">());
          pyhost::call_method(steps, id<"close">());
        } else if (PyErr_Occurred()) {
          if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
          PyErr_Clear();  // InvalidURL, LocationParseError, a bad port or encoding
        }
        return py::object();
      },
      [&]() { pyhost::call_method(session, id<"close">()); });
  if (url && !PyUnicode_Check(url.ptr())) return py::object();
  return url;
}

// The scheme, host and port a URL connects to as one parser reads it; false when it has
// no host or no usable port.
struct Origin {
  std::string scheme, host;
  long port = 0;
};
bool set_origin(py::handle scheme, py::handle host, py::handle port, Origin& out) {
  if (!scheme || !host || !port || !PyUnicode_Check(scheme.ptr()) || !PyUnicode_Check(host.ptr()) ||
      PyUnicode_GET_LENGTH(host.ptr()) == 0)
    return false;
  const char* scheme_text = PyUnicode_AsUTF8(scheme.ptr());
  const char* host_text = scheme_text ? PyUnicode_AsUTF8(host.ptr()) : nullptr;
  if (!host_text) {  // a lone surrogate: no host requests could reach
    PyErr_Clear();
    return false;
  }
  out.scheme = scheme_text;
  out.host = host_text;
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port.is_none()) {
    if (!PyLong_Check(port.ptr())) return false;
    out.port = PyLong_AsLong(port.ptr());
    if (out.port == -1 && PyErr_Occurred()) throw py::error_already_set();
  } else if (out.scheme == "http") {
    out.port = 80;
  } else if (out.scheme == "https") {
    out.port = 443;
  } else {
    return false;
  }
  return true;
}
// As requests' adapter picks the connection (the standard parser's scheme, hostname, port).
bool origin_by_urlparse(const UrlTools& t, py::handle url, Origin& out) {
  py::object parts = pyhost::call(t.urlparse, url);
  py::object host = attr_unless_value_error(parts, id<"hostname">());
  py::object port = host ? attr_unless_value_error(parts, id<"port">()) : py::object();
  return set_origin(pyhost::getattr(parts, id<"scheme">()), host, port, out);
}
// As urllib3 reads it (the parser of its pools and of requests' earlier releases).
bool origin_by_parse_url(const UrlTools& t, py::handle url, Origin& out) {
  PyObject* r = PyObject_CallOneArg(t.parse_url.ptr(), url.ptr());
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  py::object parts = pyhost::steal(r);
  return set_origin(pyhost::getattr(parts, id<"scheme">()), pyhost::getattr(parts, id<"host">()),
                    pyhost::getattr(parts, id<"port">()), out);
}

// A move from `a` to `b` that keeps what is sent with the origin: the same scheme, host and
// port, or http to https on the same host with the default ports.
bool same_origin(const Origin& a, const Origin& b) {
  if (a.host != b.host) return false;
  if (a.scheme == b.scheme) return a.port == b.port;
  return a.scheme == "http" && b.scheme == "https" && a.port == 80 && b.port == 443;
}
// Every parser that may decide the connection must find the move within the origin.
bool keeps_origin(const UrlTools& t, py::handle from, py::handle to) {
  Origin a, b;
  if (!origin_by_urlparse(t, from, a) || !origin_by_urlparse(t, to, b) || !same_origin(a, b)) return false;
  return origin_by_parse_url(t, from, a) && origin_by_parse_url(t, to, b) && same_origin(a, b);
}

std::string text_of(std::initializer_list<const char*> pieces) {
  std::string out;
  for (const char* p : pieces) out += p;
  return out;
}

}  // namespace

py::object setting_or(py::handle settings, py::handle name, py::handle fallback) {
  py::object value = pyhost::getattr_opt(settings, name);
  return value ? value : pyhost::borrow(fallback.ptr());
}

std::function<py::object()> request_error(Global requests) {
  return [requests] {
    return pyhost::getattr(pyhost::getattr(requests(), id<"exceptions">()), id<"RequestException">());
  };
}

HttpGuard::HttpGuard(Module& m, const char* hook_name, Global settings, std::function<py::object()> error,
                     BodyLimit limit)
    : settings_(settings),
      hook_(m.global(hook_name)),
      error_(std::move(error)),
      limit_(limit),
      setting_name_(intern(limit.setting)),
      too_large_(text_of({limit.what, " refused: its body is larger than {} bytes (", limit.setting, ", set by ",
                          limit.variable, ")"})
                     .c_str()),
      redirected_(text_of({limit.what, " refused: redirect {} to {} leaves the service's origin "
                                       "(another host, port or scheme)"})
                      .c_str()),
      loads_(pyhost::getattr(py::module_::import("json"), id<"loads">())) {
  py::object requests = py::module_::import("requests");
  const UrlTools tools{pyhost::getattr(requests, id<"Session">()), pyhost::getattr(requests, id<"Response">()),
                       pyhost::getattr(py::module_::import("io"), id<"BytesIO">()),
                       pyhost::getattr(py::module_::import("urllib.parse"), id<"urlparse">()),
                       pyhost::getattr(py::module_::import("urllib3.util"), id<"parse_url">())};
  // The hook sees every response before requests acts on it, each redirect's included, and
  // judges the very URL requests is about to send the next request to.
  m.def(hook_name, Sig("response, *args, **kwargs"),
        [guard = *this, tools](py::handle response, py::handle, py::handle) -> py::object {
          if (!pyhost::truthy(pyhost::getattr(response, id<"is_redirect">()))) return py::none();
          py::object target = next_url(tools, response);
          if (!target || !keeps_origin(tools, pyhost::getattr(response, id<"url">()), target)) {
            guard.discard(response);
            py::object shown = target ? target
                                      : pyhost::getitem(pyhost::getattr(response, id<"headers">()), id<"location">());
            pyhost::raise(guard.error_(), guard.redirected_(pyhost::getattr(response, id<"status_code">()), shown));
          }
          guard.read(response);  // requests reads a redirect's body whole before it follows
          return py::none();
        });
}

py::object HttpGuard::limit() const {
  py::object fallback = pyhost::steal(PyLong_FromLongLong(limit_.fallback));
  return setting_or(settings_(), setting_name_, fallback);
}

py::object HttpGuard::hooks() const {
  py::object out = pyhost::steal(PyDict_New());
  pyhost::setitem(out, id<"response">(), hook_());
  return out;
}

void HttpGuard::discard(py::handle response) const {
  if (py::object close = pyhost::getattr_opt(response, id<"close">())) pyhost::call(close);
}

py::object HttpGuard::read(py::handle response) const {
  py::object limit = this->limit();
  const long long most = PyLong_AsLongLong(limit.ptr());
  if (most == -1 && PyErr_Occurred()) throw py::error_already_set();
  auto refuse = [&]() { pyhost::raise(error_(), too_large_(limit)); };
  py::object iter_content = pyhost::getattr_opt(response, id<"iter_content">());
  if (!iter_content) {
    // A response without a stream (a caller's wrapper or double) has its body at hand.
    py::object body = pyhost::getattr(response, id<"content">());
    const Py_ssize_t n = PyObject_Length(body.ptr());
    if (n < 0) throw py::error_already_set();
    if (n > most) {
      discard(response);
      refuse();
    }
    return body;
  }
  py::object chunks = pyhost::steal(PyList_New(0));
  pyhost::try_finally(
      [&]() -> py::object {
        // A length announced beyond the limit is refused before anything is read (a coded
        // body's announced length is not the length it decodes to).
        py::object headers = pyhost::getattr(response, id<"headers">());
        py::object length = pyhost::call_method(headers, id<"get">(), id<"content-length">());
        if (PyUnicode_Check(length.ptr()) && pyhost::call_method(headers, id<"get">(), id<"content-encoding">()).is_none()) {
          if (PyObject* n = PyLong_FromUnicodeObject(length.ptr(), 10)) {
            const int over = PyObject_RichCompareBool(n, limit.ptr(), Py_GT);
            Py_DECREF(n);
            if (over < 0) throw py::error_already_set();
            if (over) refuse();
          } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();  // not a number: the stream's own length decides
          } else {
            throw py::error_already_set();
          }
        }
        py::object stream = pyhost::steal(PyObject_GetIter(pyhost::call(iter_content, py::int_(kChunk)).ptr()));
        long long total = 0;
        while (PyObject* next = PyIter_Next(stream.ptr())) {
          py::object chunk = pyhost::steal(next);
          const Py_ssize_t n = PyObject_Length(chunk.ptr());
          if (n < 0) throw py::error_already_set();
          total += n;
          if (total > most) refuse();
          if (PyList_Append(chunks.ptr(), chunk.ptr()) < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
      },
      [&]() { discard(response); });
  py::object body = pyhost::call_method(py::bytes(), id<"join">(), chunks);
  chunks = py::object();
  pyhost::setattr(response, id<"_content">(), body);
  return body;
}

py::object HttpGuard::json(py::handle response, py::handle body) const {
  if (py::object decode = pyhost::getattr_opt(response, id<"json">())) return pyhost::call(decode);
  return pyhost::call(loads_, body);
}

}  // namespace pyhost
