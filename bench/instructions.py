"""Instruction counts of a benchmark's sides, for figures a busy machine's clock cannot give: each
side runs in a child process under valgrind's callgrind, which counts only what runs inside the one
`operator.call` of the timed loop (`--toggle-collect`), a call nothing else in the child makes, so
the set-up, the imports and the interpreter's start count for nothing. Counts do not depend on the
load; their difference per call is the work one side does beyond the other. Callgrind counts every
thread: a side whose own threads wait for work (DuckDB's workers) is counted on one thread.

A benchmark names a child entry `module:function`; the child calls it with its arguments and gets
back a no-argument callable, which it calls `calls` times inside that `operator.call`.
"""
import importlib
import operator
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def available():
    return shutil.which("valgrind") is not None


def count(entry, args, calls, timeout=1800):
    """Instructions of `calls` calls of what `entry(*args)` returns, counted in a child under callgrind."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        command = ["valgrind", "--tool=callgrind", "--toggle-collect=_operator_call", f"--callgrind-out-file={out}",
                   sys.executable, os.path.abspath(__file__), entry, str(calls), *map(str, args)]
        done = subprocess.run(command, cwd=HERE, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0 or not os.path.exists(out):
            raise RuntimeError(f"callgrind child {entry} {args} failed: {done.stderr[-2000:]}")
        with open(out) as f:
            for line in f:
                found = re.match(r"(summary|totals): (\d+)", line)
                if found:
                    return int(found.group(2))
    raise RuntimeError(f"callgrind child {entry} {args} wrote no total")


def per_call(entry, args, calls=300):
    return count(entry, args, calls) / calls


def child(entry, calls, *args):
    module, function = entry.split(":")
    sys.path.insert(0, HERE)
    run = getattr(importlib.import_module(module), function)(*args)
    for _ in range(3):
        run()  # caches and first-call paths settle before counting
    calls = int(calls)

    def loop():
        for _ in range(calls):
            run()

    operator.call(loop)


if __name__ == "__main__":
    child(*sys.argv[1:])
