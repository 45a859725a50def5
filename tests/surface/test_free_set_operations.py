"""union, concat, intersect and except_ as free functions: members from queries and from
conditions over value variables, the two refusals, and the value-variable walk."""

import pytest

import kelvo_duckdb
from kelvo_duckdb import semantic_helpers as sh
from kelvo_duckdb import types as T
from kelvo_duckdb.query import Query, UnionQuery
from kelvo_duckdb.std import aggregates as agg

OPS = [("union", "UNION", "union"), ("concat", "UNION ALL", "union all"), ("intersect", "INTERSECT", "intersect"),
       ("except_", "EXCEPT", "except")]


@pytest.fixture
def item(model):
    it = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{it} has {T.String:a}")
    model.Property(f"{it} has {T.Integer:x}")
    model.con.execute("INSERT INTO item VALUES (1, 'p', 10), (2, 'p', 20), (3, 'q', 10), (4, 'q', 30)")
    return it


def bare_aggregate_message(op, expr):
    return (f"{op}(...) received {expr!r}, a bare aggregate expression, not a query -- {op}(...) combines the ROW "
            "SETS of same-shaped queries (a SQL UNION), it does not add scalar values together. Use plain addition "
            f"instead, e.g. sum(a) + sum(b) + sum(c), not {op}(sum(a), sum(b), sum(c)).")


def member_message(op, expr):
    return (f"{op}(...) received {expr!r}, which isn't something this can turn into a query column -- a bare "
            "property reference like A.id has no query to union; build a proper single-column query first, e.g. "
            f"{op}(where(...).select(A.id.alias('id')), ...).")


@pytest.mark.parametrize("fn, set_op, _", OPS)
def test_queries_combine_in_order(model, item, fn, set_op, _):
    q1, q2 = model.where(item.x > 15).select(item.x), model.where(item.a == "q").select(item.x)
    u = getattr(kelvo_duckdb, fn)(q1, q2)
    assert type(u) is UnionQuery and u.set_op == set_op and u.queries == [q1, q2]
    assert u.queries[0] is q1 and u.model is model and u.alias.startswith(set_op.lower() + "_")


@pytest.mark.parametrize("fn, set_op", [("union", "UNION"), ("intersect", "INTERSECT"), ("except_", "EXCEPT")])
def test_the_model_methods_hand_on_to_the_functions(model, item, fn, set_op):
    q1, q2 = model.where(item.x > 15).select(item.x), model.where(item.a == "q").select(item.x)
    u = getattr(model, fn)(q1, q2)
    assert u.set_op == set_op and u.queries == [q1, q2]


@pytest.mark.parametrize("fn, _, op", OPS)
@pytest.mark.parametrize("build", [
    lambda it: (agg.sum(it.x), agg.sum(it.x)),
    lambda it: (agg.sum(it.x) - agg.sum(it.iid),),
    lambda it: (agg.count(it) > 3,),
    lambda it: (5 + agg.sum(it.x),),
])
def test_bare_aggregates_are_refused(model, item, fn, _, op, build):
    args = build(item)
    with pytest.raises(TypeError) as err:
        getattr(sh, fn)(*args)
    assert str(err.value) == bare_aggregate_message(op, args[0])


@pytest.mark.parametrize("fn, _, op", OPS)
def test_a_bare_member_reference_is_refused(model, item, fn, _, op):
    q = model.where(item.x > 1).select(item.x)
    before = model.ref_counter
    with pytest.raises(TypeError) as err:
        getattr(sh, fn)(q, item.x > 1, item.x)
    assert str(err.value) == member_message(op, item.x)
    # Each expression became a query before it was judged, the refused one too; nothing else was drawn.
    assert model.ref_counter == before + 2


def test_conditions_over_value_variables_become_queries(model, item):
    v = T.Integer.ref("v")
    cond = item.x(v)
    q = model.where(item.a == "p").select(item.x)
    u = sh.union(cond, q)
    # The model comes from the query although the condition comes first.
    assert u.model is model and u.queries[1] is q
    derived = u.queries[0]
    assert type(derived) is Query and derived.filters[0] is cond and derived.projections == [v]
    assert derived.alias.startswith("query_")
    total = sh.union(agg.sum(v), q).queries[0]
    assert total.projections == [v]


def test_a_concept_supplies_the_model_and_projects_nothing(model, item):
    u = sh.except_(item)
    assert u.model is model and u.queries[0].filters == [item] and u.queries[0].projections == []


def test_conditions_alone_run_on_the_active_model(model, item):
    v = T.Integer.ref("v")
    u = sh.intersect(item.x(v))
    assert u.model is model
    # Not an expression and not a query: handed to the set operation as it is, which looks for its model.
    with pytest.raises(AttributeError):
        sh.union(7)
    assert sh.union(model.where(item.x > 1).select(item.x), 7).queries[1] == 7


def test_a_union_over_value_conditions_runs(model, item):
    v = T.Integer.ref("v")
    u = sh.union(model.where(item.a == "p").select(item.x.alias("x")), model.where(item.a == "q").select(
        item.x.alias("x")))
    assert sorted(u.to_df()["x"]) == [10, 20, 30]
    assert sorted(sh.concat(*u.queries).to_df()["x"]) == [10, 10, 20, 30]
    assert sh.find_primitive_references(item.x(v)) == [v]


def test_no_argument_reaches_the_set_operation_constructor(model):
    with pytest.raises((IndexError, ValueError)):
        sh.union()


def test_find_primitive_references(model, item):
    v, w = T.Integer.ref("v"), T.Integer.ref("w")
    same_name = T.String.ref("v")
    assert sh.find_primitive_references(None) == [] and sh.find_primitive_references(5) == []
    assert sh.find_primitive_references(v) == [v]
    assert sh.find_primitive_references((v > 1) & (v < 5)) == [v]
    assert sh.find_primitive_references((v > 1) & (same_name < 5)) == [v]
    assert sh.find_primitive_references(~(v > w)) == [v, w]
    assert sh.find_primitive_references(agg.sum(v).per(w)) == [v, w]
    assert sh.find_primitive_references(agg.count(item).where(v > 1)) == [v]
    assert sh.find_primitive_references(item.x(v).alias("c")) == [v]
    # Not entered: distinct markers and window nodes.
    assert sh.find_primitive_references(sh.distinct(v)) == []
    assert sh.find_primitive_references(agg.cumsum_asc(v)) == []


def test_the_walk_matches_value_variables_by_exact_class_name(model):
    class Renamed(type(T.Integer.ref("z"))):
        pass

    r = Renamed(T.Integer, "r")
    assert sh.find_primitive_references(r) == []
    assert sh.find_primitive_references(T.Integer.ref("s") > r) != []


@pytest.mark.parametrize("fn", ["union", "concat", "intersect", "except_"])
def test_members_of_two_models_are_refused(model, item, fn):
    other = type(model)("other")
    try:
        o = other.Concept("O", identify_by={"oid": T.Integer})
        mine, theirs = model.where(item.x > 1).select(item.x), other.where(o.oid > 1).select(o.oid)
        for args in ((mine, theirs), (theirs, mine), (mine, sh.union(theirs))):
            with pytest.raises(ValueError) as err:
                getattr(sh, fn)(*args)
            assert str(err.value).startswith("this call references concepts from more than one Model -- ")
        assert getattr(sh, fn)(mine, mine).model is model
    finally:
        other.con.close()
