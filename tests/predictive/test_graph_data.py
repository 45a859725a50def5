"""Graph reading (the edge query, identities, frames of relations) and graph data preparation over
a small model of people, the Knows edges between them and the companies they work at, checked
against SQL written here and the transformer's own transform."""
import numpy as np
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.expression import AliasedExpression
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.predictive import predictive_data as pdm

from graph_model import GRAPH_FIELDS, KNOWS, PEOPLE, WORKS_AT, Estimator, declare, edge_pairs_sql, transformer


@pytest.fixture
def world():
    m = kd.Model("graph_data")
    person, company, knows, graph = declare(m)
    yield m, person, company, knows, graph
    m.con.close()


def rows(m, sql):
    return sorted(m.con.execute(sql).fetchall())


# -- the edge query ----------------------------------------------------------------------------------


@pytest.mark.parametrize("undirected", [False, True])
def test_edge_query_rows_equal_hand_written_sql(world, undirected):
    m, *_, graph = world
    sql = pdm.get_edges_query(graph, undirected=undirected)
    got = m.con.execute(f"SELECT src, src_type, dst, dst_type, weight FROM ({sql})").fetchall()
    want = [(a, "Person", b, "Person", 1.0) for a, b in rows(m, edge_pairs_sql(undirected))]
    assert sorted(got) == want and len(got) == len(KNOWS) * (2 if undirected else 1)


def test_the_undirected_text_wraps_the_directed_one_twice(world):
    *_, graph = world
    base = pdm.get_edges_query(graph)
    pad = " " * 12
    assert pdm.get_edges_query(graph, True) == (
        f"\n{pad}SELECT src, src_type, dst, dst_type, weight FROM ({base})\n{pad}UNION ALL\n"
        f"{pad}SELECT dst, dst_type, src, src_type, weight FROM ({base})\n        ")


def test_a_graph_of_another_kind_is_refused_by_name(world):
    # Its fields are read as the Graph's own: an object that merely looks like one is not read.
    m, *_, graph = world
    look_alike = type("LookAlike", (), {name: getattr(graph, name) for name in (
        "model", "directed", "weighted", "_node_concept", "_edge_concept", "_edge_src_relationship",
        "_edge_dst_relationship", "_edge_weight_relationship")})()
    with pytest.raises(TypeError, match=r"^a graph network reads a Graph of the graph reasoner, not .*LookAlike"):
        pdm.get_edges_query(look_alike)
    assert "SELECT" in pdm.get_edges_query(graph)

def test_an_edge_concept_between_two_concepts_types_each_end(world):
    m, person, company, *_ = world
    job = m.Concept("Job", identify_by={"jid": T.Integer})
    job.who = m.Relationship(f"{job} has who {person}")
    job.where_ = m.Relationship(f"{job} has where_ {company}")
    job.pay = m.Property(f"{job} has pay {T.Float:pay}")
    m.define(job.new(jid=1, who=person.new(pid=1), where_=company.new(cid="acme"), pay=7.5))
    g = Graph(m, directed=True, weighted=True, node_concept=person, edge_concept=job, edge_src_relationship=job.who,
              edge_dst_relationship=job.where_, edge_weight_relationship=job.pay)
    assert m.con.execute(pdm.get_edges_query(g)).fetchall() == [(1, "Person", "acme", "Company", 7.5)]


@pytest.mark.parametrize("weighted, with_member, weights", [(False, True, [1.0, 1.0]), (True, True, [2.0, 4.0]),
                                                             (False, False, [1.0, 1.0])])
def test_the_builtin_edge_weight(weighted, with_member, weights):
    m = kd.Model("edges")
    g = Graph(m, directed=True, weighted=weighted or with_member)
    if not weighted:
        g.weighted = False
    for a, b, w in [("a", "b", 2.0), ("b", "c", 4.0)]:
        edge = g.Edge.new(src=g.Node.new(id=a), dst=g.Node.new(id=b), **({"weight": w} if with_member else {}))
        m.define(edge)
    got = m.con.execute(pdm.get_edges_query(g)).fetchall()
    assert sorted(got) == [(s, "Node", d, "Node", w) for (s, d), w in zip([("a", "b"), ("b", "c")], weights)]
    m.con.close()


