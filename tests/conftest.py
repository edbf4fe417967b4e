"""Shared fixtures. The platform settings are read when their modules are imported, so
they are pointed at a temporary directory here, before any test imports them."""
import os
import shutil
import tempfile

import pytest

_HOME = tempfile.mkdtemp(prefix="lumora-tests-")
for _var, _sub in (("LUMORA_HOME", ""), ("LUMORA_ROOT_PATH", "root"), ("LUMORA_DATA_PATH", "data"),
                   ("LUMORA_USERS_PATH", "users"), ("LUMORA_WORK_DIR", "work")):
    os.environ[_var] = os.path.join(_HOME, _sub)
os.makedirs(os.environ["LUMORA_WORK_DIR"], exist_ok=True)


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_HOME, ignore_errors=True)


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
