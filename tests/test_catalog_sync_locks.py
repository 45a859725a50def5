import threading
import types

import duckdb
import pytest

from kelvo_duckdb.compiler import catalog_sync as cs
from kelvo_duckdb.model import Model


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
