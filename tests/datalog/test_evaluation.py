"""Rules written in the modelling language and evaluated by the engine on real DuckDB, each answer
against one worked out in the test: recursion over graphs with cycles, semirings, aggregates and
negation, facts, data changes and the caller's transaction."""
import heapq
import random

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.compiler import datalog_compiler as dc
from kelvo_duckdb.std import aggregates as agg

from rule_graphs import Graph, closure, random_graph, road_model


def define_closure(g):
    m, x, y, z = g.model, g.x, g.y, g.z
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.reach(y), y.edge(z)).define(x.reach(z))


def define_same_generation(g):
    # edge(child, parent): children of one parent, then children of parents of one generation.
    m, x, y, z, w = g.model, g.x, g.y, g.z, g.w
    m.where(x.edge(z), y.edge(z)).define(x.same(y))
    m.where(x.edge(z), z.same(w), y.edge(w)).define(x.same(y))


def define_parity(g):
    m, x, y, z = g.model, g.x, g.y, g.z
    m.where(x.edge(y)).define(x.odd(y))
    m.where(x.odd(y), y.edge(z)).define(x.even(z))
    m.where(x.even(y), y.edge(z)).define(x.odd(z))


def same_generation(edges):
    same = {(a, b) for a, p in edges for b, q in edges if p == q}
    while True:
        more = {(a, b) for a, p in edges for b, q in edges if (p, q) in same} - same
        if not more:
            return same
        same |= more


def parity(edges, odd):
    walks = {(a, b, 1) for a, b in edges}
    while True:
        more = {(a, d, 1 - k) for a, b, k in walks for c, d in edges if b == c} - walks
        if not more:
            return {(a, b) for a, b, k in walks if k == (1 if odd else 0)}
        walks |= more


WORKLOADS = {
    "closure": (define_closure, {"reach": closure}),
    "same-generation": (define_same_generation, {"same": same_generation}),
    "even-odd": (define_parity, {"odd": lambda e: parity(e, True), "even": lambda e: parity(e, False)}),
}


@pytest.mark.parametrize("workload", sorted(WORKLOADS))
@pytest.mark.parametrize("seed", [1, 2])
def test_recursion_over_graphs_with_cycles_equals_brute_force(graph, workload, seed):
    rng = random.Random(seed)
    define, answers = WORKLOADS[workload]
    edges = random_graph(rng, 9, 14) + [(3, 3)]
    graph.load(range(1, 12), edges)
    define(graph)
    for name, answer in answers.items():
        assert graph.pairs(name) == answer(set(edges))
    # Base facts change through the model's connection: the next query sees the new answer.
    added = [(10, 1), (rng.randint(1, 9), 11)]
    dropped = edges[: 4]
    con = graph.model.con
    con.execute(f"INSERT INTO {graph.bridge('edge')} VALUES (?, ?), (?, ?)", [v for e in added for v in e])
    for s, t in dropped:
        con.execute(f"DELETE FROM {graph.bridge('edge')} WHERE source_id = ? AND target_id = ?", [s, t])
    now = (set(edges) | set(added)) - set(dropped)
    for name, answer in answers.items():
        assert graph.pairs(name) == answer(now)


def test_rows_a_user_stored_in_a_derived_bridge_survive(graph):
    graph.load(range(1, 5), [(1, 2), (2, 3)])
    graph.model.con.execute(f"INSERT INTO {graph.bridge('reach')} VALUES (4, 1)")
    define_closure(graph)
    # A stored fact is a fact the recursion starts from.
    assert graph.pairs("reach") == {(1, 2), (2, 3), (1, 3), (4, 1), (4, 2), (4, 3)}
    graph.model.con.execute(f"DELETE FROM {graph.bridge('edge')} WHERE source_id = 2")
    assert graph.pairs("reach") == {(1, 2), (4, 1), (4, 2)}


