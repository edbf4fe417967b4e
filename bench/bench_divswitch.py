"""What a `_divswitch` look-up adds to the array look-up it dispatches to, against a
plain-Python closure that does the same dispatch.

For each dispatcher: time per call, minus the time of calling the array function directly
on the column view; the ratio of the two added costs is printed (target: at most 1/3).
"""
import os
import timeit

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads competing for the cores

import numpy as np

from lumora.mod.quillo.data import _calendar_bisect as bcolz_bisect
from lumora.mod.quillo.data import _calendar_helpers as array_bisect
from lumora.mod.quillo.data import _divswitch


def py_wrapfunc(array_fn, bcolz_fn):
    """The dispatch written in plain Python."""
    def _divider_func(dividers, *args, **kwargs):
        if isinstance(dividers, np.ndarray):
            return array_fn(dividers[:, 0], *args, **kwargs)
        return bcolz_fn(dividers, *args, **kwargs)
    return _divider_func


def noop(dividers, value):
    return value


def best(fn, number, repeat=9):
    """Fastest time per call in ns of `fn()` run `number` times, over `repeat` runs."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def measure(title, direct_fn, native, python, direct_arg, dispatched_arg, value, number):
    cases = {
        "direct": lambda: direct_fn(direct_arg, value),
        "_divswitch": lambda: native(dispatched_arg, value),
        "python": lambda: python(dispatched_arg, value),
    }
    # Interleaved rounds so that drift of the machine hits every case alike.
    times = {k: float("inf") for k in cases}
    for _ in range(5):
        for k, fn in cases.items():
            times[k] = min(times[k], best(fn, number, repeat=3))
    added_native = times["_divswitch"] - times["direct"]
    added_python = times["python"] - times["direct"]
    print(f"{title}")
    print(f"  direct call      {times['direct']:8.1f} ns")
    print(f"  _divswitch       {times['_divswitch']:8.1f} ns   added {added_native:7.1f} ns")
    print(f"  plain Python     {times['python']:8.1f} ns   added {added_python:7.1f} ns")
    print(f"  added-cost ratio _divswitch / Python = {added_native / added_python:.3f}"
          f"  (Python adds {added_python / added_native:.1f}x as much)")
    return added_native / added_python


def main():
    rows = 4800  # a year of daily dividers, two columns
    dividers = np.empty((rows, 2))
    dividers[:, 0] = np.arange(rows) * 86400e9
    dividers[:, 1] = np.arange(rows)
    column = dividers[:, 0]
    value = dividers[rows // 3, 0] + 1.0

    print("_divswitch: dispatch of an array look-up (2-D array, column 0 as a view)")
    ratios = [
        measure("get_divider_idx with the searchsorted look-up", array_bisect.get_divider_idx,
                _divswitch.get_divider_idx,
                py_wrapfunc(array_bisect.get_divider_idx, bcolz_bisect.get_divider_fdx),
                column, dividers, value, 20000),
        measure("a look-up that does nothing (dispatch cost alone)", noop,
                _divswitch._wrapfunc(noop, noop), py_wrapfunc(noop, noop),
                column, dividers, value, 50000),
    ]
    listed = list(column[:50])
    measure("container side: a list, handed on unchanged (no-op look-up)", noop,
            _divswitch._wrapfunc(noop, noop), py_wrapfunc(noop, noop),
            listed, listed, value, 50000)
    worst = max(ratios)
    print(f"array side, worst added-cost ratio: {worst:.3f} (target <= 0.333): "
          f"{'met' if worst <= 1 / 3 else 'NOT met'}")


if __name__ == "__main__":
    main()
