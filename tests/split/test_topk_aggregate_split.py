"""The top-k aggregate split: aggregates over the rows an ungrouped top or bottom filter keeps.
The rows are cut by an inner query, which a synthetic concept reads as a CTE, and aggregated by an
outer query over it; the rows equal hand-written SQL that orders, limits, then aggregates."""

import pytest

from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.expression import DistinctExpression, FunctionCallExpression
from kelvo_duckdb.query_topk_aggregate_split import (_collect_aggregates, _rewrite_aggregates,
                                                     split_topk_aggregate_query)
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg

from frame_rows import rows


def cut(sql_select, order, k):
    return f"SELECT {sql_select} FROM (SELECT * FROM item ORDER BY {order} LIMIT {k}) AS t"


# (query, hand-written SQL)
QUERIES = {
    "sum-of-the-top-two": (
        lambda m, i: m.where(agg.top(2, agg.desc(i.score))).select(agg.sum(i.score).alias("s")),
        cut("sum(score)", "score DESC, iid", 2)),
    "count-and-average-of-the-top-three": (
        lambda m, i: m.where(agg.top(3, agg.desc(i.score))).select(agg.count(i).alias("n"),
                                                                    agg.avg(i.score).alias("a")),
        cut("count(*), avg(score)", "score DESC, iid", 3)),
    "count-without-argument-of-the-bottom-two": (
        lambda m, i: m.where(agg.bottom(2, i.score)).select(agg.count().alias("n")),
        cut("count(*)", "score, iid", 2)),
    "sum-of-the-bottom-four": (
        lambda m, i: m.where(agg.bottom(4, agg.desc(i.score))).select(agg.sum(i.score).alias("s")),
        cut("sum(score)", "score, iid", 4)),
    "distinct-count-beside-a-sum": (
        lambda m, i: m.where(agg.top(4, agg.desc(i.score))).select(agg.count(distinct(i.cat)).alias("c"),
                                                                    agg.sum(i.score).alias("s")),
        cut("count(DISTINCT cat), sum(score)", "score DESC, iid", 4)),
    "arithmetic-and-a-function-over-aggregates": (
        lambda m, i: m.where(agg.top(3, agg.desc(i.score))).select(
            (agg.max(i.score) - agg.min(i.score)).alias("spread"),
            FunctionCallExpression("abs", [agg.min(i.score) - 100]).alias("gap")),
        cut("max(score) - min(score), abs(min(score) - 100)", "score DESC, iid", 3)),
    "a-distinct-projection-of-aggregates": (
        lambda m, i: m.where(agg.top(2, agg.desc(i.score))).select(distinct(agg.sum(i.score).alias("s"))),
        cut("sum(score)", "score DESC, iid", 2)),
    "an-order-without-limit": (
        lambda m, i: m.where(agg.order_by(i.score)).select(agg.sum(i.score).alias("s")),
        "SELECT sum(score) FROM item"),
}


@pytest.mark.parametrize("name", sorted(QUERIES))
def test_aggregates_over_the_cut_rows_give_the_rows_of_hand_written_sql(model, items, name):
    build, sql = QUERIES[name]
    i = items.ref()
    want = rows(model.con.execute(sql).df())
    assert rows(build(model, i).to_df()) == want
    assert rows(build(model, i).to_df(params={})) == want
    # The SQL text carries the inner query as a CTE: it runs alone.
    assert rows(model.con.execute(build(model, i).to_sql()).df()) == want


def test_the_inner_query_and_the_outer_one(model, items):
    i = items.ref()
    score = i.score
    q = model.where(agg.top(2, agg.desc(i.score))).select(agg.sum(score).alias("s"), agg.max(score).alias("m"),
                                                         agg.count(i).alias("n"), agg.string_join(i.cat, sep="; "))
    before = model.ref_counter
    outer = split_topk_aggregate_query(q)
    # The inner query takes n+1, the concept n+2.
    cte, = outer._graph_ctes
    assert cte == f"topk_{before + 2}"
    concept = model._concepts[cte]
    assert concept._is_cte_backed and list(concept.properties) == ["vesk_topk_col_0", "vesk_topk_col_1"]
    assert outer.filters == []
    s, m, n, j = outer.projections
    # One expression object under two aggregates is one column.
    assert s.alias_name == "s" and s.expr.func == "SUM" and s.expr.arg.name == "vesk_topk_col_0"
    assert m.expr.arg.name == "vesk_topk_col_0" and n.expr.arg.concept is concept
    assert type(j) is AggregateExpression and j._sep == "; " and j.arg.name == "vesk_topk_col_1"
    # The given query is as it was.
    assert q.projections[0].expr.arg is score and "_graph_ctes" not in q.__dict__


