"""Prescriptive solves declared through the library beside the same model written directly with
highspy, in one run: (a) an assignment of 400 workers to 400 tasks (160,000 binaries), and of 300 to
300 (90,000 variables) as an LP and as a MIP, where building the problem weighs most; (b)
capacitated facility location, 20 plants by 500 customers and 40 by 1,000 (flows, opening binaries,
fixed costs). Both sides read the same tables; the direct side reads its arrays from DuckDB and
makes one passModel with the columns and rows in the library's order (families in declaration
order, instances in key order; constraints in declaration order, instances in key-text order), so
HiGHS runs the same search, then writes the solution's values into the solved column of the table
keyed by each instance's key (one registered frame, one UPDATE joined on the key columns), as the
library's solve does. Status and objective must agree (relative 1e-9), and on each side the values
written must give that objective (exit 1 otherwise).

Prints both sides' times, HiGHS's run alone on each, and the ratio library/direct; the goal is
modelling, solve and write-back within 1.2x of the direct call and its write-back. The quick cases
run once untimed (where both sides must agree), then in turn through the shared interleaved
medians.

Run: .venv/bin/python bench/prescriptive.py [assignment] [assignment-lp-300] [assignment-300] [facility-20x500]
     [facility-40x1000]
"""
import statistics
import sys
import time

import highspy
import numpy as np
import pandas as pd

import kelvo_duckdb as kd
from timing import medians
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.std import aggregates as agg

RATIO_GOAL = 1.2


def declare(model, name, keys, columns):
    concept = model.Concept(name, identify_by=keys)
    for column in columns:
        setattr(concept, column, model.Property(f"{concept} has {kd.Float:{column}}"))
    return concept


def direct(con, cols, rows, entries, write, maximize=False):
    """The direct highspy model: arrays read from DuckDB, one passModel, run, its values written back."""
    start = time.perf_counter()
    cost, lo, hi, integrality = (np.asarray(a) for a in cols(con))
    row_lo, row_hi = (np.asarray(a) for a in rows(con))
    r, c, v = entries(con)
    order = np.argsort(r, kind="stable")
    counts = np.bincount(r, minlength=len(row_lo))
    a_start = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.passModel(len(cost), len(row_lo), len(v), 2, -1 if maximize else 1, 0.0, cost.astype(float), lo.astype(float),
                hi.astype(float), row_lo.astype(float), row_hi.astype(float), a_start,
                c[order].astype(np.int32), v[order].astype(float), integrality.astype(np.int32))
    run_start = time.perf_counter()
    h.run()
    run = time.perf_counter() - run_start
    status = "OPTIMAL" if h.getModelStatus() == highspy.HighsModelStatus.kOptimal else str(h.getModelStatus())
    write(con, np.asarray(h.getSolution().col_value))
    return status, h.getInfo().objective_function_value, time.perf_counter() - start, run


def write_values(con, table, keys, column, values):
    """`values` into `table`.`column` at the rows whose key columns hold `keys` (name to array)."""
    frame = pd.DataFrame({**keys, "val": values})
    con.register("solved", frame)
    on = " AND ".join(f't."{k}" = s."{k}"' for k in keys)
    con.execute(f'UPDATE "{table}" AS t SET "{column}" = s.val FROM solved AS s WHERE {on}')
    con.unregister("solved")


def fetch(con, sql):
    return con.execute(sql).fetchnumpy()


# ---- (a) assignment


