"""The text fix-ups of a compiled statement: their shapes, their boundaries, and literals and quoted
names kept opaque to every one of them."""
import pytest

import kelvo_duckdb  # noqa: F401 - registers the compiler's modules
from kelvo_duckdb.compiler import sql_postprocess as sp

PA = 'SELECT "a"."id" FROM "person" AS "a"'
NEG = 'NOT("o"."buyer" = "a"."id")'
NE = 'NOT(EXISTS (SELECT 1 FROM "knows" WHERE "knows"."src" = "a"."id"))'
ANTI = 'ANTI JOIN "knows" AS "knows_anti1" ON ("knows_anti1"."src" = "a"."id") '


@pytest.mark.parametrize(
    "sql, expected",
    [
        (
            "SELECT a FROM t WHERE COUNT(x) > 1 AND a = 2 GROUP BY a ORDER BY a",
            "SELECT a FROM t  WHERE a = 2 GROUP BY a HAVING COUNT(x) > 1 ORDER BY a",
        ),
        ("SELECT a FROM t WHERE COUNT(x) > 1 GROUP BY a", "SELECT a FROM t  GROUP BY a HAVING COUNT(x) > 1"),
        (
            "WITH q AS (SELECT a FROM t WHERE SUM(x) > 3 GROUP BY a) SELECT * FROM q",
            "WITH q AS (SELECT a FROM t  GROUP BY a HAVING SUM(x) > 3 ) SELECT * FROM q",
        ),
        (
            "SELECT a FROM t WHERE COUNT(x) > 1 GROUP BY a UNION SELECT b FROM u",
            "SELECT a FROM t  GROUP BY a HAVING COUNT(x) > 1 UNION SELECT b FROM u",
        ),
        # the GROUP BY part also ends at the other set operators
        (
            "SELECT a FROM t WHERE COUNT(x) > 1 GROUP BY a INTERSECT SELECT b FROM u",
            "SELECT a FROM t  GROUP BY a HAVING COUNT(x) > 1 INTERSECT SELECT b FROM u",
        ),
        (
            "SELECT a FROM t WHERE COUNT(x) > 1 GROUP BY a EXCEPT SELECT b FROM u",
            "SELECT a FROM t  GROUP BY a HAVING COUNT(x) > 1 EXCEPT SELECT b FROM u",
        ),
        # moved conditions join a HAVING already there
        (
            "SELECT a FROM t WHERE COUNT(x) > 1 GROUP BY a HAVING SUM(y) > 2 ORDER BY a",
            "SELECT a FROM t  GROUP BY a HAVING SUM(y) > 2 AND COUNT(x) > 1 ORDER BY a",
        ),
        ("SELECT a FROM t WHERE COUNT(x) > 1 AND a IN (SELECT b FROM u) GROUP BY a", None),
        ("SELECT a FROM t WHERE withdrawn = 1 AND COUNT(x) > 1 GROUP BY a", None),
        (
            "SELECT a FROM t WHERE a = 2 and COUNT(x) > 1 GROUP BY a",
            "SELECT a FROM t  WHERE a = 2 GROUP BY a HAVING COUNT(x) > 1",
        ),
        (
            "SELECT a FROM t WHERE a = 2\nAND COUNT(x) > 1 GROUP BY a",
            "SELECT a FROM t  GROUP BY a HAVING a = 2\nAND COUNT(x) > 1",
        ),
        ("SELECT a FROM t WHERE LIST_MAX(v) > 1 GROUP BY a", "SELECT a FROM t  GROUP BY a HAVING LIST_MAX(v) > 1"),
        ("SELECT a FROM t WHERE COUNT (x) > 1 GROUP BY a", None),
        (
            "SELECT a FROM t WHERE COUNT(x) > 1 GROUP BY a UNION ALL SELECT b FROM u WHERE SUM(y) > 2 GROUP BY b",
            "SELECT a FROM t  GROUP BY a HAVING COUNT(x) > 1 UNION ALL SELECT b FROM u  GROUP BY b HAVING SUM(y) > 2",
        ),
        # a WHERE whose first GROUP BY lies in a stretch already rewritten reads the rewritten text
        (
            "SELECT a FROM (SELECT a FROM t WHERE b = 1) s WHERE COUNT(x) > 1 GROUP BY a",
            "SELECT a FROM (SELECT a FROM t WHERE b = 1) s  GROUP BY a HAVING COUNT(x) > 1",
        ),
        ("SELECT a FROM t WHERE a = ' AND COUNT(x) > 1' GROUP BY a", None),
        ('SELECT a FROM t WHERE "COUNT(x)" > 1 GROUP BY a', None),
        ("SELECT a FROM t WHERE COUNT(x) > 1 AND a = 'GROUP BY' ", None),
        ("", None),
    ],
)
def test_fix_where_having(sql, expected):
    assert sp.fix_where_having(sql) == (sql if expected is None else expected)


