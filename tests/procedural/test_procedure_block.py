"""The procedure block: its scope, the declarations local to it, the hidden one-row concept, and
each statement as one unit of work (refused or failed statements leave every table as it was)."""

import duckdb
import pytest

from kelvo_duckdb import JoinTable, fivm_bulk_load
from kelvo_duckdb import types as T


def rows(model, sql):
    return model.con.execute(sql).fetchall()


@pytest.fixture
def g(model):
    node = model.Concept("Node", identify_by={"id": T.Integer})
    edge = model.Relationship(f"{node} links to {node:dst}")
    model.Property(f"{node} has {T.Integer:dist}")
    model.where().define(*[node.new(id=i, dist=i * 10) for i in range(4)])
    model.where().define(*[edge(node.lookup(id=a), node.lookup(id=b)) for a, b in [(0, 1), (0, 2), (1, 3), (2, 3)]])
    return node, edge


def dists(model):
    return rows(model, "SELECT id, dist FROM node ORDER BY id")


BEFORE = [(0, 0), (1, 10), (2, 20), (3, 30)]


def test_an_output_admits_every_reference_to_its_member(model, g):
    node, _ = g
    n = node.ref()
    with model.procedure(node.dist) as p:
        p.assign(n.dist(n.id + 100), n.id < 2)
    assert dists(model) == [(0, 100), (1, 101), (2, None), (3, None)]


def test_a_relation_outside_the_scope_is_refused_before_anything_runs(model, g):
    node, edge = g
    with model.procedure() as p:
        with pytest.raises(ValueError, match=r"^Relation 'dist' is neither a procedure output \(pass it as a "
                                             r"model.procedure\(...\) argument\) nor declared inside the procedure"):
            p.assign(node.dist(1))
        with pytest.raises(ValueError, match=r"^Relation 'dst' is neither a procedure output"):
            p.empty(edge)
        local = model.Property(f"{node} has {T.Integer:seen}")
        p.assign(node.seen(node.id))
    assert dists(model) == BEFORE and rows(model, "SELECT count(*) FROM rel_node_dst_node") == [(4,)]
    assert rows(model, "SELECT id, seen FROM node ORDER BY id") == [(i, i) for i in range(4)]
    assert id(local) in p._local_ids


def test_the_declaration_entries_are_the_model_objects_own_while_the_block_is_open(model, g):
    node, _ = g
    cls_concept = type(model).Concept
    with pytest.raises(RuntimeError, match="boom"):
        with model.procedure() as p:
            assert {"Concept", "Property", "Relationship"} <= set(vars(model))
            assert type(model).Concept is cls_concept
            raise RuntimeError("boom")
    assert not {"Concept", "Property", "Relationship"} & set(vars(model))
    after = model.Property(f"{node} has {T.Integer:later}")
    assert id(after) not in p._local_ids


def test_nested_blocks_share_declarations_and_restore_in_turn(model, g):
    node, _ = g
    with model.procedure() as outer:
        with model.procedure() as inner:
            both = model.Property(f"{node} has {T.Integer:both}")
        assert model.Property == outer._wrap_property
        only_outer = model.Relationship(f"{node} is marked")
    assert id(both) in inner._local_ids and id(both) in outer._local_ids
    assert id(only_outer) in outer._local_ids and id(only_outer) not in inner._local_ids
    assert "Property" not in vars(model)


def test_library_declarations_go_through_the_block(model):
    with model.procedure() as p:
        class Color(model.Enum):
            RED = 1

    assert id(Color._concept) in p._local_ids


def test_concept_less_properties_live_on_one_hidden_row(model, g):
    with model.procedure() as p:
        it = model.Property(f"has {T.Integer:iter}")
        other = model.Property(f"has {T.String:note}")
        p.assign(it(it + 5))
    with model.procedure() as q:
        third = model.Property(f"has {T.Integer:more}")
    singleton = model._proc_singleton
    assert it.concept_ref is singleton and other.concept_ref is singleton and third.concept_ref is singleton
    assert singleton._concept_name == "_ProcSingleton" and id(singleton) in p._local_ids
    assert id(it.prop_obj) in p._local_ids and id(third.prop_obj) in q._local_ids
    # the value was NULL, so it stays NULL: the row is there, once
    assert rows(model, "SELECT id, iter, note, more FROM _procsingleton") == [(0, None, None, None)]


def test_raw_sql_and_an_empty_dispatch(model, g):
    with model.procedure() as p:
        p.raw_sql("UPDATE node SET dist = 1 WHERE id = 0")
        p.raw_sql(["UPDATE node SET dist = 2 WHERE id = 1", "UPDATE node SET dist = 3 WHERE id = 2"])
        model.datalog_dirty = False
        p._dispatch([])
        assert model.datalog_dirty
    assert dists(model) == [(0, 1), (1, 2), (2, 3), (3, 30)]


