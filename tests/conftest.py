"""Shared fixtures. The platform settings are read when their modules are imported, so
they are pointed at a temporary directory here, before any test imports them."""
import atexit
import datetime
import os
import shutil
import tempfile

import pytest
from pytest_httpserver import HTTPServer

_HOME = tempfile.mkdtemp(prefix="lumora-tests-")
for _var, _sub in (("LUMORA_HOME", ""), ("LUMORA_ROOT_PATH", "root"), ("LUMORA_DATA_PATH", "data"),
                   ("LUMORA_USERS_PATH", "users"), ("LUMORA_WORK_DIR", "work")):
    os.environ[_var] = os.path.join(_HOME, _sub)
os.makedirs(os.environ["LUMORA_WORK_DIR"], exist_ok=True)


def _remove_home(owner=os.getpid()):
    # At exit rather than at session end: a run that stops on its arguments has no session.
    # A forked child leaving must not take the directory from under the run.
    if os.getpid() == owner:
        shutil.rmtree(_HOME, ignore_errors=True)


atexit.register(_remove_home)


@pytest.fixture(autouse=True)
def no_engine_environment():
    """Every test starts and ends without a process-wide engine environment."""
    from qlquant.environment import Environment
    Environment.del_instance()
    yield
    Environment.del_instance()


class CallLog(list):
    """The calls a group of fakes saw, in order, as (name, args...) tuples."""

    def record(self, name, *args):
        self.append((name,) + args)

    def names(self):
        return [c[0] for c in self]


@pytest.fixture
def calls():
    return CallLog()


class Bar:
    """A daily bar as the engine hands it out: its fields in `_data`."""

    def __init__(self, data):
        self._data = data


class RecordingDataProxy:
    """Answers `get_bar` with one bar and records every request."""

    def __init__(self, bar):
        self.bar = bar
        self.calls = []

    def get_bar(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.bar


@pytest.fixture
def engine():
    """A current engine environment whose data proxy records the bars asked for."""
    from qlquant.environment import Environment
    env = Environment({})
    env.data_proxy = RecordingDataProxy(Bar({"close": 10.0, "prev_close": 9.8, "high_limit": 11.0,
                                             "low_limit": 9.0}))
    env.calendar_dt = datetime.datetime(2024, 3, 1, 10, 15)
    yield env
    Environment.del_instance()


def _serve():
    s = HTTPServer(host="127.0.0.1", threaded=True, startup_timeout=10)
    s.start()
    yield s
    s.clear()
    s.stop()


@pytest.fixture(scope="module")
def loopback_http():
    """A threaded HTTP server on 127.0.0.1 for the tests of one module."""
    yield from _serve()


@pytest.fixture(scope="module")
def loopback_http_elsewhere():
    """A second one, on another port: another origin."""
    yield from _serve()


@pytest.fixture
def steady():
    """check(call, *watched): runs `call` many times and asserts that it keeps no reference to
    the watched objects and that traced memory does not grow."""
    import gc
    import sys
    import tracemalloc

    def check(call, *watched, rounds=3000, slack=16 * 1024):
        for _ in range(3):  # anything made once on first use
            call()
        gc.collect()
        before = [sys.getrefcount(o) for o in watched]
        tracemalloc.start()
        try:
            call()
            gc.collect()
            start = tracemalloc.get_traced_memory()[0]
            for _ in range(rounds):
                call()
            gc.collect()
            grown = tracemalloc.get_traced_memory()[0] - start
        finally:
            tracemalloc.stop()
        assert [sys.getrefcount(o) for o in watched] == before
        assert grown < slack, f"{grown} bytes kept after {rounds} calls"

    return check


@pytest.fixture
def second_copy():
    """second_copy(name): the module imported anew (removed from sys.modules first), while
    sys.modules keeps the first copy for everything else."""
    import importlib
    import sys

    def load(name):
        first = sys.modules.pop(name)
        try:
            return importlib.import_module(name)
        finally:
            sys.modules[name] = first

    return load
