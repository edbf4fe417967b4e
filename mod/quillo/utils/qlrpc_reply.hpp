// Decoder of the pickled parts of a platform reply: an opcode interpreter that knows only
// the plain values and the numpy / pandas objects a data API sends, and builds each of them
// through a checked constructor.
#pragma once

#include <pybind11/pybind11.h>

namespace qlrpc_reply {

// The decoder's state for one interpreter (made when the module loads; the functions that
// decode hold it).
pybind11::object make_state();

// Unpickles `data` (bytes) with the state `state`. The outer layer of a reply (`outer`) may hold only a byte
// string; a data layer may hold what the decoder knows. Anything else raises
// pickle.UnpicklingError. The objects made stay within a fixed multiple of len(data).
pybind11::object decode(pybind11::handle state, pybind11::handle data, bool outer);

}  // namespace qlrpc_reply
