import collections.abc
import datetime
import enum
import importlib.machinery
import inspect
import numbers

import numpy as np
import pytest

import lumora.mod.quillo.research.normal_query.querytext as q

TABLES = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast",
          "operating", "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq",
          "growth_sq", "asharevalue", "ashareoperate", "asharedebt", "ashareprofit"]


def test_module_is_native_and_lists_the_tables():
    assert q.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert q.__all__ == TABLES
    for name in TABLES:
        table = getattr(q, name)
        assert type(table) is q.StrModel and table.name == name and str(table) == name
    for cls in (q.StrModelAttr, q.StrModel, q.StrQuery):
        assert cls.__module__ == q.__name__ and cls.__bases__ == (object,)
    assert "Iterable" in vars(q) and vars(q)["numbers"].__name__ == "numbers"


def test_class_members_in_definition_order():
    def own(cls):
        return [k for k in vars(cls) if not k.startswith("__") or k in (
            "__init__", "__str__", "__eq__", "__ne__", "__lt__", "__gt__", "__le__", "__ge__",
            "__getattr__")]
    assert own(q.StrModelAttr) == ["__init__", "_encode", "__str__", "__eq__", "__ne__", "__lt__", "__gt__",
                                   "__le__", "__ge__", "in_", "is_", "any_", "all_", "label", "asc", "desc"]
    assert own(q.StrModel) == ["__init__", "__str__", "__getattr__"]
    assert own(q.StrQuery) == ["__init__", "filter", "order_by", "limit", "offset", "__str__"]
    assert str(inspect.signature(q.StrModelAttr._encode)) == "(self, o, top=1)"
    assert str(inspect.signature(q.StrQuery.offset)) == "(self, limit)"
    assert q.StrModelAttr.in_.__qualname__ == "StrModelAttr.in_"


col = q.valuation.pe_ratio


@pytest.mark.parametrize("expr, text", [
    (lambda: col == 1, "valuation.pe_ratio==1"),
    (lambda: col != 1, "valuation.pe_ratio!=1"),
    (lambda: col < 1, "valuation.pe_ratio<1"),
    (lambda: col > 1.5, "valuation.pe_ratio>1.5"),
    (lambda: col <= -2, "valuation.pe_ratio<=-2"),
    (lambda: col >= 10 ** 20, "valuation.pe_ratio>=100000000000000000000"),
    (lambda: col.in_([1, 2]), "valuation.pe_ratio.in_([1, 2])"),
    (lambda: col.is_(None), "valuation.pe_ratio.is_(None)"),
    (lambda: col.any_(True), "valuation.pe_ratio.any_(True)"),
    (lambda: col.all_(False), "valuation.pe_ratio.all_(False)"),
    (lambda: col.label("pe"), "valuation.pe_ratio.label('pe')"),
    (lambda: col.asc(), "valuation.pe_ratio.asc()"),
    (lambda: col.desc(), "valuation.pe_ratio.desc()"),
    # reflected comparisons: the value on the left
    (lambda: 3 < col, "valuation.pe_ratio>3"),
    (lambda: 3 >= col, "valuation.pe_ratio<=3"),
    (lambda: "x" == col, "valuation.pe_ratio=='x'"),
    # a chained comparison keeps only its second part: the first text is true
    (lambda: 1 < col < 5, "valuation.pe_ratio<5"),
])
def test_operation_templates(expr, text):
    assert expr() == text


class Dated:
    def __str__(self):
        return "dated"


class PosingText:
    """Claims to be a text through __class__, as proxies do; isinstance believes it."""
    __class__ = str

    def __str__(self):
        return "posing"


@pytest.mark.parametrize("operand, shown", [
    ("abc", "'abc'"),
    ("it's", "'it's'"),                       # nothing escaped or doubled
    ("a\\b", "'a\\b'"),
    ("xyz", "'xyz'"),                         # a text is never split into characters
    ((1, "a"), "[1, 'a']"),
    ({3}, "[3]"),
    (range(3), "[0, 1, 2]"),
    ({"k": 1, "j": 2}, "['k', 'j']"),         # a mapping gives its keys
    (b"ab", "[97, 98]"),                      # bytes give their values
    ([1, [2, ("x", None)]], "[1, [2, ['x', None]]]"),
    (["it's"], "[\"it's\"]"),                 # inside a list: the host's quoting
    ([1.5, True], "[1.5, True]"),
    (None, "None"),
    (True, "True"),
    (2.5, "2.5"),
    (1 + 2j, "(1+2j)"),
    (q.income.net_profit, "'income.net_profit'"),
    (q.income, "'income'"),
    (datetime.date(2024, 1, 2), "'2024-01-02'"),
    ([datetime.date(2024, 1, 2), Dated()], "['2024-01-02', 'dated']"),
])
def test_operand_rendering(operand, shown):
    assert col.in_(operand) == "valuation.pe_ratio.in_(%s)" % shown


def test_a_text_by_isinstance_is_never_iterated():
    assert col.in_(PosingText()) == "valuation.pe_ratio.in_('posing')"


class StrMixin(str, enum.Enum):
    A = "a"


