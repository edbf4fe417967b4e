"""`LimitPolicy.get_vary_price` against the same policy written in plain Python, with one
cheap data proxy on both sides: its `instruments` is a dictionary look-up."""
import types

from harness import Row

import lumora.mod.realtime.labtrade as labtrade
from lumora.mod.realtime.trade_proxy import OrderPolicy

STOCK = types.SimpleNamespace(type="stock")


default_data_proxy = types.SimpleNamespace(instruments={"000001.XSHE": STOCK}.get)


class PyLimitPolicy(OrderPolicy):
    def get_vary_price(self):
        if self.price is None:
            return self.price
        instrument = default_data_proxy.instruments(self.symbol)
        if instrument.type == "cbond":
            decimals = 3 if self.symbol.endswith("SZ") else 2
        elif instrument.type == "stock":
            decimals = 2
        else:
            decimals = 3
        return round(self.price, decimals)


def rows():
    labtrade.default_data_proxy = default_data_proxy
    priced = labtrade.LimitPolicy("000001.XSHE", 10.4567), PyLimitPolicy("000001.XSHE", 10.4567)
    bare = labtrade.LimitPolicy("000001.XSHE"), PyLimitPolicy("000001.XSHE")
    assert priced[0].get_vary_price() == priced[1].get_vary_price() == 10.46
    assert bare[0].get_vary_price() is bare[1].get_vary_price() is None
    return [
        Row("labtrade", "LimitPolicy.get_vary_price() of a stock",
            priced[0].get_vary_price, priced[1].get_vary_price, 1.25, 50000),
        Row("labtrade", "LimitPolicy.get_vary_price() with price None",
            bare[0].get_vary_price, bare[1].get_vary_price, 1.85, 100000),
    ]
