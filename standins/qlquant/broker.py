"""Stand-in for the engine's simulation broker.

Orders are matched against the environment's bars: at the next bar's open by default, or,
once switched to `MATCHING_TYPE.CURRENT_BAR_CLOSE`, at once at the close of the bar being
handled. With the simulated volume limit on, one bar fills at most a quarter of its volume
(in board lots); the rest waits for later bars. Orders still open at settlement are
cancelled. A buy the cash cannot pay for, or a sell beyond the position, is rejected.
"""
from qlquant.const import MATCHING_TYPE, ORDER_STATUS, SIDE
from qlquant.events import EVENT, Event
from qlquant.model.portfolio import DT_FORMAT, Order, Portfolio, Trade
from qlquant.utils.logger import user_system_log

VOLUME_LIMIT_RATIO = 0.25


class SimulationBroker(object):
    def __init__(self, env, accounts, commission_rate=0.0003):
        self._env = env
        self._portfolio = Portfolio(accounts)
        self.commission_rate = float(commission_rate)
        self.matching_type = MATCHING_TYPE.NEXT_BAR_OPEN
        self.volume_limit = False
        self._open_orders = []
        self._next_order_id = 1
        self._next_trade_id = 1

    def get_portfolio(self):
        return self._portfolio

    def switcher_trade_type(self, matching_type):
        if not isinstance(matching_type, MATCHING_TYPE):
            raise ValueError("not a matching type: %r" % (matching_type,))
        self.matching_type = matching_type

    def switch_simulate_volume_limit(self, flag):
        self.volume_limit = bool(flag)

    def get_open_orders(self):
        return list(self._open_orders)

    # -- orders
    def submit_order(self, order_book_id, quantity):
        """A market order of `quantity` shares (negative: sell); returns the Order."""
        if not isinstance(quantity, int) or quantity == 0:
            raise ValueError("order quantity must be a non-zero integer, got %r" % (quantity,))
        env = self._env
        side = SIDE.BUY if quantity > 0 else SIDE.SELL
        order = Order(self._next_order_id, order_book_id, side, abs(quantity),
                      env.calendar_dt.strftime(DT_FORMAT) if env.calendar_dt else None)
        self._next_order_id += 1
        instrument = env.data_proxy.instruments(order_book_id)
        if instrument is None:
            return self._reject(order, "unknown instrument %s" % order_book_id)
        if side is SIDE.BUY and order.quantity % instrument.round_lot:
            return self._reject(order, "buy quantity %d is not a multiple of %d" % (order.quantity, instrument.round_lot))
        self._open_orders.append(order)
        if self.matching_type is MATCHING_TYPE.CURRENT_BAR_CLOSE and env.bar_dict is not None:
            self._match(order, env.bar_dict[order_book_id], "close")
        return order

    def on_bar(self, bar_dict):
        """A new bar: fill waiting orders, then mark positions to the bar's close."""
        field = "open" if self.matching_type is MATCHING_TYPE.NEXT_BAR_OPEN else "close"
        for order in list(self._open_orders):
            self._match(order, bar_dict[order.order_book_id], field)
        self._portfolio.update_prices(lambda oid: bar_dict[oid].close if oid in bar_dict else None)

    def settle(self):
        for order in self._open_orders:
            order.status = ORDER_STATUS.CANCELLED
            order.message = "cancelled at settlement"
        self._open_orders = []

    def _reject(self, order, message):
        order.status = ORDER_STATUS.REJECTED
        order.message = message
        if order in self._open_orders:
            self._open_orders.remove(order)
        user_system_log.warn("order rejected: %s", message)
        self._env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_REJECT, order=order))
        return order

    def _match(self, order, bar, field):
        price = float(getattr(bar, field))
        quantity = order.unfilled_quantity
        lot = self._env.data_proxy.instruments(order.order_book_id).round_lot
        if self.volume_limit:
            quantity = min(quantity, int(bar.volume * VOLUME_LIMIT_RATIO) // lot * lot)
            if quantity <= 0:
                return
        account = self._portfolio.stock_account
        commission = round(price * quantity * self.commission_rate, 2)
        if order.side is SIDE.BUY and price * quantity + commission > account.cash:
            return self._reject(order, "cash %.2f is not enough for %d shares of %s at %.2f"
                                % (account.cash, quantity, order.order_book_id, price))
        if order.side is SIDE.SELL:
            held = account.positions.get(order.order_book_id)
            if held is None or held.quantity < quantity:
                return self._reject(order, "position of %s is smaller than %d" % (order.order_book_id, quantity))
        trade = Trade(self._next_trade_id, order, quantity, price, commission, self._env.calendar_dt)
        self._next_trade_id += 1
        order.filled_quantity += quantity
        if order.unfilled_quantity == 0:
            order.status = ORDER_STATUS.FILLED
            self._open_orders.remove(order)
        account.apply_trade(trade)
        self._env.event_bus.publish_event(Event(EVENT.TRADE, trade=trade, order=order))

    # -- persistence
    def get_state(self):
        return {"open_orders": [o.output_json() for o in self._open_orders],
                "next_order_id": self._next_order_id, "next_trade_id": self._next_trade_id}

    def set_state_conf(self, state):
        """Restore a state made by `get_state` (open orders and id counters)."""
        self._open_orders = [Order.from_json(d) for d in state.get("open_orders", [])]
        self._next_order_id = int(state.get("next_order_id", 1))
        self._next_trade_id = int(state.get("next_trade_id", 1))