def test_empty_is_given_the_declared_member(model, g):
    node, edge = g
    with model.procedure(node.dist, edge) as p:
        with pytest.raises(ValueError, match=r"^Unsupported relation type for procedural DML: PropertyReference$"):
            p.empty(node.dist)
        p.empty(node.dist.prop_obj)
        p.empty(edge)
    assert dists(model) == [(i, None) for i in range(4)]
    assert rows(model, "SELECT count(*) FROM rel_node_dst_node") == [(0,)]


@pytest.mark.parametrize("statement, error, message", [
    # every source row of node 3 gives it another value: refused before the clearing UPDATE
    (lambda p, n, a, b, e: p.assign(b.dist(a.id), e(a, b)), ValueError,
     r"^the rows for 'dist' \(table 'node'\) give two different values to the entity with id = 3: each holds one "
     r"value"),
    (lambda p, n, a, b, e: p.with_arity(1).upsert(b.dist(a.id), e(a, b)), ValueError, r"two different values"),
    (lambda p, n, a, b, e: p.raw_sql(["UPDATE node SET dist = 99", "SELECT * FROM nowhere"]),
     duckdb.CatalogException, "nowhere"),
    (lambda p, n, a, b, e: p.with_arity(2).upsert(e(a, b), a.id == 0), NotImplementedError, "Keyed"),
], ids=["two-values-assign", "two-values-upsert", "failing-raw-sql-list", "arity"])
def test_a_refused_or_failing_statement_leaves_every_table(model, g, statement, error, message):
    node, edge = g
    a, b = node.ref(), node.ref()
    with model.procedure(node.dist, edge) as p:
        with pytest.raises(error, match=message):
            statement(p, node, a, b, edge)
    assert dists(model) == BEFORE and rows(model, "SELECT count(*) FROM rel_node_dst_node") == [(4,)]
    assert rows(model, "SELECT count(*) FROM duckdb_tables() WHERE temporary") == [(0,)]


def test_a_missing_conflict_key_refuses_the_upsert(model, g):
    node, _ = g
    weight = model.Property(f"{node} to {node:peer} weighs {T.Float:w}", mapped_to=JoinTable("peers", "src", "dst"))
    model.con.execute("DROP TABLE peers")
    model.con.execute("CREATE TABLE peers (src BIGINT, dst BIGINT, w DOUBLE, UNIQUE (dst, src))")
    model.con.execute("INSERT INTO peers VALUES (0, 1, 0.5)")
    a, b = node.ref(), node.ref()
    with model.procedure(weight) as p:
        with pytest.raises(ValueError, match=r"^upsert\(with_arity=2\) on 'peers' requires"):
            p.with_arity(2).upsert(a.w((b, 1.0)), a.id == 0, b.id == 2)
    assert rows(model, "SELECT * FROM peers") == [(0, 1, 0.5)]


def test_a_procedure_in_the_callers_transaction_goes_with_its_rollback(model, g):
    node, _ = g
    model.con.execute("BEGIN")
    with model.procedure(node.dist) as p:
        p.assign(node.dist(node.id))
        assert dists(model) == [(i, i) for i in range(4)]
    model.con.execute("ROLLBACK")
    assert dists(model) == BEFORE


def test_a_refusal_inside_the_callers_transaction_keeps_it_usable(model, g):
    node, edge = g
    a, b = node.ref(), node.ref()
    model.con.execute("BEGIN")
    with model.procedure(node.dist) as p:
        p.assign(node.dist(node.id + 1))
        with pytest.raises(ValueError, match="two different values"):
            p.assign(b.dist(a.id), edge(a, b))
    model.con.execute("COMMIT")
    assert dists(model) == [(i, i + 1) for i in range(4)]
    assert rows(model, "SELECT count(*) FROM duckdb_tables() WHERE temporary") == [(0,)]


def edges(model):
    return rows(model, "SELECT source_id, target_id FROM rel_node_dst_node ORDER BY ALL")


EDGES = [(0, 1), (0, 2), (1, 3), (2, 3)]


