"""Stand-in for the platform's `lumora.mod.realtime.statistics`.

`StatisticsMixin` is the second base class of the live service. The live service calls
nothing of it; the stand-in gives it one read-only helper so that the class is not empty.
"""


class StatisticsMixin(object):
    def run_statistics(self):
        """Counts of the stored trade log of the strategy: {"trades": n}."""
        try:
            return {"trades": len(self.get_tradelogs())}
        except FileNotFoundError:
            return {"trades": 0}
