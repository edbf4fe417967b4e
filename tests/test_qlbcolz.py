import errno
import json
import os
import shutil
import subprocess
import sys
import threading
import types

import bcolz
import numpy as np
import pytest

import lumora.mod.quillo.setting as setting
from lumora.mod.quillo.utils import filelock, qlbcolz
from lumora.mod.quillo.utils.qlbcolz import QlBcolz, attach, lock


WAIT = 30  # upper bound of every wait, in seconds
DATA_ROOT = os.environ["LUMORA_DATA_PATH"]  # set by conftest before the settings load

# ---------------------------------------------------------------------------------------
# Helpers: the state of a lock file as another process sees it, and a stand-in in front of
# a library module that records each call with the lock state seen while it runs.

PROBE = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
seen = []
for mode in (fcntl.LOCK_SH, fcntl.LOCK_EX):
    try:
        fcntl.flock(fd, mode | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        seen.append("free")
    except BlockingIOError:
        seen.append("busy")
print(" ".join(seen))
"""
FREE, SHARED, EXCLUSIVE = ("free", "free"), ("free", "busy"), ("busy", "busy")


def probe(lock_path):
    """(shared, exclusive): whether another process could take each kind of lock now."""
    out = subprocess.run([sys.executable, "-c", PROBE, lock_path], capture_output=True, text=True,
                         timeout=WAIT, check=True)
    return tuple(out.stdout.split())


class Probing:
    def __init__(self, target, lock_path):
        self.target, self.lock_path, self.calls = target, lock_path, []

    def __getattr__(self, name):
        real = getattr(self.target, name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs, probe(self.lock_path)))
            return real(*args, **kwargs)

        return call


HOLD = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
fcntl.flock(fd, fcntl.LOCK_SH if sys.argv[2] == "shared" else fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.readline()
"""


class Holder:
    """Another process holding a lock on a lock file until released."""

    def __init__(self, lock_path, kind):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLD, lock_path, kind], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "held"

    def release(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=WAIT)


