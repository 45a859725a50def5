"""Membership in a long list: integers travel to DuckDB as one list literal, the plan-cache key
holds the list's digest instead of its members, and every road answers as a list of constants
would."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.compiler.alias_canon import canonical_plan_cache_key
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query

LONG = 300


@pytest.fixture
def items(model):
    i = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{i} has {T.String:code}")
    model.Property(f"{i} has {T.Float:weight}")
    model.con.execute("INSERT INTO item SELECT r, 'c' || r, r / 2 FROM range(1000) t(r)")
    return i.ref("i")


def ids(frame):
    return sorted(int(v) for v in frame.iloc[:, 0])


def three_roads(model, q):
    return [ids(q.to_df()), ids(q.to_df(params={})), ids(model.con.execute(q.to_sql()).df())]


@pytest.mark.parametrize("members, want", [
    pytest.param(lambda: list(range(0, 2 * LONG, 2)), list(range(0, 2 * LONG, 2)), id="a-list"),
    pytest.param(lambda: tuple(range(-LONG, LONG, 3)), [v for v in range(-LONG, LONG, 3) if v >= 0], id="a-tuple"),
    pytest.param(lambda: set(range(LONG, 0, -1)), list(range(1, LONG + 1)), id="a-set"),
    pytest.param(lambda: list(range(LONG)) + [2 ** 63 - 1], list(range(LONG)), id="past-the-safe-digits"),
])
def test_a_long_integer_list_answers_as_constants_would(model, items, members, want):
    q = model.where(items.iid.isin(members())).select(items.iid)
    for _ in range(2):  # a miss, then a hit
        assert three_roads(model, q) == [want] * 3
    assert ("AS BIGINT[]" in q.to_sql()) == (max(members()) < 10 ** 18)
    outside = model.where(items.iid.not_in(members())).select(items.iid)
    assert three_roads(model, outside) == [sorted(set(range(1000)) - set(want))] * 3


@pytest.mark.parametrize("member, members, want", [
    pytest.param(lambda i: i.code, lambda: [f"c{r}" for r in range(LONG)], list(range(LONG)), id="texts"),
    pytest.param(lambda i: i.weight, lambda: [r / 2 for r in range(LONG)], list(range(LONG)), id="floats"),
])
def test_a_long_list_of_other_values_stays_a_list_of_constants(model, items, member, members, want):
    q = model.where(member(items).isin(members())).select(items.iid)
    assert "unnest" not in q.to_sql()
    assert three_roads(model, q) == [want] * 3


def test_a_text_list_compares_with_a_column_of_another_type_as_a_constant_does(model, items):
    q = model.where(items.iid.isin([str(r) for r in range(LONG)])).select(items.iid)
    assert three_roads(model, q) == [list(range(LONG))] * 3


def test_the_key_holds_a_digest_of_the_members(model, items):
    values = list(range(5000))
    q = model.where(items.iid.isin(values)).select(items.iid)
    q.to_df()
    (key,) = [k for k in model._plan_cache if not isinstance(k, tuple)]
    assert len(key) < 1000 and "4999" not in key
    # The node text the engine reads still carries every member.
    assert "4999" in serialize_query(q)
    assert canonical_plan_cache_key(q, serialize_query) != key
    other = model.where(items.iid.isin(values[:-1] + [5000])).select(items.iid)
    other.to_df()
    assert len(model._plan_cache) == 2
    same = model.where(items.iid.isin(list(values))).select(items.iid)
    same.to_df()
    assert len(model._plan_cache) == 2
