"""What replaces a part of the statement path, and when the replacement is reached: the proxy's
hooks (on the instance, a subclass or the class), the catalog side's functions, the model's rule
settling; and the calling forms of the statement methods themselves."""

import duckdb
import pytest

from kelvo_duckdb import column_cache as cc
from kelvo_duckdb.model import Model
from kelvo_duckdb.proxy import ConnectionProxy


@pytest.fixture
def proxy():
    con = duckdb.connect()
    con.execute("CREATE TABLE t (a INT, b INT)")
    return ConnectionProxy(con, None)


def test_a_hook_set_on_the_class_applies_from_the_next_statement_and_goes_with_its_removal(proxy, monkeypatch):
    seen = []
    proxy.execute("SELECT 1")
    monkeypatch.setattr(ConnectionProxy, "_mirror_edge_cache", lambda self, q, p: seen.append((q, p)))
    proxy.execute(" INSERT INTO t VALUES (?, ?) ", [1, 2])
    assert seen == [("INSERT INTO t VALUES (?, ?)", [1, 2])]
    monkeypatch.undo()
    proxy.execute("SELECT 2")
    assert len(seen) == 1


def test_a_subclass_replaces_hooks_and_an_instance_attribute_replaces_both(proxy):
    calls = []

    class Intercepting(ConnectionProxy):
        def _fivm_intercept(self, query_str, params):
            calls.append(("subclass", query_str, params))

        def _warn_if_fivm_write_was_not_intercepted(self, query_str, intercepted):
            calls.append(("warned", intercepted))

    sub = Intercepting(proxy._con, None)
    # A trailing comment keeps a write off the RETURNING path, so the text fallback reads it.
    sub.execute("UPDATE t SET a = ? -- c", [5])
    assert calls == [("subclass", "UPDATE t SET a = ? -- c", [5]), ("warned", False)]
    sub._fivm_intercept = lambda q, p: calls.append(("instance", q))
    sub.execute("DELETE FROM t -- c")
    assert calls[-2] == ("instance", "DELETE FROM t -- c")
    del sub._fivm_intercept
    sub.execute("DELETE FROM t -- c")
    assert calls[-2] == ("subclass", "DELETE FROM t -- c", ())


def spelled(name, interned):
    """The name as attribute assignment stores it (interned), or as a text made at run time."""
    return name if interned else "".join(list(name))


@pytest.mark.parametrize("interned", [True, False])
def test_markers_memos_and_hooks_are_found_however_the_dictionary_got_them(engine_con, interned):
    from kelvo_duckdb.compiler import catalog_sync

    proxy = ConnectionProxy(engine_con, None)
    mirrored = []
    own = vars(proxy)
    own[spelled("_vesk_internal_catalog_clear", interned)] = True
    own[spelled("_fivm_views_memo", interned)] = {"t": ["v"]}
    own[spelled("_mirror_edge_cache", interned)] = lambda q, p: mirrored.append(q)
    before = catalog_sync._SYNC_EPOCH[0]
    proxy.execute("SELECT vesk_clear_catalog(), 'vesk_fivm'")
    assert catalog_sync._SYNC_EPOCH[0] == before  # the resync's own clear
    assert "_vesk_internal_catalog_clear" not in own and "_fivm_views_memo" not in own
    assert mirrored == ["SELECT vesk_clear_catalog(), 'vesk_fivm'"]
    own[spelled("_suppress_registration_flush", interned)] = True
    proxy.execute("SELECT 1")
    assert "_suppress_registration_flush" not in own


def test_the_column_reader_reaches_a_replaced_get_columns(monkeypatch):
    m = Model(require_extension=False)
    monkeypatch.setattr(cc, "get_columns", lambda model, table: ["from", table, model is m])
    assert m.con._fivm_table_columns("t") == ["from", "t", True]


def test_a_failed_statement_forgets_columns_through_the_replaced_cache(proxy, monkeypatch):
    forgotten = []
    monkeypatch.setattr(cc, "invalidate_all", forgotten.append)
    with pytest.raises(duckdb.CatalogException):
        proxy.execute("SELECT * FROM nowhere")
    assert forgotten == [proxy]


def _pending(m):
    m._pending_rules.append(object())


def _dirty_with_rules(m):
    m.datalog_dirty = True
    m.datalog_rules.append(object())


def _dirty_without_rules(m):
    m.datalog_dirty = True


@pytest.mark.parametrize(
    "state, settles",
    [
        (None, False),
        (_pending, True),
        (_dirty_with_rules, True),
        (_dirty_without_rules, False),  # nothing the settling could evaluate
        (lambda m: (_pending(m), setattr(m, "_deferring_evaluation", True)), False),
        (lambda m: (_pending(m), setattr(m, "_evaluating_datalog", True)), False),
    ],
)
def test_the_library_model_is_asked_to_settle_only_when_it_has_rule_work(state, settles):
    m = Model(require_extension=False)
    calls = []
    m.flush_and_evaluate = lambda: calls.append("settled")
    if state:
        state(m)
    m.con.execute("SELECT 1")
    assert calls == (["settled"] if settles else [])


def test_any_other_model_is_asked_before_every_statement():
    class Settling:
        def __init__(self):
            self.calls = 0

        def flush_and_evaluate(self):
            self.calls += 1

    class ModelSubclass(Model):
        calls = 0

        def flush_and_evaluate(self):
            type(self).calls += 1

    stand_in = Settling()
    ConnectionProxy(duckdb.connect(), stand_in).execute("SELECT 1")
    sub = ModelSubclass(require_extension=False)
    before = ModelSubclass.calls
    sub.con.execute("SELECT 1")
    assert stand_in.calls == 1 and ModelSubclass.calls == before + 1


@pytest.mark.parametrize(
    "call, rows",
    [
        (lambda p: p.execute("SELECT ? + ?", [1, 2]), [(3,)]),
        (lambda p: p.execute("SELECT ?", parameters=[4]), [(4,)]),
        (lambda p: p.execute(query="SELECT 5"), [(5,)]),
        (lambda p: p.execute_catalog_neutral("SELECT ?", [6]), [(6,)]),
        (lambda p: ConnectionProxy.execute(p, "SELECT 7"), [(7,)]),
    ],
)
def test_statement_methods_take_the_connections_calling_forms(proxy, call, rows):
    assert call(proxy).fetchall() == rows


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.execute(), "missing required argument 'query'"),
        (lambda p: p.execute("SELECT 1", query="SELECT 2"), "multiple values for argument 'query'"),
        (lambda p: ConnectionProxy.execute(duckdb.connect(), "SELECT 1"), "ConnectionProxy"),
    ],
)
def test_statement_methods_refuse_a_call_without_one_statement(proxy, call, message):
    with pytest.raises(TypeError, match=message):
        call(proxy)


def test_a_statement_reaches_the_connection_class_execute_as_it_stands(monkeypatch):
    m = Model("bound")
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]  # a read and a write that take the short road
    m.con.execute("CREATE TABLE plain (a INT)")
    seen = []
    original = duckdb.DuckDBPyConnection.execute

    def recording(self, query, *args, **kwargs):
        seen.append(query)
        return original(self, query, *args, **kwargs)

    monkeypatch.setattr(duckdb.DuckDBPyConnection, "execute", recording)
    assert m.con.execute("SELECT 2").fetchall() == [(2,)]
    m.con.execute("INSERT INTO plain VALUES (?)", [3])
    monkeypatch.undo()
    m.con.execute("SELECT 4").fetchall()
    assert seen == ["SELECT 2", "INSERT INTO plain VALUES (?)"]
