"""The helper layer under every native function: binding and its errors as the interpreter
words them for the same def, function dunders, garbage collection, traceback entries,
hostile keyword names, and from-imports of submodules."""
import gc
import importlib
import inspect
import json
import os
import subprocess
import sys
import traceback
import weakref

import pytest

import _pyhost_probe as probe

SIGNATURES = [
    "a, b",
    "a, b=1",
    "a=1, b=2",
    "a",
    "a, /, b",
    "a, b, /",
    "a, /, b=1, *, k",
    "a, *, k",
    "a, *, k=1, m",
    "a, b=1, *, k=2",
    "*args",
    "a, *args",
    "a, **kw",
    "a, /, b, *args, k, **kw",
    "a, /, **kw",
    "self",
    "",
]

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((), {"a": 1}),
    ((), {"a": 1, "b": 2}),
    ((1,), {"a": 1}),
    ((1,), {"b": 2}),
    ((1,), {"k": 3}),
    ((1, 2), {"k": 3}),
    ((1, 2, 3), {"k": 3}),
    ((1, 2, 3), {"k": 3, "m": 4}),
    ((1,), {"x": 1}),
    ((1, 2, 3), {"x": 1}),
    ((), {"a": 1, "x": 2, "b": 3}),
    ((1,), {"a": 1, "b": 2}),
    ((1, 2), {"m": 1}),
    ((), {"self": 1}),
    ((1,), {"self": 1}),
    ((1,), {"\udcff": 1}),
    ((1, 2, 3), {"\udcff": 1}),
]


def python_twin(params):
    """The def with the same parameter list, returning its arguments in order."""
    names = [p.strip().lstrip("*").split("=")[0] for p in params.split(",") if p.strip() not in ("", "/", "*")]
    namespace = {}
    exec(f"def f({params}):\n    return ({''.join(n + ', ' for n in names)})\n", namespace)
    return namespace["f"]


