// Profilers (cProfile, sys.setprofile) told of native calls as of calls of built-in functions.
#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

// Where an interpreter keeps which tools listen to calls (one byte, bit t for tool t), and the
// bits of the profilers among them.
extern const size_t pyhost_call_tools_offset;
extern const unsigned pyhost_profiler_tools;

enum pyhost_call_event { pyhost_call, pyhost_c_return, pyhost_c_raise };
// Calls the profilers' callbacks for `which` with (code, offset, callable, first argument), as
// the interpreter calls them for a built-in function; -1 with the error set when one fails.
int pyhost_fire_profilers(PyThreadState* ts, enum pyhost_call_event which, PyObject* const args[4]);

#ifdef __cplusplus
}
#endif