def assignment(n, lp=False):
    model = kd.Model("assignment")
    raw = model.con._con
    raw.execute(f"CREATE TABLE worker AS SELECT i AS id FROM range({n}) t(i)")
    raw.execute(f"CREATE TABLE task AS SELECT i AS id FROM range({n}) t(i)")
    raw.execute(f"CREATE TABLE pair AS SELECT w.i AS w, t.i AS t, CAST(hash(w.i * 100003 + t.i) % 1000000 AS DOUBLE) / 1000 "
                f"AS cost, CAST(NULL AS DOUBLE) AS x FROM range({n}) w(i), range({n}) t(i)")
    worker = declare(model, "Worker", {"id": kd.Integer}, [])
    task = declare(model, "Task", {"id": kd.Integer}, [])
    pair = declare(model, "Pair", {"w": kd.Integer, "t": kd.Integer}, ["cost", "x"])

    def library():
        start = time.perf_counter()
        p = Problem(model)
        # As an LP the assignment polytope's vertices are integral: the same optimum, no branching.
        if lp:
            p.solve_for(pair.x, type="cont", lower=0, upper=1)
        else:
            p.solve_for(pair.x, type="bin")
        p.satisfy(agg.sum(pair.x).where(pair.w == worker.id) == 1, keyed_by={"worker": worker})
        p.satisfy(agg.sum(pair.x).where(pair.t == task.id) == 1, keyed_by={"task": task})
        p.minimize(agg.sum(pair.cost * pair.x))
        p.solve()
        info = p.solve_info()
        return info.termination_status, info.objective_value, time.perf_counter() - start, info.solve_time_sec

    # Columns by the composite identity text, rows by each key's text.
    key = r"CONCAT_WS('_', replace(replace(CAST(w AS VARCHAR), '\', '\\'), '_', '\_'), " \
          r"replace(replace(CAST(t AS VARCHAR), '\', '\\'), '_', '\_'))"
    columns = f"SELECT w, t, cost, row_number() OVER (ORDER BY {key}) - 1 AS j FROM pair"

    keys = {}

    def cols(con):
        d = fetch(con, f"SELECT w, t, cost FROM ({columns}) ORDER BY j")
        keys.update(w=d["w"], t=d["t"])
        k = len(d["cost"])
        return d["cost"], np.zeros(k), np.ones(k), np.zeros(k) if lp else np.ones(k)

    def write(con, x):
        write_values(con, "pair", keys, "x", x)

    def rows(con):
        return np.ones(2 * n), np.ones(2 * n)

    def entries(con):
        d = fetch(con, f"WITH c AS ({columns}), rw AS (SELECT id, row_number() OVER (ORDER BY CAST(id AS VARCHAR)) - 1 "
                       f"AS i FROM worker), rt AS (SELECT id, {n} + row_number() OVER (ORDER BY CAST(id AS VARCHAR)) - 1 "
                       f"AS i FROM task) SELECT rw.i AS r, c.j AS c FROM c JOIN rw ON rw.id = c.w UNION ALL "
                       f"SELECT rt.i, c.j FROM c JOIN rt ON rt.id = c.t")
        return d["r"].astype(np.int64), d["c"].astype(np.int64), np.ones(len(d["r"]))

    written = "SELECT sum(cost * x) FROM pair"
    return model, library, lambda: direct(raw, cols, rows, entries, write), written


# ---- (b) capacitated facility location


def facility(plants, customers):
    model = kd.Model("facility")
    raw = model.con._con
    raw.execute(f"CREATE TABLE plant AS SELECT i AS id, CAST(100 + hash(i) % 400 AS DOUBLE) * {customers} / {plants} / 10 "
                f"AS cap, CAST(1000 + hash(i + 7) % 4000 AS DOUBLE) AS fixed, CAST(NULL AS DOUBLE) AS open "
                f"FROM range({plants}) t(i)")
    raw.execute(f"CREATE TABLE customer AS SELECT i AS id, CAST(5 + hash(i + 11) % 30 AS DOUBLE) AS demand "
                f"FROM range({customers}) t(i)")
    raw.execute(f"CREATE TABLE lane AS SELECT p.i AS plant, c.i AS customer, "
                f"CAST(1 + hash(p.i * 100003 + c.i) % 100 AS DOUBLE) AS cost, CAST(NULL AS DOUBLE) AS flow "
                f"FROM range({plants}) p(i), range({customers}) c(i)")
    plant = declare(model, "Plant", {"id": kd.Integer}, ["cap", "fixed", "open"])
    customer = declare(model, "Customer", {"id": kd.Integer}, ["demand"])
    lane = declare(model, "Lane", {"plant": kd.Integer, "customer": kd.Integer}, ["cost", "flow"])

    def library():
        start = time.perf_counter()
        p = Problem(model)
        p.solve_for(lane.flow, lower=0)
        p.solve_for(plant.open, type="bin")
        p.satisfy(agg.sum(lane.flow).where(lane.plant == plant.id) <= plant.cap * plant.open,
                  keyed_by={"plant": plant})
        p.satisfy(agg.sum(lane.flow).where(lane.customer == customer.id) >= customer.demand,
                  keyed_by={"customer": customer})
        p.minimize(agg.sum(lane.cost * lane.flow) + agg.sum(plant.fixed * plant.open))
        p.solve()
        info = p.solve_info()
        return info.termination_status, info.objective_value, time.perf_counter() - start, info.solve_time_sec

    key = r"CONCAT_WS('_', replace(replace(CAST(plant AS VARCHAR), '\', '\\'), '_', '\_'), " \
          r"replace(replace(CAST(customer AS VARCHAR), '\', '\\'), '_', '\_'))"
    flows = f"SELECT plant, customer, cost, row_number() OVER (ORDER BY {key}) - 1 AS j FROM lane"
    opens = f"SELECT id, cap, fixed, {plants * customers} + row_number() OVER (ORDER BY id) - 1 AS j FROM plant"
    supply = f"SELECT id, row_number() OVER (ORDER BY CAST(id AS VARCHAR)) - 1 AS i FROM plant"
    demand = f"SELECT id, demand, {plants} + row_number() OVER (ORDER BY CAST(id AS VARCHAR)) - 1 AS i FROM customer"

    keys = {}

    def cols(con):
        d = fetch(con, f"SELECT plant, customer, cost FROM ({flows}) ORDER BY j")
        f = d["cost"]
        e = fetch(con, f"SELECT id, fixed FROM ({opens}) ORDER BY j")
        o = e["fixed"]
        keys.update(lanes={"plant": d["plant"], "customer": d["customer"]}, plants={"id": e["id"]})
        k = len(f)
        return (np.concatenate([f, o]), np.zeros(k + plants), np.concatenate([np.full(k, np.inf), np.ones(plants)]),
                np.concatenate([np.zeros(k), np.ones(plants)]))

    def rows(con):
        d = fetch(con, f"SELECT demand FROM ({demand}) ORDER BY i")["demand"]
        return (np.concatenate([np.full(plants, -np.inf), d]), np.concatenate([np.zeros(plants), np.full(customers, np.inf)]))

    def entries(con):
        d = fetch(con, f"WITH f AS ({flows}), o AS ({opens}), s AS ({supply}), d AS ({demand}) "
                       f"SELECT s.i AS r, f.j AS c, 1.0 AS v FROM f JOIN s ON s.id = f.plant UNION ALL "
                       f"SELECT s.i, o.j, -o.cap FROM o JOIN s ON s.id = o.id UNION ALL "
                       f"SELECT d.i, f.j, 1.0 FROM f JOIN d ON d.id = f.customer")
        return d["r"].astype(np.int64), d["c"].astype(np.int64), d["v"].astype(float)

    def write(con, x):
        k = len(keys["lanes"]["plant"])
        write_values(con, "lane", keys["lanes"], "flow", x[:k])
        write_values(con, "plant", keys["plants"], "open", x[k:])

    written = "SELECT (SELECT sum(cost * flow) FROM lane) + (SELECT sum(fixed * open) FROM plant)"
    return model, library, lambda: direct(raw, cols, rows, entries, write), written


