"""A define on a query without filters: the rows each kind of consequence writes (checked with
plain SQL), the rule-conflict guard, the warning for other nodes, and one transaction per define."""

import types

import pandas as pd
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.query_define_guardrail import _consequence_relation_identity, check_no_conflicting_rule

GUARD = (
    "An unconditional define() (no .where()) can't safely write to {kind} '{name}' -- it already has a "
    "registered where(...).define(...) rule. Vesk's Datalog engine fully recomputes a rule-headed "
    "relation's contents from its own rule set on every evaluation pass (which fires on nearly every "
    "subsequent statement), silently discarding anything written any other way, including this call -- "
    "so an unconditional define() here would appear to succeed and then vanish. Use "
    "model.define_facts(...) instead: it expresses these facts as their own rule, which correctly unions "
    "with the existing one for '{name}' rather than losing to it."
)


@pytest.fixture
def world(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.String:name}")
    model.Property(f"{p} has {T.Float:score}")
    model.Property(f"{p} has {T.Boolean:active}")
    c = model.Concept("Company", identify_by={"cid": T.String})
    model.Property(f"{p} works at {c:employer}")
    model.Relationship(f"{p} knows {p:friend}")
    model.Relationship(f"{p} likes {T.String:hobby}")
    model.where().define(p.new(pid=1, name="a"), p.new(pid=2, name="b"), c.new(cid="x"))
    return types.SimpleNamespace(p=p, c=c)


def rows(model, sql):
    return model.con.execute(sql).fetchall()


@pytest.mark.parametrize("consequences, sql, expected", [
    (lambda w: [w.p.name(w.p.lookup(pid=1), "zz")],
     "SELECT pid, name FROM person ORDER BY pid", [(1, "zz"), (2, "b")]),
    (lambda w: [w.p.name(w.p.lookup(pid=[1, 2]), "same")],
     "SELECT pid, name FROM person ORDER BY pid", [(1, "same"), (2, "same")]),
    (lambda w: [w.p.name(w.p, None)],
     "SELECT pid, name FROM person ORDER BY pid", [(1, None), (2, None)]),
    (lambda w: [w.p.active(w.p.lookup(pid=2), ())],
     "SELECT pid, active FROM person ORDER BY pid", [(1, None), (2, True)]),
    (lambda w: [w.p.score(w.p.lookup(pid=1), 4.5)],
     "SELECT pid, score FROM person ORDER BY pid", [(1, 4.5), (2, None)]),
    (lambda w: [w.p.employer(w.p.lookup(pid=2), w.c.lookup(cid="x"))],
     "SELECT pid, employer_id FROM person ORDER BY pid", [(1, None), (2, "x")]),
    (lambda w: [w.p.friend(w.p.lookup(pid=1), w.p.lookup(pid=2)), w.p.friend(w.p.lookup(pid=1), w.p.lookup(pid=2))],
     "SELECT source_id, target_id FROM rel_person_friend_person", [(1, 2)]),
    (lambda w: [w.p.hobby(w.p.lookup(pid=1), "chess")],
     "SELECT * FROM rel_person_hobby", [(1, "chess")]),
], ids=["value", "value-over-key-list", "explicit-null", "empty-target-true", "float", "foreign-key",
        "bridge-once", "value-bridge"])
def test_member_writes(model, world, consequences, sql, expected):
    model.where().define(*consequences(world))
    assert rows(model, sql) == expected


@pytest.mark.parametrize("call, expected", [
    (lambda p: p.friend(p.lookup(pid=pd.Series([1, 2, 2])), p.lookup(pid=1)), [(1, 1), (2, 1)]),
    (lambda p: p.friend(p.lookup(pid=[1, 2, 2]), p.lookup(pid=[2, 1])), [(1, 2), (2, 1)]),
    (lambda p: p.friend(p, p.lookup(pid=2)), [(1, 2), (2, 2)]),
    (lambda p: p.friend(p.lookup(pid=7), p.lookup(pid=2)), []),
], ids=["bulk-scalar-repeated", "bulk-shortest", "query-form", "lookup-matching-nothing"])
def test_relationship_calls_write_their_edges(model, world, call, expected):
    model.where().define(call(world.p))
    assert rows(model, "SELECT * FROM rel_person_friend_person ORDER BY 1, 2") == expected


def test_an_edge_table_made_on_demand_is_identity_typed(model, world):
    r = model.Relationship(f"{world.p} mentors {world.c:protege}")
    model.where().define(world.p.protege(world.p.lookup(pid=1), world.c.lookup(cid="x")))
    assert rows(model, "SELECT * FROM rel_person_protege_company") == [(1, "x")]
    assert [(c[0], c[1]) for c in rows(model, "DESCRIBE rel_person_protege_company")] == [
        ("source_id", "BIGINT"), ("target_id", "VARCHAR")]
    assert r is not None


