"""Recursive rules evaluated by the engine against the same fixed points computed by brute force in
the test: closures with cycles and self-loops, a non-linear closure, same generation, mutual
recursion, and paths under the semirings that combine by MIN, MAX and SUM."""
import math
import random

import duckdb
import pytest

from datalog_texts import (REAL, SPANNING, TROPICAL, VITERBI, agg, col, eq, evaluate, link, link_value, num, op,
                           query, register, rule, run_script, src, statements)

GRAPH = """
CREATE TABLE node (id BIGINT PRIMARY KEY, dist DOUBLE, score DOUBLE);
CREATE TABLE edge (source_id BIGINT, target_id BIGINT, weight DOUBLE, PRIMARY KEY (source_id, target_id));
CREATE TABLE path (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id));
CREATE TABLE even (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id));
CREATE TABLE odd (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id));
SELECT vesk_register_concept('Node', 'node', 'id', '');
SELECT vesk_register_property(a, b, b) FROM (VALUES ('Node', 'id'), ('Node', 'dist'), ('Node', 'score')) t(a, b);
SELECT vesk_register_relationship('Node', a, 'Node', b) FROM (VALUES
  ('edge', 'JT:edge:source_id:target_id#weight'), ('path', 'JT:path:source_id:target_id'),
  ('even', 'JT:even:source_id:target_id'), ('odd', 'JT:odd:source_id:target_id')) t(a, b);
"""

XY = src("x", "Node") + src("y", "Node")
XYZ = XY + src("z", "Node")


def graph(con, nodes, edges):
    con.execute(GRAPH)
    con.execute("INSERT INTO node (id) SELECT * FROM range(1, ?)", [nodes + 1])
    con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [list(e) for e in edges])


def random_edges(seed, nodes, count, weights=(1.0, 1.0)):
    rng = random.Random(seed)
    found = {}
    while len(found) < count:
        a, b = rng.randint(1, nodes), rng.randint(1, nodes)
        found[(a, b)] = round(rng.uniform(*weights), 3)
    return [(a, b, w) for (a, b), w in sorted(found.items())]


def reach(edges):
    succ = {}
    for a, b, _ in edges:
        succ.setdefault(a, set()).add(b)
    out = set()
    for start in succ:
        stack, seen = list(succ[start]), set()
        while stack:
            n = stack.pop()
            if n not in seen:
                seen.add(n)
                stack.extend(succ.get(n, ()))
        out |= {(start, n) for n in seen}
    return out


def pairs(con, table):
    return set(con.execute(f"SELECT source_id, target_id FROM {table}").fetchall())


EXIT = rule("exit", link("path", "x", "y"), query(link("edge", "x", "y"), XY))
LINEAR = rule("linear", link("path", "x", "z"), query(link("path", "x", "y") + link("edge", "y", "z"), XYZ))
SQUARE = rule("square", link("path", "x", "z"), query(link("path", "x", "y") + link("path", "y", "z"), XYZ))


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("step", [LINEAR, SQUARE], ids=["linear", "non-linear"])
def test_closure_with_cycles_and_self_loops(engine_con, seed, step):
    edges = random_edges(seed, 30, 45) + [(7, 7, 1.0), (12, 12, 1.0)]
    graph(engine_con, 30, sorted(set(edges)))
    register(engine_con, EXIT, step)
    evaluate(engine_con)
    assert pairs(engine_con, "path") == reach(edges)


def test_same_generation_over_a_forest(engine_con):
    # edge(child, parent): same generation pairs children of one parent, then their children.
    rng = random.Random(5)
    parents = [(c, rng.randint(max(1, c - 6), c - 1), 1.0) for c in range(2, 40)]
    graph(engine_con, 40, parents)
    siblings = rule("siblings", link("path", "x", "y"),
                    query(link("edge", "x", "z") + link("edge", "y", "z"), XYZ))
    cousins = rule("cousins", link("path", "x", "y"),
                   query(link("edge", "x", "a") + link("path", "a", "b") + link("edge", "y", "b"),
                         XY + src("a", "Node") + src("b", "Node")))
    register(engine_con, siblings, cousins)
    evaluate(engine_con)
    parent = {c: p for c, p, _ in parents}
    sg = {(x, y) for x in parent for y in parent if parent[x] == parent[y]}
    while True:
        more = {(x, y) for x in parent for y in parent if (parent[x], parent[y]) in sg} - sg
        if not more:
            break
        sg |= more
    assert pairs(engine_con, "path") == sg