# -- names and identities ----------------------------------------------------------------------------


def test_resolve_concept_name(world):
    m, person, company, knows, _ = world
    p = person.ref("p")
    cases = [(None, None), (person, "Person"), (person.age, "Person"), (p.age, "Person"), (p, "Person"),
             (person.works_at.prop_obj, "Person"), (m.select(company.ref().age), "Company"), (m.select(), None),
             (AliasedExpression("x", "y"), None), (3, None)]
    assert [pdm.resolve_concept_name(e) for e, _ in cases] == [want for _, want in cases]


class Boom:
    """Answers every attribute with an error that is not AttributeError."""

    def __getattr__(self, name):
        raise RuntimeError(name)


def test_resolve_concept_name_only_takes_attribute_errors_as_absent():
    with pytest.raises(RuntimeError, match="concept_ref"):
        pdm.resolve_concept_name(Boom())


def test_get_gnn_pk_column(world):
    m, person, *_ = world
    assert pdm.get_gnn_pk_column(person) == "pid"
    assert pdm.get_gnn_pk_column(m.Concept("Plain")) == "id"
    pair = m.Concept("Pair", identify_by={"a": T.Integer, "b": T.String})
    with pytest.raises(ValueError) as info:
        pdm.get_gnn_pk_column(pair)
    assert str(info.value) == (
        "Pair has a composite primary key (['a', 'b']) -- the GNN/predictive reasoner only supports a "
        "single-column primary key for a node concept today. Use a concept with a single-column identify_by, or "
        "add a synthetic single-column surrogate key, for GNN training/prediction.")


# -- frames ------------------------------------------------------------------------------------------


def test_get_df_by_kind_of_relation(world):
    m, person, company, _, graph = world
    est = Estimator(graph, transformer(person, company))
    ids = sorted(p[0] for p in PEOPLE)
    assert sorted(pdm.get_df(est, person).iloc[:, 0]) == ids
    whole = pdm.get_df(est, person.ref())
    assert sorted(whole.columns) == ["age", "pid", "score", "team"] and sorted(whole["pid"]) == ids
    ages = pdm.get_df(est, person.age)
    assert sorted(map(tuple, ages.values.tolist())) == sorted((p[0], p[1]) for p in PEOPLE)
    assert pdm.get_df(est, person.ref().age).values.tolist() == ages.values.tolist()
    links = pdm.get_df(est, person.works_at)
    assert sorted(map(tuple, links.values.tolist())) == sorted(WORKS_AT)
    query = m.select(person.ref("q").pid)
    assert sorted(pdm.get_df(est, query).iloc[:, 0]) == ids
    for other in (None, 3, kd.count(person.ref().pid)):
        frame = pdm.get_df(est, other)
        assert frame.shape == (0, 0)


def test_get_df_reads_a_value_bridge_by_its_own_columns(world):
    m, person, company, _, graph = world
    person.nick = m.Relationship(f"{person} has nick {T.String:nick}")
    mapping = person.nick.prop_obj.primitive_bridge_mapping()
    assert mapping and mapping.startswith("JV:")
    kind, table, key, value = mapping.split(":", 3)
    m.con.execute(f'INSERT INTO "{table}" ("{key}", "{value}") VALUES (1, \'bee\'), (2, \'cee\')')
    frame = pdm.get_df(Estimator(graph, transformer(person, company)), person.nick)
    assert list(frame.columns) == [key, value]
    assert sorted(map(tuple, frame.values.tolist())) == [(1, "bee"), (2, "cee")]


# -- graph data preparation --------------------------------------------------------------------------