@pytest.fixture
def ends(model, world):
    """Links over two and three ends: two concepts, three concepts, two concepts and a value."""
    s = model.Concept("Shop", identify_by={"sid": T.String})
    model.Relationship(f"{world.p} buys {world.c} at {s}")
    model.Relationship(f"{world.p} rates {world.c} with {T.Integer:stars}")
    model.where().define(s.new(sid="s1"), world.c.new(cid="y"))
    return types.SimpleNamespace(p=world.p, c=world.c, s=s)


FRIENDS = "SELECT source_id, target_id FROM rel_person_friend_person ORDER BY ALL"
BUYS = "SELECT source_id, field_1, target_id FROM rel_person_buys_at_shop ORDER BY ALL"
RATES = "SELECT source_id, target_id, stars FROM rel_person_rates_with_company ORDER BY ALL"


@pytest.mark.parametrize("call, sql, expected", [
    (lambda e: e.p.friend(e.p.lookup(pid=1), e.p.lookup(pid=2)), FRIENDS, [(1, 2)]),
    (lambda e: e.p.buys_at(e.p.lookup(pid=1), e.c.lookup(cid="x"), e.s.lookup(sid="s1")), BUYS, [(1, "x", "s1")]),
    (lambda e: e.p.lookup(pid=2).buys_at(e.c.lookup(cid="y"), e.s.lookup(sid="s1")), BUYS, [(2, "y", "s1")]),
    (lambda e: e.p.buys_at(e.p.lookup(pid=[1, 2]), e.c.lookup(cid="x"), e.s.lookup(sid="s1")), BUYS,
     [(1, "x", "s1"), (2, "x", "s1")]),
    (lambda e: e.p.rates_with(e.p.lookup(pid=1), e.c.lookup(cid="x"), 5), RATES, [(1, "x", 5)]),
    (lambda e: e.p.lookup(pid=2).rates_with(e.c.lookup(cid="y"), 3), RATES, [(2, "y", 3)]),
    (lambda e: e.p.rates_with(e.p.lookup(pid=[1, 2]), e.c.lookup(cid="y"), 4), RATES, [(1, "y", 4), (2, "y", 4)]),
], ids=["two-place", "three-place", "three-place-on-an-entity",
        "three-place-bulk", "weighted", "weighted-on-an-entity", "weighted-bulk"])
def test_two_and_three_place_links_write_each_end_into_its_own_column(model, ends, call, sql, expected):
    model.where().define(call(ends))
    assert rows(model, sql) == expected


@pytest.mark.parametrize("call, sql, expected", [
    (lambda e: e.p.buys_at(e.p.lookup(pid=1), e.c.lookup(cid="x"), e.s.lookup(sid="s1")), BUYS, [(1, "x", "s1")]),
    (lambda e: e.p.rates_with(e.p.lookup(pid=1), e.c.lookup(cid="x"), 5), RATES, [(1, "x", 5)]),
    (lambda e: e.p.lookup(pid=2).rates_with(e.c.lookup(cid="y"), 3), RATES, [(2, "y", 3)]),
], ids=["three-place", "weighted", "weighted-on-an-entity"])
def test_loaded_three_place_facts_write_each_end_into_its_own_column(model, ends, call, sql, expected):
    from kelvo_duckdb.loader import load_facts

    load_facts(model, [call(ends)])
    assert rows(model, sql) == expected


def test_a_member_call_on_a_lookup_takes_that_entity_as_its_source(ends):
    subject = ends.p.lookup(pid=1)
    call = subject.buys_at(ends.c.lookup(cid="x"), ends.s.lookup(sid="s1"))
    assert type(call).__name__ == "RelationshipCall" and len(call.args) == 3
    assert call.args[0] is subject


def test_entity_creations_literal_concept_sourced_and_with_a_bridge_member(model, world):
    p = world.p
    e = model.Concept("Emp", identify_by={"eid": T.Integer})
    model.Property(f"{e} has {T.String:label}")
    model.Relationship(f"{e} reports to {p:boss}")
    model.where().define(e.new(eid=p.pid, label=p.name), e.new(eid=9, label=42, boss=p))
    assert rows(model, "SELECT eid, label FROM emp ORDER BY eid") == [(1, "a"), (2, "b"), (9, "42")]
    table = e.properties["boss"].bridge_for("Emp").table_name
    assert rows(model, f'SELECT * FROM "{table}" ORDER BY 2') == [(9, 1), (9, 2)]


def test_a_concept_with_a_writable_id_gets_one_fresh_key_per_entity(model):
    model.con.execute("CREATE TABLE note (id VARCHAR PRIMARY KEY, body VARCHAR)")
    n = model.Concept("Note", table_name="note")
    model.where().define(n.new(body="x"), n.new(body="x"))
    ids = [r[0] for r in rows(model, "SELECT id FROM note")]
    assert len(set(ids)) == 2 and all(len(i) == 36 and i.count("-") == 4 for i in ids)


