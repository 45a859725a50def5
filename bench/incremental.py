"""Incremental views kept by the bridge beside recomputing them with DuckDB's recursive CTE, in one
run, at each size (edges): (a) reachability over a random recursive tree, kept by the Boolean
bridge; (b) TROPICAL distances from one source over random weighted edges, kept by the weighted
bridge. After setup, a stream of 1,000 single-row writes through model.con.execute (inserts and
deletes of edges, and weight updates for (b)), each timed, against the recompute from scratch over
the current edges (median of 3). The final view must equal the recompute (exit 1 otherwise).

Rule settling runs an evaluation pass before a statement that follows a write, and the bridge's
pass copies each view's changes back into its relation's table; the stream measures the views' own
upkeep, so settling is deferred while it runs and one query settles at the end (timed apart).

For the Boolean bridge, the settling query after one more write: its copy-back writes the rows
the change moved into or out of the view, beside the copy-back of the whole view, side by side.

Then statements that write 3,000 rows each (an INSERT ... SELECT, the DELETE of those rows, and for
(b) an UPDATE of about as many weights), each timed once, against the recompute of the view after
it (median of 3); the view must equal the recompute after each (exit 1 otherwise).

Prints per-change median and p95, the recompute, their ratio, and the goals: at least 100x faster
per change than the recompute at 1,000,000 edges, per-change time at 1,000,000 within 2x of that at
100,000, and a 3,000-row statement's upkeep within 2x of recomputing the view once.

Run: .venv/bin/python bench/incremental.py [edges ...]   (default 100000 1000000)
"""
import random
import statistics
import sys
import time

from kelvo_duckdb import Float, Integer, JoinTable, Model
from kelvo_duckdb.compiler.datalog_semiring import TROPICAL

STREAM = 1000
BATCH = 3000
SPEEDUP_GOAL = 100
SCALING_GOAL = 2.0
BATCH_GOAL = 2.0

REACH_CTE = ("WITH RECURSIVE p(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node UNION "
             "SELECT p.s, e.target_id FROM p JOIN rel_node_edge_node e ON e.source_id = p.t) SELECT s, t FROM p")
DIST_CTE = ("WITH RECURSIVE d(id, dist) USING KEY (id) AS (SELECT 1::BIGINT, 0.0::DOUBLE UNION SELECT c.id, c.dist "
            "FROM (SELECT e.dst AS id, min(d.dist + e.w) AS dist FROM d JOIN roads e ON e.src = d.id GROUP BY e.dst) c "
            "LEFT JOIN recurring.d o ON o.id = c.id WHERE c.dist < coalesce(o.dist, 'Infinity'::DOUBLE)) "
            "SELECT * FROM d")


def reachability(edges, rng):
    m = Model("incremental_reach")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links to {node:edge}")
    m.Relationship(f"{node} reaches {node:reach}")
    x, y, z = (node.ref(a) for a in "xyz")
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.reach(y), y.edge(z)).define(x.reach(z))
    m.enable_fivm_bridge = True
    raw = m.con._con
    # Spare nodes past the tree take the stream's new leaves.
    raw.execute(f"INSERT INTO node (id) SELECT range FROM range(1, {edges + 2 + STREAM + BATCH})")
    raw.execute("INSERT INTO rel_node_edge_node SELECT CAST(floor(random() * (id - 1)) AS BIGINT) + 1, id FROM node "
                f"WHERE id BETWEEN 2 AND {edges + 1}")
    spare = iter(range(edges + 2, edges + 2 + STREAM))

    def change():
        if rng.random() < 0.5:
            parent = rng.randint(1, edges + 1)
            return "INSERT INTO rel_node_edge_node VALUES (?, ?)", [parent, next(spare)]
        s, t = raw.execute("SELECT * FROM rel_node_edge_node USING SAMPLE 1 ROWS").fetchone()
        return "DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", [s, t]

    def differs():
        raw.execute("CREATE OR REPLACE TEMP TABLE bench_view AS "
                    "SELECT source_id, target_id FROM vesk_fivm_view('__fivm__rel_node_reach_node')")
        return raw.execute(f"SELECT count(*) FROM ((SELECT * FROM bench_view EXCEPT ({REACH_CTE})) UNION ALL "
                           f"(({REACH_CTE}) EXCEPT SELECT * FROM bench_view))").fetchone()[0]

    def settle():
        a, b = node.ref("a"), node.ref("b")
        return len(m.where(a.reach(b), a.id == 1).select(b.id).to_df())

    first = edges + 2 + STREAM  # the batch's new leaves, each under a random node of the tree
    batches = [
        ("INSERT ... SELECT", "INSERT INTO rel_node_edge_node SELECT CAST(floor(random() * "
         f"{edges + 1}) AS BIGINT) + 1, range FROM range({first}, {first + BATCH})"),
        ("DELETE", f"DELETE FROM rel_node_edge_node WHERE target_id >= {first}"),
    ]
    return m, change, REACH_CTE, differs, settle, batches