def pairs_by_index(est, sql, m, src="Person", dst="Person"):
    a, b = est.node_to_idx[src], est.node_to_idx[dst]
    return sorted((a[s], b[d]) for s, d in m.con.execute(sql).fetchall())


@pytest.mark.parametrize("arrow", [True, False])
@pytest.mark.parametrize("directed", [True, False])
def test_prepare_fills_the_five_dictionaries(world, monkeypatch, arrow, directed):
    m, person, company, knows, graph = world
    graph.directed = directed
    if not arrow:
        monkeypatch.setattr(pdm, "pa", None)
    est = Estimator(graph, transformer(person, company), train_rel=person.age)
    assert pdm.prepare_gnn_data(est) is None
    assert list(est.node_to_idx) == ["Person", "Company"] == list(est.features_dict)
    for cname, table, key in (("Person", "person", "pid"), ("Company", "company", "cid")):
        to_idx, to_node = est.node_to_idx[cname], est.idx_to_node[cname]
        ids = [to_node[i] for i in range(len(to_node))]
        assert sorted(map(str, ids)) == sorted(str(r[0]) for r in m.con.execute(f"SELECT {key} FROM {table}").fetchall())
        # every id as read, then every id's text form
        assert list(to_idx) == ids + [str(i) for i in ids if not isinstance(i, str)]
        assert all(to_idx[i] == to_idx[str(i)] == n for n, i in enumerate(ids))
        assert all(est.id_to_concept[str(i)] == cname for i in ids)
        frame = m.con.execute(f"SELECT * FROM {table}").df().set_index(key).loc[ids].reset_index()
        np.testing.assert_allclose(est.features_dict[cname], est.property_transformer.transform(cname, frame))
    assert est.features_dict["Person"].shape == (len(PEOPLE), 3)
    assert list(est.edge_index_dict) == [("Person", "to", "Person"), ("Person", "works_at", "Company")]
    got = est.edge_index_dict[("Person", "to", "Person")]
    assert got == pairs_by_index(est, edge_pairs_sql(not directed), m)
    works = est.edge_index_dict[("Person", "works_at", "Company")]
    assert works == pairs_by_index(est, "SELECT * FROM rel_person_works_at_company", m, dst="Company")
    # lists of plain integer pairs, in index order
    assert type(got) is list and all(type(p) is tuple and type(i) is int for p in got + works for i in p)


def test_the_training_rows_alone_fit_the_predicted_type(world):
    m, person, company, _, graph = world
    est = Estimator(graph, transformer(person, company), train_rel=person.age)
    pdm.prepare_gnn_data(est)
    full = est.property_transformer.continuous_stats[("Person", "score")]
    m.con.execute("CREATE TABLE train_ids AS SELECT 1 AS pid UNION ALL SELECT 2")
    est.train_rel = type("Rel", (), {"to_df": lambda self: m.con.execute("SELECT * FROM train_ids").df(),
                                     "concept_ref": person})()
    pdm.prepare_gnn_data(est)
    stats = est.property_transformer.continuous_stats[("Person", "score")]
    assert stats != full and stats[0] == pytest.approx(np.mean([1.5, 0.0]))
    assert est.features_dict["Person"].shape[0] == len(PEOPLE)


def test_preparing_twice_gives_the_same_result(world):
    m, person, company, _, graph = world
    est = Estimator(graph, transformer(person, company), train_rel=person.age)
    pdm.prepare_gnn_data(est)
    first = {f: dict(getattr(est, f)) for f in GRAPH_FIELDS}
    dicts = [getattr(est, f) for f in GRAPH_FIELDS]
    pdm.prepare_gnn_data(est)
    assert [getattr(est, f) for f in GRAPH_FIELDS] == dicts and all(
        getattr(est, f) is d for f, d in zip(GRAPH_FIELDS, dicts))
    for f in GRAPH_FIELDS:
        if f == "features_dict":
            assert all(np.array_equal(first[f][k], est.features_dict[k]) for k in first[f])
        else:
            assert getattr(est, f) == first[f]


