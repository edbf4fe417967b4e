"""What a `_divswitch` look-up adds to the look-up it dispatches to, against a plain-Python
closure that does the same dispatch: each side's time minus that of calling the look-up
function directly (the row's baseline), on the array side and on the container side.
"""
import numpy as np

from harness import Row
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


def rows():
    count = 4800  # a year of daily dividers, two columns
    dividers = np.empty((count, 2))
    dividers[:, 0] = np.arange(count) * 86400e9
    dividers[:, 1] = np.arange(count)
    column = dividers[:, 0]
    value = dividers[count // 3, 0] + 1.0
    listed = list(column[:50])
    native_noop, python_noop = _divswitch._wrapfunc(noop, noop), py_wrapfunc(noop, noop)
    get_idx = py_wrapfunc(array_bisect.get_divider_idx, bcolz_bisect.get_divider_fdx)
    return [
        Row("_divswitch", "get_divider_idx on an array, added cost (searchsorted)",
            lambda: _divswitch.get_divider_idx(dividers, value), lambda: get_idx(dividers, value), 0.33,
            number=20000, baseline=lambda: array_bisect.get_divider_idx(column, value)),
        Row("_divswitch", "array side, added cost (no-op look-up)",
            lambda: native_noop(dividers, value), lambda: python_noop(dividers, value), 0.33,
            number=50000, baseline=lambda: noop(column, value)),
        Row("_divswitch", "container side, added cost (a list, no-op look-up)",
            lambda: native_noop(listed, value), lambda: python_noop(listed, value), 0.33,
            number=50000, baseline=lambda: noop(listed, value)),
    ]
