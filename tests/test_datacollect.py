import ctypes
import os
import shutil
import subprocess
import sys

import pytest

from lumora.mod.tradeapi.ctp import datacollect

HERE = os.path.dirname(datacollect.__file__)
LIBRARY = os.path.join(HERE, "libDataCollect.so")
STANDIN_RECORD = b"LUMORA-STANDIN-TERMINAL;os=Linux;host=standin;cpu=STANDIN-CPU-0001;disk=STANDIN-DISK-0001;"


def library_calls():
    lib = ctypes.CDLL(LIBRARY)
    lib.lumora_datacollect_standin_calls.restype = ctypes.c_long
    return lib.lumora_datacollect_standin_calls()


def test_module_and_function_texts():
    assert datacollect.__doc__ == "pybind11 bind for ctp datacollect"
    assert datacollect.__name__ == "lumora.mod.tradeapi.ctp.datacollect"
    # pybind11's own form: the signature line, a blank line, the doc text.
    assert datacollect.get_system_info.__doc__.startswith("get_system_info() -> bytes\n\nCTP_GetSystemInfo")
    assert [n for n in vars(datacollect) if not n.startswith("__")] == ["get_system_info"]
    with pytest.raises(TypeError):
        datacollect.get_system_info(1)


@pytest.mark.parametrize("mode, record", [
    (None, STANDIN_RECORD),
    ("zero", b"HEAD"),       # cut at the zero byte inside the record
    ("empty", b""),          # the library wrote nothing
    ("full", b"F" * 344),    # no zero byte at all: the whole buffer, never more
])
def test_collected_record(monkeypatch, mode, record):
    if mode:
        monkeypatch.setenv("LUMORA_DATACOLLECT_MODE", mode)
    before = library_calls()
    got = datacollect.get_system_info()
    assert type(got) is bytes and got == record
    assert library_calls() == before + 1


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf is not installed")
def test_links_the_library_with_its_own_directory_as_run_path():
    out = subprocess.run(["readelf", "-d", datacollect.__file__], capture_output=True, text=True, check=True).stdout
    needed = [l for l in out.splitlines() if "(NEEDED)" in l]
    paths = [l for l in out.splitlines() if "(RUNPATH)" in l or "(RPATH)" in l]
    assert any("[libDataCollect.so]" in l for l in needed)
    assert len(paths) == 1 and paths[0].rstrip().endswith("[$ORIGIN]")


def run(code, cwd, env=None):
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"} | (env or {})
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60)


def test_library_is_found_beside_the_module_only(tmp_path):
    shutil.copy(datacollect.__file__, tmp_path)
    code = "import sys; sys.path.insert(0, '.'); import datacollect; print(datacollect.get_system_info())"
    missing = run(code, tmp_path)
    assert missing.returncode != 0
    assert "ImportError" in missing.stderr and "libDataCollect.so" in missing.stderr
    shutil.copy(LIBRARY, tmp_path)
    found = run(code, tmp_path)
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == repr(STANDIN_RECORD)


def test_futgate_fails_to_load_without_datacollect_after_creating_ql_api(tmp_path):
    code = """
import sys
sys.modules["lumora.mod.tradeapi.ctp.datacollect"] = None   # as if the library could not be loaded
try:
    import lumora.mod.tradeapi.sdk.futgate
except ImportError as e:
    print("ImportError", "ctp.datacollect" in str(e.__cause__ or e))
import lumora.mod.quillo.utils.qlrpc as q
print(type(q.ql_api).__name__, "lumora.mod.tradeapi.sdk.futgate" in sys.modules)
"""
    done = run(code, tmp_path, {"LUMORA_ROOT_PATH": str(tmp_path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ImportError", "True", "APIClient", "False"]
