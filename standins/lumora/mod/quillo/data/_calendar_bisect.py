"""Stand-in for the platform module `lumora.mod.quillo.data._calendar_bisect`.

The `_fdx` calendar look-ups over dividers kept in a bcolz container: a two-dimensional
`carray` whose column 0 holds the divider values in ascending order (as the array side
takes column 0 of an array), a one-dimensional `carray`, or a `ctable` whose first
column holds them. The results are those of the array module `_calendar_helpers`.

The column is never converted whole: a bisection over the first values of the chunks
finds the one chunk that holds the answer, and only that chunk is read as an array.
Any other sequence of values (a list, say) is searched as one chunk.
"""
import numpy as np

from lumora.mod.quillo.data._calendar_helpers import look_ups


def _value(container, i):
    row = np.asarray(container[i])
    if row.dtype.names:
        return row[row.dtype.names[0]][()]
    return row[0] if row.ndim else row[()]


def _block(container, start, stop):
    rows = np.asarray(container[start:stop])
    if rows.dtype.names:
        return rows[rows.dtype.names[0]]
    return rows[:, 0] if rows.ndim == 2 else rows


def _position(container, value, side):
    """What numpy.searchsorted(column, value, side) gives, reading one chunk."""
    n = len(container)
    chunklen = int(getattr(container, "chunklen", 0) or n or 1)
    # The first chunk whose first value lies beyond the boundary; the boundary is in the one before.
    lo, hi = 0, -(-n // chunklen)
    while lo < hi:
        mid = (lo + hi) // 2
        first = _value(container, mid * chunklen)
        if first < value or (side == "right" and first == value):
            lo = mid + 1
        else:
            hi = mid
    if lo == 0:
        return 0
    start = (lo - 1) * chunklen
    block = _block(container, start, min(start + chunklen, n))
    return start + int(np.searchsorted(block, value, side=side))


get_divider_fdx, next_divider_fdx, previous_divider_fdx, ensure_divider_fdx = look_ups(
    _position, _value, "_fdx", __name__)