def in_thread(fn, *args):
    result = {}

    def run():
        try:
            result["value"] = fn(*args)
        except BaseException as e:  # handed to the test
            result["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, result


@pytest.fixture
def dataset():
    """QlBcolz for a dataset name, with a fresh, empty dataset directory."""
    made = []

    def make(name):
        ds = QlBcolz(name)
        shutil.rmtree(ds.path, ignore_errors=True)
        os.makedirs(ds.path)
        made.append(ds.path)
        return ds

    yield make
    for path in made:
        shutil.rmtree(path, ignore_errors=True)


def daily_rows(n, start=0.0):
    return np.arange(start, start + n * 17, dtype=float).reshape(n, 17)


def industry_rows(ds, *rows):
    return np.array(list(rows), dtype=ds.dtype)


# ---------------------------------------------------------------------------------------
# The dataset table

TABLE = [
    ("daily", None, None,
     "trade_date open high low close volume is_paused high_limit low_limit quote_rate turnover_rate "
     "amp_rate factor avg_price prev_close turnover is_st"),
    ("minute", None, None, "trade_date open high low close volume turnover turnover_rate factor is_paused"),
    ("daily_fund", None, None,
     "trade_date open high low close volume is_paused high_limit low_limit quote_rate turnover_rate "
     "amp_rate factor avg_price prev_close turnover"),
    ("daily_futures", None, None,
     "trade_date open high low close high_limit low_limit volume turnover change change1 quote_rate "
     "open_interest avg_price settle prev_settle pos_change amp_rate prev_close main_contract buy_margin "
     "sell_margin flat_fee float_fee float_today d1_buy_margin d1_sell_margin d2_buy_margin "
     "d2_sell_margin d3_buy_margin d3_sell_margin"),
    ("minute_futures", None, None,
     "trade_date open high low close volume turnover out_size in_size deal_cnt open_interest"),
    ("daily_repo", None, None, "trade_date open high low close volume quote_rate factor prev_close turnover"),
    ("minute_repo", None, None, "trade_date open high low close volume quote_rate factor prev_close turnover"),
    ("daily_option", None, "date",
     "date prev_settle open high low close settle prev_close change change1 quote_rate volume turnover "
     "delta implied_volatility exercise_amount"),
    ("minute_option", None, None,
     "trade_date prev_close open high low close avg_price quote_rate quote volume volume_num turnover"),
    ("daily_metal", None, None,
     "trade_date open high low close weighted_avg_price volume turnover change change_rate"),
    ("minute_metal", None, None, "trade_date open high low close volume turnover"),
    ("daily_forex", None, None, "trade_date open high low close"),
    ("minute_forex", None, None, "trade_date open high low close"),
    ("fund_net_value", None, "date",
     "date unit_net_value acc_net_value pre_net_value fund_unit_income seven_day_annual_rate_return size"),
    ("fund_ota_fee", None, "date",
     "date fee_type_code fee_mode_code exchange_code fee_order value_downlimit value_uplimit "
     "holding_down_limit holding_up_limit fee_rate fee_per"),
    ("fund_ota_quota", None, "date",
     "date quota_obj quota_type sale_organ first_low_amount append_low_amount include_fee first_low_share "
     "is_latest append_low_share high_amount high_share exchange"),
    ("fund_ota_status", None, "date", "date trade_type status_type charge_mode money"),
    ("index_stocks", [("date", "float"), ("stock_symbols", "<U70000")], "date", "date stock_symbols"),
    ("symbol_industry",
     [("date", "float")] + [(f, "<U21") for f in
                            "industryid1 industryid2 industryid3 s_industryid1 s_industryid2 s_industryid3 "
                            "c_industryid c_industryid2 ci_industryid1 ci_industryid2 ci_industryid3 "
                            "gi_industryid1 gi_industryid2 gi_industryid3 gi_industryid4".split()],
     "date",
     "date industryid1 industryid2 industryid3 s_industryid1 s_industryid2 s_industryid3 c_industryid "
     "c_industryid2 ci_industryid1 ci_industryid2 ci_industryid3 gi_industryid1 gi_industryid2 "
     "gi_industryid3 gi_industryid4"),
    ("concept_stocks", [("date", "float"), ("stock_symbols", "<U20000")], "date", "date stock_symbols"),
    ("industry_stocks", [("date", "float"), ("stock_symbols", "<U6000")], "date", "date stock_symbols"),
    ("index_weight", [("date", "float"), ("stock_symbols", "<U65000")], "date", "date symbol_weight"),
    ("mtss", None, "date",
     "date fin_value fin_buy_value fin_refund_value sec_value sec_sell_value sec_refund_value "
     "fin_sec_value fin_margin cost"),
    ("money_flow", None, "date",
     "date act_buy_xl pas_buy_xl act_buy_l pas_buy_l act_buy_m pas_buy_m act_sell_xl pas_sell_xl "
     "act_sell_l pas_sell_l act_sell_m pas_sell_m buy_l sell_l dde_l net_flow_rate l_net_value"),
    ("tick", None, None,
     "trade_date prev_close open high low current volume amount cjcs b1_p b1_v b2_p b2_v b3_p b3_v b4_p "
     "b4_v b5_p b5_v a1_p a1_v a2_p a2_v a3_p a3_v a4_p a4_v a5_p a5_v b6_p b6_v b7_p b7_v b8_p b8_v "
     "b9_p b9_v b10_p b10_v a6_p a6_v a7_p a7_v a8_p a8_v a9_p a9_v a10_p a10_v total_bid average_bid "
     "total_ask average_ask"),
]
TABLE_DATASETS = {"index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight"}


def test_table_entries_exactly():
    config = QlBcolz.name_config
    assert list(config) == [row[0] for row in TABLE]
    for name, dtype, index, fields in TABLE:
        entry = config[name]
        expected = {}
        if dtype is not None:
            expected["dtype"] = dtype
        if index is not None:
            expected["index"] = index
        expected["fields"] = fields.split()
        assert list(entry) == list(expected), name  # key order too
        assert entry == expected, name
        assert type(entry["fields"]) is list
        if dtype is not None:
            assert type(entry["dtype"]) is list and all(type(p) is tuple for p in entry["dtype"])
    assert len(config["tick"]["fields"]) == 53 and len(config["daily_futures"]["fields"]) == 31
    # Equal entries are still objects of their own.
    for a, b in [("daily_repo", "minute_repo"), ("daily_forex", "minute_forex")]:
        assert config[a] == config[b] and config[a]["fields"] is not config[b]["fields"]


@pytest.mark.parametrize("name", [row[0] for row in TABLE])
def test_instance_fields_for_every_dataset(name):
    ds = QlBcolz(name)
    entry = QlBcolz.name_config[name]
    assert ds.name == name
    assert ds.path == os.path.join(QlBcolz.CACHE_PATH, name)
    assert ds.fields is entry["fields"]
    assert ds.index == entry.get("index", "trade_date") and ds.index_col == 0
    assert ds.single is (name not in TABLE_DATASETS)
    assert ds.dtype == (np.dtype(np.float64) if ds.single else np.dtype(entry["dtype"]))
    assert not hasattr(ds, "__dict__")
    with pytest.raises(AttributeError):
        ds.other = 1


def test_index_weight_and_symbol_industry_types():
    iw = QlBcolz("index_weight")
    assert iw.fields == ["date", "symbol_weight"] and iw.dtype.names == ("date", "stock_symbols")
    si = QlBcolz("symbol_industry")
    assert len(si.dtype.names) == 16 and si.dtype[0] == np.float64
    assert all(si.dtype[i] == np.dtype("<U21") for i in range(1, 16))


def test_class_layout():
    members = [k for k in vars(QlBcolz) if k in {"_instance", "CACHE_PATH", "name_config", "__new__", "_init",
                                               "shm_path", "attach", "create", "append", "delete", "list"}]
    assert members == ["_instance", "CACHE_PATH", "name_config", "__new__", "_init", "shm_path", "attach",
                       "create", "append", "delete", "list"]
    assert QlBcolz.__slots__ == ("name", "path", "dtype", "index", "fields", "index_col", "single")
    assert isinstance(vars(QlBcolz)["__new__"], staticmethod) and "__init__" not in vars(QlBcolz)
    assert QlBcolz.__bases__ == (object,) and QlBcolz.__module__ == qlbcolz.__name__


# ---------------------------------------------------------------------------------------
# Construction and the instance cache


def test_one_instance_per_name_and_init_once(monkeypatch):
    monkeypatch.delitem(QlBcolz._instance, "minute_metal", raising=False)
    calls = []
    real_init = QlBcolz._init

    def counting(self, name):
        calls.append(name)
        return real_init(self, name)

    monkeypatch.setattr(QlBcolz, "_init", counting)
    assert not os.path.exists(os.path.join(QlBcolz.CACHE_PATH, "minute_metal"))
    first = QlBcolz("minute_metal")
    assert QlBcolz("minute_metal") is first and QlBcolz(name="minute_metal") is first
    assert calls == ["minute_metal"] and QlBcolz._instance["minute_metal"] is first


@pytest.mark.parametrize("name", ["Daily", "nope", "", ("daily", "x")])
def test_unknown_name(name):
    for _ in range(2):
        with pytest.raises(KeyError) as info:
            QlBcolz(name)
        err = info.value
        assert err.args == ("name (%s) is not support." % (name,),)
        assert err.__cause__ is None and err.__suppress_context__
    assert name not in QlBcolz._instance


def test_unhashable_name_is_a_type_error():
    with pytest.raises(TypeError):
        QlBcolz(["daily"])


def test_failing_init_caches_nothing(monkeypatch):
    monkeypatch.setitem(QlBcolz.name_config, "no_fields", {"index": "date"})
    monkeypatch.setitem(QlBcolz.name_config, "bad_index", {"index": "when", "fields": ["date"]})
    with pytest.raises(KeyError, match=r"name \(no_fields\) is not support\."):
        QlBcolz("no_fields")
    with pytest.raises(ValueError):  # passes unchanged
        QlBcolz("bad_index")
    assert "no_fields" not in QlBcolz._instance and "bad_index" not in QlBcolz._instance
    # The next construction tries again.
    monkeypatch.setitem(QlBcolz.name_config, "no_fields", {"fields": ["trade_date", "x"]})
    try:
        assert QlBcolz("no_fields").fields == ["trade_date", "x"]
    finally:
        QlBcolz._instance.pop("no_fields", None)


def test_data_path_is_read_once(monkeypatch):
    assert QlBcolz.CACHE_PATH == DATA_ROOT == setting.DATA_PATH
    monkeypatch.setattr(setting, "DATA_PATH", "/elsewhere")
    monkeypatch.delitem(QlBcolz._instance, "minute_forex", raising=False)
    assert QlBcolz.CACHE_PATH == DATA_ROOT
    assert QlBcolz("minute_forex").path == os.path.join(DATA_ROOT, "minute_forex")


# ---------------------------------------------------------------------------------------
# Symbols and locks


def test_shm_path_keeps_the_symbol():
    ds = QlBcolz("daily")
    for symbol in ["600000.XSHG", "IF1706.cffex", "a..b", ".hidden", "..x"]:
        assert ds.shm_path(symbol) == os.path.join(ds.path, symbol)


@pytest.mark.parametrize("symbol", ["", ".", "..", "a/b", "/etc", "../daily", "./x", "x/", "a\0b"])
def test_symbols_that_are_not_one_component_are_refused(dataset, symbol):
    ds = dataset("daily")
    outside = os.path.join(DATA_ROOT, "outside")
    before = (os.listdir(ds.path), os.listdir(DATA_ROOT))
    calls = [lambda: ds.shm_path(symbol), lambda: ds.attach(symbol), lambda: ds.attach(symbol, "a"),
             lambda: ds.create(symbol, daily_rows(1)), lambda: ds.append(symbol, daily_rows(1)),
             lambda: ds.delete(symbol), lambda: ds.delete(symbol, force=True)]
    for call in calls:
        with pytest.raises(ValueError, match="plain path component"):
            call()
    assert (os.listdir(ds.path), os.listdir(DATA_ROOT)) == before and not os.path.exists(outside)


def test_symbol_must_be_text():
    with pytest.raises(TypeError):
        QlBcolz("daily").shm_path(5)


def test_lock_makes_an_unentered_guard(tmp_path):
    root = str(tmp_path / "c")
    for guard, share in [(lock(root), False), (lock(root, True), True), (lock(rootdir=root, share=1), 1)]:
        assert isinstance(guard, filelock.FileLock)
        assert guard.path == root + ".lock" and guard.share == share
    assert not os.path.exists(root + ".lock")  # nothing entered yet
    with lock(root):
        assert probe(root + ".lock") == EXCLUSIVE
    with lock(root, share=True):
        assert probe(root + ".lock") == SHARED
    assert probe(root + ".lock") == FREE
    with pytest.raises(TypeError):
        lock(tmp_path / "c")  # text concatenation


class Guard:
    """A lock guard that records what its exit sees and can suppress it or fail."""

    def __init__(self, log, suppress=False, fail=False):
        self.log, self.suppress, self.fail = log, suppress, fail

    def __enter__(self):
        self.log.append("enter")
        return "unused"

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type, type(tb).__name__))
        if self.fail:
            raise RuntimeError("exit failed")
        return self.suppress


