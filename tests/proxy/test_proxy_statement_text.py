import pytest

from kelvo_duckdb import proxy as px


@pytest.mark.parametrize(
    "sql, i, result",
    [
        ("x = 'it''s'", 4, (11, True)),
        ("E'a\\'b'", 1, (7, True)),
        ("'a\\'b'", 0, (4, True)),
        ("E'abc\\", 1, (6, False)),
        ("name'x'", 4, (7, True)),
        ("$$it's$$", 0, (8, True)),
        ("$tag$ x $TAG$", 0, (13, False)),
        ("$1", 0, None),
        ('"a""b" c', 0, (6, True)),
        ("abc", 1, None),
        ("abc", 100000, None),  # an offset past the end starts nothing
    ],
)
def test_skip_literal(sql, i, result):
    assert px._skip_literal(sql, i) == result


@pytest.mark.parametrize(
    "sql, pieces",
    [
        ("a;", ["a", ""]),
        ("", [""]),
        ("CREATE TABLE t (d VARCHAR DEFAULT ';'); INSERT INTO t VALUES ('a;b')",
         ["CREATE TABLE t (d VARCHAR DEFAULT ';')", " INSERT INTO t VALUES ('a;b')"]),
        ("SELECT $$a;b$$; SELECT 2", ["SELECT $$a;b$$", " SELECT 2"]),
        ("SELECT 1 -- it's; x", ["SELECT 1 -- it's; x"]),
        ("SELECT f(1;2); x", ["SELECT f(1;2)", " x"]),
    ],
)
def test_split_statements(sql, pieces):
    assert px._split_statements(sql) == pieces


def test_scan_outside_literals():
    assert px._scan_outside_literals("f('x')") == ([(0, 0), (1, 1), (5, 0)], True)
    assert px._scan_outside_literals("a = 'b") == ([(0, 0), (1, 0), (2, 0), (3, 0)], False)
    assert px._positions_outside_literals("x = 'y'") == {0, 1, 2, 3}
    assert px._positions_outside_literals("x = 'y") is None
    # offsets count characters, not bytes
    assert px._positions_outside_literals("é = 'ü' ;") == {0, 1, 2, 3, 7, 8}


def test_matches_outside_literals():
    assert list(px._matches_outside_literals(px._BARE_FROM_RE, "UPDATE t SET note='from me', RoleId=20 WHERE UserId=1")) == []
    hits = list(px._matches_outside_literals(px._BARE_FROM_RE, "SELECT 1 FROM t WHERE x = 'from"))
    assert [m.start() for m in hits] == [9, 27]


@pytest.mark.parametrize(
    "stmt, i, word, result",
    [("UPDATE t", 0, "update", True), ("updated", 0, "update", False), ("x_update y", 2, "update", False),
     ("éupdate", 1, "update", False), ("up", 0, "update", False)],
)
def test_word_at(stmt, i, word, result):
    assert px._word_at(stmt, i, word) is result


@pytest.mark.parametrize(
    "stmt, result",
    [
        ("WITH doomed AS (SELECT 1) DELETE FROM t", "DELETE FROM t"),
        ("  SELECT 1", "  SELECT 1"),
        ("WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", "WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x"),
        ("  with a as (select 'insert') update t set x = 1", "update t set x = 1"),
        ("WITH a AS (SELECT 'x) DELETE FROM t", "WITH a AS (SELECT 'x) DELETE FROM t"),
    ],
)
def test_strip_leading_ctes(stmt, result):
    assert px._strip_leading_ctes(stmt) == result


@pytest.mark.parametrize(
    "stmt, result",
    [
        ("UPDATE t SET x = 1 -- note", True),
        ("UPDATE t SET x = 1 /* c */", True),
        ("UPDATE t SET returning_count = 1", False),
        ("UPDATE t SET x = 'a", True),
        ("UPDATE t SET x = 1 WHERE note <> '--'", False),
        ("UPDATE t SET x = 1 WHERE note <> 'returning'", False),
        ("DELETE FROM t RETURNING *", True),
    ],
)
def test_comment_or_returning(stmt, result):
    assert px._has_comment_or_returning_outside_literals(stmt) is result


