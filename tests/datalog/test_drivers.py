"""The evaluation drivers: one dependency group at a time with a result per rule, narrowing to what
added rules affect, and Magic Sets for a query that binds identities."""
import threading

import duckdb
import pytest

import kelvo_duckdb.compiler.datalog_fivm_bridge as bridge
from kelvo_duckdb import Float, Integer, String
from kelvo_duckdb.compiler.datalog_rule import DatalogRule
from kelvo_duckdb.model_requirements import RuleResult
from kelvo_duckdb.std import aggregates as agg

from rule_graphs import Graph, closure


@pytest.fixture
def scored():
    g = Graph(derived=("reach", "cut"))
    g.model.Property(f"{g.Node} has {Float:score}")
    g.model.Property(f"{g.Node} has {String:name}")
    g.model.Property(f"{g.Node} has {Float:total}")
    g.model.con.execute("INSERT INTO node (id, dist, name) VALUES (1, 1.0, 'a'), (2, 2.0, 'b'), (3, 3.0, 'c')")
    g.model.con.execute(f"INSERT INTO {g.bridge('edge')} VALUES (1, 2), (2, 3)")
    yield g
    g.model.con.close()


def define_three(g):
    m, x, y = g.model, g.x, g.y
    m.where(x.edge(y)).define(x.reach(y))
    # DuckDB refuses sum over text, so define would; here it reaches the model past define's check.
    m.datalog_rules.append(DatalogRule((x.total(agg.sum(x.name).per(x)),), m.where(x.dist > 0)))
    m.where(x.dist > 1).define(x.score(x.dist * 2))
    return list(m.datalog_rules)


def scores(g):
    # Read past the model's connection, which would settle the rules first.
    return dict(g.model.con._con.execute("SELECT id, score FROM node WHERE score IS NOT NULL").fetchall())


@pytest.mark.parametrize("on_error", ["collect", "skip"])
def test_one_group_at_a_time(scored, on_error):
    m = scored.model
    reach, bad, score = define_three(scored)
    results = m.flush_and_evaluate(on_error)
    assert len(results) == 3 and all(type(r) is RuleResult for r in results)
    assert {id(r.rule): r.ok for r in results} == {id(reach): True, id(bad): False, id(score): True}
    failed = next(r for r in results if not r.ok)
    assert isinstance(failed.error, duckdb.Error) and "sum(VARCHAR)" in str(failed.error)
    assert failed.description == "Node.total" and all(r.error is None for r in results if r.ok)
    assert scores(scored) == {2: 4.0, 3: 6.0} and scored.stored("reach") == {(1, 2), (2, 3)}
    if on_error == "skip":
        assert sorted(map(id, m.datalog_rules)) == sorted([id(reach), id(score)]) and m.datalog_dirty is False
    else:
        assert list(m.datalog_rules) == [reach, bad, score] and m.datalog_dirty is True
    # The model's own container is put back: appending still marks the schema dirty.
    m._schema_dirty = False
    m.where(scored.x.edge(scored.y)).define(scored.x.cut(scored.y))
    assert m._schema_dirty is True


def test_one_group_at_a_time_does_nothing_while_evaluation_cannot_run(scored):
    m = scored.model
    rules = define_three(scored)
    import kelvo_duckdb.compiler.datalog_compiler as dc

    m._deferring_evaluation = True
    assert dc.evaluate_datalog_rules_incremental(m, "skip") == []
    m._deferring_evaluation = False
    m.auto_evaluate_rules = False
    assert dc.evaluate_datalog_rules_incremental(m, "skip") == []
    assert list(m.datalog_rules) == rules and m.datalog_dirty is True and scores(scored) == {}


def test_a_rule_whose_heads_span_two_groups_is_tried_once(scored):
    import kelvo_duckdb.compiler.datalog_compiler as dc

    m, x = scored.model, scored.x
    tag = m.Concept("Tag", identify_by={"id": Integer})
    m.Property(f"{tag} has {Float:weight}")
    m.Property(f"{tag} has {Float:mass}")
    t = tag.ref("t")
    m.where(x.dist > 2).define(tag.new(id=x.id, weight=x.dist))
    m.where(t.weight > 0).define(t.mass(t.weight * 10))
    results = dc.evaluate_datalog_rules_incremental(m, "skip")
    assert [r.rule for r in results].count(m.datalog_rules[0]) == 1 and len(results) == 2
    assert all(r.ok for r in results) and len(m.datalog_rules) == 2
    assert m.con._con.execute("SELECT id, weight, mass FROM tag").fetchall() == [(3, 3.0, 30.0)]