def test_operations_run_inside_the_guard_as_a_with_statement(dataset, monkeypatch):
    ds = dataset("daily")
    log = []
    monkeypatch.setattr(qlbcolz, "lock", lambda rootdir, share=False: Guard(log))
    ds.create("A", daily_rows(1))
    assert log == ["enter", ("exit", None, "NoneType")]
    log.clear()
    with pytest.raises(FileNotFoundError):
        ds.attach("NONE")
    assert log == ["enter", ("exit", FileNotFoundError, "traceback")]
    # A guard that suppresses the error ends the operation with None, as `with` does.
    monkeypatch.setattr(qlbcolz, "lock", lambda rootdir, share=False: Guard(log, suppress=True))
    assert ds.attach("NONE") is None and ds.delete("NONE") is None
    # An error of the exit is chained to the one it was handling.
    monkeypatch.setattr(qlbcolz, "lock", lambda rootdir, share=False: Guard(log, fail=True))
    with pytest.raises(RuntimeError, match="exit failed") as info:
        ds.append("NONE", daily_rows(1))
    assert isinstance(info.value.__context__, FileNotFoundError)


# ---------------------------------------------------------------------------------------
# Opening


def test_module_attach_passes_keywords_under_a_shared_lock(dataset, monkeypatch):
    ds = dataset("daily")
    root = ds.shm_path("A")
    bcolz.carray(daily_rows(2), rootdir=root).flush()
    spy = Probing(bcolz, root + ".lock")
    monkeypatch.setattr(qlbcolz, "bcolz", spy)
    opened = attach(root)
    np.testing.assert_array_equal(opened[:], daily_rows(2))
    assert opened.mode == "r" and probe(root + ".lock") == FREE
    # This bcolz's open takes no further keywords: they reach it unchanged and its error
    # reaches the caller, with the lock released.
    with pytest.raises(TypeError, match="auto_flush"):
        attach(root, "r", auto_flush=False)
    assert spy.calls == [("open", (root, "r"), {}, SHARED), ("open", (root, "r"), {"auto_flush": False}, SHARED)]
    assert probe(root + ".lock") == FREE


