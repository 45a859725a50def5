"""The engine's incremental views through SQL: creation from the compiler's join shapes, table
layouts, propagation of every row of a statement, the typed view rows, the look-ups by table, and
the refusals, which leave a view as it was."""
import re
import subprocess
import sys

import duckdb
import pytest

# The shape the compiler gives a rule body that joins concept tables through bridge tables.
RECURSIVE = ('SELECT "x"."id" AS "x_id", "z"."id" AS "z_id" FROM "node" AS "x" CROSS JOIN "node" AS "y" '
             'INNER JOIN "edge" AS "_vk_j1" ON (("_vk_j1"."source_id" = "x"."id") AND ("_vk_j1"."target_id" = '
             '"y"."id")) CROSS JOIN "node" AS "z" INNER JOIN "__fivm__reach" AS "_vk_j2" ON (("_vk_j2"."source_id" '
             '= "y"."id") AND ("_vk_j2"."target_id" = "z"."id"))')
BASE = ('SELECT "x"."id" AS "x_id", "y"."id" AS "y_id" FROM "node" AS "x" CROSS JOIN "node" AS "y" INNER JOIN '
        '"edge" AS "_vk_j1" ON (("_vk_j1"."source_id" = "x"."id") AND ("_vk_j1"."target_id" = "y"."id"))')


