"""Fixtures of the live service and the research entry: a virtual clock that the service
reads through its module namespace (`time`, `pd`), a fresh platform user per test, and
recording loggers."""
import types
import uuid

import pandas
import pytest

import lumora.mod.realtime.realtime as rt
from lumora.mod.quillo.utils import paths


class Clock(object):
    """Virtual wall clock. `sleep` advances it; a loop that would sleep more than `limit`
    times is stopped, so no test can hang."""

    def __init__(self, now, limit=20000):
        self.now = pandas.Timestamp(now)
        self.sleeps = []
        self.limit = limit

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if len(self.sleeps) > self.limit:
            raise RuntimeError("virtual clock: too many sleeps")
        self.now = self.now + pandas.Timedelta(seconds=seconds)

    def advance(self, **kw):
        self.now = self.now + pandas.Timedelta(**kw)

    def set(self, now):
        self.now = pandas.Timestamp(now)


class _Timestamps(object):
    """`pd.Timestamp` as the service sees it: the real constructor, except that "now" and
    `now()` read the virtual clock."""

    def __init__(self, clock):
        self._clock = clock

    def __call__(self, *args, **kw):
        if len(args) == 1 and not kw and isinstance(args[0], str) and args[0].strip().lower() == "now":
            return self._clock.now
        return pandas.Timestamp(*args, **kw)

    def now(self):
        return self._clock.now


class _Pandas(object):
    def __init__(self, clock):
        self.Timestamp = _Timestamps(clock)

    def __getattr__(self, name):
        return getattr(pandas, name)


@pytest.fixture
def clock(monkeypatch):
    c = Clock("2024-01-02 09:00:00")  # a Tuesday
    monkeypatch.setattr(rt, "time", types.SimpleNamespace(sleep=c.sleep))
    monkeypatch.setattr(rt, "pd", _Pandas(c))
    return c


@pytest.fixture(autouse=True)
def fresh_user(monkeypatch):
    """A platform user of its own for every test, so strategy directories never meet."""
    user = "u" + uuid.uuid4().hex[:10]
    monkeypatch.setattr(paths.User, "user_id", user)
    return user


class RecordingLog(object):
    def __init__(self):
        self.lines = []

    def info(self, text, extra=None):
        self.lines.append(("info", text) if extra is None else ("record", text, extra))

    def warn(self, text):
        self.lines.append(("warn", text))


@pytest.fixture
def syslog(monkeypatch):
    log = RecordingLog()
    monkeypatch.setattr(rt, "basic_system_log", log)
    return log
