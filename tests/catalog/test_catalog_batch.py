
import duckdb
import pytest

from kelvo_duckdb import catalog_batch as cb
from kelvo_duckdb.proxy import ConnectionProxy
from standins import engine_catalog as catalog


class Recording:
    """A raw connection that records statements; `interrupt_at` raises KeyboardInterrupt on
    the statement with that number (counting from 1)."""

    def __init__(self, con, interrupt_at=None):
        self.con, self.statements, self.params, self.interrupt_at = con, [], [], interrupt_at

    def execute(self, sql, *params):
        self.statements.append(sql)
        self.params.append(params)
        if self.interrupt_at == len(self.statements):
            raise KeyboardInterrupt
        return self.con.execute(sql, *params)


class Holder:
    pass


def test_last_call_wins_in_place():
    b = cb.CatalogBatch()
    b.add("vesk_register_property", ("A", "x", "c1"))
    b.add("vesk_register_property", ("A", "y", "c"))
    b.add("vesk_register_property", ("A", "x", "c2", True))
    assert len(b) == 2 and bool(b)
    # the three-argument form is queued with its required flag absent
    assert list(b._rows["vesk_register_property"].values()) == [("A", "x", "c2", True), ("A", "y", "c", None)]
    assert not cb.CatalogBatch()


@pytest.mark.parametrize(
    "fn, params, exc, message",
    [
        ("vesk_register_fk", ("a", "b", "c"), ValueError, "vesk_register_fk takes 4 arguments, got 3"),
        ("vesk_register_property", ("a", "b"), ValueError, "vesk_register_property takes 3 to 4 arguments, got 2"),
        ("vesk_drop_everything", ("x",), KeyError, "vesk_drop_everything"),
    ],
)
def test_add_refuses_unknown_functions_and_wrong_arity(fn, params, exc, message):
    with pytest.raises(exc, match=message):
        cb.CatalogBatch().add(fn, params)


def test_flush_issues_phases_in_order_and_chunks(engine_con):
    rec = Recording(engine_con)
    b = cb.CatalogBatch()
    for i in range(2500):
        b.add("vesk_register_property", ("C", f"m{i}", f"c{i}"))
    b.add("vesk_register_concept", ("C", "c", "id", ""))
    b.add("vesk_register_relationship", ("C", "r", "D", "FK:d_id"))
    assert b.flush(rec) == []
    assert len(b) == 0
    assert rec.statements[0] == "SELECT vesk_register_concept(?, ?, ?, ?);"
    multi = [s for s in rec.statements if s.startswith("SELECT vesk_register_property(a0, a1, a2, a3) FROM (VALUES")]
    assert [s.count("(?, ?, ?, ?)") for s in multi] == [1000, 1000, 500]
    assert rec.statements[-1] == "SELECT vesk_register_relationship(?, ?, ?, ?);"
    assert len(catalog(engine_con)["concepts"]["C"]["properties"]) == 2500


def test_flush_of_an_empty_batch_issues_nothing(engine_con):
    rec = Recording(engine_con)
    assert cb.CatalogBatch().flush(rec) == [] and rec.statements == []


def test_bad_row_in_autocommit_is_retried_row_by_row(engine_con):
    b = cb.CatalogBatch()
    for i in range(5):
        b.add("vesk_register_relationship", ("A", f"m{i}", "B", "FK:ok" if i != 2 else "XX:bad"))
    failures = b.flush(Recording(engine_con))
    assert [(f[0], f[1]) for f in failures] == [("vesk_register_relationship", ("A", "m2", "B", "XX:bad"))]
    assert "invalid mapping string" in str(failures[0][2])
    assert sorted(catalog(engine_con)["concepts"]["A"]["relationships"]) == ["m0", "m1", "m3", "m4"]


def test_aborted_transaction_reports_every_row_with_the_chunk_error(engine_con):
    rec = Recording(engine_con)
    b = cb.CatalogBatch()
    for i in range(3):
        b.add("vesk_register_relationship", ("A", f"m{i}", "B", "FK:ok" if i else "XX:bad"))
    engine_con.execute("BEGIN")
    failures = b.flush(rec)
    engine_con.execute("ROLLBACK")
    assert len(failures) == 3 and len({str(f[2]) for f in failures}) == 1
    assert "SELECT 1" in rec.statements
    assert not any(s.startswith("SELECT vesk_register_relationship(?") for s in rec.statements)


