import duckdb
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import column_cache as cc
from kelvo_duckdb.model import Model


@pytest.fixture
def model():
    return Model(require_extension=False)


class Counting:
    """A raw connection that counts the introspection queries it answers."""

    def __init__(self):
        self.raw = duckdb.connect()
        self.lookups = 0

    def execute(self, sql, *params):
        if "duckdb_columns()" in sql:
            self.lookups += 1
        return self.raw.execute(sql, *params)


def test_columns_in_declared_order_and_case_insensitive_probes(model):
    model.con.execute('CREATE TABLE People (id INTEGER, "Full Name" VARCHAR, age INTEGER)')
    assert cc.get_columns(model, "people") == ["id", "Full Name", "age"]
    assert cc.column_exists(model, "PEOPLE", "full name") is True
    assert cc.column_exists(model, "people", "missing") is False
    assert cc.column_exists(model, "people", "") is False
    assert cc.get_columns(model, "") is None
    assert model._table_columns_cache is cc._cache(model)


def test_missing_tables_are_never_remembered(model):
    assert cc.get_columns(model, "later") is None
    model.con.execute("CREATE TABLE later (x INTEGER)")
    assert cc.get_columns(model, "later") == ["x"]


def test_probes_are_answered_from_the_cache():
    holder = type("Holder", (), {})()
    holder.con = Counting()
    holder.con.raw.execute("CREATE TABLE t (a INTEGER)")
    for _ in range(3):
        assert cc.column_exists(holder, "t", "a")
    assert holder.con.lookups == 1


@pytest.mark.parametrize(
    "ddl, expected",
    [
        ("ALTER TABLE t ADD COLUMN b INTEGER", ["a", "b"]),
        ('ALTER TABLE "t" ADD COLUMN IF NOT EXISTS "B2" INTEGER', ["a", "B2"]),
        ("ALTER TABLE t RENAME COLUMN a TO z", None),
        ("DROP TABLE t", None),
        ("SET schema = 'main'", None),
        ("ATTACH ':memory:' AS other", None),
    ],
)
def test_proxy_keeps_the_cache_current(model, ddl, expected):
    model.con.execute("CREATE TABLE t (a INTEGER)")
    cache = cc._cache(model)
    assert cc.get_columns(model, "t") == ["a"]
    model.con.execute(ddl)
    assert cache.get("t") == expected


def test_queries_leave_the_cache_alone_and_failures_drop_it(model):
    model.con.execute("CREATE TABLE t (a INTEGER)")
    cached = cc.get_columns(model, "t")
    model.con.execute("INSERT INTO t VALUES (1)")
    model.con.execute("SELECT * FROM t")
    assert cc._cache(model)["t"] is cached
    with pytest.raises(duckdb.Error):
        model.con.execute("SELECT * FROM nowhere")
    assert cc._cache(model) == {}


def test_same_named_tables_in_two_schemas_are_never_mixed(model):
    model.con.execute("CREATE SCHEMA other")
    model.con.execute("CREATE TABLE other.t (zzz INTEGER)")
    model.con.execute("CREATE TABLE t (a INTEGER, b INTEGER)")
    assert cc.get_columns(model, "t") == ["a", "b"]


def test_models_on_one_connection_share_a_cache():
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    a = Model(connection=raw, require_extension=False)
    b = Model(connection=raw, require_extension=False)
    assert cc._cache(a) is cc._cache(b)
    assert cc._resolve_connection(a) is raw


