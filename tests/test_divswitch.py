"""Calendar look-up dispatcher: arrays go to the array module as the view of column 0,
everything else to the container module unchanged."""
import inspect
import json
import subprocess
import sys

import bcolz
import numpy as np
import pytest

from lumora.mod.quillo.data import _calendar_bisect, _calendar_helpers
from lumora.mod.quillo.data import _divswitch

LOOKUPS = ["get_divider_idx", "get_divider_fdx", "next_divider_idx", "next_divider_fdx",
           "previous_divider_idx", "previous_divider_fdx", "ensure_divider_idx", "ensure_divider_fdx"]
DOC = "适配sharedarray共享内存、bcolz存储减少复制整列时间\n        dividers: pd_value数组\n        "


class Recorder:
    def __init__(self, name):
        self.name = name
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return (self.name, len(self.calls))


@pytest.fixture
def sides():
    array_fn, bcolz_fn = Recorder("array"), Recorder("bcolz")
    return array_fn, bcolz_fn, _divswitch._wrapfunc(array_fn, bcolz_fn)


class Sub(np.ndarray):
    pass


def arrays(tmp_path):
    base = np.arange(24, dtype="f8").reshape(8, 3)
    readonly = base.copy()
    readonly.flags.writeable = False
    mapped = np.memmap(tmp_path / "dividers.bin", dtype="i8", mode="w+", shape=(6, 2))
    mapped[:] = np.arange(12).reshape(6, 2)
    return {
        "C order": base,
        "Fortran order": np.asfortranarray(base),
        "strided slice": base[::2, 1:],
        "read-only": readonly,
        "memory-mapped (subclass)": mapped,
        "own subclass": base.view(Sub),
        "three dimensions": np.arange(24).reshape(2, 3, 4),
    }


def test_array_side_gets_the_view_of_column_0(sides, tmp_path):
    array_fn, bcolz_fn, look_up = sides
    for label, dividers in arrays(tmp_path).items():
        expected = dividers[:, 0]
        assert look_up(dividers, 5) == ("array", len(array_fn.calls)), label
        (column, value), kwargs = array_fn.calls[-1]
        assert value == 5 and kwargs == []
        assert type(column) is type(expected), label
        assert column.__array_interface__ == expected.__array_interface__, label  # same memory, no copy
        assert column.flags == expected.flags and column.base is expected.base, label
        assert np.shares_memory(column, dividers), label
    assert bcolz_fn.calls == []


def test_column_view_writes_through_to_the_dividers(sides):
    array_fn, _, look_up = sides
    dividers = np.zeros((4, 2))
    look_up(dividers)
    array_fn.calls[-1][0][0][2] = 7.0
    assert dividers[2, 0] == 7.0 and dividers[2, 1] == 0.0


def test_everything_else_reaches_the_container_side_unchanged(sides, tmp_path):
    array_fn, bcolz_fn, look_up = sides
    carray = bcolz.carray(np.arange(10.0).reshape(5, 2), rootdir=str(tmp_path / "c"), mode="w")
    for dividers in ([1, 2, 3], (1, 2), carray, None, {"a": 1}, np.float64(3.0), "text"):
        look_up(dividers, 1, side="x")
        args, kwargs = bcolz_fn.calls[-1]
        assert args[0] is dividers and args[1:] == (1,) and kwargs == [("side", "x")]
    assert array_fn.calls == []


@pytest.mark.parametrize("call, expected_args, expected_kwargs", [
    (lambda f, d: f(d, 1, 2, b=3, a=4), (1, 2), [("b", 3), ("a", 4)]),
    (lambda f, d: f(dividers=d), (), []),
    (lambda f, d: f(b=1, dividers=d, a=2), (), [("b", 1), ("a", 2)]),
    (lambda f, d: f(d, *range(12), **{f"k{i}": i for i in range(12)}), tuple(range(12)),
     [(f"k{i}", i) for i in range(12)]),
    (lambda f, d: f(**{"".join(["divi", "ders"]): d, "x": 1}), (), [("x", 1)]),
])
def test_arguments_pass_through_in_order(sides, call, expected_args, expected_kwargs):
    array_fn, bcolz_fn, look_up = sides
    dividers = [1.0, 2.0]
    call(look_up, dividers)
    assert bcolz_fn.calls[-1] == ((dividers,) + expected_args, expected_kwargs)
    array = np.ones((3, 2))
    call(look_up, array)
    (column, *rest), kwargs = array_fn.calls[-1]
    assert column.shape == (3,) and np.shares_memory(column, array)
    assert (tuple(rest), kwargs) == (expected_args, expected_kwargs)


