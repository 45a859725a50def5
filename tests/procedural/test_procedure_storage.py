"""Where a relation lives for procedure statements, how a consequence splits, and the statement
texts over that storage (the physical records and the SQL are read back exactly)."""

import types

import pytest

from kelvo_duckdb import ForeignKey, JoinTable, Relationship
from kelvo_duckdb import types as T
from kelvo_duckdb.compiler import procedural_dml as D


@pytest.fixture
def g(model):
    node = model.Concept("Node", identify_by={"id": T.Integer})
    graph = model.Concept("Graph", identify_by={"gid": T.Integer})
    return types.SimpleNamespace(
        model=model, node=node, graph=graph,
        frontier=model.Relationship(f"{node} is in frontier"),
        label=model.Relationship(f"{node} has label {T.String:label}"),
        edge=model.Relationship(f"{node} links to {node:dst}"),
        cost=model.Relationship(f"{node} to {node:nbr} costs {T.Float:cost}"),
        dist=model.Property(f"{node} has {T.Integer:dist}"),
        rank=model.Property(f"{node} has {T.Integer:rank}", column_name="rank_col"),
        parent=model.Property(f"{node} has parent {node:parent}"),
        weight=model.Property(f"{node} to {node:peer} weighs {T.Float:weight}",
                              mapped_to=JoinTable("peers", "src", "dst")),
        owner=Relationship(model, f"{node} owned by {graph:owner}", mapped_to=ForeignKey("owner_gid"),
                           fk_on_source=True),
        holder=Relationship(model, f"{graph} holds {node:member}", mapped_to=ForeignKey("holder_gid")),
    )


@pytest.mark.parametrize("member, record", [
    ("frontier", {"kind": "flag_column", "table": "node", "pk_col": "id", "value_col": "is_in_frontier",
                  "is_boolean": True}),
    ("label", {"kind": "value_join_table", "table": "rel_node_label", "src_col": "source_id", "tgt_col": "label"}),
    ("edge", {"kind": "join_table", "table": "rel_node_dst_node", "src_col": "source_id", "tgt_col": "target_id"}),
    ("cost", {"kind": "weighted_join_table", "table": "rel_node_nbr_node", "src_col": "source_id",
              "tgt_col": "target_id", "value_col": "cost"}),
    ("dist", {"kind": "scalar_column", "table": "node", "pk_col": "id", "value_col": "dist"}),
    ("rank", {"kind": "scalar_column", "table": "node", "pk_col": "id", "value_col": "rank_col"}),
    ("parent", {"kind": "fk_column", "table": "node", "pk_col": "id", "value_col": "parent_id"}),
    ("weight", {"kind": "weighted_join_table", "table": "peers", "src_col": "src", "tgt_col": "dst",
                "value_col": "weight"}),
    ("owner", {"kind": "fk_column", "table": "node", "pk_col": "id", "value_col": "owner_gid"}),
    # the key column sits on the target's table: the row written is the target's
    ("holder", {"kind": "fk_column", "table": "node", "pk_col": "id", "value_col": "holder_gid",
                "fk_on_target": True}),
])
def test_physical_records(g, member, record):
    found = D.resolve_relation_physical(getattr(g, member), g.model)
    assert found == record and list(found) == list(record)


def test_refused_relations(g):
    ternary = g.model.Property(f"{g.node} at {g.graph:where} in {g.node:other}")
    with pytest.raises(ValueError, match=r"^Ternary \(edge-table\) Property 'where' is not yet supported"):
        D.resolve_relation_physical(ternary, g.model)
    with pytest.raises(ValueError, match=r"^Unsupported relation type for procedural DML: PropertyReference$"):
        D.resolve_relation_physical(g.node.dist, g.model)


def test_consequences_split_into_relation_source_and_value(g):
    a, b = g.node.ref(), g.node.ref()
    assert D.extract_consequence(g.edge(a, b)) == (g.edge, a, b)
    rel, src, (tgt, value) = D.extract_consequence(g.cost(a, b, 2.5))
    assert (rel, src, tgt, value) == (g.cost, a, b, 2.5)
    rel, src, value = D.extract_consequence(a.dist(7))
    assert (rel, src, value) == (g.dist, a, 7)
    # a pair on a member that is not weighted stays the value
    assert D.extract_consequence(a.dist((1, 2)))[2] == (1, 2)


@pytest.mark.parametrize("make, message", [
    (lambda g: g.frontier(g.node), r"^Unsupported arity 1 for relationship consequence 'is_in_frontier' in the "
                                   r"procedural DML layer -- flag/scalar relations need an explicit value"),
    (lambda g: g.edge(g.node, g.node, 3), r"^Unsupported arity 3 for relationship consequence 'dst'"),
    (lambda g: g.dist(g.node, 5), r"^Bare \(concept-less\) Property calls must be declared inside a `with "
                                  r"model.procedure\(...\) as p:` block"),
    (lambda g: g.node.dist == 4, r"^Unsupported consequence type for procedural DML: Expression$"),
])
def test_refused_consequences(g, make, message):
    with pytest.raises(ValueError, match=message):
        D.extract_consequence(make(g))


SCALAR = {"kind": "scalar_column", "table": "node", "pk_col": "id", "value_col": "dist"}
FLAG = {"kind": "flag_column", "table": "node", "pk_col": "id", "value_col": "on", "is_boolean": True}
ON_TARGET = {"kind": "fk_column", "table": "node", "pk_col": "id", "value_col": "holder_gid", "fk_on_target": True}
BRIDGE = {"kind": "join_table", "table": "e", "src_col": "s", "tgt_col": "t"}
WEIGHTED = {"kind": "weighted_join_table", "table": "w", "src_col": "s", "tgt_col": "t", "value_col": "v"}
M = '"__wendle_src_7"'


