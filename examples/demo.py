"""A short tour of the native modules, run against the platform stand-ins."""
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


if __name__ == "__main__":
    query_text()
    packet_types()
