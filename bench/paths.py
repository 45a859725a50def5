"""Path queries beside hand-written recursive CTEs, in one run: reachability over `plus(edge)`
on (a) a random tree of 100,000 edges from every node and (b) 20,000 nodes with 100,000 random
edges from 100 starts, and ANY_SHORTEST (src, dst, length) from 1 and 100 starts on (b) and on
(c) a directed 224x224 grid. Each query runs through the library's `to_df` and as its compiled
SQL (`to_sql`) alone; the answers must agree with the CTE's (exit 1 otherwise). Prints rows, the
times and the ratios ours/CTE."""
import random
import sys
import time

import pandas as pd

from kelvo_duckdb import rpq
from kelvo_duckdb import types as T
from kelvo_duckdb.model import Model


def load(model, name, edges):
    concept = model.Concept(name, identify_by={"id": T.Integer})
    edge = model.Relationship("{Concept:" + name + "} edge {Concept:" + name + "}")
    table, bridge = name.lower(), f"rel_{name.lower()}_edge_{name.lower()}"
    frame = pd.DataFrame(edges, columns=["a", "b"]).drop_duplicates()
    con = model.con
    con.register("bench_frame", frame)
    con.execute(f"INSERT INTO {bridge} SELECT a, b FROM bench_frame")
    con.execute(f"INSERT INTO {table} SELECT a FROM bench_frame UNION SELECT b FROM bench_frame")
    con.unregister("bench_frame")
    return concept, edge, bridge


def timed(run):
    t = time.perf_counter()
    out = run()
    return out, time.perf_counter() - t


def start_table(con, table, starts):
    con.execute("DROP TABLE IF EXISTS starts")
    if starts is None:
        con.execute(f"CREATE TABLE starts AS SELECT id AS s FROM {table}")
    else:
        con.execute("CREATE TABLE starts (s BIGINT)")
        con.executemany("INSERT INTO starts VALUES (?)", [(s,) for s in starts])


def reach_cte(bridge):
    return (f"WITH RECURSIVE r(src, dst) AS (SELECT e.source_id, e.target_id FROM {bridge} e JOIN starts "
            f"ON starts.s = e.source_id UNION SELECT r.src, e.target_id FROM r JOIN {bridge} e "
            f"ON e.source_id = r.dst) SELECT src, dst FROM r")


def shortest_cte(bridge):
    return (f"WITH RECURSIVE sp(src, node, d) USING KEY (src, node) AS (SELECT s, s, 0 FROM starts UNION "
            f"SELECT sp.src, e.target_id, min(sp.d) + 1 FROM sp JOIN {bridge} e ON e.source_id = sp.node "
            f"WHERE NOT EXISTS (SELECT 1 FROM recurring.sp AS q WHERE q.src = sp.src AND q.node = e.target_id) "
            f"GROUP BY sp.src, e.target_id) SELECT src, node, d FROM sp WHERE d > 0")


def main():
    rng = random.Random(7)
    model = Model("bench_paths")
    con = model.con
    tree = [(rng.randrange(i), i) for i in range(1, 100_001)]
    rand = [(rng.randrange(20_000), rng.randrange(20_000)) for _ in range(100_000)]
    n = 224
    grid = [(r * n + c, r * n + c + 1) for r in range(n) for c in range(n - 1)]
    grid += [(r * n + c, (r + 1) * n + c) for r in range(n - 1) for c in range(n)]
    graphs = {"Tree": load(model, "Tree", tree), "Rand": load(model, "Rand", rand), "Grid": load(model, "Grid", grid)}
    starts100 = sorted(rng.sample(range(20_000), 100))
    grid100 = sorted(rng.sample(range(n * n), 100))
    cases = [
        ("reachable, tree, every node", "Tree", "REACHABLE", None, reach_cte),
        ("reachable, random, 100 starts", "Rand", "REACHABLE", starts100, reach_cte),
        ("any shortest, random, 1 start", "Rand", "ANY_SHORTEST", starts100[:1], shortest_cte),
        ("any shortest, random, 100 starts", "Rand", "ANY_SHORTEST", starts100, shortest_cte),
        ("any shortest, grid, 1 start", "Grid", "ANY_SHORTEST", [0], shortest_cte),
        ("any shortest, grid, 100 starts", "Grid", "ANY_SHORTEST", grid100, shortest_cte),
    ]
    failed = False
    for title, name, selector, starts, cte in cases:
        concept, edge, bridge = graphs[name]
        r = model.rpq(concept if starts is None else starts, rpq.plus(edge), selector=selector).paths()
        # Reachability reads the pairs only, as its CTE does.
        query = model.select(r.src, r.dst) if selector == "REACHABLE" else model.select(r.src, r.dst, r.length)
        sql = query.to_sql()
        query.to_df()  # the plan cache's entry, as a repeated query finds it
        frame, t_df = timed(query.to_df)
        # Both statements fetched alike, as frames.
        ours, t_sql = timed(lambda: con.execute(sql).df())
        start_table(con, concept._concept_name.lower(), starts)
        theirs, t_cte = timed(lambda: con.execute(cte(bridge)).df())
        ours, theirs, through_df = (list(f.itertuples(index=False, name=None)) for f in (ours, theirs, frame))
        if selector == "REACHABLE":
            want = set(theirs)
            same = all(set(rows) == want for rows in (ours, through_df))
        else:
            want = {(s, d, l) for s, d, l in theirs if s != d}
            same = all({(s, d, l) for s, d, l in rows if s != d} == want for rows in (ours, through_df))
        failed = failed or not same
        print(f"{title}: {len(ours)} rows, to_df {t_df:.3f}s, compiled SQL {t_sql:.3f}s, CTE {t_cte:.3f}s, "
              f"ratio to_df/CTE {t_df / t_cte:.2f}, SQL/CTE {t_sql / t_cte:.2f}{'' if same else '  ANSWERS DIFFER'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
