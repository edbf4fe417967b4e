"""Runs every bench/bench_*.py (or those named on the command line) and prints one table:
each row's ratio native / plain Python (the median of several rounds, and the lowest and
highest round) and its target. Exits 0 when every row is under its target, 1 when a row
misses it, 2 when a name matches no benchmark.

Each file runs in an interpreter of its own: what the files before it loaded and left on the
heap moved the small calls' ratios by a tenth from one run of the table to the next."""
import importlib.util
import os
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))

from harness import measure  # noqa: E402


def load_file(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(names):
    files = sorted(here.glob("bench_*.py"))
    if names:
        known = {n for f in files for n in (f.stem, f.stem[len("bench_"):])}
        unknown = [n for n in names if n not in known]
        if unknown:
            # A misspelt name would otherwise run nothing and pass.
            print(f"no benchmark named {', '.join(unknown)}; there are: "
                  f"{', '.join(f.stem[len('bench_'):] for f in files)}", file=sys.stderr)
            return 2
        files = [f for f in files if f.stem[len("bench_"):] in names or f.stem in names]
    print(f"load average before: {load()}")
    print(f"{'module':<12} {'operation':<58} {'ratio':>6} {'rounds':>11} {'target':>7}", flush=True)
    missed = 0
    for path in files:
        # The child prints its rows, then the number it missed as its last line.
        out = subprocess.run([sys.executable, __file__, "--file", str(path)], stdout=subprocess.PIPE, text=True)
        lines = out.stdout.splitlines()
        if out.returncode != 0 or not lines or not lines[-1].isdigit():
            print("".join(f"{line}\n" for line in lines), end="")
            print(f"{path.name}: failed (exit status {out.returncode})")
            missed += 1
            continue
        print("".join(f"{line}\n" for line in lines[:-1]), end="", flush=True)
        missed += int(lines[-1])
    print(f"load average after: {load()}")
    print(f"{missed} row(s) over target" if missed else "every row under its target")
    return 1 if missed else 0


def run_file(path):
    """The rows of one file, each printed as it is measured; the number missed last."""
    module = load_file(path)
    missed = 0
    if not hasattr(module, "rows"):
        print(f"{path.name}: no rows()")
    else:
        for row in module.rows():
            m = measure(row)
            ok = m.ratio <= row.target
            missed += not ok
            spread = f"{m.low:.2f}-{m.high:.2f}"
            print(f"{row.module:<12} {row.operation:<58} {m.ratio:6.2f} {spread:>11} {'<= %.2f' % row.target:>7}"
                  f"{'' if ok else '  MISSED'}", flush=True)
    print(missed)
    return 0


def load():
    """The 1-minute load average against the cores: a figure taken on a busy machine says so."""
    return f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"


if __name__ == "__main__":
    if sys.argv[1:2] == ["--file"]:
        sys.exit(run_file(pathlib.Path(sys.argv[2])))
    sys.exit(main(sys.argv[1:]))
