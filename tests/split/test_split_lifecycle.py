"""What the splits leave behind: nothing when they decline, one synthetic concept per inner query
however often it runs, the schema-dirty flag as it was; and split queries on two threads."""

import threading

import pytest

from kelvo_duckdb.query import UnionQuery
from kelvo_duckdb.query_aggregate_split import split_multi_ref_aggregate_query
from kelvo_duckdb.query_independent_aggregate_split import split_independent_scalar_aggregates
from kelvo_duckdb.query_topk_aggregate_split import split_topk_aggregate_query
from kelvo_duckdb.query_topk_distinct_limit_split import split_topk_distinct_limit_query
from kelvo_duckdb.query_topk_distinct_split import split_topk_distinct_query
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg

from frame_rows import rows

SPLITS = [split_multi_ref_aggregate_query, split_independent_scalar_aggregates, split_topk_aggregate_query,
          split_topk_distinct_query, split_topk_distinct_limit_query]

DECLINED = {
    "plain-rows": lambda m, i: m.where(i.score > 5).select(i.cat),
    "a-sum-beside-a-column-under-a-top": lambda m, i: m.where(agg.top(2, i.score)).select(i.cat, agg.sum(i.score)),
    "a-grouped-top-under-a-distinct": lambda m, i: m.where(agg.top(1, i.score).per(i.cat)).select(distinct(i.cat)),
    "a-top-distinct-by-no-item": lambda m, i: m.where(agg.top_distinct(2, i.score)).select(distinct(i.cat)),
    "two-aggregates-over-one-concept": lambda m, i: m.select(agg.count(i), agg.sum(i.score)),
}


def state(model):
    return model.ref_counter, set(model._concepts), model._schema_dirty


@pytest.mark.parametrize("dirty", [False, True])
@pytest.mark.parametrize("name", sorted(DECLINED))
def test_a_declined_query_leaves_the_model_as_it_was(model, items, name, dirty):
    q = DECLINED[name](model, items.ref())
    model._schema_dirty = dirty
    before = state(model)
    for split in SPLITS:
        assert split(q) is None
    assert state(model) == before


CTE_SPLITS = {
    "top-k-aggregate": lambda m, i: m.where(agg.top(2, agg.desc(i.score))).select(agg.sum(i.score)),
    "top-k-distinct": lambda m, i: m.where(agg.top(3, agg.desc(i.score))).select(distinct(i.cat)),
    "top-distinct": lambda m, i: m.where(agg.top_distinct(2, agg.desc(i.score))).select(distinct(i.score)),
}


@pytest.mark.parametrize("name", sorted(CTE_SPLITS))
def test_a_rerun_reuses_its_concept_and_finds_its_plans(model, items, recorded, name):
    build = CTE_SPLITS[name]
    first = rows(build(model, items.ref()).to_df())
    concepts = set(model._concepts)
    model._schema_dirty = False
    recorded.clear()
    for _ in range(3):
        assert rows(build(model, items.ref()).to_df()) == first
    # The inner query's SQL and the outer query's plan are cached: nothing is compiled or registered.
    assert not [s for s in recorded if "vesk_compile_ast" in s or "vesk_query_" in s or "vesk_register" in s]
    assert set(model._concepts) == concepts and model._schema_dirty is False
    assert rows(model.con.execute(build(model, items.ref()).to_sql()).df()) == first
    # Another inner query is another concept.
    other = items.ref()
    model.where(agg.top(4, agg.desc(other.score))).select(agg.sum(other.score)).to_df()
    assert len(model._concepts) == len(concepts) + 1


def test_a_concept_a_rollback_forgot_is_made_anew(model, items):
    build = CTE_SPLITS["top-k-aggregate"]
    want = rows(build(model, items.ref()).to_df())
    made = [n for n in model._concepts if n.startswith("topk_")]
    del model._concepts[made[0]]
    assert rows(build(model, items.ref()).to_df()) == want
    assert len([n for n in model._concepts if n.startswith("topk_")]) == 1


def test_split_queries_on_two_threads_get_their_own_rows(model, items, company):
    d, e, p = company
    jobs = {
        "sum-of-the-top-two": (lambda: (lambda i: model.where(agg.top(2, agg.desc(i.score)))
                               .select(agg.sum(i.score)))(items.ref()), [(18,)]),
        "per-department": (lambda: (lambda dv, ev, pv: model.where(ev.dept == dv, pv.dept == dv).select(
            dv.dname.alias("k"), agg.count(ev).per(dv).alias("n"), agg.sum(pv.budget).per(dv).alias("b")))(
            d.ref(), e.ref(), p.ref()), [("a", 2, 600)]),
        "top-distinct": (lambda: (lambda i: model.where(agg.top_distinct(2, agg.desc(i.score)))
                         .select(distinct(i.score)))(items.ref()), [(8,), (9,)]),
        "stitched": (lambda: model.select(agg.count(UnionQuery([model.select(items.ref().iid)])).alias("n"),
                                          agg.max(items.ref().score).alias("m")), [(6, 9)]),
    }
    wrong, errors = [], []

    def run(name):
        build, want = jobs[name]
        try:
            for _ in range(8):
                got = rows(build().to_df())
                if got != want:
                    wrong.append((name, got))
        except Exception as exc:  # noqa: BLE001 -- reported below with its thread's job
            errors.append((name, exc))

    threads = [threading.Thread(target=run, args=(n,)) for n in sorted(jobs) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and not wrong
