"""Stand-in for the platform module `lumora.mod.quillo.data._calendar_helpers`.

Calendar look-ups over one column of dividers held as a numpy array: the divider values
(`pd_value` numbers such as nanosecond timestamps) in ascending order. Each look-up
returns a row index into that column, found with `numpy.searchsorted`.

The `_fdx` forms are the ones the container module `_calendar_bisect` offers as well;
on an array they give the same index as their `_idx` twins.
"""
import numpy as np


def look_ups(search, item, suffix, module):
    """The four look-ups named with `suffix`, given `search(column, value, side)`, which
    answers as `numpy.searchsorted` does, and `item(column, i)`, which reads one value."""

    def get_divider(dividers, value):
        """Index of the last divider not after `value`; -1 when `value` precedes them all."""
        return search(dividers, value, "right") - 1

    def next_divider(dividers, value):
        """Index of the first divider after `value`; len(dividers) when there is none."""
        return search(dividers, value, "right")

    def previous_divider(dividers, value):
        """Index of the last divider before `value`; -1 when there is none."""
        return search(dividers, value, "left") - 1

    def ensure_divider(dividers, value):
        """Index of the divider equal to `value`; ValueError when `value` is not a divider."""
        i = search(dividers, value, "left")
        if i == len(dividers) or item(dividers, i) != value:
            raise ValueError("{!r} is not a divider".format(value))
        return i

    made = (get_divider, next_divider, previous_divider, ensure_divider)
    for fn in made:
        fn.__name__ = fn.__qualname__ = fn.__name__ + suffix
        fn.__module__ = module
    return made


def _search(dividers, value, side):
    return int(np.searchsorted(dividers, value, side=side))


def _item(dividers, i):
    return dividers[i]


get_divider_idx, next_divider_idx, previous_divider_idx, ensure_divider_idx = look_ups(
    _search, _item, "_idx", __name__)
get_divider_fdx, next_divider_fdx, previous_divider_fdx, ensure_divider_fdx = look_ups(
    _search, _item, "_fdx", __name__)
