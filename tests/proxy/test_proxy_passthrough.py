"""The proxy's pass-through of the wrapped connection, its transaction methods, the attachment
points of the statement path and the serialisation of statements across threads."""

import threading

import duckdb
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import column_cache as cc
from kelvo_duckdb.catalog_batch import CatalogBatch
from kelvo_duckdb.model import Model
from kelvo_duckdb.proxy import ConnectionProxy
from standins import engine_catalog


class StandInModel:
    """What the proxy reads of a model, with one registration queued and the calls of the
    statement-text interception recorded on the proxy."""

    def __init__(self, con=None):
        self.con = con
        self._pending_catalog_batch = CatalogBatch()
        self._pending_catalog_batch.add("vesk_register_concept", ("Queued", "queued", "id", ""))


@pytest.fixture
def pending(engine_con):
    """A proxy over a model with one registration still queued."""
    engine_con.execute("CREATE TABLE t (a INT, b INT)")
    model = StandInModel()
    proxy = ConnectionProxy(engine_con, model)
    model.con = proxy
    intercepted = []
    proxy._fivm_intercept = lambda q, p: intercepted.append((q, p))
    return engine_con, model, proxy, intercepted


@pytest.fixture
def setup(pending):
    """The same with the queue issued, so only the test's own statements are seen."""
    raw, model, proxy, intercepted = pending
    proxy._flush_pending_registrations()
    intercepted.clear()
    return pending


def queued(model):
    return hasattr(model, "_pending_catalog_batch")


@pytest.mark.parametrize(
    "name, flushed, form",
    [
        ("query", True, "locked"),
        ("sql", True, "locked"),
        ("executemany", True, "locked"),
        ("from_query", True, "locked"),
        ("rollback", True, "locked"),
        ("begin", True, "locked"),
        ("commit", True, "locked"),
        ("cursor", True, "proxy"),
        ("fetchall", False, "raw"),
        ("fetchone", False, "raw"),
    ],
)
def test_forwarding(pending, name, flushed, form):
    raw, model, proxy, _ = pending
    got = getattr(proxy, name)
    assert queued(model) is not flushed
    assert ("Queued" in engine_catalog(raw)["concepts"]) is flushed
    if form == "locked":
        assert got.__name__ == "wrapped" and got is not getattr(proxy, name)
    elif form == "proxy":
        cursor = got()  # a session of its own on the same connection, through the statement path
        assert isinstance(cursor, ConnectionProxy) and cursor._model is model
        assert cursor._con is not raw and cursor.statement_lock() is proxy.statement_lock()
    else:
        assert got == getattr(raw, name)


def test_a_missing_attribute_is_the_connections_error(pending):
    _, model, proxy, _ = pending
    with pytest.raises(AttributeError):
        proxy.no_such_thing
    assert queued(model)
    with pytest.raises(AttributeError):
        proxy.execute_many  # a pass-through name this connection lacks: issued, then refused
    assert not queued(model)
    assert ConnectionProxy._SQL_PASSTHROUGHS >= ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS


def test_writes_through_a_pass_through_mark_the_rules_and_reach_the_interception(setup):
    raw, model, proxy, intercepted = setup
    proxy.executemany("  INSERT INTO t VALUES (?, ?) ", [[1, 2], [3, 4]])
    assert raw.execute("SELECT count(*) FROM t").fetchone() == (2,)
    assert model.datalog_dirty is True and model._datalog_data_dirty is True
    assert intercepted == [("INSERT INTO t VALUES (?, ?)", ())]
    proxy.executemany("INSERT INTO t VALUES (?, ?)", [[5, 6]])
    assert intercepted[-1] == ("INSERT INTO t VALUES (?, ?)", [5, 6])


@pytest.mark.parametrize(
    "call, written",
    [
        (lambda p: p.sql("SELECT 1"), False),
        (lambda p: p.sql("UPDATE t SET a = 1"), True),
        (lambda p: p.query("delete from t"), True),
        (lambda p: p.sql("SELECT 'insert into t'"), False),
    ],
)
def test_only_writes_set_the_flags(setup, call, written):
    _, model, proxy, intercepted = setup
    call(proxy)
    assert getattr(model, "datalog_dirty", False) is written
    assert bool(intercepted) is written


def test_ddl_through_a_pass_through_keeps_the_column_cache(setup):
    raw, model, proxy, _ = setup
    assert cc.get_columns(model, "t") == ["a", "b"]
    proxy.query("ALTER TABLE t ADD COLUMN c INT")
    assert cc._cache(proxy)["t"] == ["a", "b", "c"]
    assert not getattr(model, "datalog_dirty", False)
    proxy.sql("DROP TABLE t")
    assert "t" not in cc._cache(proxy)