@pytest.mark.parametrize(
    "sql, result",
    [
        ("-- x\nDELETE FROM t WHERE a = 1", " \nDELETE FROM t WHERE a = 1"),
        ("/* c */ DELETE FROM t", "  DELETE FROM t"),
        ("DELETE FROM t WHERE a = 1 -- x", "DELETE FROM t WHERE a = 1  "),
        ("UPDATE t/**/SET a = 1--x\nWHERE b = 2", "UPDATE t SET a = 1 \nWHERE b = 2"),
        ("/* a /* nested */ still */ TRUNCATE t", "  TRUNCATE t"),
        ("-- it's\nCOPY t FROM 'f'", " \nCOPY t FROM 'f'"),
        ("DELETE FROM t WHERE a = '-- not a comment' AND \"a--b\" = '/* x */'", None),
        ("DELETE FROM t WHERE a = $$--$$ -- x", "DELETE FROM t WHERE a = $$--$$  "),
        ("DELETE FROM t WHERE a = 'x -- y", None),  # an unterminated literal cannot be read
        ("DELETE FROM t /* open", None),
        ("DELETE FROM t", None),
    ],
)
def test_without_comments(sql, result):
    assert px._without_comments(sql) == result


@pytest.mark.parametrize(
    "sql, result",
    [
        ("DELETE FROM t WHERE a = 1 -- x", "DELETE FROM t WHERE a = 1"),
        ("DELETE FROM t WHERE a = 1; /* c */ -- x\n ;", "DELETE FROM t WHERE a = 1"),
        ("/* c */ DELETE FROM t WHERE a = '-- y' /* z */", "/* c */ DELETE FROM t WHERE a = '-- y'"),
        ("DELETE FROM t WHERE a = 'x -- y;", "DELETE FROM t WHERE a = 'x -- y"),  # unreadable: semicolons only
    ],
)
def test_strip_trailing_comments(sql, result):
    assert px._strip_trailing_comments(sql) == result


@pytest.mark.parametrize(
    "stmt, result",
    [
        ("UPDATE t SET a = ?, note = 'where?' WHERE id = ?", ("UPDATE t SET a = ?, note = 'where?' ", " id = ?", 1)),
        ("UPDATE t SET a = (SELECT b FROM u WHERE c = ?)", ("UPDATE t SET a = (SELECT b FROM u WHERE c = ?)", None, 1)),
        ("UPDATE t SET somewhere = 1", ("UPDATE t SET somewhere = 1", None, 0)),
        ("UPDATE t SET a = 'x", (None, None, 0)),
    ],
)
def test_split_top_level_where(stmt, result):
    assert px._split_top_level_where(stmt) == result


@pytest.mark.parametrize(
    "text, items",
    [("", [""]), ("a,", ["a", ""]), ("f(a, b", ["f(a, b"]), ("'a,b', 10", ["'a,b'", " 10"]),
     ("list_value(1, 2), 3", ["list_value(1, 2)", " 3"]), ("'it''s', x", ["'it''s'", " x"]), ("'open, x", ["'open, x"])],
)
def test_split_top_level_commas(text, items):
    assert px._split_top_level_commas(text) == items


@pytest.mark.parametrize(
    "text, items",
    [("()", []), ("( )", []), ("(1, 2", None), ("1, 2)", None), ("('abc", None), ("", None),
     ("(1, 'a'), (2, 'b')", ["1", " 'a'"]), ("('c)d', 10) ON CONFLICT DO NOTHING", ["'c)d'", " 10"])],
)
def test_split_sql_tuple(text, items):
    assert px._split_sql_tuple(text) == items