def test_a_failing_relationship_costs_only_its_edges(world, capsys):
    m, person, company, _, graph = world
    m.con.execute("DROP TABLE rel_person_works_at_company")
    est = Estimator(graph, transformer(person, company))
    pdm.prepare_gnn_data(est)
    lines = capsys.readouterr().out.splitlines()
    warnings = [ln for ln in lines if ln.startswith("WARNING")]
    assert len(warnings) == 1 and warnings[0].startswith("WARNING: failed to load relationship edges for works_at: ")
    assert list(est.edge_index_dict) == [("Person", "to", "Person")]


def test_a_composite_node_key_is_refused(world):
    m, person, company, _, graph = world
    pair = m.Concept("Pair", identify_by={"a": T.Integer, "b": T.String})
    pair.size = m.Property(f"{pair} has size {T.Integer:size}")
    tr = transformer(person, company)
    tr.continuous.append(pair.size)
    with pytest.raises(ValueError, match=r"^Pair has a composite primary key \(\['a', 'b'\]\) -- "):
        pdm.prepare_gnn_data(Estimator(graph, tr))


def test_generic_node_ends_take_the_type_holding_their_id():
    m = kd.Model("generic")
    person = m.Concept("Person", identify_by={"id": T.String})
    person.age = m.Property(f"{person} has age {T.Integer:age}")
    g = Graph(m, directed=True, weighted=False)
    for pid, age in [("p1", 3), ("p2", 4)]:
        m.define(person.new(id=pid, age=age))
    for a, b in [("p1", "p2"), ("p2", "ghost")]:
        m.define(g.Edge.new(src=g.Node.new(id=a), dst=g.Node.new(id=b)))
    from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
    est = Estimator(g, PropertyTransformer(continuous=[person.age]), train_rel=person.age)
    pdm.prepare_gnn_data(est)
    assert list(est.node_to_idx) == ["Person"]
    assert est.edge_index_dict == {("Person", "to", "Person"): [(0, 1)]}
    m.con.close()


@pytest.mark.parametrize("spread", [1, 10**12], ids=["compact identities", "sparse identities"])
@pytest.mark.parametrize("arrow", [True, False], ids=["arrow", "frames"])
def test_edges_map_alike_however_the_identities_lie(monkeypatch, spread, arrow):
    if not arrow:
        monkeypatch.setattr(pdm, "pa", None)
    m = kd.Model("identities")
    m.con.execute("CREATE TABLE person AS SELECT i * ? AS pid, i AS age FROM range(1, 41) t(i)", [spread])
    m.con.execute("CREATE TABLE link AS SELECT i AS lid, (i % 40 + 1) * ? AS a, ((i * 7) % 40 + 1) * ? AS b "
                  "FROM range(100) t(i) UNION ALL SELECT 100, 999, ?", [spread, spread, spread])  # an unknown end
    person = m.Concept("Person", table_name="person", identify_by={"pid": T.Integer})
    person.age = m.Property(f"{person} has age {T.Integer:age}")
    link = m.Concept("Link", table_name="link", identify_by={"lid": T.Integer})
    link.a = m.Property(f"{link} has a {person:a}", mapped_to=kd.ForeignKey("a"))
    link.b = m.Property(f"{link} has b {person:b}", mapped_to=kd.ForeignKey("b"))
    graph = Graph(m, directed=False, weighted=False, node_concept=person, edge_concept=link,
                  edge_src_relationship=link.a, edge_dst_relationship=link.b)
    from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    est = Estimator(graph, PropertyTransformer(continuous=[person.age]), train_rel=person.age)
    pdm.prepare_gnn_data(est)
    index = est.node_to_idx["Person"]
    pairs = m.con.execute("SELECT a, b FROM link WHERE lid < 100").fetchall()
    want = sorted([(index[a], index[b]) for a, b in pairs] + [(index[b], index[a]) for a, b in pairs])
    assert est.edge_index_dict[("Person", "to", "Person")] == want
    m.con.close()
