import types

import duckdb
import pytest

from kelvo_duckdb import property_schema as ps
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def model():
    return Model()


@pytest.mark.parametrize("col, refused", [("Code", True), ("composite", False)])
def test_fk_column_named_like_part_of_a_composite_identity(model, col, refused):
    target = model.Concept("Place", identify_by={"region": String, "code": String})
    prop = types.SimpleNamespace(name="place")
    if refused:
        with pytest.raises(ValueError) as info:
            ps._raise_if_single_column_fk_targets_composite_identity(prop, target, col)
        assert str(info.value).startswith(
            "Property 'place' maps to column 'Code', the same name as one of 'Place''s OWN identity columns -- "
            "but 'Place''s identity is composite (['region', 'code'])")
    else:
        ps._raise_if_single_column_fk_targets_composite_identity(prop, target, col)


def test_single_identity_never_refused(model):
    target = model.Concept("One", identify_by={"id": Integer})
    ps._raise_if_single_column_fk_targets_composite_identity(types.SimpleNamespace(name="x"), target, "id")


def test_required_member_becomes_not_null(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property(f"{person} has {String:email}", required=True)
    nullable = model.con.execute(
        "SELECT is_nullable FROM duckdb_columns() WHERE table_name = 'person' AND column_name = 'email'").fetchone()[0]
    assert nullable is False


def test_required_member_over_null_rows_is_refused_with_the_cause(model):
    model.con.execute("CREATE TABLE people (pid BIGINT PRIMARY KEY, email VARCHAR)")
    model.con.execute("INSERT INTO people VALUES (1, NULL)")
    person = model.Concept("Person", table_name="people", identify_by={"pid": Integer})
    with pytest.raises(ValueError) as info:
        model.Property(f"{person} has {String:email}", required=True)
    text = str(info.value)
    assert text.startswith("people.email was declared required=True, but it could not be made NOT NULL: ")
    assert text.endswith("fix the rows that have no value for it.")
    assert isinstance(info.value.__cause__, duckdb.Error)


def test_not_required_runs_no_statement():
    calls = []
    prop = types.SimpleNamespace(required=False, model=types.SimpleNamespace(con=types.SimpleNamespace(
        execute=lambda sql: calls.append(sql))))
    ps.apply_required_not_null(prop, "t", "c")
    assert calls == []
