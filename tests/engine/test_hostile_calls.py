"""The engine's SQL functions called as no compiled statement calls them, and node texts made to
break the compiler: each is an error naming what is wrong, or a right answer, and the process goes
on. vesk_rpq_walk in every call shape DuckDB offers, with NULL and ragged arguments and past its
bounds; patterns, grouping keys and nesting that once crashed both roads."""
import duckdb
import pytest

WALK = "'(`e`)+', 'REACHABLE', 0, 'WALK', FALSE"  # pattern, selector, k, restrictor, details


@pytest.fixture
def con(engine_con):
    # A chain 0 -> 1 -> ... -> 6 under label e.
    engine_con.execute("CREATE TABLE chain AS SELECT i AS id, i AS a, i + 1 AS b FROM range(6) t(i)")
    engine_con.execute("SELECT vesk_register_concept('Person', 'person', 'id', '');"
                       "SELECT vesk_register_property('Person', 'name', 'name');"
                       "CREATE TABLE person (id BIGINT, name VARCHAR); INSERT INTO person VALUES (1, 'a'), (2, 'b')")
    return engine_con


def edge(a="a", b="b", label="'e'"):
    return f"{{'from': {a}, 'to': {b}, 'label': {label}}}"


def reached(con, sql):
    """The (src, dst) pairs of each row's walk, in row order."""
    return [sorted((p["src"], p["dst"]) for p in row[0]) for row in con.execute(sql).fetchall()]


def chain_pairs(edges, start=0):
    """Reachability along a chain's edges (a, a + 1) from one start."""
    at, out = start, []
    while (at, at + 1) in edges:
        at += 1
        out.append((start, at))
    return out


def test_the_only_aggregates_are_native_inference_the_quantile_fit_and_the_graph_print(con):
    # An aggregate of the C API gets no word of the shape it is called in: over a window or under
    # its own ORDER BY, DuckDB hands it one state for all rows where it reads one a row. So a walk
    # over rows gathers them with DuckDB's own list(), and the three aggregates, native inference,
    # the quantile macro's fit and the row print a graph call versions its reads by, read only the
    # first state of each call.
    engine = con.execute("SELECT DISTINCT function_name FROM duckdb_functions() "
                         "WHERE function_name LIKE 'vesk%' AND function_type = 'aggregate' ORDER BY 1").fetchall()
    assert engine == [("vesk_gnn_infer",), ("vesk_graph_fingerprint",), ("vesk_quantile_fit",)]


@pytest.mark.parametrize("shape,message", [
    ("OVER ()", "vesk_rpq_walk is not an aggregate function"),
    ("OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)", "vesk_rpq_walk is not an aggregate function"),
    ("ORDER BY id", "only applicable to aggregate functions"),
    ("DISTINCT", "only applicable to aggregate functions"),
    ("FILTER (WHERE id < 3)", "only applicable to aggregate functions"),
])
def test_aggregate_shapes_of_the_walk_itself_are_refused(con, shape, message):
    args = f"list({edge()}), [0], {WALK}"
    call = {"ORDER BY id": f"vesk_rpq_walk({args} ORDER BY id)", "DISTINCT": f"vesk_rpq_walk(DISTINCT {args})"}
    sql = "SELECT " + call.get(shape, f"vesk_rpq_walk({args}) {shape}") + " FROM chain"
    with pytest.raises(duckdb.Error, match=message):
        con.execute(sql).fetchall()
    assert reached(con, f"SELECT vesk_rpq_walk({args}) FROM chain") == [chain_pairs({(i, i + 1) for i in range(6)})]