@pytest.mark.parametrize("phys, statements", [
    (SCALAR, ['UPDATE "node" SET "dist" = NULL;',
              f'UPDATE "node" SET "dist" = __src.c1 FROM {M} AS __src WHERE "node"."id" = __src.c0;']),
    (FLAG, ['UPDATE "node" SET "on" = FALSE;',
            f'UPDATE "node" SET "on" = __src.c1 FROM {M} AS __src WHERE "node"."id" = __src.c0;']),
    (dict(FLAG, is_boolean=False), ['UPDATE "node" SET "on" = NULL;',
                                    f'UPDATE "node" SET "on" = __src.c1 FROM {M} AS __src WHERE "node"."id" = '
                                    f'__src.c0;']),
    (ON_TARGET, ['UPDATE "node" SET "holder_gid" = NULL;',
                 f'UPDATE "node" SET "holder_gid" = __src.c0 FROM {M} AS __src WHERE "node"."id" = __src.c1;']),
    (BRIDGE, ['DELETE FROM "e";', f'INSERT INTO "e" ("s", "t") SELECT DISTINCT c0, c1 FROM {M};']),
    (WEIGHTED, ['DELETE FROM "w";', f'INSERT INTO "w" ("s", "t", "v") SELECT DISTINCT c0, c1, c2 FROM {M};']),
], ids=["scalar", "boolean-flag", "other-flag", "fk-on-target", "bridge", "weighted"])
def test_assign_and_empty_texts(phys, statements):
    assert D.build_assign_sql(phys, "CREATE;", "__wendle_src_7") == ["CREATE;"] + statements
    assert D.build_empty_sql(phys, None) == statements[:1]
    assert D._clear_default_literal(phys) == ("FALSE" if phys.get("is_boolean") else "NULL")


def test_upsert_texts(model):
    model.con.execute("CREATE TABLE e (s INTEGER, t INTEGER, PRIMARY KEY (s, t))")
    model.con.execute("CREATE TABLE w (s INTEGER, t INTEGER, v DOUBLE, UNIQUE (s, t))")
    # a column is merged whatever the arity
    assert D.build_upsert_sql(SCALAR, "C;", "__wendle_src_7", 5, model) == [
        "C;", f'UPDATE "node" SET "dist" = __src.c1 FROM {M} AS __src WHERE "node"."id" = __src.c0;']
    assert D.build_upsert_sql(BRIDGE, "C;", "__wendle_src_7", 0, model) == [
        "C;", f'INSERT INTO "e" ("s", "t") SELECT DISTINCT c0, c1 FROM {M} ON CONFLICT ("s", "t") DO NOTHING;']
    assert D.build_upsert_sql(WEIGHTED, "C;", "__wendle_src_7", 2, model) == [
        "C;", f'INSERT INTO "w" ("s", "t", "v") SELECT DISTINCT c0, c1, c2 FROM {M} ON CONFLICT ("s", "t") DO UPDATE '
              'SET "v" = EXCLUDED."v" WHERE "v" IS DISTINCT FROM EXCLUDED."v";']


def test_upsert_refusals(model):
    with pytest.raises(NotImplementedError, match=r"^Keyed \(arity>0\) upsert on a plain \(unweighted\) join table"):
        D.build_upsert_sql(BRIDGE, "C;", "m", 1, None)  # refused before any query: no model needed
    with pytest.raises(ValueError, match=r"^upsert on a weighted-binary relation \('w'\) must use with_arity\(2\) "
                                         r"\(keyed on its \(src, tgt\) pair\) -- got arity 1\.$"):
        D.build_upsert_sql(WEIGHTED, "C;", "m", 1, model)
    model.con.execute("CREATE TABLE w (s INTEGER, t INTEGER, v DOUBLE, UNIQUE (t, s))")
    model.con.execute("CREATE TABLE e (s INTEGER, t INTEGER, x INTEGER, PRIMARY KEY (s, t, x))")
    for phys, arity, table in [(WEIGHTED, 2, "w"), (BRIDGE, 0, "e")]:
        with pytest.raises(ValueError, match=r"^upsert\(with_arity=2\) on '" + table + r"' requires a UNIQUE/PRIMARY "
                                             r"KEY constraint on exactly the columns \['s', 't'\]; none was found\."):
            D.build_upsert_sql(phys, "C;", "m", arity, model)


def test_row_sources_are_numbered_across_models(g):
    from kelvo_duckdb.model import Model

    other = Model("other")
    try:
        n = other.Concept("N", identify_by={"id": T.Integer})
        other.Property(f"{n} has {T.Integer:v}")
        first = D.build_source_select(g.model, [], g.node.dist(1))
        second = D.build_source_select(other, [n.id == 1], n.v(2))
    finally:
        other.con.close()
    a, b = int(first[3].rsplit("_", 1)[1]), int(second[3].rsplit("_", 1)[1])
    assert b == a + 1 and first[3] == f"__wendle_src_{a}"
    rel, phys, create, name = second
    assert rel is n.v.prop_obj and phys["kind"] == "scalar_column"
    assert create.startswith(f'CREATE OR REPLACE TEMP TABLE "{name}" AS SELECT ') and create.endswith(";")
    assert ' AS "c0", 2 AS "c1" FROM ' in create


def test_unrelated_variables_combine_as_a_product(g):
    # the frontier of every node is set from the one graph: nothing relates the two
    _, _, create, _ = D.build_source_select(g.model, [g.graph.gid == 1], g.frontier(g.node, True))
    assert "CROSS JOIN" in create