@pytest.mark.parametrize("statements, error, message", [
    # the case: a statement the binder refuses leaves the transaction usable, not the UPDATE
    (["UPDATE node SET dist = 5", "INSERT INTO no_such_table VALUES (1)"], duckdb.CatalogException,
     "no_such_table"),
    # keys that move (a new row id), rows deleted and appended, a bridge and a table wiped, one text
    (["UPDATE node SET id = id + 10, dist = 0 WHERE id < 2; DELETE FROM node WHERE id = 3",
      "INSERT INTO node VALUES (7, 70)", "TRUNCATE rel_node_dst_node",
      "INSERT OR REPLACE INTO node VALUES (2, 99)", "SELECT * FROM nowhere"], duckdb.CatalogException, "nowhere"),
    # a temporary table made and made again, then a refusal of the binder
    (["CREATE TEMP TABLE scratch AS SELECT 1 AS x", "CREATE OR REPLACE TEMP TABLE scratch AS SELECT 2 AS x",
      "UPDATE node SET dist = (SELECT max(x) FROM scratch)", "SELECT no_column FROM node"],
     duckdb.BinderException, "no_column"),
    # a statement nothing can be taken back of, before the end: refused, with what ran taken back
    (["DELETE FROM node WHERE id = 0", "ALTER TABLE node ADD COLUMN extra INT", "SELECT 1"], ValueError,
     r"^vesk: a procedure statement inside the caller's open transaction could not be taken back should a later "
     r"statement of the same unit fail: ALTER TABLE node ADD COLUMN extra INT\. .*Nothing of the unit was kept\.$"),
], ids=["binder-refusal", "moved-keys-and-wipes", "temp-tables", "cannot-be-taken-back"])
def test_a_failed_unit_leaves_nothing_in_the_callers_transaction(model, g, statements, error, message):
    node, edge = g
    model.con.execute("BEGIN")
    model.con.execute("UPDATE node SET dist = dist + 1 WHERE id = 3")  # the caller's own work stays
    with model.procedure(node.dist) as p:
        with pytest.raises(error, match=message):
            p.raw_sql(statements)
    assert rows(model, "SELECT count(*) FROM duckdb_tables() WHERE temporary") == [(0,)]
    model.con.execute("INSERT INTO rel_node_dst_node VALUES (3, 0)")  # still usable
    model.con.execute("COMMIT")
    assert dists(model) == BEFORE[:3] + [(3, 31)]
    assert edges(model) == sorted(EDGES + [(3, 0)])
    assert [r[0] for r in rows(model, "DESCRIBE node")] == ["id", "dist"]


def test_a_refusal_after_writes_of_a_loop_takes_the_iteration_back(model, g):
    node, edge = g
    a, b = node.ref(), node.ref()
    model.con.execute("BEGIN")
    with model.procedure(node.dist) as p:
        with pytest.raises(ValueError, match="two different values"):
            with p.loop():
                p.assign(node.dist(node.id + 1))  # written, then taken back
                p.assign(b.dist(a.id), edge(a, b))
                p.break_if(node.dist > 0)
    model.con.execute("COMMIT")
    assert dists(model) == BEFORE


def test_a_statement_that_aborts_the_transaction_says_so(model, g):
    node, _ = g
    model.con.execute("BEGIN")
    with model.procedure(node.dist) as p:
        with pytest.raises(RuntimeError, match="inside the caller's open transaction. The caller's transaction was "
                                               "aborted"):
            p.raw_sql(["UPDATE node SET dist = 5", "INSERT INTO node VALUES (0, 0)"])  # the key is taken
    model.con.execute("ROLLBACK")
    assert dists(model) == BEFORE


@pytest.mark.filterwarnings("ignore:vesk. F-IVM view.*already hold rows")  # seeded below
def test_a_failed_unit_keeps_the_views_over_its_tables(model, g):
    con = model.con
    con.execute("SELECT vesk_create_incremental_view_recursive('reach', 'src BIGINT, dst BIGINT', 'SELECT r.src, "
                "e.target_id FROM reach AS r JOIN rel_node_dst_node AS e ON r.dst = e.source_id', 'boolean')").fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', 'SELECT source_id, target_id FROM rel_node_dst_node')"
                ).fetchall()
    fivm_bulk_load(con, "reach", "rel_node_dst_node")
    con.execute("BEGIN")
    with model.procedure(g[0].dist) as p:
        with pytest.raises(duckdb.CatalogException):
            p.raw_sql(["DELETE FROM rel_node_dst_node WHERE source_id = 0",
                       "INSERT INTO rel_node_dst_node VALUES (3, 5)", "SELECT * FROM nowhere"])
    con.execute("INSERT INTO rel_node_dst_node VALUES (2, 1)")
    con.execute("COMMIT")
    pairs = set(edges(model))
    assert pairs == set(EDGES) | {(2, 1)}
    reach = set(pairs)
    while more := {(a, d) for a, b in reach for c, d in pairs if b == c} - reach:
        reach |= more
    assert set(con._con.execute("SELECT src, dst FROM vesk_fivm_view('reach')").fetchall()) == reach


def test_a_key_column_on_the_target_is_written_as_hand_written_sql_writes_it(model):
    from kelvo_duckdb import ForeignKey, Relationship

    node = model.Concept("Node", identify_by={"id": T.Integer})
    graph = model.Concept("Graph", identify_by={"gid": T.Integer})
    holds = Relationship(model, f"{graph} holds {node:member}", mapped_to=ForeignKey("holder_gid"))
    model.where().define(*[graph.new(gid=i) for i in (1, 2)], *[node.new(id=i) for i in range(5)])
    with model.procedure(holds) as p:
        p.assign(holds(graph, node), node.id >= graph.gid * 2 - 2, node.id < graph.gid * 2)
    got = rows(model, "SELECT id, holder_gid FROM node ORDER BY id")
    model.con.execute("UPDATE node SET holder_gid = NULL")
    model.con.execute("UPDATE node SET holder_gid = g.gid FROM graph g WHERE node.id >= g.gid * 2 - 2 AND "
                      "node.id < g.gid * 2")
    assert got == rows(model, "SELECT id, holder_gid FROM node ORDER BY id") == [
        (0, 1), (1, 1), (2, 2), (3, 2), (4, None)]
