"""tradefeed against the same listener written in plain Python: one trade added, and one
settlement reported (the recorder and the engine objects are cheap no-ops on both sides)."""
import types

from harness import Row

import lumora.mod.quillo.tradefeed as tradefeed


class NoLog:
    def info(self, *args, **kwargs):
        pass


in_log = NoLog()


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


class Record:
    def __init__(self, record):
        self._record = record

    def output_json(self):
        return self._record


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
        Row("tradefeed", "trade_add of one trade", add_native, add_python, 0.8, number=20000),
        Row("tradefeed", "backtest_trade_data(event)", lambda: settling[0].backtest_trade_data(event),
            lambda: settling[1].backtest_trade_data(event), 1.0, number=5000),
    ]
