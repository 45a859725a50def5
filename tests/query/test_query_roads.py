"""The roads a query runs on: inside the caller's transaction, over a registered frame, from the
plan cache (what a second run leaves out, and what empties the cache), SQL text, rule-evaluation
failures, an aggregate at its own grain beside ungrouped columns, and ranks on both roads."""

import types

import pandas as pd
import pytest

import kelvo_duckdb.compiler.ast_clone as clone_module
import kelvo_duckdb.compiler.catalog_sync as sync_module
from kelvo_duckdb import types as T
from kelvo_duckdb.catalog import Catalog
from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.wrapper import DataFrameWrapper
from standins import RecordingCon

COUNTER_READ = "SELECT vesk_asserted_key_compile_count()"
# After the compiled-query table ran: whether it found a contradiction, the SQL it ran, and the
# counter the compile may have moved.
CONTRADICTION_READ = ("SELECT vesk_last_compile_was_contradiction(), vesk_direct_sql(?), "
                      "vesk_asserted_key_compile_count()")


@pytest.fixture
def person(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.Integer:age}")
    model.Property(f"{p} has {T.String:name}")
    model.con.execute("INSERT INTO person VALUES (1, 30, 'a'), (2, 40, 'b'), (3, NULL, 'c')")
    return p


def test_to_df_sees_the_callers_uncommitted_rows(model, person):
    q = model.where(person.age > 1).select(person.name)
    assert sorted(q.to_df()["name"]) == ["a", "b"]
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO person VALUES (4, 50, 'd')")
    assert sorted(q.to_df()["name"]) == ["a", "b", "d"]
    assert model.select(agg.count(person)).to_df().iloc[0, 0] == 4
    model.con.execute("ROLLBACK")
    assert sorted(q.to_df()["name"]) == ["a", "b"]


def test_to_df_reads_a_registered_frame(model, person):
    frame = pd.DataFrame({"k": [1, 2, 2, 9], "v": ["x", "y", "z", "w"]})
    model.con.register("reg_frame", frame)
    w = DataFrameWrapper(frame, name="reg_frame", model=model)
    q = model.where(w.k == person.pid).select(person.name, w.v)
    want = [("a", "x"), ("b", "y"), ("b", "z")]
    for _ in range(2):
        assert sorted(q.to_df().itertuples(index=False, name=None)) == want


@pytest.fixture
def counted(model, monkeypatch):
    """The model's statements recorded, and the clones and catalog resyncs counted."""
    proxy = model.con
    rec = RecordingCon(proxy)
    model.con = rec
    calls = {"clone": 0, "sync": 0}
    real_clone, real_sync = clone_module.clone_query, sync_module.sync_catalog_to_cpp

    def clone(q):
        calls["clone"] += 1
        return real_clone(q)

    def sync(m, *a, **k):
        calls["sync"] += 1
        return real_sync(m, *a, **k)

    monkeypatch.setattr(clone_module, "clone_query", clone)
    monkeypatch.setattr(sync_module, "sync_catalog_to_cpp", sync)

    def run(q):
        rec.statements.clear()
        calls["clone"] = calls["sync"] = 0
        frame = q.to_df()
        return frame, dict(calls, counter=rec.statements.count(COUNTER_READ),
                           contradiction=rec.statements.count(CONTRADICTION_READ),
                           statements=list(rec.statements))

    yield run
    model.con = proxy


@pytest.mark.sql_text_apart  # it counts the statements of each run
def test_a_second_run_does_no_compile_work(model, person, counted):
    q = model.where(person.age > 1).select(person.name)
    frame, first = counted(q)
    assert sorted(frame["name"]) == ["a", "b"]
    assert first["clone"] == 1 and first["sync"] >= 1 and first["counter"] == 1 and first["contradiction"] == 1
    # the counter is read before the compile, and again after it, in the read of what it left
    reads = ["table" if s.startswith('SELECT * FROM "vesk_query_') else s for s in first["statements"]
             if s in (COUNTER_READ, CONTRADICTION_READ) or s.startswith('SELECT * FROM "vesk_query_')]
    assert reads == [COUNTER_READ, "table", CONTRADICTION_READ]
    frame, second = counted(q)
    assert sorted(frame["name"]) == ["a", "b"]
    assert (second["clone"], second["sync"], second["counter"], second["contradiction"]) == (0, 0, 0, 0)
    # The one statement left is the SQL the compiled-query table ran, run as it stands.
    (entry,) = model._plan_cache.values()
    assert second["statements"] == [entry["compiled_sql"]] and entry["compiled_sql"].startswith("SELECT ")


