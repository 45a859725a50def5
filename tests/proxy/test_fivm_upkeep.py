"""The proxy keeps the engine's incremental views in step with the writes that pass through it: the
rows DuckDB reports, the text fallback, the weighted bridge's fields, the records and warnings of
what it could not keep, the view look-ups' memos, and the caller's transactions."""
import heapq
import re
import warnings

import pytest

from kelvo_duckdb import Model, fivm_bulk_load

REACH = "SELECT r.src, e.dst FROM reach AS r JOIN edges AS e ON r.dst = e.src"


def closure(pairs):
    reach = set(pairs)
    while True:
        more = {(a, d) for a, b in reach for c, d in pairs if b == c} - reach
        if not more:
            return reach
        reach |= more


@pytest.fixture
def model():
    m = Model("fivm_upkeep")
    m.con.execute("CREATE TABLE edges (src BIGINT, dst BIGINT)")
    return m


def create_reach(con, name="reach"):
    con.execute("SELECT vesk_create_incremental_view_recursive(?, 'src BIGINT, dst BIGINT', ?, 'boolean')",
                [name, REACH.replace("reach AS", f"{name} AS")]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule(?, 'SELECT src, dst FROM edges')", [name]).fetchall()


def view(con, name="reach"):
    return set(con._con.execute("SELECT src, dst FROM vesk_fivm_view(?)", [name]).fetchall())


def table(con):
    return set(con._con.execute("SELECT src, dst FROM edges").fetchall())


def test_bulk_load_seeds_an_empty_view_from_the_rows_a_table_holds(model):
    con = model.con
    con.execute("INSERT INTO edges VALUES (1, 2), (2, 3), (3, 4), (3, 4)")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        create_reach(con)
    assert seen == []  # the name is bound: the check cannot read it
    assert view(con) == set()
    assert fivm_bulk_load(con, "reach", "edges") == 4
    assert view(con) == closure(table(con))
    # A row held twice stays in the bag until both copies go.
    con.execute("DELETE FROM edges WHERE src = 3")
    assert view(con) == closure(table(con))


@pytest.mark.parametrize("table_name, payload, message", [
    ("nope", None, "fivm_bulk_load: table 'nope' not found or has no columns"),
    ("edges", "weight", "fivm_bulk_load: payload_column 'weight' is not a column of 'edges'"),
])
def test_bulk_load_refusals(model, table_name, payload, message):
    create_reach(model.con)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fivm_bulk_load(model.con, "reach", table_name, payload_column=payload)


def test_bulk_load_reads_a_weight_in_any_case_and_an_awkward_table_name(model):
    con = model.con
    con.execute('CREATE TABLE "we""ird t" (s VARCHAR, d VARCHAR, weight DOUBLE)')
    con.execute("""INSERT INTO "we""ird t" VALUES ('a', 'b', 2.5), ('b', 'c', 1)""")
    con.execute("SELECT vesk_create_incremental_view_recursive('d', 'k VARCHAR', "
                "'SELECT e.d FROM d AS p JOIN \"we\"\"ird t\" AS e ON e.s = p.k', 'tropical')").fetchall()
    con.execute("SELECT vesk_fivm_propagate('d', 'd', 1, ['a'], '0')").fetchall()
    assert fivm_bulk_load(con, "d", 'we"ird t', "Weight") == 2
    assert sorted(con._con.execute("SELECT * FROM vesk_fivm_view('d')").fetchall()) == [("b", 2.5), ("c", 3.5)]


WRITES = [
    ("INSERT INTO edges VALUES (1, 2), (2, 3), (5, 6)", ()),
    ("INSERT INTO edges VALUES (?, ?)", ([3, 4],)),
    ('INSERT INTO "edges" ("dst", src) VALUES (5, 4)', ()),
    ("DELETE FROM edges WHERE src = ?", ([2],)),
    ("UPDATE edges SET dst = 1 WHERE src = 4", ()),
    ("UPDATE edges SET dst = ? WHERE src = ?", ([2, 1],)),
    ("INSERT INTO edges SELECT dst, dst + 10 FROM edges WHERE src = 1", ()),
    ("WITH n AS (SELECT 7 AS a) INSERT INTO edges SELECT a, 1 FROM n", ()),
    ("WITH n AS (SELECT 7 AS a) DELETE FROM edges WHERE src IN (SELECT a FROM n)", ()),
    ("INSERT INTO edges VALUES (2, 1); DELETE FROM edges WHERE dst = 12", ()),
    ("DELETE FROM edges", ()),
]


def test_every_plain_write_keeps_the_view_equal_to_the_closure_of_its_table(model):
    con = model.con
    create_reach(con)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for sql, args in WRITES:
            con.execute(sql, *args)
            assert view(con) == closure(table(con)), sql
    assert getattr(model, "fivm_propagation_failures", None) is None


def test_the_text_fallback_reads_what_it_can_and_reports_the_rest(model):
    con = model.con
    create_reach(con)
    con._fivm_returning_target = lambda q: None  # no RETURNING: only the text tells the rows
    con.execute("INSERT INTO edges VALUES (1, 2) -- a comment the text is read past")
    con.execute("UPDATE edges SET dst = 3 WHERE src = 1 AND dst = 2 -- pins the whole old row")
    assert view(con) == {(1, 3)} == closure(table(con))
    with pytest.warns(RuntimeWarning, match="vesk: F-IVM view 'reach' was not maintained for a write to 'edges'"):
        con.execute("INSERT INTO edges VALUES (3, 4), (4, 5) -- two rows: none is propagated")
    assert view(con) == {(1, 3)}
    assert [f["error"].split(":")[0] for f in model.fivm_propagation_failures] == ["RuntimeError"]


def test_an_unread_write_is_recorded_and_warned_once_per_view_table_and_type(model):
    con = model.con
    create_reach(con)
    create_reach(con, "reach2")
    con.execute("INSERT INTO edges VALUES (1, 2)")
    con._fivm_returning_target = lambda q: None  # no RETURNING: only the text tells the rows
    unread = "INSERT INTO edges VALUES (3, 4), (4, 5) -- two rows off the text: none is propagated"
    with pytest.warns(RuntimeWarning) as seen:
        con.execute(unread)
        con.execute(unread)
    reason = ("vesk could not determine which rows this statement wrote, so the view was left unchanged. Shapes "
              "this affects include INSERT ... ON CONFLICT DO UPDATE, INSERT OR REPLACE, UPDATE ... FROM, and "
              "several statements passed to one execute() together with parameters. Write them as separate plain "
              "INSERT/UPDATE/DELETE statements, or re-seed the view with kelvo_duckdb.fivm.fivm_bulk_load")
    assert sorted(str(w.message) for w in seen) == [
        f"vesk: F-IVM view {name!r} was not maintained for a write to 'edges' and is now out of step with it "
        f"(RuntimeError: {reason}). Further failures for this view/table are recorded in "
        "model.fivm_propagation_failures rather than warned again." for name in ("reach", "reach2")]
    assert sorted(f["view"] for f in model.fivm_propagation_failures) == ["reach", "reach", "reach2", "reach2"]
    assert {tuple(f) for f in model.fivm_propagation_failures} == {("view", "table", "error")}


def test_a_view_created_by_a_quoted_name_over_populated_tables_is_warned_about(model):
    con = model.con
    con.execute("INSERT INTO edges VALUES (1, 2), (2, 3)")
    with pytest.warns(RuntimeWarning) as seen:
        con.execute(f"SELECT vesk_create_incremental_view_recursive('Reach', 'src BIGINT, dst BIGINT', "
                    f"'{REACH.replace('reach AS', 'Reach AS')} UNION SELECT src, dst FROM edges', 'boolean')")
    assert [str(w.message) for w in seen] == [
        "vesk: F-IVM view(s) ['reach'] were created over base tables that already hold rows -- edges (2 rows). F-IVM "
        "is incremental, so those rows were never propagated and the view starts EMPTY rather than matching its own "
        "query. Seed it with kelvo_duckdb.fivm.fivm_bulk_load, once per base table: fivm_bulk_load(con, 'reach', "
        "'edges') (pass payload_column= for a non-Boolean semiring). This warning is what distinguishes a view that "
        "was never seeded from one that has diverged."]


def test_view_look_ups_are_memoised_per_table_until_a_registration(model):
    con = model.con
    create_reach(con)
    first = con._fivm_boolean_views_for("Edges")
    assert first == ["reach"] and con._fivm_boolean_views_for("edges") is first
    assert con._fivm_all_views_for("edges") == ["reach"]
    assert con._fivm_boolean_views_for("other") == []
    create_reach(con, "reach2")  # names the engine's view functions: the memos go
    assert "_fivm_views_memo" not in vars(con)
    assert con._fivm_boolean_views_for("edges") == ["reach", "reach2"]
    con._invalidate_fivm_view_memo()
    assert con._fivm_boolean_views_for("edges") is not first


def test_a_rolled_back_write_never_reaches_a_view_and_a_committed_one_does(model):
    con = model.con
    create_reach(con)
    con.execute("BEGIN")
    con.execute("INSERT INTO edges VALUES (1, 2)")
    assert view(con) == set()  # held until the commit
    con.execute("ROLLBACK")
    assert view(con) == set() == table(con)
    con.execute("BEGIN")
    con.execute("INSERT INTO edges VALUES (1, 2), (2, 3)")
    con.execute("DELETE FROM edges WHERE src = 1")
    con.execute("COMMIT")
    assert view(con) == {(2, 3)} == table(con)


# -- weighted views ------------------------------------------------------------------------------------


def dijkstra(edges, seeds):
    """What the rule derives: the distance of every node an edge reaches, from the seeded nodes."""
    dist = dict(seeds)
    queue = [(d, n) for n, d in seeds.items()]
    derived = {}
    while queue:
        d, u = heapq.heappop(queue)
        if d > dist.get(u, float("inf")):
            continue
        for (a, b), w in edges.items():
            if a == u and d + w < derived.get(b, float("inf")):
                derived[b] = d + w
                if d + w < dist.get(b, float("inf")):
                    dist[b] = d + w
                    heapq.heappush(queue, (d + w, b))
    return derived


@pytest.fixture
def weighted(model):
    con = model.con
    con.execute("CREATE TABLE node (id VARCHAR)")
    con.execute("CREATE TABLE wedges (src VARCHAR, dst VARCHAR, w DOUBLE, note VARCHAR)")
    con.execute("SELECT vesk_create_incremental_view_recursive('__fivm__node__dist', '\"id\" VARCHAR', "
                "'SELECT e.dst FROM __fivm__node__dist AS p1 JOIN wedges AS e ON e.src = p1.id', 'tropical')")
    model._fivm_weighted_bridge_meta = {"wedges": [{"fivm_name": "__fivm__node__dist", "weight_col": "w"}]}
    model._fivm_base_rule_reseed_meta = {"node": [{"fivm_name": "__fivm__node__dist", "pk_col": "id",
                                                   "filter_literal": "a", "payload": 0.0}]}
    return model


def distances(con):
    return dict(con._con.execute("SELECT * FROM vesk_fivm_view('__fivm__node__dist')").fetchall())


def test_weighted_views_follow_every_write_to_their_edge_table_and_reseed_from_node_inserts(weighted):
    con = weighted.con
    steps = [
        ("INSERT INTO wedges VALUES ('a', 'b', 4, 'x'), ('b', 'c', 1, 'x'), ('a', 'c', 7, 'y')", ()),
        ("INSERT INTO node VALUES ('b'), ('a')", ()),  # the seed arrives with its node
        ("INSERT INTO node (id) VALUES (?)", ["a"]),
        ("UPDATE wedges SET w = 1 WHERE src = 'a' AND dst = 'c'", ()),
        ("UPDATE wedges SET w = ? WHERE dst = ?", [9, "b"]),
        ("INSERT INTO wedges (w, dst, src, note) VALUES (?, ?, ?, ?)", [0.5, "d", "c", "z"]),
        ("DELETE FROM wedges WHERE src = 'a' AND dst = 'c'", ()),
        ("UPDATE wedges SET src = 'a', w = 2 WHERE dst = 'd'", ()),
        ("DELETE FROM wedges WHERE note = 'x'", ()),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for sql, args in steps:
            con.execute(sql, args) if args else con.execute(sql)
            rows = con._con.execute("SELECT src, dst, w FROM wedges").fetchall()
            seeded = {"a": 0.0} if con._con.execute("SELECT count(*) FROM node WHERE id = 'a'").fetchone()[0] else {}
            assert distances(con) == pytest.approx(dijkstra({(s, d): w for s, d, w in rows}, seeded)), sql


def test_the_upkeep_leaves_the_callers_result_to_the_caller(model):
    con = model.con
    create_reach(con)
    # Its own RETURNING keeps the write off the RETURNING path: the text fallback reads it.
    assert con.execute("INSERT INTO edges VALUES (1, 2) RETURNING *").fetchall() == [(1, 2)]
    assert view(con) == {(1, 2)}
    with pytest.warns(RuntimeWarning, match="were created over base tables that already hold rows"):
        created = con.execute("SELECT vesk_create_incremental_view_recursive('r2', 'src BIGINT, dst BIGINT', "
                              "'SELECT src, dst FROM edges', 'boolean')").fetchall()
    assert created == [(True,)]


def test_a_view_registered_through_one_connection_is_kept_by_writes_through_another():
    # Two models on cursors of one database: the engine's views are the database's, and a write
    # through either connection reaches a view the other registered after that table was written.
    import duckdb

    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    first, second = Model("first", connection=raw.cursor()), Model("second", connection=raw.cursor())
    second.con.execute("CREATE TABLE edges (src BIGINT, dst BIGINT)")
    second.con.execute("INSERT INTO edges VALUES (5, 5)")
    second.con.execute("DELETE FROM edges")
    create_reach(first.con)
    second.con.execute("INSERT INTO edges VALUES (1, 2)")
    second.con.execute("UPDATE edges SET dst = 3 WHERE src = 1")
    assert view(first.con) == {(1, 3)}