class TwoFaced:
    """Its text form and its formatted form differ: the text form is what shows."""
    def __str__(self):
        return "S"

    def __format__(self, spec):
        return "F"


class OwnText(str):
    def __str__(self):
        return "own"


def reference_encode(o, top=1):
    """The rendering rule in plain Python, for comparison."""
    if isinstance(o, str):
        return "'{}'".format(str(o)) if top else str(o)
    if o is None or o is True or o is False or isinstance(o, numbers.Number):
        return o
    if isinstance(o, collections.abc.Iterable):
        return [reference_encode(x, 0) for x in o]
    return "'{}'".format(str(o)) if top else str(o)


code = q.valuation.code


@pytest.mark.parametrize("call, shown", [
    (lambda c, a: c.in_(a), "valuation.code.in_(['000001.XSHE', 'x'])"),
    (lambda c, a: c == a[0], "valuation.code=='000001.XSHE'"),
    (lambda c, a: c.label(a[1]), "valuation.code.label('x')"),
    (lambda c, a: c.in_([StrMixin.A]), "valuation.code.in_(['StrMixin.A'])"),
    (lambda c, a: c == StrMixin.A, "valuation.code=='StrMixin.A'"),
    (lambda c, a: c == TwoFaced(), "valuation.code=='S'"),
    (lambda c, a: c.label(TwoFaced()), "valuation.code.label('S')"),
    (lambda c, a: c.in_([TwoFaced(), OwnText("x")]), "valuation.code.in_(['S', 'own'])"),
    (lambda c, a: c == OwnText("x"), "valuation.code=='own'"),
    (lambda c, a: c.in_(a.reshape(2, 1)), "valuation.code.in_([['000001.XSHE'], ['x']])"),
    (lambda c, a: c < np.float64(1.5), "valuation.code<1.5"),
])
def test_operands_render_from_their_text_form(call, shown):
    array = np.array(["000001.XSHE", "x"])

    class Reference(q.StrModelAttr):
        def _encode(self, o, top=1):
            return reference_encode(o, top)

    assert call(code, array) == shown
    assert call(Reference("valuation", "code"), array) == shown


@pytest.mark.parametrize("operand", [np.str_("a"), StrMixin.A, OwnText("x"), TwoFaced()])
@pytest.mark.parametrize("top", [0, 1])
def test_encode_gives_plain_text(operand, top):
    got = code._encode(operand, top)
    assert type(got) is str and got == reference_encode(operand, top)


def test_generators_are_consumed_once():
    gen = (i * 2 for i in range(3))
    assert col.in_(gen) == "valuation.pe_ratio.in_([0, 2, 4])"
    assert list(gen) == []


def test_encode_without_top_and_through_subclass():
    assert col._encode("a", 0) == "a"
    assert col._encode(Dated(), False) == "dated"
    assert col._encode(7, 0) == 7
    assert col._encode(None, 0) is None
    assert col._encode((1, "a"), 0) == [1, "a"]
    assert col._encode("a", "yes") == "'a'"

    class Upper(q.StrModelAttr):
        def _encode(self, o, top=1):
            return str(o).upper() if isinstance(o, str) else super()._encode(o, top)

    up = Upper("t", "c")
    assert (up == "ab") == "t.c==AB"
    assert up.in_(["ab", 1]) == "t.c.in_(['AB', 1])"


def test_top_is_tested_only_where_it_quotes():
    class NoTruth:
        def __bool__(self):
            raise ValueError("no truth")

    for operand, result in [(5, 5), (None, None), ([1, "a"], [1, "a"])]:
        assert col._encode(operand, NoTruth()) == result
    for operand in ("a", Dated()):
        with pytest.raises(ValueError, match="no truth"):
            col._encode(operand, NoTruth())


def test_column_objects_are_unhashable_and_fresh():
    with pytest.raises(TypeError):
        hash(col)
    with pytest.raises(TypeError):
        {q.income.a}
    with pytest.raises(TypeError):
        {q.income.a: 1}
    assert q.income.a is not q.income.a
    assert ("anything" in [col]) is True   # membership uses __eq__, whose text is true


def test_table_attribute_fallback():
    t = q.StrModel("tbl")
    assert t.name == "tbl"
    for key in ("x", "_private", "__dunder_like"):
        c = getattr(t, key)
        assert type(c) is q.StrModelAttr and (c.name, c.key) == ("tbl", key)
        assert str(c) == "tbl." + key
    assert isinstance(t.__class__, type) and t.__init__ is not None  # real members are not columns
    odd = q.StrModel(5)
    assert str(odd.x) == "5.x"
    with pytest.raises(TypeError):
        str(odd)


def test_table_without_a_name_fails_without_recursing():
    bare = q.StrModel.__new__(q.StrModel)
    with pytest.raises(AttributeError):
        bare.anything


def test_self_containing_operand_ends_in_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        col.in_(loop)


