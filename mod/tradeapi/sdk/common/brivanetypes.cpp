// Packet kinds of the desktop trading client's framed protocol.
#include "pyhost/pyhost.hpp"

namespace py = pybind11;

PYHOST_MODULE(brivanetypes, mod) {
  py::object Enum = mod.from_import("enum", {"Enum"})[0];

  // There is no kind 3: the client numbers its kinds as flags.
  pyhost::ClassBuilder(mod, "PacketType", py::make_tuple(Enum))
      .set("Request", py::int_(1))
      .set("Response", py::int_(2))
      .set("Push", py::int_(4))
      .build();
}