def test_argument_errors_reach_no_callee(sides):
    array_fn, bcolz_fn, look_up = sides
    qualname = "_wrapfunc.<locals>._divider_func"
    with pytest.raises(TypeError, match=rf"^{qualname}\(\) missing 1 required positional argument: 'dividers'$"):
        look_up()
    with pytest.raises(TypeError, match=rf"^{qualname}\(\) missing 1 required positional argument: 'dividers'$"):
        look_up(value=1)
    with pytest.raises(TypeError, match=rf"^{qualname}\(\) got multiple values for argument 'dividers'$"):
        look_up([1], dividers=[2])
    for one_d in (np.arange(5.0), np.array(3.0)):
        with pytest.raises(IndexError):
            look_up(one_d, 1)
    assert array_fn.calls == [] and bcolz_fn.calls == []


def test_results_and_errors_of_the_callee_pass_unchanged():
    result, error = object(), LookupError("from the callee")

    def fails(*args):
        raise error

    look_up = _divswitch._wrapfunc(fails, lambda d, v: result)
    assert look_up([1], 2) is result
    with pytest.raises(LookupError) as caught:
        look_up(np.ones((2, 2)), 1)
    assert caught.value is error


def test_wrapfunc_arguments():
    look_up = _divswitch._wrapfunc(bcolz_fn=lambda *a: "b", array_fn=lambda *a: "a")
    assert (look_up([1]), look_up(np.ones((1, 1)))) == ("b", "a")
    assert _divswitch._wrapfunc(1, 2) is not _divswitch._wrapfunc(1, 2)  # no check when wrapping
    for args in ((), (1,), (1, 2, 3)):
        with pytest.raises(TypeError):
            _divswitch._wrapfunc(*args)
    assert _divswitch._wrapfunc.__doc__ is None


def test_look_up_functions_look_like_the_closure():
    made = [getattr(_divswitch, name) for name in LOOKUPS] + [_divswitch._wrapfunc(1, 2)]
    for fn in made:
        assert fn.__name__ == "_divider_func"
        assert fn.__qualname__ == "_wrapfunc.<locals>._divider_func"
        assert fn.__module__ == "lumora.mod.quillo.data._divswitch"
        assert fn.__doc__ == DOC
        assert str(inspect.signature(fn)) == "(dividers, *args, **kwargs)"
    assert len({id(fn) for fn in made}) == len(made)
    public = {k for k in vars(_divswitch) if not k.startswith("__")}
    assert public == set(LOOKUPS) | {"_wrapfunc", "ndarray", "array_bisect", "bcolz_bisect"}
    assert _divswitch.ndarray is np.ndarray
    assert _divswitch.array_bisect is _calendar_helpers and _divswitch.bcolz_bisect is _calendar_bisect
    assert not hasattr(_divswitch, "__all__")


# Loads the module against recording stand-ins of both calendar modules and reports which
# attributes were read at load and which callee each function reaches.
PROBE = r"""
import json, sys, types
import numpy as np
reads = {"array": [], "bcolz": []}
class Calendar(types.ModuleType):
    def __getattr__(self, name):
        if name.startswith("__") or name in MISSING:
            raise AttributeError(name)
        reads[self.side].append(name)
        return lambda d, *a, **k: (self.side, name)
MISSING = set(sys.argv[1:])
import lumora.mod.quillo.data as pkg
for side, mod in (("array", "_calendar_helpers"), ("bcolz", "_calendar_bisect")):
    m = Calendar("lumora.mod.quillo.data." + mod)
    m.side = side
    sys.modules[m.__name__] = m
    setattr(pkg, mod, m)
try:
    from lumora.mod.quillo.data import _divswitch as d
except Exception as e:
    cause = e.__cause__ or e
    print(json.dumps({"error": type(cause).__name__, "text": str(cause)}))
    raise SystemExit
reads_at_load = json.loads(json.dumps(reads))
routes = {n: [getattr(d, n)(np.ones((2, 2))), getattr(d, n)([1])] for n in
          ["get_divider_idx", "get_divider_fdx", "next_divider_idx", "next_divider_fdx",
           "previous_divider_idx", "previous_divider_fdx", "ensure_divider_idx", "ensure_divider_fdx"]}
print(json.dumps({"reads": reads_at_load, "routes": routes, "later_reads": reads}))
"""


