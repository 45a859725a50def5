"""Every shape of write through the model's connection keeps the incremental views over its table
equal to their queries recomputed from the table: writes that replace or empty the whole table,
catalog-qualified names, COPY, upserts, the caller's own RETURNING, subqueries in SET, comments
outside literals, each through the connection and through a cursor of it, inside and outside the
caller's transaction."""
import heapq
import warnings

import pytest

from kelvo_duckdb import Model

START = [(1, 2, 1.0), (2, 3, 2.0), (3, 1, 4.0), (4, 5, 1.0)]
TABLE = "CREATE TABLE edges (src BIGINT PRIMARY KEY, dst BIGINT, w DOUBLE)"


def closure(pairs):
    reach = set(pairs)
    while True:
        more = {(a, d) for a, b in reach for c, d in pairs if b == c} - reach
        if not more:
            return reach
        reach |= more


def distances(edges, source):
    """What the tropical rule derives from the seeded source: the shortest path to every node an
    edge reaches."""
    best = {source: 0.0}
    derived = {}
    queue = [(0.0, source)]
    while queue:
        d, u = heapq.heappop(queue)
        if d > best.get(u, float("inf")):
            continue
        for a, b, w in edges:
            if a == u and d + w < derived.get(b, float("inf")):
                derived[b] = d + w
                if d + w < best.get(b, float("inf")):
                    best[b] = d + w
                    heapq.heappush(queue, (d + w, b))
    return derived