def outcome(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the type and text are what is compared
        return (type(e).__name__, str(e))


@pytest.mark.parametrize("params", SIGNATURES)
def test_binding_and_argument_errors_match_the_interpreter(params):
    native, twin = probe.make(params), python_twin(params)
    assert str(inspect.signature(native)) == str(inspect.signature(twin))
    for args, kwargs in CALLS:
        assert outcome(native, args, kwargs) == outcome(twin, args, kwargs), (params, args, kwargs)


def test_a_body_that_reads_other_parameters_than_its_signature_fails_when_made():
    with pytest.raises(Exception, match="reads 2 arguments but its signature has 3 parameters"):
        probe.mismatched()


def native_functions():
    """One native function of each module that takes no **kwargs, and its module."""
    names = [
        "lumora.mod.quillo.research.normal_query.querytext",
        "lumora.mod.tradeapi.sdk.common.brivanetypes",
        "lumora.mod.quillo.modules.ztcelery_utils.ztpaper",
        "lumora.mod.stock_paper.mod",
        "lumora.mod.stock.utils.pickwise",
        "lumora.mod.quillo.utils.qlrpc",
        "lumora.mod.quillo.tradefeed",
        "lumora.mod.tradeapi.sdk.brivanelink",
        "lumora.mod.tradeapi.sdk.futgate",
        "lumora.mod.quillo.utils.qlbcolz",
        "lumora.mod.quillo.data._divswitch",
        "lumora.mod.stock.tick",
        "lumora.mod.realtime.realtime",
        "lumora.mod.realtime.labtrade",
    ]
    found = []
    for name in names:
        module = importlib.import_module(name)
        candidates = []
        for value in vars(module).values():
            members = vars(value).values() if isinstance(value, type) else [value]
            for m in members:
                if isinstance(m, property):
                    m = m.fget
                elif isinstance(m, (classmethod, staticmethod)):
                    m = m.__func__
                if type(m).__name__ == "native_function" and "**" not in m.__text_signature__:
                    candidates.append(m)
        if candidates:
            found.append((name, candidates[0]))
    return found


def test_a_keyword_name_that_cannot_be_encoded_is_an_argument_error_everywhere():
    functions = native_functions()
    assert len(functions) >= 10
    for module, f in functions:
        with pytest.raises(TypeError) as e:
            f(**{"\udcff": 1})
        assert str(e.value) == f"{f.__qualname__}() got an unexpected keyword argument '\udcff'", module
        repr(e.value)
    from lumora.mod.stock.tick import TickObject
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        TickObject(**{"\udcff": 1})
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        TickObject.last.fget(**{"\udcff": 1})


def test_function_dunders_behave_as_on_a_python_function():
    def twin():
        pass

    for f in (probe.make("a"), twin):
        for name in ("__name__", "__qualname__"):
            with pytest.raises(TypeError, match=f"{name} must be set to a string object"):
                setattr(f, name, 1)
            with pytest.raises(TypeError, match=f"{name} must be set to a string object"):
                delattr(f, name)
        f.__qualname__ = "renamed"
        f.__name__ = "n"
        assert f.__qualname__ == "renamed" and f.__name__ == "n" and "renamed" in repr(f)
        for name in ("__doc__", "__module__"):
            setattr(f, name, 12)
            assert getattr(f, name) == 12
            delattr(f, name)
            assert getattr(f, name) is None
    with pytest.raises(TypeError, match=r"^renamed\(\) missing 1 required"):
        f_native = probe.make("a", "renamed")
        f_native()


def test_functions_are_collected_in_cycles():
    assert type(probe.make("a")).__flags__ & (1 << 14)  # Py_TPFLAGS_HAVE_GC
    holder = []
    through_ctx = probe.make("a", hold=holder)
    holder.append(through_ctx)
    through_doc = probe.make("a")
    through_doc.__doc__ = [through_doc]
    refs = [weakref.ref(through_ctx), weakref.ref(through_doc)]
    del holder, through_ctx, through_doc
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_an_error_leaving_native_code_names_its_file_and_function():
    with pytest.raises(KeyError) as e:
        probe.fails("non_init")
    text = "".join(traceback.format_exception(e.value))
    assert text.startswith("Traceback (most recent call last):")
    assert 'pyhost_probe.cpp", line' in text and "in fails" in text
    # Argument errors too, and after a rename the entry follows the function's own name.
    f = probe.make("a", "StrQuery.limit")
    with pytest.raises(TypeError) as e:
        f()
    assert "in StrQuery.limit" in "".join(traceback.format_exception(e.value))


def test_an_error_caught_in_native_code_shows_its_function_once():
    text = probe.catches("k")
    assert text.startswith("Traceback (most recent call last):\n") and text.endswith("KeyError: 'k'\n")
    assert text.count("in catches\n") == 1
    # Raised again from the handler, it leaves with that one entry, not a second.
    with pytest.raises(KeyError) as e:
        probe.catches("k", True)
    assert sum("in catches\n" in x for x in traceback.format_tb(e.value.__traceback__)) == 1


def test_from_import_takes_a_registered_submodule_not_yet_bound_on_its_package():
    name = "lumora.mod.stock.utils.pickwise"
    setting = importlib.import_module("lumora.mod.quillo.setting")
    package = sys.modules["lumora.mod.quillo"]
    saved = sys.modules.pop(name)
    delattr(package, "setting")
    try:
        fresh = importlib.import_module(name)
        assert fresh is not saved and fresh.PickWise is not saved.PickWise
    finally:
        package.setting = setting
        sys.modules[name] = saved


def test_a_module_global_is_read_anew_after_any_change_to_the_module_or_the_builtins():
    import builtins

    def read():
        return outcome(probe.read_global, (), {})

    try:
        assert read() == ("NameError", "name 'probe_value' is not defined")
        builtins.probe_value = "builtin"
        assert read() == ("ok", "builtin")
        probe.probe_value = 1
        assert read() == ("ok", 1)
        probe.probe_value = 2
        assert read() == ("ok", 2)
        builtins.probe_value = "other builtin"
        assert read() == ("ok", 2)
        del probe.probe_value
        assert read() == ("ok", "other builtin")
        del builtins.probe_value
        assert read() == ("NameError", "name 'probe_value' is not defined")
    finally:
        vars(probe).pop("probe_value", None)
        vars(builtins).pop("probe_value", None)

# ---- repeated attribute reads: each scenario warms one reader on some objects, changes
# something, and every read must still equal the interpreter's own `o.x`.

def _plain():
    class P:
        pass
    a, b, c = P(), P(), P()
    a.x = 1
    b.y, b.x = 2, 3  # another order, another attribute
    yield a, b, c  # c has no x
    a.x = "changed"
    del b.x
    yield a, b


def _materialised_and_replaced_dicts():
    class P:
        pass

    class Loud(dict):
        def __getitem__(self, key):
            return "from __getitem__"
    a, b = P(), P()
    a.x = b.x = 1
    yield a, b
    vars(a)["x"] = 2
    b.__dict__ = Loud(x=3)
    yield a, b


def _class_gains_a_descriptor():
    class Base:
        pass

    class P(Base):
        pass
    p, q = P(), P()
    p.x = 1
    yield p, q
    P.x = "class value"  # not a descriptor: the instance's own value still wins
    yield p, q
    Base.x = property(lambda self: "property")  # a data descriptor in a base wins over both
    del P.x
    yield p, q


def _descriptor_becomes_a_data_descriptor():
    class D:
        def __get__(self, obj, cls):
            return "descriptor"

    class P:
        x = D()
    p = P()
    p.__dict__["x"] = "own"
    yield p, P()
    D.__set__ = lambda self, obj, value: None
    yield p, P()


def _class_changed_and_hooks():
    class P:
        pass

    class Q:
        x = property(lambda self: "Q property")

    class Hook:
        def __getattr__(self, name):
            return "hook " + name

    class Every:
        def __getattribute__(self, name):
            return "every " + name
    p, h, e = P(), Hook(), Every()
    p.x = h.x = 1
    yield p, h, e, Hook()
    p.__class__ = Q
    yield p, h, e, Hook()


def _other_layouts():
    import types

    class Slotted:
        __slots__ = ("x",)

    class Many:
        pass

    class IntWithDict(int):
        pass
    s, m, i = Slotted(), Many(), IntWithDict(5)
    s.x = 1
    for n in range(40):  # more names than the shared layout holds
        setattr(m, "a%d" % n, n)
    m.x = i.x = 2
    ns = types.SimpleNamespace(x=3)
    yield s, Slotted(), m, i, ns, types.SimpleNamespace(), types, int, Slotted
    ns.x = 4
    yield ns, m


@pytest.mark.parametrize("scenario", [_plain, _materialised_and_replaced_dicts, _class_gains_a_descriptor,
                                      _descriptor_becomes_a_data_descriptor, _class_changed_and_hooks,
                                      _other_layouts])
def test_repeated_attribute_reads_follow_the_interpreter(scenario):
    read = probe.reader("x")
    for objects in scenario():
        for o in objects:
            for _ in range(2):  # the first read learns the class, the second uses what it learnt
                assert outcome(read, (o,), {}) == outcome(getattr, (o, "x"), {}), o


def test_method_look_up_without_a_bound_method():
    class P:
        def x(self):
            return "method"
    p, q = P(), P()
    q.x = len
    find = probe.reader("x", True)
    for _ in range(2):
        assert find(p) == (True, P.x) and find(q) == (False, len)
        assert find(P) == (False, P.x)
    with pytest.raises(AttributeError, match="'object' object has no attribute 'x'"):
        find(object())


def test_a_reimported_module_frees_its_old_namespace():
    # A fresh interpreter per module: other modules may have imported names from it.
    script = """
import gc, importlib, sys, weakref
name = sys.argv[1]
module = importlib.import_module(name)
class Sentinel:
    pass
module._sentinel = Sentinel()
ref = weakref.ref(module._sentinel)
parent, _, child = name.rpartition(".")
del sys.modules[name]
delattr(sys.modules[parent], child)
fresh = importlib.import_module(name)
assert fresh is not module
del module
gc.collect()
print("freed" if ref() is None else "kept")
"""
    kept = []
    for name, _ in native_functions():
        done = subprocess.run([sys.executable, "-c", script, name], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (name, done.stderr)
        if done.stdout.strip() != "freed":
            kept.append(name)
    assert kept == []


# ---- At the edges: native functions next to real defs where a crash is possible (recursion),
# where only the module's own builtins may count, and when copied or pickled.

def run_children(script, argvs):
    """Runs `script` in one fresh interpreter per argument list, at once, each under a memory
    cap (1 GiB above what it uses once started); their (returncode, stdout, stderr)."""
    capped = ("import resource\n"
              "used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
              "resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30),) * 2)\n") + script
    children = [subprocess.Popen([sys.executable, "-c", capped, *argv], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for argv in argvs]
    done = []
    for child in children:
        try:
            out, err = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
        done.append((child.returncode, out, err))
    return done


RECURSION = r"""
import functools, json, sys
import _pyhost_probe as probe
from lumora.mod.realtime.realtime import JSONAttrs
kind, limit, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]

class JSONAttrsTwin:
    def __init__(self, path):
        self.path = path
    def read(self):
        return {}
    def get(self, name, default=None):
        return self.read().get(name, default)
    def __getitem__(self, name):
        return self.read()[name]
    def __setitem__(self, name, value):
        try:
            data = self.read()
            data[name] = value
        except FileNotFoundError:
            pass

def twin_relay(box):
    return box[0]()

base = JSONAttrs if kind == "native" else JSONAttrsTwin
relay = {"native": probe.relay, "raw": probe.raw_relay, "python": twin_relay}
class ThroughGet(base):
    def read(self):
        return {"x": self.get("x")}
class ThroughGetItem(base):
    def read(self):
        return {"x": self["x"]}
class ThroughSetItem(base):
    def read(self):
        self["x"] = 1
        return {}
path = folder + "/attrs.json"
cases = {
    "get": lambda: ThroughGet(path).get("x"),
    "getitem": lambda: ThroughGetItem(path)["x"],
    "setitem": lambda: ThroughSetItem(path).__setitem__("x", 2),
}
for name in ("native", "raw") if kind == "native" else ("python",):
    box = []
    box.append(functools.partial(relay[name], box))
    cases["relay " + name] = box[0]
if limit:
    sys.setrecursionlimit(limit)
out = {}
for name, case in cases.items():
    try:
        case()
        out[name.split()[0]] = "returned"
    except Exception as e:
        out[name.split()[0]] = type(e).__name__
        if e.__traceback__:
            # Formatting the error (each native entry once) must not itself fail.
            import traceback
            traceback.format_exception(e)
print(json.dumps(out))
"""


def test_recursion_through_native_bodies_ends_as_in_python_at_any_limit(tmp_path):
    # JSONAttrs' tracked methods and raw __getitem__, and native bodies calling each other with no
    # Python frame between them, next to the same code in plain Python.
    limits = ["0", "200", "100000"]
    argvs = [[kind, limit, str(tmp_path)] for limit in limits for kind in ("native", "python")]
    results = run_children(RECURSION, argvs)
    for argv, (code, out, err) in zip(argvs, results):
        assert code == 0, (argv, err[-2000:])
    for i in range(0, len(results), 2):
        native, python = (json.loads(r[1]) for r in results[i:i + 2])
        assert native == python == {"get": "RecursionError", "getitem": "RecursionError",
                                    "setitem": "RecursionError", "relay": "RecursionError"}, argvs[i]


SANDBOXED = r"""
import json, sys, types
import builtins
from lumora.mod.realtime.realtime import JSONAttrs
import lumora.mod.realtime.labtrade as labtrade
import _pyhost_probe as probe
builtins.probe_value = "builtin"
twin = types.ModuleType("twin")
exec("def read_global():\n    return probe_value\n", vars(twin))

def sandboxed(call, **builtins_seen):
    # The call made from code that runs with its own, restricted builtins.
    space = {"__builtins__": builtins_seen, "call": call}
    exec("result = call()", space)
    return space["result"]

def outcome(call):
    try:
        return call()
    except Exception as e:
        return type(e).__name__

path = sys.argv[1] + "/attrs.json"
with open(path, "w") as f:
    f.write('{"x": 1}')
labtrade.default_data_proxy = types.SimpleNamespace(instruments={"000001.XSHE": types.SimpleNamespace(type="stock")}.get)
policy = labtrade.LimitPolicy("000001.XSHE", 10.4567)
out = {}
for name, f in (("native", probe.read_global), ("python", twin.read_global)):
    out[name] = [outcome(lambda: sandboxed(f)), outcome(lambda: sandboxed(f, probe_value="sandbox")), outcome(f)]
# First calls in the process come from the sandbox: no `open` there, a `round` of its own.
out["read"] = [outcome(lambda: sandboxed(JSONAttrs(path).read)), outcome(JSONAttrs(path).read)]
out["round"] = [outcome(lambda: sandboxed(policy.get_vary_price, round=lambda *a: "sandbox")),
                outcome(policy.get_vary_price)]
print(json.dumps(out))
"""


def test_native_code_reads_its_own_modules_builtins_whatever_the_caller_runs_with(tmp_path):
    [(code, out, err)] = run_children(SANDBOXED, [[str(tmp_path)]])
    assert code == 0, err
    out = json.loads(out)
    assert out["native"] == out["python"] == ["builtin", "builtin", "builtin"]
    assert out["read"] == [{"x": 1}, {"x": 1}]
    assert out["round"] == [10.46, 10.46]


def test_a_module_global_falls_back_to_the_builtins_the_module_holds():
    assert probe.__builtins__ is vars(__import__("builtins"))
    saved = probe.__builtins__
    try:
        probe.__builtins__ = {"probe_value": "own"}
        assert probe.read_global() == "own"
        probe.__builtins__ = __import__("types").MappingProxyType({})
        assert outcome(probe.read_global, (), {}) == ("NameError", "name 'probe_value' is not defined")
    finally:
        probe.__builtins__ = saved
    assert outcome(probe.read_global, (), {})[0] == "NameError"


def pickling(f):
    """What pickle (every protocol), copy and deepcopy make of `f`."""
    import copy
    import pickle
    out = [copy.copy(f) is f, copy.deepcopy({"f": f})["f"] is f]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            data = pickle.dumps(f, protocol)
            out.append(("same" if pickle.loads(data) is f else "other", data))
        except (pickle.PicklingError, AttributeError) as e:  # a local function: AttributeError
            out.append((type(e).__name__, str(e).replace(repr(f), "<f>")))
    return out


@pytest.mark.parametrize("qualname, module, place", [
    ("f", "edge_twins", "f"),                      # reachable by module and name
    ("C.m", "edge_twins", "C.m"),                  # as a class member
    ("missing", "edge_twins", None),               # nothing of that name
    ("g", "edge_twins", "g-other"),                # another object under the name
    ("outer.<locals>.f", "edge_twins", None),      # a local function
    ("f", "edge_twins_absent", None),              # a module that cannot be imported
])
def test_functions_copy_and_pickle_as_python_functions(qualname, module, place):
    import types
    space = types.ModuleType("edge_twins")
    sys.modules["edge_twins"] = space
    try:
        seen = []
        for f in (probe.make("a"), python_twin("a")):
            f.__qualname__, f.__module__ = qualname, module
            space.C = type("C", (), {})
            if place == "f":
                space.f = f
            elif place == "C.m":
                space.C.m = f
            elif place == "g-other":
                space.g = len
            seen.append(pickling(f))
        # The same outcome, down to the bytes pickle writes (the native function's __reduce__
        # names it as the pickler names a def).
        assert seen[0] == seen[1]
        assert seen[0][:2] == [True, True]
    finally:
        del sys.modules["edge_twins"]


def test_bound_methods_and_the_type_pickle_as_python_ones(tmp_path):
    import pickle
    from lumora.mod.realtime.realtime import JSONAttrs
    method = JSONAttrs(str(tmp_path / "a")).get
    back = pickle.loads(pickle.dumps(method))
    assert back.__func__ is JSONAttrs.get and back.__self__.path == method.__self__.path
    assert type(method.__func__).__module__ == "lumora" and type(method.__func__).__name__ == "native_function"
    assert probe.make.__reduce__() == "make"


def test_every_native_function_pickles_exactly_when_its_name_leads_back_to_it():
    import pickle
    checked = 0
    for name, _ in native_functions():
        module = importlib.import_module(name)
        for value in list(vars(module).values()):
            members = list(vars(value).values()) if isinstance(value, type) else [value]
            for m in members:
                if isinstance(m, property):
                    m = m.fget
                if type(m).__name__ != "native_function":
                    continue
                found = module
                for part in m.__qualname__.split("."):
                    found = getattr(found, part, None)
                if found is m:
                    assert pickle.loads(pickle.dumps(m)) is m
                else:
                    with pytest.raises((pickle.PicklingError, AttributeError)):
                        pickle.dumps(m)
                checked += 1
    assert checked > 100


EXIT = r"""
import sys, threading, time
import _pyhost_probe as probe
import lumora.mod.realtime.labtrade as labtrade
from lumora.mod.realtime.realtime import JSONAttrs
kind, folder = sys.argv[1], sys.argv[2]
inside = threading.Event()

def slow(*args):
    # Python code run by a native body, still running when the program ends.
    inside.set()
    for _ in range(6000):
        time.sleep(0.01)

class SlowAttrs(JSONAttrs):
    def read(self):
        slow()
        return {}

labtrade.default_data_proxy = type("Proxy", (), {"instruments": staticmethod(slow)})()
bodies = {
    "tracked": lambda: SlowAttrs(folder + "/attrs.json").get("x"),
    "raw": labtrade.LimitPolicy("000001.XSHE", 10.0).get_vary_price,
    "waiting": lambda: probe.wait(inside.set, 60),
}
for _ in range(2):
    threading.Thread(target=bodies[kind], daemon=True).start()
assert inside.wait(60)
time.sleep(0.05)
sys.exit(3)
"""


def test_daemon_threads_inside_native_bodies_let_the_program_end_with_its_own_status(tmp_path):
    # At exit the interpreter ends such threads with pthread_exit, which unwinds through the
    # native frames: a body that called Python (tracked and raw) and one waiting without the GIL.
    kinds = ["tracked", "raw", "waiting"]
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # AddressSanitizer takes the unwinding through the interpreter's uninstrumented frames for
        # a stack overflow (its own hint: a custom unwind mechanism); the waiting body has none.
        kinds = ["waiting"]
    results = run_children(EXIT, [[kind, str(tmp_path)] for kind in kinds])
    assert [code for code, _, _ in results] == [3] * len(kinds), [(k, r[0], r[2][-500:]) for k, r in zip(kinds, results)]


FIRST_USE = r"""
import sys, threading
import _pyhost_probe as probe
n = 8
barrier = threading.Barrier(n)
seen = []
def profile(frame, event, arg):
    pass
def work(i):
    barrier.wait(60)
    # Keyword names made on first use, and a function's first profiled call, from every
    # thread at once.
    seen.append(probe.kw_call(probe.make("first")))
threading.setprofile(profile)
threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
for t in threads:
    t.start()
for t in threads:
    t.join(60)
print(len(seen), set(seen))
"""


def test_first_uses_from_many_threads_at_once_complete():
    [(code, out, err)] = run_children(FIRST_USE, [[]])
    assert code == 0, err
    assert out.split() == ["8", "{(1,)}"]


SUBINTERPRETERS = r"""
import gc, json, sys
import _xxsubinterpreters as interpreters
order, out = sys.argv[1], sys.argv[2]
CODE = '''
import json, pickle
import _pyhost_probe as probe
import lumora.mod.quillo.research.normal_query.querytext as q
seen = []
f = probe.make("a")
for call in (f, lambda: probe.fails("k"), lambda: str(q.StrModel(5))):
    try:
        call()
    except (TypeError, KeyError) as e:
        seen.append(type(e).__name__)
f.mark = 1
seen.append(vars(f))
seen.append([f(1), probe.make.__name__, pickle.loads(pickle.dumps(probe.make)) is probe.make])
with open(OUT, "a") as file:
    file.write(json.dumps(seen) + "\\n")
'''.replace("OUT", repr(out))

def in_sub():
    interp = interpreters.create(isolated=False)
    interpreters.run_string(interp, CODE)
    interpreters.destroy(interp)
    gc.collect()

def in_main():
    exec(CODE, {})
    gc.collect()

steps = [in_main, in_sub, in_main] if order == "main first" else [in_sub, in_main, in_sub, in_main]
for step in steps:
    step()
"""


def test_native_functions_and_their_refusals_in_subinterpreters_and_main_in_either_order(tmp_path):
    orders = ["main first", "subinterpreter first"]
    outs = [str(tmp_path / f"{i}.jsonl") for i in range(len(orders))]
    results = run_children(SUBINTERPRETERS, [[order, out] for order, out in zip(orders, outs)])
    for order, out, (code, _, err) in zip(orders, outs, results):
        assert code == 0, (order, err[-2000:])
        with open(out) as f:
            lines = [json.loads(line) for line in f]
        assert len(lines) == (3 if order == "main first" else 4)
        assert all(line == ["TypeError", "KeyError", "TypeError", {"mark": 1}, [[1], "make", True]] for line in lines), lines


def test_functions_take_attributes_and_annotations_as_a_def_does():
    import functools
    import typing

    native, twin = probe.make("a, b=1"), python_twin("a, b=1")
    for f in (native, twin):
        assert f.__annotations__ == {} and typing.get_type_hints(f) == {}
        f.__annotations__ = {"a": int}
        assert typing.get_type_hints(f) == {"a": int}
        del f.__annotations__
        assert f.__annotations__ == {}
        with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
            f.__annotations__ = 1
        f.registered = True  # what a decorator that marks a function does
        assert vars(f) == {"registered": True} and f.__dict__ is vars(f)
        del f.registered
        with pytest.raises(AttributeError):
            f.registered
        wrapper = functools.wraps(f)(lambda *a, **k: f(*a, **k))
        assert wrapper.__wrapped__ is f and wrapper(1) == f(1)


def test_autospec_checks_calls_as_it_does_a_defs():
    from unittest import mock

    from lumora.mod.realtime.realtime import JSONAttrs

    native, twin = probe.make("a, /, b, *, k"), python_twin("a, /, b, *, k")
    for f in (native, twin):
        spec = mock.create_autospec(f, return_value=5)
        assert spec(1, 2, k=3) == 5
        for args, kwargs in [((1,), {"k": 3}), ((1, 2), {}), ((), {"a": 1, "b": 2, "k": 3}), ((1, 2, 3), {"k": 4})]:
            with pytest.raises(TypeError):
                spec(*args, **kwargs)
            with pytest.raises(TypeError):
                f(*args, **kwargs)
    # Methods made in a class body: a mocked instance takes what the method takes after self.
    instance = mock.create_autospec(JSONAttrs, instance=True)
    instance.get("x")
    instance.get("x", 1)
    with mock.patch.object(JSONAttrs, "get", autospec=True) as patched:
        JSONAttrs("unused.json").get("x")
    assert patched.call_count == 1


def test_profilers_see_native_calls_as_calls_of_builtins():
    import cProfile
    import pstats

    f = probe.make("a")
    events = []

    def profile(frame, event, arg):
        if event.startswith("c_") and arg in (len, f) or getattr(arg, "__self__", None) is f:
            events.append((event, "f" if arg is not len else "len"))

    sys.setprofile(profile)
    try:
        f(1)
        len([])
        try:
            f()
        except TypeError:
            pass
    finally:
        sys.setprofile(None)
    assert events == [("c_call", "f"), ("c_return", "f"), ("c_call", "len"), ("c_return", "len"),
                      ("c_call", "f"), ("c_exception", "f")]

    profiler = cProfile.Profile()
    profiler.enable()
    for i in range(3):
        f(i)
        len([])
    profiler.disable()
    rows = {name: counts[:2] for (_, _, name), counts in pstats.Stats(profiler).stats.items()}
    assert rows["<built-in method _pyhost_probe.f>"] == rows["<built-in method builtins.len>"] == (3, 3)
