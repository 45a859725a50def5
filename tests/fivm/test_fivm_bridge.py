"""The bridge that hands self-recursive relations to the engine's incremental views: which relations
qualify, the rule-body SQL and its redirect, and the bridged relations against brute force and the
engine's own rules across a stream of writes."""
import heapq
import random
import re

import pytest

import kelvo_duckdb.compiler.datalog_fivm_bridge as br
from kelvo_duckdb import Float, Integer, JoinTable, Model
from kelvo_duckdb.compiler.datalog_semiring import REAL, TROPICAL, VITERBI
from kelvo_duckdb.std import aggregates as agg


def closure(pairs):
    reach = set(pairs)
    while True:
        more = {(a, d) for a, b in reach for c, d in pairs if b == c} - reach
        if not more:
            return reach
        reach |= more


class Graph:
    def __init__(self, bridge=True):
        self.m = Model("bridge")
        self.node = self.m.Concept("Node", identify_by={"id": Integer})
        for name in ("edge", "reach", "cut", "odd", "even"):
            self.m.Relationship(f"{self.node} relates to {self.node:{name}}")
        self.m.enable_fivm_bridge = bridge
        self.x, self.y, self.z = (self.node.ref(a) for a in "xyz")

    def closure_rules(self):
        x, y, z = self.x, self.y, self.z
        self.m.where(x.edge(y)).define(x.reach(y))
        self.m.where(x.reach(y), y.edge(z)).define(x.reach(z))

    def eligible(self):
        return sorted(member.name for member in br.get_fivm_eligible_relations(self.m))

    def pairs(self):
        a, b = self.node.ref("a"), self.node.ref("b")
        frame = self.m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
        return {(int(s), int(t)) for s, t in zip(frame["s"], frame["t"])}

    def edges(self):
        return set(self.m.con._con.execute("SELECT * FROM rel_node_edge_node").fetchall())


def second_reader(g):
    g.closure_rules()
    g.m.where(g.x.reach(g.y), g.y.reach(g.z)).define(g.x.reach(g.z))


def negated_read(g):
    g.closure_rules()
    g.m.where(g.x.edge(g.y), agg.not_exists(g.y.reach(g.x))).define(g.x.cut(g.y))


def mutual(g):
    x, y, z = g.x, g.y, g.z
    g.m.where(x.edge(y)).define(x.odd(y))
    g.m.where(x.odd(y), y.edge(z)).define(x.even(z))
    g.m.where(x.even(y), y.edge(z)).define(x.odd(z))


def unread(g):
    g.m.where(g.x.edge(g.y)).define(g.x.reach(g.y))


@pytest.mark.parametrize("bridge, define, eligible", [
    (False, Graph.closure_rules, []),
    (True, lambda g: None, []),
    (True, Graph.closure_rules, ["reach"]),
    (True, second_reader, []),
    (True, negated_read, []),
    (True, mutual, []),
    (True, unread, []),
], ids=["switch-off", "no-rules", "closure", "second-reader", "read-negated", "mutual", "not-recursive"])
def test_which_relationships_the_bridge_takes(bridge, define, eligible):
    g = Graph(bridge)
    define(g)
    assert g.eligible() == eligible


def test_reachability_through_the_bridge_equals_brute_force_across_inserts_and_deletes():
    g = Graph()
    g.closure_rules()
    con = g.m.con
    con.execute("INSERT INTO node (id) SELECT * FROM range(1, 13)")
    rng = random.Random(3)
    for step in range(40):
        if g.edges() and rng.random() < 0.35:
            s, t = rng.choice(sorted(g.edges()))
            con.execute("DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", [s, t])
        else:
            con.execute("INSERT OR IGNORE INTO rel_node_edge_node VALUES (?, ?)", [rng.randint(1, 12), rng.randint(1, 12)])
        assert g.pairs() == closure(g.edges()), step
    # The engine evaluates none of the bridged relation's rules.
    assert con._con.execute("SELECT rule_name FROM vesk_datalog_rules()").fetchall() == []
    assert g.m._fivm_bridge_registered == {"__fivm__rel_node_reach_node"}


def test_the_copy_back_writes_only_the_rows_that_came_and_went():
    g = Graph()
    g.closure_rules()
    con, raw = g.m.con, g.m.con._con
    con.execute("INSERT INTO node (id) SELECT * FROM range(1, 30)")
    con.execute("INSERT INTO rel_node_edge_node SELECT range, range + 1 FROM range(1, 20)")
    assert g.pairs() == closure(g.edges())

    def placed():
        return dict(((s, t), r) for r, s, t in raw.execute(
            "SELECT rowid, source_id, target_id FROM rel_node_reach_node").fetchall())

    before = placed()
    con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 19")
    con.execute("INSERT INTO rel_node_edge_node VALUES (25, 26)")
    assert g.pairs() == closure(g.edges())
    after = placed()
    # A row the change left in the view is the row it was: it was never deleted and inserted again.
    kept = before.keys() & after.keys()
    assert len(kept) == 18 * 19 // 2 and all(before[k] == after[k] for k in kept)
    assert after.keys() - before.keys() == {(25, 26)}


def test_the_copy_back_stays_equal_to_the_closure_across_the_callers_transactions():
    g = Graph()
    g.closure_rules()
    con = g.m.con
    con.execute("INSERT INTO node (id) SELECT * FROM range(1, 10)")
    con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    assert g.pairs() == closure(g.edges())
    for end in ("ROLLBACK", "COMMIT", "ROLLBACK"):
        con.execute("BEGIN")
        con.execute("INSERT OR IGNORE INTO rel_node_edge_node VALUES (3, 4), (1, 2)")
        con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 1")
        g.pairs()  # settles inside the transaction
        con.execute(end)
        assert g.pairs() == closure(g.edges()), end
        con.execute("INSERT OR IGNORE INTO rel_node_edge_node VALUES (4, 5)")
        assert g.pairs() == closure(g.edges()), end
        con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 4")


