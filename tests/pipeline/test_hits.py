"""What a plan-cache hit does and leaves out: it runs the SQL the engine compiled, keeps the query's
key while the query stands on the same objects, writes it anew after any change to them, and skips
the stages a query has nothing for: the requirement check, rule evaluation and the splits."""

import gc
import importlib.util
import os
import weakref

import pytest

import kelvo_duckdb.model_requirements as requirements
import kelvo_duckdb.query_aggregate_split as aggregate_split
import kelvo_duckdb.query_topk_distinct_limit_split as distinct_limit_split
from kelvo_duckdb import types as T
from kelvo_duckdb.expression import AliasedExpression
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.std import aggregates as agg


def _load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# Four staff of two teams, aged 20 to 50: the compiler driver's own fixture.
staff = _load("hits_compile_query", os.path.join(os.path.dirname(__file__), "..", "compiler",
                                                  "test_compile_query.py")).staff


def names(q):
    return sorted(q.to_df()["name"])


@pytest.mark.sql_text_apart  # it records every statement
def test_a_hit_runs_the_compiled_sql_and_nothing_else(model, staff, recorded):
    s = staff.ref()
    q = model.where(s.age > 25).select(s.name)
    assert names(q) == ["a", "b", "c"]
    table = [st for st in recorded if st.startswith('SELECT * FROM "vesk_query_')]
    assert len(table) == 1  # a miss reads the compiled-query table
    (entry,) = model._plan_cache.values()
    sql = entry["compiled_sql"]
    assert sql == model.con.execute("SELECT vesk_direct_sql(?)", [table[0][len('SELECT * FROM "vesk_query_'):-1]
                                    .replace('""', '"')]).fetchone()[0]
    recorded.clear()
    assert names(q) == ["a", "b", "c"]
    assert recorded == [sql]
    # The same text serves the road with parameters and the SQL text.
    recorded.clear()
    assert sorted(q.to_df(params={})["name"]) == ["a", "b", "c"] and q.to_sql() == sql
    assert recorded == [sql]


@pytest.mark.parametrize("change, column, want", [
    pytest.param(lambda q, s: q.where(s.team == "x"), "name", ["a", "b"], id="a-filter-added"),
    pytest.param(lambda q, s: q.filters.append(s.age < 45), "name", ["a", "b"], id="the-filter-list-changed-in-place"),
    pytest.param(lambda q, s: setattr(q.filters[0], "right", 45), "name", ["c"], id="a-node-field-reassigned"),
    pytest.param(lambda q, s: q.projections.__setitem__(0, AliasedExpression(s.name, "who")), "who",
                 ["a", "b", "c"], id="a-projection-replaced"),
])
def test_a_changed_query_writes_its_key_anew(model, staff, change, column, want):
    s = staff.ref()
    q = model.where(s.age > 25).select(s.name)
    for _ in range(2):
        assert names(q) == ["a", "b", "c"]
    change(q, s)
    for _ in range(2):  # the new key's miss, then its own hit
        frame = q.to_df()
        assert list(frame.columns) == [column] and sorted(frame[column]) == want


def test_a_list_changed_in_place_is_seen(model, staff):
    s = staff.ref()
    ages = list(range(1000, 1200)) + [30]
    q = model.where(s.age.isin(ages)).select(s.name)
    for _ in range(2):
        assert names(q) == ["a"]
    ages.append(50)
    assert names(q) == ["a", "c"]
    ages[-1] = 40
    assert names(q) == ["a", "b"]


def test_an_optional_variable_made_so_after_a_run_is_seen(model):
    c = model.Concept("Crew", identify_by={"cid": T.Integer})
    b = model.Concept("Boat", identify_by={"bid": T.Integer})
    model.Property(f"{c} sails {b:boat}")
    model.Property(f"{b} has {T.String:label}")
    model.con.execute("INSERT INTO boat VALUES (1, 'one')")
    model.con.execute("INSERT INTO crew VALUES (10, 1), (11, NULL)")
    crew = c.ref("crew")
    boat = crew.boat.ref("boat")
    q = model.select(crew.cid, boat.label)
    for _ in range(2):
        assert len(q.to_df()) == 1
    boat.optional()
    assert len(q.to_df()) == 2


