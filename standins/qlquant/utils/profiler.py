"""Stand-in for the engine's line profiler (`env.profile_deco`).

It times the strategy functions the engine wraps with it and writes a short report.
"""
import functools
import time


class ProfileDeco(object):
    def __init__(self):
        self._stats = {}  # name -> [calls, seconds]

    def __call__(self, func):
        name = getattr(func, "__name__", repr(func))

        @functools.wraps(func)
        def timed(*args, **kw):
            t0 = time.perf_counter()
            try:
                return func(*args, **kw)
            finally:
                entry = self._stats.setdefault(name, [0, 0.0])
                entry[0] += 1
                entry[1] += time.perf_counter() - t0

        return timed

    def print_stats(self, stream):
        stream.write("Timer unit: 1e-06 s\n\n")
        for name, (calls, seconds) in self._stats.items():
            stream.write("Function: %s\nCalls: %d\nTotal time: %.6f s\n\n" % (name, calls, seconds))
