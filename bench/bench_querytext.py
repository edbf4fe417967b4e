"""querytext against the same three classes written in plain Python: conditions, orderings,
adding conditions to a query, and a whole query turned into its text."""
import numbers
from collections.abc import Iterable

from harness import Row

from lumora.mod.quillo.research.normal_query import querytext as native


class StrModelAttr(object):
    def __init__(self, name, key):
        self.name = name
        self.key = key

    def _encode(self, o, top=1):
        if isinstance(o, str):
            return "'{}'".format(str(o)) if top else str(o)
        if o is None or o is True or o is False or isinstance(o, numbers.Number):
            return o
        if isinstance(o, Iterable):
            return [self._encode(x, 0) for x in o]
        return "'{}'".format(str(o)) if top else str(o)

    def __str__(self):
        return "{}.{}".format(self.name, self.key)

    def __eq__(self, obj):
        return "{}.{}=={}".format(self.name, self.key, self._encode(obj))

    def __lt__(self, obj):
        return "{}.{}<{}".format(self.name, self.key, self._encode(obj))

    def __gt__(self, obj):
        return "{}.{}>{}".format(self.name, self.key, self._encode(obj))

    def in_(self, obj):
        return "{}.{}.in_({})".format(self.name, self.key, self._encode(obj))

    def asc(self):
        return "{}.{}.asc()".format(self.name, self.key)

    def desc(self):
        return "{}.{}.desc()".format(self.name, self.key)


class StrModel(object):
    def __init__(self, name):
        self.name = name

    def __str__(self):
        return self.name

    def __getattr__(self, key):
        return StrModelAttr(self.name, key)


class StrQuery(object):
    def __init__(self, *args):
        self.fields = args
        self.filters = []
        self._order = None
        self._limit = None
        self._offset = None

    def filter(self, *args):
        self.filters.extend(args)
        return self

    def order_by(self, *order):
        self._order = order
        return self

    def limit(self, limit):
        self._limit = limit
        return self

    def offset(self, limit):
        self._offset = limit
        return self

    def __str__(self):
        fields = ", ".join([str(f) for f in self.fields])
        filters = ", ".join(self.filters)
        order = "" if self._order is None else ".order_by(%s)" % ",".join(self._order)
        limit = "" if self._limit is None else ".limit(%s)" % self._limit
        offset = "" if self._offset is None else ".offset(%s)" % self._offset
        return "query(" + fields + ").filter(" + filters + ")" + order + limit + offset


def _full_query(mod):
    valuation, income = mod.valuation, mod.income

    def run():
        pe = valuation.pe_ratio
        return str(mod.StrQuery(valuation.code, pe, income.revenue)
                   .filter(pe < 20, income.revenue > 1e8, valuation.code.in_(["000001.XSHE", "600000.XSHG"]))
                   .order_by(pe.desc()).limit(50).offset(10))
    return run


def rows():
    py = type("py", (), {"StrQuery": StrQuery, "valuation": StrModel("valuation"), "income": StrModel("income")})
    full_native, full_python = _full_query(native), _full_query(py)
    assert full_native() == full_python()
    a_native, a_python = native.valuation.pe_ratio, py.valuation.pe_ratio
    q_native, q_python = native.StrQuery(), py.StrQuery()
    cond = "valuation.pe_ratio<20"

    return [
        Row("querytext", "a query with 3 conditions, order, limit, offset, as text",
            full_native, full_python, 0.67, number=2000),
        Row("querytext", "a.desc()", a_native.desc, a_python.desc, 1.0, number=20000),
        Row("querytext", 'a == "x"', lambda: a_native == "x", lambda: a_python == "x", 1.0, number=20000),
        # the condition lists grow by one per call on both sides alike
        Row("querytext", "q.filter(cond)", lambda: q_native.filter(cond), lambda: q_python.filter(cond), 1.0,
            number=20000),
    ]