@pytest.mark.parametrize(
    "s, pieces",
    [
        ("", [""]),
        ("a,b", ["a", "b"]),
        ("vesk_wcoj_index('x', 1, 2) AS w, \"t\" AS \"a\"", ["vesk_wcoj_index('x', 1, 2) AS w", ' "t" AS "a"']),
        ("a,", ["a", ""]),
        (")a,b", [")a,b"]),
        ("'x,y',z", ["'x,y'", "z"]),
        ('"a,b",c', ['"a,b"', "c"]),
        ("'(',x", ["'('", "x"]),
    ],
)
def test_split_top_level_commas(s, pieces):
    assert sp.split_top_level_commas(s) == pieces


FROM2 = 'SELECT "a"."id" FROM "person" AS "a", "orders" AS "o" WHERE '


@pytest.mark.parametrize(
    "block, expected",
    [
        (
            FROM2 + NEG,
            PA + ' WHERE NOT EXISTS (SELECT 1 FROM "orders" AS "o" WHERE "o"."buyer" = "a"."id")',
        ),
        (
            FROM2 + '"a"."x" = 1 AND ' + NEG + " ORDER BY \"a\".\"id\"",
            PA + ' WHERE "a"."x" = 1 AND NOT EXISTS (SELECT 1 FROM "orders" AS "o" WHERE "o"."buyer" = "a"."id") '
            'ORDER BY "a"."id"',
        ),
        (
            FROM2 + 'not("o"."buyer" = "a"."id")',
            PA + ' WHERE NOT EXISTS (SELECT 1 FROM "orders" AS "o" WHERE "o"."buyer" = "a"."id")',
        ),
        (
            'SELECT "a"."id" FROM vesk_wcoj_index(1, 2) AS w, "person" AS "a", "orders" AS "o" WHERE ' + NEG,
            'SELECT "a"."id" FROM vesk_wcoj_index(1, 2) AS w, "person" AS "a" WHERE NOT EXISTS '
            '(SELECT 1 FROM "orders" AS "o" WHERE "o"."buyer" = "a"."id")',
        ),
        # the content ends at a HAVING as well
        (
            FROM2 + NEG + ' HAVING COUNT("a"."id") > 1',
            PA + ' WHERE NOT EXISTS (SELECT 1 FROM "orders" AS "o" WHERE "o"."buyer" = "a"."id") '
            'HAVING COUNT("a"."id") > 1',
        ),
        ('SELECT "a"."id", "o"."id" FROM "person" AS "a", "orders" AS "o" WHERE ' + NEG, None),
        (FROM2 + '"o"."x" = 1 AND ' + NEG, None),
        (FROM2 + NEG + ' GROUP BY "o"."buyer"', None),
        (FROM2 + 'NOT("o"."buyer" = 5)', None),
        ('SELECT "a"."id" FROM "person" AS "a", "orders" WHERE NOT("orders"."buyer" = "a"."id")', None),
        ('SELECT "a"."id" FROM "person" AS "a" JOIN "orders" AS "o" ON (1 = 1) WHERE ' + NEG, None),
        ('SELECT * FROM "person" AS "a", "orders" AS "o" WHERE ' + NEG, None),
        ('SELECT COUNT(*) FROM "person" AS "a", "orders" AS "o" WHERE ' + NEG, None),
        ('SELECT COUNT(1) FROM "person" AS "a", "orders" AS "o" WHERE ' + NEG, None),
        ('SELECT sum( 2) FROM "person" AS "a", "orders" AS "o" WHERE ' + NEG, None),
        # the leading NOT( must close at the condition's end
        (FROM2 + NEG + ' OR NOT("a"."id" = 3)', None),
        # a negation inside a literal is text
        (FROM2 + "\"a\".\"n\" = 'NOT(\"o\".\"buyer\" = \"a\".\"id\")'", None),
        ('SELECT "a"."id" FROM "person" AS "a" WHERE ' + NEG, None),
    ],
)
def test_rewrite_not_exists(block, expected):
    assert sp.rewrite_not_exists(block) == (block if expected is None else expected)