def test_foreign_keys_are_judged_on_the_data(engine_con):
    engine_con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    engine_con.execute("CREATE TABLE child (id INTEGER, parent_id INTEGER NOT NULL)")
    engine_con.execute("CREATE TABLE loose (id INTEGER, parent_id INTEGER)")
    engine_con.execute("INSERT INTO parent VALUES (1), (2)")
    engine_con.execute("INSERT INTO child VALUES (1, 1), (2, 2)")
    engine_con.execute("INSERT INTO loose VALUES (1, 1), (2, 9), (3, 8), (4, NULL)")
    b = cb.CatalogBatch()
    b.add("vesk_register_fk", ("child", "parent_id", "parent", "id"))
    b.add("vesk_register_fk", ("loose", "parent_id", "parent", "id"))
    b.add("vesk_register_fk", ("missing", "x", "parent", "id"))
    failures = b.flush(engine_con)
    assert [f[1][0] for f in failures] == ["loose", "missing"]
    assert "does not reference" in str(failures[0][2]) and "2 orphan" in str(failures[0][2])
    fks = catalog(engine_con)["foreign_keys"]
    assert [(f["child_table"], f["child_not_null"]) for f in fks] == [("child", True)]


# (child column type, its values, parent table, parent key type, its values, what is registered):
# the type to read the child column as where it is another than the parent's, or None for a key
# not sent, whose child column read in the parent's place would not give the parent's key.
CHILD_TYPES = [
    ("INTEGER", "1, 2", "parent", "INTEGER", "1, 2", {}),
    ("VARCHAR", "'1', '2'", "parent", "INTEGER", "1, 2", {"read_as": "INTEGER"}),
    ("INTEGER", "1, 2", "parent", "BIGINT", "1, 2", {"read_as": "BIGINT"}),
    ("BIGINT", "1, 2", "parent", "INTEGER", "1, 2", {"read_as": "INTEGER"}),
    ("DOUBLE", "1.0, 2.0", "parent", "BIGINT", "1, 2", {"read_as": "BIGINT"}),
    ("DATE", "DATE '2026-01-02'", "parent", "TIMESTAMP", "TIMESTAMP '2026-01-02'", {"read_as": "TIMESTAMP"}),
    ("VARCHAR", "'1', '2'", 'q"uote', "INTEGER", "1, 2", {"read_as": "INTEGER"}),
    ("INTEGER", "1, 2", "parent", "VARCHAR", "'1', '2'", {"read_as": "VARCHAR"}),
    ("INTEGER", "1, 2", "parent", "VARCHAR", "'01', '2'", None),
    ("INTEGER", "1, 2", "parent", "DECIMAL(10, 2)", "1, 2", {"read_as": "DECIMAL(10,2)"}),
]


@pytest.mark.parametrize("child_type, child_values, parent, parent_type, parent_values, sent", CHILD_TYPES)
def test_a_child_column_of_another_type_than_its_parent_is_read_as_the_parents(
        engine_con, child_type, child_values, parent, parent_type, parent_values, sent):
    """The child holds the parent's values only as the join converts them: a read of it in the
    parent key's place converts it to the parent's type, and where that would not give the
    parent's own key the key is not sent."""
    quoted = '"' + parent.replace('"', '""') + '"'
    engine_con.execute(f"CREATE TABLE {quoted} (id {parent_type} PRIMARY KEY)")
    engine_con.execute(f"CREATE TABLE child (parent_id {child_type} NOT NULL)")
    engine_con.execute(f"INSERT INTO {quoted} SELECT unnest([{parent_values}])")
    engine_con.execute(f"INSERT INTO child SELECT unnest([{child_values}])")
    engine_con.execute("CREATE TABLE other (parent_id INTEGER NOT NULL)")
    for alone in (True, False):
        b = cb.CatalogBatch()
        b.add("vesk_register_fk", ("child", "parent_id", parent, "id"))
        if not alone:
            b.add("vesk_register_fk", ("other", "parent_id", parent, "id"))
        assert b.flush(engine_con) == []
        fks = {f["child_table"]: {k: v for k, v in f.items() if k == "read_as"}
               for f in catalog(engine_con)["foreign_keys"]}
        assert fks.get("child") == sent
        assert ("other" in fks) is not alone