def test_mutual_recursion_splits_path_lengths_by_parity(engine_con):
    edges = random_edges(9, 15, 25)
    graph(engine_con, 15, edges)
    register(engine_con,
             rule("odd_edge", link("odd", "x", "y"), query(link("edge", "x", "y"), XY)),
             rule("even_step", link("even", "x", "z"), query(link("odd", "x", "y") + link("edge", "y", "z"), XYZ)),
             rule("odd_step", link("odd", "x", "z"), query(link("even", "x", "y") + link("edge", "y", "z"), XYZ)))
    evaluate(engine_con)
    by_parity = [set(), {(a, b) for a, b, _ in edges}]
    while True:
        even = {(a, d) for a, b in by_parity[1] for c, d, _ in edges if b == c} | by_parity[0]
        odd = {(a, d) for a, b in even for c, d, _ in edges if b == c} | by_parity[1]
        if [even, odd] == by_parity:
            break
        by_parity = [even, odd]
    assert pairs(engine_con, "even") == by_parity[0]
    assert pairs(engine_con, "odd") == by_parity[1]


# Paths from node 1, each semiring with its one for the source and the step that extends a path by
# an edge; the brute force relaxes every edge until nothing moves.
SEMIRINGS = {
    "tropical": (TROPICAL, "min", "0.0", lambda v, w: op("+", v, w), min, lambda a, w: a + w, 0.0),
    "viterbi": (VITERBI, "max", "1.0", lambda v, w: op("*", v, w), max, lambda a, w: a * w, 1.0),
    "spanning": (SPANNING, "max", "inf", lambda v, w: f"[6,least,,{v}{w}]", max, min, math.inf),
}


def path_rules(semiring, aggregate, one, extend, member="dist"):
    start = rule("start", eq(col(member, "x"), num(one)), query(eq(col("id", "x"), num(1)), src("x", "Node")),
                 semiring)
    step = rule("step", eq(col(member, "y"), agg(aggregate, extend(col(member, "x"), link_value("edge", "x", "y")))),
                query(link("edge", "x", "y"), XY), semiring)
    return [start, step]


def relax(edges, add, mult, one):
    best = {1: one}
    while True:
        moved = False
        for a, b, w in edges:
            if a in best:
                value = mult(best[a], w)
                if b not in best or add(best[b], value) != best[b]:
                    best[b] = value if b not in best else add(best[b], value)
                    moved = True
        if not moved:
            return best


@pytest.mark.parametrize("name", sorted(SEMIRINGS))
def test_semiring_paths_match_relaxation(engine_con, name):
    ann, aggregate, one, extend, add, mult, one_value = SEMIRINGS[name]
    # The source reaches something, and a cycle through it can only make its paths worse.
    edges = sorted({(a, b): w for a, b, w in random_edges(11, 25, 60, weights=(0.1, 0.95)) + [(1, 2, 0.5)]}.items())
    edges = [(a, b, w) for (a, b), w in edges]
    graph(engine_con, 25, edges)
    register(engine_con, *path_rules(ann, aggregate, one, extend))
    evaluate(engine_con)
    got = dict(engine_con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall())
    expected = relax(edges, add, mult, one_value)
    assert got.keys() == expected.keys()
    for k, v in expected.items():
        assert got[k] == pytest.approx(v), k


def real_scores(edges, nodes):
    # score = e_1 + A^T score, by iteration to a tolerance far below the test's.
    score = {n: 0.0 for n in range(1, nodes + 1)}
    for _ in range(10_000):
        nxt = {n: (1.0 if n == 1 else 0.0) for n in score}
        for a, b, w in edges:
            nxt[b] += score[a] * w
        if max(abs(nxt[n] - score[n]) for n in score) < 1e-12:
            return {n: v for n, v in nxt.items() if v != 0.0}
        score = nxt
    raise AssertionError("the brute force did not converge")