@pytest.mark.parametrize(
    "text, t, u",
    [
        ('ALTER TABLE "T" ADD COLUMN "Total" DOUBLE', ["a", "Total"], ["x"]),
        ("ALTER TABLE t ADD COLUMN A INT", ["a"], ["x"]),
        ("ALTER TABLE t ADD COLUMN c INT; ATTACH ':memory:' AS x; ALTER TABLE u ADD COLUMN d INT", None, None),
        ("ALTER TABLE u ADD COLUMN d INT; ALTER TABLE t ADD COLUMN c INT", ["a", "c"], ["x", "d"]),
        ("CREATE TABLE main.t (a INT)", None, None),
        ("CREATE TABLE t (a INT)", None, ["x"]),
        ("SET search_path = 'x'", None, None),
        ("SET threads = 4", ["a"], ["x"]),
        ("INSERT INTO t VALUES ('a;ALTER TABLE u DROP COLUMN v')", ["a"], ["x"]),
        (" ; ;  ", ["a"], ["x"]),
        ("ROLLBACK", None, None),
        ("/* note */ SELECT 1", None, None),
        # EXPLAIN ANALYZE runs the statement it explains; EXPLAIN alone runs nothing
        ("EXPLAIN ANALYZE ALTER TABLE t ADD COLUMN c INT", ["a", "c"], ["x"]),
        ("explain  analyze alter table u drop column x", ["a"], None),
        ("EXPLAIN ANALYZE SELECT * FROM t", ["a"], ["x"]),
        ("EXPLAIN ALTER TABLE t ADD COLUMN c INT", ["a"], ["x"]),
    ],
)
def test_column_tracking_by_statement_shape(model, text, t, u):
    model.con.execute("CREATE TABLE t (a INT)")
    model.con.execute("CREATE TABLE u (x INT)")
    cc.get_columns(model, "t"), cc.get_columns(model, "u")
    model.con._track_column_schema(text)
    cache = cc._cache(model)
    assert (cache.get("t"), cache.get("u")) == (t, u)


# -- DDL the proxy does not see -------------------------------------------------------------------


def through_a_cursor(model, sql):
    model.con.cursor().execute(sql)


def through_explain_analyze(model, sql):
    model.con.execute("EXPLAIN ANALYZE " + sql).fetchall()


def through_the_raw_connection(model, sql):
    model.con._con.execute(sql)


def table_columns(model, table):
    return [r[0] for r in model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]).fetchall()]


@pytest.mark.parametrize("behind", [through_a_cursor, through_explain_analyze, through_the_raw_connection])
def test_a_column_made_behind_the_cache_is_present_to_a_declaration(behind):
    model = Model()
    person = model.Concept("Person")
    model.con.execute("INSERT INTO person (id) VALUES ('p1')")
    assert cc.get_columns(model, "person") == ["id"]
    behind(model, "ALTER TABLE person ADD COLUMN age BIGINT")
    behind(model, "ALTER TABLE person ADD COLUMN is_active BOOLEAN")
    behind(model, "UPDATE person SET age = 41, is_active = true")
    model.Property(f"{person} has {kd.Integer:age}")
    model.Relationship("{Concept:Person} is active")
    # the ADD that found the column there is no failure, and the rows keep their values
    assert getattr(model, "_quiet_failures", []) == []
    assert model.con.execute("SELECT age, is_active FROM person").fetchall() == [(41, True)]
    # and the cache has read the table again instead of missing the columns on every probe
    assert cc.get_columns(model, "person") == ["id", "age", "is_active"]


@pytest.mark.parametrize("behind", [through_a_cursor, through_explain_analyze])
def test_a_column_dropped_behind_the_cache_is_made_again(behind):
    model = Model()
    person = model.Concept("Person")
    model.Property(f"{person} has {kd.Integer:age}")
    model.Relationship("{Concept:Person} is active")
    assert cc.get_columns(model, "person") == ["id", "age", "is_active"]
    behind(model, "ALTER TABLE person DROP COLUMN age")
    behind(model, "ALTER TABLE person DROP COLUMN is_active")
    model.Property(f"{person} has {kd.Integer:age}")
    model.Relationship("{Concept:Person} is active")
    assert table_columns(model, "person") == ["id", "age", "is_active"]


def test_any_other_failure_to_add_a_column_is_reported():
    from kelvo_duckdb.property import Property

    model = Model()
    person = model.Concept("Person")
    age = Property(model, f"{person} has {kd.Integer:age}", sync=False)
    age.target_type = kd.types.Type("Integer", "NOSUCHTYPE")  # a valid type text DuckDB has no type for
    age._sync_schema(person)
    # recorded, as a declaration's quiet statements are; an existing column never is
    (statement, error), = model._quiet_failures
    assert statement == 'ALTER TABLE "person" ADD COLUMN "age" NOSUCHTYPE;' and "nosuchtype" in error.lower()