def test_a_call_without_a_text_gets_no_bookkeeping(engine_con):
    proxy = ConnectionProxy(engine_con, None)
    proxy.execute("CREATE TABLE w (a INT)")
    proxy._fivm_intercept = lambda q, p: pytest.fail("no statement text")
    assert proxy.sql(query="SELECT 3").fetchall() == [(3,)]
    del proxy._fivm_intercept
    proxy.executemany("INSERT INTO w VALUES (?)", [[1]])  # no model: nothing to mark, nothing raised


def test_a_batch_into_a_table_with_views_takes_the_statement_path_per_set(setup):
    raw, model, proxy, _ = setup
    propagated = []
    proxy._fivm_returning_target = lambda q: ("t", 1, ["view"], None, None) if q.lstrip().upper().startswith("INSERT") else None
    proxy._fivm_propagate_rows = lambda *a: propagated.append(a)
    res = proxy.executemany("INSERT INTO t VALUES (?, ?);", [[1, 10], [2, 20], [3, 30]])
    assert [rows for _, _, rows, _ in propagated] == [[(1, 10)], [(2, 20)], [(3, 30)]]
    assert all(mult == 1 and views == ["view"] for _, mult, _, views in propagated)
    assert res is not None
    assert proxy.executemany("INSERT INTO t VALUES (?, ?)", []) is None
    # parameter sets given by keyword only: one raw call, no split
    proxy.executemany("INSERT INTO t VALUES (?, ?)", parameters=[[4, 40]])
    assert len(propagated) == 3 and raw.execute("SELECT count(*) FROM t").fetchone() == (4,)


def test_rollback_forgets_the_caches_and_undone_ddl(setup):
    raw, model, proxy, _ = setup
    proxy._fivm_views_memo, proxy._fivm_all_views_memo = {"t": []}, {"t": []}
    assert cc.get_columns(model, "t") == ["a", "b"]
    proxy.begin()
    proxy.execute("ALTER TABLE t ADD COLUMN c INT")
    assert cc._cache(proxy)["t"] == ["a", "b", "c"]
    proxy.rollback()
    assert cc._cache(proxy) == {}
    assert not hasattr(proxy, "_fivm_views_memo") and not hasattr(proxy, "_fivm_all_views_memo")
    assert cc.get_columns(model, "t") == ["a", "b"]


def test_begin_issues_queued_registrations_before_the_transaction(pending):
    raw, model, proxy, _ = pending
    proxy.begin()
    raw.execute("ROLLBACK")
    assert "Queued" in engine_catalog(raw)["concepts"]


def test_the_proxys_own_follow_up_statements_leave_the_callers_result(engine_con):
    proxy = ConnectionProxy(engine_con, None)
    aux = proxy._aux_con()
    assert aux is proxy._aux_con() and aux is not engine_con
    res = proxy.execute("SELECT 41 + 1")
    aux.execute("SELECT 'follow-up'").fetchall()
    assert res.fetchall() == [(42,)]
    engine_con.execute("CREATE TABLE seen (x INT)")
    assert aux.execute("SELECT count(*) FROM seen").fetchone() == (0,)  # the same database


def test_without_a_cursor_the_follow_ups_use_the_connection_itself():
    class Bare:
        def execute(self, sql, *params):
            return None

    bare = Bare()
    assert ConnectionProxy(bare, None)._aux_con() is bare


def test_column_reader_for_the_view_interception(setup):
    _, model, proxy, _ = setup
    assert proxy._fivm_table_columns("t") == ["a", "b"]
    assert ConnectionProxy(duckdb.connect(), None)._fivm_table_columns("t") is None


# -- the attachment points of the statement path ---------------------------------------------------


def test_a_write_with_views_runs_with_returning_and_propagates_its_rows(setup):
    raw, model, proxy, intercepted = setup
    propagated = []
    proxy._fivm_returning_target = lambda q: ("t", 1, ["v"], None, None)
    proxy._fivm_propagate_rows = lambda *a: propagated.append(a)
    warned = []
    proxy._warn_if_fivm_write_was_not_intercepted = lambda q, flag: warned.append(flag)
    res = proxy.execute("INSERT INTO t VALUES (1, 2);   ")
    assert res.fetchall() == []  # already fetched by the path
    assert propagated == [("t", 1, [(1, 2)], ["v"])] and warned == [True] and intercepted == []


def test_an_update_with_views_propagates_old_rows_then_new_ones(setup):
    raw, model, proxy, _ = setup
    raw.execute("INSERT INTO t VALUES (1, 1), (2, 2)")
    calls = []
    proxy._fivm_returning_target = lambda q: ("t", 0, ["v"], None, None)
    proxy._fivm_rows_matching_update = lambda stmt, table, args, schema, alias: calls.append((stmt, args)) or [(1, 1)]
    proxy._fivm_propagate_rows = lambda table, mult, rows, views: calls.append((mult, rows))
    proxy.execute("WITH x AS (SELECT 1) UPDATE t SET b = ? WHERE a = ?;", [9, 1])
    assert calls == [("UPDATE t SET b = ? WHERE a = ?", ([9, 1],)), (-1, [(1, 1)]), (1, [(1, 9)])]