def test_narrowing_runs_only_what_added_rules_affect(scored):
    g, m = scored, scored.model
    x, y = g.x, g.y
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.dist > 1).define(x.score(x.dist * 2))
    assert g.pairs("reach") == {(1, 2), (2, 3)}
    raw = m.con._con
    # Behind the model's back: only a rule that runs sees this edge.
    raw.execute(f"INSERT INTO {g.bridge('edge')} VALUES (3, 1)")
    raw.execute("UPDATE node SET dist = 5.0 WHERE id = 1")
    container = m.datalog_rules
    m.where(x.edge(y)).define(x.cut(y))
    assert g.pairs("cut") == {(1, 2), (2, 3), (3, 1)}
    assert g.stored("reach") == {(1, 2), (2, 3)} and scores(g) == {2: 4.0, 3: 6.0}
    assert m.datalog_rules is container and len(container) == 3
    # A write through the model's connection is a data change: everything runs.
    m.con.execute("INSERT INTO node (id) VALUES (4)")
    m.where(x.edge(y), y.edge(x)).define(y.cut(x))
    assert g.pairs("cut") == {(1, 2), (2, 3), (3, 1)}
    assert g.stored("reach") == {(1, 2), (2, 3), (3, 1)} and scores(g) == {1: 10.0, 2: 4.0, 3: 6.0}


LINEAR = {
    "left-linear": lambda m, x, y, z: (m.where(x.edge(y)).define(x.reach(y)),
                                       m.where(x.reach(y), y.edge(z)).define(x.reach(z))),
    "right-linear": lambda m, x, y, z: (m.where(x.edge(y)).define(x.reach(y)),
                                        m.where(x.edge(y), y.reach(z)).define(x.reach(z))),
    "non-linear": lambda m, x, y, z: (m.where(x.edge(y)).define(x.reach(y)),
                                      m.where(x.reach(y), y.reach(z)).define(x.reach(z))),
}
EDGES = {(1, 2), (2, 3), (3, 1), (3, 4), (5, 6), (6, 7), (7, 5), (8, 5)}


def magic_left(m):
    tables = m.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name ILIKE 'magic%' "
                           "OR table_name ILIKE 'reached%'").fetchall()
    return tables, [name for name in m._concepts if name.startswith(("Magic_", "Reached_"))]


@pytest.fixture
def magic_graph():
    g = Graph(derived=("reach", "hop"))
    g.load(range(1, 10), sorted(EDGES))
    g.model.enable_magic_sets = True
    yield g
    g.model.con.close()


def bound_rows(g, start):
    a, b = g.Node.ref("a"), g.Node.ref("b")
    frame = g.model.where(a.id == start, a.reach(b)).select(b.id.alias("t")).to_df()
    return {int(t) for t in frame["t"]}


@pytest.mark.parametrize("shape", sorted(LINEAR))
def test_magic_sets_give_the_unrestricted_rows(magic_graph, shape):
    g, m = magic_graph, magic_graph.model
    LINEAR[shape](m, g.x, g.y, g.z)
    filters = [len(rule.query.filters) for rule in m.datalog_rules]
    full = closure(EDGES)
    assert bound_rows(g, 8) == {t for s, t in full if s == 8}
    restricted = shape != "non-linear"  # its second read is on a variable no base link reaches
    assert m._datalog_partial is restricted
    if restricted:
        assert {s for s, _ in g.stored("reach")} <= {8, 5, 6, 7}
    assert magic_left(m) == ([], []) and [len(rule.query.filters) for rule in m.datalog_rules] == filters
    assert g.pairs("reach") == full and m._datalog_partial is False
    assert bound_rows(g, 1) == {1, 2, 3, 4}