def test_attach_of_a_missing_container_fails_and_releases(dataset):
    ds = dataset("daily")
    for call in (lambda: ds.attach("NONE"), lambda: attach(ds.shm_path("NONE"), mode="a")):
        with pytest.raises(FileNotFoundError):
            call()
        assert probe(ds.shm_path("NONE") + ".lock") == FREE
    assert not os.path.exists(ds.shm_path("NONE"))


def test_instance_attach_modes(dataset, monkeypatch):
    ds = dataset("industry_stocks")
    ds.create("S", industry_rows(ds, (1.0, "a,b")))
    spy = Probing(bcolz, ds.shm_path("S") + ".lock")
    monkeypatch.setattr(qlbcolz, "bcolz", spy)
    read = ds.attach("S")
    appendable = ds.attach(symbol="S", mode="a")
    assert [c[1:] for c in spy.calls] == [((ds.shm_path("S"), "r"), {}, SHARED),
                                          ((ds.shm_path("S"), "a"), {}, SHARED)]
    assert read.mode == "r" and appendable.mode == "a" and isinstance(read, bcolz.ctable)


# ---------------------------------------------------------------------------------------
# Creating, appending, deleting, listing


@pytest.mark.parametrize("name, kind", [("daily", "carray"), ("industry_stocks", "ctable")])
def test_create_under_an_exclusive_lock(dataset, monkeypatch, name, kind):
    ds = dataset(name)
    data = daily_rows(3) if ds.single else industry_rows(ds, (1.0, "a"), (2.0, "b,c"))
    spy = Probing(bcolz, ds.shm_path("600000.XSHG") + ".lock")
    monkeypatch.setattr(qlbcolz, "bcolz", spy)
    made = ds.create("600000.XSHG", data)
    # Made in place by the library, whose container is the result.
    root = ds.shm_path("600000.XSHG")
    assert [(c[0], c[2], c[3]) for c in spy.calls] == [(kind, {"rootdir": root}, EXCLUSIVE)]
    assert spy.calls[0][1][0] is data
    assert type(made) is getattr(bcolz, kind) and made.rootdir == root
    assert sorted(os.listdir(ds.path)) == ["600000.XSHG", "600000.XSHG.lock"]
    assert probe(ds.shm_path("600000.XSHG") + ".lock") == FREE
    monkeypatch.undo()
    again = ds.attach("600000.XSHG")
    assert type(again) is getattr(bcolz, kind) and len(again) == len(data)
    np.testing.assert_array_equal(again[:], data)


def test_create_over_an_existing_container_keeps_it(dataset):
    ds = dataset("daily")
    ds.create("A", daily_rows(2))
    with pytest.raises(OSError, match="already exists"):
        ds.create("A", daily_rows(5, 100.0))
    np.testing.assert_array_equal(ds.attach("A")[:], daily_rows(2))


def test_failed_create_leaves_no_half_made_container(dataset, monkeypatch):
    ds = dataset("industry_stocks")
    # The clean-up is not among the store's host calls: of the module's `os` and `shutil`
    # creating uses only the path joining of `shm_path`.
    monkeypatch.setattr(qlbcolz, "os", types.SimpleNamespace(path=types.SimpleNamespace(join=os.path.join)))
    monkeypatch.setattr(qlbcolz, "shutil", None)
    with pytest.raises(TypeError):
        ds.create("BAD", np.zeros(3))  # not records: the library fails after making its directory
    assert not os.path.exists(ds.shm_path("BAD"))
    ds.create("GOOD", industry_rows(ds, (1.0, "a")))
    monkeypatch.undo()
    ds.create("BAD", industry_rows(ds, (1.0, "a")))
    assert len(ds.attach("BAD")) == 1


@pytest.mark.parametrize("name", ["daily", "industry_stocks"])
def test_append_flushes_under_an_exclusive_lock(dataset, monkeypatch, name):
    ds = dataset(name)
    if ds.single:
        first, more = daily_rows(2), daily_rows(3, 1000.0)
    else:
        first, more = industry_rows(ds, (1.0, "a")), industry_rows(ds, (2.0, "b"), (3.0, "c"))
    ds.create("A", first)
    spy = Probing(bcolz, ds.shm_path("A") + ".lock")
    monkeypatch.setattr(qlbcolz, "bcolz", spy)
    container = ds.append("A", more)
    assert [c[1:] for c in spy.calls] == [((), {"rootdir": ds.shm_path("A"), "mode": "a"}, EXCLUSIVE)]
    assert container.mode == "a" and container.rootdir == ds.shm_path("A")
    assert len(container) == len(first) + len(more)
    assert sorted(os.listdir(ds.path)) == ["A", "A.lock"]
    assert probe(ds.shm_path("A") + ".lock") == FREE
    monkeypatch.undo()
    np.testing.assert_array_equal(ds.attach("A")[:], np.concatenate([first, more]))  # on disk: flushed


