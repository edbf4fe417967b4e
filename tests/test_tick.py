"""Tick snapshot: 35 read-only properties over a snapshot mapping, the daily-bar fallbacks,
item access and the text form."""
import datetime
import math
import sys

import numpy as np
import pandas as pd
import pytest

from lumora.mod.stock.tick import TickObject
from qlquant.environment import Environment

# property -> snapshot key, for the 31 that read one field unchanged (datetime aside)
FIELDS = {"open": "open", "last": "close", "high": "high", "low": "low", "close": "close",
          "volume": "volume", "turnover": "turnover", "open_interest": "open_interest",
          "prev_settlement": "prev_settlement"}
for _side in "ba":
    for _i in range(1, 6):
        FIELDS[f"{_side}{_i}"] = f"{_side}{_i}_p"
        FIELDS[f"{_side}{_i}_v"] = f"{_side}{_i}_v"
FALLBACKS = ["prev_close", "high_limit", "low_limit"]
TEXT_ORDER = ["a1", "a1_v", "a2", "a2_v", "a3", "a3_v", "a4", "a4_v", "a5", "a5_v", "b1", "b1_v", "b2",
              "b2_v", "b3", "b3_v", "b4", "b4_v", "b5", "b5_v", "close", "daily_bar", "datetime", "high",
              "high_limit", "last", "low", "low_limit", "open", "open_interest", "order_book_id",
              "prev_close", "prev_settlement", "turnover", "volume"]


def snapshot(**changes):
    """A complete snapshot with a distinct value per key."""
    tick = {"trade_date": "2024-03-01 10:15:03"}
    for i, key in enumerate(sorted(set(FIELDS.values())), start=1):
        tick[key] = 100.0 + i
    tick.update(prev_close=99.5, high_limit=109.45, low_limit=89.55)
    tick.update(changes)
    return {k: v for k, v in tick.items() if v is not REMOVED}


REMOVED = object()


def test_plain_fields_read_their_key_unchanged():
    tick = snapshot(b3=-1.0, last=-2.0, volume=np.int64(7))
    t = TickObject("000001.XSHE", tick)
    for name, key in FIELDS.items():
        assert getattr(t, name) is tick[key], name
    assert t.b3 == tick["b3_p"] and t.last == t.close == tick["close"]
    assert t.order_book_id == "000001.XSHE"


def test_missing_field_raises_the_snapshot_key_error():
    t = TickObject("x", snapshot(close=REMOVED, last=1.0, a5_p=REMOVED, b3=1.0))
    for name, key in (("last", "close"), ("close", "close"), ("a5", "a5_p"), ("datetime", "trade_date")):
        with pytest.raises(KeyError) as caught:
            getattr(TickObject("x", snapshot(**{key: REMOVED})), name)
        assert caught.value.args == (key,)
    with pytest.raises(KeyError):
        t.last


def test_snapshot_is_held_by_reference_and_read_afresh(engine):
    tick = snapshot()
    t = TickObject(order_book_id="x", tick=tick)
    assert t._tick is tick and t._order_book_id == "x"
    assert engine.data_proxy.calls == []  # construction asks the engine nothing
    tick["open"] = 1.25
    assert t.open == 1.25
    for args, kwargs in (((), {}), (("x",), {}), (("x", {}, 1), {}), (("x",), {"tick": {}, "other": 1})):
        with pytest.raises(TypeError):
            TickObject(*args, **kwargs)


@pytest.mark.parametrize("value", [
    "2024-03-01 10:15:03.250000", datetime.datetime(2024, 3, 1, 10, 15, 3, 250000),
    np.datetime64("2024-03-01T10:15:03.250"), pd.Timestamp("2024-03-01 10:15:03.25"),
    datetime.date(2024, 3, 1), datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
])
def test_datetime_is_a_host_datetime(value):
    got = TickObject("x", snapshot(trade_date=value)).datetime
    assert type(got) is datetime.datetime
    assert got == pd.Timestamp(value).to_pydatetime()


