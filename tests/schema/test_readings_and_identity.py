import duckdb
import pytest

from kelvo_duckdb import composite_key as ck
from kelvo_duckdb import property as prop
from kelvo_duckdb.loader_helpers import quote_identifier


def test_composite_key_text_is_exact():
    text = ck.composite_key_sql([quote_identifier("first"), quote_identifier("last")])
    assert text == (
        "CONCAT_WS('_', replace(replace(CAST(\"first\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'), "
        "replace(replace(CAST(\"last\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'))"
    )
    assert ck.COMPOSITE_KEY_SEPARATOR == "_"
    assert ck.composite_key_sql(['"a"']) == "CONCAT_WS('_', " + ck.escaped_key_part_sql('"a"') + ")"


@pytest.mark.parametrize(
    "row, value",
    [
        (("a_b", "c\\d"), "a\\_b_c\\\\d"),
        ((42, "x"), "42_x"),
        (("a_b", "c"), "a\\_b_c"),
        (("a", "b_c"), "a_b\\_c"),
    ],
)
def test_composite_key_values_on_duckdb(row, value):
    con = duckdb.connect()
    sql = ck.composite_key_sql(['"p1"', '"p2"'])
    got = con.execute(f"SELECT {sql} FROM (SELECT ? AS p1, ? AS p2)", list(row)).fetchone()[0]
    assert got == value


def test_part_order_matters():
    assert ck.composite_key_sql(['"a"', '"b"']) != ck.composite_key_sql(['"b"', '"a"'])


@pytest.mark.parametrize(
    "reading, bare_concepts, concept_roles, bare_types, type_roles",
    [
        ("total count", [], [], [], []),
        ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
         ["A", "B"], [], [], [("Integer", "t"), ("Float", "qty")]),
        ("{Concept:Person:child} is child of {Concept:Person:parent}", [], [("Person", "child"), ("Person", "parent")], [], []),
        ("{Concept:Item} costs {Primitive:Number.size(10,2):price}", ["Item"], [], [], [("Number.size(10,2)", "price")]),
        ("{Concept:Item} costs {Primitive:Number.size(10, 2)}", ["Item"], [], [], []),
        ("{concept:Person} has {Primitive:Integer:n:v}", [], [], [], []),
        ("{Concept:} and {Concept:Person:} and {Primitive:Float:unit.price}", [], [], [], []),
    ],
)
def test_parse_fstring(reading, bare_concepts, concept_roles, bare_types, type_roles):
    assert prop.parse_fstring(reading) == (bare_concepts, concept_roles, bare_types, type_roles)


def test_placeholders_in_order():
    assert prop.parse_fstring_placeholders("{Concept:Person} has {Primitive:Integer:age}") == [
        {"type": "Concept", "name": "Person", "role": None},
        {"type": "Primitive", "name": "Integer", "role": "age"},
    ]
    assert prop.parse_fstring_placeholders("no placeholders") == []


@pytest.mark.parametrize(
    "reading, name",
    [
        ("{Concept:Person} is parent of {Concept:Person}", "is_parent_of"),
        ("{Concept:Person} has {Primitive:Integer:age}", "has"),
        ("{Concept:Order} ships-to {Concept:Address}", "ships_to"),
        ("{Concept:Person} Has Birth-Date {Primitive:Date}", "has_birth_date"),
        ("{Concept:Person}'s age is {Primitive:Integer}", "s_age_is"),
        ("{Concept:Item} costs {Primitive:Number.size(10,2)}", "costs_primitive_number_size_10_2"),
        ("{Concept:A}{Concept:B}", ""),
        ("total count", "total_count"),
        ("{Concept:Item} costs {Primitive:Number.size(10, 2)}", "costs_primitive_number_size_10_2"),
        ("{concept:Person} x {Primitive:Integer:n:v}", "x"),
        ("{Concept:A} größe {Primitive:Integer}", "größe"),  # words in any script, as Python identifiers
    ],
)
def test_infer_name(reading, name):
    assert prop.infer_name(reading) == name


def test_types_format_into_readings():
    from kelvo_duckdb.types import Integer, Number

    reading = f"{{Concept:Person}} has {Integer:age} and {Number.size(10, 2):price}"
    assert prop.parse_fstring(reading)[3] == [("Integer", "age"), ("Number.size(10,2)", "price")]
