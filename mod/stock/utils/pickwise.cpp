// Client of the natural-language stock screening service: a question and a period of days
// in, a mapping from the answer's keys to lists of stock codes out.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;
using pyhost::Args;
using pyhost::Sig;

namespace {
const char kFailed[] = "初始化pickwise股票池失败.";
const char kRefused[] = "初始化pickwise股票池失败: %s.";
}  // namespace

PYHOST_MODULE(pickwise, mod) {
  py::module_ m = mod.module();
  mod.import("json");
  mod.import("requests");
  mod.from_import("lumora.mod.quillo", {"setting"});
  py::object retry_on_result = mod.from_import("lumora.mod.quillo.utils.wrap_utils", {"retry_on_result"})[0];
  mod.from_import("lumora.mod.quillo.errors", {"ContactServerError"});
  py::object log = mod.from_import("lumora.mod.quillo.utils.recorder", {"log"})[0];

  const pyhost::Global json = mod.global("json"), requests = mod.global("requests"),
                       setting = mod.global("setting"), ContactServerError = mod.global("ContactServerError"),
                       log_now = mod.global("log");

  pyhost::ClassBuilder cls(mod, "PickWise");
  cls.method(
      "__init__", Sig("self, version=None"),
      [](const Args& a) {
        a[0].attr("version") = py::bool_(py::reinterpret_borrow<py::object>(a[1])) ? a[1] : py::str("");
        return py::none();
      },
      "params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版");

  // One try: the result mapping, or None after a warning on any failure.
  // Two tries; None counts as a failed one, and after the last the shared empty mapping.
  py::object retry = retry_on_result(py::arg("except_result") = py::none(), py::arg("except_return") = py::dict(),
                                     py::arg("tries") = 2, py::arg("logger") = log);
  cls.decorated(
      "question", retry, Sig("self, question_str, start_dt, end_dt"),
      [=](const Args& a) -> py::object {
        try {
          py::object get = requests().attr("get");
          py::object url = setting().attr("PICKWISE_URL");
          py::dict params;
          params["query"] = a[1];
          params["startDate"] = a[2].attr("strftime")("%Y%m%d");
          params["endDate"] = a[3].attr("strftime")("%Y%m%d");
          params["parserVersion"] = a[0].attr("version");
          py::object resp = get(url, py::arg("params") = params, py::arg("timeout") = 8);
          py::object status = resp.attr("status_code");
          if (status.not_equal(py::int_(200))) {
            py::object err = ContactServerError()(py::arg("code") = resp.attr("status_code"));
            pyhost::raise(py::type::of(err), err);
          }
          py::object text = resp.attr("content").attr("decode")("utf-8").attr("strip")();
          py::object answer = json().attr("loads")(text);
          if (answer.attr("get")("status_code", -1).equal(py::int_(0))) {
            py::dict result;
            py::object items = answer.attr("get")("result", py::dict()).attr("items")();
            for (py::handle kv : items) {
              py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
              result[key] = py::bool_(value) ? value.attr("strip")(",").attr("split")(",") : py::object(py::list());
            }
            return result;
          }
          log_now().attr("warn")(pyhost::percent(py::str(kRefused), answer.attr("get")("status_msg")));
          return py::none();
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          // As in an `except` block: an error of the warning itself chains to the one caught.
          return pyhost::while_handling(e.value(), [&] {
            log_now().attr("warn")(py::str(kFailed));
            return py::none();
          });
        }
      },
      "查询问句，筛选股票");
  cls.build();
}