def test_an_append_rewrites_only_the_leftover_chunk_in_place(dataset):
    ds = dataset("daily")
    ds.create("A", daily_rows(5000))
    data = os.path.join(ds.shm_path("A"), "data")
    before = {n: os.stat(os.path.join(data, n)).st_ino for n in os.listdir(data)}
    full = len(ds.attach("A")) // ds.attach("A").chunklen
    ds.append("A", daily_rows(1, 9e6))
    after = {n: os.stat(os.path.join(data, n)).st_ino for n in os.listdir(data)}
    # The container is the very directory it was, every chunk file the same file.
    assert full >= 1 and after == before
    np.testing.assert_array_equal(ds.attach("A")[:], np.concatenate([daily_rows(5000), daily_rows(1, 9e6)]))
    assert sorted(ds.list()) == ["A", "A.lock"]


def test_failed_appends_lose_nothing(dataset):
    table = dataset("industry_stocks")
    rows = industry_rows(table, *[(float(i), "s%d" % i) for i in range(40000)])
    table.create("T", rows)
    # Columns of unequal length: the first column is written out in chunks before the
    # library notices, so the container must not be flushed.
    with pytest.raises(ValueError):
        table.append("T", (np.arange(100000, dtype=float), np.array(["x"])))
    with pytest.raises(ValueError):
        table.append("T", [("no", "rows")])
    np.testing.assert_array_equal(table.attach("T")[:], rows)
    table.append("T", [np.array([7e6]), np.array(["late"])])
    after = table.attach("T")
    assert len(after) == 40001 and tuple(after[-1]) == (7e6, "late")
    np.testing.assert_array_equal(after[:40000], rows)

    single = dataset("daily")
    single.create("A", daily_rows(2))
    with pytest.raises(ValueError):
        single.append("A", np.zeros((1, 4)))
    np.testing.assert_array_equal(single.attach("A")[:], daily_rows(2))


def test_append_to_a_missing_container_creates_nothing(dataset):
    ds = dataset("daily")
    with pytest.raises(FileNotFoundError):
        ds.append("NONE", daily_rows(1))
    assert not os.path.exists(ds.shm_path("NONE"))
    assert probe(ds.shm_path("NONE") + ".lock") == FREE


def test_delete_keeps_the_lock_file(dataset, monkeypatch):
    ds = dataset("daily")
    ds.create("A", daily_rows(1))
    spy = Probing(shutil, ds.shm_path("A") + ".lock")
    monkeypatch.setattr(qlbcolz, "shutil", spy)
    assert ds.delete("A") is None
    assert [(c[0], c[1], c[3]) for c in spy.calls] == [("rmtree", (ds.shm_path("A"),), EXCLUSIVE)]
    assert not os.path.exists(ds.shm_path("A")) and os.path.exists(ds.shm_path("A") + ".lock")
    assert ds.list() == ["A.lock"]
    with pytest.raises(FileNotFoundError):
        ds.delete("A")
    assert ds.delete("A", force=True) is False and ds.delete("A", True) is False
    ds.create("B", daily_rows(1))
    assert ds.delete("B", force=True) is None and not os.path.exists(ds.shm_path("B"))
    assert probe(ds.shm_path("B") + ".lock") == FREE


def test_list_names_containers_and_lock_files(dataset):
    ds = dataset("daily")
    ds.create("A", daily_rows(1))
    ds.create("B.XSHE", daily_rows(1))
    assert sorted(ds.list()) == ["A", "A.lock", "B.XSHE", "B.XSHE.lock"]
    shutil.rmtree(ds.path)
    with pytest.raises(FileNotFoundError):
        ds.list()


# ---------------------------------------------------------------------------------------
# Contention with another process


def waits_for(holder, fn, *args):
    """Runs fn in a thread: it must still wait while `holder` holds its lock, then finish."""
    try:
        worker, out = in_thread(fn, *args)
        worker.join(0.3)
        assert worker.is_alive()
    finally:
        holder.release()
    worker.join(WAIT)
    assert not worker.is_alive() and "error" not in out
    return out["value"]


def test_writers_wait_for_a_reader_of_another_process(dataset):
    ds = dataset("daily")
    ds.create("A", daily_rows(1))
    holder = Holder(ds.shm_path("A") + ".lock", "shared")
    # A shared lock does not keep another reader out ...
    reader, got = in_thread(ds.attach, "A")
    reader.join(WAIT)
    assert not reader.is_alive() and "error" not in got
    # ... but keeps a writer waiting until it is released.
    waits_for(holder, ds.append, "A", daily_rows(1, 50.0))
    assert len(ds.attach("A")) == 2


def test_reader_waits_for_a_writer_of_another_process(dataset):
    ds = dataset("daily")
    ds.create("A", daily_rows(1))
    holder = Holder(ds.shm_path("A") + ".lock", "exclusive")
    assert len(waits_for(holder, ds.attach, "A")) == 1


# ---------------------------------------------------------------------------------------
# A full disk and a kill


def batch(ds, seed, n):
    """Rows that do not compress, the same for the same seed."""
    rng = np.random.default_rng(seed)
    if ds.single:
        return rng.random((n, len(ds.fields)))
    rows = np.zeros(n, dtype=ds.dtype)
    rows["date"] = rng.random(n)
    for name in ds.dtype.names[1:]:
        rows[name] = ["%x" % v for v in rng.integers(0, 2 ** 63, n)]
    return rows


def holds(ds, symbol, seeds, n0, n):
    """The container opens and holds the first batch (n0 rows) and then one batch of n rows
    per seed, and (a table) all its columns are as long."""
    opened = ds.attach(symbol)
    if not ds.single:
        assert {len(opened.cols[name]) for name in opened.names} == {len(opened)}
    expected = np.concatenate([batch(ds, 0, n0)] + [batch(ds, s, n) for s in seeds])
    assert len(opened) == len(expected)
    np.testing.assert_array_equal(opened[:], expected)