def probe(*missing):
    done = subprocess.run([sys.executable, "-c", PROBE, *missing], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_function_table_read_once_at_load():
    report = probe()
    assert report["reads"]["array"] == LOOKUPS
    assert report["reads"]["bcolz"] == [n.replace("_idx", "_fdx") for n in LOOKUPS]  # never an _idx
    assert report["later_reads"] == report["reads"]  # nothing looked up per call
    for name, (array_route, bcolz_route) in report["routes"].items():
        assert array_route == ["array", name]
        assert bcolz_route == ["bcolz", name.replace("_idx", "_fdx")]


def test_missing_look_up_function_fails_the_load():
    # The module entry reports it as the cause of the host's "initialization failed".
    report = probe("previous_divider_fdx")
    assert report == {"error": "AttributeError", "text": "previous_divider_fdx"}


def test_rebinding_a_calendar_function_later_changes_nothing(monkeypatch):
    def broken(*args, **kwargs):
        raise AssertionError("rebound function called")

    for name in LOOKUPS:
        monkeypatch.setattr(_calendar_helpers, name, broken)
        monkeypatch.setattr(_calendar_bisect, name.replace("_idx", "_fdx"), broken)
    assert _divswitch.get_divider_idx(np.array([[1.0], [2.0]]), 1.5) == 0
    assert _divswitch.get_divider_idx([1.0, 2.0], 1.5) == 0


@pytest.mark.parametrize("shape", ["2-D carray", "1-D carray", "ctable"])
def test_arrays_and_containers_on_disk_give_the_same_answers(tmp_path, shape):
    values = np.unique(np.random.RandomState(7).randint(0, 100_000, 5000)).astype("f8")
    array = np.column_stack([values, np.arange(len(values))])
    root = str(tmp_path / "dividers")
    if shape == "2-D carray":
        container = bcolz.carray(array, rootdir=root, mode="w", chunklen=128)
    elif shape == "1-D carray":
        container = bcolz.carray(values, rootdir=root, mode="w", chunklen=128)
    else:
        container = bcolz.ctable(columns=[values, values * 2], names=["dt", "x"], rootdir=root, mode="w",
                                 chunklen=128)
    container.flush()
    container = bcolz.open(root, mode="r")
    probes = [values[0] - 1, values[0], values[-1], values[-1] + 1] + list(values[::97]) + list(values[::89] + 0.5)
    for name in LOOKUPS:
        fn = getattr(_divswitch, name)
        for value in probes:
            answers = []
            for dividers in (array, container):
                try:
                    answers.append(fn(dividers, value))
                except ValueError:
                    answers.append("not a divider")
            assert answers[0] == answers[1], (name, value)
    assert _divswitch.ensure_divider_idx(container, values[10]) == 10
    assert _divswitch.next_divider_fdx(array, values[-1]) == len(values)


def test_reimport_gives_an_independent_copy(second_copy):
    import gc

    first = sys.modules["lumora.mod.quillo.data._divswitch"]
    second = second_copy("lumora.mod.quillo.data._divswitch")
    assert second is not first and second.get_divider_idx is not first.get_divider_idx

    class Grid:  # counts as an array in the second copy only
        def __getitem__(self, index):
            return ("column of", index)

    array_fn, bcolz_fn = Recorder("array"), Recorder("bcolz")
    old, new = first._wrapfunc(array_fn, bcolz_fn), second._wrapfunc(array_fn, bcolz_fn)
    second.ndarray = Grid
    grid = Grid()
    assert old(grid) == ("bcolz", 1) and bcolz_fn.calls[-1] == ((grid,), [])
    assert new(grid) == ("array", 1) and array_fn.calls[-1] == ((("column of", (slice(None), 0)),), [])
    assert first.get_divider_idx(np.array([[1.0], [2.0]]), 1.5) == 0
    # the first copy keeps working once the second is gone
    del second, new
    gc.collect()
    assert old(np.ones((2, 2)))[0] == "array" and old([1])[0] == "bcolz"


def test_dispatch_keeps_no_references_or_memory(steady):
    result = object()
    array_fn = lambda column, *args, **kwargs: result  # noqa: E731
    bcolz_fn = lambda dividers, *args, **kwargs: result  # noqa: E731
    look_up = _divswitch._wrapfunc(array_fn, bcolz_fn)
    array, container, one_d = np.ones((4, 2)), [1.0, 2.0], np.ones(3)
    value, flag = 1.5e300, object()

    def calls():
        for dividers in (array, container):
            assert look_up(dividers, value) is result
            assert look_up(dividers, value, side=flag) is result
            assert look_up(side=flag, dividers=dividers) is result
            assert look_up(dividers, *range(12), **{f"k{i}": flag for i in range(12)}) is result

    def errors():
        for call, error in ((lambda: look_up(), TypeError), (lambda: look_up(container, dividers=array), TypeError),
                            (lambda: look_up(one_d, value), IndexError)):
            with pytest.raises(error):
                call()

    watched = [result, array_fn, bcolz_fn, look_up, array, container, one_d, value, flag]
    steady(calls, *watched)
    steady(errors, *watched)
