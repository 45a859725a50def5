"""The independent scalar aggregate split: ungrouped aggregates, one of them over an embedded query,
each a query of its own: to_sql() and to_df() give one statement of uncorrelated scalar sub-selects,
the split's result object stitches the one-row answers into one row."""

import pytest

from kelvo_duckdb.query import QueryColumnReference, UnionQuery
from kelvo_duckdb.query_independent_aggregate_split import (_collect_outer_sources, _IndependentAggregateResult,
                                                            _is_scalar_aggregate, _reads_embedded_query, _unwrap,
                                                            split_independent_scalar_aggregates)
from kelvo_duckdb.std import aggregates as agg

from frame_rows import rows


def spend(model, i):
    """The ids of the items of category x, and of those scored below 8: a set operation."""
    return UnionQuery([model.where(i.cat == "x").select(i.iid, i.score), model.where(i.score < 8).select(i.iid, i.score)])


def test_an_embedded_query_beside_a_base_concept_is_stitched_from_two_queries(model, items):
    i = items.ref()
    u = spend(model, i)
    q = model.select(agg.sum(u[1]).alias("s"), agg.count(items.ref()).alias("n"))
    frame = q.to_df()
    sql = ("SELECT (SELECT sum(score) FROM (SELECT iid, score FROM item WHERE cat = 'x' UNION "
           "SELECT iid, score FROM item WHERE score < 8)) AS s, (SELECT count(*) FROM item) AS n")
    assert list(frame.columns) == ["s", "n"]
    assert rows(frame) == rows(model.con.execute(sql).df()) == [(30, 6)]
    assert q.to_dict() == [{"s": 30, "n": 6}]
    # The statement to_sql() shows is the one to_df() runs.
    shown = model.con.execute(q.to_sql()).df()
    assert list(shown.columns) == ["s", "n"] and rows(shown) == [(30, 6)]


def test_a_filter_over_the_one_embedded_query_is_repeated_in_each_query(model, items):
    i = items.ref()
    u = spend(model, i)
    q = model.where(u[1] > 6).select(agg.sum(u[1]).alias("s"), agg.count(u).alias("n"))
    assert split_independent_scalar_aggregates(q) is not None
    sql = ("WITH u AS (SELECT iid, score FROM item WHERE cat = 'x' UNION SELECT iid, score FROM item WHERE score < 8) "
           "SELECT (SELECT sum(score) FROM u WHERE score > 6) AS s, (SELECT count(*) FROM u WHERE score > 6) AS n")
    assert rows(q.to_df()) == rows(model.con.execute(sql).df()) == [(25, 3)]


def test_repeated_names_are_suffixed_in_order(model, items):
    i = items.ref()
    u = spend(model, i)
    q = model.select(agg.count(u).alias("a"), agg.sum(items.ref().score).alias("a"),
                     agg.max(items.ref().score).alias("a_1"), agg.min(items.ref().score).alias("a"))
    assert list(q.to_df().columns) == ["a", "a_1", "a_1_1", "a_2"]
    assert q.to_dict() == [{"a": 4, "a_1": 47, "a_1_1": 9, "a_2": 5}]


def test_an_unaliased_aggregate_keeps_the_name_its_query_gives_it(model, items):
    i = items.ref()
    u = spend(model, i)
    frame = model.select(agg.count(u), agg.max(items.ref().score).alias("top")).to_df()
    alone = model.select(agg.count(spend(model, items.ref()))).to_df()
    assert list(frame.columns) == [alone.columns[0], "top"]


def test_what_cannot_be_stitched_is_refused_by_name(model, items):
    i = items.ref()
    with pytest.raises(ValueError, match=r"^an aggregate projection returned no rows when run on its own; this shape "
                                         r"cannot be stitched \(see query_independent_aggregate_split\)$"):
        _IndependentAggregateResult(model.where(i.score > 100).select(i.iid)).to_df()
    with pytest.raises(ValueError, match=r"^expected exactly one column from a single-projection aggregate query, "
                                         r"got \['iid', 'score', 'cat'\]$"):
        _IndependentAggregateResult(model.select(items.ref())).to_dict()