# Required ends give never-unknown foreign keys: the body reads the towns' identities from the road.
@pytest.fixture(params=[False, True], ids=["ends optional", "ends required"])
def roads(request):
    m, town, road = road_model(request.param)
    a, b, r = town.ref("a"), town.ref("b"), road.ref("r")
    m.where(a.id == 1).define(a.dist(0.0))
    m.where(r.frm == a, r.dst == b).define(b.dist(agg.min(a.dist + r.w)))
    yield m, town
    m.con.close()


def dijkstra(roads, start):
    best, heap = {start: 0.0}, [(0.0, start)]
    while heap:
        d, u = heapq.heappop(heap)
        if d > best[u]:
            continue
        for s, t, w in roads:
            if s == u and d + w < best.get(t, float("inf")):
                best[t] = d + w
                heapq.heappush(heap, (d + w, t))
    return best


def test_shortest_distances_are_tropical_and_equal_dijkstra(roads):
    m, town = roads
    rng = random.Random(7)
    ways = sorted({(rng.randint(1, 12), rng.randint(1, 12)): float(rng.randint(1, 20)) for _ in range(40)}.items())
    m.con.execute("INSERT INTO town (id) SELECT range FROM range(1, 13)")
    for i, ((s, t), w) in enumerate(ways):
        m.con.execute("INSERT INTO road VALUES (?, ?, ?, ?, NULL)", [i, s, t, w])
    n = town.ref("n")
    frame = m.where(n.dist >= 0).select(n.id, n.dist).to_df()
    assert dict(zip(frame["id"], frame["dist"])) == dijkstra([(s, t, w) for (s, t), w in ways], 1)
    assert town.properties["dist"].semiring is dc.TROPICAL


def test_a_negative_weight_is_refused_before_evaluation(roads):
    m, town = roads
    m.con.execute("INSERT INTO town (id) VALUES (1), (2)")
    m.con.execute("INSERT INTO road VALUES (1, 1, 2, 3.0, NULL), (2, 2, 1, -1.5, NULL)")
    with pytest.raises(ValueError) as raised:
        m.flush_and_evaluate()
    assert str(raised.value) == (
        "Monotonicity violation: Tropical semiring requires non-negative weights (to guarantee adding an edge never "
        "decreases path cost). Found negative value -1.5 in 'road.w'.")
    assert m.datalog_dirty is True


def test_a_negative_weight_written_after_an_evaluation_is_refused_at_the_next(roads):
    m, town = roads
    m.con.execute("INSERT INTO town (id) VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO road VALUES (1, 1, 2, 3.0, NULL), (2, 2, 3, 1.0, NULL)")
    n = town.ref("n")
    frame = m.where(n.dist >= 0).select(n.id, n.dist).to_df()
    assert dict(zip(frame["id"], frame["dist"])) == {1: 0.0, 2: 3.0, 3: 4.0}
    m.con.execute("UPDATE road SET w = -2.0 WHERE rid = 2")
    with pytest.raises(ValueError, match="Found negative value -2.0 in 'road.w'"):
        m.flush_and_evaluate()
    assert m.datalog_dirty is True


def test_a_sum_per_key_equals_pandas():
    m = Model("orders")
    customer = m.Concept("Customer", identify_by={"id": Integer})
    m.Property(f"{customer} has {Float:total}")
    order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{order} placed by {customer:cust}")
    m.Property(f"{order} has {Float:amount}")
    rng = random.Random(3)
    m.con.execute("INSERT INTO customer (id) SELECT range FROM range(1, 8)")
    rows = [(i, rng.randint(1, 6), float(rng.randint(1, 50))) for i in range(40)]
    for row in rows:
        m.con.execute('INSERT INTO "order" VALUES (?, ?, ?)', list(row))
    c, o = customer.ref("c"), order.ref("o")
    m.where(o.cust == c).define(c.total(agg.sum(o.amount).per(c)))
    k = customer.ref("k")
    frame = m.where(k.total > 0).select(k.id, k.total).to_df()
    expected = pd.DataFrame(rows, columns=["oid", "cust", "amount"]).groupby("cust")["amount"].sum()
    assert dict(zip(frame["id"], frame["total"])) == expected.to_dict()
    m.con.close()


