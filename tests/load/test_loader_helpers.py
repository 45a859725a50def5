import datetime
import decimal
import enum
import io
import contextlib

import duckdb
import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb import loader_helpers as h
from kelvo_duckdb.proxy import ConnectionProxy


@pytest.mark.parametrize(
    "name, quoted", [("orders", '"orders"'), (5, '"5"'), ('a"b', '"a""b"'), ("", '""'), ('"', '""""')]
)
def test_quote_identifier(name, quoted):
    assert h.quote_identifier(name) == quoted


@pytest.mark.parametrize("value, literal", [("O'Brien", "'O''Brien'"), (5, "'5'"), ("", "''"), ("a\\b\n", "'a\\b\n'")])
def test_sql_string_literal(value, literal):
    assert h.sql_string_literal(value) == literal


UTC2 = datetime.timezone(datetime.timedelta(hours=2))


@pytest.mark.parametrize(
    "value, literal",
    [
        (None, "NULL"),
        (float("nan"), "NULL"),
        (pd.NaT, "NULL"),
        (pd.NA, "NULL"),
        (True, "TRUE"),
        (False, "FALSE"),
        (np.int64(7), "7"),
        (np.float64(2.5), "2.5"),
        (np.bool_(False), "FALSE"),
        (-12345678901234567890, "-12345678901234567890"),
        (2.0, "2.0"),
        (1e16, "1e+16"),
        (float("inf"), "'inf'"),
        (float("-inf"), "'-inf'"),
        (decimal.Decimal("1.50"), "'1.50'"),
        (datetime.date(2020, 1, 2), "'2020-01-02'"),
        (datetime.datetime(2020, 1, 2, 3, 0, tzinfo=UTC2), "'2020-01-02 01:00:00'"),
        (datetime.datetime(2020, 1, 2, 3, 0), "'2020-01-02 03:00:00'"),
        (datetime.datetime(2020, 1, 2, 3, 0, 0, 5), "'2020-01-02 03:00:00.000005'"),
        (datetime.timedelta(days=1, seconds=5), "INTERVAL '1 days 5 seconds 0 microseconds'"),
        (b"ab", "'\\x61\\x62'::BLOB"),
        ([1, None, 2], "[1, NULL, 2]"),
        (["a'b"], "['a''b']"),
        ("it's", "'it''s'"),
        (enum.Enum("Colour", [("RED", 3)], type=int).RED, "3"),  # an int whose own text form is its name
    ],
)
def test_sql_literal(value, literal):
    assert h.sql_literal(value) == literal


@pytest.mark.parametrize("value", [
    datetime.timedelta(days=-1, seconds=5, microseconds=7), b"\x00'\xff", [[1, 2], [], None], [1, 2.5],
    ["x", None], [datetime.date(2020, 1, 2)], [decimal.Decimal("1.50"), decimal.Decimal("1E+2")],
], ids=["negative-interval", "blob", "nested-list", "widened-list", "text-list", "date-list", "decimal-list"])
def test_a_literal_reads_back_as_its_value(value):
    con = duckdb.connect()
    assert con.execute("SELECT " + h.sql_literal(value)).fetchone()[0] == value


class Unwritable:
    def method(self):
        pass


@pytest.mark.parametrize("value, type_name", [
    ({"a": 1}, "a dict"), ({1}, "a set"), (object(), "an object"), (Unwritable().method, "a method"),
    ((1, 2), "a tuple"), ([1, "a"], "a list"), ([{"a": 1}], "a list"),
])
def test_a_value_without_an_sql_type_is_refused_never_rendered(value, type_name):
    with pytest.raises(TypeError) as info:
        h.sql_literal(value)
    assert str(info.value).startswith(f"{type_name} has no SQL type: no column can hold ")


def test_numpy_datetime_is_never_an_integer():
    value = np.datetime64("2020-01-02T03:04:05.123456789", "ns")
    assert h.as_python_scalar(value) is value
    assert h.sql_literal(value) == "'" + str(value) + "'"


def test_as_python_scalar():
    assert type(h.as_python_scalar(np.int32(3))) is int
    assert h.as_python_scalar([1, 2]) == [1, 2]
    arr = np.array([1.0, float("nan")])
    assert h.as_python_scalar(arr) is arr  # has a length: no missing-value test


@pytest.mark.parametrize("value, cond", [(None, "x IS NULL"), (float("nan"), "x IS NULL"), (5, "x = 5"), ("a", "x = 'a'")])
def test_lookup_condition(value, cond):
    assert h.lookup_condition("x", value) == cond


@pytest.mark.parametrize("ok", ["VARCHAR", "DOUBLE PRECISION", "DECIMAL(38, 4)", "DECIMAL(38,4)", "DECIMAL()", "ЧИСЛО",
                                "TIMESTAMP WITH TIME ZONE", "interval day to second", "CHARACTER VARYING (10)"])