def boolean(name, columns, sql):
    def create(m):
        m.con.execute("SELECT vesk_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                      [name, columns, sql]).fetchall()
    return create


def create_reach(m):
    boolean("v", "src BIGINT, dst BIGINT", "SELECT r.src, e.dst FROM v AS r JOIN edges AS e ON r.dst = e.src")(m)
    m.con.execute("SELECT vesk_add_incremental_view_rule('v', 'SELECT src, dst FROM edges')").fetchall()


def create_distances(m):
    m.con.execute("SELECT vesk_create_incremental_view_recursive('v', 'k BIGINT', "
                  "'SELECT e.dst FROM v AS p JOIN edges AS e ON e.src = p.k', 'tropical')").fetchall()
    m.con.execute("SELECT vesk_fivm_propagate('v', 'v', 1, ['1'], '0')").fetchall()
    m._fivm_weighted_bridge_meta = {"edges": [{"fivm_name": "v", "weight_col": "w"}]}


# view kind: (create, recompute from the table's rows)
KINDS = {
    "recursive": (create_reach, lambda rows: closure({(s, d) for s, d, _ in rows})),
    "plain": (boolean("v", "src BIGINT, dst BIGINT", "SELECT src, dst FROM edges WHERE dst > 2"),
              lambda rows: {(s, d) for s, d, _ in rows if d > 2}),
    "join": (boolean("v", "src BIGINT, dst BIGINT",
                     "SELECT a.src, b.dst FROM edges AS a JOIN edges AS b ON a.dst = b.src"),
             lambda rows: {(a, d) for a, b, _ in rows for c, d, _ in rows if b == c}),
    "weighted": (create_distances, lambda rows: distances(rows, 1)),
}


def view_of(m, kind):
    rows = m.con._con.execute("SELECT * FROM vesk_fivm_view('v')").fetchall()
    if kind == "weighted":
        return {k: w for k, w in rows}
    return {(s, d) for s, d, *_ in rows}


SHAPES = {
    "truncate": ["TRUNCATE edges", "INSERT INTO edges VALUES (2, 1, 1)", "TRUNCATE TABLE edges",
                 "INSERT INTO edges VALUES (1, 3, 1)"],
    "create_or_replace": ["CREATE OR REPLACE TABLE edges AS SELECT src, dst + 1 AS dst, w FROM edges WHERE src < 3"],
    "drop_then_create": ["DROP TABLE edges",
                         "CREATE TABLE edges AS SELECT 1::BIGINT AS src, 4::BIGINT AS dst, 1.5::DOUBLE AS w",
                         "DROP TABLE IF EXISTS edges", TABLE, "INSERT INTO edges VALUES (5, 1, 3), (1, 5, 1)"],
    "catalog_qualified": ["INSERT INTO memory.main.edges VALUES (5, 1, 1)",
                          "UPDATE memory.main.edges SET dst = 4 WHERE src = 3",
                          "DELETE FROM memory.main.edges WHERE src = 2",
                          'UPDATE "memory"."main"."edges" AS e SET w = 9 WHERE e.src = 1'],
    "copy_from": ["COPY edges FROM '{csv}'"],
    "insert_or_replace": ["INSERT OR REPLACE INTO edges VALUES (2, 4, 0.5)"],
    "on_conflict_do_update": ["INSERT INTO edges VALUES (2, 4, 0.5), (6, 1, 1) "
                              "ON CONFLICT (src) DO UPDATE SET dst = excluded.dst, w = excluded.w"],
    "own_returning": ["INSERT INTO edges VALUES (5, 1, 1) RETURNING src",
                      "DELETE FROM edges WHERE src = 2 RETURNING *",
                      "UPDATE edges SET dst = 4, w = 0.5 WHERE src = 1 RETURNING dst"],
    "subquery_in_set": ["UPDATE edges SET dst = (SELECT max(dst) FROM edges) + 1 WHERE src = 1",
                        "UPDATE edges SET w = (SELECT min(w) FROM edges AS o WHERE o.src <> edges.src) WHERE src = 3"],
    "update_from": ["UPDATE edges SET dst = shift.b FROM shift WHERE edges.src = shift.a"],
    "several_in_one_text": ["TRUNCATE edges; INSERT INTO edges VALUES (1, 3, 2); "
                            "INSERT OR REPLACE INTO edges VALUES (1, 4, 2)"],
    # Writes whose table a cheap look at the text could miss: behind a WITH, a comment, quotes, a
    # source table, or a first statement that writes a table without views.
    "behind_with": ["WITH n AS (SELECT 7 AS s) INSERT INTO edges SELECT s, 1, 1.0 FROM n"],
    "insert_select": ["INSERT INTO edges SELECT a + 10, b, 1.0 FROM shift"],
    "delete_using": ["DELETE FROM edges USING shift WHERE edges.src = shift.a"],
    "behind_comments": ["/* don't */ INSERT INTO edges VALUES (7, 3, 1)", "-- it's\nINSERT INTO edges VALUES (9, 4, 1)"],
    "delete_behind_comments": ["-- it's\nDELETE FROM edges WHERE src = 2", "/* don't */ DELETE FROM edges WHERE src = 3"],
    "delete_between_and_after_comments": ["DELETE /* a */ FROM edges -- b\nWHERE src = 2 -- c",
                                          "DELETE FROM edges WHERE src = 4; -- gone"],
    "update_behind_comments": ["-- it's\nUPDATE edges SET dst = 4 WHERE src = 3",
                               "/* don't */ UPDATE edges SET w = 3 WHERE src = 1"],
    "update_between_and_after_comments": ["UPDATE edges /* a */ SET dst = 5 -- b\nWHERE src = 1 /* c */",
                                          "UPDATE edges SET w = 2 WHERE src = 2 -- d"],
    "other_writes_with_comments": ["-- a\nINSERT INTO edges SELECT a + 10, b, 1.0 FROM shift -- b",
                                   "/* c */ UPDATE edges SET dst = shift.b FROM shift WHERE edges.src = shift.a",
                                   "DELETE FROM edges /* d */ USING shift WHERE edges.src = shift.a -- e",
                                   "WITH n AS (SELECT 2 AS s) -- f\nDELETE FROM edges WHERE src IN (SELECT s FROM n)",
                                   "/* g /* nested */ */ COPY edges FROM '{csv}' -- h", "-- i\nTRUNCATE edges /* j */"],
    # Comment-like text inside a literal or a quoted name is no comment.
    "comment_like_literals": ["DELETE FROM edges WHERE src = 2 AND '-- not' <> '/* nor */' -- but this is",
                              'UPDATE edges AS "a--b" SET dst = 4 WHERE "a--b".src = 3 AND \'x\' <> \'--\''],
    "quoted_names": ['INSERT INTO "edges" VALUES (8, 2, 1)', 'UPDATE main."edges" SET w = 3 WHERE src = 8'],
    "after_a_write_elsewhere": ["INSERT INTO shift VALUES (9, 9); DELETE FROM edges WHERE src = 3"],
}


@pytest.fixture
def csv(tmp_path):
    path = tmp_path / "e.csv"
    path.write_text("src,dst,w\n5,4,1\n6,1,0.5\n")
    return str(path)


def run_shape(kind, shape, route, in_transaction, csv):
    create, recompute = KINDS[kind]
    m = Model("write_shapes")
    m.con.execute(TABLE)
    m.con.execute("CREATE TABLE shift (a BIGINT, b BIGINT)")
    m.con.execute("INSERT INTO shift VALUES (1, 4), (4, 1)")
    create(m)
    m.con.execute("INSERT INTO edges VALUES " + ", ".join(str(r) for r in START))
    con = m.con.cursor() if route == "cursor" else m.con
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if in_transaction:
            con.execute("BEGIN")
        for sql in SHAPES[shape]:
            con.execute(sql.format(csv=csv))
        if in_transaction:
            con.execute("COMMIT")
    rows = m.con._con.execute("SELECT src, dst, w FROM edges").fetchall()
    return m, view_of(m, kind), recompute(rows)


@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_each_write_shape_keeps_each_view_kind_equal_to_its_query(kind, shape, csv):
    m, got, expected = run_shape(kind, shape, "connection", False, csv)
    assert got == pytest.approx(expected) if kind == "weighted" else got == expected
    assert getattr(m, "fivm_propagation_failures", None) is None


# Inside the caller's transaction the table is read again at the session's next statement; a cursor
# of the model's connection is a session of its own.
@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("route, in_transaction, kind", [
    ("connection", True, "recursive"),
    ("connection", True, "weighted"),
    ("cursor", False, "recursive"),
    ("cursor", True, "recursive"),
])
def test_each_write_shape_through_a_cursor_and_inside_a_transaction(route, in_transaction, kind, shape, csv):
    m, got, expected = run_shape(kind, shape, route, in_transaction, csv)
    assert got == pytest.approx(expected) if kind == "weighted" else got == expected
    assert getattr(m, "fivm_propagation_failures", None) is None


@pytest.mark.parametrize("shape", ["truncate", "drop_then_create", "on_conflict_do_update", "own_returning"])
def test_a_rolled_back_whole_table_write_never_reaches_the_view(shape, csv):
    m = Model("write_shapes")
    m.con.execute(TABLE)
    create_reach(m)
    m.con.execute("INSERT INTO edges VALUES " + ", ".join(str(r) for r in START))
    before = view_of(m, "recursive")
    m.con.execute("BEGIN")
    for sql in SHAPES[shape]:
        m.con.execute(sql)
    m.con.execute("ROLLBACK")
    assert view_of(m, "recursive") == before == closure({(s, d) for s, d, _ in START})


def test_the_callers_own_returning_rows_reach_the_caller_inside_a_transaction():
    m = Model("write_shapes")
    m.con.execute(TABLE)
    create_reach(m)
    con = m.con
    con.execute("BEGIN")
    # More rows than one chunk of a result: a read on the session after the statement would cut the
    # caller's rows short.
    assert con.execute("INSERT INTO edges SELECT range, -range, 1 FROM range(2100) RETURNING src").fetchall() == [
        (i,) for i in range(2100)]
    assert con.execute("DELETE FROM edges WHERE src >= 2 RETURNING dst").fetchall() == [
        (-i,) for i in range(2, 2100)]
    con.execute("COMMIT")
    assert view_of(m, "recursive") == {(0, 0), (1, -1)}


def test_a_copy_to_a_file_and_a_table_without_views_leave_the_views_alone(tmp_path):
    m = Model("write_shapes")
    m.con.execute(TABLE)
    m.con.execute("CREATE TABLE other (src BIGINT, dst BIGINT, w DOUBLE)")
    create_reach(m)
    m.con.execute("INSERT INTO edges VALUES (1, 2, 1)")
    out = str(tmp_path / "out.csv")
    m.con.execute(f"COPY edges TO '{out}'")
    m.con.execute(f"COPY other FROM '{out}'")
    m.con.execute("TRUNCATE other")
    assert view_of(m, "recursive") == {(1, 2)}


@pytest.mark.parametrize("sql", ["TRUNCATE edges", "COPY edges FROM '{csv}'", "DROP TABLE edges",
                                 "CREATE OR REPLACE TABLE edges AS SELECT 1::BIGINT AS src, 2::BIGINT AS dst, 1.0 AS w"])
def test_a_whole_table_write_to_a_view_no_write_can_keep_is_reported(sql, csv):
    m = Model("write_shapes")
    m.con.execute(TABLE)
    create_reach(m)
    # A weighted view the bridge does not keep: no plain write carries its payload.
    m.con.execute("SELECT vesk_create_incremental_view_recursive('d', 'k BIGINT', "
                  "'SELECT e.dst FROM d AS p JOIN edges AS e ON e.src = p.k', 'tropical')").fetchall()
    with pytest.warns(RuntimeWarning, match="vesk: F-IVM view 'd' was not maintained for a write to 'edges'"):
        m.con.execute(sql.format(csv=csv))
    assert [(f["view"], f["table"], f["error"].split(":")[0]) for f in m.fivm_propagation_failures] == [
        ("d", "edges", "RuntimeError")]
    assert "non-Boolean semiring" in m.fivm_propagation_failures[0]["error"]


@pytest.mark.parametrize("sql, sets", [
    ("-- c\nDELETE FROM edges WHERE src = ?", [[2], [3]]),
    ("/* c */ UPDATE edges SET dst = ? WHERE src = ? -- d", [[4, 1], [5, 2]]),
    ("INSERT INTO edges /* c */ VALUES (?, ?, 1) -- d", [[7, 1], [8, 7]]),
])
def test_a_batch_behind_comments_keeps_the_view_equal_to_its_query(sql, sets):
    create, recompute = KINDS["recursive"]
    m = Model("write_shapes")
    m.con.execute(TABLE)
    create(m)
    m.con.execute("INSERT INTO edges VALUES " + ", ".join(str(r) for r in START))
    m.con.executemany(sql, sets)
    assert view_of(m, "recursive") == recompute(m.con._con.execute("SELECT src, dst, w FROM edges").fetchall())
    assert getattr(m, "fivm_propagation_failures", None) is None