# Writers that only pass the relation on along one link: the bound entity's rows are what the other
# writers derive for the entities the link reaches from it, and the run derives those rows alone.
PASSED_ON = {
    "the link itself": lambda m, N, x, y, z: (m.where(x.edge(y)).define(x.reach(y)),
                                              m.where(x.edge(y), y.reach(z)).define(x.reach(z))),
    "the read first": lambda m, N, x, y, z: (m.where(x.edge(y)).define(x.reach(y)),
                                             m.where(y.reach(z), x.edge(y)).define(x.reach(z))),
    "two base relations": lambda m, N, x, y, z: (m.where(x.hop(y)).define(x.reach(y)),
                                                 m.where(x.edge(y)).define(x.reach(y)),
                                                 m.where(x.edge(y), y.reach(z)).define(x.reach(z))),
    "another base relation": lambda m, N, x, y, z: (m.where(x.hop(y)).define(x.reach(y)),
                                                    m.where(x.edge(y), y.reach(z)).define(x.reach(z))),
    "the link walked backwards": lambda m, N, x, y, z: (m.where(x.edge(y)).define(y.reach(x)),
                                                        m.where(y.edge(x), y.reach(z)).define(x.reach(z))),
}
HOPS = {(1, 9), (4, 9), (6, 2), (9, 3)}


def passed_on_closure(shape, stored=()):
    """The relation by hand: the base pairs, then each pair passed back along the link to a fixed point."""
    base = {"another base relation": HOPS, "two base relations": HOPS | EDGES,
            "the link walked backwards": {(t, s) for s, t in EDGES}}.get(shape, EDGES)
    link = {(t, s) for s, t in EDGES} if shape == "the link walked backwards" else EDGES
    pairs = set(base) | set(stored)
    while True:
        more = {(s, z) for s, y in link for y2, z in pairs if y == y2} - pairs
        if not more:
            return pairs
        pairs |= more


@pytest.mark.parametrize("stored", [(), ((6, 9), (7, 1))], ids=["derived only", "with rows stored by hand"])
@pytest.mark.parametrize("shape", sorted(PASSED_ON))
def test_a_relation_passed_on_along_one_link_is_derived_for_the_bound_entity_alone(magic_graph, shape, stored):
    g, m = magic_graph, magic_graph.model
    m.con.execute(f"INSERT INTO {g.bridge('hop')} SELECT unnest(?), unnest(?)",
                  [[s for s, _ in HOPS], [t for _, t in HOPS]])
    if stored:
        m.con.execute(f"INSERT INTO {g.bridge('reach')} SELECT unnest(?), unnest(?)",
                      [[s for s, _ in stored], [t for _, t in stored]])
    PASSED_ON[shape](m, g.Node, g.x, g.y, g.z)
    rules = list(m.datalog_rules)
    full = passed_on_closure(shape, stored)
    for start in (8, 1, 4):
        before = {s for s, _ in g.stored("reach")}
        assert bound_rows(g, start) == {t for s, t in full if s == start}, start
        assert m._datalog_partial is True
        assert {s for s, _ in g.stored("reach")} - before <= {start}
        assert list(m.datalog_rules) == rules and magic_left(m) == ([], [])
    assert g.pairs("reach") == full and m._datalog_partial is False
    assert bound_rows(g, 6) == {t for s, t in full if s == 6}
    assert g.stored("reach") >= set(stored)


def test_magic_sets_take_seeds_in_the_keys_type_and_keep_what_a_user_holds(magic_graph):
    g, m = magic_graph, magic_graph.model
    LINEAR["right-linear"](m, g.x, g.y, g.z)
    m.con.execute('CREATE TABLE "magic_Node_reach_temp" (v INTEGER)')
    m.con.execute('INSERT INTO "magic_Node_reach_temp" VALUES (42)')
    a, b = g.Node.ref("a"), g.Node.ref("b")
    frame = m.where(a.id == 5, a.id == "5", a.id == 5.0, a.reach(b)).select(b.id.alias("t")).to_df()
    assert set(frame["t"]) == {5, 6, 7} and m._datalog_partial is True
    assert m.con.execute('SELECT * FROM "magic_Node_reach_temp"').fetchall() == [(42,)]
    assert magic_left(m) == ([("magic_Node_reach_temp",)], [])


