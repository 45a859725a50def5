"""The beginnings of the query objects: their fields, the builders, the aliases drawn from the
model's counter, the column references and the case chain."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.query import Query, QueryColumnReference, UnionColumnReference, UnionQuery, _CaseChain
from kelvo_duckdb.std import aggregates as agg


@pytest.fixture
def person(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.Integer:age}")
    return p


def test_a_query_draws_its_alias_and_copies_its_filters(model, person):
    model.ref_counter = 6
    filters = [person.age > 1]
    q = Query(model, filters)
    assert q.alias == "query_7" and model.ref_counter == 7
    assert q.filters == filters and q.filters is not filters and q.projections == []
    assert Query(model).alias == "query_8" and Query(model).filters == []
    for absent in ("grouping", "_is_rollup", "_allow_cross_join", "_graph_ctes"):
        assert not hasattr(q, absent)


def test_builders_change_the_query_in_place(model, person):
    q = model.where(person.age > 1)
    assert q.where(person.age < 9) is q and len(q.filters) == 2
    assert q.select(person.age) is q and q.projections == [person.age]
    assert q.rollup(person.age) is q and q.grouping == [person.age] and q._is_rollup is True
    assert q.cross_join() is q and q._allow_cross_join is True


def test_builders_refuse_what_they_refuse(model, person):
    counter = model.ref_counter
    with pytest.raises(ValueError, match=r"where\(\.\.\.\) received None"):
        Query(model, [None])
    assert model.ref_counter == counter
    q = model.where(agg.top(1, person.age))
    with pytest.raises(ValueError, match="more than one top"):
        q.where(agg.limit(2, person.age))
    assert len(q.filters) == 2
    with pytest.raises(ValueError, match=r"select\(\.\.\.\) received None"):
        q.select(None)
    with pytest.raises(ValueError, match="sort marker"):
        q.where(agg.desc(person.age))


def test_set_operations_and_column_references(model, person):
    a, b = model.select(person.age), model.select(person.age)
    model.ref_counter = 20
    union = UnionQuery([a, b], "UNION ALL")
    assert union.alias == "union all_21" and union.model is model and union.projections == []
    assert UnionQuery([a]).set_op == "UNION"
    with pytest.raises(ValueError):
        UnionQuery([])
    col = union[1]
    assert isinstance(col, UnionColumnReference) and col.union_query is union and col.idx == 1
    assert str(col) == "UnionCol(union all_21, 1)" and hash(col) == hash(union[1])
    assert col._dedup_key() == (UnionColumnReference, id(union), 1)
    ref = QueryColumnReference(a, 2)
    assert str(ref) == f"QueryCol({a.alias}, 2)" and hash(ref) == hash(QueryColumnReference(a, 2))
    assert hash(ref) != hash(QueryColumnReference(b, 2))
    chain = _CaseChain([1, 2])
    assert chain.arms == [1, 2]
