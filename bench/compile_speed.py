"""Compile speed: every compile case's node text through vesk_compile_ast, beside DuckDB's own
EXPLAIN of the SQL it gives.

Prints, per case, the median time of one compile and of one EXPLAIN of the compiled statement
(both sent as one statement on the same connection, measured side by side), and their ratio.
Target (exit status 1 when missed): the ratio is below 1 for every case.

Run: .venv/bin/python bench/compile_speed.py [repetitions]
"""
import json
import os
import re
import statistics
import sys
import time

import duckdb

import kelvo_duckdb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = os.path.join(ROOT, "tests", "engine", "compile_cases")
MARKER = re.compile(r"""['"]__VESK_PARAM_(\w+)__['"]""")


def median_times(first, second, repetitions):
    """Medians of two statements timed in turns, so drift of the machine hits both alike."""
    a, b = [], []
    for _ in range(repetitions):
        for run, times in ((first, a), (second, b)):
            start = time.perf_counter()
            run()
            times.append(time.perf_counter() - start)
    return statistics.median(a), statistics.median(b)


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    engine = os.path.join(os.path.dirname(kelvo_duckdb._kelvo.__file__), "vesk.duckdb_extension")
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + engine.replace("'", "''") + "'")
    for name in ("catalog.sql", "catalog-registrations.sql"):
        with open(os.path.join(CASES, name), encoding="utf-8") as f:
            con.execute(f.read())
    with open(os.path.join(CASES, "cases.jsonl"), encoding="utf-8") as f:
        cases = [json.loads(line) for line in f if line.strip()]
    rows, missed = [], []
    for case in cases:
        node = case["node_text"]
        try:
            sql = con.execute("SELECT vesk_compile_ast(?)", [node]).fetchone()[0]
            explain = "EXPLAIN " + MARKER.sub(lambda m: "$" + m.group(1), sql)
            con.execute(explain, case.get("params") or None).fetchall()
        except duckdb.Error:
            continue  # a refusal, or a statement the database refuses: nothing to compare
        params = case.get("params") or None
        # The node text as a literal: neither statement then pays for binding a parameter.
        compile_sql = "SELECT vesk_compile_ast(" + "'" + node.replace("'", "''") + "')"
        compile_s, explain_s = median_times(
            lambda: con.execute(compile_sql).fetchone(), lambda: con.execute(explain, params).fetchall(), repetitions
        )
        ratio = compile_s / explain_s
        rows.append((case["name"], compile_s, explain_s, ratio))
        if ratio >= 1:
            missed.append(case["name"])
    width = max(len(r[0]) for r in rows)
    print(f"{'case'.ljust(width)}  compile µs  explain µs  ratio")
    for name, c, e, r in rows:
        print(f"{name.ljust(width)}  {c * 1e6:10.1f}  {e * 1e6:10.1f}  {r:5.2f}")
    ratios = [r[3] for r in rows]
    print(f"{len(rows)} cases: ratio median {statistics.median(ratios):.2f}, max {max(ratios):.2f}")
    if missed:
        print("ratio not below 1: " + ", ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