def test_datetime_keeps_time_zone_and_fold():
    aware = pd.Timestamp("2024-03-01 10:15:03", tz="Asia/Shanghai")
    assert TickObject("x", snapshot(trade_date=aware)).datetime == aware.to_pydatetime()
    assert TickObject("x", snapshot(trade_date=aware)).datetime.tzinfo is not None
    folded = datetime.datetime(2024, 3, 1, 1, 30, fold=1)
    assert TickObject("x", snapshot(trade_date=folded)).datetime.fold == pd.Timestamp(folded).fold


def test_datetime_converts_with_the_module_pandas_of_the_moment(monkeypatch):
    import lumora.mod.stock.tick as tick_module

    seen = []

    class Timestamp:
        def __init__(self, value):
            seen.append(value)

        def to_pydatetime(self):
            return "converted"

    monkeypatch.setattr(tick_module, "pd", type("FakePandas", (), {"Timestamp": Timestamp}))
    when = datetime.datetime(2024, 3, 1)
    assert TickObject("x", snapshot(trade_date=when)).datetime == "converted" and seen == [when]


def test_datetime_conversion_error_reaches_the_caller():
    with pytest.raises(ValueError):
        TickObject("x", snapshot(trade_date="not a time")).datetime


def test_daily_bar_asks_the_current_engine(engine):
    t = TickObject("600000.XSHG", snapshot())
    assert t.daily_bar is engine.data_proxy.bar
    assert engine.data_proxy.calls == [(("600000.XSHG", engine.calendar_dt, "1d"), {})]
    engine.calendar_dt = later = datetime.datetime(2024, 3, 4, 9, 31)
    t["daily_bar"]
    assert engine.data_proxy.calls[-1] == (("600000.XSHG", later, "1d"), {})
    Environment.del_instance()
    with pytest.raises(RuntimeError, match="no engine environment"):
        t.daily_bar


def test_daily_bar_uses_the_order_book_id_property(engine):
    class Renamed(TickObject):
        order_book_id = "renamed"

    Renamed("x", snapshot()).daily_bar
    assert engine.data_proxy.calls == [(("renamed", engine.calendar_dt, "1d"), {})]


@pytest.mark.parametrize("name", FALLBACKS)
@pytest.mark.parametrize("in_snapshot, in_bar, expected, bar_queries", [
    (10.5, 11.0, 10.5, 0),
    (0, 11.0, "nan", 0),
    (None, 11.0, "nan", 0),
    (False, 11.0, "nan", 0),
    (REMOVED, 11.0, 11.0, 1),
    (REMOVED, REMOVED, "nan", 1),
    (REMOVED, 0.0, "nan", 1),
])
def test_fallbacks(engine, name, in_snapshot, in_bar, expected, bar_queries):
    engine.data_proxy.bar._data = {} if in_bar is REMOVED else {name: in_bar}
    value = getattr(TickObject("x", snapshot(**{name: in_snapshot})), name)
    if expected == "nan":
        assert value is np.nan
    else:
        assert value == expected
    assert len(engine.data_proxy.calls) == bar_queries


def test_fallback_returns_nan_from_the_snapshot_unchanged(engine):
    own_nan = float("nan")
    assert TickObject("x", snapshot(high_limit=own_nan)).high_limit is own_nan
    assert engine.data_proxy.calls == []


class Snapshot(dict):
    """A snapshot whose look-up of one key fails with a chosen error."""

    def __init__(self, failing, error):
        super().__init__(snapshot())
        self.failing, self.error = failing, error

    def __getitem__(self, key):
        if key == self.failing:
            raise self.error
        return super().__getitem__(key)


def test_fallback_catches_only_key_and_value_errors(engine):
    engine.data_proxy.bar._data = {"low_limit": 8.8}
    assert TickObject("x", Snapshot("low_limit", ValueError("bad record"))).low_limit == 8.8
    assert TickObject("x", Snapshot("low_limit", KeyError("low_limit"))).low_limit == 8.8
    with pytest.raises(TypeError, match="odd"):
        TickObject("x", Snapshot("low_limit", TypeError("odd"))).low_limit
    assert len(engine.data_proxy.calls) == 2


def test_fallback_passes_engine_errors_on(engine):
    t = TickObject("x", snapshot(prev_close=REMOVED))
    engine.data_proxy.bar = object()  # no _data
    with pytest.raises(AttributeError) as caught:
        t.prev_close
    assert isinstance(caught.value.__context__, KeyError)  # raised while handling the missing key
    Environment.del_instance()
    with pytest.raises(RuntimeError):
        t.prev_close


