"""Stand-in for the platform's research-side trading helpers `lumora.mod.quillo.research.labtrade`.

`default_data_proxy.instruments(symbol)` gives the instrument of a symbol in the engine's form
"<6 digits>.XSHE" / "<6 digits>.XSHG", or in the research form "<6 digits>.SZ" / "<6 digits>.SH"
(either form also in lower case): codes 11xxxx and 12xxxx are convertible bonds ("cbond"),
15xxxx and 5xxxxx funds ("fund"), the rest stocks ("stock"). Any other symbol raises ValueError.
"""
import re

_SYMBOL = re.compile(r"^(\d{6})\.(XSHE|XSHG|SH|SZ)$", re.IGNORECASE)


class Instrument(object):
    def __init__(self, symbol, type):
        self.symbol = symbol
        self.type = type

    def __repr__(self):
        return "Instrument(%r, %r)" % (self.symbol, self.type)


class ResearchDataProxy(object):
    def instruments(self, symbol):
        m = _SYMBOL.match(symbol) if isinstance(symbol, str) else None
        if m is None:
            raise ValueError("unknown symbol %r (use a code such as '000001.XSHE' or '600000.XSHG')" % (symbol,))
        code = m.group(1)
        if code[:2] in ("11", "12"):
            kind = "cbond"
        elif code[:2] == "15" or code[0] == "5":
            kind = "fund"
        else:
            kind = "stock"
        return Instrument(symbol, kind)


default_data_proxy = ResearchDataProxy()
