// The CTP terminal data-collection record, read through libDataCollect.so.
#include <pybind11/pybind11.h>

#include <cstring>

namespace py = pybind11;

// Declared by the library with C++ linkage; it fills the buffer with the record and a zero
// byte and reports a length, which nothing here relies on.
int CTP_GetSystemInfo(char* buffer, int& length);

namespace {

constexpr int kBufferSize = 344;

py::bytes GetSystemInfo() {
  char buffer[kBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  int length = kBufferSize;
  CTP_GetSystemInfo(buffer, length);
  // The record ends at the first zero byte; a library that fills the whole buffer gets
  // the whole buffer back, never more.
  const void* end = std::memchr(buffer, 0, sizeof buffer);
  const size_t size = end ? static_cast<const char*>(end) - buffer : sizeof buffer;
  return py::bytes(buffer, size);
}

}  // namespace

PYBIND11_MODULE(datacollect, m) {
  m.doc() = "pybind11 bind for ctp datacollect";
  m.def("get_system_info", &GetSystemInfo, "CTP_GetSystemInfo");
}
