"""Path queries beside hand-written recursive CTEs, in one run: reachability over `plus(edge)`
on (a) a random tree of 100,000 edges from every node and (b) 20,000 nodes with 100,000 random
edges from 100 starts, and ANY_SHORTEST (src, dst, length) from 1 and 100 starts on (b) and on
(c) a directed 224x224 grid. The compiled SQL runs alone; the answers must agree (exit 1
otherwise). Prints rows, both times and the ratio ours/CTE."""
import os
import random
import sys
import time

import duckdb

import kelvo_duckdb


def connect():
    path = os.path.join(os.path.dirname(kelvo_duckdb._kelvo.__file__), "vesk.duckdb_extension")
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + path.replace("'", "''") + "'")
    return con


def load(con, name, edges):
    con.execute(f"CREATE TABLE {name}_node (id BIGINT)")
    con.execute(f"CREATE TABLE {name}_edge (a BIGINT, b BIGINT)")
    con.executemany(f"INSERT INTO {name}_edge VALUES (?, ?)", edges) if len(edges) < 1000 else None
    if len(edges) >= 1000:
        import pandas as pd
        frame = pd.DataFrame(edges, columns=["a", "b"])
        con.register("frame", frame)
        con.execute(f"INSERT INTO {name}_edge SELECT a, b FROM frame")
        con.unregister("frame")
    con.execute(f"INSERT INTO {name}_node SELECT a FROM {name}_edge UNION SELECT b FROM {name}_edge")
    con.execute(f"SELECT vesk_register_concept('{name}', '{name}_node', 'id', '')")
    con.execute(f"SELECT vesk_register_relationship('{name}', 'edge', '{name}', 'JT:{name}_edge:a:b')")


def node_text(name, selector, starts):
    values = "".join(f"[5,,{s}]" for s in starts) if starts is not None else ""
    concept = name if starts is None else ""
    marker = (f"[16,__vesk_rpq__,(%60edge%60)%2B,[5,,{selector}][5,,0][5,,WALK][16,,][16,,{concept}][5,,]{values}"
              f"[16,edge,{name},[5,,edge]]]")
    return (f"[9,,,[10,,,[1,src,r][1,dst,r][1,length,r]][11,,,][12,,,][13,,,[0,r,r_tbl{marker}]][15,,,]]")


def timed(con, sql):
    t = time.perf_counter()
    rows = con.execute(sql).fetchall()
    return rows, time.perf_counter() - t


def start_table(con, name, starts):
    con.execute("DROP TABLE IF EXISTS starts")
    if starts is None:
        con.execute(f"CREATE TABLE starts AS SELECT id AS s FROM {name}_node")
    else:
        con.execute("CREATE TABLE starts (s BIGINT)")
        con.executemany("INSERT INTO starts VALUES (?)", [(s,) for s in starts])


def reach_cte(name):
    return (f"WITH RECURSIVE r(src, dst) AS (SELECT e.a, e.b FROM {name}_edge e JOIN starts ON starts.s = e.a "
            f"UNION SELECT r.src, e.b FROM r JOIN {name}_edge e ON e.a = r.dst) SELECT src, dst FROM r")


def shortest_cte(name):
    return (f"WITH RECURSIVE sp(src, node, d) USING KEY (src, node) AS (SELECT s, s, 0 FROM starts UNION "
            f"SELECT sp.src, e.b, min(sp.d) + 1 FROM sp JOIN {name}_edge e ON e.a = sp.node WHERE NOT EXISTS "
            f"(SELECT 1 FROM recurring.sp AS q WHERE q.src = sp.src AND q.node = e.b) GROUP BY sp.src, e.b) "
            f"SELECT src, node, d FROM sp WHERE d > 0")


def main():
    rng = random.Random(7)
    con = connect()
    tree = [(rng.randrange(i), i) for i in range(1, 100_001)]
    rand = [(rng.randrange(20_000), rng.randrange(20_000)) for _ in range(100_000)]
    n = 224
    grid = [(r * n + c, r * n + c + 1) for r in range(n) for c in range(n - 1)]
    grid += [(r * n + c, (r + 1) * n + c) for r in range(n - 1) for c in range(n)]
    load(con, "tree", tree)
    load(con, "rand", rand)
    load(con, "grid", grid)
    starts100 = sorted(rng.sample(range(20_000), 100))
    grid100 = sorted(rng.sample(range(n * n), 100))
    cases = [
        ("reachable, tree, every node", "tree", "REACHABLE", None, reach_cte),
        ("reachable, random, 100 starts", "rand", "REACHABLE", starts100, reach_cte),
        ("any shortest, random, 1 start", "rand", "ANY_SHORTEST", starts100[:1], shortest_cte),
        ("any shortest, random, 100 starts", "rand", "ANY_SHORTEST", starts100, shortest_cte),
        ("any shortest, grid, 1 start", "grid", "ANY_SHORTEST", [0], shortest_cte),
        ("any shortest, grid, 100 starts", "grid", "ANY_SHORTEST", grid100, shortest_cte),
    ]
    failed = False
    for title, name, selector, starts, cte in cases:
        sql = con.execute("SELECT vesk_compile_ast(?)", [node_text(name, selector, starts)]).fetchone()[0]
        ours, t_ours = timed(con, sql)
        start_table(con, name, starts)
        theirs, t_cte = timed(con, cte(name))
        if selector == "REACHABLE":
            same = {(s, d) for s, d, _ in ours} == set(theirs)
        else:
            same = {(s, d, l) for s, d, l in ours if s != d} == {(s, d, l) for s, d, l in theirs if s != d}
        failed = failed or not same
        print(f"{title}: {len(ours)} rows, compiled SQL {t_ours:.3f}s, CTE {t_cte:.3f}s, "
              f"ratio {t_ours / t_cte:.2f}{'' if same else '  ANSWERS DIFFER'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