def test_properties_are_read_only():
    t = TickObject("x", snapshot())
    names = [n for n in dir(TickObject) if not n.startswith("_")]
    assert names == TEXT_ORDER
    declared = [n for n in vars(TickObject) if not n.startswith("_")]
    assert declared == ["daily_bar", "order_book_id", "datetime", "open", "last", "high", "low", "close",
                        "prev_close", "volume", "turnover", "open_interest", "prev_settlement"] + \
        [f"b{i}" for i in range(1, 6)] + [f"b{i}_v" for i in range(1, 6)] + \
        [f"a{i}" for i in range(1, 6)] + [f"a{i}_v" for i in range(1, 6)] + ["high_limit", "low_limit"]
    for name in names:
        assert isinstance(vars(TickObject)[name], property)
        with pytest.raises(AttributeError, match=f"property '{name}' of 'TickObject' object has no setter"):
            setattr(t, name, 1)
        with pytest.raises(AttributeError, match=f"property '{name}' of 'TickObject' object has no deleter"):
            delattr(t, name)
    assert TickObject.__bases__ == (object,) and TickObject.__module__ == "lumora.mod.stock.tick"


def test_item_access_is_attribute_access(engine):
    tick = snapshot(b3_p=5.5, extra=1)
    t = TickObject("x", tick)
    assert t["last"] == tick["close"] and t["b3"] == 5.5
    assert t["_tick"] is tick and t["__class__"] is TickObject
    assert t["daily_bar"] is engine.data_proxy.bar and len(engine.data_proxy.calls) == 1
    for name in ("b3_p", "extra", "trade_date"):
        with pytest.raises(AttributeError):
            t[name]
    with pytest.raises(TypeError):
        t[0]
    with pytest.raises(TypeError):
        list(t)
    with pytest.raises(TypeError):
        1.0 in t


def test_methods_and_getters_take_their_parameters_by_name():
    tick = snapshot()
    t = TickObject("x", tick)
    assert TickObject.__getitem__(t, key="close") == TickObject.__getitem__(self=t, key="close") == tick["close"]
    with pytest.raises(AttributeError):
        TickObject.__getitem__(t, key="nope")
    assert TickObject.last.fget(self=t) == tick["close"]
    for call, message in [(lambda: TickObject.last.fget(self=t, x=1), "unexpected keyword argument 'x'"),
                          (lambda: TickObject.last.fget(t, self=t), "multiple values for argument 'self'"),
                          (lambda: TickObject.__repr__(), "missing 1 required positional argument: 'self'")]:
        with pytest.raises(TypeError, match=message):
            call()


def expected_text(t, names):
    return "Tick(" + ", ".join("{}: {}".format(n, getattr(t, n)) for n in names) + ")"


def test_text_form(engine):
    engine.data_proxy.bar._data = {"prev_close": 9.9, "high_limit": 0}
    tick = snapshot(trade_date="2024-03-01 10:15:03", prev_close=REMOVED, high_limit=REMOVED, volume=0)
    t = TickObject("000001.XSHE", tick)
    text = repr(t)
    # one bar for daily_bar, one per failed snapshot look-up
    assert len(engine.data_proxy.calls) == 3
    assert text == str(t)
    assert text.startswith("Tick(a1: {}, a1_v: {}, ".format(tick["a1_p"], tick["a1_v"]))
    assert text.endswith(", volume: 0)")
    assert "datetime: 2024-03-01 10:15:03, " in text
    assert "prev_close: 9.9, " in text and "high_limit: nan, " in text
    assert f"daily_bar: {engine.data_proxy.bar}, " in text
    assert text == expected_text(t, TEXT_ORDER)


def test_text_form_includes_public_attributes_in_sorted_place(engine):
    t = TickObject("x", snapshot())
    t.note = "checked"
    t._hidden = "never shown"
    text = repr(t)
    assert text == expected_text(t, sorted(TEXT_ORDER + ["note"]))
    assert ", note: checked, open: " in text and "hidden" not in text
    TickObject.zzz_added_later = 42
    try:
        assert repr(TickObject("x", snapshot())).endswith(", volume: {}, zzz_added_later: 42)".format(
            snapshot()["volume"]))
    finally:
        del TickObject.zzz_added_later
    assert repr(TickObject("x", snapshot())) == expected_text(TickObject("x", snapshot()), TEXT_ORDER)


