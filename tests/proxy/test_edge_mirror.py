"""The edge-cache mirroring after a statement: the first matching two-column edge shape announces
its edge both ways round through vesk_add_edge, on the proxy's own cursor, each call guarded."""

import pytest

from kelvo_duckdb import proxy as px
from kelvo_duckdb.proxy import ConnectionProxy


class Cursor:
    """The proxy's follow-up cursor: records each announcement, refuses those listed."""

    def __init__(self, real, calls, refuse):
        self.real, self.calls, self.refuse = real, calls, refuse

    def execute(self, sql, params=()):
        if "vesk_add_edge" in sql:
            self.calls.append(tuple(params))
            if len(self.calls) in self.refuse:
                raise RuntimeError("refused")
        return self.real.execute(sql, params)


class Connection:
    def __init__(self, real, refuse=()):
        self.real, self.calls, self.refuse = real, [], refuse

    def execute(self, sql, *params):
        return self.real.execute(sql, *params)

    def cursor(self):
        return Cursor(self.real.cursor(), self.calls, self.refuse)


@pytest.fixture
def con(engine_con):
    for table in ("follows (a VARCHAR, b VARCHAR, PRIMARY KEY (a, b))", "pairs (src VARCHAR, dst VARCHAR, w INT)",
                  "t (a VARCHAR, b VARCHAR, c VARCHAR, k VARCHAR, parent VARCHAR)", "s (k2 VARCHAR, p VARCHAR)",
                  "person (id VARCHAR, manager VARCHAR)", "v (x INT)"):
        engine_con.execute("CREATE TABLE " + table)
    engine_con.execute("INSERT INTO pairs VALUES ('1', '2', 1), ('3', '4', 0)")
    return Connection(engine_con)


def both(table, x, y, vx, vy):
    return [(table, x, y, vx, vy), (table, y, x, vy, vx)]


CASES = [
    ("INSERT INTO follows (a, b) VALUES (1, 2)", (), both("follows", "a", "b", "1", "2")),
    ("INSERT INTO follows (a, b) VALUES (?, ?)", [7, 9], both("follows", "a", "b", "7", "9")),
    ("INSERT INTO follows (a, b) VALUES ('x', ?)", ["y"], both("follows", "a", "b", "x", "y")),
    ("INSERT INTO t (a, b) VALUES (?, 'z')", [None], both("t", "a", "b", "None", "z")),
    ("INSERT INTO follows (a, b) VALUES ('a,b', 'c')", (), both("follows", "a", "b", "a,b", "c")),
    ("INSERT INTO follows (a, b) VALUES (1, 2), (3, 4)", (), both("follows", "a", "b", "1", "2")),
    ("INSERT OR IGNORE INTO follows (a, b) VALUES (1, 2)", (), both("follows", "a", "b", "1", "2")),
    ("INSERT INTO t (a, b, c) VALUES (1, 2, 3)", (), []),
    ("INSERT INTO follows VALUES (1, 2)", (), []),
    ("INSERT INTO main.follows (a, b) VALUES (1, 2)", (), []),
    ("UPDATE person SET manager = 'p7' WHERE id = 'p3';", (), both("person", "manager", "id", "p7", "p3")),
    ("UPDATE t SET a = ? WHERE b = ?", [5, "k9"], both("t", "a", "b", "5", "k9")),
    ("UPDATE t SET a = 1, c = 2 WHERE b = 3", (), []),
    ("INSERT INTO follows (a, b) SELECT src, dst FROM pairs WHERE w > 0", (), both("follows", "a", "b", "src", "dst")),
    ('INSERT INTO follows (a, b) SELECT "src", "dst" FROM pairs', (), both("follows", "a", "b", "src", "dst")),
    ("UPDATE t SET parent = p FROM s WHERE t.k = s.k2", (), both("t", "k", "parent", "k2", "p")),
    ("UPDATE t SET parent = s.p FROM s WHERE t.k = s.k2", (), []),
    # A statement that only reads writes no edges, whatever its literals hold: nothing is announced.
    ("SELECT 'INSERT INTO follows (a, b) VALUES (1, 2)'", (), []),
    ("values ('INSERT INTO follows (a, b) VALUES (1, 2)');", (), []),
    # two statements: the text is read whole
    ("SELECT 1; INSERT INTO follows (a, b) VALUES (1, 2)", (), both("follows", "a", "b", "1", "2")),
]


@pytest.mark.parametrize("sql, params, calls", CASES, ids=[c[0][:48] for c in CASES])
def test_each_shape_announces_both_directions(con, sql, params, calls):
    proxy = ConnectionProxy(con, None)
    proxy.execute(sql, params) if params else proxy.execute(sql)
    assert con.calls == calls


