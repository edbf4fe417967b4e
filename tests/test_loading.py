"""Every module fails to load with the very error its loading met, not a wrapped one."""
import subprocess
import sys
import textwrap

import pytest

SABOTAGE = """
import sys, types
{setup}
try:
    import {module}
except BaseException as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print("loaded")
"""


def load_with(module, setup):
    code = SABOTAGE.format(module=module, setup=textwrap.dedent(setup))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


# A settings module without the names read at load: the reads fail with AttributeError.
NO_SETTINGS = """
import lumora.mod.quillo
bare = types.ModuleType("lumora.mod.quillo.setting")
sys.modules["lumora.mod.quillo.setting"] = bare
lumora.mod.quillo.setting = bare
"""


@pytest.mark.parametrize("module, setup, outcome", [
    ("lumora.mod.quillo.utils.qlbcolz", NO_SETTINGS, "AttributeError"),
    ("lumora.mod.quillo.utils.qlrpc", NO_SETTINGS, "AttributeError"),
    ("lumora.mod.stock.tick", "sys.modules['qlquant.environment'] = None", "ModuleNotFoundError"),
    ("lumora.mod.quillo.tradefeed", "import qlquant.events as e; del e.EVENT", "ImportError: cannot import name"),
    ("lumora.mod.quillo.research.normal_query.querytext", "", "loaded"),
])
def test_load_failure_is_the_original_error(module, setup, outcome):
    assert load_with(module, setup).startswith(outcome)