def test_each_run_of_the_result_runs_its_queries_again(model, items):
    i = items.ref()
    result = split_independent_scalar_aggregates(model.select(agg.count(spend(model, i)), agg.count(items.ref())))
    before = rows(result.to_df())
    model.con.execute("INSERT INTO item VALUES (7, 1, 'q')")
    assert rows(result.to_df()) == [(before[0][0] + 1, before[0][1] + 1)]


DECLINED = {
    "base-concepts-only": lambda m, i, u: m.select(agg.count(i), agg.sum(i.score)),
    "two-sources-and-a-filter": lambda m, i, u: m.where(u[1] > 6).select(agg.sum(u[1]), agg.count(i)),
    "a-filter-over-base-concepts": lambda m, i, u: m.where(i.score > 6).select(agg.count(u), agg.sum(i.score)),
    "one-projection": lambda m, i, u: m.select(agg.count(u)),
    "a-grouped-aggregate": lambda m, i, u: m.select(agg.count(u), agg.sum(i.score).per(i.cat)),
    "an-aggregate-in-arithmetic": lambda m, i, u: m.select(agg.count(u), agg.sum(i.score) + 1),
    "a-plain-column": lambda m, i, u: m.select(agg.count(u), i.score),
    "an-alias-of-an-alias": lambda m, i, u: m.select(agg.count(u), agg.sum(i.score).alias("a").alias("b")),
    "a-rollup": lambda m, i, u: m.select(agg.count(u), agg.sum(i.score)).rollup(i.cat),
    "a-query-the-split-made": lambda m, i, u: (lambda q: (setattr(q, "_independent_aggregate_split", True), q)[1])(
        m.select(agg.count(u), agg.sum(i.score))),
    "a-window-beside-a-filter": lambda m, i, u: m.where(u[1] > 6).select(agg.count(u), agg.sum_over(u[1])),
}


@pytest.mark.parametrize("name", sorted(DECLINED))
def test_shapes_the_split_declines(model, items, name):
    i = items.ref()
    assert split_independent_scalar_aggregates(DECLINED[name](model, i, spend(model, i))) is None


def test_a_plain_query_read_through_its_column_is_no_embedded_read_but_counting_it_is(model, items):
    i = items.ref()
    sub = model.where(i.score > 7).select(i.score)
    assert not _reads_embedded_query(agg.sum(QueryColumnReference(sub, 0)))
    assert _reads_embedded_query(agg.count(sub)) and _reads_embedded_query(agg.count(spend(model, i)).alias("n"))


def nested(value, levels):
    for _ in range(levels):
        value = value + 1
    return value


def test_the_walks_stop_twelve_levels_down(model, items):
    u = spend(model, items.ref())
    # The aggregate stands at depth 0: its argument's embedded column at depth 12 is still read.
    assert _reads_embedded_query(agg.sum(nested(u[1], 11)))
    assert not _reads_embedded_query(agg.sum(nested(u[1], 12)))
    found = set()
    _collect_outer_sources(nested(u[1], 12), found)
    assert found == {("query", id(u))}
    _collect_outer_sources(nested(u[1], 13), found)
    assert ("unknown", "depth-limit") in found


def test_sources_are_told_apart_by_identity(model, items):
    i, j = items.ref(), items.ref()
    u = spend(model, i)
    found = set()
    _collect_outer_sources([agg.sum(u[1]), agg.count(u), i.score, j.score, items, agg.rank(agg.desc(i.score))], found)
    assert found == {("query", id(u)), ("concept", id(i)), ("concept", id(j)), ("concept", id(items)),
                     ("unknown", "RankExpression")}
    aliased = agg.count(u).alias("n")
    assert _unwrap(aliased) is aliased.expr and _unwrap(5) == 5
    assert _is_scalar_aggregate(aliased) and not _is_scalar_aggregate(agg.count(u).per(i.cat))
