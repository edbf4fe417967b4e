#include "pyhost/policy.hpp"

namespace pyhost {

// ---------------------------------------------------------------------------------------
// Files

void replace_file(py::handle path, py::handle text, int mode) {
  py::module_ os = py::module_::import("os");
  py::object tmp = py::str("{}.{}.tmp").attr("format")(path, os.attr("urandom")(6).attr("hex")());
  py::object fd = os.attr("open")(tmp, os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL"), mode);
  try {
    py::object f = os.attr("fdopen")(fd, "w");
    try {
      f.attr("write")(text);
      f.attr("flush")();
      os.attr("fsync")(f.attr("fileno")());
    } catch (...) {
      quietly([&] { f.attr("close")(); });
      throw;
    }
    f.attr("close")();
    os.attr("replace")(tmp, path);
  } catch (...) {
    quietly([&] { os.attr("unlink")(tmp); });
    throw;
  }
}

py::object plain_component(py::handle name, const char* what) {
  PyObject* fs = PyOS_FSPath(name.ptr());
  if (!fs) throw py::error_already_set();
  py::object text = py::reinterpret_steal<py::object>(fs);
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error(std::string(what) + " must be text, not " + Py_TYPE(text.ptr())->tp_name);
  py::module_ os = py::module_::import("os");
  bool plain = py::len(text) > 0 && !text.equal(py::str(".")) && !text.equal(py::str("..")) &&
               !text.contains(py::str("\0", 1)) && !os.attr("path").attr("isabs")(text).cast<bool>();
  for (const char* sep : {"sep", "altsep"}) {
    py::object s = os.attr(sep);
    if (plain && !s.is_none() && text.contains(s)) plain = false;
  }
  if (!plain)
    throw py::value_error(py::str("{} {!r} is not one plain path component (it must be non-empty, not "
                                  "'.' or '..', and hold no path separator)")
                              .attr("format")(what, name)
                              .cast<std::string>());
  return py::reinterpret_borrow<py::object>(name);
}

}  // namespace pyhost