def test_a_type_to_read_a_key_as_is_a_plain_type_name(engine_con):
    with pytest.raises(duckdb.Error, match="invalid type to read foreign key"):
        engine_con.execute("SELECT vesk_register_fk('c', 'x', 'p', 'id', 0, true, 'INTEGER); DROP TABLE p; --')")
    engine_con.execute("SELECT vesk_register_fk('c', 'x', 'p', 'id', 0, true)")
    assert catalog(engine_con)["foreign_keys"] == [
        {"child_table": "c", "child_column": "x", "parent_table": "p", "parent_column": "id", "child_not_null": True}]


def test_queue_issues_at_once_on_a_raw_connection_and_defers_otherwise(engine_con):
    m = Holder()
    m.con = engine_con
    cb.queue(m, "vesk_register_concept", ("Now", "now", "id", ""))
    assert "Now" in catalog(engine_con)["concepts"] and not hasattr(m, "_pending_catalog_batch")

    lonely = Holder()
    cb.queue(lonely, "vesk_register_concept", ("Later", "later", "id", ""))
    assert len(lonely._pending_catalog_batch) == 1

    proxied = Holder()
    proxied.con = ConnectionProxy(engine_con, proxied)
    cb.queue(proxied, "vesk_register_concept", ("Deferred", "d", "id", ""))
    assert "Deferred" not in catalog(engine_con)["concepts"]
    proxied.con.execute("SELECT 1")
    assert "Deferred" in catalog(engine_con)["concepts"]


def test_a_flush_records_every_refused_row(engine_con):
    m = Holder()
    m.con = ConnectionProxy(engine_con, m)
    cb.queue(m, "vesk_register_relationship", ("A", "bad", "B", "XX:bad"))
    cb.queue(m, "vesk_register_relationship", ("A", "good", "B", "FK:ok"))
    cb.queue(m, "vesk_register_fk", ("missing", "x", "parent", "id"))
    m.con.execute("SELECT 1")
    [(statement, error)] = m._quiet_failures  # the refused key is kept for the retry instead
    assert statement == "vesk_register_relationship('A', 'bad', 'B', 'XX:bad')" and "invalid mapping string" in error
    assert [e["params"] for e in m._fk_registration_failures] == [("missing", "x", "parent", "id")]
    assert list(catalog(engine_con)["concepts"]["A"]["relationships"]) == ["good"]


def test_an_error_escaping_a_flush_is_recorded_and_the_rows_are_gone(engine_con):
    m = Holder()
    m._fk_registration_failures = [{"not params": 1}]  # what the record of refused keys must not be
    m._pending_catalog_batch = cb.CatalogBatch()
    m._pending_catalog_batch.add("vesk_register_fk", ("missing", "x", "parent", "id"))
    cb.drain(m, engine_con)
    assert m._quiet_failures == [("flush of the queued registrations", "'params'")]
    assert not hasattr(m, "_pending_catalog_batch")


def test_report_failures_records_each_refused_key_once():
    m = Holder()
    failures = [
        ("vesk_register_fk", ("c", "x", "p", "id"), RuntimeError("first")),
        ("vesk_register_property", ("A", "b", "c"), RuntimeError("ignored")),
        ("vesk_register_fk", ("c", "x", "p", "id"), RuntimeError("second")),
    ]
    assert cb.report_failures(failures, m) is failures
    assert m._fk_registration_failures == [{"params": ("c", "x", "p", "id"), "error": "first"}]
    cb.report_failures(failures, m)
    assert len(m._fk_registration_failures) == 1
    assert cb.report_failures(failures) is failures