def test_text_form_stops_at_the_first_failing_read(engine):
    with pytest.raises(KeyError) as caught:
        repr(TickObject("x", snapshot(a1_p=REMOVED)))
    assert caught.value.args == ("a1_p",)
    assert engine.data_proxy.calls == []  # a1 is read first; nothing after it
    Environment.del_instance()
    with pytest.raises(RuntimeError):
        repr(TickObject("x", snapshot()))


def test_text_form_follows_dir_of_a_subclass(engine):
    class Narrow(TickObject):
        def __dir__(self):
            return ["volume", "b1"]

    t = Narrow("x", snapshot())
    assert repr(t) == "Tick(b1: {}, volume: {})".format(t.b1, t.volume)
    assert engine.data_proxy.calls == []


def test_snapshot_read_follows_attribute_rules_of_any_instance():
    tick = snapshot()

    class OwnSnapshot(TickObject):
        _tick = property(lambda self: {"open": "from the class"}, lambda self, value: None)

    class Hooked(TickObject):
        def __getattribute__(self, name):
            return {"open": "hooked"} if name == "_tick" else super().__getattribute__(name)

    extra_first = TickObject.__new__(TickObject)
    extra_first.a, extra_first.b, extra_first._tick = 1, 2, {"open": "moved"}  # `_tick` elsewhere in its dict
    reassigned = TickObject("x", tick)
    reassigned._tick = {"open": "reassigned"}
    import types
    cases = [(TickObject("x", tick), tick["open"]), (OwnSnapshot("x", tick), "from the class"),
             (Hooked("x", tick), "hooked"), (extra_first, "moved"), (reassigned, "reassigned"),
             (types.SimpleNamespace(_tick={"open": "any object"}), "any object"),
             (TickObject("x", tick), tick["open"])]
    for _ in range(2):  # twice: each case after another kind of instance
        for obj, expected in cases:
            assert TickObject.open.fget(obj) == expected
    for obj in (TickObject.__new__(TickObject), object(), 5):
        with pytest.raises(AttributeError, match="has no attribute '_tick'"):
            TickObject.open.fget(obj)


def test_attribute_reads_follow_the_class_as_it_changes():
    tick = snapshot()
    t = TickObject("x", tick)
    t.__dict__["b3"] = "instance"  # a property comes before the instance's own attribute
    b3, b4 = TickObject.b3, TickObject.b4
    name = "".join(["b", "3"])  # a name that is not interned reads the same
    try:
        for replacement, expected in [(b3, tick["b3_p"]), (b4, tick["b4_p"]),
                                      (property(lambda self: "plain"), "plain"), (5, "instance")]:
            TickObject.b3 = replacement
            for _ in range(3):  # reads after the first meet what earlier reads kept
                assert t.b3 == getattr(t, name) == expected
        del TickObject.b3
        assert t.b3 == "instance"
    finally:
        TickObject.b3 = b3
    assert t.b3 == tick["b3_p"] and vars(t) == {"_order_book_id": "x", "_tick": tick, "b3": "instance"}

    class Child(TickObject):
        b4 = property(lambda self: "child")

        def __getattr__(self, name):
            return "missing " + name

    c = Child("x", tick)
    assert (c.b4, c.b3, c.nope, t.b4) == ("child", tick["b3_p"], "missing nope", tick["b4_p"])
    with pytest.raises(AttributeError, match="^'TickObject' object has no attribute 'nope'$"):
        t.nope
    assert getattr(t, "nope", None) is None and not hasattr(t, "nope") and hasattr(t, "b3")
    assert t.__class__ is TickObject and t._tick is tick


