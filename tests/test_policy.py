"""The storage rules the modules share, through their public entry points: a name that
becomes a path component is checked and used as one exact text, and a state file's
replacement cleans up after writers that were killed before their rename."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

import numpy as np
import pandas as pd
import pytest
from werkzeug import Response

import lumora.mod.realtime.realtime as rt
from lumora.mod.quillo import setting
from lumora.mod.quillo.utils import paths
from lumora.mod.quillo.utils.qlbcolz import QlBcolz
from lumora.mod.quillo.utils.qlrpc import APIClient

WAIT = 30  # upper bound of every wait, in seconds
DATA_ROOT = os.environ["LUMORA_DATA_PATH"]  # set by conftest before the settings load
TEMPORARY = re.compile(r"__attrs__\.[0-9a-f]{12}\.tmp")


# ---------------------------------------------------------------------------------------
# Names that become path components


class Flip:
    """A path-like that answers the calls to __fspath__ with its texts in turn, round and round."""

    def __init__(self, *texts):
        self.texts = texts
        self.calls = 0

    def __fspath__(self):
        self.calls += 1
        return self.texts[(self.calls - 1) % len(self.texts)]


class Sly(str):
    """Text whose methods deny everything a check could ask of it."""

    def __contains__(self, item):
        return False

    def startswith(self, *args):
        return False

    def endswith(self, *args):
        return False

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True

    __hash__ = str.__hash__

    def __len__(self):
        return 1


class BadRepr(str):
    def __repr__(self):
        return "\udc80"  # cannot be encoded as UTF-8


class FailingRepr(str):
    def __repr__(self):
        raise RuntimeError("no repr")


class PathWithBadRepr(Flip):
    def __repr__(self):
        return "\ud800"


@pytest.fixture
def daily():
    ds = QlBcolz("daily")
    shutil.rmtree(ds.path, ignore_errors=True)
    os.makedirs(ds.path)
    before = sorted(os.listdir(DATA_ROOT))
    yield ds
    assert sorted(os.listdir(DATA_ROOT)) == before  # nothing made beside the datasets
    shutil.rmtree(ds.path)


def rows(n):
    return np.arange(n * 17, dtype=float).reshape(n, 17)


@pytest.mark.parametrize("symbol", [Sly("../outside"), Sly("/tmp"), Sly(".."), Sly("a\0b"), Sly(""),
                                    Flip(Sly("../outside")), Flip(b"x"), BadRepr("a/b"),
                                    PathWithBadRepr("../outside"), FailingRepr("../outside")],
                         ids=["sly-up", "sly-abs", "sly-dotdot", "sly-nul", "sly-empty", "fspath-sly", "fspath-bytes",
                              "unencodable-repr", "pathlike-unencodable-repr", "failing-repr"])
def test_a_symbol_is_judged_by_its_exact_text(daily, symbol):
    error = TypeError if isinstance(symbol, Flip) and symbol.texts == (b"x",) else ValueError
    for call in (lambda: daily.shm_path(symbol), lambda: daily.create(symbol, rows(1)),
                 lambda: daily.append(symbol, rows(1)), lambda: daily.attach(symbol)):
        with pytest.raises(error) as refused:
            call()
        if error is ValueError:
            assert "plain path component" in str(refused.value)
    assert not os.path.exists(os.path.join(DATA_ROOT, "outside"))


def test_refusals_show_the_name_as_the_host_prints_it(daily):
    for symbol, shown in [(BadRepr("a/b"), "\udc80"), (PathWithBadRepr(".."), "\ud800"),
                          (FailingRepr("a/b"), "'a/b'"), ("x/y", "'x/y'")]:
        with pytest.raises(ValueError) as refused:
            daily.shm_path(symbol)
        assert str(refused.value).startswith("symbol " + shown + " is not one plain path component")


def test_a_symbol_is_converted_once_and_used_as_tested(daily):
    # The path is built from the text that was tested, never from a second answer.
    flip = Flip("ok", "../outside")
    assert daily.shm_path(flip) == os.path.join(daily.path, "ok") and flip.calls == 1

    daily.create(Flip("made", "../outside"), rows(2))
    daily.append(Sly("made"), rows(1))
    assert len(daily.attach(Flip("made", "../outside"))) == 3
    got = daily.shm_path(Sly("made"))
    assert type(got) is str and got == os.path.join(daily.path, "made")
    daily.delete("made", force=True)


def test_a_strategy_name_is_converted_once(monkeypatch):
    monkeypatch.setattr(paths.User, "user_id", "policy-" + uuid.uuid4().hex[:10])
    args = ("STOCK", "MINUTE", pd.Timedelta("09:30:00"), pd.Timedelta("09:35:00"))
    svc = rt.RealtimeService(*args, Sly("alpha"), "pass", 100000.0, None)
    assert type(svc.persist_path) is str and svc.persist_path == os.path.join(paths.get_user_path("persist"), "alpha")

    # Every time the service asks for its directory, the one answer it tests is the one it uses.
    for name in (Flip("beta", "../escape"), Sly("../escape")):
        with pytest.raises(ValueError, match="plain path component"):
            rt.RealtimeService(*args, name, "pass", 100000.0, None)
    assert not os.path.exists(paths.get_user_path("escape"))
    assert os.listdir(paths.get_user_path("persist")) == ["alpha"]


# ---------------------------------------------------------------------------------------
# State files left by a killed writer

WRITER = r"""
import sys
import lumora.mod.realtime.realtime as rt
attrs = rt.JSONAttrs(sys.argv[1])
big = "x" * (16 << 20)
print("ready", flush=True)
while True:
    attrs["big"] = big
