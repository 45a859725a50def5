"""Procedure loops: traced once, replayed as a do-while until a recorded condition holds; the
breadth-first pattern against a brute-force search over graphs of several shapes."""

from collections import deque

import pytest

import kelvo_duckdb.procedural as procedural
from kelvo_duckdb import types as T


def rows(model, sql):
    return model.con.execute(sql).fetchall()


GRAPHS = {
    "chain": (5, [(0, 1), (1, 2), (2, 3), (3, 4)]),
    "cycle": (4, [(0, 1), (1, 2), (2, 3), (3, 0)]),
    "two-components": (6, [(0, 1), (1, 2), (3, 4), (4, 5)]),
    "diamond": (5, [(0, 1), (0, 2), (1, 3), (2, 3), (3, 4)]),
    "no-edges": (3, []),
}


def brute_force_bfs(n, edges, start=0):
    dist, todo = {start: 0}, deque([start])
    while todo:
        a = todo.popleft()
        for x, y in edges:
            if x == a and y not in dist:
                dist[y] = dist[a] + 1
                todo.append(y)
    return [(i, dist.get(i)) for i in range(n)]


def bfs(model, node, edge):
    a, b = node.ref(), node.ref()
    with model.procedure(node.dist) as p:
        frontier = model.Relationship(f"{node} is in frontier")
        step = model.Property(f"has {T.Integer:step}")
        p.assign(step(0))
        p.assign(node.dist(0), node.id == 0)
        p.assign(frontier(node, True), node.id == 0)
        with p.loop():
            p.assign(step(step + 1))
            p.with_arity(1).upsert(b.dist(step), frontier(a), edge(a, b), b.dist == None)  # noqa: E711
            p.assign(frontier(b, True), b.dist == step)
            p.break_if(frontier(node), empty=True)
    return rows(model, "SELECT step FROM _procsingleton")[0][0]


@pytest.mark.parametrize("shape", list(GRAPHS))
def test_breadth_first_distances(model, shape):
    n, edges = GRAPHS[shape]
    node = model.Concept("Node", identify_by={"id": T.Integer})
    edge = model.Relationship(f"{node} links to {node:dst}")
    model.Property(f"{node} has {T.Integer:dist}")
    model.where().define(*[node.new(id=i) for i in range(n)])
    if edges:
        model.where().define(*[edge(node.lookup(id=x), node.lookup(id=y)) for x, y in edges])
    steps = bfs(model, node, edge)
    expected = brute_force_bfs(n, edges)
    assert rows(model, "SELECT id, dist FROM node ORDER BY id") == expected
    # one iteration per level, and the last finds no new node
    assert steps == max(d for _, d in expected if d is not None) + 1
    assert rows(model, "SELECT count(*) FROM duckdb_tables() WHERE temporary") == [(0,)]


@pytest.fixture
def counter(model):
    with model.procedure() as p:
        it = model.Property(f"has {T.Integer:it}")
        after = model.Property(f"has {T.Integer:after}")
        p.assign(it(0))
    return p, it, after


def value(model, column):
    return rows(model, f"SELECT {column} FROM _procsingleton")[0][0]


def test_counting_and_a_statement_after_the_break_runs_in_the_last_iteration(model, counter):
    p, it, after = counter
    with p.loop() as loop:
        p.assign(it(it + 1))
        p.break_if(it >= 4)
        p.assign(after(it * 10))
    assert value(model, "it") == 4 and value(model, "after") == 40
    assert len(loop.break_conditions) == 1 and loop.break_conditions[0][1] is False
    assert loop.break_conditions[0][0].startswith('SELECT EXISTS (SELECT 1 AS "one" FROM ')


def test_a_condition_that_holds_at_once_still_runs_the_body_once(model, counter):
    p, it, _ = counter
    with p.loop():
        p.assign(it(it + 1))
        p.break_if(it >= 0)
    assert value(model, "it") == 1


def test_the_first_condition_that_holds_ends_the_loop(model, counter):
    p, it, _ = counter
    gone = model.Concept("Gone", identify_by={"id": T.Integer})
    with p.loop():
        p.assign(it(it + 1))
        p.raw_sql("DROP TABLE IF EXISTS gone")
        p.break_if(it >= 1)
        p.break_if(gone.id > 0)  # reads the table the body dropped: testing it would fail
    assert value(model, "it") == 1


def test_a_lowered_limit_is_read_when_driving_starts(model, counter, monkeypatch):
    p, it, _ = counter
    monkeypatch.setattr(procedural, "MAX_LOOP_ITERATIONS", 7)
    with pytest.raises(RuntimeError, match=r"^Loop did not converge within 7 iterations -- check the "
                                           r"break_if\(...\) condition\(s\)\.$"):
        with p.loop():
            p.assign(it(it + 1))
            p.break_if(it < 0)
    assert value(model, "it") == 7
    assert rows(model, "SELECT count(*) FROM duckdb_tables() WHERE temporary") == [(0,)]


def test_loop_refusals(model, counter):
    p, it, _ = counter
    with pytest.raises(ValueError, match=r"^p.break_if\(...\) may only be called inside a `with p.loop\(\):` "
                                         r"block\.$"):
        p.break_if(it > 0)
    with pytest.raises(ValueError, match=r"^`with p.loop\(\):` body recorded no p.break_if\(...\) condition -- it "
                                         r"would never terminate\.$"):
        with p.loop():
            p.assign(it(it + 1))
    assert value(model, "it") == 0 and p._active_loop is None
    with p.loop():
        with pytest.raises(ValueError, match=r"^Nested `with p.loop\(\):` blocks are not supported"):
            with p.loop():
                pass
        p.assign(it(it + 1))
        p.break_if(it >= 3)
    assert value(model, "it") == 3


def test_a_body_that_raises_runs_nothing(model, counter):
    p, it, _ = counter
    with pytest.raises(KeyError):
        with p.loop():
            p.assign(it(it + 1))
            p.break_if(it >= 3)
            raise KeyError("stop")
    assert value(model, "it") == 0 and p._active_loop is None


def test_a_refused_iteration_is_taken_back_and_earlier_ones_stay(model):
    node = model.Concept("Node", identify_by={"id": T.Integer})
    model.Property(f"{node} has {T.Integer:v}")
    model.where().define(node.new(id=1, v=0), node.new(id=2, v=0))
    a, b = node.ref(), node.ref()
    with model.procedure(node.v) as p:
        with pytest.raises(ValueError, match="two different values"):
            with p.loop():
                p.assign(a.v(a.v + 1))
                # in the third iteration node 1 is given both 5 and 4
                p.with_arity(1).upsert(a.v(b.v + 1), a.id == 1, b.v >= 2)
                p.break_if(a.v > 100)
    assert rows(model, "SELECT id, v FROM node ORDER BY id") == [(1, 3), (2, 2)]
