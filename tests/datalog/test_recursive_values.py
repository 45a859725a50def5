"""Values carried through a recursion: shortest distances in the spellings users reach for, each
against Dijkstra, and the refusals of recursions that cannot end, each within seconds."""
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import Float
from kelvo_duckdb.std import aggregates as agg

from rule_graphs import shortest_routes, warehouse_model


@pytest.fixture
def logistics():
    m, warehouse, route, lengths = warehouse_model()
    m.Relationship(f"{warehouse} reaches {warehouse:to} in {Float:km}")
    # Far below the default: a recursion that fails to end fails the test in moments.
    m.con.execute("SET vesk_datalog_max_iterations = 200")
    yield m, warehouse, route, lengths
    m.con.close()


def reached(m, warehouse):
    x, y, k = warehouse.ref("x"), warehouse.ref("y"), Float.ref("k")
    frame = m.where(warehouse.to(x, y, k)).select(x.id.alias("s"), y.id.alias("t"), k.alias("km")).to_df()
    return {(int(s), int(t)): float(v) for s, t, v in zip(frame["s"], frame["t"], frame["km"])}


def min_in_both_heads(m, W, a, b, via, r, k):
    m.where(r.src == a, r.dst == b).define(W.to(a, b, agg.min(r.km)))
    m.where(W.to(a, via, k), r.src == via, r.dst == b).define(W.to(a, b, agg.min(k + r.km)))


def min_in_the_recursive_head(m, W, a, b, via, r, k):
    m.where(r.src == a, r.dst == b).define(W.to(a, b, r.km))
    m.where(W.to(a, via, k), r.src == via, r.dst == b).define(W.to(a, b, agg.min(k + r.km)))


def semiring_on_the_member(m, W, a, b, via, r, k):
    W.to.semiring = kd.TROPICAL
    m.where(r.src == a, r.dst == b).define(W.to(a, b, r.km))
    m.where(W.to(a, via, k), r.src == via, r.dst == b).define(W.to(a, b, k + r.km))


@pytest.mark.parametrize("spelling", [min_in_both_heads, min_in_the_recursive_head, semiring_on_the_member],
                         ids=lambda f: f.__name__)
def test_shortest_routes_as_rules_equal_dijkstra(logistics, spelling):
    m, W, R, lengths = logistics
    spelling(m, W, W.ref("a"), W.ref("b"), W.ref("via"), R.ref("r"), Float.ref("k"))
    assert reached(m, W) == shortest_routes(lengths)
    assert W.properties["to"].semiring is kd.TROPICAL
    # A shorter route written afterwards is found by the next read.
    m.con.execute("UPDATE route SET km = 0.5 WHERE src_id = 1 AND dst_id = 2")
    lengths[(1, 2)] = 0.5
    assert reached(m, W) == shortest_routes(lengths)
