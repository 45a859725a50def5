"""Copies of query trees: what is made anew, what is shared, the memo, the aliases copies draw."""

import pytest

from kelvo_duckdb import Parameter
from kelvo_duckdb import types as T
from kelvo_duckdb.compiler.ast_clone import clone_expression, clone_query
from kelvo_duckdb.expression import FunctionCallExpression
from kelvo_duckdb.query import Query, QueryColumnReference, UnionQuery
from kelvo_duckdb.std import aggregates as agg


@pytest.fixture
def person(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.Integer:age}")
    model.Property(f"{p} has {T.String:name}")
    model.Property(f"{p} works with {p:colleague}")
    return p


def test_none_and_shared_kinds(model, person):
    assert clone_expression(None) is None
    assert clone_expression(None, {}) is None
    memo = {}
    for value in (person, person.age.prop_obj, T.Integer, 3, "x", [1], (1,), {"a": 1}, model):
        assert clone_expression(value, memo) is value
        assert memo[id(value)] is value
    assert clone_query("not a query", memo := {}) == "not a query" and memo == {}


def test_sharing_inside_the_source_is_kept(person):
    p = person.ref()
    a = p.age
    e = a + a
    c = clone_expression(e)
    assert c is not e and c.left is c.right and c.left is not a and c.op == "+"
    assert c.left.concept_ref is not p and c.left.concept_ref.alias == p.alias
    assert type(c.left.concept_ref.alias).__name__ == "CallableString"


def test_the_navigation_cycle(person):
    p = person.ref()
    nav = p.colleague
    ref = person.ref()
    ref.relationship_path = nav
    nav.active_target = ref
    for start in (ref, nav):
        c = clone_expression(start)
        if start is ref:
            assert c.relationship_path.active_target is c
        else:
            assert c.active_target.relationship_path is c


def test_parameters_are_copied_but_a_top_k_limit_is_shared(model, person):
    p = person.ref()
    param = Parameter("a")
    top = agg.top(Parameter("k"), p.age)
    q = model.where(p.age > param, top).select(p.name)
    c = clone_query(q)
    assert type(c.filters[0].right) is Parameter and c.filters[0].right is not param
    assert c.filters[0].right.name == "a"
    assert c.filters[1] is not top and c.filters[1].limit is top.limit


@pytest.mark.parametrize("negated", [True, False])
def test_existence_tests(person, negated):
    from kelvo_duckdb.expression import ExistsExpression

    p = person.ref()
    e = ExistsExpression(agg.count(p), negated)
    c = clone_expression(e)
    assert c.op == ("==" if negated else "!=") and c.right == 0
    assert c.left is c._agg and c._agg is not e._agg
    e.op = "<>"
    assert clone_expression(e).op == "!="


def test_function_and_relationship_arguments(person):
    p = person.ref()
    x, y, z = p.age, p.name, p.age + 1
    t = (x,)
    f = FunctionCallExpression("f", [x, [y, z], t])
    c = clone_expression(f)
    assert c.args[0] is not x and type(c.args[1]) is list and c.args[1][0] is not y and c.args[2] is t


def test_window_sort_keys_become_lists_and_windows_copy_their_grouping(person):
    p = person.ref()
    r = agg.rank(agg.desc(p.age))
    r.sort_keys = tuple(r.sort_keys)
    r.grouping = [p.name]
    c = clone_expression(r)
    assert type(c.sort_keys) is list and c.sort_keys[0] is not r.sort_keys[0]
    assert c.sort_keys[0].direction == r.sort_keys[0].direction and c.grouping[0] is not p.name


def test_remaining_attributes_and_the_aggregate_extras(person):
    p = person.ref()
    ref = p.age
    ref.extra = "kept"
    c = clone_expression(ref)
    assert c.extra == "kept" and c._name == ref._name
    a = agg.count(p.age)
    a._sep = ";"
    a._over = [p.name]
    ca = clone_expression(a)
    assert ca._sep == ";" and ca._over[0] is not p.name and type(ca._over) is list


def test_query_aliases(model, person):
    p = person.ref()
    q = model.where(p.age > 1).select(p.name)
    before = model.ref_counter
    c1, c2 = clone_query(q), clone_query(q)
    assert model.ref_counter == before + 2 and len({q.alias, c1.alias, c2.alias}) == 3
    inner1, inner2 = model.where(p.age > 2).select(p.age), model.where(p.age > 3).select(p.age)
    outer = model.where(QueryColumnReference(inner1, 0) > 1, QueryColumnReference(inner2, 0) > 1)
    before = model.ref_counter
    clone_query(outer)
    assert model.ref_counter == before + 3


def test_a_query_met_twice_as_a_node_is_copied_twice_and_once_through_column_references(model, person):
    p = person.ref()
    inner = model.where(p.age > 2).select(p.age)
    twice = model.where(p.age > 0).select(inner, inner)
    c = clone_query(twice)
    assert c.projections[0] is not c.projections[1] and c.projections[0].alias != c.projections[1].alias
    refs = model.where(QueryColumnReference(inner, 0) > 1).select(QueryColumnReference(inner, 0))
    c = clone_query(refs)
    assert c.filters[0].left.query is c.projections[0].query


def test_set_operations_keep_their_alias(model, person):
    p = person.ref()
    a, b = model.where(p.age > 1).select(p.name), model.where(p.age < 1).select(p.name)
    inner = UnionQuery([a, b], "UNION")
    u = UnionQuery([inner, a], "UNION ALL")
    before = model.ref_counter
    c = clone_query(u)
    assert (c.alias, c.set_op) == (u.alias, u.set_op) and c is not u
    assert c.queries[0].alias == inner.alias and c.queries[0] is not inner
    assert c.queries[1].alias != a.alias and model.ref_counter == before + 2
    assert c.queries[0].queries[0] is c.queries[1]  # one copy of a, through the memo


def test_query_fields(model, person):
    p = person.ref()
    q = model.where(p.age > 1).select(p.name)
    q._graph_ctes = {"g": "SELECT 1"}
    q.grouping = []
    q._is_rollup = False
    q.is_contradiction = True
    c = clone_query(q)
    c._graph_ctes["h"] = "x"
    assert q._graph_ctes == {"g": "SELECT 1"}
    for absent in ("grouping", "_is_rollup", "_allow_cross_join", "is_contradiction"):
        assert not hasattr(c, absent)
    q.rollup(p.name).cross_join()
    c = clone_query(q)
    assert c._is_rollup is True and c._allow_cross_join is True and c.grouping[0] is not p.name


def test_a_query_containing_itself_is_refused(model, person):
    p = person.ref()
    q1 = model.where(p.age > 1)
    q2 = model.where(p.age > 2).select(q1)
    q1.select(q2)
    with pytest.raises(ValueError, match=f"the query {q1.alias} contains itself"):
        clone_query(q1)
    # the refusal leaves nothing behind: an ordinary copy still works
    assert clone_query(model.where(p.age > 1)).filters
