"""Runs every bench/bench_*.py (or those named on the command line) and prints one table:
each row's ratio native / plain Python and its target. Exits 0 when every row is under its
target, 1 when a row misses it, 2 when a name matches no benchmark."""
import importlib.util
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))

from harness import measure  # noqa: E402


def load(path):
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
    print(f"{'module':<12} {'operation':<58} {'ratio':>6} {'target':>7}")
    missed = 0
    for path in files:
        module = load(path)
        if not hasattr(module, "rows"):
            print(f"{path.name}: no rows()")
            continue
        for row in module.rows():
            ratio, _ = measure(row)
            ok = ratio <= row.target
            missed += not ok
            print(f"{row.module:<12} {row.operation:<58} {ratio:6.2f} {'<= %.2f' % row.target:>7}"
                  f"{'' if ok else '  MISSED'}", flush=True)
    print(f"{missed} row(s) over target" if missed else "every row under its target")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
