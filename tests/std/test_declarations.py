"""The prefix grouping builder, existence tests, rollup grouping calls, the choice conditions,
uniqueness constraints and algebraic properties of relationships."""
import json

import duckdb
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.model import Model
from kelvo_duckdb.expression import Expression, NegatedExpression
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import alglib, constraints
from standins import engine_catalog


@pytest.fixture
def person(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.String:email}")
    model.Property(f"{p} has {T.String:first}")
    model.Property(f"{p} has {T.Integer:age}")
    model.Property(f"{p} has {T.Boolean:active}")
    return p


def test_per_builder_and_existence(person):
    age = person.age
    grouped = agg.per(person, age).sum(age)
    assert grouped.func == "SUM" and grouped._per[0] is person and grouped._per[1] is age
    assert agg.per().count(age)._per == [] and agg.per(person).count().arg is None
    assert not hasattr(agg.per(person), "median")
    with pytest.raises(ValueError, match=r"^per\(\.\.\.\) received None"):
        agg.per(None).count(age)
    with pytest.raises(ValueError, match="PerBuilder"):
        agg.per(agg.per(person), None).count(age)
    e = agg.not_exists(person)
    assert e.where(age > 1) is e and e.op == "==" and e.right == 0 and len(e._agg._filters) == 1
    assert agg.exists().op == "!=" and agg.exists()._agg.arg is None
    assert agg.exists(person, age)._agg._over[0] is person


def test_grouping_calls_refuse_bare_concepts(person):
    with pytest.raises(TypeError) as err:
        agg.grouping(person.age, person)
    assert str(err.value) == ("grouping() requires a specific property, not a bare concept reference like "
                              f"{person!r} -- pass the column directly instead, e.g. "
                              "grouping(SomeConcept.some_property).")
    node = agg.grouping_id(person.age, person.email)
    assert node.func_name == "grouping_id" and len(node.args) == 2 and agg.grouping().args == []


def test_window_checks_and_public_names(person):
    for build in (agg.sum_over, agg.avg_over, agg.cumsum_asc):
        with pytest.raises(ValueError, match="requires a numeric argument to sum"):
            build(person.active)
    with pytest.raises(ValueError, match=r"^avg_over\(\.\.\.\)"):
        agg.avg_over(person.email)
    assert agg.min_over(person.email).func == "min"
    with pytest.raises(NotImplementedError):
        agg._raise_window_where_unsupported()
    names = agg.PUBLIC_NAMES
    assert len(names) == 45 and names[0] == "count" and names[-1] == "approx_count_distinct" and "per" not in names
    assert all(callable(getattr(agg, n)) for n in names)


def test_choice_conditions(person):
    a, b, c, d = person.age > 1, person.age > 2, person.age > 3, person.age > 4
    assert constraints.anyof(a) is a
    any3 = constraints.anyof(a, b, c)
    assert any3.op == "|" and any3.left.op == "|" and any3.left.left is a and any3.right is c
    ex = constraints.exclusive(a, b)
    assert isinstance(ex, NegatedExpression) and ex.expr.left is a and ex.expr.right is b
    pairs = []

    def walk(n):
        if isinstance(n, NegatedExpression):
            pairs.append((n.expr.left, n.expr.right))
        else:
            assert n.op == "&"
            walk(n.left)
            walk(n.right)

    items = [a, b, c, d]
    walk(constraints.exclusive(*items))
    def at(x):
        return next(i for i, item in enumerate(items) if item is x)

    assert [(at(x), at(y)) for x, y in pairs] == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    one = constraints.oneof(a, b)
    assert isinstance(one, Expression) and one.op == "&" and one.left.op == "|" and isinstance(one.right,
                                                                                                NegatedExpression)
    for call, message in ((constraints.anyof, "anyof() requires at least one argument"),
                          (lambda: constraints.oneof(a), "exclusive() requires at least two arguments")):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message


