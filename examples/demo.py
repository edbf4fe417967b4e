"""A short tour of the native modules, run against the platform stand-ins."""
import os
import shutil
import tempfile

import lumora.mod.quillo.research.normal_query.querytext as q
from lumora.mod.tradeapi.sdk.common.brivanetypes import PacketType


def query_text():
    v = q.valuation
    query = (q.StrQuery(v.code, v.pe_ratio, q.income.net_profit)
             .filter(v.pe_ratio < 10, v.code.in_(["600000.XSHG", "000001.XSHE"]))
             .order_by(v.market_cap.desc())
             .limit(5))
    print("fundamentals query:", query)


def packet_types():
    print("desktop client packet kinds:", ", ".join("%s=%d" % (m.name, m.value) for m in PacketType))


PAPER_STRATEGY = """
def init(context):
    context.stocks = ["000001.XSHE", "600000.XSHG"]
    context.bars = 0

def handle_bar(context, bar_dict):
    context.bars += 1
    if context.bars == 1:
        order_value(context.stocks[0], 30000)
    elif context.bars == 3:
        order_shares(context.stocks[1], 200)
    elif context.bars == 5:
        order_shares(context.stocks[0], -100)
"""


def live_paper_trading():
    """The live service runs five scheduled minutes, each a resume of the strategy's persisted
    simulation; then its trade log and its paper portfolio are read back."""
    home = tempfile.mkdtemp(prefix="lumora-demo-")
    os.environ.update(LUMORA_HOME=home, LUMORA_USERS_PATH=os.path.join(home, "users"), LUMORA_USER_ID="demo")
    try:
        import pandas as pd
        from lumora.mod.realtime.realtime import RealtimeService

        svc = RealtimeService("STOCK", "MINUTE", pd.Timedelta("09:30:00"), pd.Timedelta("11:30:00"), "demo",
                              PAPER_STRATEGY, 100000.0, "000300.XSHG")
        for minute in ["09:31", "09:32", "09:33", "09:34", "09:35"]:
            dt = pd.Timestamp("2025-01-06 %s:00" % minute)
            svc.run_one(dt, svc.get_task_async(dt))
        print("recovery point:", svc.last_run_dt)
        for t in svc.get_tradelogs():
            print("trade: %(dt)s %(side)-4s %(quantity)5d %(order_book_id)s at %(price).2f" % t)
        paper = svc.persist
        print("paper portfolio: total %.2f, cash %.2f, market value %.2f, pnl %.2f" % (
            paper.total_asset_value, paper.ending_cash, paper.market_value, paper.profit_and_loss))
        for record in paper.positions:
            shown = ", ".join("%s=%s" % kv for kv in record.items() if kv[0] != "position_date")
            print("position:", shown)
        del paper
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    query_text()
    packet_types()
    live_paper_trading()