def test_rule_body_sql_and_the_redirect():
    g = Graph()
    g.closure_rules()
    recursive = g.m.datalog_rules[1]
    sql = br._compile_rule_body_sql(recursive)
    assert sql.startswith('SELECT "x"."id" AS "x_id", "z"."id" AS "z_id" FROM ')
    assert recursive.query.projections == []  # the rule's own query is left as it was
    text = "SELECT a FROM \"t\" JOIN \"t\" AS u ON u.x = 't \"t\" ' -- \"t\""
    assert br._redirect_self_reference(text, "t", "__fivm__t") == (
        "SELECT a FROM \"__fivm__t\" JOIN \"__fivm__t\" AS u ON u.x = 't \"t\" ' -- \"t\"")
    assert br._redirect_self_reference('SELECT * FROM "we""ird"', 'we"ird', "v") == 'SELECT * FROM "v"'
    with pytest.raises(ValueError, match=re.escape(
            "FIVM bridge: expected the recursive rule's own compiled SQL to reference \"t\" (its own physical join "
            "table) at least once, but it didn't -- refusing to guess. Compiled SQL: SELECT * FROM t")):
        br._redirect_self_reference("SELECT * FROM t", "t", "v")
    assert br._fivm_view_name("E") == "__fivm__E" and br._fivm_property_view_name("node", "dist") == "__fivm__node__dist"
    assert br._FIVM_PREFIX == "__fivm__"
    assert br._referenced_base_relations(g.m.datalog_rules, g.node.properties["reach"]) == {g.node.properties["edge"]}


# -- weighted -----------------------------------------------------------------------------------------


def roads(bridge, semiring=TROPICAL, base=True):
    m = Model("roads")
    m.con.execute("CREATE TABLE Roads (src BIGINT, dst BIGINT, w DOUBLE)")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} road to {node:road}", mapped_to=JoinTable("Roads", "src", "dst"))
    m.Property(f"{node} road {node} weighs {Float:w}", mapped_to=JoinTable("Roads", "src", "dst"))
    dist = m.Property(f"{node} has {Float:dist}")
    a, b, v = node.ref("a"), node.ref("b"), Float.ref("v")
    if base:
        m.where(a.id == 1).define(a.dist(0.0))
    if semiring is TROPICAL and not bridge:
        m.where(a.road(b), a.w(b, v)).define(b.dist(agg.min(a.dist + v)))
    else:
        m.where(a.road(b), a.w(b, v)).define(b.dist(a.dist + v))
        dist.semiring = semiring
    m.enable_fivm_bridge = bridge
    return m, node, dist


@pytest.mark.parametrize("semiring, base, name", [
    (TROPICAL, True, "tropical"), (REAL, True, "real"), (TROPICAL, False, "tropical"), (VITERBI, True, None)])
def test_the_weighted_record(semiring, base, name):
    m, node, dist = roads(True, semiring, base)
    info = br._weighted_eligibility_info(m, dist, m.datalog_rules)
    if name is None:
        assert info is None and br.get_fivm_eligible_relations(m) == set()
        return
    assert list(info) == ["recursive_rule", "base_rules", "semiring_name", "weight_table", "weight_col",
                          "structural_relation", "concept", "pk_name", "pk_sql_type"]
    assert (info["semiring_name"], info["weight_table"], info["weight_col"], info["pk_name"],
            info["pk_sql_type"]) == (name, "Roads", "w", "id", "BIGINT")
    assert len(info["base_rules"]) == (1 if base else 0)
    assert info["structural_relation"] is node.properties["road"] and info["concept"] is node
    assert br.get_fivm_eligible_relations(m) == {dist}


def dijkstra(ways, start):
    best, heap = {start: 0.0}, [(0.0, start)]
    while heap:
        d, u = heapq.heappop(heap)
        if d > best[u]:
            continue
        for (s, t), w in ways.items():
            if s == u and d + w < best.get(t, float("inf")):
                best[t] = d + w
                heapq.heappush(heap, (d + w, t))
    return best


@pytest.mark.parametrize("bridge", [True, False], ids=["bridge", "engine-rules"])
def test_weighted_distances_equal_dijkstra(bridge):
    m, node, _ = roads(bridge)
    con = m.con
    con.execute("INSERT INTO node (id) SELECT * FROM range(1, 11)")
    rng = random.Random(5)
    ways = {}
    n = node.ref("n")
    for step in range(30):
        s, t = rng.randint(1, 10), rng.randint(1, 10)
        if (s, t) in ways and rng.random() < 0.4:
            del ways[(s, t)]
            con.execute("DELETE FROM Roads WHERE src = ? AND dst = ?", [s, t])
        elif (s, t) in ways:
            ways[(s, t)] = float(rng.randint(1, 9))
            con.execute("UPDATE Roads SET w = ? WHERE src = ? AND dst = ?", [ways[(s, t)], s, t])
        else:
            ways[(s, t)] = float(rng.randint(1, 9))
            con.execute("INSERT INTO Roads VALUES (?, ?, ?)", [s, t, ways[(s, t)]])
        frame = m.where(n.dist >= 0).select(n.id, n.dist).to_df()
        assert dict(zip(frame["id"], frame["dist"])) == dijkstra(ways, 1), step
    if bridge:
        assert m._fivm_weighted_bridge_meta == {"roads": [{"fivm_name": "__fivm__node__dist", "weight_col": "w"}]}
        assert m._fivm_base_rule_reseed_meta == {
            "node": [{"fivm_name": "__fivm__node__dist", "pk_col": "id", "filter_literal": 1, "payload": 0.0}]}