FULL_DISK = r"""
import json, os, resource, subprocess, sys
sys.path.insert(0, sys.argv[3])
how, mount = sys.argv[1:3]
os.environ["LUMORA_DATA_PATH"] = mount
from test_qlbcolz import QlBcolz, batch, holds
out = {}
for name in ("daily", "symbol_industry"):
    ds = QlBcolz(name)
    os.makedirs(ds.path)
    ds.create("S", batch(ds, 0, 500))
    if how == "fsize":  # the host ignores SIGXFSZ, so a write past the limit fails with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 14, resource.RLIM_INFINITY))
    acked, errors = [], []
    for seed in range(1, 200):
        try:
            ds.append("S", batch(ds, seed, 300))
        except OSError as e:
            errors.append(e.errno)
            holds(ds, "S", acked, 500, 300)
            if len(errors) == 3:
                break
        else:
            acked.append(seed)
    # Nor does a creation on the full disk leave anything under its symbol.
    try:
        ds.create("T", batch(ds, 1000, 3000))
        raise AssertionError("created on a full disk")
    except OSError:
        pass
    assert sorted(os.listdir(ds.path)) == ["S", "S.lock", "T.lock"], os.listdir(ds.path)
    # Room again: the next append works on the container as it was.
    if how == "fsize":
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    else:
        subprocess.run(["mount", "-o", "remount,size=64m", mount], check=True)
    ds.append("S", batch(ds, 500, 300))
    holds(ds, "S", acked + [500], 500, 300)
    ds.delete("S")
    if how == "tmpfs":
        subprocess.run(["mount", "-o", "remount,size=2m", mount], check=True)
    out[name] = {"acked": len(acked), "errors": errors}
print(json.dumps(out))
"""


def full_disk(tmp_path, how):
    """Runs FULL_DISK in a child on a 2 MB tmpfs of its own mount namespace (None when this
    machine does not allow one), or under a file size limit."""
    here = os.path.dirname(os.path.abspath(__file__))
    if how == "tmpfs":
        if shutil.which("unshare") is None:
            return None
        mount = tmp_path / "small"
        mount.mkdir()
        argv = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=2m tmpfs "$1" && shift && exec "$@"', "sh",
                str(mount), sys.executable, "-c", FULL_DISK, how, str(mount), here]
    else:
        argv = [sys.executable, "-c", FULL_DISK, how, str(tmp_path / "data"), here]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    if how == "tmpfs" and done.returncode != 0 and ("unshare" in done.stderr or "mount" in done.stderr):
        return None
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_an_append_that_meets_a_full_disk_loses_nothing(tmp_path):
    # A real full disk where this machine can mount one privately, a file size limit otherwise.
    how, out = "tmpfs", full_disk(tmp_path, "tmpfs")
    if out is None:
        how, out = "fsize", full_disk(tmp_path, "fsize")
    for name in ("daily", "symbol_industry"):
        assert len(out[name]["errors"]) == 3 and set(out[name]["errors"]) <= {errno.ENOSPC, errno.EFBIG}
        if how == "tmpfs":
            assert out[name]["acked"] > 0  # the disk filled up part-way


KILLS = r"""
import json, os, random, signal, sys, time
sys.path.insert(0, sys.argv[1])
import bcolz
import numpy as np
from test_qlbcolz import QlBcolz, batch, daily_rows
bcolz.set_nthreads(1)  # no compression threads: this process forks its writers


def kill_during(work, delay):
    # Forks a writer running `work`, SIGKILLs it after `delay` seconds; what it acknowledged.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.write(w, b"s")  # started: the delay counts from here, however busy the machine
            work(lambda: os.write(w, b"."))
        finally:
            os._exit(0)
    os.close(w)
    assert os.read(r, 1) == b"s"
    time.sleep(delay)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    acked = b""
    while chunk := os.read(r, 4096):
        acked += chunk
    os.close(r)
    return len(acked)


rng = random.Random(17)
out = {"mid_way": 0, "rounds": 0}
if sys.argv[2] == "append":
    stores = [QlBcolz("daily"), QlBcolz("symbol_industry")]
    batches = [{0: batch(ds, 0, 500)} for ds in stores]
    landed = [0, 0]  # batches appended to each container

    def appends(ack):
        seeds = [n + 1 for n in landed]
        while True:
            for i, ds in enumerate(stores):
                ds.append("S", batch(ds, seeds[i], 1000))
                seeds[i] += 1
            ack()

    for _ in range(16):
        acked = kill_during(appends, rng.uniform(0, 0.03))
        out["mid_way"] += any(os.path.exists(ds.shm_path("S") + ".jnl") for ds in stores)
        for i, ds in enumerate(stores):
            opened = ds.attach("S")
            if not ds.single:
                assert {len(opened.cols[name]) for name in opened.names} == {len(opened)}
            n = (len(opened) - 500) // 1000
            # Every acknowledged batch is there; the one under way may have landed or not.
            assert landed[i] + acked <= n <= landed[i] + acked + 1, (landed, acked, n)
            for seed in range(n + 1):
                if seed not in batches[i]:
                    batches[i][seed] = batch(ds, seed, 1000)
            np.testing.assert_array_equal(opened[:], np.concatenate([batches[i][s] for s in range(n + 1)]))
            landed[i] = n
        out["rounds"] += 1
print(json.dumps(out))
"""