def test_getter_survives_its_property_being_rebound_mid_read():
    b3 = TickObject.b3
    fget = b3.fget

    class Rebinding(dict):
        def __getitem__(self, key):
            if "b3" in vars(TickObject):
                b3.__init__(lambda self: "rebound")  # drops the getter that is running
                del TickObject.b3  # and the property itself
            return dict.__getitem__(self, key)

    t = TickObject("x", Rebinding(snapshot()))
    try:
        assert t.b3 == snapshot()["b3_p"]
        assert not hasattr(TickObject, "b3") and b3.fget(t) == "rebound"
        TickObject.b3 = b3
        assert t.b3 == "rebound"
    finally:
        b3.__init__(fget)
        TickObject.b3 = b3
    assert TickObject.b3.fget is fget and type(TickObject.b3) is type(TickObject.b4)
    assert TickObject("x", snapshot()).b3 == snapshot()["b3_p"]


def test_reimport_gives_an_independent_copy(engine, monkeypatch, second_copy):
    first = sys.modules["lumora.mod.stock.tick"]
    second = second_copy("lumora.mod.stock.tick")
    assert second is not first and second.TickObject is not first.TickObject

    class FakeNumpy:
        nan = "second nan"

    class FakePandas:
        class Timestamp:
            def __init__(self, value):
                pass

            def to_pydatetime(self):
                return "second time"

    class FakeEnvironment:
        @staticmethod
        def get_instance():
            raise LookupError("second engine")

    TickObject.zzz_only_first = 1
    try:
        assert "zzz_only_first" in repr(TickObject("x", snapshot())) and \
            "zzz_only_first" not in repr(second.TickObject("x", snapshot()))
    finally:
        del TickObject.zzz_only_first
    monkeypatch.setattr(second, "np", FakeNumpy)
    monkeypatch.setattr(second, "pd", FakePandas)
    monkeypatch.setattr(second, "Environment", FakeEnvironment)
    tick = snapshot(trade_date=datetime.datetime(2024, 3, 1), high_limit=0)
    old, new = first.TickObject("x", tick), second.TickObject("x", tick)
    assert old.high_limit is np.nan and new.high_limit == "second nan"
    assert old.datetime == datetime.datetime(2024, 3, 1) and new.datetime == "second time"
    assert old.daily_bar is engine.data_proxy.bar
    with pytest.raises(LookupError, match="second engine"):
        new.daily_bar
    # the first copy keeps working once the second is gone
    del second, new
    monkeypatch.undo()
    import gc
    gc.collect()
    assert repr(old) == expected_text(old, TEXT_ORDER)


@pytest.fixture
def quiet_engine(engine):
    """The engine fixture, without recording (so memory stays flat)."""
    engine.data_proxy.get_bar = lambda *args, **kwargs: engine.data_proxy.bar
    return engine


def test_text_form_keeps_nothing_per_attribute_count(quiet_engine, steady):
    tick = snapshot()
    counts = iter(range(10_000))

    def text_with_more_attributes():
        t = TickObject("x", tick)
        for i in range(next(counts) % 300):  # a new count of public names on almost every call
            setattr(t, f"x{i:03d}", i)
        assert repr(t).endswith(")")

    steady(text_with_more_attributes, tick, rounds=600, slack=64 * 1024)


def test_hot_paths_keep_no_references_or_memory(quiet_engine, steady):
    engine = quiet_engine
    bar = engine.data_proxy.bar
    bar._data = {"prev_close": 9.8, "high_limit": 0}
    tick = snapshot(trade_date=datetime.datetime(2024, 3, 1, 9, 30), prev_close=REMOVED, high_limit=REMOVED,
                    low_limit=0)
    t = TickObject("000001.XSHE", tick)
    odd = TickObject("x", Snapshot("low_limit", TypeError))  # a new error per read
    texts = TickObject("x", snapshot(trade_date="2024-03-01 10:15:03"))
    names = list(FIELDS)

    def reads():
        for name in names:
            getattr(t, name)
            t[name]
        t.order_book_id, t.datetime, texts.datetime, t.daily_bar
        t.prev_close, t.high_limit, t.low_limit
        repr(t)

    def errors():
        for call, error in ((lambda: t["nope"], AttributeError), (lambda: t[0], TypeError),
                            (lambda: TickObject("x", {}).open, KeyError), (lambda: odd.low_limit, TypeError)):
            with pytest.raises(error):
                call()

    watched = [t, tick, bar, bar._data, np.nan] + list(tick.values())
    steady(reads, *watched, rounds=1000)
    steady(errors, *watched, rounds=1000)
