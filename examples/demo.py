"""A short tour of the native modules, run against the platform stand-ins."""
import json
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


def paper_trading():
    """Five one-minute runs, each resuming the last one's persisted state, then a paper
    portfolio reader over the strategy directory."""
    home = tempfile.mkdtemp(prefix="lumora-demo-")
    os.environ.update(LUMORA_HOME=home, LUMORA_USERS_PATH=os.path.join(home, "users"), LUMORA_USER_ID="demo")
    try:
        from lumora.mod.quillo.modules.ztcelery_utils.ztpaper import ZtPaper
        from lumora.mod.quillo.simulate import SimulateService, main
        from lumora.mod.quillo.utils.paths import get_user_path
        from qlquant.environment import Environment

        path = get_user_path("persist/demo")
        svc = SimulateService(None, None, None, None)
        for i, minute in enumerate(["09:31", "09:32", "09:33", "09:34", "09:35"]):
            dt = "2025-01-06 %s:00" % minute
            conf = {"base": {"frequency": svc.map_frequncy["MINUTE"], "start_date": dt, "end_date": dt,
                             "current_dt": dt, "benchmark": "000300.XSHG", "resume_mode": True, "persist": True,
                             "persist_mode": "on_normal_exit"},
                    "extra": {"force_run_init_when_pt_resume": i == 0},
                    "mod": {"realtime": {"enabled": True, "priority": 110, "persist_path": path}}}
            main.run(svc.gen_mod_config(conf, "stock", 100000, source_code=PAPER_STRATEGY),
                     source_code=PAPER_STRATEGY)
            Environment.del_instance()
        with open(os.path.join(path, "trade_logs"), encoding="utf-8") as f:
            for line in f:
                t = json.loads(line)
                print("trade: %(dt)s %(side)-4s %(quantity)5d %(order_book_id)s at %(price).2f" % t)
        paper = ZtPaper("STOCK", "MINUTE", "demo", 100000, path)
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
    paper_trading()
