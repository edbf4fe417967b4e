// Client of the natural-language stock screening service: a question and a period of days
// in, a mapping from the answer's keys to lists of stock codes out.
#include "pyhost/pyhost.hpp"
#include "pyhost/service.hpp"

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::Sig;

namespace {
const char kFailed[] = "初始化pickwise股票池失败.";
const char kRefused[] = "初始化pickwise股票池失败: %s.";
// PICKWISE_BODY_SIZE_LIMIT when the platform's settings lack it: bytes of one answer.
constexpr long long kBodySizeLimit = 64LL << 20;

// `a == b` (or the comparison `op`) as an `if` decides it.
bool compare(py::handle a, py::handle b, int op = Py_EQ) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
}  // namespace

PYHOST_MODULE(pickwise, mod) {
  mod.import("json");
  mod.import("requests");
  mod.from_import("lumora.mod.quillo", {"setting"});
  py::object retry_on_result = mod.from_import("lumora.mod.quillo.utils.wrap_utils", {"retry_on_result"})[0];
  mod.from_import("lumora.mod.quillo.errors", {"ContactServerError"});
  py::object log = mod.from_import("lumora.mod.quillo.utils.recorder", {"log"})[0];

  const pyhost::Global json = mod.global("json"), requests = mod.global("requests"),
                       setting = mod.global("setting"), ContactServerError = mod.global("ContactServerError"),
                       log_now = mod.global("log");
  // Answers stay with the service's origin and within their limit.
  const pyhost::HttpGuard http(mod, "_keep_origin", setting, pyhost::request_error(requests),
                               {"screening reply", "PICKWISE_BODY_SIZE_LIMIT", "LUMORA_PICKWISE_BODY_SIZE_LIMIT",
                                kBodySizeLimit});

  pyhost::ClassBuilder cls(mod, "PickWise");
  cls.method(
      "__init__", Sig("self, version=None"),
      [](py::handle self, py::handle version) {
        pyhost::setattr(self, "version"_id, pyhost::truthy(version) ? version : ""_id);
      },
      "params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版");

  // One try: the result mapping, or None after a warning on any failure.
  // Two tries; None counts as a failed one, and after the last the shared empty mapping.
  static const pyhost::Kw retry_kw{"except_result", "except_return", "tries", "logger"};
  py::object retry = pyhost::call_kw(retry_on_result, retry_kw, Py_None, pyhost::steal(PyDict_New()),
                                     pyhost::steal(PyLong_FromLong(2)), log);
  cls.decorated(
      "question", retry, Sig("self, question_str, start_dt, end_dt"),
      [=](py::handle self, py::handle question_str, py::handle start_dt, py::handle end_dt) -> py::object {
        static const pyhost::Kw get_kw{"params", "timeout", "stream", "hooks"};
        static const pyhost::Kw code_kw{"code"};
        py::handle date_format = "%Y%m%d"_id;
        auto ask = [&]() -> py::object {
          py::object get = pyhost::getattr(requests(), "get"_id);
          py::object url = pyhost::getattr(setting(), "PICKWISE_URL"_id);
          py::object params = pyhost::steal(PyDict_New());
          pyhost::setitem(params, "query"_id, question_str);
          pyhost::setitem(params, "startDate"_id, pyhost::call_method(start_dt, "strftime"_id, date_format));
          pyhost::setitem(params, "endDate"_id, pyhost::call_method(end_dt, "strftime"_id, date_format));
          pyhost::setitem(params, "parserVersion"_id, pyhost::getattr(self, "version"_id));
          py::object resp =
              pyhost::call_kw(get, get_kw, url, params, pyhost::steal(PyLong_FromLong(8)), Py_True, http.hooks());
          py::object status = pyhost::getattr(resp, "status_code"_id);
          if (compare(status, pyhost::steal(PyLong_FromLong(200)), Py_NE)) {
            http.discard(resp);  // the body is not read
            py::object err = pyhost::call_kw(ContactServerError(), code_kw, pyhost::getattr(resp, "status_code"_id));
            pyhost::raise(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err);
          }
          py::object content = http.read(resp);
          py::object text = pyhost::call_method(pyhost::call_method(content, "decode"_id, "utf-8"_id), "strip"_id);
          py::object answer = pyhost::call_method(json(), "loads"_id, text);
          py::object code = pyhost::call_method(answer, "get"_id, "status_code"_id, pyhost::steal(PyLong_FromLong(-1)));
          if (compare(code, pyhost::steal(PyLong_FromLong(0)))) {
            py::object result = pyhost::steal(PyDict_New());
            py::object found = pyhost::call_method(answer, "get"_id, "result"_id, pyhost::steal(PyDict_New()));
            for (py::handle kv : pyhost::call_method(found, "items"_id)) {
              py::object key = pyhost::getitem(kv, pyhost::steal(PyLong_FromLong(0)));
              py::object value = pyhost::getitem(kv, pyhost::steal(PyLong_FromLong(1)));
              pyhost::setitem(result, key,
                              pyhost::truthy(value)
                                  ? pyhost::call_method(pyhost::call_method(value, "strip"_id, ","_id), "split"_id,
                                                        ","_id)
                                  : pyhost::steal(PyList_New(0)));
            }
            return result;
          }
          py::object msg = pyhost::call_method(answer, "get"_id, "status_msg"_id);
          pyhost::call_method(log_now(), "warn"_id, pyhost::percent(pyhost::borrow(pyhost::intern(kRefused)), msg));
          return py::none();
        };
        // As in an `except Exception` block: an error of the warning itself chains to the one caught.
        return pyhost::try_except(ask, PyExc_Exception, [&](py::handle) {
          pyhost::call_method(log_now(), "warn"_id, pyhost::borrow(pyhost::intern(kFailed)));
          return py::none();
        });
      },
      "查询问句，筛选股票");
  cls.build();
}
