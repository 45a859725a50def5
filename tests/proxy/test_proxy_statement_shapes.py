"""The statement path reads what a statement is (schema-only DDL, a write, a catalog clear, a view
registration, its effect on column lists, whether it may hold several statements) with its own
scanners. The module's patterns say what each shape is; the two must agree on every text."""

import duckdb
import pytest

from kelvo_duckdb import column_cache as cc
from kelvo_duckdb import proxy as px
from kelvo_duckdb.catalog_batch import CatalogBatch
from kelvo_duckdb.compiler import catalog_sync
from kelvo_duckdb.proxy import ConnectionProxy

TEXTS = [
    "SELECT 1",
    "  select 1;",
    "",
    " ;  ; ",
    "selected",
    # ADD COLUMN and the DDL the column tracking reads
    "ALTER TABLE person ADD COLUMN IF NOT EXISTS age INTEGER",
    'ALTER TABLE "Orders" ADD COLUMN "Total" DOUBLE',
    "alter table if exists t add c int",
    "alter table if exists add x int",
    "alter table if add column c int",
    "ALTER TABLE t ADD COLUMN IF NOT EXISTS if INT",
    "ALTER TABLE t ADD COLUMN c",
    "ALTER TABLE t ADD COLUMN c\tINT",
    "ALTER TABLE s.t ADD COLUMN c INT",
    'ALTER TABLE "" ADD COLUMN c INT',
    "ALTER TABLE t RENAME TO u",
    "ALTER TABLE t DROP COLUMN v",
    "\u00a0ALTER\u2003TABLE t ADD c INT",
    "ALTER TABLE café ADD COLUMN c INT",
    "ALTER TABLE \u212aelvin ADD COLUMN c INT",
    "alter table t add column c\u3000int",
    "ALTER TABLE t ADD COLUMN \u0131f NOT EXISTS c INT",
    "ALTER TABLE t ADD COLUMN \u0131f INT",
    "DROP TABLE \u0130F EXISTS t",
    "CREATE OR REPLACE TABLE \u212a (a INT)",
    "CREATE TABLE IF NOT EXISTS t (a INT)",
    "create temp table t(a int)",
    "create temporary table temporary (a int)",
    "CREATE OR REPLACE TABLE t AS SELECT 1",
    "CREATE TABLE t AS SELECT 1",
    "CREATE TABLE s.t (a INT)",
    "create table if not exists (a int)",
    "create table if (a int)",
    "CREATE OR REPLACE TEMP VIEW v AS SELECT 1",
    'DROP TABLE IF EXISTS "My T";',
    "drop table if exists",
    "drop table if exists if",
    "drop view if exists v",
    "CREATE GLOBAL TABLE g (a INT)",
    "create local temp table x (a int)",
    "DROP TABLE t CASCADE",
    "DROP TABLE t$1",
    "CREATE INDEX i ON t (a)",
    "CREATE SCHEMA s",
    "SET search_path = 'x'",
    "set schema 'x'",
    "SET threads = 4",
    "set schemas = 1",
    "\u017fet \u017fchema x",
    "SETTINGS",
    "ATTACH 'x.db' AS x",
    "ROLLBACK",
    "(SELECT 1)",
    "-- note\nSELECT 1",
    "CHECKPOINT",
    "chec\u212apoint",
    "VACUUM",
    "ANALYZE t",
    "pragma table_info('t')",
    "EXPLAIN SELECT 1",
    "DESCRIBE t",
    "SHOW TABLES",
    "BEGIN",
    "start transaction",
    "install x",
    "load x",
    "reset threads",
    "selectä 1",
    # texts of several statements, and semicolons that separate none
    "ALTER TABLE t ADD COLUMN c INT; ATTACH 'x.db' AS x; ALTER TABLE u ADD COLUMN d INT",
    "ALTER TABLE t ADD COLUMN c INT; DROP TABLE u; SET search_path = 'x'; CREATE TABLE w (a INT)",
    "INSERT INTO t VALUES ('a;ALTER TABLE u DROP COLUMN v')",
    "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)",
    "SELECT ';'",
    "SELECT 1 -- it's; ATTACH 'x'",
    "SELECT $$a;b$$; DROP TABLE t",
    "SELECT f(1;2); DROP TABLE t",
    # writes, by their first word
    "insert into t values (1)",
    "\u0131nsert into t values (1)",
    "\u0130NSERT INTO t VALUES (1)",
    "UPDATE t SET a = 1",
    "  delete from t",
    "deleted_rows",
    "WITH d AS (SELECT 1) DELETE FROM t WHERE a IN (SELECT * FROM d)",
    # calls of the engine inside the text
    "SELECT vesk_clear_catalog()",
    "select VESK_CLEAR_CATALOG()",
    "SELECT 'vesk_clear_catalog()'",
    "SELECT $$vesk_clear_catalog()$$",
    "SELECT x_vesk_clear_catalog()",
    "SELECT vesk_clear_catalog_now()",
    "SELECT 'open vesk_clear_catalog()",
    'SELECT "vesk_clear_catalog"()',
    "SELECT ve\u017fk_clear_catalog()",
    "SELECT 'x'; SELECT vesk_clear_catalog()",
    "SELECT vesk_fivm_propagate(?)",
    "SELECT vesk_register_concept('a')",
    "SELECT 'VESK_CREATE_INCREMENTAL_VIEW'",
    "SELECT vesk_catalog_json()",
]


