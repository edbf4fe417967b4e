// Decoder of the pickled parts of a platform reply: an opcode interpreter that knows only
// the plain values and the numpy / pandas objects a data API sends, and builds each of them
// through a checked constructor.
#pragma once

#include <pybind11/pybind11.h>

namespace qlrpc_reply {

// The stated bound on decoding time: a reply of n decompressed bytes decodes, or is refused,
// within kTimeAllowance + kTimePerByte * n seconds once numpy and pandas are loaded (the decoder
// counts the work it allows in units of about a nanosecond: 1e8 + 1000 per byte). Nesting of
// plain containers deeper than kMaxNesting levels is refused.
constexpr double kTimeAllowance = 0.5;
constexpr double kTimePerByte = 2e-6;
constexpr int kMaxNesting = 100;

// The decoder's state for one interpreter (made when the module loads; the functions that
// decode hold it).
pybind11::object make_state();

// Unpickles `data` (bytes) with the state `state`. The outer layer of a reply (`outer`) may hold only a byte
// string; a data layer may hold what the decoder knows. Anything else raises
// pickle.UnpicklingError. The objects made stay within a fixed multiple of len(data).
pybind11::object decode(pybind11::handle state, pybind11::handle data, bool outer);

}  // namespace qlrpc_reply
