"""The beginnings of the standard library's aggregates, sort keys, ranks, top-k and window nodes:
what each builder puts into the node it makes."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std.strings import join


@pytest.fixture
def age(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.Integer:age}")
    return p.ref("p").age


@pytest.mark.parametrize("name", ["count", "sum", "min", "max", "avg", "product", "stddev_samp", "median", "mode",
                                  "entropy", "stddev_pop", "var_pop", "var_samp", "approx_count_distinct"])
def test_aggregate_builders(age, name):
    node = getattr(agg, name)(age)
    assert node.func == name.upper() and node.arg is age and node._per == [] and node._filters == []
    assert "_over" not in node.__dict__
    assert getattr(agg, name)(1, 2, age)._over == [1, 2]


def test_count_without_argument_and_string_join(age):
    assert agg.count().arg is None
    joined = agg.string_join(age, sep="; ")
    assert joined.func == "STRING_JOIN" and joined._sep == "; "
    assert agg.string_join(age)._sep == ","


def test_sort_keys_ranks_and_top_k(age):
    key = agg.desc(age)
    assert (key.expr, key.direction, agg.asc(age).direction) == (age, "DESC", "ASC")
    rank = agg.dense_rank(age, key)
    assert rank.func == "dense_rank" and rank.sort_keys == (age, key) and rank.grouping == []
    assert rank.per(age) is rank and rank.grouping == [age]
    top = agg.top(3, age)
    assert (top.limit, top.kind, top.sort_keys) == (3, "top", (age,))
    assert agg.bottom_distinct(1).kind == "bottom_distinct" and agg.limit(2, age).kind == "top"
    assert agg.top(Parameter("k")).limit.name == "k" and agg.top(True).limit is True
    ordered = agg.order_by(age, key)
    assert ordered.limit is None and ordered.sort_keys[0].direction == "ASC" and ordered.sort_keys[1] is key
    with pytest.raises(ValueError, match="order_by"):
        ordered.per(age)
    with pytest.raises(TypeError, match=r"got 2\.5$"):
        agg.top(2.5)
    with pytest.raises(ValueError, match="got -1"):
        agg.top(-1)


def test_window_nodes(age):
    lag = agg.lag(age, age, 2)
    assert (lag.func, lag.sort_keys, lag.offset, lag.default) == ("lag", (age, 2), 1, None)
    lead = agg.lead(age, offset=3, default=0)
    assert (lead.offset, lead.default) == (3, 0)
    assert agg.count_over().arg is None and agg.sum_over(age).func == "sum"
    assert agg.cummax_asc(age).func == "max" and agg.cumsum_asc(age, age).sort_keys == (age,)
    nth = agg.nth_value(age, 2, age)
    assert (nth.index, nth.sort_keys) == (2, (age,)) and agg.first_value(age).index is None
    with pytest.raises(NotImplementedError, match="window-broadcast"):
        agg.sum_over(age).where(age > 1)


def test_join(age):
    node = join([age, "x"], "-")
    assert node.func_name == "join" and node.args == [[age, "x"], "-"]