class _CounterMovedByTheCompile:
    """The model's connection, but the read after a compiled-query table finds the counter moved."""

    def __init__(self, con):
        self._con = con

    def execute(self, sql, *params):
        result = self._con.execute(sql, *params)
        if sql == CONTRADICTION_READ:
            rows = [row[:2] + (row[2] + 1, ) for row in result.fetchall()]
            return types.SimpleNamespace(fetchall=lambda: rows)
        return result

    def __getattr__(self, name):
        return getattr(self._con, name)


@pytest.mark.sql_text_apart  # it reads what the table road alone recorded
def test_a_compile_that_moved_the_counter_is_not_recorded(model, person):
    q = model.where(person.age > 1).select(person.name)
    model.con = _CounterMovedByTheCompile(model.con)
    assert sorted(q.to_df()["name"]) == ["a", "b"]
    assert dict(model._plan_cache) == {}
    model.con = model.con._con
    assert sorted(q.to_df()["name"]) == ["a", "b"] and len(model._plan_cache) == 1


def test_a_contradiction_is_flagged_from_the_cache(model, person, counted):
    q = model.where(False).select(person.name)
    for _ in range(2):
        frame, _calls = counted(q)
        assert frame.empty and q.is_contradiction is True
    assert _calls["contradiction"] == 0


def test_another_models_catalog_clear_empties_the_cache(model, person, counted):
    q = model.where(person.age > 1).select(person.name)
    counted(q)
    assert counted(q)[1]["clone"] == 0
    other = Model("other")
    try:
        other.Concept("Thing", identify_by={"tid": T.Integer})
        Catalog(other).clear()
    finally:
        other.con.close()
    frame, after = counted(q)
    assert after["clone"] == 1 and after["sync"] >= 1 and sorted(frame["name"]) == ["a", "b"]
    assert counted(q)[1]["clone"] == 0


def test_to_sql_leaves_out_hidden_columns(model, person):
    model.Property(f"{person} has {T.String:grp}")
    model.con.execute("UPDATE person SET grp = CASE WHEN pid = 3 THEN 'y' ELSE 'x' END")
    q = model.where(agg.top(1, person.age).per(person.grp)).select(
        person.name, person.age.alias("__sort_key_0"), person.grp.alias("__group_key_1"))
    sql = q.to_sql()
    result = model.con.execute(sql)
    assert [d[0] for d in result.description] == ["name"]
    assert sorted(r[0] for r in result.fetchall()) == ["b", "c"]
    assert list(q.to_df().columns) == ["name"] and sorted(q.to_df()["name"]) == ["b", "c"]


def test_a_rule_evaluation_failure_raises_or_warns(model, person, monkeypatch, capsys):
    import kelvo_duckdb.compiler.datalog_compiler as datalog

    def fail(m, query=None):
        # Rule settling before the run calls it without a query; the run's own evaluation fails.
        calls.append(query)
        if query is not None:
            raise ValueError("no such relation r9")

    calls = []
    monkeypatch.setattr(datalog, "evaluate_datalog_rules", fail)
    # A model without requirements or rules settles nothing before a read; this one has a requirement.
    model.require(person.pid > 0)
    q = model.where(person.age > 1).select(person.name)
    with pytest.raises(RuntimeError, match="datalog rule evaluation failed: no such relation r9") as caught:
        q.to_df()
    assert isinstance(caught.value.__cause__, ValueError)
    assert 'model.rule_evaluation_on_error = "warn"' in str(caught.value) and calls[-1] is q
    model.rule_evaluation_on_error = "warn"
    assert sorted(q.to_df()["name"]) == ["a", "b"]
    assert "WARNING: datalog rule evaluation failed: no such relation r9\n" in capsys.readouterr().out


