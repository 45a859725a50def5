"""The prescriptive solve step without a solver, against hand-written SQL doing the same on the same data.

1,000,000 base rows; a stand-in solver result of 1,000,000 variable rows (every base row, solution 0)
and 10,000 constraint rows. Ours: Problem.solve with the stand-in in the solver's place (the checks,
the problem text, the summary, the solution and sensitivity tables, the write-back UPDATE and the
constraint table). The peer: the same rows read into a frame, registered, CREATE TEMP TABLE, INSERT,
UPDATE ... FROM, and the constraint rows' DELETE and their INSERT from a registered frame into a table
of the same shape (its key the primary key). Median of three, ratio printed; the two
sides' written columns are compared first (exit status 1 when they differ or the goal is missed).

Run: .venv/bin/python bench/prescriptive_writeback.py [scale]   (scale 1 is the full size)
"""
import sys

import pandas as pd

import kelvo_duckdb as kd
import kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler as pc
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.prescriptive import Problem
from timing import medians

REPETITIONS = 3
GOAL = 1.2


def main(scale):
    base, constraints = int(1_000_000 * scale), int(10_000 * scale)
    m = kd.Model("writeback")
    Product = m.Concept("Product", identify_by={"pid": T.Integer})
    Product.quantity = m.Property(f"{Product} has {T.Float:quantity}")
    Product.peer_quantity = m.Property(f"{Product} has {T.Float:peer_quantity}")
    raw = m.con._con
    raw.execute(f"INSERT INTO product SELECT i, NULL, NULL FROM range({base}) t(i)")
    p = Problem(m)
    family = p.solve_for(Product.quantity)
    cap = p.satisfy(Product.quantity <= 10, keyed_by={"k": T.Integer})
    rows = [("variable", family.name, str(i), float(i % 7), None, "OPTIMAL", 0.0, "BASIC", 0) for i in range(base)]
    rows += [("constraint", cap.name, str(i), 0.5, i % 2, "OPTIMAL", None, None, 0) for i in range(constraints)]
    rows.append(("status", None, None, 1.0, 0, "OPTIMAL", None, None, None))
    pc._solve_rows = lambda *args: rows
    # The same shape as the constraint concept's table: its key is the primary key.
    raw.execute("CREATE TABLE peer_constraint (k BIGINT PRIMARY KEY, in_conflict INTEGER, shadow_price DOUBLE)")

    def ours():
        p.solve()

    def peer():
        solved = [(r[8], r[2], r[3]) for r in rows if r[0] == "variable"]
        frame = pd.DataFrame(solved, columns=["sol_index", "key_id", "val"])
        raw.execute("DROP TABLE IF EXISTS temp.main.peer_sol")
        raw.execute("CREATE TEMP TABLE peer_sol (sol_index INTEGER, key_id VARCHAR, val DOUBLE)")
        raw.register("peer_frame", frame)
        raw.execute("INSERT INTO temp.main.peer_sol SELECT sol_index, key_id, val FROM peer_frame")
        raw.unregister("peer_frame")
        raw.execute("UPDATE product tbl SET peer_quantity = sol.val FROM temp.main.peer_sol sol "
                    "WHERE tbl.pid = sol.key_id AND sol.sol_index = 0")
        raw.execute("DELETE FROM peer_constraint")
        marks = pd.DataFrame([(r[2], int(r[4]) if r[4] else None, float(r[3])) for r in rows if r[0] == "constraint"],
                             columns=["k", "in_conflict", "shadow_price"]).astype({"in_conflict": "Int64"})
        raw.register("peer_marks", marks)
        raw.execute("INSERT INTO peer_constraint SELECT k, in_conflict, shadow_price FROM peer_marks")
        raw.unregister("peer_marks")

    ours()
    peer()
    differ = raw.execute("SELECT count(*) FROM product WHERE quantity IS DISTINCT FROM peer_quantity").fetchone()[0]
    written = raw.execute("SELECT count(*) FROM product WHERE quantity IS NOT NULL").fetchone()[0]
    kept = raw.execute("SELECT count(*) FROM constraint_1").fetchone()[0]
    if differ or written != base or kept != constraints:
        print(f"results differ: {differ} rows, {written} written, {kept} constraint rows")
        sys.exit(1)
    mine, theirs = medians([ours, peer], REPETITIONS)
    ratio = mine / theirs
    print(f"solve step write-back ({base:,} variables, {constraints:,} constraint rows)  ours {mine * 1e3:9.1f} ms  "
          f"peer {theirs * 1e3:9.1f} ms  ratio {ratio:5.2f}  (goal {GOAL})")
    m.con.close()
    if ratio > GOAL:
        sys.exit(1)


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0)
