"""Path searches and patterns at and past the engine's bounds: how long each takes to answer or to
be refused, and the memory the process reached. Each case runs in a process of its own, through
vesk_rpq_walk on an engine connection.

Cases: patterns of 1,000 and 3,000 labels in sequence and an alternation of 3,000 under a star
(compiled), of 5,000 and 10,000 in sequence and 400,000 stacked quantifiers (refused); one
self-loop under ANY_K 20,000 and a 1,999-edge chain walked from every node (refused at the bound
on nodes and labels kept); a 400,000-node chain reached from its first node (answered).

Targets (exit status 1 when one is missed): every case ends as expected, within 10 s, below 3 GiB
of resident memory; a pattern compiles in less than 1 s.

Run: .venv/bin/python bench/path_limits.py
"""
import os
import resource
import subprocess
import sys
import time

import duckdb

import kelvo_duckdb

ENGINE = os.path.join(os.path.dirname(kelvo_duckdb._kelvo.__file__), "vesk.duckdb_extension")


def sequence(n):
    return " . ".join(f"`l{i}`" for i in range(n))


def alternation(n):
    return "(" + "|".join(f"(`x{i}`)" for i in range(n)) + ")*"


EMPTY = "[{'from': 0, 'to': 0, 'label': 'none'}]"
CASES = {
    "1,000 labels in sequence": (f"{EMPTY}, [0], '{sequence(1000)}', 'ANY', 0, 'WALK', TRUE", None, 1.0),
    "3,000 labels in sequence": (f"{EMPTY}, [0], '{sequence(3000)}', 'ANY', 0, 'WALK', TRUE", None, 1.0),
    "3,000 labels alternated under a star": (f"{EMPTY}, [0], '{alternation(3000)}', 'ANY', 0, 'WALK', TRUE",
                                             None, 1.0),
    "5,000 labels in sequence": (f"{EMPTY}, [0], '{sequence(5000)}', 'ANY', 0, 'WALK', TRUE",
                                 "states times labels", 1.0),
    "10,000 labels in sequence": (f"{EMPTY}, [0], '{sequence(10000)}', 'ANY', 0, 'WALK', TRUE",
                                  "states times labels", 1.0),
    "400,000 stacked quantifiers": (f"{EMPTY}, [0], '`e`{'?' * 400_000}', 'ANY', 0, 'WALK', TRUE",
                                    "nested deeper than 200", 1.0),
    "a self-loop under ANY_K 20,000": ("[{'from': 1, 'to': 1, 'label': 'e'}], [1], '(`e`)*', 'ANY_K', 20000, "
                                       "'WALK', TRUE", "nodes and labels kept", 10.0),
    "a 1,999-edge chain from every node": (
        "(SELECT list({'from': i, 'to': i + 1, 'label': 'e'}) FROM range(1999) t(i)), range(2000), '(`e`)+', "
        "'ANY_SHORTEST', 0, 'WALK', TRUE", "nodes and labels kept", 10.0),
    "a 400,000-node chain from its first node": (
        "(SELECT list({'from': i, 'to': i + 1, 'label': 'e'}) FROM range(400000) t(i)), [0], '(`e`)+', "
        "'REACHABLE', 0, 'WALK', FALSE", None, 10.0),
}
LIMIT_GIB = 3.0


def run_case(name):
    """In the child: one case, then its outcome, seconds and peak resident memory on stdout."""
    args, _, _ = CASES[name]
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + ENGINE.replace("'", "''") + "'")
    start = time.perf_counter()
    try:
        rows = con.execute(f"SELECT len(vesk_rpq_walk({args}))").fetchone()[0]
        outcome = f"{rows} paths"
    except duckdb.Error as e:
        outcome = "refused: " + str(e).splitlines()[0]
    seconds = time.perf_counter() - start
    peak_gib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    print(f"{seconds:.3f}\t{peak_gib:.2f}\t{outcome}")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--case":
        run_case(sys.argv[2])
        return
    failed = False
    for name, (_, refusal, seconds_target) in CASES.items():
        out = subprocess.run([sys.executable, __file__, "--case", name], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{name}: the process ended with status {out.returncode}  MISSED")
            failed = True
            continue
        seconds, peak, outcome = out.stdout.strip().splitlines()[-1].split("\t", 2)
        as_expected = (refusal in outcome) if refusal else not outcome.startswith("refused")
        ok = as_expected and float(seconds) < seconds_target and float(peak) < LIMIT_GIB
        failed = failed or not ok
        print(f"{name}: {outcome[:150]}; {seconds} s, peak {peak} GiB{'' if ok else '  MISSED'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
