"""What every benchmark file shares: a row is one operation timed natively and as the
plain Python a developer of the platform would write for it, in one process, with
interleaved repeats; its figure is the ratio native / Python (lower is better).

A benchmark file `bench_<name>.py` defines `rows()`, which returns a list of `Row`.
`bench/run.py` runs them all and prints one table.
"""
import os
import statistics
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
    rounds: int = 9                  # rounds the median is taken over (fewer for a call of seconds)
    repeat: int = 3                  # timings per side in a round, the fastest counting


def best(fn, number, repeat=3):
    """Fastest time per call, in seconds."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


@dataclass
class Measurement:
    ratio: float        # the median of the rounds' ratios: what the row is judged on
    low: float          # the lowest and highest round, to show how much the machine moved
    high: float
    rounds: list        # each round's ratio


def _ratio(times, baseline):
    if baseline:
        return (times["native"] - times["baseline"]) / (times["python"] - times["baseline"])
    return times["native"] / times["python"]


def measure(row, rounds=None):
    """The row's ratio from `rounds` rounds: each times every side in turn (the fastest of three
    timings of about 20 ms each) and gives one ratio; the row's figure is their median, so that a
    round slowed by other work on the machine moves the figure no more than one fast round does."""
    cases = {"native": row.native, "python": row.python}
    if row.baseline is not None:
        cases["baseline"] = row.baseline
    for fn in cases.values():  # warm up, and fail early on a broken row
        fn()
    # Enough calls per timing that one takes about 20 ms: shorter ones are mostly noise.
    number = row.number
    while best(row.native, number, repeat=1) * number < 0.02 and number < 10**7:
        number *= 2
    ratios = []
    for _ in range(rounds or row.rounds):
        times = {k: best(fn, number, row.repeat) for k, fn in cases.items()}
        ratios.append(_ratio(times, row.baseline is not None))
    return Measurement(statistics.median(ratios), min(ratios), max(ratios), ratios)
