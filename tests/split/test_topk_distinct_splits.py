"""The two top-k distinct splits. top(k) under one distinct projection cuts k rows, then removes
duplicates; top_distinct(k) and bottom_distinct(k) remove duplicates, then take k values. Each
answers through an inner query over a synthetic concept; the rows equal hand-written SQL."""

import pytest

from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query_topk_distinct_limit_split import (_KIND_TRANSLATION, raise_if_unrewritten_topk_distinct_limit,
                                                          split_topk_distinct_limit_query)
from kelvo_duckdb.query_topk_distinct_split import _same_property, split_topk_distinct_query
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg

from frame_rows import rows

# (query, hand-written SQL, whether the order of the rows is the query's)
QUERIES = {
    "top-rows-then-distinct": (
        lambda m, i: m.where(agg.top(3, agg.desc(i.score))).select(distinct(i.score)),
        "SELECT DISTINCT score FROM (SELECT score FROM item ORDER BY score DESC LIMIT 3) ORDER BY score DESC", True),
    "top-rows-then-their-distinct-categories": (
        lambda m, i: m.where(agg.top(4, agg.desc(i.score))).select(distinct(i.cat.alias("c"))),
        "SELECT DISTINCT cat FROM (SELECT cat FROM item ORDER BY score DESC LIMIT 4)", False),
    "a-bare-key-and-two-items": (
        lambda m, i: m.where(agg.top(4, i.score)).select(distinct(i.cat, i.score)),
        "SELECT DISTINCT cat, score FROM (SELECT cat, score FROM item ORDER BY score DESC LIMIT 4) "
        "ORDER BY score DESC", False),
    "an-order-without-limit": (
        lambda m, i: m.where(agg.order_by(agg.asc(i.score))).select(distinct(i.score)),
        "SELECT DISTINCT score FROM item ORDER BY score", True),
    "top-distinct": (
        lambda m, i: m.where(agg.top_distinct(3, agg.desc(i.score))).select(distinct(i.score)),
        "SELECT DISTINCT score FROM item ORDER BY score DESC LIMIT 3", True),
    "bottom-distinct": (
        lambda m, i: m.where(agg.bottom_distinct(2, agg.desc(i.score))).select(distinct(i.score)),
        "SELECT DISTINCT score FROM item ORDER BY score LIMIT 2", True),
    "top-distinct-by-the-second-item": (
        lambda m, i: m.where(agg.top_distinct(2, i.score)).select(distinct(i.cat.alias("c"), i.score.alias("s"))),
        "SELECT DISTINCT cat, score FROM item ORDER BY score DESC LIMIT 2", False),
    "top-distinct-under-another-filter": (
        lambda m, i: m.where(i.cat != "z", agg.top_distinct(2, agg.desc(i.score))).select(distinct(i.score)),
        "SELECT DISTINCT score FROM item WHERE cat <> 'z' ORDER BY score DESC LIMIT 2", True),
}


@pytest.mark.parametrize("name", sorted(QUERIES))
def test_distinct_rows_of_a_cut_give_the_rows_of_hand_written_sql(model, items, name):
    build, sql, ordered = QUERIES[name]
    i = items.ref()
    want = rows(model.con.execute(sql).df(), ordered)
    for road in (lambda q: q.to_df(), lambda q: q.to_df(params={}), lambda q: model.con.execute(q.to_sql()).df()):
        assert rows(road(build(model, i)), ordered) == want


def test_the_cut_comes_before_or_after_the_duplicates_go(model, items):
    i = items.ref()
    # Scores 9, 9, 9, 8, 7, 5: three rows are all nines; three values are 9, 8, 7.
    assert rows(model.where(agg.top(3, agg.desc(i.score))).select(distinct(i.score)).to_df()) == [(9,)]
    assert rows(model.where(agg.top_distinct(3, agg.desc(i.score))).select(distinct(i.score)).to_df(),
                ordered=True) == [(9,), (8,), (7,)]


def test_a_parameter_limit_is_carried_and_bound_when_the_query_runs(model, items):
    i = items.ref()
    q = model.where(agg.top_distinct(Parameter("k"), agg.desc(i.score))).select(distinct(i.score.alias("s")))
    assert q.to_sql().endswith("LIMIT $k")
    assert list(q.to_df(params={"k": 2})["s"]) == [9, 8]
    assert list(q.to_df(params={"k": 3})["s"]) == [9, 8, 7]
    with pytest.raises(ValueError, match="no 'params' dict"):
        q.to_df()