@pytest.mark.parametrize(
    "block, expected",
    [
        (PA + " WHERE " + NE, PA + " " + ANTI),
        (PA + " WHERE " + NE + ' ORDER BY "a"."id"', PA + " " + ANTI + 'ORDER BY "a"."id"'),
        (PA + ' WHERE "a"."x" = 1 AND ' + NE, PA + " " + ANTI + 'WHERE "a"."x" = 1'),
        (PA + " WHERE " + NE + ' AND "a"."y" = 2', PA + " " + ANTI + 'WHERE "a"."y" = 2'),
        (
            PA + ' WHERE "a"."x" = 1 AND ' + NE + ' AND "a"."y" = 2 LIMIT 3',
            PA + " " + ANTI + 'WHERE "a"."x" = 1  AND "a"."y" = 2 LIMIT 3',
        ),
        (
            PA + ' JOIN "knows" AS "knows_anti1" ON (1 = 1) WHERE ' + NE,
            PA + ' JOIN "knows" AS "knows_anti1" ON (1 = 1) ANTI JOIN "knows" AS "knows_anti2" ON '
            '("knows_anti2"."src" = "a"."id") ',
        ),
        # not exactly the EXISTS body
        (PA + ' WHERE NOT(EXISTS (SELECT 1 FROM "knows" AS "k" WHERE "k"."src" = "a"."id"))', None),
        # only a depth-0 condition of the first WHERE, joined by AND alone, over a FROM without commas
        (PA + ' WHERE "a"."x" = 1 OR ' + NE, None),
        (PA + ' WHERE ("a"."x" = 1 AND ' + NE + ")", None),
        ('SELECT "a"."id" FROM "person" AS "a", "city" AS "c" WHERE ' + NE, None),
        (PA + ' WHERE "a"."n" = \'' + NE.replace("'", "''") + "'", None),
        (PA + " WHERE NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = 'a)'", None),
    ],
)
def test_rewrite_anti_semijoin_exists(block, expected):
    assert sp.rewrite_anti_semijoin_exists(block) == (block if expected is None else expected)


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT * FROM t LIMIT '__VESK_PARAM_limit__'", "SELECT * FROM t LIMIT $limit"),
        ("SELECT '__VESK_PARAM_a__b__' + '__VESK_PARAM_c__'", "SELECT $a__b + $c"),
        # only a whole single-quoted token is a marker
        ('SELECT "__VESK_PARAM_k__" FROM t', None),
        ("SELECT '__VESK_PARAM_k__\" FROM t", None),
        ("SELECT '__VESK_PARAM_k_' FROM t", None),
        ("SELECT __VESK_PARAM_k__ FROM t", None),
        ("SELECT 'x __VESK_PARAM_k__' FROM t", None),
        ("SELECT E'__VESK_PARAM_k__' FROM t", None),
        ('SELECT "p"."allowed_in" FROM "p"', "SELECT \"p\".\"allowed_in\" || '' FROM \"p\""),
        ('SELECT "allowed_in" FROM "p"', None),
        ("SELECT 'x.\"allowed_in\"' FROM \"p\"", None),
        ('SELECT "p".allowed_in FROM "p"', None),
        ("SELECT 1 FROM t UNION ALL SELECT 2 FROM u", None),
        (
            'SELECT "a"."id" FROM "t" AS "a" WHERE NOT("a"."x" = 1) union  all SELECT 2 FROM u',
            'SELECT "a"."id" FROM "t" AS "a" WHERE NOT("a"."x" = 1)  UNION ALL  SELECT 2 FROM u',
        ),
        (
            PA + " WHERE " + NE + ' AND NOT(EXISTS (SELECT 1 FROM "knows" WHERE "knows"."dst" = "a"."id"))',
            PA + " " + ANTI + 'ANTI JOIN "knows" AS "knows_anti2" ON ("knows_anti2"."dst" = "a"."id") ',
        ),
        (
            PA + " WHERE " + NE + " UNION ALL " + PA + " WHERE " + NE,
            PA + " " + ANTI + " UNION ALL   " + PA + " " + ANTI,
        ),
        ("", None),
    ],
)
def test_postprocess_sql(sql, expected):
    assert sp.postprocess_sql(sql) == (sql if expected is None else expected)


@pytest.mark.parametrize(
    "literal",
    [
        "'NOT(EXISTS (SELECT 1 FROM \"secret\" WHERE \"secret\".\"k\" = 42))'",
        "' AND COUNT(x) > 1'",
        "'a union all b'",
        "'NOT(\"o\".\"buyer\" = \"a\".\"id\")'",
        "$q$ GROUP BY x WHERE $q$",
        "'__VESK_PARAM_k__ '",
    ],
)
def test_literals_stay_inert_in_every_shape(literal):
    for sql in [
        FROM2 + '"a"."n" = ' + literal,
        'SELECT "a"."id" FROM "person" AS "a" WHERE "a"."n" = ' + literal + ' AND "a"."x" = 1 GROUP BY "a"."id"',
        PA + ' WHERE "a"."n" = ' + literal + " UNION ALL " + PA + ' WHERE "a"."n" = ' + literal,
    ]:
        assert sp.postprocess_sql(sql) == sql


def test_fixups_accept_any_text_without_raising():
    for sql in ["(((", ")))", "'unterminated", '"', "WHERE", "NOT(EXISTS (SELECT 1 FROM \"", "GROUP BY", "\x00é"]:
        for fn in (sp.postprocess_sql, sp.fix_where_having, sp.rewrite_not_exists, sp.rewrite_anti_semijoin_exists):
            assert isinstance(fn(sql), str)
