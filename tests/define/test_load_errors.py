"""Loads that cannot be written: each is refused before anything is written, names its place
(concept, member, column, value and the row: frame position and index label, a table row's
identity, or the fact's place in the define) and leaves every table as it was, inside the caller's
open transaction too, which goes on and commits its own rows; identities that repeat whole rows
collapse, and a creation of a stored identity writes the members it names."""

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import JoinTable
from kelvo_duckdb import types as T
from kelvo_duckdb.loader import load_facts
from kelvo_duckdb.wrapper import TableWrapper


@pytest.fixture
def world(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.String:name}")
    model.Property(f"{p} has {T.Integer:age}")
    c = model.Concept("Company", identify_by={"cid": T.String})
    model.Property(f"{p} works at {c:employer}")
    t = model.Concept("Team", identify_by={"tid": T.Integer})
    model.Relationship(f"{p} plays in {t:team}", mapped_to=JoinTable("membership", "pid", "tid"))
    b = model.Concept("Badge", identify_by={"bid": T.Integer})
    model.Property(f"{b} has {T.String:code}", required=True)
    load_facts(model, [p.new(pid=9, name="kept"), c.new(cid="x"), t.new(tid=1), b.new(bid=1, code="c")])
    load_facts(model, [p.new(pid=8, team=t.lookup(tid=1))])
    model.con.execute("CREATE TABLE src AS SELECT * FROM (VALUES (30, 'a', '1'), (31, 'b', 'x'), (30, 'c', '1')) "
                      "v(pid, label, age)")
    return model, p, c, t, b


