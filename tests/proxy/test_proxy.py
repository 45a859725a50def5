import threading

import duckdb
import pytest

from kelvo_duckdb.catalog_batch import CatalogBatch
from kelvo_duckdb.proxy import ConnectionProxy
from standins import engine_catalog


class StandInModel:
    """What the statement path reads of a model, with one registration queued."""

    def __init__(self):
        self.settles = 0
        self._pending_catalog_batch = CatalogBatch()
        self._pending_catalog_batch.add("vesk_register_concept", ("Queued", "queued", "id", ""))

    def flush_and_evaluate(self):
        self.settles += 1


def registered(con):
    return "Queued" in engine_catalog(con)["concepts"]


@pytest.mark.parametrize(
    "sql, flushed, written",
    [
        ("SELECT 1", True, False),
        ("CREATE TABLE t (a INT)", False, False),
        ("ALTER TABLE t0 ADD COLUMN b INT", False, False),
        ("CREATE TABLE u AS SELECT 1 AS a", True, False),
        ("INSERT INTO t0 VALUES (1)", True, True),
        ("  update t0 SET a = 2", True, True),
        ("SELECT 'insert into t0'", True, False),
    ],
)
def test_statement_path(engine_con, sql, flushed, written):
    engine_con.execute("CREATE TABLE t0 (a INT)")
    model = StandInModel()
    proxy = ConnectionProxy(engine_con, model)
    proxy.execute(sql)
    assert model.settles == (2 if flushed else 1)  # the registration statement takes the same path
    assert registered(engine_con) is flushed
    assert ("_pending_catalog_batch" in vars(model)) is not flushed
    assert getattr(model, "datalog_dirty", False) is written
    assert ("_datalog_data_dirty" in vars(model)) is written


def test_one_shot_suppression_and_catalog_neutral_statements(engine_con):
    model = StandInModel()
    proxy = ConnectionProxy(engine_con, model)
    proxy._suppress_registration_flush = True
    assert proxy.execute("SELECT ? + ?", [1, 2]).fetchone() == (3,)
    assert not registered(engine_con) and "_suppress_registration_flush" not in vars(proxy)
    assert proxy.execute_catalog_neutral("SELECT 1").fetchone() == (1,)
    assert not registered(engine_con) and "_suppress_registration_flush" not in vars(proxy)
    proxy.execute("SELECT 1")
    assert registered(engine_con)


def test_failing_settle_is_reported_and_the_statement_runs(capsys):
    class Failing(StandInModel):
        def flush_and_evaluate(self):
            raise ValueError("rules broke")

    model = Failing()
    model._pending_catalog_batch = None
    proxy = ConnectionProxy(duckdb.connect(), model)
    assert proxy.execute("SELECT 7").fetchone() == (7,)
    assert "PROXY EXCEPTION: rules broke" in capsys.readouterr().out


def test_forwarding_and_lock():
    raw = duckdb.connect()
    proxy = ConnectionProxy(raw, None)
    assert proxy._con is raw and proxy._model is None
    proxy.execute("CREATE TABLE t (a INT)")
    proxy.executemany("INSERT INTO t VALUES (?)", [[1], [2]])
    assert proxy.execute("SELECT count(*) FROM t").fetchone() == (2,)
    raw.execute("SELECT 5")
    assert proxy.fetchall() == [(5,)]  # forwarded to the raw connection
    lock = proxy.statement_lock()
    assert lock is proxy._lock
    with lock:
        with lock:
            assert lock._is_owned()
    with pytest.raises(AttributeError):
        proxy.no_such_attribute


def test_statements_of_two_threads_do_not_interleave_inside_a_held_lock():
    proxy = ConnectionProxy(duckdb.connect(), None)
    proxy.execute("CREATE TABLE log (who VARCHAR, n INT)")
    order = []

    def worker(name):
        for n in range(20):
            with proxy.statement_lock():
                proxy.execute("INSERT INTO log VALUES (?, ?)", [name, n])
                order.append(proxy.execute("SELECT max(n) FROM log WHERE who = ?", [name]).fetchone()[0] == n)

    threads = [threading.Thread(target=worker, args=(w,)) for w in "ab"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert order == [True] * 40


@pytest.mark.parametrize(
    "sql, internal, bumped",
    [
        ("SELECT vesk_clear_catalog()", False, True),
        ("SELECT vesk_clear_catalog()", True, False),
        ("SELECT 'vesk_clear_catalog()'", False, False),
        ("SELECT 1", False, False),
    ],
)
def test_a_catalog_clear_bumps_the_epoch(engine_con, sql, internal, bumped):
    from kelvo_duckdb.compiler import catalog_sync

    proxy = ConnectionProxy(engine_con, None)
    if internal:
        proxy._vesk_internal_catalog_clear = True
    before = catalog_sync._SYNC_EPOCH[0]
    proxy.execute(sql)
    assert (catalog_sync._SYNC_EPOCH[0] > before) is bumped
    assert "_vesk_internal_catalog_clear" not in vars(proxy)


def test_declarations_issue_no_registration_until_the_next_statement():
    import kelvo_duckdb as kd
    from standins import RecordingCon

    rec = RecordingCon(duckdb.connect(config={"allow_unsigned_extensions": "true"}))
    m = kd.Model(connection=rec)
    rec.statements.clear()
    person = m.Concept("Person", identify_by={"pid": kd.Integer})
    person.email = m.Property(f"{person} has {kd.String:email}")
    person.age = m.Property(f"{person} has {kd.Integer:age}")
    assert not any("vesk_" in s for s in rec.statements)  # DDL and catalog look-ups only
    assert engine_catalog(rec.real)["concepts"] == {}
    queued = list(m._pending_catalog_batch._rows["vesk_register_property"].values())
    assert len(queued) >= 3
    rec.statements.clear()
    m.con.execute("SELECT 1")
    assert rec.statements == [
        "SELECT vesk_register_concept(?, ?, ?, ?);",
        "SELECT vesk_register_property(a0, a1, a2, a3) FROM (VALUES " + ", ".join(["(?, ?, ?, ?)"] * len(queued))
        + ") AS t(a0, a1, a2, a3)",
        "SELECT 1",
    ]
    props = engine_catalog(rec.real)["concepts"]["Person"]["properties"]
    assert [(p["member"], p["column"]) for p in props] == [row[1:3] for row in queued]


def test_a_failing_catalog_neutral_statement_still_consumes_its_flag(engine_con):
    model = StandInModel()
    proxy = ConnectionProxy(engine_con, model)
    with pytest.raises(duckdb.Error):
        proxy.execute_catalog_neutral("SELECT * FROM nowhere")
    assert "_suppress_registration_flush" not in vars(proxy) and not registered(engine_con)
    proxy.execute("SELECT 1")
    assert registered(engine_con)
