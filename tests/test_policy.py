"""The storage rules the modules share, through their public entry points: a name that
becomes a path component is checked and used as one exact text, and a state file's
replacement survives kills and busy neighbours and cleans up after writers that died."""
import json
import os
import re
import shutil
import signal
import stat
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


def test_a_killed_writer_leaves_a_whole_file_and_no_temporary(tmp_path):
    path = tmp_path / "__attrs__"
    attrs = rt.JSONAttrs(str(path))
    attrs["keep"] = 1
    # Killed at several points of a run of 16 MB replaces: the temporary has no name until
    # just before its rename, so a kill tears nothing and leaves nothing behind.
    for delay in (0.0, 0.02, 0.1):
        child = subprocess.Popen([sys.executable, "-c", WRITER, str(path)], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(delay)
        finally:
            child.kill()
            child.wait(WAIT)
            child.stdout.close()
        assert json.loads(path.read_text())["keep"] == 1
        assert temporaries(tmp_path) == []
    attrs["keep"] = 2
    assert os.listdir(tmp_path) == ["__attrs__"]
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


@pytest.mark.parametrize("before, after", [(None, 0o644), (0o600, 0o600), (0o640, 0o640), (0o604, 0o604)])
def test_a_replacement_keeps_the_replaced_files_bits(tmp_path, before, after):
    path = tmp_path / "__attrs__"
    if before is not None:
        path.write_text("{}")
        os.chmod(path, before)
    old = os.umask(0o022)
    try:
        rt.JSONAttrs(str(path))["k"] = 1
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(path).st_mode) == after and json.loads(path.read_text()) == {"k": 1}


CLEANER = r"""
import fcntl, os, sys, time
directory, honour_locks = sys.argv[1], sys.argv[2] == "1"
print("cleaning", flush=True)
end = time.monotonic() + 30
while time.monotonic() < end and not os.path.exists(os.path.join(directory, "stop")):
    for name in os.listdir(directory):
        if not name.endswith(".tmp"):
            continue
        try:
            fd = os.open(os.path.join(directory, name), os.O_RDONLY)
        except FileNotFoundError:
            continue
        try:
            if honour_locks:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.unlink(os.path.join(directory, name))
        except (BlockingIOError, FileNotFoundError):
            pass
        finally:
            os.close(fd)
"""


@pytest.mark.parametrize("honour_locks", [True, False], ids=["lock-honouring", "lock-ignoring"])
def test_a_busy_cleaner_never_makes_a_write_vanish(tmp_path, honour_locks):
    # A neighbour removes temporaries as fast as it can: one that honours their locks never
    # takes a live writer's; one that ignores them can only make a write fail loudly.
    attrs = rt.JSONAttrs(str(tmp_path / "__attrs__"))
    cleaner = subprocess.Popen([sys.executable, "-c", CLEANER, str(tmp_path), "1" if honour_locks else "0"],
                               stdout=subprocess.PIPE, text=True)
    lost, failed = [], 0
    try:
        assert cleaner.stdout.readline() == "cleaning\n"
        for i in range(200):
            try:
                attrs["n"] = i
            except FileNotFoundError:
                failed += 1
                continue
            if attrs.get("n") != i:
                lost.append(i)
    finally:
        (tmp_path / "stop").touch()
        cleaner.wait(WAIT)
        cleaner.stdout.close()
    assert lost == []
    if honour_locks:
        assert failed == 0


def test_jsonattrs_drops_a_write_only_when_its_directory_is_gone(tmp_path):
    class Vanishing(rt.JSONAttrs):
        def read(self):
            raise FileNotFoundError(2, "No such file or directory", self.path)

    with pytest.raises(FileNotFoundError):
        Vanishing(str(tmp_path / "__attrs__"))["k"] = 1
    Vanishing(str(tmp_path / "gone" / "__attrs__"))["k"] = 1
    assert os.listdir(tmp_path) == []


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


BUSY_WRITER = r"""
import json, sys
import lumora.mod.realtime.realtime as rt
attrs = rt.JSONAttrs(sys.argv[1])
me = sys.argv[2]
failed = 0
for i in range(int(sys.argv[3])):
    try:
        attrs[me] = i
    except FileNotFoundError:
        failed += 1
print(failed, flush=True)
"""


@pytest.mark.parametrize("fallbacks", [False, True], ids=["unnamed-temporaries", "named-temporaries"])
def test_busy_writers_and_readers_of_one_state_file(tmp_path, fallbacks):
    # Five processes replace one state file 60 times each, with O_TMPFILE or (forced) without:
    # no write fails or vanishes, a reader always finds a whole file, and nothing is left over.
    path = tmp_path / "__attrs__"
    rt.JSONAttrs(str(path))["start"] = 0
    env = {**os.environ, "LUMORA_FS_FALLBACKS": "1" if fallbacks else "0"}
    writers = [subprocess.Popen([sys.executable, "-c", BUSY_WRITER, str(path), "w%d" % k, "60"], env=env,
                                stdout=subprocess.PIPE, text=True) for k in range(5)]
    reads = 0
    try:
        while any(w.poll() is None for w in writers) and reads < 20000:
            json.loads(path.read_text())  # whole, never torn or missing
            reads += 1
    finally:
        outs = [w.communicate(timeout=WAIT)[0] for w in writers]
    assert [o.strip() for o in outs] == ["0"] * 5
    assert temporaries(tmp_path) == [] and os.listdir(tmp_path) == ["__attrs__"]
    # Each writer's own key ends as its last write: a replace may land over another's, but a
    # writer's later write always follows its earlier one.
    rt.JSONAttrs(str(path))["end"] = 1
    assert json.loads(path.read_text())["end"] == 1


def test_a_named_temporary_is_never_taken_from_a_live_writer(tmp_path):
    # Without O_TMPFILE a temporary has its name before it is locked: a writer that holds the
    # directory keeps even an unlocked one from a clean-up, which waits for a quiet directory.
    path = tmp_path / "__attrs__"
    rt.JSONAttrs(str(path))["k"] = 0
    unlocked = tmp_path / "__attrs__.0123456789ab.tmp"
    holder = subprocess.Popen([sys.executable, "-c", r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_SH)
open(sys.argv[2], "w").write("{half")
print("holding", flush=True)
sys.stdin.read()
""", str(tmp_path), str(unlocked)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        rt.JSONAttrs(str(path))["k"] = 1
        assert unlocked.read_text() == "{half"
    finally:
        holder.stdin.close()
        holder.wait(WAIT)
        holder.stdout.close()
    rt.JSONAttrs(str(path))["k"] = 2  # the directory is quiet now: the leftover goes
    assert temporaries(tmp_path) == [] and json.loads(path.read_text()) == {"k": 2}