@pytest.mark.parametrize(
    "token, value",
    [(' "a""b" ', 'a"b'), ("''", ""), ("'", "'"), ("'x'::DATE", "'x'::DATE"), (" 'it''s' ", "it's"),
     ("'abc", "'abc"), (" 42 ", "42"), ("NULL", "NULL")],
)
def test_unquote_sql_literal(token, value):
    assert px._unquote_sql_literal(token) == value


@pytest.mark.parametrize(
    "stmt, result",
    [
        ("ALTER TABLE person ADD COLUMN IF NOT EXISTS age INTEGER", True),
        ('ALTER TABLE "person" ADD COLUMN IF NOT EXISTS age INTEGER', True),
        ("CREATE TABLE IF NOT EXISTS t (a INT)", True),
        ("create temp table t(a int)", True),
        ("CREATE TABLE t AS SELECT 1", False),
        ("CREATE TABLE s.t (a INT)", False),
        ("BEGIN", False),
    ],
)
def test_schema_only_ddl(stmt, result):
    assert px._is_schema_only_ddl(stmt) is result


def test_pattern_groups():
    m = px._ALTER_ADD_COLUMN_RE.match("ALTER TABLE person ADD COLUMN IF NOT EXISTS age INTEGER")
    assert m.groups() == (None, "person", None, "age")
    assert px._DDL_TABLE_RE.match("CREATE OR REPLACE TEMP VIEW v AS SELECT 1").group(2) == "v"
    assert px._DDL_TABLE_RE.match('DROP TABLE IF EXISTS "My T";').group(1) == "My T"
    assert px._DDL_TABLE_RE.match("CREATE TABLE s.t (a INT)") is None
    assert px._FIVM_UPDATE_TARGET_RE.match("UPDATE main.t AS x SET a = 1").groups() == ("main", "t", "x", None)
    assert px._FIVM_UPDATE_TARGET_RE.match("UPDATE t x SET a = 1").groups() == (None, "t", None, "x")
    assert px._FIVM_UPDATE_TARGET_RE.match("UPDATE t SET a = 1").groups() == (None, "t", None, None)
    assert px._FIVM_UPSERT_DO_UPDATE_RE.search("INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING") is None
    assert px._FIVM_UPSERT_DO_UPDATE_RE.search(
        "INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET x = 1").group(0) == "ON CONFLICT (id) DO UPDATE"
    assert px._FIVM_UPSERT_DO_UPDATE_RE.search("insert or replace into t values (1)").group(0) == "insert or replace"
    assert px._FIVM_RETURNING_TARGET_RE.match(" INSERT OR IGNORE INTO main.t VALUES (1)").groups() == (
        "INSERT OR IGNORE INTO", None, "t")
    assert px._FIVM_RETURNING_TARGET_RE.match("delete from t where a = 1").groups() == (None, "delete from", "t")
    m = px._FIVM_INSERT_PATTERN.match("INSERT INTO t (a, b) VALUES ('x', 1), ('y', 2);")
    assert m.groups() == ("t", "a, b", "('x', 1), ('y', 2);")
    assert px._FIVM_INSERT_PATTERN.match("INSERT INTO t\nVALUES\n(1)").groups() == ("t", None, "(1)")
    assert px._FIVM_DELETE_PATTERN.match("DELETE FROM t WHERE a = 1 AND b = 'x';").group(2) == "a = 1 AND b = 'x'"
    assert px._FIVM_DELETE_PATTERN.match("DELETE FROM t WHERE a = 1\nAND b = 2") is None
    assert px._FIVM_UPDATE_PATTERN.match("UPDATE t SET a = u.x FROM u WHERE t.id = u.id") is None
    assert px._FIVM_EQUALITY_PATTERN.match(" ID = 5 ").groups() == ("ID", "5")
    assert px._FIVM_EQUALITY_PATTERN.match('"Col" = 5').group(1) == "Col"
    assert px._DOLLAR_QUOTE_RE.match("$$").group(1) is None
    assert px._DOLLAR_QUOTE_RE.match("$a1$").group(1) == "a1"
    assert px._DOLLAR_QUOTE_RE.match("$1$") is None