def column_effects(sql):
    """Part of the column tracking's rules, read with the patterns."""
    effects = []
    for stmt in px._split_statements(sql):
        if not stmt.strip():
            continue
        m = px._ALTER_ADD_COLUMN_RE.match(stmt)
        if m:
            effects.append(("added", m.group(1) or m.group(2), m.group(3) or m.group(4)))
            continue
        m = px._DDL_TABLE_RE.match(stmt)
        if m:
            effects.append(("dropped", m.group(1) or m.group(2)))
            continue
        if px._SCHEMA_CONTEXT_RE.match(stmt) or not px._COLUMN_SAFE_LEADING_RE.match(stmt):
            effects.append(("everything",))
            break
    return effects


def statement_count(sql):
    try:
        return len(duckdb.connect().extract_statements(sql))
    except duckdb.Error:
        return 0  # the split decision then keeps the text whole


class ParsingCon:
    """Runs nothing; parses as DuckDB does, recording each text it is asked to parse."""

    def __init__(self):
        self.parser = duckdb.connect()
        self.parsed = []

    def execute(self, sql, *params):
        return None

    def extract_statements(self, sql):
        self.parsed.append(sql)
        return self.parser.extract_statements(sql)


class QueuedModel:
    def __init__(self):
        self._pending_catalog_batch = CatalogBatch()

    def flush_and_evaluate(self):
        pass


@pytest.fixture
def recorded(monkeypatch):
    """The column cache's and the sync epoch's replacement points, recording their calls."""
    calls = []
    monkeypatch.setattr(cc, "note_column_added", lambda owner, table, column: calls.append(("added", table, column)))
    monkeypatch.setattr(cc, "invalidate", lambda owner, table: calls.append(("dropped", table)))
    monkeypatch.setattr(cc, "invalidate_all", lambda owner: calls.append(("everything",)))
    monkeypatch.setattr(catalog_sync, "invalidate_sync_epoch", lambda: calls.append(("epoch",)))
    return calls


@pytest.mark.parametrize("sql", TEXTS)
def test_the_statement_path_reads_the_shapes_the_patterns_describe(sql, recorded):
    model = QueuedModel()
    con = ParsingCon()
    proxy = ConnectionProxy(con, model)
    proxy._fivm_views_memo = {}
    proxy.execute(sql)

    schema_only = bool(px._ALTER_ADD_COLUMN_RE.match(sql) or px._CREATE_TABLE_PLAIN_RE.match(sql))
    assert px._is_schema_only_ddl(sql) is schema_only
    assert ("_pending_catalog_batch" in vars(model)) is schema_only  # kept back only by schema-only DDL
    cleared = next(px._matches_outside_literals(px._VESK_CLEAR_CATALOG_RE, sql), None) is not None
    assert recorded == [("epoch",)] * cleared + column_effects(sql)
    assert ("_fivm_views_memo" in vars(proxy)) is (px._FIVM_VIEW_REGISTRATION_RE.search(sql) is None)
    assert ("_datalog_data_dirty" in vars(model)) is bool(px._WRITE_STATEMENT_RE.match(sql))
    if statement_count(sql) > 1:
        assert con.parsed == [sql]  # a text that can be split is always offered for the split


def test_the_tracking_method_applies_the_same_effects(recorded):
    proxy = ConnectionProxy(duckdb.connect(), None)
    sql = "ALTER TABLE t ADD COLUMN c INT; DROP VIEW v; ATTACH 'x.db' AS x; DROP TABLE w"
    proxy._track_column_schema(sql)
    assert recorded == column_effects(sql) == [("added", "t", "c"), ("dropped", "v"), ("everything",)]


@pytest.mark.parametrize("sql, parsed", [("SELECT 1", False), ("SELECT 1;  ;\n", False), ("SELECT ';'", True),
                                         ("SELECT 1; SELECT 2", True)])
def test_only_a_text_with_an_inner_semicolon_is_parsed_for_the_split(sql, parsed):
    con = ParsingCon()
    ConnectionProxy(con, None).execute(sql)
    assert bool(con.parsed) is parsed
    assert not ConnectionProxy(con, None).execute(sql, []) and con.parsed == ([sql] if parsed else [])
