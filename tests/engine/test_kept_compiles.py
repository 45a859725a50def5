"""A compiled-query table is answered from the SQL kept for its node text while the catalog
stands still; every catalog change, a setting, another database and other threads must still get
exactly what a fresh compile gives."""

import threading

import duckdb
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T

# Concept A over table a, selecting its member v.
SELECT_V = "[9,,,[10,,,[1,v,a]][11,,,][12,,,][13,,,[0,a,A]][15,,,]]"
SELECT_W = "[9,,,[10,,,[1,w,a]][11,,,][12,,,][13,,,[0,a,A]][15,,,]]"
NEVER_V = "[9,,,[10,,,[1,v,a]][11,,,[5,,False]][12,,,][13,,,[0,a,A]][15,,,]]"


def query_table(node_text):
    return '"' + ("vesk_query_" + node_text).replace('"', '""') + '"'


def rows(con, text=SELECT_V):
    return sorted(con.execute(f"SELECT * FROM {query_table(text)}").fetchall())


def open_engine(engine_path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    con.execute("CREATE TABLE a AS SELECT i AS id, i * 10 AS col_1, i * 100 AS col_2 FROM range(3) t(i)")
    con.execute("SELECT vesk_register_concept('A', 'a', 'id', '')")
    return con


@pytest.fixture
def con(engine_path):
    c = open_engine(engine_path)
    c.execute("SELECT vesk_register_property('A', 'v', 'col_1')")
    yield c
    c.close()


@pytest.mark.parametrize(
    "change, text, expected",
    [
        ("SELECT vesk_register_property('A', 'v', 'col_2')", SELECT_V, [(0,), (100,), (200,)]),
        ("SELECT vesk_register_property('A', 'w', 'col_2')", SELECT_W, [(0,), (100,), (200,)]),
        ("SELECT vesk_register_concept('A', 'a', 'id', ''), vesk_register_property('A', 'v', 'id')", SELECT_V,
         [(0,), (1,), (2,)]),
    ],
    ids=["member moved to another column", "new member", "concept and member registered again"],
)
def test_a_catalog_change_is_seen_by_the_next_run(con, change, text, expected):
    assert rows(con) == [(0,), (10,), (20,)]
    assert rows(con) == [(0,), (10,), (20,)]  # the kept compile
    con.execute(change)
    assert rows(con, text) == expected
    assert rows(con, text) == rows(con.cursor(), text)


def test_a_member_unknown_before_is_refused_then_found(con):
    with pytest.raises(duckdb.Error, match="w"):
        rows(con, SELECT_W)
    con.execute("SELECT vesk_register_property('A', 'w', 'col_2')")
    assert rows(con, SELECT_W) == [(0,), (100,), (200,)]


def test_a_kept_compile_still_records_its_contradiction_flag(con):
    last = "SELECT vesk_last_compile_was_contradiction()"
    for text, flag in [(NEVER_V, True), (SELECT_V, False), (NEVER_V, True), (NEVER_V, True), (SELECT_V, False)]:
        assert rows(con, text) == ([] if flag else [(0,), (10,), (20,)])
        assert con.execute(last).fetchone()[0] is flag, text


def test_a_cleared_catalog_refuses_what_was_kept(con):
    assert rows(con) == [(0,), (10,), (20,)]
    con.execute("SELECT vesk_clear_catalog()")
    with pytest.raises(duckdb.Error, match="vesk compile error"):
        rows(con)
    con.execute("SELECT vesk_register_concept('A', 'a', 'id', '')")
    con.execute("SELECT vesk_register_property('A', 'v', 'col_2')")
    assert rows(con) == [(0,), (100,), (200,)]


@pytest.mark.parametrize(
    "statement", ["SET enable_vesk_join = false", "SET vesk_no_asserted_key_elimination = true", "RESET enable_vesk_join"]
)
def test_settings_leave_the_result_as_a_fresh_compile_gives_it(con, statement):
    before = rows(con)
    con.execute(statement)
    assert rows(con) == before
    fresh = con.execute("SELECT vesk_compile_ast(?)", [SELECT_V]).fetchone()[0]
    assert rows(con) == sorted(con.execute(fresh).fetchall())


def test_two_databases_keep_their_own_compiles(engine_path):
    first, second = open_engine(engine_path), open_engine(engine_path)
    first.execute("SELECT vesk_register_property('A', 'v', 'col_1')")
    second.execute("SELECT vesk_register_property('A', 'v', 'col_2')")
    for _ in range(2):
        assert rows(first) == [(0,), (10,), (20,)]
        assert rows(second) == [(0,), (100,), (200,)]
    first.close()
    second.close()


def test_threads_on_one_database_see_every_change_they_follow(con):
    """Readers on their own cursors while one thread moves the member back and forth: a read that
    starts after a change has returned never gives the column before it."""
    columns = {"col_1": [(0,), (10,), (20,)], "col_2": [(0,), (100,), (200,)]}
    current = ["col_1"]
    lock = threading.Lock()
    wrong = []
    stop = threading.Event()

    def reader():
        cur = con.cursor()
        while not stop.is_set():
            with lock:
                expected = columns[current[0]]
                got = rows(cur)
            if got != expected:
                wrong.append(got)

    def writer():
        cur = con.cursor()
        for i in range(60):
            column = "col_2" if i % 2 == 0 else "col_1"
            with lock:
                cur.execute(f"SELECT vesk_register_property('A', 'v', '{column}')")
                current[0] = column
            # unlocked reads of the kept text run between the changes
            for _ in range(3):
                rows(cur)

    pool = [threading.Thread(target=reader) for _ in range(3)]
    for t in pool:
        t.start()
    writer()
    stop.set()
    for t in pool:
        t.join(timeout=60)
    assert wrong == []


def test_two_models_on_one_connection_each_read_their_own_table():
    """Both models declare Item, over different tables, into the one catalog of their database:
    a run of either model's query in turn must never get the SQL compiled for the other's."""
    first = kd.Model("kept_first")
    raw = first.con._con
    raw.execute("CREATE TABLE t1 AS SELECT i AS id, i * 10 AS val FROM range(3) t(i)")
    raw.execute("CREATE TABLE t2 AS SELECT i AS id, i * 100 AS val FROM range(3) t(i)")
    second = kd.Model("kept_second", connection=raw)
    queries = []
    for model, table in ((first, "t1"), (second, "t2")):
        item = model.Concept("Item", table_name=table, identify_by={"id": T.Integer})
        model.Property(f"{item} has {{Integer:val}}")
        queries.append(model.select(item.ref("x").val))
    try:
        for _ in range(3):
            assert sorted(queries[0].to_df()["val"]) == [0, 10, 20]
            assert sorted(queries[1].to_df()["val"]) == [0, 100, 200]
    finally:
        first.con.close()
