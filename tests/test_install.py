"""What `pip install .` puts into an environment (the build installs the modules that way too):
every module of CMakeLists.txt, and the data-collection library beside the module that links it.
`./dev install-check` does the whole of it in a new venv."""
import importlib.metadata
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_the_installed_distribution_holds_every_module_and_the_library():
    modules = re.findall(r"^lumora_module\(mod/(\S+?)\.cpp", (ROOT / "CMakeLists.txt").read_text(), re.M)
    assert len(modules) == 15
    files = {str(f) for f in importlib.metadata.files("lumora-native")}
    missing = [m for m in modules if not any(re.fullmatch(rf"lumora/mod/{m}\.[^/]*\.so", f) for f in files)]
    assert missing == []
    assert "lumora/mod/tradeapi/ctp/libDataCollect.so" in files
