"""Several threads on one connection, through one model or two: a DuckDB connection keeps one
pending result, so a statement and the fetches of its result are one unit under the connection's
statement lock. Every thread gets its own rows, nothing raises, and every write happens once."""

import json
import sys
import threading

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String

THREADS = 4
ROUNDS = 100


def run_threads(work, threads=THREADS):
    """Runs work(thread) on each thread, all released at once; returns what they raised. The
    interpreter switches threads far more often than it would, so a window between a statement and
    its fetch is found in a few hundred statements rather than by luck."""
    start = threading.Barrier(threads)
    raised = []

    def body(i):
        start.wait()
        try:
            work(i)
        except BaseException as e:  # noqa: BLE001 - every failure is the finding
            raised.append(repr(e))

    pool = [threading.Thread(target=body, args=(i,)) for i in range(threads)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for t in pool:
            t.start()
        for t in pool:
            t.join(timeout=60)
    finally:
        sys.setswitchinterval(interval)
    assert not any(t.is_alive() for t in pool), "a thread never finished"
    return raised


@pytest.fixture(params=["one model", "two models on one connection"])
def models(request):
    first = Model("threads")
    second = first if request.param == "one model" else Model("second", connection=first.con._con)
    yield [first, second]
    first.con.close()


def test_exec_sql_from_threads_gets_its_own_rows_and_writes_once(models):
    models[0].con.execute("CREATE TABLE hits (thread INTEGER, round INTEGER)")
    wrong = []

    def work(i):
        model = models[i % 2]
        for r in range(ROUNDS):
            got = json.loads(model.exec_sql(f"SELECT {i} AS thread, {r} AS round", raise_on_error=True))
            if got != [{"thread": i, "round": r}]:
                wrong.append((i, r, got))
            model.exec_sql(f"INSERT INTO hits VALUES ({i}, {r})", raise_on_error=True)

    assert run_threads(work) == [] and wrong == []
    counts = models[0].con.execute("SELECT thread, count(*), count(DISTINCT round) FROM hits GROUP BY ALL ORDER BY 1")
    assert counts.fetchall() == [(i, ROUNDS, ROUNDS) for i in range(THREADS)]


def test_declarations_from_threads_are_whole(models):
    per_thread = 12

    def work(i):
        model = models[i % 2]
        for k in range(per_thread):
            c = model.Concept(f"C{i}_{k}", identify_by={"id": Integer})
            model.Property(f"{c} has {String:label}")
            model.Property(f"{c} has {Integer:size}")
            # every thread also asks for one shared concept: they all get the same one
            shared = model.Concept("Shared", identify_by={"sid": Integer})
            model.Property(f"{shared} has {String:t{i}_{k}}")

    assert run_threads(work) == []
    model = models[0]
    for i in range(THREADS):
        owner = models[i % 2]
        for k in range(per_thread):
            c = owner._concepts[f"C{i}_{k}"]
            assert set(c.properties) == {"id", "label", "size"}
            described = [r[0] for r in model.con.execute(f"DESCRIBE c{i}_{k}").fetchall()]
            assert described == ["id", "label", "size"]
    shared_columns = {r[0] for r in model.con.execute("DESCRIBE shared").fetchall()}
    assert shared_columns == {"sid"} | {f"t{i}_{k}" for i in range(THREADS) for k in range(per_thread)}
    for owner in {id(m): m for m in models}.values():
        assert len(set(owner._concepts["Shared"].properties)) == 1 + sum(
            per_thread for i in range(THREADS) if models[i % 2] is owner)


def test_declarations_over_existing_tables_read_their_own_columns(models):
    per_thread = 15
    for i in range(THREADS):
        for k in range(per_thread):
            models[0].con.execute(f"CREATE TABLE old_{i}_{k} (key_{i} INTEGER PRIMARY KEY, note_{k} VARCHAR)")

    def work(i):
        model = models[i % 2]
        for k in range(per_thread):
            c = model.Concept(f"Old{i}_{k}", table_name=f"old_{i}_{k}", identify_by={f"key_{i}": Integer})
            model.Property(f"{c} has {String:note_{k}}")

    assert run_threads(work) == []
    for i in range(THREADS):
        for k in range(per_thread):
            c = models[i % 2]._concepts[f"Old{i}_{k}"]
            assert c._table_pre_existed and set(c.properties) == {f"key_{i}", f"note_{k}"}
