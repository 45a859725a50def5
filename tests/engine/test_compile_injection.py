"""Names and literals that look like SQL reach the compiled statement only as quoted identifiers
or literals, on both roads."""
from urllib.parse import quote

import duckdb
import pytest

HOSTILE = [
    'x"; DROP TABLE keep; --',
    "a/*b*/c",
    "semi;colon",
    "it's",
    "naïve ünïcode ✓",
    "-- comment",
    "__VESK_PARAM_k__",
]


def enc(text):
    return quote(text, safe="")


def both_roads(con, node_text):
    sql = con.execute("SELECT vesk_compile_ast(?)", [node_text]).fetchone()[0]
    direct = con.execute('SELECT * FROM "' + ("vesk_query_" + node_text).replace('"', '""') + '"').fetchall()
    return sql, con.execute(sql).fetchall(), direct


@pytest.fixture
def con(engine_con):
    engine_con.execute("CREATE TABLE keep (v VARCHAR)")
    engine_con.execute("INSERT INTO keep VALUES ('a')")
    return engine_con


# A text equal to a parameter marker is one: the node text cannot tell them apart.
@pytest.mark.parametrize("text", [t for t in HOSTILE if t != "__VESK_PARAM_k__"] + ["x __VESK_PARAM_k__' or"])
def test_hostile_literal_is_one_value(con, text):
    lit = "'" + text.replace("'", "''") + "'"
    node = f"[9,,,[10,,,[7,v,,[5,,{enc(lit)}]]][11,,,][12,,,][13,,,][15,,,]]"
    sql, compiled, direct = both_roads(con, node)
    assert compiled == direct == [(text,)]
    assert con.execute("SELECT count(*) FROM keep").fetchone()[0] == 1


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_names_stay_identifiers(con, text):
    con.execute('CREATE TABLE "' + text.replace('"', '""') + '" (v VARCHAR)')
    con.execute('INSERT INTO "' + text.replace('"', '""') + "\" VALUES ('row')")
    a = enc(text)
    node = f"[9,,,[10,,,[7,{a},,[1,v,{a}]]][11,,,][12,,,][13,,,[0,{a},{a}]][15,,,]]"
    sql, compiled, direct = both_roads(con, node)
    assert compiled == direct == [("row",)]
    assert con.execute(sql).description[0][0] == text
    assert con.execute("SELECT count(*) FROM keep").fetchone()[0] == 1


@pytest.mark.parametrize(
    "node, fragment",
    [
        ("[9,,,[10,,,[7,v,,[5,,%27a%00b%27]]][11,,,][12,,,][13,,,][15,,,]]", "NUL in the value field"),
        ("[9,,,[10,,,[7,v,,[5,,%27a%27%27]]][11,,,][12,,,][13,,,][15,,,]]", "malformed text literal"),
        ("[9,,,[10,,,[6,raw_source,,[5,,%271%20--%20x%27]]][11,,,][12,,,][13,,,][15,,,]]", "comment"),
        ("[9,,,[10,,,[6,raw_source,,[5,,%27(1%27]]][11,,,][12,,,][13,,,][15,,,]]", "unbalanced"),
    ],
)
def test_text_that_would_splice_is_refused_on_both_roads(con, node, fragment):
    with pytest.raises(duckdb.Error, match=fragment):
        con.execute("SELECT vesk_compile_ast(?)", [node])
    with pytest.raises(duckdb.Error, match=fragment):
        con.execute('SELECT * FROM "' + ("vesk_query_" + node).replace('"', '""') + '"')
