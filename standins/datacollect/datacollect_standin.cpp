// Stand-in of the CTP terminal data-collection library `libDataCollect.so`.
//
// CTP_GetSystemInfo (C++ linkage, as the library declares it) writes a fixed terminal
// record followed by a zero byte into the caller's buffer, which must hold 344 bytes, and
// sets the length to the record's size. Tests choose other behaviour through the environment
// variable LUMORA_DATACOLLECT_MODE, read at every call:
//   "zero"   the record "HEAD\0TAIL" (a zero byte inside the record)
//   "empty"  writes nothing at all and reports length 0
//   "full"   fills all 344 bytes with 'F', without a zero byte
// lumora_datacollect_standin_calls() (C linkage, for ctypes) counts the calls so far.
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int kBufferSize = 344;
const char kRecord[] = "LUMORA-STANDIN-TERMINAL;os=Linux;host=standin;cpu=STANDIN-CPU-0001;disk=STANDIN-DISK-0001;";
std::atomic<long> calls{0};
}  // namespace

int CTP_GetSystemInfo(char* buffer, int& length) {
  ++calls;
  const char* mode = std::getenv("LUMORA_DATACOLLECT_MODE");
  mode = mode ? mode : "";
  if (std::strcmp(mode, "empty") == 0) {
    length = 0;
  } else if (std::strcmp(mode, "zero") == 0) {
    std::memcpy(buffer, "HEAD\0TAIL", 10);
    length = 9;
  } else if (std::strcmp(mode, "full") == 0) {
    std::memset(buffer, 'F', kBufferSize);
    length = kBufferSize;
  } else {
    std::memcpy(buffer, kRecord, sizeof kRecord);
    length = static_cast<int>(sizeof kRecord - 1);
  }
  return 0;
}

extern "C" long lumora_datacollect_standin_calls() { return calls.load(); }