def test_stratified_negation_equals_brute_force(graph):
    rng = random.Random(5)
    edges = set(random_graph(rng, 7, 9))
    graph.load(range(1, 8), sorted(edges))
    define_closure(graph)
    graph.model.where(agg.not_exists(graph.x.reach(graph.y))).define(graph.x.cut(graph.y))
    everything = {(a, b) for a in range(1, 8) for b in range(1, 8)}
    assert graph.pairs("cut") == everything - closure(edges)


def test_negation_through_recursion_raises_the_engines_refusal(graph):
    graph.load(range(1, 4), [(1, 2), (2, 3)])
    x, y = graph.x, graph.y
    graph.model.where(x.edge(y), agg.not_exists(y.cut(x))).define(x.cut(y))
    graph.model.datalog_rules[-1].name = "cutter"
    with pytest.raises(ValueError) as raised:
        graph.model.flush_and_evaluate()
    assert str(raised.value) == ("Binder Error: vesk: datalog rules are not stratifiable: rule 'cutter' reads Node.cut negated "
                                 "inside its own recursive group")


def test_facts_of_define_facts_come_back_after_a_delete(graph):
    node = graph.Node
    graph.load(range(1, 5), [(1, 2)])
    define_closure(graph)
    graph.model.define_facts(node.lookup(id=3).reach(node.lookup(id=4)), node.lookup(id=4).reach(node.lookup(id=1)))
    assert len(graph.model.datalog_rules) == 4 and graph.model.datalog_dirty is True
    assert all(rule.query.filters == [] for rule in graph.model.datalog_rules[2:])
    derived = {(1, 2), (3, 4), (4, 1), (4, 2)}
    assert graph.pairs("reach") == derived
    graph.model.con.execute(f"DELETE FROM {graph.bridge('reach')}")
    assert graph.model.datalog_dirty is True and graph.pairs("reach") == derived


def test_inside_the_callers_transaction(graph):
    graph.load(range(1, 5), [(1, 2), (2, 3)])
    define_closure(graph)
    assert graph.pairs("reach") == {(1, 2), (2, 3), (1, 3)}
    con = graph.model.con
    owned = '"__vesk_derived__T:' + graph.bridge("reach") + '"'
    before = {t: set(con.execute(f"SELECT * FROM {t}").fetchall()) for t in (graph.bridge("reach"), owned)}
    con.execute("BEGIN")
    con.execute(f"INSERT INTO {graph.bridge('edge')} VALUES (3, 4)")
    assert graph.pairs("reach") == {(1, 2), (2, 3), (1, 3), (3, 4), (2, 4), (1, 4)}
    con.execute("ROLLBACK")
    assert {t: set(con.execute(f"SELECT * FROM {t}").fetchall()) for t in before} == before
    assert graph.pairs("reach") == {(1, 2), (2, 3), (1, 3)}


@pytest.mark.parametrize("callers", [False, True])
def test_a_failed_evaluation_writes_nothing(graph, callers):
    m, x, y = graph.model, graph.x, graph.y
    m.Property(f"{graph.Node} has {Integer:total}")
    graph.load(range(1, 4), [(1, 2)])
    define_closure(graph)
    m.where(x.edge(y)).define(x.total(x.id + 9223372036854775807))  # fails as it runs: past BIGINT's range
    if callers:
        m.con.execute("BEGIN")
    with pytest.raises(ValueError) as raised:
        m.flush_and_evaluate()
    if callers:
        assert "vesk: the evaluation of the Datalog rules failed inside the caller's open transaction" in str(
            raised.value)
        with pytest.raises(duckdb.TransactionException, match="aborted"):
            m.con._con.execute("SELECT 1")
        m.con.execute("ROLLBACK")
    assert graph.stored("reach") == set() and m.datalog_dirty is True
    assert m.con._con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__vesk%'").fetchone() == (0,)


def negation_through_recursion(g):
    x, y = g.x, g.y
    g.model.where(x.edge(y), agg.not_exists(y.cut(x))).define(x.cut(y))
    return "not stratifiable: rule .* reads Node.cut negated inside its own recursive group"