def test_unique_records_registers_and_finds_duplicates(model, person):
    assert not hasattr(model, "_unique_counter")
    with pytest.raises(ValueError) as err:
        constraints.unique(person.email, 5)
    assert str(err.value) == "unique() arguments must be property references"
    assert not hasattr(model, "_unique_counter") and model.constraints == {}
    name = constraints.unique(person.email, person.first)
    assert name == "unique_Person_1" and model._unique_counter == 1
    sql = model.constraints[name]
    assert sql == ('SELECT "email", "first" FROM "person" WHERE "email" IS NOT NULL AND "first" IS NOT NULL '
                   'GROUP BY "email", "first" HAVING COUNT(*) > 1;')
    entry = model._requirements[-1]
    assert entry[0] == name and entry[1] is None and entry[2].filters == [] and entry[2].model is model
    assert constraints.unique(person.email).endswith("_2")
    assert name in model.con.execute("SELECT vesk_get_constraints()").fetchone()[0]
    model.con.execute("INSERT INTO person (pid, email, first) VALUES (1, 'a', 'x'), (2, 'a', 'x'), (3, 'a', NULL),"
                      " (4, NULL, NULL)")
    assert json.loads(model.exec_sql(sql)) == [{"email": "a", "first": "x"}]


def test_unique_counter_is_a_typed_field_of_the_model(model, person):
    with pytest.raises(AttributeError):
        model._unique_counter
    model._unique_counter = 41
    assert constraints.unique(person.email).endswith("_42") and model._unique_counter == 42
    assert "_unique_counter" not in vars(model)
    del model._unique_counter
    assert not hasattr(model, "_unique_counter")
    assert constraints.unique(person.first).endswith("_1")


def test_unique_without_engine_still_records(model, person, monkeypatch):
    class Refusing:
        def execute(self, *args):
            raise RuntimeError("no engine here")

    monkeypatch.setattr(model, "con", Refusing())
    name = constraints.unique(person.email)
    assert name in model.constraints and model._requirements[-1][0] == name


def test_algebraic_properties(model):
    a = model.Concept("Node", identify_by={"nid": T.Integer})
    rel = model.Relationship(f"{a} links to {a}")
    prop = getattr(a, "nid").prop_obj
    with pytest.raises(TypeError) as err:
        alglib.symmetric(prop)
    assert str(err.value) == "alglib relation properties can only be declared on Relationship types."
    assert not hasattr(rel, "_algebraic_properties") and not hasattr(rel, "_max_cardinality")
    alglib.symmetric(rel)
    alglib.symmetric(rel)
    alglib.equivalence_relation(rel)
    assert rel._algebraic_properties == {"symmetric", "reflexive", "transitive"}
    alglib.max_cardinality(rel)
    assert rel._max_cardinality == 1
    alglib.max_cardinality(rel, 3)
    assert rel._max_cardinality == 3


def test_declarations_come_back_after_another_model_clears_the_catalog():
    raw = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    a = Model(connection=raw)
    try:
        node = a.Concept("Node", identify_by={"nid": T.Integer})
        a.Property(f"{node} has {T.String:label}")
        rel = a.Relationship(f"{node} links to {node}")
        alglib.symmetric(rel)
        alglib.equivalence_relation(rel)
        alglib.symmetric(rel)
        name = constraints.unique(node.label)

        def declared():
            catalog = engine_catalog(raw)
            return catalog["constraints"].get(name), sorted(catalog["relationship_properties"].get("links_to", []))

        want = (a.constraints[name], ["reflexive", "symmetric", "transitive"])
        assert declared() == want
        other = Model(connection=raw.cursor())  # its start-up clears the shared catalog
        assert declared() == (None, [])
        other.Concept("Other")
        assert a.select(agg.count(node)).to_df().iloc[0, 0] == 0  # a's next compile rebuilds its catalog
        assert declared() == want
        assert name in json.loads(raw.execute("SELECT vesk_get_constraints()").fetchone()[0])
        raw.execute("INSERT INTO node (nid, label) VALUES (1, 'x'), (2, 'x'), (3, NULL), (4, NULL)")
        assert json.loads(a.exec_sql(a.constraints[name])) == [{"label": "x"}]
    finally:
        raw.close()
