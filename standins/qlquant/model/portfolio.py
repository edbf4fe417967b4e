"""Stand-in for the engine's portfolio model: positions, accounts, the portfolio, orders
and trades. State goes in and out as plain JSON-ready mappings (`get_state`/`set_state`)."""
from qlquant.const import ORDER_STATUS, SIDE

DT_FORMAT = "%Y-%m-%d %H:%M:%S"


class Position(object):
    def __init__(self, order_book_id, quantity=0, avg_price=0.0, last_price=0.0):
        self.order_book_id = order_book_id
        self.quantity = quantity
        self.avg_price = avg_price
        self.last_price = last_price

    @property
    def market_value(self):
        return round(self.quantity * self.last_price, 2)

    @property
    def pnl(self):
        return round(self.quantity * (self.last_price - self.avg_price), 2)

    def apply_trade(self, side, quantity, price):
        if side is SIDE.BUY:
            cost = self.avg_price * self.quantity + price * quantity
            self.quantity += quantity
            self.avg_price = round(cost / self.quantity, 4)
        else:
            self.quantity -= quantity
            if self.quantity == 0:
                self.avg_price = 0.0
        self.last_price = price

    def output_json(self):
        """The position's records: one mapping for the long side of a stock."""
        return [{
            "order_book_id": self.order_book_id, "side": "LONG", "quantity": self.quantity,
            "avg_price": self.avg_price, "last_price": self.last_price,
            "market_value": self.market_value, "pnl": self.pnl,
        }]

    def get_state(self):
        return {"quantity": self.quantity, "avg_price": self.avg_price, "last_price": self.last_price}


class Account(object):
    def __init__(self, account_type, cash):
        self.type = account_type
        self.cash = float(cash)
        self.positions = {}
        self.total_commission = 0.0

    @property
    def market_value(self):
        return round(sum(p.market_value for p in self.positions.values()), 2)

    @property
    def total_value(self):
        return round(self.cash + self.market_value, 2)

    def position(self, order_book_id):
        pos = self.positions.get(order_book_id)
        if pos is None:
            pos = self.positions[order_book_id] = Position(order_book_id)
        return pos

    def apply_trade(self, trade):
        value = trade.price * trade.quantity
        self.cash = round(self.cash + (-value if trade.side is SIDE.BUY else value) - trade.commission, 2)
        self.total_commission = round(self.total_commission + trade.commission, 2)
        pos = self.position(trade.order_book_id)
        pos.apply_trade(trade.side, trade.quantity, trade.price)
        if pos.quantity == 0:
            del self.positions[trade.order_book_id]

    def get_state(self):
        return {"cash": self.cash, "total_commission": self.total_commission,
                "positions": {k: p.get_state() for k, p in self.positions.items()}}

    def set_state(self, state):
        self.cash = float(state["cash"])
        self.total_commission = float(state.get("total_commission", 0.0))
        self.positions = {k: Position(k, int(p["quantity"]), float(p["avg_price"]), float(p["last_price"]))
                          for k, p in state.get("positions", {}).items()}


class Portfolio(object):
    """The accounts of a run (the stock account "STOCK") and their figures."""

    def __init__(self, accounts):
        self.accounts = {k: Account(k, cash) for k, cash in accounts.items()}
        self.starting_cash = round(sum(a.cash for a in self.accounts.values()), 2)

    @property
    def stock_account(self):
        return self.accounts["STOCK"]

    @property
    def positions(self):
        out = {}
        for a in self.accounts.values():
            out.update(a.positions)
        return out

    @property
    def cash(self):
        return round(sum(a.cash for a in self.accounts.values()), 2)

    available_cash = cash

    @property
    def market_value(self):
        return round(sum(a.market_value for a in self.accounts.values()), 2)

    @property
    def total_value(self):
        return round(self.cash + self.market_value, 2)

    portfolio_value = total_value

    @property
    def pnl(self):
        """Profit and loss since the start of the paper account."""
        return round(self.total_value - self.starting_cash, 2)

    def update_prices(self, price_of):
        for a in self.accounts.values():
            for p in a.positions.values():
                price = price_of(p.order_book_id)
                if price is not None:
                    p.last_price = price

    def get_state(self):
        return {"starting_cash": self.starting_cash,
                "accounts": {k: a.get_state() for k, a in self.accounts.items()}}

    def set_state(self, state):
        """Restore a state made by `get_state`; a state without accounts changes nothing."""
        if "starting_cash" in state:
            self.starting_cash = float(state["starting_cash"])
        for k, s in state.get("accounts", {}).items():
            self.accounts.setdefault(k, Account(k, 0.0)).set_state(s)


class Order(object):
    def __init__(self, order_id, order_book_id, side, quantity, created_at):
        self.order_id = order_id
        self.order_book_id = order_book_id
        self.side = side
        self.quantity = quantity
        self.filled_quantity = 0
        self.status = ORDER_STATUS.ACTIVE
        self.message = ""
        self.created_at = created_at

    @property
    def unfilled_quantity(self):
        return self.quantity - self.filled_quantity

    def output_json(self):
        return {"order_id": self.order_id, "order_book_id": self.order_book_id, "side": self.side.value,
                "quantity": self.quantity, "filled_quantity": self.filled_quantity,
                "status": self.status.value, "message": self.message, "created_at": self.created_at}

    @classmethod
    def from_json(cls, d):
        o = cls(int(d["order_id"]), d["order_book_id"], SIDE(d["side"]), int(d["quantity"]), d["created_at"])
        o.filled_quantity = int(d["filled_quantity"])
        o.status = ORDER_STATUS(d["status"])
        o.message = d.get("message", "")
        return o


class Trade(object):
    def __init__(self, trade_id, order, quantity, price, commission, dt):
        self.trade_id = trade_id
        self.order_id = order.order_id
        self.order_book_id = order.order_book_id
        self.side = order.side
        self.quantity = quantity
        self.price = price
        self.commission = commission
        self.datetime = dt

    def output_json(self):
        return {"dt": self.datetime.strftime(DT_FORMAT), "trade_id": self.trade_id, "order_id": self.order_id,
                "order_book_id": self.order_book_id, "side": self.side.value, "quantity": self.quantity,
                "price": self.price, "commission": self.commission}