def distances(edges, rng):
    m = Model("incremental_dist")
    nodes = max(edges // 8, 10)
    m.con._con.execute("CREATE TABLE roads (src BIGINT, dst BIGINT, w DOUBLE)")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} road to {node:road}", mapped_to=JoinTable("roads", "src", "dst"))
    m.Property(f"{node} road {node} weighs {Float:w}", mapped_to=JoinTable("roads", "src", "dst"))
    dist = m.Property(f"{node} has {Float:dist}")
    a, b, v = node.ref("a"), node.ref("b"), Float.ref("v")
    m.where(a.id == 1).define(a.dist(0.0))
    m.where(a.road(b), a.w(b, v)).define(b.dist(a.dist + v))
    dist.semiring = TROPICAL
    m.enable_fivm_bridge = True
    raw = m.con._con
    raw.execute(f"INSERT INTO node (id) SELECT range FROM range(1, {nodes + 1})")
    raw.execute(f"INSERT INTO roads SELECT DISTINCT ON (s, d) s, d, w FROM (SELECT "
                f"CAST(floor(random() * {nodes}) AS BIGINT) + 1 AS s, CAST(floor(random() * {nodes}) AS BIGINT) + 1 "
                f"AS d, CAST(floor(random() * 10) AS DOUBLE) + 1 AS w FROM range({edges}))")

    def change():
        pick = rng.random()
        if pick < 1 / 3:
            return "INSERT INTO roads VALUES (?, ?, ?)", [rng.randint(1, nodes), rng.randint(1, nodes),
                                                         float(rng.randint(1, 10))]
        s, t = raw.execute("SELECT src, dst FROM roads USING SAMPLE 1 ROWS").fetchone()
        if pick < 2 / 3:
            return "DELETE FROM roads WHERE src = ? AND dst = ?", [s, t]
        return "UPDATE roads SET w = ? WHERE src = ? AND dst = ?", [float(rng.randint(1, 10)), s, t]

    def differs():
        view = dict(raw.execute("SELECT * FROM vesk_fivm_view('__fivm__node__dist')").fetchall())
        cte = dict(raw.execute(DIST_CTE).fetchall())
        view.pop(1, None)  # the view gives what edges derive; the source's own 0.0 is a seed
        cte.pop(1, None)
        return sum(1 for k in view.keys() | cte.keys() if abs(view.get(k, -1.0) - cte.get(k, -2.0)) > 1e-9)

    def settle():
        n = node.ref("n")
        return len(m.where(n.dist >= 0).select(n.id).to_df())

    raw.execute(f"CREATE TABLE bench_batch AS SELECT DISTINCT ON (s, d) s AS src, d AS dst, w FROM (SELECT "
                f"CAST(floor(random() * {nodes}) AS BIGINT) + 1 AS s, CAST(floor(random() * {nodes}) AS BIGINT) + 1 "
                f"AS d, CAST(floor(random() * 10) AS DOUBLE) + 1 AS w FROM range({BATCH}))")
    per_node = max(edges // nodes, 1)
    batches = [
        ("INSERT ... SELECT", "INSERT INTO roads SELECT * FROM bench_batch"),
        ("UPDATE", f"UPDATE roads SET w = w + 1 WHERE src <= {max(BATCH // per_node, 1)}"),
        ("DELETE", "DELETE FROM roads WHERE (src, dst) IN (SELECT src, dst FROM bench_batch)"),
    ]
    return m, change, DIST_CTE, differs, settle, batches


def one_change_copy_back(m, change, settle, cte):
    """The settling query after one write, the copy-back writing the rows the change moved beside
    the copy-back of the whole view (a view the bridge no longer vouches for its table is copied
    whole), alternating, median of 3 each; then the table against the recompute."""
    raw = m.con._con
    ready = m._fivm_bridge_delta_ready
    taken = {"rows moved": [], "whole view": []}
    for _ in range(3):
        for side in taken:
            if side == "whole view":
                ready.clear()
            sql, params = change()
            m.con.execute(sql, params)
            start = time.perf_counter()
            settle()
            taken[side].append(time.perf_counter() - start)
    moved, whole = (statistics.median(taken[k]) for k in taken)
    table = set(raw.execute("SELECT * FROM rel_node_reach_node").fetchall())
    wrong = len(table ^ set(raw.execute(cte).fetchall()))
    print(f"{'':>12} copy-back after one write: rows moved {moved:7.3f} s, whole view {whole:7.3f} s "
          f"({len(table)} rows); ratio {whole / moved:6.1f}x; {'ok' if not wrong else f'{wrong} rows differ'}")
    return wrong


def batch_statements(m, cte, differs, batches):
    """Each statement of many rows timed once through the proxy, beside the recompute of the view
    after it (median of 3); the view against the recompute after each. The worst ratio."""
    raw = m.con._con
    m._deferring_evaluation = True
    worst, wrong = 0.0, 0
    for label, sql in batches:
        start = time.perf_counter()
        m.con.execute(sql)
        took = time.perf_counter() - start
        recompute = []
        for _ in range(3):
            start = time.perf_counter()
            raw.execute(f"SELECT count(*) FROM ({cte})").fetchone()
            recompute.append(time.perf_counter() - start)
        rec = statistics.median(recompute)
        off = differs()
        wrong = wrong or off
        worst = max(worst, took / rec)
        print(f"{'':>12} {label} of about {BATCH} rows: upkeep and write {took * 1e3:8.1f} ms, recompute "
              f"{rec * 1e3:8.1f} ms; ratio {took / rec:5.2f}x (goal at most {BATCH_GOAL}x); "
              f"{'ok' if not off else f'{off} rows differ'}")
    m._deferring_evaluation = False
    return worst, wrong


def run(name, make, edges):
    rng = random.Random(edges)
    start = time.perf_counter()
    m, change, cte, differs, settle, batches = make(edges, rng)
    m.con.execute("SELECT 1")  # settles the rules: the bridge registers and seeds the view
    setup = time.perf_counter() - start
    m._deferring_evaluation = True
    times = []
    for _ in range(STREAM):
        sql, params = change()
        start = time.perf_counter()
        m.con.execute(sql, params)
        times.append(time.perf_counter() - start)
    m._deferring_evaluation = False
    raw = m.con._con
    recompute = []
    for _ in range(3):
        start = time.perf_counter()
        raw.execute(f"SELECT count(*) FROM ({cte})").fetchone()
        recompute.append(time.perf_counter() - start)
    wrong = differs()
    start = time.perf_counter()
    settle()
    copy_back = time.perf_counter() - start
    times.sort()
    median, p95 = statistics.median(times), times[int(len(times) * 0.95)]
    rec = statistics.median(recompute)
    print(f"{name:>12} {edges:>9} edges: setup {setup:7.2f} s, per change median {median * 1e3:8.3f} ms, "
          f"p95 {p95 * 1e3:8.3f} ms; recompute {rec * 1e3:9.1f} ms; ratio {rec / median:8.1f}x; "
          f"settling query after the stream {copy_back:6.2f} s; {'ok' if not wrong else f'{wrong} rows differ'}")
    if hasattr(m, "_fivm_bridge_delta_ready"):
        wrong = wrong or one_change_copy_back(m, change, settle, cte)
    worst, off = batch_statements(m, cte, differs, batches)
    m.con.close()
    return median, rec / median, wrong or off, worst


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100000, 1000000]
    failed = False
    for name, make in (("reachability", reachability), ("tropical", distances)):
        results = {edges: run(name, make, edges) for edges in sizes}
        failed = failed or any(r[2] for r in results.values())
        big, small = max(sizes), min(sizes)
        print(f"{name:>12} goals: {results[big][1]:.0f}x faster than the recompute at {big} edges (goal "
              f"{SPEEDUP_GOAL}x); per change at {big} is {results[big][0] / results[small][0]:.2f}x that at {small} "
              f"(goal at most {SCALING_GOAL}x); a {BATCH}-row statement at most "
              f"{max(r[3] for r in results.values()):.2f}x the recompute (goal at most {BATCH_GOAL}x)")
    if failed:
        print("a final view differs from the recompute")
        sys.exit(1)


if __name__ == "__main__":
    main()