def snapshot(model):
    names = [r[0] for r in model.con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE schema_name = current_schema() ORDER BY 1").fetchall()]
    return {n: sorted(model.con.execute(f'SELECT * FROM "{n}"').fetchall(), key=repr) for n in names}


def frame(model, **cols):
    index = cols.pop("index", None)
    return model.data(pd.DataFrame(cols, index=index))


def conflicting_frame(m, p, c, t, b):
    f = frame(m, pid=[1, 2, 1], name=["a", "b", "z"], index=[10, 11, 12])
    return [p.new(pid=f.pid, name=f.name)]


def wrong_type_in_row_2(m, p, c, t, b):
    f = frame(m, pid=[1, 2, 3], age=["4", "5", "x"], index=["a", "b", "c"])
    return [p.new(pid=f.pid, age=f.age)]


def missing_identity(m, p, c, t, b):
    f = frame(m, pid=[1, None, 3], age=[1, 2, 3])
    return [p.new(pid=f.pid, age=f.age)]


def required_member_null_in_frame(m, p, c, t, b):
    f = frame(m, bid=[2, 3], code=["k", None], index=[7, 8])
    return [b.new(bid=f.bid, code=f.code)]


def lookup_without_target_in_frame(m, p, c, t, b):
    f = frame(m, pid=[20, 21, 22, 23, 24, 25, 26, 27], c=["x", "q1", None, "q2", "q3", "q4", "q5", "q6"])
    return [p.new(pid=f.pid, employer=c.lookup(cid=f.c))]


def inline_refused_after_a_valid_one(m, p, c, t, b):
    return [p.new(pid=2, team=t.lookup(tid=1)), p.new(pid=3, team=t.lookup(tid=9))]


def database_failure_in_the_second_pass(m, p, c, t, b):
    return [p.new(pid=4, name="new"), p.age(p.lookup(pid=4), "old")]


BAD_LOADS = [
    (conflicting_frame, ValueError,
     "Person.name: frame row 0 (index 10) and row 2 (index 12) have the one identity pid=1 but different values "
     "in column 'name': 'a' and 'z'; nothing was loaded"),
    (lambda m, p, c, t, b: [p.new(pid=5, name="a"), p.new(pid=6), p.new(pid=5, name="b")], ValueError,
     "Person.name: facts 0 and 2 of the define have the one identity pid=5 but different values: 'a' and 'b'; "
     "nothing was loaded"),
    (lambda m, p, c, t, b: [p.new(pid=TableWrapper("src").pid, name=TableWrapper("src").label)], ValueError,
     "Person.name: two rows of table 'src' have the one identity pid=30 but different values in column 'label': "
     "'a' and 'c'; nothing was loaded"),
    (wrong_type_in_row_2, duckdb.ConversionException,
     "Person.age: frame column 'age', row 2 (index 'c') holds 'x', which is no BIGINT; nothing was loaded"),
    (lambda m, p, c, t, b: [p.new(pid=TableWrapper("src").pid, age=TableWrapper("src").age)],
     duckdb.ConversionException,
     "Person.age: column 'age' of table 'src', the row with pid=31, holds 'x', which is no BIGINT; "
     "nothing was loaded"),
    (lambda m, p, c, t, b: [p.new(pid=1, name="a"), p.new(pid=2, age="old")], duckdb.ConversionException,
     "Person.age: fact 1 of the define holds 'old', which is no BIGINT; nothing was loaded"),
    (missing_identity, duckdb.ConstraintException,
     "Person.pid: frame column 'pid', row 1 (index 1) has no value, and the column requires one; nothing was loaded"),
    (required_member_null_in_frame, duckdb.ConstraintException,
     "Badge.code: frame column 'code', row 1 (index 8) has no value, and the column requires one; "
     "nothing was loaded"),
    (lambda m, p, c, t, b: [b.new(bid=2, code="k"), b.new(bid=3)], duckdb.ConstraintException,
     "Badge.code: fact 1 of the define has no value, and the column requires one; nothing was loaded"),
    (lookup_without_target_in_frame, ValueError,
     "model.define(Person.new(...)) sets 'employer' by a look-up of Company from the frame, whose value(s) match "
     "no Company row: 'q1', 'q2', 'q3', 'q4', 'q5'. Nothing was loaded. Create those Company rows first, or drop "
     "them from the source."),
    (lambda m, p, c, t, b: [p.new(pid=1), p.new(pid=2, employer=c.lookup(cid="nope"))], ValueError,
     "model.define(Person.new(...)) sets 'employer' in fact 1 of the define to Company.lookup(cid='nope'), which "
     "matches no row. Nothing was loaded. Create the target first, or correct the lookup."),
    (inline_refused_after_a_valid_one, ValueError,
     "model.define(Person.new(...)) sets 'team' to Team.lookup(tid=9), which matches no row. Nothing was written "
     "-- an inline relationship field is refused before any of the entity's rows are created, so a "
     "partially-written entity cannot be left behind. Create the target first, or correct the lookup."),
    (database_failure_in_the_second_pass, duckdb.ConversionException,
     "Person.age: fact 1 of the define holds 'old', which is no BIGINT; nothing was loaded"),
]


BAD_LOAD_IDS = [
    "conflict-frame", "conflict-literal", "conflict-table", "wrong-type-frame", "wrong-type-table",
    "wrong-type-literal", "missing-identity", "null-required-frame", "null-required-literal",
    "lookup-without-target-frame", "lookup-without-target-literal", "inline-refused-after-valid",
    "database-failure-second-pass"]


@pytest.mark.parametrize("facts, error, message", BAD_LOADS, ids=BAD_LOAD_IDS)
def test_a_bad_load_is_named_and_leaves_every_table_as_before(world, facts, error, message):
    m, p, c, t, b = world
    made = facts(m, p, c, t, b)
    before = snapshot(m)
    with pytest.raises(error) as err:
        load_facts(m, made)
    # Judged before any statement that could fail: the message is the load's own.
    assert (type(err.value), str(err.value), err.value.__cause__) == (error, message, None)
    assert snapshot(m) == before
    assert m.con.execute("SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'temp_df_%'").fetchone() == (0,)


@pytest.mark.parametrize("facts, error, message", BAD_LOADS, ids=BAD_LOAD_IDS)
def test_a_bad_load_inside_the_callers_transaction_keeps_it_going(world, facts, error, message):
    m, p, c, t, b = world
    made = facts(m, p, c, t, b)
    before = snapshot(m)
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO person (pid, name) VALUES (100, 'mine')")
    with pytest.raises(error) as err:
        load_facts(m, made)
    assert str(err.value) == message
    # Nothing of the load is left, the caller's own row is, and the transaction still takes statements.
    m.con.execute("INSERT INTO company (cid) VALUES ('mine too')")
    m.con.execute("COMMIT")
    after = snapshot(m)
    assert sorted(set(after["person"]) - set(before["person"]), key=repr) == [(100, "mine", None, None)]
    assert sorted(set(after["company"]) - set(before["company"]), key=repr) == [("mine too",)]
    assert {n: rows for n, rows in after.items() if n not in ("person", "company")} == {
        n: rows for n, rows in before.items() if n not in ("person", "company")}


def repeated_frame_rows(m, p):
    f = frame(m, pid=[1, 2, 1, 9], name=["a", "b", "a", "other"])
    return [p.new(pid=f.pid, name=f.name)]


def repeated_table_rows(m, p):
    m.con.execute("CREATE TABLE twice AS SELECT * FROM (VALUES (1, 'a'), (2, 'b'), (1, 'a'), (9, 'other')) "
                  "v(pid, label)")
    return [p.new(pid=TableWrapper("twice").pid, name=TableWrapper("twice").label)]


@pytest.mark.parametrize("make", [
    repeated_frame_rows,
    lambda m, p: [p.new(pid=1, name="a"), p.new(pid=2, name="b"), p.new(pid=1, name="a"), p.new(pid=9, name="other")],
    repeated_table_rows,
], ids=["frame", "literal", "table"])
def test_exact_repeats_collapse_and_a_stored_identity_takes_what_the_load_names(world, make):
    m, p, *_ = world
    m.con.execute("UPDATE person SET age = 61 WHERE pid = 9")
    load_facts(m, make(m, p))
    assert m.con.execute("SELECT pid, name, age FROM person WHERE pid <> 8 ORDER BY pid").fetchall() == [
        (1, "a", None), (2, "b", None), (9, "other", 61)]


# -- inside the caller's transaction: what the load wrote is taken back ------------------------------


def test_a_refusal_after_writes_takes_them_back_inside_the_callers_transaction(world):
    m, p, c, t, b = world
    before = snapshot(m)
    m.con.execute("BEGIN")
    m.con.execute("UPDATE person SET age = 5 WHERE pid = 9")
    # The creations are written, the stored entity updated, before the member fact is refused.
    with pytest.raises(duckdb.ConversionException, match="Person.age: fact 3 of the define holds 'old'"):
        load_facts(m, [p.new(pid=9, name="renamed"), p.new(pid=40, team=t.lookup(tid=1)), c.new(cid="y"),
                       p.age(p.lookup(pid=9), "old")])
    m.con.execute("COMMIT")
    expected = dict(before, person=sorted([(9, "kept", 5, None) if r[0] == 9 else r for r in before["person"]],
                                          key=repr))
    assert snapshot(m) == expected


def test_a_python_failure_between_writes_takes_them_back_inside_the_callers_transaction(world, monkeypatch):
    import kelvo_duckdb.query as kq

    m, p, c, t, b = world
    before = snapshot(m)
    query = m.where()

    def refusing(*args, **kwargs):
        raise KeyError("selection refused")

    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO company (cid) VALUES ('mine')")
    monkeypatch.setattr(kq, "Query", refusing)
    with pytest.raises(KeyError, match="selection refused"):
        # The first consequence is written from its look-up list; the second's selection fails.
        query.define(p.name(p.lookup(pid=[9, 8]), "new name"), p.new(pid=41, name=p.name))
    monkeypatch.undo()
    m.con.execute("COMMIT")
    assert snapshot(m) == dict(before, company=sorted(before["company"] + [("mine",)], key=repr))


def test_a_write_that_still_fails_says_the_callers_transaction_was_aborted(model):
    # A CHECK of the caller's own table is nothing a load judges.
    model.con.execute("CREATE TABLE gauge (gid BIGINT PRIMARY KEY, level BIGINT CHECK (level >= 0))")
    g = model.Concept("Gauge", table_name="gauge", identify_by={"gid": T.Integer})
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO gauge VALUES (1, 1)")
    with pytest.raises(RuntimeError) as err:
        model.define(g.new(gid=2, level=-1))
    assert str(err.value).startswith("vesk: a load of facts failed inside the caller's open transaction. The "
                                     "caller's transaction was aborted")
    assert isinstance(err.value.__cause__, duckdb.ConstraintException)
    with pytest.raises(duckdb.TransactionException, match="rolled it back"):
        model.con.execute("COMMIT")
    assert model.con.execute("SELECT count(*) FROM gauge").fetchone() == (0,)