def test_the_kept_key_does_not_keep_the_query_alive(model, staff):
    s = staff.ref()
    q = model.where(s.age > 25).select(s.name)
    q.to_df()
    q.to_df()
    gone = weakref.ref(q)
    del q
    gc.collect()
    assert gone() is None


def test_a_model_without_requirements_or_rules_settles_nothing_before_a_read(model, staff, monkeypatch):
    calls = []
    monkeypatch.setattr(requirements, "check_requirements", lambda m: calls.append(m))
    s = staff.ref()
    q = model.where(s.age > 25).select(s.name)
    q.to_df()
    assert calls == []
    model.require(s.age > 0)
    q.to_df()
    assert calls == [model]


def test_only_the_splits_of_the_query_s_shape_are_looked_up(model, staff, monkeypatch):
    tried = []

    def declining(name):
        return lambda *args: tried.append(name)

    monkeypatch.setattr(aggregate_split, "split_multi_ref_aggregate_query", declining("multi"))
    monkeypatch.setattr(distinct_limit_split, "split_topk_distinct_limit_query", declining("distinct limit"))
    s = staff.ref()
    model.where(s.age > 25).select(s.team, agg.count(s).per(s.team)).to_df()
    assert tried == []
    # The multi-reference split is no step of running a query: its rows are not the statement's.
    model.select(s.team, agg.count(s).per(s.team), agg.sum(s.age).per(s.team)).to_df()
    assert tried == []
    with pytest.raises(ValueError, match="top_distinct"):
        model.where(agg.top_distinct(2).per(s.age)).select(s.name).to_df()
    assert tried == ["distinct limit"]


@pytest.mark.parametrize("build", [
    pytest.param(lambda m, s: m.where(agg.top(Parameter("k"), s.age)).select(s.name), id="top-k"),
    pytest.param(lambda m, s: m.where(agg.top(Parameter("k"), s.age).per(s.team)).select(s.name), id="per-team"),
    pytest.param(lambda m, s: m.where(s.age > Parameter("a")).select(s.name), id="comparison"),
])
def test_a_parameter_without_params_is_the_same_value_error_wherever_it_stands(model, staff, build):
    with pytest.raises(ValueError, match=r"^Query has parameters, but no 'params' dict was passed to to_df\(\)\.$"):
        build(model, staff.ref()).to_df()


def test_a_top_k_limit_parameter_takes_its_value_on_every_run(model, staff):
    s = staff.ref()
    q = model.where(agg.top(Parameter("k"), s.age).per(s.team)).select(s.name)
    assert sorted(q.to_df(params={"k": 1})["name"]) == ["b", "c"]
    assert sorted(q.to_df(params={"k": 2})["name"]) == ["a", "b", "c", "d"]
    ungrouped = model.where(agg.top(Parameter("k"), s.age)).select(s.name)
    assert list(ungrouped.to_df(params={"k": 2})["name"]) == ["c", "b"]
    assert list(ungrouped.to_df(params={"k": 3})["name"]) == ["c", "b", "a"]


def test_the_engine_hands_back_the_sql_of_a_node_text_for_the_direct_road(model, staff):
    from kelvo_duckdb.compiler.ast_serializer_query import serialize_query

    s = staff.ref()
    model.where(s.age > 25).select(s.name).to_df()  # the catalog in step
    text = serialize_query(model.where(s.age > 25).select(s.name))
    con = model.con
    assert con.execute("SELECT vesk_direct_sql(?)", [text]).fetchone() == \
        con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()
    assert con.execute("SELECT vesk_direct_sql(NULL)").fetchone() == (None,)
    with pytest.raises(Exception, match="query parameter 'a' needs a value"):
        con.execute("SELECT vesk_direct_sql(?)", [serialize_query(model.where(s.age > Parameter("a")).select(s.name))])