def test_a_plain_per_aggregate_beside_an_ungrouped_column_is_computed_at_its_own_grain(model, person):
    model.Property(f"{person} has {T.String:grp}")
    model.con.execute("UPDATE person SET grp = CASE WHEN pid < 3 THEN 'x' ELSE 'y' END")
    q = model.select(person.name, agg.count(person).per(person.grp).alias("n"))
    want = [("a", 2), ("b", 2), ("c", 1)]
    assert sorted(q.to_df().itertuples(index=False, name=None)) == want
    assert sorted(q.to_df(params={}).itertuples(index=False, name=None)) == want
    assert sorted(model.con.execute(q.to_sql()).fetchall()) == want


@pytest.fixture
def ranked(model):
    p = model.Concept("Member", identify_by={"mid": T.Integer})
    model.Property(f"{p} has {T.Integer:score}")
    model.Property(f"{p} has {T.String:team}")
    model.con.execute("INSERT INTO member VALUES (1, 30, 'x'), (2, 40, 'x'), (3, 40, 'x'), (4, 50, 'y'), "
                      "(5, NULL, 'y'), (6, 10, 'y'), (7, NULL, 'x')")
    return p


RANK_QUERIES = {
    "dense-rank": lambda m, p: m.select(p.mid, agg.dense_rank(agg.desc(p.score)).alias("r")),
    "two-ranks-own-keys": lambda m, p: m.select(p.mid, agg.dense_rank(agg.desc(p.score)).per(p.team).alias("r"),
                                                agg.row_number(p.mid).alias("rn")),
    "percent-and-cume": lambda m, p: m.select(p.mid, agg.percent_rank(p.score).alias("pr"),
                                              agg.cume_dist(agg.desc(p.score)).per(p.team).alias("cd")),
    "ascending-nulls-last": lambda m, p: m.select(p.mid, agg.rank(p.score).alias("r")),
    "top-without-ties": lambda m, p: m.where(agg.top(3, p.mid)).select(p.mid, p.score),
    "empty": lambda m, p: m.where(p.score > 100).select(p.mid, agg.dense_rank(p.score).alias("r")),
}


@pytest.mark.parametrize("name", sorted(RANK_QUERIES))
def test_ranks_agree_on_both_roads(model, ranked, name):
    q = RANK_QUERIES[name](model, ranked)
    post = q.to_df()
    direct = q.to_df(params={})
    sql = model.con.execute(q.to_sql()).df()
    assert list(post.columns) == list(direct.columns) == list(sql.columns)

    def rows(frame):
        return sorted(tuple(None if pd.isna(v) else v for v in r) for r in frame.itertuples(index=False, name=None))

    assert rows(post) == rows(direct) == rows(sql)
    if name == "empty":
        assert post.empty and list(post.columns) == ["mid", "r"]
    if name == "dense-rank":
        assert dict(zip(post["mid"], post["r"])) == {4: 1, 2: 2, 3: 2, 1: 3, 6: 4, 5: 5, 7: 5}
    if name == "ascending-nulls-last":
        assert list(post["mid"])[-2:] in ([5, 7], [7, 5])


def test_a_rollup_beside_a_column_it_does_not_group_says_what_to_do(model, person):
    import duckdb

    q = model.select(person.name, person.age, agg.count(person)).rollup(person.age)
    with pytest.raises(duckdb.BinderException) as caught:
        q.to_df()
    text = str(caught.value)
    assert text.startswith("Binder Error") and "must appear in the GROUP BY clause" in text
    assert '"name" does neither here' in text and "_over" not in text
    assert caught.value.__suppress_context__ is True



def test_a_users_own_columns_named_with_two_underscores_stay(model, person):
    frame = pd.DataFrame({"__id": [1, 2], "v": ["x", "y"]})
    model.con.register("dunder_frame", frame)
    w = DataFrameWrapper(frame, name="dunder_frame", model=model)
    queries = {
        ("name", "__id", "__age"): model.where(w.__id == person.pid).select(
            person.name, w.__id, person.age.alias("__age")),
        ("name", "__age", "__r"): model.where(w.__id == person.pid).select(
            person.name, person.age.alias("__age"), agg.rank(agg.desc(person.age)).alias("__r")),
    }
    for columns, q in queries.items():
        for out in (q.to_df(), q.to_df(params={})):
            assert tuple(out.columns) == columns and len(out) == 2
        assert [tuple(row) for row in q.to_dict()] == [columns] * 2