def test_the_version_moves_and_the_callers_result_stays(con, engine_con):
    proxy = ConnectionProxy(engine_con, None)
    version = "SELECT vesk_debug_edge_version('follows')"
    before = engine_con.execute(version).fetchone()[0]
    assert proxy.execute("INSERT INTO follows (a, b) VALUES (?, ?)", [1, 2]).fetchall() == [(1,)]
    assert engine_con.execute(version).fetchone()[0] == before + 2


def test_a_failing_direction_leaves_the_other_and_the_statement(engine_con):
    engine_con.execute("CREATE TABLE follows (a VARCHAR, b VARCHAR)")
    con = Connection(engine_con, refuse={1})
    proxy = ConnectionProxy(con, None)
    proxy.execute("INSERT INTO follows (a, b) VALUES (1, 2)")
    assert con.calls == both("follows", "a", "b", "1", "2")
    assert engine_con.execute("SELECT * FROM follows").fetchall() == [("1", "2")]


def test_the_rest_of_the_line_is_never_run(con, engine_con):
    proxy = ConnectionProxy(con, None)
    engine_con.execute("CREATE SEQUENCE n")
    proxy.execute("SELECT 'insert into follows (a, b) select x, y from s; drop table v; --' AS note")
    assert engine_con.execute("SELECT count(*) FROM v").fetchone() == (0,)
    assert con.calls == both("follows", "a", "b", "x", "y")
    proxy.execute("INSERT INTO t (a, b) SELECT nextval('n'), p FROM s")
    engine_con.execute("INSERT INTO s VALUES ('k', 'p')")
    proxy.execute("INSERT INTO t (a, b) SELECT nextval('n'), p FROM s")
    assert engine_con.execute("SELECT a FROM t").fetchall() == [("1",)]
    assert engine_con.execute("SELECT currval('n')").fetchone() == (1,)


def shape_texts(count, seed=7):
    """Edge-writing shapes and near misses: each shape's tokens, some dropped, doubled, recased or
    set apart by other blanks, between other text."""
    import random

    rng = random.Random(seed)
    names = ["t", '"t"', "my_tab-1", "a", '"b"', "x1"] * 4 + ['"a b"', "t.k"]
    blanks = [" "] * 8 + ["  ", "\t", "\n", "\x1c", ""]
    values = ["1", "?", "'v'", "p", "s.p", "'a;b'", "x;"]
    shapes = [
        ["insert", "into", "N", "(", "N", ",", "N", ")", "values", "(", "V", ",", "V", ")"],
        ["insert", "or", "replace", "into", "N", "(", "N", ",", "N", ")", "select", "N", ",", "N", "from", "N"],
        ["insert", "or", "ignore", "into", "N", "(", "N", ",", "N", ")", "values", "(", "V", ")"],
        ["update", "N", "set", "N", "=", "V", "where", "N", "=", "V"],
        ["update", "N", "set", "N", "=", "N", "from", "N", "where", "N", ".", "N", "=", "N", ".", "N"],
        ["delete", "from", "N", "where", "N", "=", "V"],
    ]
    for _ in range(count):
        tokens = []
        for token in rng.choice(shapes):
            roll = rng.random()
            if roll < 0.03:
                continue
            token = rng.choice(names) if token == "N" else rng.choice(values) if token == "V" else token
            if token.isalpha() and rng.random() < 0.3:
                token = "".join(c.upper() if rng.random() < 0.5 else c for c in token)
            tokens.append(token)
            if roll > 0.97:
                tokens.append(token)
        lead = rng.choice(["", "SELECT 'x'; ", "-- ", "WITH q AS (SELECT 1) ", "SELECT '",
                           "SELECT 'update, insert, updated, inserts'; "])
        yield lead + "".join(t + rng.choice(blanks) for t in tokens)


def test_the_statement_path_hands_on_every_text_a_shape_matches():
    patterns = [px._INSERT_PATTERN, px._UPDATE_PATTERN, px._INSERT_SELECT_PATTERN, px._UPDATE_FROM_PATTERN]
    texts = [c[0] for c in CASES] + list(shape_texts(6000))
    matched = [t for t in texts if any(p.search(t) for p in patterns)]
    assert 500 < len(matched) < len(texts) - 500  # both kinds are well represented
    assert [t for t in matched if not px._may_hold_edge_write(t)] == []
    # what the pass exists for: writes no shape matches are told so
    for plain in ["INSERT INTO plain VALUES (1, 2, 3)", "UPDATE plain SET b = b + 1, c = 0 WHERE a < 0",
                  "DELETE FROM plain WHERE a < 0", "insert into t (a, b, c) values (1, 2, 3)"]:
        assert not px._may_hold_edge_write(plain)
