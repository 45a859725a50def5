"""Threads on one model: each thread's statements run in a session of its own (the raw connection
for the thread that made the model, a cursor for every other), so no thread fetches another's rows
or the rows of the library's reads for it; one explicit transaction is open at a time, and the
statements of other threads are refused while it is."""

import contextlib
import random
import sys
import threading
import time
import warnings

import duckdb
import pandas
import pytest

from kelvo_duckdb import Float, Integer, Model, fivm_bulk_load
from kelvo_duckdb.proxy import ConnectionProxy

REFUSED = "another thread holds an open transaction on this model's connection"


@pytest.fixture(autouse=True)
def interleaving():
    """Threads switch after every few bytecodes, so the sequences a fault needs come up in a short run."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def run_threads(*bodies, here=None):
    """Runs each body on a thread of its own, and `here` on this one, and raises the first failure."""
    failures = []

    def guarded(body):
        try:
            body()
        except BaseException as e:  # noqa: BLE001 - handed back to the test below
            failures.append(e)

    threads = [threading.Thread(target=guarded, args=(b,)) for b in bodies]
    for t in threads:
        t.start()
    if here:
        guarded(here)
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    if failures:
        raise failures[0]


def closure(pairs):
    reach = set(pairs)
    while more := {(a, d) for a, b in reach for c, d in pairs if b == c} - reach:
        reach |= more
    return reach


def readers(m, done, wrong, count=2):
    """Bodies that read (42,) until `done` is set, recording every other answer."""
    def read():
        while not done.is_set():
            got = m.con.execute("SELECT 42").fetchall()
            if got != [(42,)]:
                wrong.append(got)
    return [read] * count


# -- a writer and a reader per kind of library upkeep ----------------------------------------------


def views_setup(m, table="e", a="a", b="b"):
    """The recursive view tc of the pairs in `table`, seeded from its rows."""
    if table == "e":
        m.con.execute("CREATE TABLE e (a BIGINT, b BIGINT)")
        m.con.execute("INSERT INTO e SELECT i, i + 1 FROM range(20) t(i)")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # over rows: seeded right away
        m.con.execute("SELECT vesk_create_incremental_view_recursive('tc', 'a BIGINT, b BIGINT', ?, 'boolean')",
                      [f"SELECT r.a, e.{b} FROM tc AS r JOIN {table} AS e ON r.b = e.{a}"]).fetchall()
    m.con.execute("SELECT vesk_add_incremental_view_rule('tc', ?)", [f"SELECT {a}, {b} FROM {table}"]).fetchall()
    fivm_bulk_load(m.con, "tc", table)


def views_step(m, i):
    # Each write reads the rows it changes first, and the engine hears of both.
    m.con.execute("UPDATE e SET b = ? WHERE a = ?", [i % 20 + 1 + (i * 7) % 5, i % 20])
    assert m.con.execute("SELECT count(*) FROM e").fetchall() == [(20,)]


def views_check(m, table="e", a="a", b="b"):
    rows = set(m.con.execute(f"SELECT {a}, {b} FROM {table}").fetchall())
    assert set(m.con.execute("SELECT a, b FROM vesk_fivm_view('tc')").fetchall()) == closure(rows)


def edges_setup(m):
    m.con.execute("CREATE TABLE follows (a VARCHAR, b VARCHAR)")


def edges_step(m, i):
    m.con.execute("INSERT INTO follows (a, b) VALUES (?, ?)", [f"p{i}", f"p{i + 1}"])


def edges_check(m):
    # Every insert was announced both ways round.
    assert m.con.execute("SELECT vesk_debug_edge_count('follows')").fetchall() == [(2 * 40,)]


def shop(m):
    order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{order} has {Float:amount}")
    m._threads_order = order
    return order


def requirements_setup(m):
    order = shop(m)
    m.require(order.amount > 0, name="positive")
    m.where().define(*[order.new(oid=i, amount=1.0) for i in range(3)])


def requirements_step(m, i):
    m.con.execute('INSERT INTO "order" VALUES (?, ?)', [100 + i, 2.0])
    order = m._threads_order
    assert len(m.where(order).select(order.oid).to_df()) == 4 + i  # checked before the read


def requirements_check(m):
    assert m.con.execute('SELECT count(*) FROM "order"').fetchall() == [(3 + 40,)]


def rules_setup(m, recursive=True):
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{node} links to {node:edge}")
    m.Relationship(f"{node} relates to {node:reach}")
    x, y, z = node.ref("x"), node.ref("y"), node.ref("z")
    m.where(x.edge(y)).define(x.reach(y))
    if recursive:
        m.where(x.reach(y), y.edge(z)).define(x.reach(z))
    m.con.execute("INSERT INTO node SELECT * FROM range(200)")
    m._threads_node = node


def edge_table(m):
    node = m._threads_node
    return node.properties["edge"].bridge_for("Node").table_name


def reach_pairs(m):
    node = m._threads_node
    a, b = node.ref("a"), node.ref("b")
    frame = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
    return {(int(s), int(t)) for s, t in zip(frame["s"], frame["t"])}


def rules_step(m, i):
    if i >= 12:
        return  # each step settles the rules again: a few show the fault
    m.con.execute(f"INSERT INTO {edge_table(m)} VALUES (?, ?)", [i, i + 1])
    assert reach_pairs(m) == closure({(k, k + 1) for k in range(i + 1)})


def rules_check(m):
    assert reach_pairs(m) == closure({(k, k + 1) for k in range(12)})


def catalog_setup(m):
    pass


def catalog_step(m, i):
    if i >= 15:
        return
    c = m.Concept(f"Kind{i}", identify_by={"kid": Integer})
    m.where().define(c.new(kid=i))
    assert m.where(c).select(c.kid).to_df()["kid"].tolist() == [i]  # registered, then resynced


def catalog_check(m):
    concepts = m.con.execute("SELECT vesk_catalog_json()").fetchone()[0]
    assert all(f'"Kind{i}"' in concepts for i in range(15))


UPKEEP = {
    "views": (views_setup, views_step, views_check),
    "edge-mirroring": (edges_setup, edges_step, edges_check),
    "requirements": (requirements_setup, requirements_step, requirements_check),
    "rules": (rules_setup, rules_step, rules_check),
    "catalog-sync": (catalog_setup, catalog_step, catalog_check),
}


@pytest.mark.parametrize("kind", UPKEEP)
def test_a_reader_never_takes_the_rows_of_a_writers_upkeep(kind):
    setup, step, check = UPKEEP[kind]
    m = Model("threads")
    setup(m)
    done, wrong = threading.Event(), []

    def write():
        try:
            for i in range(40):
                step(m, i)
        finally:
            done.set()

    run_threads(write, *readers(m, done, wrong))
    assert wrong == []
    check(m)
    m.con.close()


@pytest.mark.parametrize("fetch", [lambda res, con: res.fetchall(), lambda res, con: con.fetchall()],
                         ids=["result", "connection"])
def test_each_thread_fetches_the_result_of_its_own_statement(fetch):
    m = Model("threads")
    executed, fetched = threading.Barrier(2), threading.Barrier(2)
    got = {1: [], 2: []}

    def body(n):
        for k in range(10):
            result = m.con.execute("SELECT ?", [n * 100 + k])
            executed.wait(10)  # both statements ran before either result is read
            got[n].append(fetch(result, m.con))
            fetched.wait(10)

    run_threads(lambda: body(1), here=lambda: body(2))
    assert got == {n: [[(n * 100 + k,)] for k in range(10)] for n in (1, 2)}
    m.con.close()


@pytest.mark.parametrize("runner_is_main", [True, False], ids=["main-runs", "worker-runs"])
def test_an_interrupt_from_any_thread_stops_the_models_statement(runner_is_main):
    m = Model("threads")
    started, done, outcome = threading.Event(), threading.Event(), {}

    def runner():
        started.set()
        try:
            m.con.execute("SELECT count(*) FROM range(10000000000) a WHERE a.range * 7 % 13 = 5").fetchall()
            outcome["error"] = None
        except Exception as e:  # noqa: BLE001  (checked below)
            outcome["error"] = e
        done.set()

    def interrupter():
        started.wait(10)
        # an interrupt that lands before the statement starts is forgotten: ask until it ends
        while not done.wait(0.05):
            m.con.interrupt()

    if runner_is_main:
        run_threads(interrupter, here=runner)
    else:
        run_threads(runner, here=interrupter)
    assert isinstance(outcome["error"], (duckdb.InterruptException, RuntimeError))
    assert m.con.execute("SELECT 42").fetchall() == [(42,)]
    m.con.close()


@pytest.mark.parametrize("registrar_is_main", [True, False], ids=["main-registers", "worker-registers"])
def test_a_frame_one_thread_registers_is_read_by_every_thread(registrar_is_main):
    m = Model("threads")
    got = {}

    def registrar():
        m.con.register("xs", pandas.DataFrame({"x": [1, 2, 3]}))
        m.con.register("ys", pandas.DataFrame({"y": [5]}))
        m.con.unregister("ys")

    def reader():
        got["sum"] = m.con.execute("SELECT sum(x) FROM xs").fetchall()
        with pytest.raises(duckdb.CatalogException, match="ys"):
            m.con.execute("SELECT * FROM ys")

    if registrar_is_main:
        registrar()
        run_threads(reader)
    else:
        run_threads(registrar)
        reader()
    assert got == {"sum": [(6,)]}
    m.con.close()


# -- transactions on two threads -------------------------------------------------------------------


@pytest.mark.parametrize("holder_is_main", [True, False], ids=["main-holds", "worker-holds"])
def test_a_transaction_holds_its_threads_writes_only(holder_is_main):
    m = Model("threads")
    m.con.execute("CREATE TABLE t (who VARCHAR)")
    began, tried = threading.Event(), threading.Event()
    seen = {}

    def holder():
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO t VALUES ('a')")
        began.set()
        assert tried.wait(10)
        seen["inside"] = m.con.execute("SELECT who FROM t").fetchall()
        m.con.execute("ROLLBACK")

    def other():
        assert began.wait(10)
        for sql in ("INSERT INTO t VALUES ('b')", "BEGIN", "SELECT 1"):
            with pytest.raises(duckdb.TransactionException, match=REFUSED):
                m.con.execute(sql)
        with pytest.raises(duckdb.TransactionException, match=REFUSED):
            m.con.sql("SELECT 1")
        tried.set()
        while True:  # runs once the holder's transaction is over
            try:
                m.con.execute("INSERT INTO t VALUES ('b')")
                return
            except duckdb.TransactionException as e:
                assert REFUSED in str(e)

    if holder_is_main:
        run_threads(other, here=holder)
    else:
        run_threads(holder, here=other)
    assert seen == {"inside": [("a",)]}
    assert m.con.execute("SELECT who FROM t").fetchall() == [("b",)]
    # Neither thread is left inside a transaction.
    m.con.execute("BEGIN")
    m.con.execute("COMMIT")
    m.con.close()


def test_a_cursor_of_the_models_connection_keeps_the_upkeep_in_a_session_of_its_own():
    m = Model("threads")
    views_setup(m)
    cursor = m.con.cursor()
    assert isinstance(cursor, ConnectionProxy) and cursor.statement_lock() is m.con.statement_lock()
    cursor.execute("BEGIN")
    cursor.execute("UPDATE e SET b = 30 WHERE a = 3")
    cursor.execute("INSERT INTO e VALUES (30, 31)")
    before = set(m.con._con.execute("SELECT a, b FROM vesk_fivm_view('tc')").fetchall())
    with pytest.raises(duckdb.TransactionException, match=REFUSED):
        m.con.execute("SELECT 1")
    cursor.execute("COMMIT")
    views_check(m)
    assert (3, 30) not in before and (3, 31) in set(m.con.execute("SELECT a, b FROM vesk_fivm_view('tc')").fetchall())
    m.con.close()


# -- everything at once ----------------------------------------------------------------------------


@pytest.mark.sql_text_apart  # its reads race with writers: a second read may see other rows
def test_writers_in_transactions_readers_views_requirements_and_rules():
    """Four writers, three of ten of their units in explicit transactions (some rolled back, after
    writing a row the requirement refuses), two readers, beside a CPU-heavy thread: every view ends
    equal to its recomputation, every committed row is there and no other, no read saw a rolled-back
    row, and no statement failed but for the refusals beside another thread's transaction."""
    m = Model("threads")
    rules_setup(m, recursive=False)  # every write settles the rules again: one hop keeps that short
    views_setup(m, edge_table(m), "source_id", "target_id")  # over the rules' edges
    order = shop(m)
    m.require(order.amount > 0, name="positive")
    committed, failures = [], []
    done = threading.Event()

    def attempt(body):
        """Runs a unit, again while another thread's transaction refuses it."""
        while True:
            try:
                return body()
            except duckdb.TransactionException as e:
                if REFUSED not in str(e):
                    raise
                time.sleep(0.001)  # let the transaction's thread get on

    def writes(key, edge, amount, run=lambda statement: statement()):
        run(lambda: m.con.execute('INSERT INTO "order" VALUES (?, ?)', [key, amount]))
        run(lambda: m.con.execute(f"INSERT INTO {edge_table(m)} VALUES (?, ?)", list(edge)))

    def writer(w):
        rng = random.Random(w)
        for i in range(5):
            key, edge = w * 100 + i, (100 + w * 20 + i, 100 + w * 20 + i + 1)
            if rng.random() >= 0.3:
                writes(key, edge, 1.0 + i, attempt)  # each statement its own transaction
                committed.append((key, edge))
                continue
            keep = rng.random() < 0.6

            def unit():
                m.con.execute("BEGIN")
                try:
                    writes(key, edge, 1.0 + i if keep else -1.0)
                except BaseException:
                    m.con.execute("ROLLBACK")
                    raise
                m.con.execute("COMMIT" if keep else "ROLLBACK")
            attempt(unit)
            if keep:
                committed.append((key, edge))

    def reader():
        n = 0
        while not done.is_set():
            got = attempt(lambda: m.con.execute("SELECT 42").fetchall())
            if got != [(42,)]:
                failures.append(got)
            n += 1
            if n % 10 == 0:  # requirements checked, rules settled, on this thread's session
                attempt(lambda: m.where(order).select(order.oid).to_df())

    def busy():
        while not done.is_set():
            sum(i * i for i in range(2000))

    def writers():
        try:
            run_threads(*[(lambda w=w: writer(w)) for w in range(4)])
        finally:
            done.set()

    run_threads(writers, reader, reader, busy)
    assert failures == []
    assert sorted(r[0] for r in m.con.execute('SELECT oid FROM "order"').fetchall()) == sorted(
        k for k, _ in committed)
    edges = {e for _, e in committed}
    assert set(m.con.execute(f"SELECT * FROM {edge_table(m)}").fetchall()) == edges
    views_check(m, edge_table(m), "source_id", "target_id")
    assert reach_pairs(m) == edges
    m.con.close()
