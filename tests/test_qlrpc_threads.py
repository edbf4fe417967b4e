"""The reply decoder under threads, fork and subinterpreters: first uses from several threads at
once, a child forked in the middle of a first use, and refusals caught as the calling
interpreter's own `pickle.UnpicklingError`. Each runs in a fresh child process with a time limit,
since a failure here is a frozen process."""
import decimal
import pickle
import subprocess
import sys
import textwrap
import zoneinfo

import numpy as np
import pandas as pd
import pytest

LIMIT = 120  # seconds: a frozen child is killed and fails the test


def _child(code, stdin=b""):
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], input=stdin, capture_output=True,
                         timeout=LIMIT)
    assert run.returncode == 0, run.stderr.decode(errors="replace")[-3000:]
    return run.stdout.decode()


def test_first_decodes_from_many_threads_at_once_complete():
    """Before anything is cached (pandas not even imported), 8 threads decode a zoned index, a
    zoned timestamp, a Decimal and a plain array, all at once."""
    payloads = [pickle.dumps(v, p) for v, p in [
        (pd.date_range("2024-01-01", periods=3, tz="Asia/Shanghai"), 4), (pd.Timestamp("2024-01-02", tz="Europe/Berlin"), 2),
        (decimal.Decimal("1.25"), 4), (np.arange(8.0), 5), (zoneinfo.ZoneInfo("America/New_York"), 4),
        (np.arange(8.0), 2), (decimal.Decimal("-3"), 0), (pd.Timestamp("2024-01-02", tz="UTC"), 4)]]
    out = _child("""
        import pickle, sys, threading
        from lumora.mod.quillo.utils.qlrpc import _decode_pickle
        assert "pandas" not in sys.modules and "decimal" not in sys.modules
        payloads = pickle.loads(sys.stdin.buffer.read())
        start = threading.Barrier(len(payloads))
        done = []
        def decode(data):
            start.wait()
            done.append(repr(_decode_pickle(data)) == repr(pickle.loads(data)))
        threads = [threading.Thread(target=decode, args=(p,)) for p in payloads]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(done), all(done))
    """, pickle.dumps(payloads))
    assert out.split() == [str(len(payloads)), "True"]


@pytest.mark.parametrize("first_use", ["zone", "library"])
def test_a_child_forked_during_a_first_use_completes_its_own(first_use):
    """A thread is held inside the first zone look-up (or the first look-up of the library
    objects) when the process forks: the child, which has no such thread, makes its own."""
    out = _child(f"""
        import os, pickle, sys, threading, time, warnings
        import zoneinfo
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads: that is the point
        from lumora.mod.quillo.utils.qlrpc import _decode_pickle
        inside = threading.Event()
        if {first_use!r} == "zone":
            import pandas  # only the zone list is left to fill
            real = zoneinfo.available_timezones
            def held():
                inside.set()
                time.sleep(1.0)
                return real()
            zoneinfo.available_timezones = held
        else:
            import pandas, dateutil.tz, types  # imported: a thread is held while the objects are looked up
            tzoffset = dateutil.tz.tzoffset
            class Held(types.ModuleType):
                @property
                def tzoffset(self):
                    inside.set()
                    time.sleep(1.0)
                    return tzoffset
            sys.modules["dateutil.tz"].__class__ = Held
        data = {pickle.dumps(pd.date_range("2024-01-01", periods=2, tz="Europe/Berlin"), 4)!r}
        first = threading.Thread(target=_decode_pickle, args=(data,))
        first.start()
        assert inside.wait(60)
        pid = os.fork()
        if pid == 0:
            ok = _decode_pickle(data).equals(pickle.loads(data))
            os._exit(0 if ok else 3)
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                raise SystemExit("the forked child froze")
            time.sleep(0.05)
        first.join()
        print(os.waitstatus_to_exitcode(status))
    """)
    assert out.split() == ["0"]


@pytest.mark.parametrize("order", ["main-first", "subinterpreter-first"])
def test_a_refusal_is_the_unpickling_error_of_each_interpreter(order):
    """The class raised is the calling interpreter's pickle.UnpicklingError, in a subinterpreter
    and in the main one, whichever used the decoder first (and after the other is gone)."""
    out = _child(f"""
        import pickle
        import _xxsubinterpreters as interpreters
        refuse = '''
        import pickle
        from lumora.mod.quillo.utils.qlrpc import _decode_pickle
        for data in (b"cos\\\\nsystem\\\\n.", b"(0N\\\\x00."):
            try:
                _decode_pickle(data)
            except pickle.UnpicklingError:
                pass
            else:
                raise AssertionError(data)
        '''
        def in_main():
            exec(refuse, {{}})
        def in_sub():
            sub = interpreters.create(isolated=False)
            try:
                interpreters.run_string(sub, refuse)
            finally:
                interpreters.destroy(sub)
        steps = [in_main, in_sub, in_main] if {order!r} == "main-first" else [in_sub, in_main, in_sub]
        for step in steps:
            step()
        print("ok")
    """)
    assert out.split() == ["ok"]
