"""What a value becomes when it is loaded: a value that no column can hold is refused, naming the
member and the value's type, before anything (a column included) is written; lists are LISTs and
durations INTERVALs; an entity creation or a look-up given as a link's value links to that entity.
No text form of a Python object ever reaches the data or the SQL."""

import datetime

import pandas as pd
import pytest

from kelvo_duckdb import JoinTable
from kelvo_duckdb import types as T
from kelvo_duckdb.loader import load_facts


@pytest.fixture
def shop(model):
    cu = model.Concept("Customer", identify_by={"id": T.Integer})
    model.Property(f"{cu} has {T.String:city}")
    c = model.Concept("Company", identify_by={"cid": T.String})
    model.Property(f"{cu} works at {c:employer}")
    model.Relationship(f"{cu} likes {c:liked}")
    model.Relationship(f"{cu} belongs to {c:club}", mapped_to=JoinTable("clubs", "member", "club"))
    model.define(cu.new(id=1, city="Oslo"), c.new(cid="x"))
    return cu, c


def everything(model):
    tables = [r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()]
    return {t: (model.con.execute(f'DESCRIBE "{t}"').fetchall(),
                sorted(model.con.execute(f'SELECT * FROM "{t}"').fetchall(), key=repr)) for t in tables}


class Clash:
    def ref(self):
        pass


UNTYPED = [(lambda m: {"a": 1}, "a dict"), (lambda m: {1, 2}, "a set"), (lambda m: object(), "an object"),
           (lambda m: Clash().ref, "a method"), (lambda m: m.Concept("Clash").ref, "a method"),
           (lambda m: frozenset(), "a frozenset"), (lambda m: [1, {"a": 1}], "a list")]
UNTYPED_IDS = ["dict", "set", "object", "method", "concept-method", "frozenset", "list-of-dict"]

WRITES = {
    "new-member": (lambda m, cu, c, v: m.define(cu.new(id=2, referrer=v)), "Customer.new(referrer=...)"),
    "declared-member": (lambda m, cu, c, v: m.define(cu.new(id=2, city=v)), "Customer.new(city=...)"),
    "member-fact": (lambda m, cu, c, v: load_facts(m, [cu.city(cu.lookup(id=1), v)]), "Customer.city(...)"),
    "link-value": (lambda m, cu, c, v: m.define(cu.new(id=2, employer=v)), "Customer.new(employer=...)"),
    "immediate-define": (lambda m, cu, c, v: m.where().define(cu.city(cu.lookup(id=1), v)), "Customer.city(...)"),
}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("make, kind", UNTYPED, ids=UNTYPED_IDS)
def test_a_value_no_column_can_hold_is_refused_before_anything_is_written(model, shop, write, make, kind):
    cu, c = shop
    value = make(model)
    before = everything(model)
    run, place = WRITES[write]
    with pytest.raises(TypeError) as err:
        run(model, cu, c, value)
    assert str(err.value).startswith(f"{place} was given {kind}, which has no SQL type: no column can hold it")
    assert "referrer" not in cu.properties and everything(model) == before


@pytest.fixture
def trips(model):
    model.con.execute("CREATE TABLE trip (tid BIGINT PRIMARY KEY, took INTERVAL, stops BIGINT[], tags VARCHAR[])")
    return model.Concept("Trip", table_name="trip", identify_by={"tid": T.Integer})


@pytest.mark.parametrize("load", [
    lambda m, t, rows: m.define(*[t.new(**r) for r in rows]),
    lambda m, t, rows: m.define(t.new(**{k: getattr(f, k) for k in rows[0]}))
    if (f := m.data(pd.DataFrame(rows))) is not None else None,
], ids=["literal", "frame"])
def test_lists_are_lists_and_durations_intervals(model, trips, load):
    rows = [dict(tid=1, took=datetime.timedelta(hours=2, minutes=5), stops=[3, 4], tags=["a", "b'c"]),
            dict(tid=2, took=datetime.timedelta(days=-1, microseconds=7), stops=[], tags=[None])]
    load(model, trips, rows)
    assert model.con.execute("SELECT tid, took, stops, tags FROM trip ORDER BY tid").fetchall() == [
        tuple(r.values()) for r in rows]