def test_interrupted_drain_requeues_the_rest_and_a_fresh_batch_wins(engine_con):
    m = Holder()
    b = cb.CatalogBatch()
    b.add("vesk_register_concept", ("A", "a", "id", ""))
    b.add("vesk_register_property", ("A", "x", "old"))
    b.add("vesk_register_property", ("A", "y", "kept"))
    m._pending_catalog_batch = b
    with pytest.raises(KeyboardInterrupt):
        cb.drain(m, Recording(engine_con, interrupt_at=2))
    left = m._pending_catalog_batch
    assert left is b and list(left._rows["vesk_register_property"]) == [("A", "x"), ("A", "y")]
    assert "A" in catalog(engine_con)["concepts"]

    fresh = cb.CatalogBatch()
    fresh.add("vesk_register_property", ("A", "x", "new"))
    m._pending_catalog_batch = fresh
    cb._requeue_unissued(m, left)
    assert list(m._pending_catalog_batch._rows["vesk_register_property"].values()) == [
        ("A", "x", "new", None), ("A", "y", "kept", None)]
    cb.drain(m, engine_con)
    assert not hasattr(m, "_pending_catalog_batch")
    props = catalog(engine_con)["concepts"]["A"]["properties"]
    assert [(p["member"], p["column"]) for p in props] == [("x", "new"), ("y", "kept")]


def test_a_batch_queued_without_a_connection_is_drained_into_the_next_one(engine_con):
    from kelvo_duckdb.model import Model

    m = Model("no_connection_yet")
    first = m.con
    m.con = None
    cb.queue(m, "vesk_register_concept", ("Zed", "zed", "id", ""))
    m.con = engine_con
    assert "Zed" in catalog(engine_con)["concepts"]
    first.close()


def test_recorded_keys_given_as_lists_are_kept_and_retried_as_tuples(engine_con):
    from kelvo_duckdb.compiler import catalog_sync as cs

    m = Holder()
    cb.report_failures([("vesk_register_fk", ["c", "x", "p", "id"], RuntimeError("c.x does not reference p"))], m)
    assert m._fk_registration_failures == [{"params": ("c", "x", "p", "id"), "error": "c.x does not reference p"}]
    m.con = engine_con
    m._fk_registration_failures = [{"params": ["c", "x", "p", "id"], "error": "c.x does not reference p"}]
    cs._retry_recorded_fk_failures(m)  # the tables do not exist: still refused, kept, and no crash
    assert [e["params"] for e in m._fk_registration_failures] == [("c", "x", "p", "id")]


def test_foreign_keys_go_several_to_a_statement_and_a_refused_one_alone(engine_con):
    engine_con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    for i in range(30):
        engine_con.execute(f"CREATE TABLE c{i} (pid INTEGER)")
    engine_con.execute("INSERT INTO c7 VALUES (99)")  # an orphan: that key is refused
    rec = Recording(engine_con)
    b = cb.CatalogBatch()
    for i in range(30):
        b.add("vesk_register_fk", (f"c{i}", "pid", "parent", "id"))
    failures = b.flush(rec)
    assert [f[1] for f in failures] == [("c7", "pid", "parent", "id")]
    assert "does not reference" in str(failures[0][2])
    calls = [s.count("vesk_register_fk(") for s in rec.statements if "vesk_register_fk" in s]
    # judged 25 and 5 at a time; the orphan's key is never sent, the other 24 and 5 go together
    assert calls == [24, 5]
    sent = [p for s, p in zip(rec.statements, rec.params) if "vesk_register_fk" in s]
    assert not any("c7" in params[0] for params in sent)
    fks = catalog(engine_con)["foreign_keys"]
    assert sorted(f["child_table"] for f in fks) == sorted(f"c{i}" for i in range(30) if i != 7)


@pytest.mark.parametrize("child", ["order", "Mixed Case", "a.b", 'q"uote'])
def test_foreign_keys_over_awkward_table_names_are_judged(engine_con, child):
    quoted = '"' + child.replace('"', '""') + '"'
    engine_con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    engine_con.execute(f"CREATE TABLE {quoted} (parent_id INTEGER NOT NULL)")
    b = cb.CatalogBatch()
    b.add("vesk_register_fk", (child, "parent_id", "parent", "id"))
    assert b.flush(engine_con) == []
    fks = catalog(engine_con)["foreign_keys"]
    assert [(f["child_table"], f["child_not_null"]) for f in fks] == [(child, True)]
