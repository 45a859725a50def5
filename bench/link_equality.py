"""A relationship equality beside the call form it means, over a many-to-many relationship (a ring
of nodes, each linked to the next and to the seventh after it), in one run: in queries (`x.rel ==
y`, `x.rel == y.id`, `x.a.rel == y`, each beside the call form that reads the same pairs) and in
rule bodies (two hops derived as a relationship, evaluated from scratch). Each pair of sides must
give the same rows before it is timed; the goal for each ratio is at most 1.1x.

Exit status 1 when a goal is missed or rows disagree.

Run: .venv/bin/python bench/link_equality.py [nodes]   (default 5000)
"""
import statistics
import sys

from kelvo_duckdb import Integer, Model

from timing import medians

GOAL = 1.1


def ring(name, nodes):
    m = Model(name)
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links to {node:nxt}")
    m.Relationship(f"{node} reaches in two {node:two}")
    bridge = node.properties["nxt"].bridge_for("Node").table_name
    m.con.execute(f"INSERT INTO node (id) SELECT range FROM range({nodes})")
    m.con.execute(f"INSERT INTO {bridge} SELECT range, (range + 1) % {nodes} FROM range({nodes}) UNION "
                  f"SELECT range, (range + 7) % {nodes} FROM range({nodes})")
    return m, node


def rows(frame):
    return sorted(map(tuple, frame.astype(int).values.tolist()))


def queries(nodes):
    m, N = ring("links_queried", nodes)
    x, y, t = N.ref("x"), N.ref("y"), N.ref("t")
    shapes = {
        "x.nxt == y": (m.where(x.nxt == y), m.where(N.nxt(x, y))),
        "x.nxt == y.id": (m.where(x.nxt == y.id), m.where(N.nxt(x, y))),
        "x.nxt.nxt == y": (m.where(x.nxt.nxt == y), m.where(N.nxt(x, t), N.nxt(t, y))),
    }
    out = []
    for name, (by_equality, by_call) in shapes.items():
        sides = [q.select(x.id, y.id) for q in (by_equality, by_call)]
        runs = [q.to_df for q in sides]
        same = rows(runs[0]()) == rows(runs[1]())
        t_equality, t_call = medians(runs, 41)
        out.append((name, t_equality, t_call, same))
    m.con.close()
    return out


def rule_bodies(nodes):
    """Two hops as a rule, in each spelling, in a model of its own; each evaluation starts from an
    empty relationship. The sides run in blocks, as a read on the other model rebuilds the engine's
    catalog."""
    models = []
    for spelling in ("equality", "call"):
        m, N = ring(f"links_ruled_{spelling}", nodes)
        x, y, z = N.ref("x"), N.ref("y"), N.ref("z")
        if spelling == "equality":
            m.where(x.nxt == y, y.nxt == z).define(x.two(z))
        else:
            m.where(N.nxt(x, y), N.nxt(y, z)).define(N.two(x, z))
        a, b = N.ref("a"), N.ref("b")
        query = m.where(N.two(a, b)).select(a.id, b.id)
        derived = N.properties["two"].bridge_for("Node").table_name
        models.append((m, query, derived))

    def evaluation(m, query, derived):
        def run():
            m.con._con.execute(f"DELETE FROM {derived}")
            m.datalog_dirty = True
            m._datalog_data_dirty = True
            return query.to_df()
        return run

    runs = [evaluation(*side) for side in models]
    same = rows(runs[0]()) == rows(runs[1]())
    blocks = [[], []]
    for _ in range(5):
        for run, spent in zip(runs, blocks):
            run()
            spent.append(medians([run], 5)[0])
    for m, _, _ in models:
        m.con.close()
    return statistics.median(blocks[0]), statistics.median(blocks[1]), same


def main():
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    failed = []
    results = [(f"query {name}", *timed) for name, *timed in queries(nodes)]
    results.append(("rule body, two hops", *rule_bodies(nodes)))
    for name, t_equality, t_call, same in results:
        ratio = t_equality / t_call
        print(f"{name:28} equality {t_equality * 1e3:8.2f} ms, call {t_call * 1e3:8.2f} ms: {ratio:.3f}x "
              f"(goal <= {GOAL}){'' if same else '  ROWS DISAGREE'}", flush=True)
        if ratio > GOAL or not same:
            failed.append(name)
    if failed:
        print("missed: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
