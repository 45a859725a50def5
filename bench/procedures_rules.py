"""Procedures, rules and requirements against DuckDB running hand-written SQL for the same work.

Each measurement runs both sides in turn, three times, and prints their medians and the ratio;
the two sides' results are compared first (exit status 1 when they differ or a goal is missed).

- checks: check_requirements with six requirements (plain, bare member, implication, query
  condition, aggregate per key narrowed by .where, aggregate inside coalesce) over 5,000,000
  orders and 500,000 customers, against their violation queries run as SELECT EXISTS (...): goal
  1.1. Ten 1,000,000-row concept tables with primary keys and no requirement: under 5 ms.
- loop: a breadth-first procedure over 1,000,000 nodes and 5,000,000 random edges, against the
  statements it recorded looped from Python on the raw connection: goal 1.2. Settling with
  nothing to do, as a procedure leaves a model and as the connection runs it before each
  statement: under 5 us a statement.
- computed property: define(Order.total(Order.price * Order.qty)) settled over 5,000,000 rows,
  against the UPDATE it is written as, by hand: goal 1.1.
- range per row over 1,000,000 rows, against CREATE TABLE ... AS SELECT ... FROM t, range(...):
  goal 1.5.

Run: .venv/bin/python bench/procedures_rules.py [scale]   (scale 1 is the full size)
"""
import sys
import time

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.expression import Expression
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std.math import coalesce
from timing import medians

REPETITIONS = 3
failures = []


def report(name, ours, peer, goal):
    ratio = ours / peer
    print(f"{name:<34} ours {ours * 1e3:9.1f} ms  peer {peer * 1e3:9.1f} ms  ratio {ratio:5.2f}  (goal {goal})")
    if ratio > goal:
        failures.append(name)


def agree(name, ours, peer):
    if ours != peer:
        print(f"{name}: results differ: {ours!r} against {peer!r}")
        sys.exit(1)


def checks(scale):
    m = kd.Model("checks")
    customers, orders = int(500_000 * scale), int(5_000_000 * scale)
    c = m.Concept("Customer", identify_by={"cid": T.Integer})
    m.Property(f"{c} has {T.Float:budget}")
    m.Property(f"{c} has {T.String:email}")
    o = m.Concept("Order", identify_by={"oid": T.Integer})
    m.Property(f"{o} has {T.Float:amount}")
    m.Property(f"{o} has {T.Boolean:paid}")
    m.Property(f"{o} placed by {c:customer}")
    raw = m.con._con
    raw.execute(f"INSERT INTO customer SELECT i, 1000.0, 'c' || i FROM range({customers}) t(i)")
    raw.execute(f'INSERT INTO "order" (oid, amount, paid, customer_id) SELECT i, 1 + i % 100, true, '
                f'i % {customers} FROM range({orders}) t(i)')
    m.require(o.amount > 0, name="plain")
    m.require(c.email, name="bare_member")
    m.require(Expression(o.amount > 50, "implies", o.paid == True), name="implication")  # noqa: E712
    m.where(o.amount > 90).require(o.paid == True, name="query_condition")  # noqa: E712
    m.require(agg.sum(o.amount).per(c) <= 100_000, name="per_customer").where(o.customer == c)
    m.require(coalesce(agg.sum(o.amount), 0) <= 10 ** 12, name="in_coalesce")
    peer_sql = [f"SELECT EXISTS ({sql.rstrip(';')})" for sql in m.constraints.values()]

    def peer():
        return [raw.execute(sql).fetchone()[0] for sql in peer_sql]

    m.check_requirements()
    agree("checks", [False] * 6, peer())
    report("check_requirements (6 kinds)", *medians([m.check_requirements, peer], REPETITIONS), 1.1)
    m.con.close()

    keyed = kd.Model("keyed")
    for i in range(10):
        keyed.Concept(f"K{i}", identify_by={"id": T.Integer})
        keyed.con._con.execute(f"INSERT INTO k{i} SELECT i FROM range({int(1_000_000 * scale)}) t(i)")
    keyed.check_requirements()
    [spent] = medians([keyed.check_requirements], REPETITIONS)
    print(f"{'check of 10 keyed tables':<34} ours {spent * 1e3:9.2f} ms  (goal under 5 ms)")
    if spent > 0.005:
        failures.append("check of 10 keyed tables")
    keyed.con.close()