@pytest.mark.parametrize("shape", ["dag", "cycle"])
def test_real_sums_over_paths(engine_con, shape):
    if shape == "dag":
        edges = [(a, b, w) for a, b, w in random_edges(13, 20, 50, weights=(0.5, 2.0)) if a < b]
    else:
        edges = [(n, n % 12 + 1, 0.9) for n in range(1, 13)] + [(3, 7, 0.05), (9, 2, 0.1)]
    graph(engine_con, 20, edges)
    register(engine_con, *path_rules(REAL, "sum", "1.0", lambda v, w: op("*", v, w), member="score"))
    evaluate(engine_con)
    got = dict(engine_con.execute("SELECT id, score FROM node WHERE score IS NOT NULL").fetchall())
    expected = real_scores(edges, 20)
    assert got.keys() == expected.keys()
    for k, v in expected.items():
        assert got[k] == pytest.approx(v, rel=1e-4), k


def test_closure_over_a_hierarchy_with_qualified_ends(engine_con):
    # Employees and contractors number their keys apart: the bridges hold "<Concept>:<key>".
    engine_con.execute("""
    CREATE TABLE worker (id BIGINT PRIMARY KEY);
    CREATE TABLE employee (id BIGINT PRIMARY KEY);
    CREATE TABLE contractor (id BIGINT PRIMARY KEY);
    INSERT INTO employee SELECT * FROM range(1, 6);
    INSERT INTO contractor SELECT * FROM range(1, 4);
    CREATE TABLE reports (source_id VARCHAR, target_id VARCHAR, PRIMARY KEY (source_id, target_id));
    INSERT INTO reports VALUES ('Employee:1', 'Contractor:1'), ('Contractor:1', 'Employee:2'),
      ('Employee:2', 'Employee:3'), ('Employee:3', 'Contractor:1'), ('Contractor:2', 'Employee:9'),
      ('Contractor:3', 'Contractor:3');
    CREATE TABLE chain (source_id VARCHAR, target_id VARCHAR, PRIMARY KEY (source_id, target_id));
    SELECT vesk_register_concept(a, lower(a), 'id', b) FROM (VALUES ('Worker', ''), ('Employee', 'Worker'),
      ('Contractor', 'Worker')) t(a, b);
    SELECT vesk_register_property(a, 'id', 'id') FROM (VALUES ('Worker'), ('Employee'), ('Contractor')) t(a);
    SELECT vesk_register_relationship('Worker', a, 'Worker', b) FROM (VALUES
      ('reports', 'JT:reports:source_id:target_id@qq'), ('chain', 'JT:chain:source_id:target_id@qq')) t(a, b);
    """)
    w = src("x", "Worker") + src("y", "Worker") + src("z", "Worker")
    register(engine_con, rule("first", link("chain", "x", "y"), query(link("reports", "x", "y"), w)),
             rule("next", link("chain", "x", "z"), query(link("chain", "x", "y") + link("reports", "y", "z"), w)))
    evaluate(engine_con)
    # Employee 9 is no entity: the report to it links nothing.
    edges = [tuple(r) + (1.0,) for r in engine_con.execute("SELECT * FROM reports WHERE target_id <> 'Employee:9'")
             .fetchall()]
    assert pairs(engine_con, "chain") == reach(edges)


def register_keys(con, *tables):
    for table in tables:
        for column in ("source_id", "target_id"):
            con.execute(f"SELECT vesk_register_fk('{table}', '{column}', 'node', 'id', (SELECT count(*) FROM {table} "
                        f"WHERE {column} NOT IN (SELECT id FROM node)), true)")


@pytest.mark.parametrize("step", [LINEAR, SQUARE], ids=["linear", "non-linear"])
def test_bridge_keys_leave_out_the_entity_joins_with_the_same_closure(engine_con, step):
    # Each end a foreign key holds is read from the bridge itself, the last iteration's rows too.
    edges = random_edges(4, 30, 45) + [(7, 7, 1.0)]
    graph(engine_con, 30, sorted(set(edges)))
    register_keys(engine_con, "edge", "path")
    register(engine_con, EXIT, step)
    script = evaluate(engine_con)
    assert pairs(engine_con, "path") == reach(edges)
    assert not any('"node" AS' in sql for sql, kind in script if "WITH RECURSIVE" in sql)


