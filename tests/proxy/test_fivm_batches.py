"""A statement's rows reach an incremental view as one batch: the view ends as it would if each row
had been written by a statement of its own, for inserts, deletes and updates of Boolean (recursive)
and tropical (minimum) views, past the rows of one engine call, inside a transaction, and when the
engine refuses rows in the middle of a batch. Rows written a statement each inside a transaction,
held for the commit, go then as batches in their order."""
import heapq
import warnings
from collections import Counter, defaultdict

import pytest

from kelvo_duckdb import Model

REACH = "SELECT r.src, e.dst FROM reach AS r JOIN edges AS e ON r.dst = e.src"


def closure(pairs):
    out = defaultdict(set)
    for a, b in pairs:
        out[a].add(b)
    reach = set()
    for start in list(out):
        stack, seen = [start], set()
        while stack:
            for y in out.get(stack.pop(), ()):
                if y not in seen:
                    seen.add(y)
                    stack.append(y)
        reach |= {(start, y) for y in seen}
    return reach


def dijkstra(edges, seeds):
    dist, derived = dict(seeds), {}
    queue = [(d, n) for n, d in seeds.items()]
    out = defaultdict(list)
    for (a, b), w in edges.items():
        out[a].append((b, w))
    while queue:
        d, u = heapq.heappop(queue)
        if d > dist.get(u, float("inf")):
            continue
        for b, w in out[u]:
            if d + w < derived.get(b, float("inf")):
                derived[b] = d + w
            if d + w < dist.get(b, float("inf")):
                dist[b] = d + w
                heapq.heappush(queue, (d + w, b))
    return derived


def boolean_model(name):
    m = Model(name)
    m.con.execute("CREATE TABLE edges (src BIGINT, dst BIGINT)")
    m.con.execute("SELECT vesk_create_incremental_view_recursive('reach', 'src BIGINT, dst BIGINT', ?, 'boolean')",
                  [REACH]).fetchall()
    m.con.execute("SELECT vesk_add_incremental_view_rule('reach', 'SELECT src, dst FROM edges')").fetchall()
    return m


def tropical_model(name):
    m = Model(name)
    m.con.execute("CREATE TABLE wedges (src BIGINT, dst BIGINT, w DOUBLE)")
    m.con.execute("SELECT vesk_create_incremental_view_recursive('dist', 'id BIGINT', "
                  "'SELECT e.dst FROM dist AS p JOIN wedges AS e ON e.src = p.id', 'tropical')").fetchall()
    m.con.execute("SELECT vesk_fivm_propagate('dist', 'dist', 1, ['0'], '0')").fetchall()
    m._fivm_weighted_bridge_meta = {"wedges": [{"fivm_name": "dist", "weight_col": "w"}]}
    return m


def reach_of(m):
    return set(m.con._con.execute("SELECT src, dst FROM vesk_fivm_view('reach')").fetchall())


def dist_of(m):
    return dict(m.con._con.execute("SELECT id, payload FROM vesk_fivm_view('dist')").fetchall())


def one_by_one(m, statement, table, view, payload_at=None):
    """The statement run past the proxy, its effect then sent to the view a row per engine change:
    the rows it removed, then the rows it added in the order its RETURNING gives."""
    raw = m.con._con
    before = raw.execute(f"SELECT * FROM {table}").fetchall()
    written = raw.execute(statement + " RETURNING *").fetchall()
    after = raw.execute(f"SELECT * FROM {table}").fetchall()
    gone, came = Counter(before) - Counter(after), Counter(after) - Counter(before)
    added = []
    for row in written:
        if came[row] > 0:
            came[row] -= 1
            added.append(row)
    columns = raw.execute(f"SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = '{table}'")
    raw.execute("SELECT vesk_fivm_register_table(?, ?)",
                [table, ", ".join(f"{c} {t}" for c, t in columns.fetchall())]).fetchall()
    for change, rows in ((-1, list(gone.elements())), (1, added)):
        texts = [[str(v) for v in row] for row in rows]
        payloads = [row[payload_at] if payload_at is not None else "true" for row in texts]
        if texts:  # each row its own change, in list order
            raw.execute("SELECT count(vesk_fivm_propagate(?, ?, ?, r, p, false)) FROM (SELECT "
                        "unnest(CAST(? AS VARCHAR[][])) AS r, unnest(CAST(? AS VARCHAR[])) AS p)",
                        [view, table, change, texts, payloads]).fetchall()


BOOLEAN_STEPS = [
    # Past one engine call's rows; chains of four.
    "INSERT INTO edges SELECT range, range + 1 FROM range(1, 1400) WHERE range % 4 <> 0",
    "INSERT INTO edges VALUES (4, 5), (8, 9), (4, 5), (12, 13)",  # a row twice: a bag
    "DELETE FROM edges WHERE src % 3 = 0",
    "UPDATE edges SET dst = dst + 2 WHERE src % 5 = 1",
    "DELETE FROM edges WHERE src = 4 AND dst = 5",  # one of the two copies stays
    "INSERT INTO edges SELECT dst, dst + 7 FROM edges WHERE src < 60",
    "UPDATE edges SET src = src",  # every row out and back in
    "DELETE FROM edges WHERE src < 700",
]


def test_boolean_batches_end_as_rows_one_by_one_and_as_the_closure():
    batched, single = boolean_model("batched"), boolean_model("single")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for statement in BOOLEAN_STEPS:
            one_by_one(single, statement, "edges", "reach")
            batched.con.execute(statement)
            edges = batched.con._con.execute("SELECT * FROM edges").fetchall()
            assert reach_of(batched) == reach_of(single) == closure(edges), statement
    for m in (batched, single):
        assert getattr(m, "fivm_propagation_failures", None) is None