@pytest.mark.parametrize("shape", ["left-linear", "right-linear"])
def test_a_failure_after_magic_sets_leaves_nothing_behind(magic_graph, monkeypatch, shape):
    g, m = magic_graph, magic_graph.model
    LINEAR[shape](m, g.x, g.y, g.z)
    rules = list(m.datalog_rules)
    filters = [len(rule.query.filters) for rule in m.datalog_rules]

    def refuse(model, relations):
        assert magic_left(model)[1] == (["Magic_Node_reach"] if shape == "left-linear" else
                                        ["Magic_Node_reach", "Reached_Node_reach"])
        raise RuntimeError("the bridge is down")

    monkeypatch.setattr(bridge, "sync_fivm_bridge", refuse)
    with pytest.raises(RuntimeError, match="the bridge is down"):
        bound_rows(g, 8)
    assert magic_left(m) == ([], []) and [len(rule.query.filters) for rule in m.datalog_rules] == filters
    assert list(m.datalog_rules) == rules
    assert m._evaluating_datalog is False and m.datalog_dirty is True
    monkeypatch.undo()
    assert bound_rows(g, 8) == {5, 6, 7}


def test_magic_sets_stay_off_where_the_query_reads_other_entities(magic_graph):
    g, m = magic_graph, magic_graph.model
    LINEAR["left-linear"](m, g.x, g.y, g.z)
    a, b, c = (g.Node.ref(v) for v in "abc")
    frame = m.where(a.id == 8, a.reach(b), b.reach(c)).select(c.id.alias("t")).to_df()
    assert set(frame["t"]) == {5, 6, 7} and m._datalog_partial is False
    m.enable_magic_sets = False
    m.con.execute(f"INSERT INTO {g.bridge('edge')} VALUES (4, 9)")
    assert bound_rows(g, 1) == {1, 2, 3, 4, 9} and m._datalog_partial is False


def test_a_second_reader_waits_for_the_evaluation_under_way(monkeypatch):
    g = Graph()
    g.load(range(1, 6), [(1, 2), (2, 3), (3, 4)])
    x, y, z = g.x, g.y, g.z
    g.model.where(x.edge(y)).define(x.reach(y))
    g.model.where(x.reach(y), y.edge(z)).define(x.reach(z))
    entered, go = threading.Event(), threading.Event()
    real = bridge.sync_fivm_bridge

    def held(model, relations):
        entered.set()
        assert go.wait(10)
        return real(model, relations)

    monkeypatch.setattr(bridge, "sync_fivm_bridge", held)
    answers = {}

    def read(name):
        answers[name] = g.pairs("reach")

    first = threading.Thread(target=read, args=("first",))
    first.start()
    assert entered.wait(10)
    second = threading.Thread(target=read, args=("second",))
    second.start()
    # The second read must not see the rules half evaluated: it waits for the statement lock.
    second.join(0.3)
    assert second.is_alive() and "second" not in answers
    go.set()
    first.join(10)
    second.join(10)
    assert answers == {"first": closure({(1, 2), (2, 3), (3, 4)}), "second": closure({(1, 2), (2, 3), (3, 4)})}
    g.model.con.close()


def test_a_settled_model_checks_nothing_on_a_read_until_a_write(scored, monkeypatch):
    g = scored
    m, x, y = g.model, g.x, g.y
    m.where(x.edge(y)).define(x.reach(y))
    checks = []
    check = type(m).check_requirements
    monkeypatch.setattr(type(m), "check_requirements", lambda self: checks.append(1) or check(self))

    def read():
        return g.pairs("reach")

    assert read() == {(1, 2), (2, 3)} and len(checks) == 1
    assert read() == {(1, 2), (2, 3)} and len(checks) == 1
    m.con.execute(f"INSERT INTO {g.bridge('edge')} VALUES (3, 1)")
    assert read() == {(1, 2), (2, 3), (3, 1)} and len(checks) == 2
    assert read() == {(1, 2), (2, 3), (3, 1)} and len(checks) == 2
    # a requirement is checked on every read, settled or not
    m.require(g.Node.dist > 0, name="positive")
    read(), read()
    assert len(checks) == 4
    m.con.execute("INSERT INTO node (id, dist) VALUES (4, -1.0)")
    with pytest.raises(ValueError, match="^Requirement 'positive' violated: 1 row violates it"):
        read()