@pytest.fixture
def con(engine_con):
    engine_con.execute("CREATE TABLE node (id BIGINT, name VARCHAR)")
    engine_con.execute("CREATE TABLE edge (source_id BIGINT, target_id BIGINT)")
    engine_con.execute("SELECT vesk_fivm_register_table('node', '\"id\" BIGINT, \"name\" VARCHAR')")
    engine_con.execute("SELECT vesk_fivm_register_table('Edge', 'source_id BIGINT, target_id BIGINT')")
    engine_con.execute("SELECT vesk_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                       ["__fivm__reach", '"source_id" BIGINT, "target_id" BIGINT', RECURSIVE]).fetchall()
    engine_con.execute("SELECT vesk_add_incremental_view_rule(?, ?)", ["__fivm__reach", BASE]).fetchall()
    return engine_con


def load(con, table, rows, change=1):
    """One statement propagating every row, as a bulk load does."""
    values = ", ".join("(" + ", ".join(str(v) if isinstance(v, int) else f"'{v}'" for v in r) + ")" for r in rows)
    con.execute(f"CREATE OR REPLACE TEMP TABLE batch AS SELECT * FROM (VALUES {values})")
    return con.execute(f"SELECT vesk_fivm_propagate('__fivm__reach', '{table}', {change}, "
                       "[CAST(col0 AS VARCHAR), CAST(col1 AS VARCHAR)], 'true') FROM batch").fetchall()


def reach(con):
    return set(con.execute("SELECT source_id, target_id FROM vesk_fivm_view('__fivm__reach')").fetchall())


def test_a_view_follows_its_tables_row_by_row_and_types_its_columns_as_declared(con):
    assert reach(con) == set()
    assert load(con, "node", [(i, f"n{i}") for i in range(1, 6)]) == [(True,)] * 5
    load(con, "edge", [(1, 2), (2, 3), (3, 4)])
    assert reach(con) == {(1, 2), (2, 3), (3, 4), (1, 3), (2, 4), (1, 4)}
    load(con, "EDGE", [(2, 3)], change=-1)
    assert reach(con) == {(1, 2), (3, 4)}
    # A node the joins need but that is gone takes its pairs with it.
    load(con, "node", [(4, "n4")], change=-1)
    assert reach(con) == {(1, 2)}
    kinds = con.execute("SELECT typeof(source_id), typeof(target_id), typeof(payload), payload "
                        "FROM vesk_fivm_view(?)", ["__fivm__reach"]).fetchall()
    assert kinds == [("BIGINT", "BIGINT", "BOOLEAN", True)]


def test_many_rows_in_one_statement_all_apply(con):
    con.execute("SET threads = 4")
    n = 30000
    con.execute(f"CREATE TABLE chain AS SELECT i AS a, i + 1 AS b FROM range({n}) t(i)")
    con.execute("SELECT vesk_fivm_propagate('__fivm__reach', 'node', 1, [CAST(i AS VARCHAR), NULL], 'True') "
                f"FROM range({n + 1}) t(i)").fetchall()
    con.execute("SELECT vesk_create_incremental_view_recursive('pairs', 'a BIGINT, b BIGINT', "
                "'SELECT source_id, target_id FROM edge', 'boolean')").fetchall()
    con.execute("SELECT vesk_fivm_propagate('pairs', 'edge', 1, [CAST(a AS VARCHAR), CAST(b AS VARCHAR)], 'true') "
                "FROM chain").fetchall()
    assert con.execute("SELECT count(*), sum(a) FROM vesk_fivm_view('pairs')").fetchone() == (n, n * (n - 1) // 2)


def test_look_ups_by_table_and_view(con):
    con.execute("SELECT vesk_create_incremental_view_recursive('dist', 'k VARCHAR', "
                "'SELECT e.target_id FROM dist AS p JOIN edge AS e ON e.source_id = p.k', 'tropical')").fetchall()
    assert con.execute("SELECT vesk_fivm_boolean_views_for_table('EDGE'), vesk_fivm_views_for_table('edge'), "
                       "vesk_fivm_views_for_table('other'), vesk_fivm_view_tables('__FIVM__reach')").fetchone() == (
        ["__fivm__reach"], ["__fivm__reach", "dist"], [], ["node", "edge"])
    assert con.execute("SELECT vesk_fivm_read_tables() FROM range(2)").fetchall() == [(["edge", "node"],)] * 2
    # Views are data, not catalog.
    con.execute("SELECT vesk_clear_catalog()")
    assert con.execute("SELECT vesk_fivm_views_for_table('edge')").fetchone() == (["__fivm__reach", "dist"],)


def test_weighted_rows_are_the_key_then_the_value(con):
    con.execute("SELECT vesk_create_incremental_view_recursive('dist', '\"k\" BIGINT', "
                "'SELECT e.target_id FROM dist AS p1 JOIN edge AS e ON e.source_id = p1.k', 'tropical')").fetchall()
    con.execute("SELECT vesk_fivm_propagate('dist', 'dist', 1, ['1'], '0')").fetchall()
    for a, b, w in [(1, 2, 4), (1, 3, 1), (3, 2, 1)]:
        con.execute("SELECT vesk_fivm_propagate('dist', 'edge', 1, [?, ?], ?, false)", [str(a), str(b), str(w)])
    assert sorted(con.execute("SELECT * FROM vesk_fivm_view('dist')").fetchall()) == [(2, 2.0), (3, 1.0)]
    assert con.execute("SELECT typeof(payload) FROM vesk_fivm_view('dist') LIMIT 1").fetchone() == ("DOUBLE",)


@pytest.mark.parametrize("call, message", [
    ("vesk_create_incremental_view_recursive('v', 'a BIGINT', 'SELECT a FROM t GROUP BY a', 'boolean')",
     "vesk: F-IVM view 'v': rule SQL is not a select-project-join: GROUP BY at offset 16"),
    ("vesk_create_incremental_view_recursive('v', 'a BIGINT', 'SELECT a FROM t', 'counting')",
     "unknown semiring 'counting'"),
    ("vesk_fivm_propagate('nope', 'edge', 1, ['1'], 'true')", "F-IVM view 'nope' does not exist"),
    ("vesk_fivm_propagate('__fivm__reach', 'other', 1, ['1'], 'true')", "reads no relation 'other'"),
    ("vesk_fivm_propagate('__fivm__reach', 'edge', 2, ['1', '2'], 'true')", "the change is 1 or -1, not 2"),
    ("vesk_fivm_propagate('__fivm__reach', 'edge', 1, ['1'], 'true')", "a row of 1 values for edge"),
    ("vesk_fivm_propagate('__fivm__reach', 'edge', 1, ['x', '2'], 'true')", "'x' is not a value of column"),
    ("vesk_fivm_propagate('__fivm__reach', 'edge', 1, ['1', '2'], '3')", "takes the payload true"),
    ("vesk_add_incremental_view_rule('nope', 'SELECT a FROM t')", "F-IVM view 'nope' does not exist"),
    ("vesk_create_incremental_view_recursive('w', 'k BIGINT', 'SELECT e.target_id FROM w AS p JOIN edge AS e ON "
     "e.source_id = p.k', 'tropical'), vesk_fivm_propagate('w', 'w', 1, ['1'], 'NaN')",
     "a tropical view takes a finite number as the payload, not 'NaN'"),
    ("vesk_create_incremental_view_recursive('w', 'k BIGINT', 'SELECT e.target_id FROM w AS p JOIN edge AS e ON "
     "e.source_id = p.k', 'tropical'), vesk_fivm_propagate('w', 'edge', 1, ['1', '2'], 'inf')",
     "a tropical view takes a finite number as the payload, not 'inf'"),
])
def test_refusals_name_what_is_wrong(con, call, message):
    with pytest.raises(duckdb.Error, match=re.escape(message)):
        con.execute(f"SELECT {call}").fetchall()


def test_missing_ok_answers_false_and_the_row_limit_refuses_a_change_whole(con):
    assert con.execute("SELECT vesk_fivm_propagate('nope', 'edge', 1, ['1'], 'true', true), "
                       "vesk_fivm_propagate('__fivm__reach', 'other', 1, ['1'], 'true', true)").fetchone() == (
        False, False)
    load(con, "node", [(i, "n") for i in range(1, 5)])
    load(con, "edge", [(1, 2), (2, 3), (3, 4)])
    before = reach(con)
    con.execute("SET vesk_fivm_max_rows = 15")
    with pytest.raises(duckdb.Error, match=r"vesk_fivm_max_rows \(15\)"):
        load(con, "edge", [(4, 1)])
    assert reach(con) == before


def test_conditions_in_any_parentheses(con):
    con.execute("SELECT vesk_create_incremental_view_recursive('loops', 'a BIGINT', "
                "'SELECT source_id FROM edge WHERE ((source_id = target_id)) AND (((source_id > 1)))', "
                "'boolean')").fetchall()
    con.execute("SELECT vesk_fivm_propagate('loops', 'edge', 1, [CAST(a AS VARCHAR), CAST(b AS VARCHAR)], 'true') "
                "FROM (VALUES (1, 1), (2, 2), (2, 3), (3, 3)) t(a, b)").fetchall()
    assert sorted(con.execute("SELECT a FROM vesk_fivm_view('loops')").fetchall()) == [(2,), (3,)]


CHILD = """
import sys, duckdb
con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
con.execute("LOAD '" + sys.argv[1].replace("'", "''") + "'")
try:
    con.execute(sys.stdin.read()).fetchall()
except duckdb.Error as e:
    print(e)
"""


# These once ended the process with a stack overflow; run in a child, each is a refusal.
@pytest.mark.parametrize("sql", [
    "SELECT vesk_create_incremental_view_recursive('v', '\"a\" BIGINT', 'SELECT a FROM ' || "
    "repeat('(SELECT a FROM ', 30000) || 'e' || repeat(') AS t', 30000), 'boolean')",
    "SELECT vesk_create_incremental_view_recursive('v', 'a BIGINT', 'SELECT a FROM e WHERE ' || repeat('(', 30000) || "
    "'a = 1' || repeat(')', 30000), 'boolean')",
], ids=["derived_tables", "condition_groups"])
def test_deep_nesting_is_refused_in_a_child(engine_path, sql):
    run = subprocess.run([sys.executable, "-c", CHILD, engine_path], input=sql, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "rule SQL is not a select-project-join: nesting deeper than 100 at offset" in run.stdout


def changes(con):
    return sorted(con.execute("SELECT source_id, target_id, change FROM vesk_fivm_view_changes('__fivm__reach')")
                  .fetchall())


def test_the_record_of_changes_gives_each_row_that_came_or_went_once_since_it_was_last_taken(con):
    load(con, "node", [(i, "n") for i in range(1, 5)])
    load(con, "edge", [(1, 2)])
    assert changes(con) == []  # the first call starts the record
    load(con, "edge", [(2, 3), (3, 4)])
    load(con, "edge", [(3, 4)], change=-1)
    # (3, 4) came and went, and (1, 3) and (2, 3) stayed: only these are told.
    assert changes(con) == [(1, 3, 1), (2, 3, 1)]
    assert changes(con) == []
    load(con, "edge", [(1, 3)])  # (1, 3) is derived twice now: nothing comes
    load(con, "edge", [(2, 3)], change=-1)
    assert changes(con) == [(2, 3, -1)]
    # A refused change leaves the record as it was.
    con.execute("SET vesk_fivm_max_rows = 9")
    with pytest.raises(duckdb.Error, match=r"vesk_fivm_max_rows \(9\)"):
        load(con, "edge", [(2, 3), (3, 4), (4, 1)])
    assert changes(con) == []
    con.execute("SELECT vesk_create_incremental_view_recursive('w', 'k BIGINT', 'SELECT e.target_id FROM w AS p "
                "JOIN edge AS e ON e.source_id = p.k', 'tropical')").fetchall()
    with pytest.raises(duckdb.Error, match="vesk_fivm_view_changes: F-IVM view 'w' is weighted; only a Boolean view "
                                           "keeps a record of its changes"):
        con.execute("SELECT * FROM vesk_fivm_view_changes('w')").fetchall()