def two_values(g):
    x, y = g.x, g.y
    g.model.where(x.edge(y)).define(x.dist(y.id * 1.0))
    return r"datalog rules give Node\.dist two values for 1"


def counting_round_a_cycle(g):
    x, y = g.x, g.y
    g.model.where(x.id == 1).define(x.dist(1.0))
    g.model.where(x.edge(y)).define(y.dist(agg.sum(x.dist + 0.0)))
    return r"Node\.dist under semiring 'counting' still grows after \d+ iterations"


def past_the_row_limit(g):
    define_closure(g)
    g.model.con.execute("SET vesk_datalog_max_rows = 2")
    return r"datalog rules derive more than 2 rows \(vesk_datalog_max_rows\)"


REFUSALS = {"negation-through-recursion": negation_through_recursion, "two-values": two_values,
            "counting-round-a-cycle": counting_round_a_cycle, "past-the-row-limit": past_the_row_limit}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_a_refusal_inside_the_callers_transaction_keeps_its_rows(graph, case):
    m, con = graph.model, graph.model.con
    graph.load(range(1, 4), [(1, 2), (2, 3), (3, 1), (1, 3)])
    con.execute("CREATE TABLE kept (i INTEGER)")
    message = REFUSALS[case](graph)
    con.execute("BEGIN")
    con.execute("INSERT INTO kept VALUES (1)")
    with pytest.raises(ValueError, match=message):
        m.flush_and_evaluate()
    assert m.datalog_dirty is True
    con.execute("INSERT INTO kept VALUES (2)")
    con.execute("COMMIT")
    assert con._con.execute("SELECT i FROM kept ORDER BY i").fetchall() == [(1,), (2,)]


def test_a_link_as_an_equality_and_as_a_call_run_the_same_statements(graph):
    graph.load(range(1, 6), [(1, 2), (2, 3), (3, 1), (4, 5)])
    m, x, y, z = graph.model, graph.x, graph.y, graph.z
    scripts = []
    for spelling in ("call", "equality"):
        m.datalog_rules.clear()
        if spelling == "call":
            define_closure(graph)
        else:
            m.where(x.edge == y).define(x.reach(y))
            m.where(x.reach == y, y.edge == z).define(x.reach(z))
        assert graph.pairs("reach") == closure({(1, 2), (2, 3), (3, 1), (4, 5)})
        script = m.con._con.execute("SELECT vesk_evaluate_datalog_rules()").fetchone()[0]
        scripts.append([item["statement"] for item in script])
    assert scripts[0] == scripts[1]


@pytest.mark.parametrize("flipped", [False, True], ids=["mark == end", "end == mark"])
@pytest.mark.parametrize("side", ["source", "target"])
def test_a_link_end_compared_by_identity_is_read_from_the_bridge(side, flipped):
    # A body of a link and an equality of one end's identity to another concept's, as Magic Sets
    # writes it: the bridge's end column compares in the end's place, so the rule joins the bridge
    # and the other concept only, and derives what a join through the end's own table derives.
    g = Graph(derived=("tagged",))
    m, x, y = g.model, g.x, g.y
    mark = m.Concept("Mark", identify_by={"id": Integer})
    k = mark.ref("k")
    edges = [(1, 2), (2, 3), (3, 4), (5, 6), (6, 1), (2, 5)]
    g.load(range(1, 7), edges)
    m.con.execute("INSERT INTO mark (id) VALUES (2), (5), (9)")
    end = x if side == "source" else y
    m.where(x.edge(y), (end.id == k.id) if flipped else (k.id == end.id)).define(x.tagged(y))
    assert g.pairs("tagged") == {(s, t) for s, t in edges if (s if side == "source" else t) in {2, 5, 9}}
    (probe,) = m.con.execute("SELECT vesk_datalog_rule_probe(rule_name, rule_text) FROM vesk_datalog_rules()").fetchone()
    assert '"node" AS' not in probe and '"mark" AS "k"' in probe
    g.model.con.close()