def test_counting_whole_rows_alone_projects_the_identity_of_the_sort_key_s_variable(model, items):
    i = items.ref()
    outer = split_topk_aggregate_query(model.where(agg.top(3, agg.desc(i.score))).select(agg.count(i)))
    concept = model._concepts[next(iter(outer._graph_ctes))]
    assert list(concept.properties) == ["vesk_topk_col_0"]
    assert f'"{i.alias}"."iid" AS "vesk_topk_col_0"' in outer._graph_ctes[concept.table_name]
    # The count reads the concept's rows: count(*).
    assert "count(*)" in outer.to_sql()


def test_two_references_to_one_member_are_two_columns(model, items):
    i = items.ref()
    outer = split_topk_aggregate_query(
        model.where(agg.top(3, agg.desc(i.score))).select(agg.sum(i.score), agg.max(i.score)))
    assert len(model._concepts[next(iter(outer._graph_ctes))].properties) == 2
    # The rows are cut carrying the member once; its second column copies the first over them.
    cte = outer._graph_ctes[next(iter(outer._graph_ctes))]
    assert cte.count(f'"{i.alias}"."score" AS') == 1
    assert rows(outer.to_df()) == rows(model.con.execute(cut("sum(score), max(score)", "score DESC, iid", 3)).df())


# Queries the split declines: a top that ranks the aggregated row compiles as it is; the other
# shapes reach the refusal or the ordinary compile.
DECLINED = {
    "no-top": lambda m, i: m.select(agg.sum(i.score)),
    "a-grouped-top": lambda m, i: m.where(agg.top(1, i.score).per(i.cat)).select(agg.sum(i.score)),
    "a-limit": lambda m, i: m.where(agg.limit(3)).select(agg.sum(i.score)),
    "top-distinct": lambda m, i: m.where(agg.top_distinct(3, i.score)).select(agg.sum(i.score)),
    "a-rollup": lambda m, i: m.where(agg.top(3, i.score)).select(agg.sum(i.score)).rollup(i.cat),
    "a-plain-column-beside": lambda m, i: m.where(agg.top(3, i.score)).select(i.cat, agg.sum(i.score)),
    "an-item-mixing-a-column-in": lambda m, i: m.where(agg.top(3, i.score)).select(agg.sum(i.score) + i.score),
    "an-aggregate-with-its-own-keys": lambda m, i: m.where(agg.top(3, i.score)).select(
        agg.sum(i.score), agg.count(i).per(i.cat)),
    "an-aggregate-with-its-own-condition": lambda m, i: m.where(agg.top(3, i.score)).select(
        agg.sum(i.score).where(i.cat == "x")),
    "an-aggregate-under-a-window": lambda m, i: m.where(agg.top(3, i.score)).select(
        agg.rank(agg.desc(agg.sum(i.score)))),
    "ranked-by-an-aggregate": lambda m, i: m.where(agg.top(1, agg.desc(agg.count(i)))).select(agg.count(i)),
    "no-projection": lambda m, i: m.where(agg.top(3, i.score)),
    "an-empty-distinct": lambda m, i: m.where(agg.top(3, i.score)).select(DistinctExpression([])),
}


@pytest.mark.parametrize("name", sorted(DECLINED))
def test_shapes_the_split_declines(model, items, name):
    assert split_topk_aggregate_query(DECLINED[name](model, items.ref())) is None


def test_an_aggregate_of_several_arguments_is_declined(model, items):
    i = items.ref()
    a = agg.sum(i.score)
    a._over = [i.cat]
    assert split_topk_aggregate_query(model.where(agg.top(3, i.score)).select(a)) is None


def test_counting_rows_when_no_sort_key_reads_a_variable_is_declined(model, items):
    i = items.ref()
    assert split_topk_aggregate_query(model.where(agg.top(3, agg.desc(1)), i.score > 0).select(agg.count())) is None


def test_the_walkers(items):
    i = items.ref()
    total, top = agg.sum(i.score), agg.max(i.score)
    found = []
    _collect_aggregates(((total + 1) * top).alias("x"), found)
    assert found == [total, top]
    found = []
    _collect_aggregates(FunctionCallExpression("f", [[total], top]), found)
    assert found == [total, top]
    cat, iid = i.cat, i.iid
    rebuilt = _rewrite_aggregates((total - top).alias("d"), {id(total): cat, id(top): iid})
    assert rebuilt.alias_name == "d" and rebuilt.expr.op == "-"
    assert rebuilt.expr.left.arg is cat and rebuilt.expr.right.arg is iid and rebuilt.expr.left is not total
    assert _rewrite_aggregates(cat, {}) is cat
