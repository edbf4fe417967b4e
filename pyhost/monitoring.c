// What the interpreter's monitoring keeps of the profilers listening to calls of C functions,
// read where the interpreter keeps it (no public interface gives it in this release). Built
// against the interpreter the modules load into, so the layout is that interpreter's.
#define Py_BUILD_CORE 1
#include <Python.h>
#include "internal/pycore_interp.h"

#include <stddef.h>

#include "pyhost/monitoring.h"

const size_t pyhost_call_tools_offset = offsetof(PyInterpreterState, monitors.tools[PY_MONITORING_EVENT_CALL]);
const unsigned pyhost_profiler_tools = (1u << PY_MONITORING_PROFILER_ID) | (1u << PY_MONITORING_SYS_PROFILE_ID);

static const int events[] = {PY_MONITORING_EVENT_CALL, PY_MONITORING_EVENT_C_RETURN, PY_MONITORING_EVENT_C_RAISE};

int pyhost_fire_profilers(PyThreadState* ts, enum pyhost_call_event which, PyObject* const args[4]) {
  PyInterpreterState* interp = ts->interp;
  const int event = events[which];
  // The tools told of a call are told of its return or error too (no separate switch).
  const unsigned tools = interp->monitors.tools[PY_MONITORING_EVENT_CALL] & pyhost_profiler_tools;
  for (int tool = 0; tool < PY_MONITORING_TOOL_IDS; ++tool) {
    if (!(tools & (1u << tool))) continue;
    PyObject* callback = interp->monitoring_callables[tool][event];
    if (!callback) continue;
    // As the interpreter calls them: no events while one runs, and the event it serves known.
    const int what = ts->what_event;
    ts->what_event = event;
    ts->tracing++;
    PyObject* r = PyObject_Vectorcall(callback, args, 4, NULL);
    ts->tracing--;
    ts->what_event = what;
    if (!r) return -1;
    Py_DECREF(r);  // a DISABLE answer turns off one place of Python code: nothing to do here
  }
  return 0;
}