@pytest.mark.parametrize("value, shown", [(["x"], "['x']"), ([[1]], "[[1]]"), ("soon", "'soon'")])
def test_a_list_or_a_duration_that_does_not_convert_is_refused(model, trips, value, shown):
    import duckdb

    column = "took" if isinstance(value, str) else "stops"
    with pytest.raises(duckdb.ConversionException) as err:
        model.define(trips.new(tid=4, **{column: value}))
    kind = "INTERVAL" if column == "took" else "BIGINT[]"
    assert str(err.value) == f"Trip.{column}: fact 0 of the define holds {shown}, which is no {kind}; nothing was loaded"
    assert model.con.execute("SELECT count(*) FROM trip").fetchone() == (0,)


@pytest.mark.parametrize("link, sql, expected", [
    (lambda cu, c: cu.new(id=2, employer=c.new(cid="y")), "SELECT id, employer_id FROM customer ORDER BY id",
     [(1, None), (2, "y")]),
    (lambda cu, c: cu.new(id=2, employer=c.lookup(cid="x")), "SELECT id, employer_id FROM customer ORDER BY id",
     [(1, None), (2, "x")]),
    (lambda cu, c: cu.new(id=2, liked=c.new(cid="y")), "SELECT * FROM rel_customer_liked_company", [(2, "y")]),
    (lambda cu, c: cu.new(id=2, club=c.new(cid="y")), "SELECT * FROM clubs", [(2, "y")]),
    (lambda cu, c: cu.new(id=2, club=c.lookup(cid="x")), "SELECT * FROM clubs", [(2, "x")]),
], ids=["key-to-new", "key-to-lookup", "bridge-to-new", "explicit-bridge-to-new", "explicit-bridge-to-lookup"])
@pytest.mark.parametrize("define", [lambda m, f: m.define(f), lambda m, f: m.where().define(f)],
                         ids=["load", "immediate-define"])
def test_a_link_given_an_entity_links_to_it(model, shop, link, sql, expected, define):
    cu, c = shop
    define(model, link(cu, c))
    assert model.con.execute(sql).fetchall() == expected
    assert [r[0] for r in model.con.execute("SELECT cid FROM company ORDER BY 1").fetchall()] == (
        ["x", "y"] if "y" in repr(expected) else ["x"])


def test_a_new_entity_given_as_a_link_without_its_identity_is_refused(model, shop):
    cu, c = shop
    with pytest.raises(ValueError, match=r"sets 'employer' to a new Company without its identity value 'cid'"):
        model.define(cu.new(id=2, employer=c.new()))
    assert model.con.execute("SELECT count(*) FROM customer").fetchone() == (1,)


def test_a_frame_column_of_objects_without_an_sql_type_is_refused_before_it_is_read(model, shop):
    from kelvo_duckdb.wrapper import DataFrameWrapper

    cu, c = shop
    before = everything(model)
    frame = DataFrameWrapper(pd.DataFrame({"id": [5, 6], "city": ["Rome", {"not": "a city"}]}, index=[3, 4]),
                             name="not_a_table", model=model)
    with pytest.raises(TypeError) as err:
        model.define(cu.new(id=frame.id, city=frame.city))
    assert str(err.value) == ("Customer: frame column 'city', row 1 (index 4) holds a dict, which has no SQL type: no "
                              "column can hold it, so nothing was written")
    assert everything(model) == before


@pytest.mark.parametrize("write, lookup", [
    (lambda m, fact: load_facts(m, [fact]), 1),
    (lambda m, fact: m.where().define(fact), 1),
    (lambda m, fact: m.where().define(fact), [1, 2]),
], ids=["load", "immediate-define", "immediate-define-over-a-key-list"])
def test_member_facts_write_lists_and_durations_as_themselves(model, trips, write, lookup):
    model.define(trips.new(tid=1), trips.new(tid=2))
    write(model, trips.took(trips.lookup(tid=lookup), datetime.timedelta(hours=3, microseconds=1)))
    write(model, trips.stops(trips.lookup(tid=lookup), [5, None]))
    written = [1] if lookup == 1 else [1, 2]
    assert model.con.execute("SELECT tid, took, stops FROM trip WHERE took IS NOT NULL ORDER BY 1").fetchall() == [
        (t, datetime.timedelta(hours=3, microseconds=1), [5, None]) for t in written]