def test_bridge_keys_give_the_same_distances(engine_con):
    edges = random_edges(6, 25, 60, weights=(1.0, 9.0))
    graph(engine_con, 25, edges)
    register_keys(engine_con, "edge")
    register(engine_con, *path_rules(TROPICAL, "min", "0.0", lambda v, w: op("+", v, w)))
    evaluate(engine_con)
    expected = relax(edges, min, lambda a, w: a + w, 0.0)
    got = dict(engine_con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall())
    assert got.keys() == expected.keys()
    assert all(math.isclose(got[k], expected[k]) for k in expected)


def test_an_end_without_a_key_keeps_its_entity_join(engine_con):
    # Node 40 is no entity: without a foreign key on the bridge, its edges derive nothing.
    edges = [(1, 2, 1.0), (2, 40, 1.0), (40, 3, 1.0)]
    graph(engine_con, 30, edges)
    register_keys(engine_con, "path")
    register(engine_con, EXIT, LINEAR)
    evaluate(engine_con)
    assert pairs(engine_con, "path") == {(1, 2)}


def parity_rules():
    """Shortest paths from node 1 by the parity of their length: score holds the even ones, dist the
    odd ones, each step reading the other member, so both recurse together under one key each."""
    start = rule("even_start", eq(col("score", "x"), num("0.0")), query(eq(col("id", "x"), num(1)), src("x", "Node")),
                 TROPICAL)
    odd = rule("odd_step", eq(col("dist", "y"), agg("min", op("+", col("score", "x"), link_value("edge", "x", "y")))),
               query(link("edge", "x", "y"), XY), TROPICAL)
    even = rule("even_step", eq(col("score", "y"), agg("min", op("+", col("dist", "x"), link_value("edge", "x", "y")))),
                query(link("edge", "x", "y"), XY), TROPICAL)
    return [start, odd, even]


def parity_paths(edges):
    best = {(1, 0): 0.0}
    while True:
        moved = False
        for a, b, w in edges:
            for parity in (0, 1):
                if (a, parity) in best:
                    value, at = best[(a, parity)] + w, (b, 1 - parity)
                    if at not in best or value < best[at]:
                        best[at], moved = value, True
        if not moved:
            return best


@pytest.mark.parametrize("seed", [3, 8])
def test_two_members_recursing_together_under_min_match_relaxation(engine_con, seed):
    edges = random_edges(seed, 20, 45, weights=(1.0, 9.0))
    graph(engine_con, 20, edges)
    register(engine_con, *parity_rules())
    evaluate(engine_con)
    best = parity_paths(edges)
    got = engine_con.execute("SELECT id, score, dist FROM node").fetchall()
    assert {(i, 0): s for i, s, _ in got if s is not None} == pytest.approx({k: v for k, v in best.items() if k[1] == 0})
    assert {(i, 1): d for i, _, d in got if d is not None} == pytest.approx({k: v for k, v in best.items() if k[1] == 1})


def test_a_cycle_improving_two_members_together_is_refused_and_writes_nothing(engine_con):
    # 2 -> 3 -> 2 costs -2 round: both parities improve at every turn, each member a key per node.
    graph(engine_con, 5, [(1, 2, 1.0), (2, 3, -1.0), (3, 2, -1.0), (3, 4, 1.0)])
    register(engine_con, *parity_rules())
    with pytest.raises(duckdb.InvalidInputException,
                       match=r"Node\.(dist|score) under semiring 'tropical' still improves after (\d+) iterations"):
        evaluate(engine_con)
    assert engine_con.execute("SELECT count(*) FROM node WHERE dist IS NOT NULL OR score IS NOT NULL").fetchone() == (0,)


# Weights never negative let a MIN run end by itself; a negative one, even off any cycle, keeps the
# run's limits. Each case: the edges and how a step extends a distance.
MIN_PATHS = {
    "non-negative-weights-round-cycles": (random_edges(5, 20, 50, weights=(0.0, 9.0)), link_value),
    "negative-weights-without-a-cycle": ([(a, b, w) for a, b, w in random_edges(6, 20, 80, weights=(-5.0, 5.0))
                                          if a < b], link_value),
    "hops-round-cycles": (random_edges(7, 20, 50), lambda *_: num(1)),
}


