"""What the library's rule driver costs and saves, in one run:

(a) a query on a clean model holding 200 rules beside the same query on a like model without
    rules: a clean model reads flags only (goal: at most 1.05x);
(b) one rule added to an evaluated model of 200 rules over 100,000 facts: the narrowed evaluation,
    which runs only what the new rule affects, beside a full one (goal: at most 0.2x);
(c) the closure of a random tree of 1,000,000 edges read from one bound start: the evaluation
    restricted by Magic Sets beside the unrestricted one (goal: at most 0.1x, the same rows), and
    beside DuckDB's recursive CTE from that start, the two run in turn (goal: at most 1.5x).

Exit status 1 when a goal is missed or rows disagree.

Run: .venv/bin/python bench/datalog_driver.py [edges]   (default 1000000, for (c))
"""
import statistics
import sys
import time

from kelvo_duckdb import Float, Integer, Model

from timing import medians

RULES = 200
FACTS = 100_000
CLEAN_GOAL, NARROW_GOAL, MAGIC_GOAL, CTE_GOAL = 1.05, 0.2, 0.1, 1.5


def timed(run):
    start = time.perf_counter()
    out = run()
    return out, time.perf_counter() - start


def scored_model(name, facts, rules):
    """Nodes with a value and `RULES` members derived from it: by `RULES` rules, or else stored by
    hand, so that both models hold the same rows."""
    m = Model(name)
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Float:dist}")
    for i in range(RULES + 10):
        m.Property(f"{node} has {Float:p{i}}")
    m.con.execute(f"INSERT INTO node (id, dist) SELECT range, range % 97 FROM range({facts})")
    x = node.ref("x")
    for i in range(RULES):
        if rules:
            m.where(x.dist > i % 50).define(getattr(x, f"p{i}")(x.dist * 2 + i))
        else:
            m.con.execute(f"UPDATE node SET p{i} = dist * 2 + {i} WHERE dist > {i % 50}")
    return m, node


def clean_reads():
    ruled, node = scored_model("driver_ruled", 1_000, True)
    bare, bare_node = scored_model("driver_bare", 1_000, False)

    def reader(m, n):
        q = n.ref("q")
        query = m.where(q.id == 5).select(q.id, q.dist)
        return lambda: query.to_df()

    read_ruled, read_bare = reader(ruled, node), reader(bare, bare_node)
    ruled.flush_and_evaluate()
    assert ruled.datalog_dirty is False
    # The engine's catalog is one per process: a read on the other model rebuilds it. The sides run
    # in blocks, each after a warm read, so what is timed is the read itself.
    blocks = [[], []]
    for _ in range(9):
        for read, spent in zip((read_ruled, read_bare), blocks):
            read()
            spent.append(medians([read], 200)[0])
    t_ruled, t_bare = statistics.median(blocks[0]), statistics.median(blocks[1])
    assert read_ruled().values.tolist() == read_bare().values.tolist()
    ruled.con.close()
    bare.con.close()
    return t_ruled, t_bare


def added_rule():
    m, node = scored_model("driver_narrow", FACTS, True)
    x = node.ref("x")
    m.flush_and_evaluate()
    probe = node.ref("probe")
    narrowed, full = [], []
    for turn in range(3):
        for side, spent in (("narrowed", narrowed), ("full", full)):
            member = f"p{RULES + 2 * turn + (side == 'full')}"
            if side == "full":
                m._datalog_data_dirty = True  # as after a write: narrowing is off
            m.where(x.dist > 1).define(getattr(x, member)(x.dist + 1))
            query = m.where(probe.id == 7).select(getattr(probe, member))
            frame, t = timed(query.to_df)
            assert float(frame.iloc[0, 0]) == 8.0, f"{side}: {member} not derived"
            spent.append(t)
    stored = m.con._con.execute(f"SELECT count(*) FROM node WHERE p{RULES - 1} IS NOT NULL").fetchone()[0]
    m.con.close()
    return min(narrowed), min(full), stored


