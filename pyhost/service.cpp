#include "pyhost/service.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <utility>

namespace pyhost {

namespace {

// Bytes asked of the stream at a time: what a limit may be overrun by before it is seen.
constexpr int kChunk = 1 << 16;

// The URL functions requests uses to find a redirect's target and to reach it.
struct UrlTools {
  py::object urlsplit, urljoin, requote_uri, parse_url;
};

// f(args...), or null when f raises ValueError (a URL requests cannot reach either).
template <class... A>
py::object unless_value_error(py::handle f, const A&... a) {
  PyObject* argv[] = {nullptr, a.ptr()...};
  PyObject* r = PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (r) return pyhost::steal(r);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// The target requests goes to for a redirect's Location header, found as requests finds it
// (the header's bytes read as UTF-8, a scheme-relative one given the response's scheme, a
// relative one joined to the response's URL), or null where requests could not follow it.
py::object redirect_target(const UrlTools& t, py::handle from, py::handle header) {
  py::object raw = pyhost::call_method(header, id<"encode">(), id<"latin1">());
  PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()), nullptr);
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  py::object location = pyhost::steal(text);
  if (PyUnicode_Tailmatch(location.ptr(), id<"//">().ptr(), 0, 2, -1) == 1) {
    py::object scheme = pyhost::getattr(pyhost::call(t.urlsplit, from), id<"scheme">());
    location = pyhost::steal(PyUnicode_FromFormat("%U:%U", scheme.ptr(), location.ptr()));
  }
  py::object parts = unless_value_error(t.urlsplit, location);
  if (!parts) return py::object();
  py::object quoted = unless_value_error(t.requote_uri, location);
  if (!quoted || pyhost::truthy(pyhost::getattr(parts, id<"netloc">()))) return quoted;
  return unless_value_error(t.urljoin, from, quoted);
}

// The scheme, host and port of a URL as requests reaches them (urllib3's parser); false when
// it has no host or no usable port.
struct Origin {
  std::string scheme, host;
  long port = 0;
};
bool origin_of(const UrlTools& t, py::handle url, Origin& out) {
  py::object parts = unless_value_error(t.parse_url, url);
  if (!parts) return false;
  py::object scheme = pyhost::getattr(parts, id<"scheme">()), host = pyhost::getattr(parts, id<"host">());
  py::object held = pyhost::getattr(parts, id<"port">());
  PyObject* port = held.ptr();
  if (!PyUnicode_Check(scheme.ptr()) || !PyUnicode_Check(host.ptr()) || PyUnicode_GET_LENGTH(host.ptr()) == 0)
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
  if (port != Py_None) {
    out.port = PyLong_AsLong(port);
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

// A redirect from `from` to `to` that keeps what is sent with the origin: the same scheme,
// host and port, or http to https on the same host with the default ports.
bool keeps_origin(const UrlTools& t, py::handle from, py::handle to) {
  Origin a, b;
  if (!origin_of(t, from, a) || !origin_of(t, to, b) || a.host != b.host) return false;
  if (a.scheme == b.scheme) return a.port == b.port;
  return a.scheme == "http" && b.scheme == "https" && a.port == 80 && b.port == 443;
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
                      .c_str()) {
  py::object parse = py::module_::import("urllib.parse");
  const UrlTools tools{pyhost::getattr(parse, id<"urlsplit">()), pyhost::getattr(parse, id<"urljoin">()),
                       pyhost::getattr(py::module_::import("requests.utils"), id<"requote_uri">()),
                       pyhost::getattr(py::module_::import("urllib3.util"), id<"parse_url">())};
  // The hook sees every response before requests acts on it, each redirect's included.
  m.def(hook_name, Sig("response, *args, **kwargs"),
        [guard = *this, tools](py::handle response, py::handle, py::handle) -> py::object {
          if (!pyhost::truthy(pyhost::getattr(response, id<"is_redirect">()))) return py::none();
          py::object from = pyhost::getattr(response, id<"url">());
          py::object header = pyhost::getitem(pyhost::getattr(response, id<"headers">()), id<"location">());
          py::object target = redirect_target(tools, from, header);
          if (!target || !keeps_origin(tools, from, target)) {
            pyhost::call_method(response, id<"close">());
            pyhost::raise(guard.error_(),
                  guard.redirected_(pyhost::getattr(response, id<"status_code">()), target ? target : header));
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

py::object HttpGuard::read(py::handle response) const {
  py::object limit = this->limit();
  const long long most = PyLong_AsLongLong(limit.ptr());
  if (most == -1 && PyErr_Occurred()) throw py::error_already_set();
  auto refuse = [&]() { pyhost::raise(error_(), too_large_(limit)); };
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
        py::object stream = pyhost::steal(PyObject_GetIter(pyhost::call_method(response, id<"iter_content">(), py::int_(kChunk)).ptr()));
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
      [&]() { pyhost::call_method(response, id<"close">()); });
  py::object body = pyhost::call_method(py::bytes(), id<"join">(), chunks);
  chunks = py::object();
  pyhost::setattr(response, id<"_content">(), body);
  return body;
}

}  // namespace pyhost