@pytest.mark.parametrize("op", ["&", "|"])
def test_a_chain_of_two_thousand_conditions_runs_on_every_road(model, person, op):
    import functools
    import operator

    terms = [person.age != i for i in range(2_000)] if op == "&" else [person.age == i for i in range(2_000)]
    q = model.where(functools.reduce(operator.and_ if op == "&" else operator.or_, terms)).select(person.name)
    want = [] if op == "&" else ["a", "b"]  # ages 30 and 40 are among the terms, the third is unknown
    assert sorted(q.to_df()["name"]) == want
    assert sorted(q.to_df(params={})["name"]) == want
    assert sorted(r[0] for r in model.con.execute(q.to_sql()).fetchall()) == want


def test_a_tree_too_deep_to_walk_says_where_it_stopped(model, person):
    cond = person.age > 0
    for i in range(200_000):
        cond = (cond & (person.age > 0)) if i % 2 else (cond | (person.age > 0))
    with pytest.raises(RecursionError, match=r"^maximum recursion depth exceeded while \w"):
        model.where(cond).select(person.name).to_df()


@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_query_duckdb_refuses_shows_its_own_sql(model, person, in_transaction):
    import duckdb

    model.Property(f"{person} has {T.String:city}")
    q = model.where(person.city + 5 > 3).select(person.pid)
    if in_transaction:
        model.con.execute("BEGIN")
    for run in (q.to_df, lambda: q.to_df(params={})):
        with pytest.raises(duckdb.BinderException) as caught:
            run()
        text = str(caught.value)
        assert "No function matches" in text and "vesk_query_" not in text
        assert 'LINE 1: ' in text and '"city" + 5) > 3)' in text
    # a refusal at binding leaves the caller's transaction usable
    assert model.con.execute("SELECT count(*) FROM person").fetchone() == (3,)
    if in_transaction:
        model.con.execute("COMMIT")


def _typed(rows):
    # NA, None and NaT never equal themselves: rows compared as the type and text of each value
    return [[(k, type(v).__name__, repr(v)) for k, v in r.items()] for r in rows]


@pytest.mark.parametrize("where", ["", "WHERE id > 99"], ids=["rows", "no-rows"])
def test_records_are_the_values_of_the_converted_frame(model, where):
    model.con.execute(f"""CREATE TABLE thing AS SELECT * FROM (VALUES
        (1, 2, 1.0, 1.5, 'a', true, DATE '2020-01-01', TIMESTAMP '2020-01-01 10:00:00', 1.25::DECIMAL(9, 2), NULL),
        (2, NULL, 2.0, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
        (3, 4, NULL, 2.5, 'é', false, DATE '2021-02-03', TIMESTAMP '2021-01-01 10:00:00', 2.5::DECIMAL(9, 2), NULL)
    ) AS v(id, i, whole, f, s, b, d, ts, dec, gone) {where}""")
    thing = model.Concept("Thing", table_name="thing", identify_by={"id": T.Integer})
    kinds = {"i": T.Integer, "whole": T.Float, "f": T.Float, "s": T.String, "b": T.Boolean, "d": T.Date,
             "ts": T.DateTime, "dec": T.Float, "gone": T.String}
    for name, kind in kinds.items():
        model.Property(f"{thing} has {kind:{name}}")
    q = model.select(thing.id, *(getattr(thing, name) for name in kinds), thing.s.alias("again"))
    want = q.to_df().convert_dtypes().to_dict(orient="records")
    assert _typed(q.to_dict()) == _typed(want)
    union = model.union(model.select(thing.id, thing.s), model.select(thing.id, thing.s))
    # a union's rows come in no set order
    assert sorted(_typed(union.to_dict())) == sorted(_typed(union.to_df().convert_dtypes().to_dict(orient="records")))
    if not where:
        assert [r["whole"] for r in q.to_dict()][:2] == [1, 2] and q.to_dict()[1]["i"] is None
