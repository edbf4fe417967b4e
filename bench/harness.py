"""What every benchmark file shares: a row is one operation timed natively and as the
plain Python a developer of the platform would write for it, in one process, with
interleaved repeats; its figure is the ratio native / Python (lower is better).

A benchmark file `bench_<name>.py` defines `rows()`, which returns a list of `Row`.
`bench/run.py` runs them all and prints one table.
"""
import os
import timeit
from dataclasses import dataclass, field
from typing import Callable, Optional

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads competing for the cores


@dataclass
class Row:
    module: str
    operation: str
    native: Callable[[], object]     # one call of the native path
    python: Callable[[], object]     # the same work in plain Python
    target: float                    # the ratio must be at most this
    number: int = 2000               # calls per timing
    # When set, the ratio compares what each side adds over this call:
    # (native - baseline) / (python - baseline).
    baseline: Optional[Callable[[], object]] = None
    note: str = field(default="")


def best(fn, number, repeat=3):
    """Fastest time per call, in seconds."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def measure(row, rounds=9):
    """Ratio of the row, from the fastest of `rounds` interleaved rounds of each side."""
    cases = {"native": row.native, "python": row.python}
    if row.baseline is not None:
        cases["baseline"] = row.baseline
    for fn in cases.values():  # warm up, and fail early on a broken row
        fn()
    # Enough calls per timing that one takes about 20 ms: shorter ones are mostly noise.
    number = row.number
    while best(row.native, number, repeat=1) * number < 0.02 and number < 10**7:
        number *= 2
    times = {k: float("inf") for k in cases}
    for _ in range(rounds):
        for k, fn in cases.items():
            times[k] = min(times[k], best(fn, number, repeat=1))
    if row.baseline is not None:
        base = times["baseline"]
        return (times["native"] - base) / (times["python"] - base), times
    return times["native"] / times["python"], times
