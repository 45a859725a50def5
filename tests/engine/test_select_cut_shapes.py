"""The two shapes of compiled SQL that statements of the library cut an expression out of: a
one-column query without sources, and one over a single bare concept read under its own table's
name. Every output column carries an alias, the alias a source gets is its table's quoted name."""

import re

import pytest


@pytest.fixture
def con(engine_con):
    engine_con.execute('CREATE TABLE "order" (id BIGINT, price DOUBLE)')
    engine_con.execute("SELECT vesk_register_concept('Order', 'order', 'id', '')")
    engine_con.execute("SELECT vesk_register_property('Order', 'price', 'price')")
    return engine_con


def compiled(con, text):
    return con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()[0]


@pytest.mark.parametrize("value, expression", [
    ("[5,,42]", "42"),
    ("[2,%2B,,[5,,1][5,,2]]", "(1 + 2)"),
])
def test_a_query_without_sources_has_no_from_clause(con, value, expression):
    sql = compiled(con, f"[9,,,[10,,,[7,val,{value}]][11,,,][12,,,][13,,,][15,,,]]")
    assert sql == f'SELECT {expression} AS "val"'


def test_a_query_over_one_bare_concept_reads_its_table_under_the_tables_name(con):
    # the library names a bare concept's variable after its table (a keyword here: quoted)
    sql = compiled(con, "[9,,,[10,,,[7,v,[2,%2A,,[1,price,order][5,,2]]]][11,,,][12,,,][13,,,[0,order,Order]][15,,,]]")
    match = re.fullmatch(r'SELECT (.+) AS "v" FROM "order" AS "order"', sql)
    assert match and match.group(1) == '("order"."price" * 2)'
    # the cut expression, put over the table under that name, reads each row's own value
    con.execute('INSERT INTO "order" VALUES (1, 1.5), (2, 4.0)')
    assert con.execute(f'SELECT id, {match.group(1)} FROM "order" AS "order" ORDER BY id').fetchall() == [
        (1, 3.0), (2, 8.0)]
