import types

import pytest

from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Float, Integer, Number, String


def variable(name, target_type):
    """What a relationship whose reading names no concept offers the declaration."""
    return types.SimpleNamespace(name=name, target_type=target_type)


def scalar_columns(m):
    return m.con.execute(
        "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'vesk_scalar' ORDER BY column_index"
    ).fetchall()


def test_first_variable_makes_the_hidden_row():
    m = Model()
    ref = m._declare_scalar_variable(variable("is_bucket_1", Integer))
    assert isinstance(ref, PropertyReference) and ref._name == "is_bucket_1"
    hidden = m.concept_index["VeskScalar"]
    assert hidden in m.concepts and ref.concept_ref is hidden
    assert scalar_columns(m) == [("vesk_scalar_id", "BIGINT"), ("is_bucket_1", "BIGINT")]
    assert m.con.execute("SELECT * FROM vesk_scalar").fetchall() == [(1, None)]
    assert hidden.properties["is_bucket_1"].fstring == "{Concept:VeskScalar} has {Primitive:Integer:is_bucket_1}"


@pytest.mark.parametrize("typ, sql", [(String, "VARCHAR"), (Float, "DOUBLE"), (Number.size(10, 2), "DECIMAL(10,2)")])
def test_variable_types(typ, sql):
    m = Model()
    m._declare_scalar_variable(variable("v", typ))
    assert scalar_columns(m)[-1] == ("v", sql)


def test_second_variable_and_redeclaration_keep_one_row(tmp_path):
    path = str(tmp_path / "scalars.db")
    m = Model(db_path=path)
    m._declare_scalar_variable(variable("a", Integer))
    m._declare_scalar_variable(variable("b", Float))
    m._declare_scalar_variable(variable("a", Integer))
    assert [c for c, _ in scalar_columns(m)] == ["vesk_scalar_id", "a", "b"]
    m.con.execute("CHECKPOINT")
    again = Model(db_path=path)
    again._declare_scalar_variable(variable("a", Integer))
    assert again.con.execute("SELECT count(*) FROM vesk_scalar").fetchone()[0] == 1


def test_unmappable_type_is_refused_before_any_column():
    m = Model()
    with pytest.raises(ValueError, match="Unrecognized primitive type name"):
        m._declare_scalar_variable(variable("bad", "Intger"))
    assert [c for c, _ in scalar_columns(m)] == ["vesk_scalar_id"]


def test_unsafe_sql_type_is_refused_with_the_variable_named():
    m = Model()
    odd = types.SimpleNamespace(name="Odd", sql_type="INT; DROP TABLE x")
    with pytest.raises(ValueError, match=r'^invalid vesk_scalar\.odd "INT; DROP TABLE x"'):
        m._declare_scalar_variable(variable("odd", odd))
