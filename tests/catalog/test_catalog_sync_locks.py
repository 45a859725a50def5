import threading
import types

import duckdb
import pytest

from kelvo_duckdb.compiler import catalog_sync as cs
from kelvo_duckdb.model import Model
from standins import engine_catalog


def test_concurrent_bumps_get_distinct_consecutive_values():
    seen = []
    lock = threading.Lock()

    def bump():
        for _ in range(200):
            v = cs._bump_sync_epoch()
            with lock:
                seen.append(v)

    threads = [threading.Thread(target=bump) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(seen)) == 800 and max(seen) - min(seen) == 799
    before = cs._SYNC_EPOCH[0]
    assert cs.invalidate_sync_epoch() is None and cs._SYNC_EPOCH[0] == before + 1


def test_models_on_one_database_share_a_resync_lock(tmp_path):
    path = str(tmp_path / "shared.db")
    raw = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    a = Model(connection=raw, require_extension=False)
    b = Model(connection=raw.cursor(), require_extension=False)
    other = Model(db_path=str(tmp_path / "other.db"), require_extension=False)
    assert cs._catalog_lock(a) is cs._catalog_lock(b)
    assert cs._catalog_lock(a) is not cs._catalog_lock(other)
    assert a._vesk_database_key == b._vesk_database_key != ""


def test_key_is_computed_once():
    m = Model(require_extension=False)
    lock = cs._catalog_lock(m)
    m.con.execute("ATTACH ':memory:' AS extra")
    assert cs._catalog_lock(m) is lock


def test_without_a_connection_the_fallback_lock_and_no_statement_lock():
    bare = types.SimpleNamespace()
    assert cs._database_key(bare) == "" and bare._vesk_database_key == ""
    assert cs._catalog_lock(bare) is cs._CATALOG_RESYNC_LOCK
    with cs._connection_lock(bare):
        pass


def test_connection_lock_is_the_proxys_and_reentrant():
    m = Model(require_extension=False)
    lock = cs._connection_lock(m)
    assert lock is m.con.statement_lock()
    with lock:
        with cs._catalog_lock(m):
            with lock:
                with cs._catalog_lock(m):
                    assert lock._is_owned()


def fk_entries(model):
    return [(e["params"], e["error"]) for e in getattr(model, "_fk_registration_failures", [])]


def test_retry_registers_keys_whose_data_arrived_and_keeps_the_rest():
    m = Model()
    m.con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    m.con.execute("CREATE TABLE child (pid INTEGER NOT NULL)")
    m.con.execute("INSERT INTO child VALUES (1)")
    m._fk_registration_failures = [
        {"params": ("child", "pid", "parent", "id"), "error": "vesk: ... does not reference ..."},
        {"params": ("t", "c", "p", "id"), "error": "structural"},
        {"params": ("child", "pid", "parent", "nope"), "error": "x does not reference y"},
    ]
    m.con.execute("INSERT INTO parent VALUES (1)")
    cs._retry_recorded_fk_failures(m)
    entries = fk_entries(m)
    assert [p for p, _ in entries] == [("t", "c", "p", "id"), ("child", "pid", "parent", "nope")]
    assert entries[0][1] == "structural" and entries[1][1] != "x does not reference y"
    import json

    fks = engine_catalog(m.con)["foreign_keys"]
    assert [(f["child_table"], f["parent_column"]) for f in fks] == [("child", "id")]

    m._fk_registration_failures = [{"params": ("child", "pid", "parent", "id"), "error": "does not reference"}]
    cs._retry_recorded_fk_failures(m)
    assert not hasattr(m, "_fk_registration_failures")


@pytest.mark.parametrize("record", [None, []])
def test_retry_without_a_record_issues_nothing(record):
    m = Model(require_extension=False)
    if record is not None:
        m._fk_registration_failures = record
    cs._retry_recorded_fk_failures(m)
    assert getattr(m, "_fk_registration_failures", "absent") == ("absent" if record is None else [])


def test_register_cte_concept_registers_directly():
    import json

    m = Model()
    concept = types.SimpleNamespace(_concept_name="union all_7", table_name="union all_7")
    props = {"col_0": types.SimpleNamespace(column_name="col_0"), "col_1": types.SimpleNamespace(column_name="col_1")}
    m._schema_dirty = False
    cs.register_cte_concept(m, concept, props)
    entry = engine_catalog(m.con)["concepts"]["union all_7"]
    assert entry["synthetic"] is True and entry["keys"] == ["id"]
    assert [p["member"] for p in entry["properties"]] == ["col_0", "col_1"]
    assert m._schema_dirty is False
    cs.register_cte_concept(Model(require_extension=False), concept, props)  # silent without the engine
