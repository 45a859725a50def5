import datetime
import decimal
import json

import duckdb
import pytest

from kelvo_duckdb.model_sql import exec_sql
from kelvo_duckdb.proxy import ConnectionProxy


class CountingCon:
    """A raw connection that remembers every statement it was asked to run."""

    def __init__(self):
        self.raw = duckdb.connect(":memory:")
        self.seen = []

    def execute(self, sql, *params):
        self.seen.append(sql)
        return self.raw.execute(sql, *params)


class Holder:
    def __init__(self):
        self.counting = CountingCon()
        self.con = ConnectionProxy(self.counting, None)


@pytest.fixture
def model():
    return Holder()


def test_rows_in_statement_order_with_typed_values(model):
    text = exec_sql(
        model,
        "SELECT * FROM (VALUES (2, 'it''s', NULL, DATE '2024-02-29', 12.50::DECIMAL(6,2), [1, 2]),"
        " (1, 'b\"q', 3.5, DATE '1999-12-31', 0.01::DECIMAL(6,2), [])) t(k, s, f, d, m, l) ORDER BY k DESC",
    )
    assert json.loads(text) == [
        {"k": 2, "s": "it's", "f": None, "d": "2024-02-29", "m": 12.5, "l": [1, 2]},
        {"k": 1, "s": 'b"q', "f": 3.5, "d": "1999-12-31", "m": 0.01, "l": []},
    ]
    assert list(json.loads(text)[0]) == ["k", "s", "f", "d", "m", "l"]


@pytest.mark.parametrize("sql", ["SELECT 1 WHERE false", "SELECT 1 WHERE false;", "select 1 -- note\nwhere false"])
def test_no_rows_give_an_empty_array(model, sql):
    assert exec_sql(model, sql) == "[]"


def test_large_ordered_result_keeps_its_order(model):
    rows = json.loads(exec_sql(model, "SELECT range AS i FROM range(250000) ORDER BY i DESC"))
    assert len(rows) == 250000
    assert rows[0] == {"i": 249999} and rows[-1] == {"i": 0}
    assert all(a["i"] > b["i"] for a, b in zip(rows[:1000], rows[1:1001]))


def test_statements_that_cannot_be_wrapped_run_once(model):
    exec_sql(model, "CREATE TABLE t (a INTEGER, d DATE, x DECIMAL(5,2))", raise_on_error=True)
    model.counting.seen.clear()
    out = exec_sql(model, "INSERT INTO t VALUES (1, DATE '2020-01-02', 3.25) RETURNING *", raise_on_error=True)
    assert json.loads(out) == [{"a": 1, "d": "2020-01-02", "x": 3.25}]
    assert model.counting.seen == ["INSERT INTO t VALUES (1, DATE '2020-01-02', 3.25) RETURNING *"]
    assert model.counting.raw.execute("SELECT count(*) FROM t").fetchone()[0] == 1
    two = exec_sql(model, "INSERT INTO t VALUES (2, NULL, NULL); INSERT INTO t VALUES (3, NULL, NULL)")
    assert model.counting.raw.execute("SELECT count(*) FROM t").fetchone()[0] == 3
    assert json.loads(two) == [{"Count": 1}]


def test_failing_select_runs_once_and_raises(model):
    with pytest.raises(duckdb.CatalogException):
        exec_sql(model, "SELECT * FROM missing_table", raise_on_error=True)
    assert len(model.counting.seen) == 1


def test_failure_without_raise_prints_diagnostics(model, capsys):
    model.counting.raw.execute("CREATE TABLE present (x INTEGER)")
    assert exec_sql(model, "SELECT * FROM missing_table") == "[]"
    err = capsys.readouterr().err
    assert err.startswith("Error executing query:\nSELECT * FROM missing_table\n")
    assert "ACTIVE TABLES: [('present',)]" in err
    assert "\nVIEWS: " in err
    assert "Traceback" in err and "CatalogException: Catalog Error: Table with name missing_table" in err


def test_duplicate_names_through_the_fallback_keep_the_later_value(model):
    model.counting.raw.execute("CREATE TABLE a (k INTEGER, v INTEGER); INSERT INTO a VALUES (1, 10)")
    out = exec_sql(model, "INSERT INTO a VALUES (2, 20) RETURNING v AS k, k", raise_on_error=True)
    assert json.loads(out) == [{"k": 2}]


@pytest.mark.parametrize("expr", ["'\\x01'::BLOB", "TIME '10:00:00'", "INTERVAL 1 DAY", "uuid()"])
def test_unencodable_values_through_the_fallback(model, expr, capsys):
    model.counting.raw.execute("CREATE TABLE v (x VARCHAR)")
    sql = f"INSERT INTO v VALUES ('a') RETURNING {expr} AS y"
    with pytest.raises(TypeError, match="is not JSON serializable"):
        exec_sql(model, sql, raise_on_error=True)
    assert exec_sql(model, sql) == "[]"
    assert "Error executing query:" in capsys.readouterr().err


def test_interrupts_pass_through():
    class Interrupting:
        def execute(self, sql, *params):
            raise KeyboardInterrupt

    holder = Holder()
    holder.con = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        exec_sql(holder, "SELECT 1")


def test_a_column_named_like_the_row_alias_keeps_the_whole_row(model):
    assert json.loads(exec_sql(model, "SELECT 1 AS sub, 2 AS b")) == [{"sub": 1, "b": 2}]