TROPICAL_STEPS = [
    "INSERT INTO wedges SELECT range, range + 1, (range % 7) + 1 FROM range(0, 1100)",
    "INSERT INTO wedges SELECT range, range + 3, 2 FROM range(0, 1100, 5)",
    "UPDATE wedges SET w = w + 10 WHERE src % 4 = 0",  # weights move under kept keys
    "DELETE FROM wedges WHERE src % 9 = 2",
    "UPDATE wedges SET dst = dst + 1 WHERE src % 11 = 0 AND w > 5",  # keys move
    "DELETE FROM wedges WHERE src > 700",
]


def test_tropical_batches_end_as_rows_one_by_one_and_as_shortest_distances():
    batched, single = tropical_model("batched_w"), tropical_model("single_w")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for statement in TROPICAL_STEPS:
            one_by_one(single, statement, "wedges", "dist", 2)
            batched.con.execute(statement)
            rows = batched.con._con.execute("SELECT src, dst, w FROM wedges").fetchall()
            assert dist_of(batched) == dist_of(single), statement
            assert dist_of(batched) == pytest.approx(dijkstra({(s, d): w for s, d, w in rows}, {0: 0.0})), statement


def test_a_key_written_twice_by_one_statement_keeps_its_last_weight_as_row_by_row():
    batched, single = tropical_model("twice_b"), tropical_model("twice_s")
    rows = [(0, 1, 5.0), (1, 2, 1.0), (0, 1, 2.0), (2, 3, 1.0), (0, 1, 9.0)]
    batched.con.execute("INSERT INTO wedges VALUES " + ", ".join(map(str, rows)))
    for row in rows:
        single.con.execute("INSERT INTO wedges VALUES (?, ?, ?)", list(row))
    assert dist_of(batched) == dist_of(single) == {1: 9.0, 2: 10.0, 3: 11.0}


def test_a_batch_inside_a_transaction_waits_for_the_commit_and_goes_with_a_rollback():
    m = boolean_model("held")
    con = m.con
    con.execute("BEGIN")
    con.execute("INSERT INTO edges SELECT range, range + 1 FROM range(1, 1200)")
    assert reach_of(m) == set()
    con.execute("ROLLBACK")
    assert reach_of(m) == set()
    con.execute("BEGIN")
    con.execute("INSERT INTO edges SELECT range, range + 1 FROM range(1, 1200) WHERE range % 3 <> 0")
    con.execute("DELETE FROM edges WHERE src % 10 = 1")
    con.execute("COMMIT")
    assert reach_of(m) == closure(m.con._con.execute("SELECT * FROM edges").fetchall())


def test_rows_written_a_statement_each_in_a_transaction_reach_the_view_in_order_at_the_commit():
    batched, single = tropical_model("held_rows_b"), tropical_model("held_rows_s")
    rows = [(0, 1, 5.0), (1, 2, 1.0), (0, 1, 2.0), (2, 3, 1.0)] + [(i, i + 1, 1.0 + i % 3) for i in range(3, 150)]
    writes = [("INSERT INTO wedges VALUES (?, ?, ?)", list(row)) for row in rows] + [
        ("DELETE FROM wedges WHERE src = ? AND dst = ?", [2, 3]),
        ("INSERT INTO wedges VALUES (?, ?, ?)", [2, 3, 4.0]),
        ("UPDATE wedges SET w = 0.5 WHERE src = ? AND dst = ?", [0, 1]),
    ]
    batched.con.execute("BEGIN")
    batched.con.executemany(writes[0][0], [writes[0][1]])  # one set: a statement like the others
    for sql, params in writes[1:]:
        batched.con.execute(sql, params)
    assert dist_of(batched) == {}
    batched.con.execute("COMMIT")
    for sql, params in writes:
        single.con.execute(sql, params)
    assert dist_of(batched) == dist_of(single)
    assert dist_of(batched)[150] == pytest.approx(0.5 + 1 + 4 + sum(1.0 + i % 3 for i in range(3, 150)))


@pytest.mark.parametrize("held", ["autocommit", "in-transaction", "statements-in-transaction"])
def test_rows_the_engine_refuses_in_a_batch_are_refused_alone_and_the_rest_kept(held):
    # A chain of 30 edges closes into far more tuples than the limit: the first rows fit, the later
    # ones are refused one by one, each recorded, as they are when each row is its own statement.
    batched, single = boolean_model("refused_b"), boolean_model("refused_s")
    chain = [(i, i + 1) for i in range(30)]
    for m in (batched, single):
        m.con._con.execute("SET GLOBAL vesk_fivm_max_rows = 120")
    with pytest.warns(RuntimeWarning, match="vesk_fivm_max_rows"):
        if held != "autocommit":
            batched.con.execute("BEGIN")
        if held == "statements-in-transaction":
            for row in chain:
                batched.con.execute("INSERT INTO edges VALUES (?, ?)", list(row))
        else:
            batched.con.execute("INSERT INTO edges VALUES " + ", ".join(map(str, chain)))
        if held != "autocommit":
            batched.con.execute("COMMIT")
    with pytest.warns(RuntimeWarning, match="vesk_fivm_max_rows"):
        for row in chain:
            single.con.execute("INSERT INTO edges VALUES (?, ?)", list(row))
    kept = reach_of(batched)
    assert kept == reach_of(single) and 0 < len(kept) < len(closure(chain))
    assert len(batched.fivm_propagation_failures) == len(single.fivm_propagation_failures) > 0