def test_an_alias_names_the_column_and_an_unaliased_item_its_generated_one(model, items):
    i = items.ref()
    frame = model.where(agg.top(2, agg.desc(i.score))).select(distinct(i.score.alias("s"), i.cat)).to_df()
    assert list(frame.columns) == ["s", "vesk_topk_distinct_col_1"]
    frame = model.where(agg.top_distinct(2, agg.desc(i.score))).select(distinct(i.score, i.cat.alias("c"))).to_df()
    assert list(frame.columns) == ["vesk_topk_distinct_limit_col_0", "c"]


def test_an_order_by_a_key_that_is_no_item_is_dropped_for_a_top(model, items):
    i = items.ref()
    q = model.where(agg.top(3, agg.desc(i.score), agg.desc(i.cat))).select(distinct(i.cat))
    outer = split_topk_distinct_query(q)
    assert outer.filters == [] and outer._topk_distinct_rewritten
    assert split_topk_distinct_query(outer) is None


def test_the_outer_queries(model, items):
    i = items.ref()
    outer = split_topk_distinct_limit_query(
        model.where(agg.bottom_distinct(2, i.score)).select(distinct(i.cat, i.score.alias("s"))))
    top, = outer.filters
    assert (top.kind, top.limit) == ("bottom", 2) and top.sort_keys[0].name == "vesk_topk_distinct_limit_col_1"
    assert [p.alias_name if hasattr(p, "alias_name") else p.name for p in outer.projections] == [
        "vesk_topk_distinct_limit_col_0", "s"]
    assert outer._topk_distinct_limit_rewritten and split_topk_distinct_limit_query(outer) is None
    assert _KIND_TRANSLATION == {"top_distinct": "top", "bottom_distinct": "bottom"}


REFUSED = {
    "a-key-that-is-no-item": lambda m, i, o: m.where(agg.top_distinct(3, agg.desc(i.score))).select(distinct(i.cat)),
    "a-computed-key": lambda m, i, o: m.where(agg.top_distinct(3, agg.desc(i.score + 1))).select(distinct(i.score)),
    "a-grouped-top-distinct": lambda m, i, o: m.where(agg.top_distinct(1, i.score).per(i.cat)).select(
        distinct(i.score)),
    "no-distinct-projection": lambda m, i, o: m.where(agg.top_distinct(3, i.score)).select(i.score),
    "an-aggregate-item": lambda m, i, o: m.where(agg.top_distinct(3, i.score)).select(
        distinct(i.score, agg.count(i).per(i.cat))),
    "a-filter-over-another-variable": lambda m, i, o: m.where(agg.top_distinct(3, i.score), o.score > 1).select(
        distinct(i.score)),
    "a-rollup": lambda m, i, o: m.where(agg.top_distinct(3, i.score)).select(distinct(i.score)).rollup(i.cat),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_a_top_distinct_no_split_takes_is_refused_on_every_road(model, items, name):
    q = REFUSED[name](model, items.ref(), items.ref())
    assert split_topk_distinct_limit_query(q) is None
    kind = "top_distinct"
    message = (rf"^{kind}\(\.\.\.\) requires select\(distinct\(\.\.\.\)\) with a single, non-aggregate distinct\(\) "
               rf"projection whose expressions include every {kind}\(\.\.\.\) sort key")
    for road in (lambda: q.to_df(), lambda: q.to_dict(), lambda: q.to_sql(), lambda: q.to_df(params={})):
        with pytest.raises(ValueError, match=message):
            road()


def test_the_top_split_declines_what_one_statement_answers(model, items):
    i, other = items.ref(), items.ref()
    for q in (model.where(agg.top(3, i.score)).select(i.score),
              model.where(agg.top(1, i.score).per(i.cat)).select(distinct(i.score)),
              model.where(agg.limit(3)).select(distinct(i.score)),
              model.where(agg.top(3, i.score), other.score > 1).select(distinct(i.score)),
              model.where(agg.top(3, i.score)).select(distinct(i.score), i.cat),
              model.where(agg.top(3, i.score)).select(distinct(agg.count(i))),
              model.where(agg.top_distinct(3, i.score)).select(distinct(i.score))):
        assert split_topk_distinct_query(q) is None
    assert raise_if_unrewritten_topk_distinct_limit(model.where(agg.top(3, i.score))) is None


def test_same_property(items):
    i, j = items.ref(), items.ref()
    assert _same_property(i.score, i.score) and not _same_property(i.score, j.score)
    assert not _same_property(i.score, i.cat) and not _same_property(i.score, i.score + 0)