def test_an_update_whose_old_rows_cannot_be_read_takes_the_text_interception(setup):
    raw, model, proxy, intercepted = setup
    proxy._fivm_returning_target = lambda q: ("t", 0, ["v"], None, None)
    proxy._fivm_rows_matching_update = lambda *a: None
    proxy._fivm_propagate_rows = lambda *a: pytest.fail("no rows to propagate")
    proxy.execute("UPDATE t SET b = 1")
    assert intercepted == [("UPDATE t SET b = 1", ())]


@pytest.mark.parametrize("neutral", [False, True])
def test_a_string_is_split_only_when_a_part_is_intercepted(pending, neutral):
    raw, model, proxy, _ = pending
    ran = []
    proxy._fivm_any_statement_is_intercepted = lambda parts: ran.append(list(parts)) or len(ran) == 1
    run = proxy.execute_catalog_neutral if neutral else proxy.execute
    res = run("INSERT INTO t VALUES (1, 1); INSERT INTO t VALUES (2, 2)")
    assert len(ran[0]) == 2 and raw.execute("SELECT count(*) FROM t").fetchone() == (2,)
    assert res is not None
    assert queued(model) is neutral


def test_a_failing_statement_forgets_the_caches_and_re_raises(setup):
    raw, model, proxy, _ = setup
    proxy._fivm_views_memo = {}
    assert cc.get_columns(model, "t") == ["a", "b"]
    with pytest.raises(duckdb.CatalogException):
        proxy.execute("INSERT INTO nowhere VALUES (1)")
    assert cc._cache(proxy) == {} and not hasattr(proxy, "_fivm_views_memo")
    assert not getattr(model, "datalog_dirty", False)


def test_a_view_registration_forgets_the_view_memos(setup):
    raw, model, proxy, _ = setup
    proxy._fivm_views_memo = {"t": ["v"]}
    proxy.execute("SELECT 'vesk_fivm is mentioned'")
    assert not hasattr(proxy, "_fivm_views_memo")


def test_failures_after_the_statement_never_reach_the_caller(setup):
    raw, model, proxy, _ = setup
    ran = []

    def broken(*a):
        raise ValueError("hook broke")

    proxy._fivm_intercept = proxy._fivm_weighted_intercept = broken
    proxy._fivm_base_rule_reseed_intercept = lambda q, p: ran.append("reseed")
    proxy._mirror_edge_cache = lambda q, p: ran.append(("edges", q, p))
    assert proxy.execute(" INSERT INTO t VALUES (?, ?) ", [1, 2]) is not None
    assert ran == ["reseed", ("edges", "INSERT INTO t VALUES (?, ?)", [1, 2])]
    assert model.datalog_dirty is True


@pytest.mark.parametrize(
    "flags, settles, datalog_dirty",
    [({}, True, True), ({"_evaluating_datalog": True}, False, False), ({"_writing_solution": True}, True, False)],
)
def test_rule_flags_while_rules_evaluate_or_solutions_are_written(engine_con, flags, settles, datalog_dirty):
    class Settling(StandInModel):
        settled = 0

        def flush_and_evaluate(self):
            self.settled += 1

    model = Settling()
    model.__dict__.update(flags)
    model._pending_catalog_batch = None
    proxy = ConnectionProxy(engine_con, model)
    proxy.execute("CREATE TABLE u (a INT)")
    proxy.execute("INSERT INTO u VALUES (1)")
    assert (model.settled == 2) is settles
    assert model._datalog_data_dirty is True
    assert getattr(model, "datalog_dirty", False) is datalog_dirty


# -- threads ---------------------------------------------------------------------------------------


def test_statement_sequences_of_two_threads_never_interleave_with_a_rollback():
    m = Model()
    shop = m.Concept("Shop")
    shop.city = m.Property("{Shop} has {city:String}")
    m.con.execute("CREATE TABLE ledger (who VARCHAR, n INT)")
    errors = []

    def sequences():
        for n in range(200):
            with m.con.statement_lock():
                m.con.begin()
                m.con.execute("INSERT INTO ledger VALUES ('a', ?)", [n])
                m.con.execute("INSERT INTO ledger VALUES ('a', ?)", [n])
                m.con.commit()

    def rollbacks():
        for n in range(2000):
            try:
                m.con.rollback()  # outside any transaction: refused, never inside the other's
            except duckdb.TransactionException:
                pass
            except Exception as e:  # pragma: no cover - the fault this test is for
                errors.append(e)
            if n % 20 == 0:
                m.con.execute("INSERT INTO ledger VALUES ('b', ?)", [n])

    threads = [threading.Thread(target=sequences), threading.Thread(target=rollbacks)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    counts = dict(m.con.execute("SELECT who, count(*) FROM ledger GROUP BY who").fetchall())
    assert counts == {"a": 400, "b": 100}
    assert "Shop" in engine_catalog(m.con)["concepts"]