def closure_from_one_start(edges):
    m = Model("driver_magic")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links to {node:edge}")
    m.Relationship(f"{node} reaches {node:reach}")
    bridge = node.properties["edge"].bridge_for("Node").table_name
    con = m.con
    con.execute(f"INSERT INTO node (id) SELECT range FROM range(1, {edges + 2})")
    # A random recursive tree: each node's parent is any earlier node, drawn by a hash so that every
    # run reads the same tree.
    con.execute(f"INSERT INTO {bridge} SELECT CAST(hash(id) % (id - 1) AS BIGINT) + 1, id FROM node WHERE id > 1")
    x, y, z = node.ref("x"), node.ref("y"), node.ref("z")
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.edge(y), y.reach(z)).define(x.reach(z))
    raw = con._con
    # A start with a subtree of a few thousand nodes: deep enough to recurse, small beside the whole.
    start = raw.execute(f"SELECT source_id FROM {bridge} GROUP BY source_id ORDER BY count(*) DESC, source_id "
                        "LIMIT 1 OFFSET 20").fetchone()[0]
    a, b = node.ref("a"), node.ref("b")
    query = m.where(a.id == start, a.reach(b)).select(b.id.alias("t"))

    def rows():
        return sorted(int(t) for t in query.to_df()["t"])

    m.enable_magic_sets = True
    restricted, t_first = timed(rows)
    assert m._datalog_partial is True, "the query was not restricted"
    cte = (f"WITH RECURSIVE r(t) AS (SELECT target_id FROM {bridge} WHERE source_id = ? UNION "
           f"SELECT e.target_id FROM r JOIN {bridge} e ON e.source_id = r.t) SELECT t FROM r ORDER BY t")
    by_hand = [t for (t,) in raw.execute(cte, [start]).fetchall()]
    # Each restricted read evaluates again, from its bound start.
    t_magic, t_cte = medians([rows, lambda: raw.execute(cte, [start]).fetchall()], 7)
    m.enable_magic_sets = False
    full, t_full = timed(rows)
    derived = raw.execute(f"SELECT count(*) FROM {node.properties['reach'].bridge_for('Node').table_name}").fetchone()[0]
    m.con.close()
    return dict(start=start, rows=len(full), derived=derived, first=t_first, magic=t_magic, full=t_full, cte=t_cte,
                same=restricted == full == by_hand)


def main():
    edges = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    failed = []

    t_ruled, t_bare = clean_reads()
    ratio = t_ruled / t_bare
    print(f"(a) query on a clean model, {RULES} rules {t_ruled * 1e3:7.3f} ms, no rules {t_bare * 1e3:7.3f} ms: "
          f"{ratio:.3f}x (goal <= {CLEAN_GOAL})", flush=True)
    failed += [] if ratio <= CLEAN_GOAL else ["(a)"]

    t_narrow, t_all, stored = added_rule()
    ratio = t_narrow / t_all
    print(f"(b) one rule added to {RULES} rules over {FACTS:,} facts ({stored:,} rows derived per rule): narrowed "
          f"{t_narrow:7.3f} s, full {t_all:7.3f} s: {ratio:.3f}x (goal <= {NARROW_GOAL})", flush=True)
    failed += [] if ratio <= NARROW_GOAL else ["(b)"]

    r = closure_from_one_start(edges)
    ratio = r["first"] / r["full"]
    print(f"(c) closure of a random tree of {edges:,} edges ({r['derived']:,} pairs unrestricted) from node "
          f"{r['start']} ({r['rows']:,} rows): Magic Sets {r['first']:7.3f} s, unrestricted {r['full']:7.3f} s: "
          f"{ratio:.3f}x (goal <= {MAGIC_GOAL}){'' if r['same'] else '  ROWS DISAGREE'}", flush=True)
    failed += [] if ratio <= MAGIC_GOAL and r["same"] else ["(c)"]
    ratio = r["magic"] / r["cte"]
    print(f"    Magic Sets {r['magic']:7.3f} s, DuckDB recursive CTE from that start {r['cte']:7.3f} s (medians, "
          f"in turn): {ratio:.3f}x (goal <= {CTE_GOAL})", flush=True)
    failed += [] if ratio <= CTE_GOAL else ["(c) beside the CTE"]

    if failed:
        print("missed: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