@pytest.mark.parametrize("bad, error, match", [
    (lambda p: p.friend(p.lookup(pid=1), p.lookup(pid=2), p.lookup(pid=1), p.lookup(pid=2)),
     TypeError, "takes 2 or 3 argument"),
    (lambda p: p.name(p.lookup(pid=[1, None]), "x"), ValueError, r"Person key of name in row 1 \(index 1\)"),
    (lambda p: p.lookup(pid=1).friend("plain"), ValueError, "needs a concept as its target"),
    (lambda p: p.score(p.lookup(pid=1), "not a number"), Exception,
     r"^define\(...\) of Person.score: the fact holds 'not a number', which is no DOUBLE: nothing was written$"),
    (lambda p: p.score(p.lookup(pid=1), p.name), Exception,
     r"^define\(...\) of Person.score: row 0 \(index 0\) of its selection holds 'a', which is no DOUBLE: nothing "
     "was written$"),
], ids=["argument-count", "missing-key", "value-for-a-concept", "wrong-type", "wrong-type-of-a-selected-value"])
@pytest.mark.parametrize("inside", [False, True], ids=["own", "inside-the-callers-transaction"])
def test_a_failing_consequence_leaves_every_table_as_it_was(model, world, bad, error, match, inside):
    before = rows(model, "SELECT * FROM person ORDER BY pid")
    if inside:
        model.con.execute("BEGIN")
    with pytest.raises(error, match=match):
        model.where().define(world.p.new(pid=5, name="new"), bad(world.p))
    if inside:
        model.con.execute("COMMIT")  # the transaction took no harm: the commit keeps what it holds
    assert rows(model, "SELECT * FROM person ORDER BY pid") == before
    assert rows(model, "SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'temp_df_%'") == [(0,)]


def test_the_define_joins_the_callers_transaction(model, world):
    model.con.execute("BEGIN")
    model.where().define(world.p.new(pid=6, name="t"))
    assert rows(model, "SELECT count(*) FROM person WHERE pid = 6") == [(1,)]
    model.con.execute("ROLLBACK")
    assert rows(model, "SELECT count(*) FROM person WHERE pid = 6") == [(0,)]


@pytest.mark.parametrize("kind, rule_cons, define_cons, name", [
    ("property", lambda p: p.name(p, "r"), lambda p: p.name(p.lookup(pid=1), "d"), "name"),
    ("relationship", lambda p: p.friend(p, p), lambda p: p.friend(p.lookup(pid=1), p.lookup(pid=2)), "friend"),
])
def test_the_guard_refuses_a_rule_headed_relation_before_any_write(model, world, kind, rule_cons, define_cons, name):
    p = world.p
    model.datalog_rules = [types.SimpleNamespace(consequences=[rule_cons(p)])]
    with pytest.raises(ValueError) as err:
        model.where().define(p.new(pid=8, name="first"), define_cons(p))
    assert str(err.value) == GUARD.format(kind=kind, name=name)
    assert rows(model, "SELECT count(*) FROM person WHERE pid = 8") == [(0,)]


def test_the_guard_compares_member_objects_never_names(model, world):
    p = world.p
    other = model.Concept("Pet", identify_by={"tag": T.String})
    model.Property(f"{other} has {T.String:name}")
    model.datalog_rules = [types.SimpleNamespace(consequences=[other.name(other, "r"), p.new(pid=3)])]
    for passing in (p.name(p.lookup(pid=1), "kept"), p.new(pid=3, name="c"), p.pid == 1):
        assert check_no_conflicting_rule(model, passing) is None
    with pytest.raises(ValueError, match="property 'name'"):
        check_no_conflicting_rule(model, other.name(other.lookup(tag="t"), "x"))
    assert _consequence_relation_identity(p.new(pid=4)) is None
    assert _consequence_relation_identity(p.name(p, "x")) == ("property", id(p.properties["name"]))


def test_an_unknown_consequence_is_skipped_with_one_warning(model, world, capsys):
    p = world.p
    model.datalog_dirty = False
    model.where().define(p.new(pid=3, name="c"), p.pid == 3, p.new(pid=4, name="d"))
    assert capsys.readouterr().out.splitlines()[-1] == (
        "WARNING: run_raw_define() got an unrecognized consequence type 'Expression'; skipping it "
        "(no insert/update applied for this consequence).")
    assert rows(model, "SELECT pid FROM person ORDER BY pid") == [(1,), (2,), (3,), (4,)]
    assert model.datalog_dirty is True
    model.datalog_dirty = False
    assert model.where().define() is model
    assert model.datalog_dirty is True