"""

HOLDER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
os.write(fd, b"{half")
print("locked", flush=True)
sys.stdin.read()
"""


def temporaries(directory):
    return sorted(n for n in os.listdir(directory) if TEMPORARY.fullmatch(n))


def kill_a_writer_mid_replace(directory):
    """Runs real replaces in a child and SIGKILLs it while its temporary exists."""
    for _ in range(10):
        child = subprocess.Popen([sys.executable, "-c", WRITER, str(directory / "__attrs__")],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            deadline = time.monotonic() + WAIT
            while not temporaries(directory) and time.monotonic() < deadline and child.poll() is None:
                time.sleep(0.0005)
            child.send_signal(signal.SIGKILL)
        finally:
            child.kill()
            child.wait(WAIT)
            child.stdout.close()
        if temporaries(directory):
            return temporaries(directory)
    pytest.fail("no kill landed between a temporary's creation and its rename")


def test_a_later_replace_removes_what_a_killed_writer_left(tmp_path):
    path = tmp_path / "__attrs__"
    attrs = rt.JSONAttrs(str(path))
    attrs["keep"] = 1
    left = kill_a_writer_mid_replace(tmp_path)
    # The kill tore nothing: the file holds a whole earlier version.
    assert json.loads(path.read_text())["keep"] == 1

    attrs["keep"] = 2
    assert os.listdir(tmp_path) == ["__attrs__"], left
    assert json.loads(path.read_text())["keep"] == 2


def test_temporaries_of_live_writers_and_other_files_stay(tmp_path):
    path = tmp_path / "__attrs__"
    attrs = rt.JSONAttrs(str(path))
    attrs["keep"] = 1
    live = tmp_path / "__attrs__.abcdef012345.tmp"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(live)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        (tmp_path / "__attrs__.0123456789ab.tmp").write_text("{half")  # abandoned: no lock held
        others = ["__attrs__.0123456789AB.tmp", "__attrs__.0123456789a.tmp", "__attrs__.0123456789abc.tmp",
                  "other.0123456789ab.tmp", "x__attrs__.0123456789ab.tmp", "__attrs__.0123456789ab.tmp.bak",
                  "__attrs__.0123456789ab.tmpx", "__attrs__-0123456789ab.tmp"]
        for name in others:
            (tmp_path / name).write_text("keep me")
        (tmp_path / "__attrs__.fedcba987654.tmp").mkdir()
        outside = tmp_path / "target"
        outside.write_text("keep me")
        (tmp_path / "__attrs__.111111111111.tmp").symlink_to(outside)

        attrs["keep"] = 2
        assert json.loads(path.read_text()) == {"keep": 2}
        assert sorted(os.listdir(tmp_path)) == sorted(
            ["__attrs__", live.name, "__attrs__.fedcba987654.tmp", "__attrs__.111111111111.tmp", "target"] + others)
        assert live.read_text() == "{half" and outside.read_text() == "keep me"
    finally:
        holder.stdin.close()
        holder.wait(WAIT)
        holder.stdout.close()

    # Once its writer is gone, its temporary is abandoned too.
    attrs["keep"] = 3
    assert not live.exists()


# ---------------------------------------------------------------------------------------
# The text of a state file


def login_replies(server, **data):
    server.clear()
    reply = json.dumps({"meta": {"code": 200}, "data": {"token": "T1", **data}})
    server.expect_request("/sdk/login", method="POST").respond_with_handler(
        lambda request: Response(reply, content_type="application/json"))
    return server.url_for("/sdk/")


LOGIN = r"""
import os, sys
from lumora.mod.quillo.utils.qlrpc import APIClient

def outcome(write):
    try:
        write()
        return "ok"
    except UnicodeEncodeError:
        return "UnicodeEncodeError"

def by_open():
    with open(os.path.join(os.environ["LUMORA_ROOT_PATH"], "by_open"), "w") as f:
        f.write(sys.argv[2])

print(outcome(lambda: APIClient(base_url=sys.argv[1]).login("alice", "pw")), outcome(by_open))
"""


@pytest.mark.parametrize("env, encoding", [({"PYTHONUTF8": "1"}, "utf-8"),
                                           ({"PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}, "ascii")])
def test_state_files_are_written_in_the_hosts_default_encoding(tmp_path, loopback_http, env, encoding):
    notice = "维护通知 é"
    url = login_replies(loopback_http, notice=notice)
    env = {**os.environ, "LC_ALL": "C", "LUMORA_ROOT_PATH": str(tmp_path), **env}
    done = subprocess.run([sys.executable, "-c", LOGIN, url, notice], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    native, host = done.stdout.split()
    assert native == host == ("ok" if encoding == "utf-8" else "UnicodeEncodeError")
    assert (tmp_path / "auth").read_bytes() == b"T1"
    if encoding == "utf-8":
        assert (tmp_path / "notice").read_bytes() == (tmp_path / "by_open").read_bytes() == notice.encode()
    else:
        assert sorted(os.listdir(tmp_path)) == ["auth", "by_open"]  # the failed replace left nothing


def test_a_text_the_encoding_cannot_hold_leaves_the_old_file(tmp_path, loopback_http, monkeypatch):
    (tmp_path / "auth").write_text("old")
    os.chmod(tmp_path / "auth", 0o600)
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))
    client = APIClient(base_url=login_replies(loopback_http, token="\udc80"))
    with pytest.raises(UnicodeEncodeError):
        client.login("alice", "pw")
    assert (tmp_path / "auth").read_text() == "old" and os.listdir(tmp_path) == ["auth"]


def test_a_text_posing_as_a_dataset_name_cannot_move_the_dataset_path():
    from lumora.mod.quillo.utils.qlbcolz import QlBcolz

    class Posing(str):
        def __hash__(self):
            return hash("daily")

        def __eq__(self, other):
            return other == "daily" or str.__eq__(self, other)

    with pytest.raises(KeyError, match="is not support"):
        QlBcolz._init(object.__new__(QlBcolz), Posing("../../escape"))
