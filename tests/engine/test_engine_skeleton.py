from urllib.parse import quote

import duckdb
import pandas as pd
import pytest


def table_query(name):
    """The node text of a query that reads every column of one table or registered frame."""
    alias = quote(name, safe="_.-~/")
    return f"[9,,,[10,,,[0,{alias},{alias}]][11,,,][12,,,][13,,,[0,{alias},{alias}]][15,,,]]"


def query_table(node_text):
    return '"' + ("vesk_query_" + node_text).replace('"', '""') + '"'


def setting(con, name):
    return con.execute(f"SELECT current_setting('{name}')").fetchone()[0]


def test_load_needs_unsigned_permission(engine_path):
    con = duckdb.connect(":memory:")
    with pytest.raises(duckdb.Error):
        con.execute(f"LOAD '{engine_path}'")


def test_footer_names_platform_and_c_api(engine_path):
    tail = open(engine_path, "rb").read()[-512:]
    fields = [tail[i * 32:(i + 1) * 32].rstrip(b"\0").decode() for i in range(8)][::-1]
    assert fields[0] == "4"
    assert fields[1] == duckdb.execute("PRAGMA platform").fetchone()[0]
    assert fields[2] == "v" + duckdb.__version__
    assert fields[4] == "C_STRUCT_UNSTABLE"
    assert tail[256:] == b"\0" * 256


@pytest.mark.parametrize(
    "name, default, new_value, sql_value",
    [
        ("enable_vesk_join", True, False, "false"),
        ("vesk_no_asserted_key_elimination", False, True, "true"),
        ("vesk_onnxruntime_override_path", "", "/opt/it's/libonnxruntime.so", "'/opt/it''s/libonnxruntime.so'"),
    ],
)
def test_settings_default_set_and_read(engine_con, name, default, new_value, sql_value):
    assert setting(engine_con, name) == default
    engine_con.execute(f"SET {name} = {sql_value}")
    assert setting(engine_con, name) == new_value
    engine_con.execute(f"RESET {name}")
    assert setting(engine_con, name) == default


def test_settings_are_typed(engine_con):
    with pytest.raises(duckdb.Error):
        engine_con.execute("SET enable_vesk_join = 'not a bool'")


def test_two_databases_load_independently(engine_path):
    a = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    b = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    for con in (a, b):
        con.execute(f"LOAD '{engine_path}'")
    a.execute("SET enable_vesk_join = false")
    assert setting(a, "enable_vesk_join") is False
    assert setting(b, "enable_vesk_join") is True
    a.close()
    # the second database's engine keeps working after the first one is gone
    b.execute("CREATE TABLE t AS SELECT 1 AS x")
    assert b.execute(f"SELECT x FROM {query_table(table_query('t'))}").fetchall() == [(1,)]


def test_query_table_runs_inside_the_callers_transaction(engine_con):
    engine_con.execute("CREATE TABLE items (id INTEGER, label VARCHAR)")
    engine_con.execute("INSERT INTO items VALUES (1, 'committed')")
    engine_con.begin()
    engine_con.execute("INSERT INTO items VALUES (2, 'pending')")
    rows = engine_con.execute(f"SELECT * FROM {query_table(table_query('items'))} ORDER BY id").fetchall()
    assert rows == [(1, "committed"), (2, "pending")]
    engine_con.rollback()
    assert engine_con.execute(f"SELECT count(*) FROM {query_table(table_query('items'))}").fetchone()[0] == 1


def test_query_table_sees_a_registered_frame(engine_con):
    frame = pd.DataFrame({"k": [3, 1, 2], "v": ["c", "a", "b"]})
    engine_con.register("my frame", frame)
    engine_con.begin()
    got = engine_con.execute(f"SELECT v FROM {query_table(table_query('my frame'))} ORDER BY k").fetchall()
    engine_con.commit()
    assert got == [("a",), ("b",), ("c",)]


def test_query_table_joins_with_ordinary_tables(engine_con):
    engine_con.execute("CREATE TABLE a AS SELECT range AS id FROM range(5)")
    n = engine_con.execute(
        f"SELECT count(*) FROM {query_table(table_query('a'))} q JOIN a USING (id) WHERE q.id > 1"
    ).fetchone()[0]
    assert n == 3


BAD_TEXTS = [
    ("[nope,x]", r"kind is not a decimal number.*at offset 1\)"),
    ("[9,,,[10,,,]", r"unexpected end of text \(at offset 12"),
    ("[9,,,[10,,,[5,,%zz]]]", r"invalid percent escape \(at offset 15"),
    ("", "unexpected end of text"),
]


@pytest.mark.parametrize("text, fragment", BAD_TEXTS)
def test_bad_node_text_is_an_error_on_both_roads(engine_con, text, fragment):
    with pytest.raises(duckdb.Error, match=fragment):
        engine_con.execute(f"SELECT * FROM {query_table(text)}")
    with pytest.raises(duckdb.Error, match=fragment):
        engine_con.execute("SELECT vesk_compile_ast(?)", [text])
    assert engine_con.execute("SELECT vesk_last_compile_was_contradiction()").fetchone()[0] is False


def test_quoted_table_name_cannot_inject(engine_con):
    engine_con.execute("CREATE TABLE keep AS SELECT 1 AS x")
    hostile = table_query('keep"; DROP TABLE keep; --')
    with pytest.raises(duckdb.CatalogException):
        engine_con.execute(f"SELECT * FROM {query_table(hostile)}")
    assert engine_con.execute("SELECT x FROM keep").fetchall() == [(1,)]


def test_other_missing_tables_still_report_normally(engine_con):
    with pytest.raises(duckdb.CatalogException, match="no_such_table"):
        engine_con.execute("SELECT * FROM no_such_table")


@pytest.mark.parametrize(
    "name, sql",
    [
        ("items", 'SELECT "items".* FROM "items" AS "items"'),
        ('a"b', 'SELECT "a""b".* FROM "a""b" AS "a""b"'),
        ("main.items", 'SELECT "main.items".* FROM "main"."items" AS "main.items"'),
    ],
)
def test_compile_ast_gives_the_sql_of_the_direct_road(engine_con, name, sql):
    assert engine_con.execute("SELECT vesk_compile_ast(?)", [table_query(name)]).fetchone()[0] == sql
    assert engine_con.execute("SELECT vesk_last_compile_was_contradiction()").fetchone()[0] is False


def test_compile_ast_of_null_is_null(engine_con):
    assert engine_con.execute("SELECT vesk_compile_ast(NULL)").fetchone()[0] is None