def kills(how):
    """Runs KILLS in a child (with a memory cap): it forks writers and SIGKILLs them."""
    here = os.path.dirname(os.path.abspath(__file__))
    # The cap counts from what the child already maps (a sanitizer runtime maps terabytes of shadow).
    script = ("import resource\n"
              "used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
              "resource.setrlimit(resource.RLIMIT_AS, (used + (4 << 30),) * 2)\n") + KILLS
    done = subprocess.run([sys.executable, "-c", script, here, how], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_a_killed_append_leaves_every_acknowledged_row(dataset):
    stores = [dataset("daily"), dataset("symbol_industry")]
    for ds in stores:
        ds.create("S", batch(ds, 0, 500))
    out = kills("append")
    # Whether a kill fell inside an append is the machine's timing: the points are tested below.
    assert out["rounds"] == 16
    # The next append takes away what a killed one left.
    for ds in stores:
        n = len(ds.attach("S"))
        ds.append("S", batch(ds, 99, 1000))
        np.testing.assert_array_equal(ds.attach("S")[n:], batch(ds, 99, 1000))
        assert sorted(os.listdir(ds.path)) == ["S", "S.lock"]




# ---------------------------------------------------------------------------------------
# Kills at chosen points: a child process that SIGKILLs itself where the store's test hook
# (LUMORA_QLBCOLZ_KILL_AT, "<operation>:<point>") or its own data says, never by a timer.

AT_A_POINT = r"""
import os, signal, sys, types
import numpy as np
from lumora.mod.quillo.utils import qlbcolz
from lumora.mod.quillo.utils.qlbcolz import QlBcolz
name, symbol, op, how = sys.argv[1:5]
ds = QlBcolz(name)


class Killer:
    # A column whose conversion kills: the columns before it are written by then.
    def __len__(self):
        return 20000

    def __array__(self, dtype=None, copy=None):
        os.kill(os.getpid(), signal.SIGKILL)


def rows(n, start):
    if ds.single:
        return np.arange(start, start + n * len(ds.fields), dtype=float).reshape(n, len(ds.fields))
    return [np.arange(start, start + n, dtype=float), np.array(["r%d" % i for i in range(n)])]


if how == "library":  # the library half-way through the change
    if op == "delete":
        def rmtree(path):  # removes half the files, then dies
            files = sorted(os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs)
            for f in files[:len(files) // 2]:
                os.unlink(f)
            os.kill(os.getpid(), signal.SIGKILL)
        qlbcolz.shutil = types.SimpleNamespace(rmtree=rmtree)
        ds.delete(symbol)
    else:
        getattr(ds, op)(symbol, [np.arange(20000, dtype=float), Killer()])
elif op == "delete":
    ds.delete(symbol)
else:
    getattr(ds, op)(symbol, rows(20000, 1e6))
raise SystemExit("not killed")
"""

# (operation, where it is killed): a point of the hook, or "library" for half-way in the library.
POINTS = [("create", "journal-half"), ("create", "journaled"), ("create", "library"), ("create", "made"),
          ("append", "journal-half"), ("append", "journaled"), ("append", "appended"), ("append", "library"),
          ("append", "flushed"), ("delete", "journaled"), ("delete", "library"), ("delete", "removed")]


def killed_at(ds, symbol, op, point, fallbacks=False):
    env = {**os.environ, "LUMORA_QLBCOLZ_KILL_AT": "" if point == "library" else op + ":" + point}
    if fallbacks:
        env["LUMORA_FS_FALLBACKS"] = "1"
    how = "library" if point == "library" else "hook"
    done = subprocess.run([sys.executable, "-c", AT_A_POINT, ds.name, symbol, op, how], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == -9, done.stderr


def old_rows(ds, n=3000):
    return daily_rows(n) if ds.single else industry_rows(ds, *[(float(i), "s%d" % i) for i in range(n)])


# What recovers: the next operation on the symbol, whichever it is.
NEXT = {"attach": lambda ds: ds.attach("S"), "append": lambda ds: ds.append("S", old_rows(ds, 1)),
        "delete": lambda ds: ds.delete("S", force=True), "create": lambda ds: ds.create("S", old_rows(ds, 2))}


@pytest.mark.parametrize("fallbacks", [False, True], ids=["unnamed-journal", "named-journal"])
@pytest.mark.parametrize("name", ["daily", "industry_stocks"])
@pytest.mark.parametrize("op, point", POINTS, ids=[":".join(p) for p in POINTS])
def test_a_kill_at_each_point_leaves_the_old_or_the_new_container(dataset, name, op, point, fallbacks):
    ds = dataset(name)
    if point == "library" and ds.single and op != "delete":
        pytest.skip("a single array is converted whole before the library writes")
    if op != "create":
        ds.create("S", old_rows(ds))
    killed_at(ds, "S", op, point, fallbacks)
    for nxt in ["attach", "append", "delete", "create"]:
        if op == "create" or (op == "delete" and point != "journal-half"):
            # Old: no container; the next operation finds none and leaves none behind.
            if nxt == "attach":
                with pytest.raises((FileNotFoundError, OSError)):
                    NEXT[nxt](ds)
                assert sorted(ds.list()) == ["S.lock"]
                continue
            if nxt in ("append", "delete"):
                continue
            NEXT[nxt](ds)
            np.testing.assert_array_equal(ds.attach("S")[:], old_rows(ds, 2))
        else:
            # An append: rolled back to the old rows, whatever point the kill fell at.
            assert nxt == "attach"
            np.testing.assert_array_equal(NEXT[nxt](ds)[:], old_rows(ds))
            ds.append("S", old_rows(ds, 1))
            assert len(ds.attach("S")) == 3001
        assert sorted(ds.list()) == ["S", "S.lock"]
        break


@pytest.mark.parametrize("nxt", ["append", "delete", "create"])
def test_each_operation_recovers_first(dataset, nxt):
    ds = dataset("daily")
    ds.create("S", old_rows(ds))
    killed_at(ds, "S", "append", "flushed")
    assert os.path.isfile(ds.shm_path("S") + ".jnl")
    if nxt == "create":
        with pytest.raises(OSError, match="already exists"):  # the old container is back
            NEXT[nxt](ds)
        np.testing.assert_array_equal(ds.attach("S")[:], old_rows(ds))
    elif nxt == "append":
        NEXT[nxt](ds)
        np.testing.assert_array_equal(ds.attach("S")[:], np.concatenate([old_rows(ds), old_rows(ds, 1)]))
    else:
        assert NEXT[nxt](ds) is None and sorted(ds.list()) == ["S.lock"]
    assert not os.path.exists(ds.shm_path("S") + ".jnl")


def test_a_rollback_killed_half_way_is_finished_by_the_next(dataset):
    ds = dataset("industry_stocks")
    ds.create("S", old_rows(ds))
    killed_at(ds, "S", "append", "flushed")
    # The recovery itself is killed after taking away the chunk files the append added.
    env = {**os.environ, "LUMORA_QLBCOLZ_KILL_AT": "rollback:chunks"}
    done = subprocess.run([sys.executable, "-c", "from lumora.mod.quillo.utils.qlbcolz import QlBcolz\n"
                           "QlBcolz('industry_stocks').attach('S')"], env=env, capture_output=True, timeout=120)
    assert done.returncode == -9
    np.testing.assert_array_equal(ds.attach("S")[:], old_rows(ds))
    assert sorted(ds.list()) == ["S", "S.lock"]


# ---------------------------------------------------------------------------------------
# Names: the journal's own, and every symbol's


def test_no_symbol_is_taken_for_work_in_progress(dataset):
    ds = dataset("daily")
    long_name = "L" * 250  # the longest whose lock file has a name
    symbols = ["A", ".A.tmp", ".A.old", "A.jnl", "A.jnl1", ".B.old", "B", long_name]
    for i, symbol in enumerate(symbols):
        ds.create(symbol, daily_rows(2, 100.0 * i))
    for i, symbol in enumerate(symbols):
        ds.append(symbol, daily_rows(1, 100.0 * i + 50))
    for i, symbol in enumerate(symbols):
        np.testing.assert_array_equal(ds.attach(symbol)[:], np.concatenate([daily_rows(2, 100.0 * i),
                                                                           daily_rows(1, 100.0 * i + 50)]))
    assert sorted(ds.list()) == sorted(symbols + [s + ".lock" for s in symbols])
    # A foreign file under the journal's name is neither taken for a journal nor in the way.
    with open(os.path.join(ds.path, "B.jnl"), "w") as f:
        f.write("not a journal")
    killed_at(ds, "B", "append", "flushed")
    assert os.path.isfile(ds.shm_path("B") + ".jnl1")
    b = 100.0 * symbols.index("B")
    np.testing.assert_array_equal(ds.attach("B")[:], np.concatenate([daily_rows(2, b), daily_rows(1, b + 50)]))
    assert open(os.path.join(ds.path, "B.jnl")).read() == "not a journal"
    for symbol in symbols:
        ds.delete(symbol)
    assert sorted(ds.list()) == sorted(["B.jnl"] + [s + ".lock" for s in symbols])


def test_a_container_through_a_symlink_is_journaled_the_same(dataset, tmp_path):
    ds = dataset("industry_stocks")
    real = tmp_path / "elsewhere"
    bcolz.ctable(old_rows(ds), rootdir=str(real)).flush()
    os.symlink(real, ds.shm_path("S"))
    # Columns of unequal length: the first is written out in chunks before the library fails.
    with pytest.raises(ValueError):
        ds.append("S", (np.arange(100000, dtype=float), np.array(["x"])))
    np.testing.assert_array_equal(ds.attach("S")[:], old_rows(ds))
    killed_at(ds, "S", "append", "library")
    np.testing.assert_array_equal(ds.attach("S")[:], old_rows(ds))
    ds.append("S", old_rows(ds, 1))
    assert len(ds.attach("S")) == 3001 and os.path.islink(ds.shm_path("S"))
    # A symlink is not removed through: the removal refuses it whole.
    with pytest.raises(OSError):
        ds.delete("S")
    assert len(ds.attach("S")) == 3001 and sorted(ds.list()) == ["S", "S.lock"]


def test_readers_and_writers_with_the_fallbacks_forced(dataset):
    # Another process appends 200 times on a file system without O_TMPFILE while this one
    # attaches and reads: every read sees a whole container of a length some append left.
    ds = dataset("daily")
    ds.create("S", daily_rows(10))
    writer = subprocess.Popen(
        [sys.executable, "-c", "import numpy as np\nfrom lumora.mod.quillo.utils.qlbcolz import QlBcolz\n"
         "ds = QlBcolz('daily')\nfor i in range(200):\n"
         "    ds.append('S', np.arange(10 + 7 * i, 17 + 7 * i, dtype=float).reshape(7, 1) * np.ones(17))\n"
         "print('done')\n"],
        env={**os.environ, "LUMORA_FS_FALLBACKS": "1"}, stdout=subprocess.PIPE, text=True)
    seen = set()
    try:
        while writer.poll() is None and len(seen) < 400:
            got = ds.attach("S")[:]
            assert (len(got) - 10) % 7 == 0
            np.testing.assert_array_equal(got[10:, 0], np.arange(10, len(got), dtype=float))
            seen.add(len(got))
    finally:
        assert writer.stdout.read() == "done\n"
        writer.wait(WAIT)
        writer.stdout.close()
    assert len(ds.attach("S")) == 10 + 7 * 200 and sorted(ds.list()) == ["S", "S.lock"]
