"""ztpaper against the same reader written in plain Python: the four portfolio figures of a
reader whose portfolio is built (the build itself is the engine's work, not timed)."""
import operator
import types

from harness import Row

from lumora.mod.quillo.modules.ztcelery_utils.ztpaper import ZtPaper as NativeZtPaper
from lumora.mod.quillo.utils.wrap_utils import lazy_property


class ZtPaper(object):
    @lazy_property
    def portfolio(self):
        raise AssertionError("built before timing")

    @property
    def total_asset_value(self):
        return self.portfolio.total_value

    @property
    def ending_cash(self):
        return self.portfolio.available_cash

    @property
    def market_value(self):
        return self.portfolio.market_value

    @property
    def profit_and_loss(self):
        return self.portfolio.pnl


def reader(cls, portfolio):
    r = object.__new__(cls)
    r.__dict__["portfolio"] = portfolio   # where lazy_property keeps the built portfolio
    return r


def rows():
    portfolio = types.SimpleNamespace(total_value=101.5, available_cash=20.25, market_value=81.25, pnl=1.5)
    native, python = reader(NativeZtPaper, portfolio), reader(ZtPaper, portfolio)
    figures = operator.attrgetter("total_asset_value", "ending_cash", "market_value", "profit_and_loss")
    assert figures(native) == figures(python)
    return [
        Row("ztpaper", "reading 4 portfolio figures", lambda: figures(native), lambda: figures(python), 0.8,
            number=20000),
    ]