def bfs(scale):
    m = kd.Model("bfs")
    nodes, edges = int(1_000_000 * scale), int(5_000_000 * scale)
    node = m.Concept("Node", identify_by={"id": T.Integer})
    edge = m.Relationship(f"{node} links to {node:dst}")
    m.Property(f"{node} has {T.Integer:dist}")
    raw = m.con._con
    raw.execute(f"INSERT INTO node (id) SELECT i FROM range({nodes}) t(i)")
    raw.execute(f"INSERT INTO rel_node_dst_node SELECT DISTINCT hash(i) % {nodes}, hash(i * 7 + 1) % {nodes} "
                f"FROM range({edges}) t(i)")
    with m.procedure(node.dist) as p:
        frontier = m.Relationship(f"{node} is in frontier")
        step = m.Property(f"has {T.Integer:step}")
        p.assign(step(0))
    a, b = node.ref(), node.ref()

    def reset():
        raw.execute("UPDATE node SET dist = NULL, is_in_frontier = FALSE")
        raw.execute("UPDATE node SET dist = 0, is_in_frontier = TRUE WHERE id = 0")
        raw.execute("UPDATE _procsingleton SET step = 0")

    def ours():
        with p.loop() as loop:
            p.assign(step(step + 1))
            p.with_arity(1).upsert(b.dist(step), frontier(a), edge(a, b), b.dist == None)  # noqa: E711
            p.assign(frontier(b, True), b.dist == step)
            p.break_if(frontier(node), empty=True)
        return loop

    reset()
    loop = ours()
    statements, (condition, _) = loop.statements, loop.break_conditions[0]

    def peer():
        while True:
            for sql in statements:
                raw.execute(sql)
            if not raw.execute(condition).fetchone()[0]:
                return

    def result():
        return raw.execute("SELECT count(dist), sum(dist), max(dist), sum(hash(id, dist)) FROM node").fetchall()

    mine = result()
    reset()
    peer()
    agree("bfs", mine, result())
    times = ([], [])
    for _ in range(REPETITIONS):
        for run, spent in zip((ours, peer), times):
            reset()
            start = time.perf_counter()
            run()
            spent.append(time.perf_counter() - start)
    report(f"breadth-first loop ({raw.execute('SELECT max(step) FROM _procsingleton').fetchone()[0]} levels)",
           sorted(times[0])[1], sorted(times[1])[1], 1.2)

    # a procedure leaves its model's rules marked dirty with no rule to evaluate: the settling the
    # connection runs before each statement then has nothing to do. Timed as that call itself,
    # since a statement's own cost (hundreds of us for SELECT 1 on a loaded machine) would drown it.
    calls = 100_000

    def settle():
        for _ in range(calls):
            m.flush_and_evaluate()

    [spent] = medians([settle], REPETITIONS)
    per_call = spent / calls
    print(f"{'settling with nothing to do':<34} ours {per_call * 1e6:9.2f} us a statement  (goal under 5 us)")
    if per_call > 5e-6:
        failures.append("settling with nothing to do")
    m.con.close()


def computed_property(scale):
    m = kd.Model("computed")
    rows = int(5_000_000 * scale)
    order = m.Concept("Order", identify_by={"id": T.Integer})
    for member in ("price", "qty", "total"):
        m.Property(f"{order} has {T.Float:{member}}")
    raw = m.con._con
    raw.execute(f'INSERT INTO "order" (id, price, qty) SELECT i, i % 1000 / 10, i % 7 FROM range({rows}) t(i)')

    def ours():
        m.define(order.total(order.price * order.qty))
        m.flush_pending_rules()

    # the UPDATE the rule is written as, by hand
    def peer():
        raw.execute('UPDATE "order" SET total = __rule_src.__rule_val FROM (SELECT id, price * qty AS __rule_val '
                    'FROM "order") AS __rule_src WHERE "order".id = __rule_src.id')

    def result():
        # exact and independent of the order of summation
        return raw.execute('SELECT count(total), sum(hash(id, total)) FROM "order"').fetchall()

    ours()
    mine = result()
    raw.execute('UPDATE "order" SET total = NULL')
    peer()
    agree("computed property", mine, result())
    report("computed property (5M rows)", *medians([ours, peer], REPETITIONS), 1.1)
    m.con.close()


def range_per_row(scale):
    m = kd.Model("ranges")
    rows = int(1_000_000 * scale)
    n = m.Concept("N", identify_by={"id": T.Integer})
    m.Property(f"{n} has {T.Integer:k}")
    raw = m.con._con
    raw.execute(f"INSERT INTO n SELECT i, i % 5 FROM range({rows}) t(i)")
    made = []

    def ours():
        made.append(m.range(n.k)._wrapper_name)

    def peer():
        name = f"peer_{len(made)}"
        made.append(name)
        raw.execute(f'CREATE TABLE {name} AS SELECT n.id, __r.range AS "range" FROM n, range(n.k) AS __r(range)')

    def result(table):
        return raw.execute(f'SELECT count(*), sum(id), sum("range") FROM "{table}"').fetchall()

    ours()
    peer()
    agree("range per row", result(made[0]), result(made[1]))
    report("range per row (1M rows)", *medians([ours, peer], REPETITIONS), 1.5)
    m.con.close()


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    checks(scale)
    bfs(scale)
    computed_property(scale)
    range_per_row(scale)
    if failures:
        print("goal missed: " + ", ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