def test_query_text():
    v = q.valuation
    query = q.StrQuery(v.code, v, "raw").filter(v.pe_ratio < 10, v.code.in_(["a"])).filter(v.x == 1)
    assert str(query) == ("query(valuation.code, valuation, raw)"
                          ".filter(valuation.pe_ratio<10, valuation.code.in_(['a']), valuation.x==1)")
    assert len(query.fields) == 3 and str(query.fields[0]) == "valuation.code"
    assert query.fields[1] is v and query.fields[2] == "raw"
    assert query.filters == ["valuation.pe_ratio<10", "valuation.code.in_(['a'])", "valuation.x==1"]
    same = query.order_by(v.a.asc(), v.b.desc()).limit(5).offset(10)
    assert same is query
    assert str(query).endswith(").order_by(valuation.a.asc(),valuation.b.desc()).limit(5).offset(10)")
    query.order_by(v.c.desc()).limit(1).offset(limit=2)
    assert str(query).endswith(").order_by(valuation.c.desc()).limit(1).offset(2)")


@pytest.mark.parametrize("build, text", [
    (lambda: q.StrQuery(), "query().filter()"),
    (lambda: q.StrQuery().order_by(), "query().filter().order_by()"),
    (lambda: q.StrQuery().limit(0), "query().filter().limit(0)"),
    (lambda: q.StrQuery().offset(0), "query().filter().offset(0)"),
    (lambda: q.StrQuery().order_by("a").offset(3), "query().filter().order_by(a).offset(3)"),
    (lambda: q.StrQuery().limit((7,)), "query().filter().limit(7)"),
    (lambda: q.StrQuery().limit("x"), "query().filter().limit(x)"),
    (lambda: q.StrQuery().limit(None), "query().filter()"),
])
def test_query_parts_test_against_none(build, text):
    assert str(build()) == text


@pytest.mark.parametrize("build, error", [
    (lambda: q.StrQuery().filter(q.income.a), TypeError),          # a column, not a condition
    (lambda: q.StrQuery().order_by(q.income.a), TypeError),        # a column, not its asc()/desc()
    (lambda: q.StrQuery().limit((1, 2)), TypeError),               # % with a 2-tuple
    (lambda: q.StrQuery(q.StrModel(3)), TypeError),                # a table whose name is no text
])
def test_query_text_errors(build, error):
    query = build()
    with pytest.raises(error):
        str(query)
    with pytest.raises(error):
        str(query)   # conversion only reads: it fails the same way again


def test_first_faulty_part_is_reported():
    query = q.StrQuery(q.StrModel(3)).filter(1)
    with pytest.raises(TypeError, match="__str__ returned non-string"):
        str(query)


@pytest.mark.parametrize("call", [
    lambda: q.StrQuery().limit(),
    lambda: q.StrQuery().offset(offset=1),
    lambda: q.StrModel(),
    lambda: q.StrModelAttr("a"),
    lambda: col.in_(),
    lambda: col.asc(1),
])
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_functions_show_their_defaults_as_python_functions_do():
    assert q.StrModelAttr._encode.__defaults__ == (1,)
    assert q.StrModelAttr._encode.__kwdefaults__ is None
    assert q.StrQuery.limit.__defaults__ is None


def test_texts_of_any_width_join_unchanged():
    wide = q.StrModel("估值")
    assert (getattr(wide, "市盈率") == "😀") == "估值.市盈率=='😀'"
    assert str(q.StrQuery(wide.x, "a").filter("é").limit("ü")) == "query(估值.x, a).filter(é).limit(ü)"


def test_replaced_members_and_names_are_honoured(monkeypatch):
    c = q.StrModelAttr("t", "c")
    c._encode = lambda o: "own"                              # an instance's own _encode
    assert (c == 1) == "t.c==own"

    class Col(q.StrModelAttr):
        def __str__(self):
            return "col"

    monkeypatch.setattr(q, "StrModelAttr", Col)              # the module's name, rebound
    assert type(q.valuation.pe) is Col and str(q.StrQuery(q.valuation.pe)) == "query(col).filter()"
    monkeypatch.setattr(q, "StrModelAttr", type(col))
    monkeypatch.setattr(type(col), "__init__", lambda self, name, key: setattr(self, "key", key.upper()))
    made = q.valuation.pe
    assert made.key == "PE" and not hasattr(made, "name")
    monkeypatch.undo()

    class Nothing:
        pass
    monkeypatch.setattr(q, "numbers", type("numbers", (), {"Number": Nothing}))
    assert (col == 5) == "valuation.pe_ratio=='5'"           # 5 is no longer a Number here


def test_filter_call_shapes():
    query = q.StrQuery()
    assert query.filter() is query and query.filter("a", "b") is query and query.filters == ["a", "b"]
    with pytest.raises(TypeError, match=r"^StrQuery.filter\(\) got an unexpected keyword argument 'x'$"):
        query.filter("c", x=1)
    with pytest.raises(TypeError, match=r"^StrQuery.filter\(\) missing 1 required positional argument: 'self'$"):
        q.StrQuery.filter()
    query.filters = type("Filters", (list,), {})()          # any list-like with extend
    query.filter("d")
    assert query.filters == ["d"] and str(inspect.signature(q.StrQuery.filter)) == "(self, *args)"
