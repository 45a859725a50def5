import sys
import threading
import types

import duckdb
import pytest

from kelvo_duckdb.proxy import ConnectionProxy


class StandInModel:
    def __init__(self):
        self.settles = 0
        self._pending_catalog_batch = ["queued"]

    def flush_and_evaluate(self):
        self.settles += 1


@pytest.fixture
def flushes(monkeypatch):
    seen = []
    fake = types.ModuleType("kelvo_duckdb.catalog_batch")
    fake.drain = lambda model, con: seen.append(model)
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.catalog_batch", fake)
    return seen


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
def test_statement_path(flushes, sql, flushed, written):
    raw = duckdb.connect()
    raw.execute("CREATE TABLE t0 (a INT)")
    model = StandInModel()
    proxy = ConnectionProxy(raw, model)
    proxy.execute(sql)
    assert model.settles == 1
    assert (flushes == [model]) is flushed
    assert getattr(model, "datalog_dirty", False) is written
    assert ("_datalog_data_dirty" in vars(model)) is written


def test_one_shot_suppression_and_parameters(flushes):
    model = StandInModel()
    proxy = ConnectionProxy(duckdb.connect(), model)
    proxy._suppress_registration_flush = True
    assert proxy.execute("SELECT ? + ?", [1, 2]).fetchone() == (3,)
    assert flushes == [] and "_suppress_registration_flush" not in vars(proxy)
    proxy.execute("SELECT 1")
    assert flushes == [model]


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
