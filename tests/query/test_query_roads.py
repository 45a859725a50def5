"""The roads a query runs on: inside the caller's transaction, over a registered frame, and from
the plan cache (what a second run leaves out, and what empties the cache)."""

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
CONTRADICTION_READ = "SELECT vesk_last_compile_was_contradiction()"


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


def test_a_second_run_does_no_compile_work(model, person, counted):
    q = model.where(person.age > 1).select(person.name)
    frame, first = counted(q)
    assert sorted(frame["name"]) == ["a", "b"]
    assert first["clone"] == 1 and first["sync"] >= 1 and first["counter"] == 2 and first["contradiction"] == 1
    frame, second = counted(q)
    assert sorted(frame["name"]) == ["a", "b"]
    assert (second["clone"], second["sync"], second["counter"], second["contradiction"]) == (0, 0, 0, 0)
    # The one statement left is the compiled-query read itself.
    assert second["statements"] == [s for s in first["statements"] if s.startswith('SELECT * FROM "vesk_query_')]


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