def test_type_names_accepted(ok):
    assert h.validate_sql_type_name(ok) is ok


@pytest.mark.parametrize(
    "bad, message",
    [
        ("INTEGER[]", "invalid type \"INTEGER[]\": disallowed character '['"),
        ("VARCHAR(x)", 'invalid type "VARCHAR(x)"'),
        ("MAP(VARCHAR, INT)", 'invalid type "MAP(VARCHAR, INT)"'),
        ("DECIMAL(38,4", 'invalid type "DECIMAL(38,4"'),
        ("a)b(1)", 'invalid type "a)b(1)"'),
        ("", "invalid type: sql_type must be a non-empty string, got ''"),
        (None, "invalid type: sql_type must be a non-empty string, got None"),
        ("INT; DROP TABLE t", "invalid type \"INT; DROP TABLE t\": disallowed character ';'"),
        # More than a type name: whatever follows the name would reach the column definition as SQL.
        ("INTEGER DEFAULT 5", "invalid type \"INTEGER DEFAULT 5\": more than a type name ('DEFAULT' follows 'INTEGER')"),
        ("INTEGER NOT NULL", "invalid type \"INTEGER NOT NULL\": more than a type name ('NOT' follows 'INTEGER')"),
        ("INTEGER CHECK (0)", "invalid type \"INTEGER CHECK (0)\": more than a type name ('CHECK' follows 'INTEGER')"),
        ("VARCHAR COLLATE NOCASE", "invalid type \"VARCHAR COLLATE NOCASE\": more than a type name ('COLLATE' follows "
                                   "'VARCHAR')"),
        ("INT)", 'invalid type "INT)"'),
        ("(10)", 'invalid type "(10)": no type name'),
        ("5", 'invalid type "5": no type name'),
    ],
)
def test_type_names_refused(bad, message):
    with pytest.raises(ValueError) as info:
        h.validate_sql_type_name(bad)
    assert str(info.value) == message


def test_type_name_context_appears_in_the_message():
    with pytest.raises(ValueError, match=r'^invalid column type of Person\.age "x\[\]"'):
        h.validate_sql_type_name("x[]", "column type of Person.age")


class Holder:
    def __init__(self):
        self.con = ConnectionProxy(duckdb.connect(), None)


def test_has_writable_id_column():
    m = Holder()
    m.con.execute("CREATE TABLE plain (id INTEGER, x INTEGER)")
    m.con.execute("CREATE TABLE upper_id (ID INTEGER)")
    m.con.execute("CREATE TABLE composite (a INTEGER, b INTEGER, id VARCHAR GENERATED ALWAYS AS (a || '_' || b))")
    m.con.execute("CREATE TABLE defaulted (id INTEGER DEFAULT 1)")
    m.con.execute("CREATE TABLE no_id (x INTEGER)")
    answers = {t: h.has_writable_id_column(m, t) for t in ["plain", "upper_id", "composite", "defaulted", "no_id", "missing"]}
    assert answers == {"plain": True, "upper_id": True, "composite": False, "defaulted": False, "no_id": False, "missing": False}


def test_sync_edge_cache_warns_and_returns(capsys):
    m = Holder()
    assert h.sync_edge_cache(m, "SELECT no_such_function(?)", [1]) is None
    out = capsys.readouterr().out
    assert out.count("WARNING") == 1
    assert out.startswith("WARNING: vesk_add_edge cache sync failed (Catalog Error")
    assert out.endswith("); graph cache may be stale for: SELECT no_such_function(?)\n")
    h.sync_edge_cache(m, "SELECT ?", [1])
    assert capsys.readouterr().out == ""


def test_get_concept_class():
    class Creation:
        _concept = "C1"

    class Ref:
        concept = "C2"

    plain = object()
    assert h.get_concept_class(Creation()) == "C1"
    assert h.get_concept_class(Ref()) == "C2"
    assert h.get_concept_class(plain) is plain


def test_rendered_sql_is_plain_text_with_its_own_type():
    r = h.RenderedSQL("0")
    assert r == "0" and hash(r) == hash("0") and isinstance(r, str) and type(r) is not str
    assert r + "1" == "01"
    with pytest.raises(AttributeError):
        r.extra = 1
    assert h._WRITABLE_SCALARS[:4] == (str, bool, int, float) and len(h._WRITABLE_SCALARS) == 9


class ScalarLike:
    """A zero-dimensional array-like whose `item` raises what it is given."""

    dtype = np.dtype("int64")
    ndim = 0

    def __init__(self, failure):
        self.failure = failure

    def item(self):
        raise self.failure


def test_a_scalar_whose_item_refuses_is_kept_but_an_interrupt_is_not_swallowed():
    refusing = ScalarLike(ValueError("no item"))
    assert h.as_python_scalar(refusing) is refusing
    with pytest.raises(KeyboardInterrupt):
        h.as_python_scalar(ScalarLike(KeyboardInterrupt()))