CASES = {
    "assignment": lambda: assignment(400),
    "assignment-lp-300": lambda: assignment(300, lp=True),
    "assignment-300": lambda: assignment(300),
    "facility-20x500": lambda: facility(20, 500),
    "facility-40x1000": lambda: facility(40, 1000),
}
# Cases quick enough to run a warm-up and then several times in turn, reporting medians: building the
# problem weighs most there, and the first run of a process pays its imports.
REPEATED = {"assignment-lp-300": 5}


def main(names):
    failed = False
    print(f"{'case':<18} {'library s':>10} {'its solve':>10} {'direct s':>10} {'its run':>10} {'ratio':>7}  status")
    for name in names:
        model, library, hand, written = CASES[name]()
        raw = model.con._con

        def objective_written():
            return raw.execute(written).fetchone()[0]
        runs = REPEATED.get(name, 0)
        if runs:
            # Agreement first, untimed: it also pays the first run's imports.
            lib_status, lib_obj, *_ = library()
            lib_written = objective_written()
            dir_status, dir_obj, *_ = hand()
            dir_written = objective_written()
            lib, direct = [], []
            lib_time, dir_time = medians([lambda: lib.append(library()), lambda: direct.append(hand())], runs)
            lib_solve = statistics.median(r[3] for r in lib)
            dir_run = statistics.median(r[3] for r in direct)
        else:
            lib_status, lib_obj, lib_time, lib_solve = library()
            lib_written = objective_written()
            dir_status, dir_obj, dir_time, dir_run = hand()
            dir_written = objective_written()

        def close(a, b):
            return a is not None and b is not None and abs(a - b) <= 1e-9 * max(1.0, abs(b))

        agree = lib_status == dir_status and close(lib_obj, dir_obj) and close(lib_written, lib_obj) and close(
            dir_written, dir_obj)
        failed = failed or not agree
        print(f"{name:<18} {lib_time:>10.2f} {lib_solve:>10.2f} {dir_time:>10.2f} {dir_run:>10.2f} "
              f"{lib_time / dir_time:>7.2f}  {lib_status} {lib_obj:.6f} / {dir_status} {dir_obj:.6f}"
              f"{'' if agree else '  DISAGREE'}")
        model.con.close()
    print(f"goal: library within {RATIO_GOAL}x of the direct call and its write-back")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or list(CASES)))
