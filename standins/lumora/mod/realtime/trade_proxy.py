"""Stand-in for the platform's `lumora.mod.realtime.trade_proxy`.

`OrderPolicy(symbol, price=None)`: how an order of `symbol` is priced; `price` is None for
a policy without a price. Subclasses give `get_vary_price()`, the price an order is sent at.
"""


class OrderPolicy(object):
    def __init__(self, symbol, price=None):
        self.symbol = symbol
        self.price = price

    def get_vary_price(self):
        raise NotImplementedError

    def __repr__(self):
        return "%s(%r, price=%r)" % (type(self).__name__, self.symbol, self.price)
