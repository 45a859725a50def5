import pytest

import kelvo_duckdb
from kelvo_duckdb import types as t


@pytest.mark.parametrize(
    "typ, name, sql",
    [
        (t.Float, "Float", "DOUBLE"),
        (t.Integer, "Integer", "BIGINT"),
        (t.String, "String", "VARCHAR"),
        (t.Boolean, "Boolean", "BOOLEAN"),
        (t.Date, "Date", "DATE"),
        (t.DateTime, "DateTime", "TIMESTAMP"),
        (t.Any, "Any", "DOUBLE"),
    ],
)
def test_builtin_types(typ, name, sql):
    assert (typ.name, typ.sql_type) == (name, sql)
    assert str(typ) == f"{typ}" == "{Primitive:" + name + "}"
    assert f"{typ:role}" == "{Primitive:" + name + ":role}"
    assert repr(typ) == name


def test_primitive_names_are_the_six_simple_types():
    assert list(t.PRIMITIVE_TYPE_NAMES) == ["Float", "Integer", "String", "Boolean", "Date", "DateTime"]
    assert t.PRIMITIVE_TYPE_NAMES["Integer"] is t.Integer


def test_number_size_makes_a_new_decimal_type_each_time():
    a, b = t.Number.size(38, 14), t.Number.size(38, 14)
    assert (a.name, a.sql_type) == ("Number.size(38,14)", "DECIMAL(38,14)")
    assert a is not b and a != b
    assert f"{a}" == "{Primitive:Number.size(38,14)}"
    assert {a, b} == {a, b} and len({a, b}) == 2  # identity hashing


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "VARCHAR"),
        (t.Date, "DATE"),
        ("Any", "DOUBLE"),
        ("Number.size(10, 2)", "DECIMAL(10,2)"),
        ("Number.size(10,2)abc", "DECIMAL(10,2)"),
        ("Number.size(007,2)", "DECIMAL(007,2)"),
        ("Float", "DOUBLE"),
    ],
)
def test_resolve_sql_type(value, expected):
    assert t.resolve_sql_type(value) == expected


def test_resolve_sql_type_default_only_for_none():
    assert t.resolve_sql_type(None, default="INTEGER") == "INTEGER"
    assert t.resolve_sql_type("String", default="INTEGER") == "VARCHAR"


VALID = " Valid names: Boolean, Date, DateTime, Float, Integer, String."


@pytest.mark.parametrize(
    "name, message",
    [
        ("Int", "Unrecognized primitive type name 'Int'. Did you mean 'Integer'?" + VALID),
        ("Any", "Unrecognized primitive type name 'Any'." + VALID),
        ("Number.size(10)", "Unrecognized primitive type name 'Number.size(10)'." + VALID),
        (5, "Unrecognized primitive type name 5." + VALID),
    ],
)
def test_unknown_names_are_refused_with_the_valid_ones(name, message):
    with pytest.raises(ValueError) as info:
        t.resolve_primitive_type_name(name)
    assert str(info.value) == message
    with pytest.raises(ValueError):
        t.resolve_sql_type(name) if name != "Any" else t.resolve_primitive_type_name(name)


def test_resolve_type_role():
    decimal = t.resolve_type_role("Number.size(10, 2)")
    assert (decimal.name, decimal.sql_type) == ("Number.size(10, 2)", "DECIMAL(10,2)")
    assert t._NUMBER_SIZE_RE is not None
    for unchanged in ["Number.size(10,2)abc", "Any", "Nope", None, 5]:
        assert t.resolve_type_role(unchanged) is unchanged
    assert t.resolve_type_role(t.Integer) is t.Integer
    assert t.resolve_type_role("Integer") is t.Integer


def test_package_names_and_aliases():
    assert kelvo_duckdb.Int is kelvo_duckdb.Int64 is kelvo_duckdb.Integer is t.Integer
    assert kelvo_duckdb.Bool is kelvo_duckdb.Boolean is t.Boolean
    d = kelvo_duckdb.Decimal(10, 2)
    assert (d.name, d.sql_type) == ("Number.size(10,2)", "DECIMAL(10,2)")
    assert kelvo_duckdb.Number is t.Number


def test_typed_value_variables():
    a = t.Integer.ref("a")
    assert a.type_obj is t.Integer and a.var_name == "a"
    assert f"{a}" == "{Primitive:Integer:a}" and f"{a:r}" == "{Primitive:Integer:a:r}"
    assert repr(a) == str(a) == "a"
    auto = t.Integer.ref()
    assert auto.var_name.startswith("val_ref_") and len(auto.var_name) == 16
    assert all(c in "0123456789abcdef" for c in auto.var_name[8:])
    assert t.Integer.ref().var_name != auto.var_name
    assert hash(a) == hash("a") and a._dedup_key() == ("PrimitiveReference", "a")


def test_typed_value_variable_equality_by_caller():
    from kelvo_duckdb.expression import Expression

    a, same_name, other = t.Integer.ref("a"), t.Integer.ref("a"), t.Integer.ref("b")
    assert (a == a) is True
    node = a == same_name
    assert isinstance(node, Expression) and node.left is a and node.op == "=" and node.right is same_name
    assert isinstance(a == 5, Expression)
    ns = {"__name__": "kelvo_duckdb.some_pass", "a": a, "s": same_name, "o": other}
    exec("r1 = a == s\nr2 = a == o\nr3 = a != s", ns)
    assert ns["r1"] is True and ns["r2"] is False
    assert isinstance(ns["r3"], Expression)  # != is the family's, also inside the package
    with pytest.raises(TypeError):
        bool(a == 5)
    assert (a > 3).op == ">" and (10 - a).left == 10


class Label(str):
    pass


@pytest.mark.parametrize("value", [5, None, t.Integer, Label("lbl"), ("a",)], ids=repr)
def test_a_type_keeps_whatever_it_was_given(value):
    typ = t.Type(value, value)
    assert typ.name is value and typ.sql_type is value
    typ.name = "Renamed"
    assert typ.name == "Renamed" and repr(typ) == "Renamed" and f"{typ:r}" == "{Primitive:Renamed:r}"
    typ.sql_type = value
    assert typ.sql_type is value


def test_a_user_type_resolves_to_its_own_text():
    typ = t.Type("Money", "DECIMAL(18,2)")
    assert t.resolve_sql_type(typ) == "DECIMAL(18,2)"
    typ.sql_type = Label("HUGEINT")
    assert type(t.resolve_sql_type(typ)) is Label
