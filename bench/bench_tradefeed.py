"""tradefeed against the same listener written in plain Python: one trade added, and one
settlement reported.

The recorder, the trade and the positions are built-in no-ops, the same objects on both
sides: `in_log.info` is `id` (the timed paths pass it one positional argument) and each
`output_json` hands back its prepared record at C cost. A no-op written in Python would
time the interpreter's inline call of a Python function from Python code, which native
code cannot take, rather than the listener's own work."""
import itertools
import types

from harness import Row

import lumora.mod.quillo.tradefeed as tradefeed


in_log = types.SimpleNamespace(info=id)


class TradeFeed(object):
    def __init__(self, env, daily_last_event, collect_trade=True, style="NORMAL"):
        self._env = env
        self._trading_length = 0
        self._process = 0
        self._daily_last_event = daily_last_event
        self._collect_trade = collect_trade
        self._style = style
        self.trade_log = []

    def trade_add(self, event):
        trade = event.trade
        if not trade:
            return
        record = trade.output_json()
        if self._collect_trade:
            self.trade_log.append(record)
        else:
            in_log.info({"tradelogs": [record]}, type="TRADE")

    def backtest_trade_data(self, event):
        self._process += 1
        message = self.get_backtest_data()
        summary = {key: message[key] for key in ("progress", "portfolio_value", "ending_cash", "pnl")}
        in_log.info(summary)
        in_log.info(message)

    def get_backtest_data(self):
        message = {"tradelogs": [], "positions": {}}
        message["progress"] = self._process / self._trading_length if self._trading_length else self._trading_length
        portfolio = self._env.portfolio
        if self._style == "NORMAL":
            message["tradelogs"] = self.trade_log
            pairs = []
            for _, account in portfolio.accounts.items():
                for key, position in account.positions.items():
                    pairs.append((key, position.output_json()))
            message["positions"] = dict(pairs)
        message["portfolio_value"] = portfolio.portfolio_value
        message["ending_cash"] = portfolio.cash
        message["pnl"] = portfolio.pnl
        return message


def Record(record):
    """An engine trade or position whose output_json() returns `record`."""
    return types.SimpleNamespace(output_json=itertools.repeat(record).__next__)


def rows():
    tradefeed.in_log = in_log   # the recorder as a no-op for the native side too
    positions = {"000001.XSHE": Record({"quantity": 100}), "600000.XSHG": Record({"quantity": 200})}
    account = types.SimpleNamespace(positions=positions)
    env = types.SimpleNamespace(portfolio=types.SimpleNamespace(
        accounts={"STOCK": account}, portfolio_value=1000.5, cash=400.0, pnl=0.5))
    def feeds():
        pair = tradefeed.TradeFeed(env, "daily_last"), TradeFeed(env, "daily_last")
        for feed in pair:
            feed._trading_length = 250
        return pair

    adding, settling = feeds(), feeds()   # the trade lists of `adding` grow; `settling` keeps its empty
    event = types.SimpleNamespace(trade=Record({"order_book_id": "000001.XSHE", "last_quantity": 100}))

    def add_native():
        adding[0].trade_add(event)

    def add_python():
        adding[1].trade_add(event)

    return [
        # the trade lists grow by one per call on both sides alike
        Row("tradefeed", "trade_add of one trade", add_native, add_python, 1.3, number=20000),
        Row("tradefeed", "backtest_trade_data(event)", lambda: settling[0].backtest_trade_data(event),
            lambda: settling[1].backtest_trade_data(event), 1.0, number=5000),
    ]