@pytest.mark.parametrize("case", sorted(MIN_PATHS))
def test_min_paths_match_relaxation_whatever_the_weights(engine_con, case):
    edges, step = MIN_PATHS[case]
    edges = edges + [(1, 2, 1.0)] if (1, 2) not in {(a, b) for a, b, _ in edges} else edges
    graph(engine_con, 20, edges)
    register(engine_con, *path_rules(TROPICAL, "min", "0.0", lambda v, w: op("+", v, step("edge", "x", "y"))))
    evaluate(engine_con)
    weight = {(a, b): w for a, b, w in edges} if step is link_value else {(a, b): 1.0 for a, b, _ in edges}
    expected = relax([(a, b, weight[(a, b)]) for a, b, _ in edges], min, lambda a, w: a + w, 0.0)
    got = dict(engine_con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall())
    assert got == pytest.approx(expected)


def test_a_negative_cycle_made_after_the_statements_is_still_refused(engine_con):
    # Whether a cycle can improve a value is a matter of the rows when the statements run.
    graph(engine_con, 5, [(1, 2, 1.0), (2, 3, 1.0), (3, 2, 1.0), (3, 4, 1.0)])
    register(engine_con, *path_rules(TROPICAL, "min", "0.0", lambda v, w: op("+", v, w)))
    script = statements(engine_con)
    engine_con.execute("UPDATE edge SET weight = -3.0 WHERE source_id = 3 AND target_id = 2")
    with pytest.raises(duckdb.InvalidInputException, match=r"Node\.dist under semiring 'tropical' still improves"):
        run_script(engine_con, script)
    assert engine_con.execute("SELECT count(*) FROM node WHERE dist IS NOT NULL").fetchone() == (0,)


def test_a_min_run_without_limits_past_the_row_limit_is_refused(engine_con):
    graph(engine_con, 10, [(n, n + 1, 1.0) for n in range(1, 10)])
    engine_con.execute("SET vesk_datalog_max_rows = 4")
    register(engine_con, *path_rules(TROPICAL, "min", "0.0", lambda v, w: op("+", v, w)))
    with pytest.raises(duckdb.InvalidInputException, match=r"datalog rules derive more than 4 rows"):
        evaluate(engine_con)
    assert engine_con.execute("SELECT count(*) FROM node WHERE dist IS NOT NULL").fetchone() == (0,)


ROADS = """
CREATE TABLE road (rid BIGINT PRIMARY KEY, frm_id BIGINT NOT NULL, dst_id BIGINT NOT NULL, w DOUBLE);
SELECT vesk_register_concept('Road', 'road', 'rid', '');
SELECT vesk_register_property('Road', a, a) FROM (VALUES ('rid'), ('w')) t(a);
SELECT vesk_register_relationship('Road', a, 'Node', b) FROM (VALUES ('frm', 'FK:frm_id'), ('dst', 'FK:dst_id')) t(a, b);
SELECT vesk_register_fk('road', c, 'node', 'id', 0, true) FROM (VALUES ('frm_id'), ('dst_id')) t(c);
"""


def test_roads_keyed_to_their_ends_give_distances_without_joining_the_ends(engine_con):
    # The step reads x's distance by the road's own key: x, fixed by it, is never joined.
    edges = random_edges(9, 20, 50, weights=(1.0, 9.0)) + [(1, 2, 1.0)]
    graph(engine_con, 20, edges[:1])
    engine_con.execute(ROADS)
    engine_con.executemany("INSERT INTO road VALUES (?, ?, ?, ?)", [[i, a, b, w] for i, (a, b, w) in enumerate(edges)])
    sources = src("r", "Road") + XY
    step = rule("step", eq(col("dist", "y"), agg("min", op("+", col("dist", "x"), col("w", "r")))),
                query(eq(col("frm", "r"), src("x", "Node")) + eq(col("dst", "r"), src("y", "Node")), sources), TROPICAL)
    register(engine_con, path_rules(TROPICAL, "min", "0.0", lambda v, w: op("+", v, w))[0], step)
    script = evaluate(engine_con)
    recursion = next(sql for sql, _ in script if "WITH RECURSIVE" in sql)
    assert recursion.count('"node" AS "x"') == recursion.count('"node" AS "x" WHERE ("x"."id" = 1)')
    best = {}
    for a, b, w in edges:
        best[(a, b)] = min(w, best.get((a, b), math.inf))
    expected = relax([(a, b, w) for (a, b), w in best.items()], min, lambda a, w: a + w, 0.0)
    got = dict(engine_con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall())
    assert got == pytest.approx(expected)
