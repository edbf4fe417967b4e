"""Shared fixtures: the stand-in engine environment with a recording data proxy."""
import datetime

import pytest

from qlquant.environment import Environment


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
    env = Environment()
    env.data_proxy = RecordingDataProxy(Bar({"close": 10.0, "prev_close": 9.8, "high_limit": 11.0,
                                             "low_limit": 9.0}))
    env.calendar_dt = datetime.datetime(2024, 3, 1, 10, 15)
    yield env
    Environment.del_instance()
