// What the modules take from the platform's services: settings that may be missing from the
// platform's settings module (each has its default here), and HTTP exchanges that stay with
// the origin a setting names and read no more than a body limit.
#pragma once

#include "pyhost/pyhost.hpp"

#include <functional>

namespace pyhost {

// settings.<name>, or `fallback` when the settings module does not define the name.
py::object setting_or(py::handle settings, py::handle name, py::handle fallback);

// The body limit of one module's service: a setting with its default.
struct BodyLimit {
  const char* what;      // what the body is, for the error text: "platform reply"
  const char* setting;   // "REPLY_SIZE_LIMIT"
  const char* variable;  // the environment variable the stand-in settings read it from
  long long fallback;    // used when the settings module lacks `setting`
};

// The HTTP exchanges of one module. Every request goes out with stream=True and hooks() and
// its response is read through read(), so that:
// - a redirect to another host or port, or from https to http, is refused (`error`, naming
//   the status and the target) before anything is sent there: credentials, tokens and bodies
//   stay with the origin the settings name. The target judged is the URL requests itself
//   makes for the next request, read by the parsers that pick its connection. The one move
//   followed is http to https on the same host with the default ports; redirects within the
//   origin are followed as requests follows them.
// - no body, a followed redirect's included, is read beyond the limit: a longer one is
//   `error` naming the limit, and memory stays bounded by it.
// A response without a stream (no iter_content: a caller's wrapper of the request call) is
// read through its `content`, within the same limit.
class HttpGuard {
 public:
  // `settings`: the module's settings module; `error`: the class of the errors raised, found
  // at each use. Binds the response hook in the module as `hook_name`.
  HttpGuard(Module& m, const char* hook_name, Global settings, std::function<py::object()> error, BodyLimit limit);

  // The limit in bytes now: the setting, or its default.
  py::object limit() const;
  // The value of requests' `hooks` keyword: a new mapping at every call.
  py::object hooks() const;
  // The body of a response, at most limit() bytes. A streamed one is closed, and its
  // `content` (and json()) answer the bytes read.
  py::object read(py::handle response) const;
  // response.json(), or the body read as JSON when the response has no json().
  py::object json(py::handle response, py::handle body) const;
  // Closes a response whose body is not read, when it has a close().
  void discard(py::handle response) const;

 private:
  Global settings_, hook_;
  std::function<py::object()> error_;
  BodyLimit limit_;
  PyObject* setting_name_;  // interned
  Format too_large_, redirected_;
  py::object loads_;
};

// requests.exceptions.RequestException through the module's `requests`, found at each use:
// the error class of a guard whose module has none of its own.
std::function<py::object()> request_error(Global requests);

}  // namespace pyhost