# The same shapes on the list that gathers the edges: DuckDB's aggregate serves each, and every row
# walks the graph its shape gave it.
@pytest.mark.parametrize("gathered,edges_of_row", [
    ("list(e) OVER ()", lambda i: range(6)),
    ("list(e) OVER (ORDER BY id RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)", lambda i: range(max(0, i - 1), i + 1)),
    ("list(e ORDER BY id DESC) OVER ()", lambda i: range(6)),
    ("list(DISTINCT e) OVER ()", lambda i: range(6)),
    ("list(e) FILTER (WHERE id < 3) OVER ()", lambda i: range(3)),
])
def test_every_shape_of_the_gathered_edges_walks_its_own_graph(con, gathered, edges_of_row):
    rows = reached(con, f"SELECT vesk_rpq_walk({gathered}, [0], {WALK}) FROM (SELECT id, {edge()} AS e FROM chain "
                        "UNION ALL SELECT id, " + edge() + " FROM chain) ORDER BY id")
    assert rows == [chain_pairs({(a, a + 1) for a in edges_of_row(i // 2)}) for i in range(12)]


@pytest.mark.parametrize("position,name", [(2, "pattern"), (3, "selector"), (4, "k"), (5, "restrictor"),
                                           (6, "details")])
def test_a_null_setting_is_refused_naming_it(con, position, name):
    args = [f"list({edge()})", "[0]", "'(`e`)+'", "'ANY_K'", "2", "'WALK'", "TRUE"]
    args[position] = "NULL"
    with pytest.raises(duckdb.Error, match=f"vesk_rpq_walk: its argument '{name}' is NULL"):
        con.execute(f"SELECT vesk_rpq_walk({', '.join(args)}) FROM chain").fetchall()


def test_null_lists_and_elements_are_no_edges_and_no_starts(con):
    chain = f"(SELECT list({edge()}) FROM chain)"
    none = f"{edge('NULL', '1')}, {edge('1', 'NULL')}, {edge('1', '2', 'NULL')}, NULL"
    for call in (f"vesk_rpq_walk(NULL, [0], {WALK})", f"vesk_rpq_walk({chain}, NULL, {WALK})",
                 f"vesk_rpq_walk([{none}], [0], {WALK})", f"vesk_rpq_walk({chain}, [NULL], {WALK})"):
        assert reached(con, f"SELECT {call}") == [[]], call
    assert reached(con, f"SELECT vesk_rpq_walk([{none}, {edge('0', '1')}], [NULL, 0], {WALK})") == [[(0, 1)]]


def test_the_bound_on_paths_holds_over_the_rows_of_one_call(con):
    # Two graphs in one call, each a chain whose reach from 0 stays under the bound; together they
    # pass it.
    con.execute(f"CREATE TABLE graphs AS SELECT g, list({edge('i', 'i + 1')}) AS e FROM range(1100000) t(i), "
                "(VALUES (1), (2)) g(g) GROUP BY g")
    assert con.execute(f"SELECT len(vesk_rpq_walk(e, [0], {WALK})) FROM graphs WHERE g = 1").fetchall() == [
        (1_100_000,)]
    with pytest.raises(duckdb.Error, match="selector REACHABLE with restrictor WALK exceeded its bound of 2000000 "
                                           "paths kept"):
        con.execute(f"SELECT vesk_rpq_walk(e, [0], {WALK}) FROM graphs").fetchall()
    assert con.execute("SELECT 1").fetchall() == [(1,)]


STACKED = "`e`" + "?" * 400_000


def test_stacked_quantifiers_are_refused_by_the_walk_and_the_compile(con):
    with pytest.raises(duckdb.Error, match="groups and quantifiers nested deeper than 200 at offset 399802"):
        con.execute(f"SELECT vesk_rpq_walk(list({edge()}), [0], ?, 'ANY', 0, 'WALK', TRUE) FROM chain",
                    [STACKED]).fetchall()
    regex = STACKED.replace("`", "%60").replace("?", "%3F")
    text = ("[9,,,[10,,,[1,path_id,r]][11,,,][12,,,][13,,,[0,r,r_tbl[16,__vesk_rpq__," + regex +
            ",[5,,ANY][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]]]][15,,,]]")
    for road in (lambda: con.execute("SELECT vesk_compile_ast(?)", [text]).fetchall(),
                 lambda: con.execute('SELECT * FROM "vesk_query_' + text + '"').fetchall()):
        with pytest.raises(duckdb.Error, match="nested deeper than 200 at offset 399802"):
            road()
    assert con.execute("SELECT 1").fetchall() == [(1,)]


GROUPED_BY_AN_AGGREGATE = "[9,,,[10,,,[1,name,p]][11,,,][12,,,[1,name,p[6,count,,]]][13,,,[0,p,Person]][15,,,]]"


def test_a_grouping_key_indexed_by_an_aggregate_is_refused_on_both_roads(con):
    message = "a grouping key reads a column whose index holds an aggregate (COLUMN 'name' at offset 35"
    for road in (lambda: con.execute("SELECT vesk_compile_ast(?)", [GROUPED_BY_AN_AGGREGATE]).fetchall(),
                 lambda: con.execute(f'SELECT * FROM "vesk_query_{GROUPED_BY_AN_AGGREGATE}"').fetchall()):
        with pytest.raises(duckdb.Error, match=message.replace("(", r"\(")):
            road()


def test_deep_texts_compile_on_both_roads(con):
    def nested(levels):
        value = "[5,,1]"
        for _ in range(levels):
            value = f"[6,abs,,{value}]"
        return f"[9,,,[10,,,[7,v,,{value}]][11,,,][12,,,][13,,,][15,,,]]"

    # To the compiler's limit; DuckDB's parser takes fewer levels than that.
    assert con.execute("SELECT vesk_compile_ast(?)", [nested(1990)]).fetchone()[0].count("abs(") == 1990
    text = nested(200)
    assert con.execute(con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()[0]).fetchall() == [(1,)]
    assert con.execute(f'SELECT * FROM "vesk_query_{text}"').fetchall() == [(1,)]
