"""Function-call nodes as the engine compiles them: each mapped name gives DuckDB's value for the
function it stands for, on both roads; refused texts are refused, quoting them."""
import math
from urllib.parse import quote

import duckdb
import pytest


def enc(text):
    return quote(text, safe="")


def lit(value):
    if isinstance(value, str):
        return "[5,," + enc("'" + value.replace("'", "''") + "'") + "]"
    if value is None:
        return "[5,,null]"
    return "[5,," + enc(repr(value)) + "]"


def call(name, *args):
    return f"[6,{enc(name)},," + "".join(a if a.startswith("[") else lit(a) for a in args) + "]"


def node_list(*items):
    return "[26,,," + "".join(lit(i) if not str(i).startswith("[") else i for i in items) + "]"


def value_of(con, expr):
    node = f"[9,,,[10,,,[7,v,,{expr}]][11,,,][12,,,][13,,,][15,,,]]"
    sql = con.execute("SELECT vesk_compile_ast(?)", [node]).fetchone()[0]
    direct = con.execute('SELECT * FROM "' + ("vesk_query_" + node).replace('"', '""') + '"').fetchall()
    compiled = con.execute(sql).fetchall()
    assert compiled == direct
    return compiled[0][0], sql


def s(text):
    """A node argument given as a text literal."""
    return lit(text)


CASES = [
    ("log(100) is the natural logarithm", call("log", lit(100)), pytest.approx(math.log(100))),
    ("strip", call("strip", s("  a ")), "a"),
    ("join", call("join", s("-"), s("a"), s("b")), "a-b"),
    ("glob", call("glob", s("abc"), s("a*")), True),
    ("like", call("like", s("1996-01-05"), s("1996-01%")), True),
    ("ilike", call("ilike", s("ABC"), s("a%")), True),
    ("startswith", call("startswith", s("abc"), s("ab")), True),
    ("endswith", call("endswith", s("abc"), s("bc")), True),
    ("regex.match is anchored", call("regex_match_anchored", s("xabc"), s("ab")), False),
    ("regex.match at the start", call("regex_match_anchored", s("abc"), s("a|x")), True),
    ("regex.search", call("regex_search", s("xabc"), s("ab")), True),
    ("regex.fullmatch", call("regex_fullmatch", s("abc"), s("a.")), False),
    ("regex.findall", call("regex_findall", s("a1b22"), s("[0-9]+")), ["1", "22"]),
    ("regex.sub replaces every match", call("regex_sub", s("a1b2"), s("[0-9]"), s("#")), "a#b#"),
    ("soundex", call("soundex", s("Robert")), "R163"),
    ("soundex of Tymczak", call("soundex", s("Tymczak")), "T522"),
    ("soundex of Pfister", call("soundex", s("Pfister")), "P236"),
    ("soundex of Ashcraft", call("soundex", s("Ashcraft")), "A261"),
    ("soundex of NULL", call("soundex", lit(None)), None),
    ("maximum", call("maximum", lit(3), lit(5)), 5),
    ("minimum", call("minimum", lit(3), lit(5)), 3),
    ("modulo", call("modulo", lit(7), lit(3)), 1),
    ("clip", call("clip", lit(12), lit(0), lit(10)), 10),
    ("isclose", call("isclose", lit(1.0), lit(1.05), lit(0.1)), True),
    ("isclose outside", call("isclose", lit(1.0), lit(1.5), lit(0.1)), False),
    ("haversine Paris-London", call("haversine", lit(48.8566), lit(2.3522), lit(51.5074), lit(-0.1278)),
     pytest.approx(343.5, abs=1.0)),
    ("bitwise_and", call("bitwise_and", lit(6), lit(3)), 2),
    ("bitwise_or", call("bitwise_or", lit(6), lit(3)), 7),
    ("bitwise_xor", call("bitwise_xor", lit(6), lit(3)), 5),
    ("bitwise_not", call("bitwise_not", lit(0)), -1),
    ("bitwise_shift_left", call("bitwise_shift_left", lit(1), lit(4)), 16),
    ("bitwise_shift_right", call("bitwise_shift_right", lit(16), lit(2)), 4),
    ("cast", call("cast", s("12"), s("integer")), 12),
    ("try_cast", call("try_cast", s("x"), s("INTEGER")), None),
    ("parse_int64", call("parse_int64", s("42")), 42),
    ("parse_float", call("parse_float", s("1.5")), 1.5),
    ("float", call("float", lit(2)), 2.0),
    ("parse_uuid refuses quietly", call("parse_uuid", s("nope")), None),
    ("decimal", call("decimal", s("1.005"), lit(5), lit(2)), __import__("decimal").Decimal("1.01")),
    ("raw_source", call("raw_source", s("1 + 1")), 2),
    ("struct_pack with an odd key name", call("struct_pack", s("odd key"), lit(1)), {"odd key": 1}),
    ("json_object", call("json_object", s("k"), lit(1)), '{"k":1}'),
    ("element_at gives the value", call("element_at", call("map", node_list("a", "b"), node_list(1, 2)), s("b")), 2),
    ("cardinality of a list", call("cardinality", node_list(1, 2, 3)), 3),
    ("cardinality of a map", call("cardinality", call("map", node_list("a"), node_list(1))), 1),
    ("decode", call("decode", call("encode", s("hé")), s("utf-8")), "hé"),
    ("decode without encoding", call("decode", call("encode", s("x")), lit(None)), "x"),
    ("a lambda text filters a list", call("list_filter", node_list(1, 2, 3), s("x -> x > 1")), [2, 3]),
    ("a lambda text with two parameters",
     call("list_reduce", node_list(1, 2, 3), s("(a, b) -> a + b")), 6),
    ("a python-style lambda calling a function",
     call("list_transform", node_list("a"), s("lambda x: upper(x)")), ["A"]),
]


@pytest.mark.parametrize("expr, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_mapped_function_gives_duckdbs_value(engine_con, expr, expected):
    value, _ = value_of(engine_con, expr)
    assert value == expected


def test_union_value_and_days(engine_con):
    value, sql = value_of(engine_con, call("union_value", s("i"), lit(1)))
    assert value == 1 and "union_value(\"i\" := 1)" in sql
    value, sql = value_of(engine_con, call("days", lit(3)))
    assert "to_days(3)" in sql


@pytest.mark.parametrize("expr, quoted", [
    (call("cast", s("x"), s("INTEGER) --")), "INTEGER) --"),
    (call("list_filter", node_list(1), s("x -> x > price")), "x -> x > price"),
    (call("list_filter", node_list(1), s("x -> x; DROP TABLE t")), "x -> x; DROP TABLE t"),
    (call("list_filter", node_list(1), s("x -> query_table('t')")), "x -> query_table('t')"),
    (call("raw_source", s("1; DROP TABLE t")), None),
    (call("raw_source", s("(1")), None),
])
def test_refused_texts(engine_con, expr, quoted):
    node = f"[9,,,[10,,,[7,v,,{expr}]][11,,,][12,,,][13,,,][15,,,]]"
    with pytest.raises(duckdb.Error) as err:
        engine_con.execute("SELECT vesk_compile_ast(?)", [node])
    if quoted:
        assert quoted in str(err.value)
    else:
        assert "raw SQL fragment" in str(err.value)


def test_vesk_cardinality_refuses_other_types_naming_them(engine_con):
    with pytest.raises(duckdb.Error, match="cardinality of a VARCHAR value"):
        engine_con.execute("SELECT vesk_cardinality('x')")
