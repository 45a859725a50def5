"""Graph, its algorithm methods, the algorithm relationship and the node and edge proxies, and
queries that call the algorithms."""

import inspect
import json

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.expression import RelationshipCall
from kelvo_duckdb.reasoners.graph import Graph, GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy
from kelvo_duckdb.reasoners.graph import graph as graph_module
from kelvo_duckdb.relationship import Relationship, RelationshipName


def test_the_package_offers_its_four_names_everywhere():
    import kelvo_duckdb.reasoners.graph as package
    import kelvo_duckdb.semantics as facade
    assert package.__all__ == ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
    assert kd.Graph is Graph and facade.Graph is Graph
    assert facade.reasoners.graph.GraphAlgorithmRelationship is GraphAlgorithmRelationship
    assert GraphAlgorithmRelationship.__bases__ == (Relationship,)


# -- construction ------------------------------------------------------------------------------------


@pytest.mark.parametrize("given, stored", [(None, None), (" Sum ", "sum"), ("AVG", "avg"), ("mean", "mean"),
                                           ("Max", "max"), ("min", "min")])
def test_aggregator_names_are_normalised(model, given, stored):
    assert Graph(model, directed=True, weighted=False, aggregator=given).aggregator == stored
    assert graph_module._AGGREGATORS == {"sum": "SUM", "max": "MAX", "min": "MIN", "mean": "AVG", "avg": "AVG"}


@pytest.mark.parametrize("given, shown", [("", "''"), (0, "0"), ("median", "'median'")])
def test_an_unknown_aggregator_is_refused_after_the_model_is_switched(model, given, shown):
    model.use_cpp_compiler = False
    with pytest.raises(ValueError) as info:
        Graph(model, directed=True, weighted=False, aggregator=given)
    assert str(info.value) == (f"Graph(aggregator={shown}) is not a supported aggregator. Supported: avg, max, mean, "
                               "min, sum, or None to keep parallel edges as separate edges (a multigraph).")
    assert model.use_cpp_compiler is True


def test_default_concepts_are_declared_once_and_weight_added_when_missing(model):
    g = Graph(model, directed=False, weighted=False)
    assert g._node_concept is model._concepts["Node"] and g._edge_concept is model._concepts["Edge"]
    assert g._edge_src_relationship.prop_obj.fstring == "{Concept:Edge} has src {Concept:Node}"
    assert g._edge_dst_relationship.prop_obj.fstring == "{Concept:Edge} has dst {Concept:Node}"
    assert g._edge_weight_relationship is None and "weight" not in g._edge_concept.properties
    edge, src = g._edge_concept, g._edge_src_relationship.prop_obj
    # A graph nothing uses any more leaves its default concepts to the next one.
    del g
    h = Graph(model, directed=True, weighted=True, edge_src_relationship="ignored")
    assert h._edge_concept is edge and h._edge_src_relationship.prop_obj is src
    assert h._edge_weight_relationship.prop_obj.fstring == "{Concept:Edge} has weight {Primitive:Float:weight}"
    for member in ("Src", "Dst", "Weight"):
        assert getattr(h, "Edge" + member) is getattr(h, f"_edge_{member.lower()}_relationship")
    assert [type(h.Node), type(h.Edge)] == [GraphNodeProxy, GraphEdgeProxy] and h.Node.graph is h


def test_a_callers_node_concept_names_the_default_edge_readings(model):
    city = model.Concept("City", identify_by={"code": T.String})
    g = Graph(model, directed=True, weighted=False, node_concept=city, edge_weight_relationship="kept")
    assert g._edge_src_relationship.prop_obj.fstring == "{Concept:Edge} has src {Concept:City}"
    assert g._edge_weight_relationship == "kept"
    node = model.Concept("Node", identify_by={"key": T.Integer})
    road = model.Concept("Road")
    assert Graph(model, directed=True, weighted=False, edge_concept=road)._node_concept is node


def test_a_callers_edge_concept(model):
    road = model.Concept("Road")
    g = Graph(model, directed=True, weighted=False, edge_concept=road)
    assert (g._edge_src_relationship, g._edge_dst_relationship, g._edge_weight_relationship) == (None, None, None)
    with pytest.raises(ValueError, match=r"^Graph\(edge_concept=\.\.\., weighted=True\) requires "
                                         r"edge_weight_relationship to be passed alongside it\.$"):
        Graph(model, directed=True, weighted=True, node_concept=g._node_concept, edge_concept=road)


@pytest.mark.parametrize("args, kwargs", [((), {"weighted": False}), ((), {"directed": True}),
                                          ((True, False), {})])
def test_the_constructor_signature(model, args, kwargs):
    with pytest.raises(TypeError):
        Graph(model, *args, **kwargs)


# -- the algorithm methods ---------------------------------------------------------------------------

OF = {"of": None}
PAIRS = {"full": None, "from_": None, "to": None, "between": None}
DIAG = {"diagnostic_info": False}
# method: (arity, column kinds, parameters with their defaults)
METHODS = {
    "num_nodes": ("i", {}), "num_edges": ("i", {}),
    "neighbor": ("nn", OF), "inneighbor": ("nn", OF), "outneighbor": ("nn", OF), "common_neighbor": ("nnn", PAIRS),
    "degree": ("ni", OF), "indegree": ("ni", OF), "outdegree": ("ni", OF), "weighted_degree": ("nf", OF),
    "weighted_indegree": ("nf", OF), "weighted_outdegree": ("nf", OF), "degree_centrality": ("nf", OF),
    "eigenvector_centrality": ("nf", {"tolerance": 1e-06, "max_iter": 200, **DIAG}),
    "betweenness_centrality": ("nf", {"num_pivots": 100, **DIAG}),
    "pagerank": ("nf", {"damping_factor": 0.85, "tolerance": 1e-06, "max_iter": 200, **DIAG}),
    "triangle": ("nnn", {"full": None}), "unique_triangle": ("nnn", {"full": None}), "num_triangles": ("i", {}),
    "triangle_count": ("ni", OF), "local_clustering_coefficient": ("nf", OF),
    "average_clustering_coefficient": ("f", {}),
    "reachable": ("nn", {**PAIRS, "use_cache": False}), "distance": ("nnf", PAIRS),
    "weakly_connected_component": ("ni", {"of": None, "use_cache": False}),
    "is_connected": ("b", {"use_cache": False}), "is_acyclic": ("b", {}),
    "jaccard_similarity": ("nnf", PAIRS), "cosine_similarity": ("nnf", PAIRS), "adamic_adar": ("nnf", PAIRS),
    "preferential_attachment": ("nnf", PAIRS),
    "infomap": ("ni", {"max_levels": 1, "max_sweeps": 10, "level_tolerance": 0.01, "sweep_tolerance": 0.0001,
                       "teleportation_rate": 0.15, "visit_rate_tolerance": 1e-15, "randomization_seed": 8675309,
                       **DIAG}),
    "louvain": ("ni", {"max_levels": 1, "max_sweeps": 10, "level_tolerance": 0.01, "sweep_tolerance": 0.0001,
                       "randomization_seed": 8675309, **DIAG}),
    "leiden": ("ni", {"resolution": 1.0, "max_levels": 100, "of": None}),
    "label_propagation": ("ni", {"max_sweeps": 10, "sweep_tolerance": 0.0001, "randomization_seed": 8675309,
                                 **DIAG}),
}
POSITIONAL = {"eigenvector_centrality": 2, "betweenness_centrality": 1, "pagerank": 3, "infomap": 7, "louvain": 5,
              "leiden": 2, "label_propagation": 3}
TYPES = {"i": T.Integer, "f": T.Float, "b": T.Boolean}


@pytest.fixture
def graph(model):
    return Graph(model, directed=True, weighted=False)


def over_the_same_edges(g, **settings):
    """Another graph over g's own nodes and edges, passed as a caller's concepts."""
    return Graph(g.model, weighted=False, node_concept=g._node_concept, edge_concept=g._edge_concept,
                 edge_src_relationship=g.EdgeSrc, edge_dst_relationship=g.EdgeDst, **settings)


def test_thirty_six_methods_with_diameter_range(graph):
    assert len(METHODS) == 35 and callable(graph.diameter_range)


@pytest.mark.parametrize("method", METHODS)
def test_each_method_builds_its_relationship(graph, method):
    columns, params = METHODS[method]
    rel = getattr(graph, method)()
    assert type(rel) is GraphAlgorithmRelationship and rel.graph is graph and rel.model is graph.model
    assert rel.name == method and type(rel.name) is RelationshipName and type(rel.algo_name) is str
    assert rel.arity == len(columns) and rel.kwargs == params and list(rel.kwargs) == list(params)
    assert rel.column_types == [graph._node_concept if c == "n" else TYPES[c] for c in columns]
    assert getattr(graph, method)() is not rel and getattr(graph, method)().column_types is not rel.column_types
    signature = inspect.signature(getattr(Graph, method))
    positional = [p for p in signature.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD][1:]
    assert [p.name for p in positional] == list(params)[:POSITIONAL.get(method, 0)]
    with pytest.raises(TypeError):
        getattr(graph, method)(*range(POSITIONAL.get(method, 0) + 1))


def test_tuning_parameters_by_position_and_further_keywords(graph):
    assert graph.pagerank(0.9).kwargs["damping_factor"] == 0.9
    assert graph.leiden(0.5, 3, of="x").kwargs == {"resolution": 0.5, "max_levels": 3, "of": "x"}
    assert graph.reachable(use_cache=True, hops=2).kwargs == {**PAIRS, "use_cache": True, "hops": 2}
    assert graph.is_connected(flag=None).kwargs == {"use_cache": False, "flag": None}
    for method in ("reachable", "weakly_connected_component", "is_connected"):
        with pytest.raises(TypeError, match="multiple values for keyword argument 'arity'"):
            getattr(graph, method)(arity=3)
    with pytest.raises(TypeError):
        graph.distance(hops=2)
    low, high = graph.diameter_range()
    assert (low.name, high.name, low.arity, low.column_types, high.kwargs) == ("min_bound", "max_bound", 1,
                                                                              [T.Integer], {})


def test_node_columns_are_the_node_concept_at_the_call(graph, model):
    other = model.Concept("Other", identify_by={"id": T.Integer})
    first = graph.degree()
    graph._node_concept = other
    assert first.column_types[0] is not other and graph.degree().column_types == [other, T.Integer]


# -- the algorithm relationship and the proxies ------------------------------------------------------


def test_the_relationship_has_its_own_fields_only(graph, model):
    rel = GraphAlgorithmRelationship(graph, "pagerank", 2, [graph._node_concept, T.Float], damping_factor=None)
    assert rel.kwargs == {"damping_factor": None} and rel.is_concept_to_concept is False
    assert (rel.mapped_to, rel.source_concept_name, rel.target_concept_name) == (None, None, None)
    for absent in ("fstring", "required", "inverse", "properties", "target_type", "column_name"):
        assert not hasattr(rel, absent)
    assert rel._sync_schema(graph._node_concept) is None
    p = graph.Node.ref("p")
    call = rel(p, 1, "x")
    assert type(call) is RelationshipCall and call.rel is rel and call.args == (p, 1, "x") and not call.is_optional
    assert rel().args == ()
    with pytest.raises(TypeError):
        rel(p, weight=1)
    with pytest.raises(AttributeError):
        GraphAlgorithmRelationship(object(), "pagerank", 1, [])
    with pytest.raises(TypeError):
        GraphAlgorithmRelationship(graph, "pagerank", 1)


def test_proxies_forward_reads_and_assignments(graph):
    node, edge = graph.Node, graph.Edge
    assert str(node.ref("x")) == str(graph._node_concept.ref("x"))
    node.note = 5
    assert graph._node_concept.note == 5 and node.note == 5
    other = over_the_same_edges(graph, directed=False)
    node.graph = other
    assert node.graph is other and "graph" not in vars(graph._node_concept)
    assert not callable(node) and hash(node) == object.__hash__(node) and repr(node).startswith("<kelvo_duckdb.")
    with pytest.raises(AttributeError):
        node.no_such_member_here
    blank = GraphEdgeProxy.__new__(GraphEdgeProxy)
    with pytest.raises(AttributeError):
        blank.ref
    with pytest.raises(TypeError):
        edge.new(colour="red")


def test_the_edge_proxy_passes_the_given_ends(graph, monkeypatch):
    seen = []
    monkeypatch.setattr(type(graph._edge_concept), "new", lambda self, **kw: seen.append(kw) or kw, raising=False)
    graph.Edge.new()
    graph.Edge.new("a", "b")
    graph.Edge.new(src="a", weight=0)
    graph.Edge.new("a", "b", 2.5)
    assert seen == [{}, {"src": "a", "dst": "b"}, {"src": "a", "weight": 0}, {"src": "a", "dst": "b", "weight": 2.5}]


# -- queries -----------------------------------------------------------------------------------------


@pytest.fixture
def ring(model):
    """a -> b -> c -> a, and c -> d."""
    g = Graph(model, directed=True, weighted=False)
    for a, b in [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")]:
        model.define(g.Edge.new(src=g.Node.new(id=a), dst=g.Node.new(id=b)))
    return g


def test_a_query_filters_an_algorithms_rows(ring):
    p, s = ring.Node.ref("p"), kd.Float.ref("s")
    frame = kd.where(ring.pagerank()(p, s), p.id == "c").select(p.id, s).to_df()
    whole = ring.pagerank().to_df()
    assert list(frame["id"]) == ["c"] and frame["s"][0] == whole.set_index("id").loc["c"].iloc[0]
    assert ring.num_nodes().to_df()["var_0"].tolist() == [4] and ring.num_edges().to_dict() == [{"var_0": 4}]


@pytest.mark.parametrize("method, option, rows", [
    ("degree", "of", {("b", 2), ("c", 3)}),
    ("reachable", "from_", {("b", "a"), ("b", "c"), ("b", "d"), ("c", "a"), ("c", "b"), ("c", "d")}),
    ("reachable", "to", {("a", "b"), ("a", "c"), ("b", "c"), ("c", "b")}),
    ("reachable", "between", {("b", "c"), ("c", "b")}),
    ("distance", "full", {("b", "b", 0.0), ("b", "c", 1.0), ("c", "b", 2.0), ("c", "c", 0.0)}),
])
def test_node_sets_take_the_rows_their_variable_filters(ring, method, option, rows):
    n, u, v = ring.Node.ref("n"), ring.Node.ref("u"), ring.Node.ref("v")
    rel = getattr(ring, method)(**{option: n})
    if method == "degree":
        q = kd.where(rel(u, kd.Integer.ref("d")), n.id > "a", n.id < "d").select(u.id, kd.Integer.ref("d"))
    elif method == "distance":
        q = kd.where(rel(u, v, kd.Float.ref("x")), n.id > "a", n.id < "d").select(u.id, v.id, kd.Float.ref("x"))
    else:
        q = kd.where(rel(u, v), n.id > "a", n.id < "d").select(u.id, v.id)
    assert {tuple(r) for r in q.to_df().itertuples(index=False)} == rows


@pytest.fixture
def labelled(ring, model):
    """The ring with a label on a, and a concept Place of the same keys holding a, c and z."""
    ring.Node.label = model.Property(f"{ring._node_concept} has {T.String:label}")
    model.define(ring.Node.new(id="a", label="A"))
    place = model.Concept("Place", identify_by={"id": T.String})
    for key in ("a", "c", "z"):
        model.define(place.new(id=key))
    return ring, place


def node_variable_queries(g, place):
    """Queries binding a variable to a node column, each with the rows it gives."""
    v, s, t, p = g.Node.ref("v"), g.Node.ref("s"), g.Node.ref("t"), place.ref("p")
    d, c, x, k = kd.Integer.ref("d"), kd.Integer.ref("c"), kd.Float.ref("x"), kd.String.ref("k")
    every = {("a", 1), ("b", 1), ("c", 2), ("d", 0)}
    return {
        "its key": (kd.where(g.outdegree()(v, d)).select(v.id, d), every),
        "its key, filtered": (kd.where(g.outdegree()(v, d), v.id > "b").select(v.id, d), {("c", 2), ("d", 0)}),
        "a member filtered": (kd.where(g.outdegree()(v, d), v.label == "A").select(v.id, d), {("a", 1)}),
        "a member read": (kd.where(g.outdegree()(v, d), v.id == "a").select(v.label, d), {("A", 1)}),
        "a value bound to its key": (kd.where(g.outdegree()(v, d), k == v.id).select(k, d), every),
        "a count per component": (kd.where(g.weakly_connected_component()(v, c)).select(c, kd.count(v)), {(0, 4)}),
        "another concept's variable": (kd.where(g.outdegree()(p, d)).select(p.id, d), {("a", 1), ("c", 2)}),
        "both ends, one filtered": (kd.where(g.distance(from_=s)(s, t, x), s.id == "b").select(t.id, x),
                                    {("b", 0.0), ("c", 1.0), ("a", 2.0), ("d", 2.0)}),
        "both ends of each pair": (kd.where(g.reachable()(s, t), t.id == "d").select(s.id, t.id),
                                   {("a", "d"), ("b", "d"), ("c", "d")}),
    }


# A node variable read for its key alone is answered from the call's own column; anything else
# reads its table, which keeps to the variable's entities.
@pytest.mark.parametrize("name", ["its key", "its key, filtered", "a member filtered", "a member read",
                                  "a value bound to its key",
                                  "a count per component", "another concept's variable", "both ends, one filtered",
                                  "both ends of each pair"])
def test_a_node_variable_gives_its_entities_rows(labelled, name):
    query, rows = node_variable_queries(*labelled)[name]
    frame = query.to_df()
    assert {tuple(r) for r in frame.itertuples(index=False)} == rows and len(frame) == len(rows)


def test_a_node_concept_with_a_subtype_gives_each_of_its_entities(ring, model):
    hub = model.Concept("Hub", extends=[ring._node_concept])
    model.define(hub.new(id="e"))
    v, h, d = ring.Node.ref("v"), hub.ref("h"), kd.Integer.ref("d")
    whole = kd.where(ring.outdegree()(v, d)).select(v.id, d).to_df()
    assert sorted(whole.itertuples(index=False)) == [("a", 1), ("b", 1), ("c", 2), ("d", 0), ("e", 0)]
    assert kd.where(ring.outdegree()(h, d)).select(h.id, d).to_df().values.tolist() == [["e", 0]]


@pytest.mark.parametrize("key_type, keys", [(T.Integer, [10, 20, 30]), (T.String, ["x", "y", "z"])])
def test_node_columns_keep_the_keys_type(model, key_type, keys):
    city = model.Concept("City", identify_by={"key": key_type})
    g = Graph(model, directed=False, weighted=False, node_concept=city)
    made = [city.new(key=k) for k in keys]
    for a, b in [(0, 1), (1, 2)]:
        model.define(g.Edge.new(src=made[a], dst=made[b]))
    frame = g.degree().to_df()
    assert sorted(frame.itertuples(index=False)) == [(keys[0], 1), (keys[1], 2), (keys[2], 1)]
    assert frame.dtypes.iloc[0] == model.con.execute("SELECT key FROM city").df().dtypes.iloc[0]


def test_weighted_edges_of_a_callers_concepts(model):
    city = model.Concept("City", identify_by={"n": T.Integer})
    road = model.Concept("Road", identify_by={"rid": T.Integer})
    road.src = model.Relationship(f"{road} has src {city}")
    road.dst = model.Relationship(f"{road} has dst {city}")
    road.length = model.Property(f"{road} has length {T.Float:length}")
    g = Graph(model, directed=True, weighted=True, node_concept=city, edge_concept=road,
              edge_src_relationship=road.src, edge_dst_relationship=road.dst, edge_weight_relationship=road.length)
    cities = [city.new(n=i) for i in range(3)]
    for i, (a, b, w) in enumerate([(0, 1, 1.5), (1, 2, 2.0), (0, 2, 4.0)]):
        model.define(road.new(rid=i, src=cities[a], dst=cities[b], length=w))
    assert sorted(g.distance().to_df().itertuples(index=False)) == [
        (0, 0, 0.0), (0, 1, 1.5), (0, 2, 3.5), (1, 1, 0.0), (1, 2, 2.0), (2, 2, 0.0)]


def test_uncommitted_edges_count_inside_a_transaction(ring, model):
    model.con.begin()
    model.define(ring.Edge.new(src=ring.Node.new(id="d"), dst=ring.Node.new(id="e")))
    assert ring.num_edges().to_df()["var_0"].tolist() == [5]
    model.con.rollback()
    assert ring.num_edges().to_df()["var_0"].tolist() == [4]


@pytest.mark.parametrize("make, shown", [
    (lambda g: g.degree(of=g.Node.ref("p")), "of names 'p'"),
    (lambda g: g.distance(full=True), "full names '1'"),
    (lambda g: g.distance(from_=g._node_concept.lookup(id="a")), "from_ names 'Node_"),
    (lambda g: g.reachable(to=3), "to names '3'"),
])
def test_a_node_set_naming_no_query_variable_is_refused(ring, make, shown):
    with pytest.raises(Exception) as info:
        make(ring).to_df()
    message = str(info.value)
    assert f"its node set {shown}" in message
    assert "which is no variable of the query" in message and "takes a reference of the node concept" in message


def test_inspect_prints_and_returns_itself(ring, capsys):
    rel = ring.outdegree()
    assert rel.inspect() is rel
    printed = capsys.readouterr().out
    assert printed.splitlines()[0].split() == ["id", "var_1"] and len(printed.splitlines()) == 5


def test_a_raw_connection_write_is_seen_with_use_cache(ring, model):
    raw = model.con._con
    raw.execute("INSERT INTO node VALUES ('e')")
    raw.execute("INSERT INTO edge VALUES ('raw')")
    raw.execute("INSERT INTO rel_edge_src_node VALUES ('raw', 'd')")
    raw.execute("INSERT INTO rel_edge_dst_node VALUES ('raw', 'e')")
    u, v = ring.Node.ref("u"), ring.Node.ref("v")
    rows = kd.where(ring.reachable(use_cache=True)(u, v), u.id == "d").select(u.id, v.id).to_df()
    assert rows.values.tolist() == [["d", "e"]]
    assert ring.is_connected(use_cache=True).to_df().values.tolist() == [[True]]


def kept_or_built(model, g):
    """Whether a PageRank over g reused the graph of an earlier statement, and its ranks."""
    ranks = g.pagerank(diagnostic_info=True).to_df()
    report = json.loads(model.con.execute("SELECT vesk_graph_diagnostics()").fetchone()[0])
    return report["graph"], ranks.set_index("id").iloc[:, 0].round(9).to_dict()


def write_through_a_second_connection(model, g):
    other = model.con._con.cursor()
    other.execute("DELETE FROM rel_edge_dst_node WHERE source_id IN "
                  "(SELECT source_id FROM rel_edge_src_node WHERE target_id = 'c')")
    other.close()


@pytest.mark.sql_text_apart  # its second run reads the graph, which keeps or builds it
@pytest.mark.parametrize("write", [
    lambda model, g: model.define(g.Edge.new(src=g.Node.new(id="d"), dst=g.Node.new(id="e"))),
    lambda model, g: model.con.execute("UPDATE rel_edge_dst_node SET target_id = 'b' WHERE target_id = 'a'"),
    lambda model, g: model.con._con.execute("INSERT INTO node VALUES ('lone')"),
    write_through_a_second_connection,
], ids=["define", "proxy-update", "raw-insert-node", "second-connection-delete"])
def test_a_kept_graph_answers_only_over_the_rows_it_was_built_from(ring, model, write):
    """The graph is kept between statements and rebuilt once any write changes what they read."""
    first = kept_or_built(model, ring)
    assert first[0] == "built" and kept_or_built(model, ring) == ("kept", first[1])
    write(model, ring)
    after, ranks = kept_or_built(model, ring)
    # Another shape of the same tables (no parallel edges to merge) is read afresh.
    fresh = over_the_same_edges(ring, directed=True, aggregator="sum")
    assert after == "built" and ranks != first[1]
    assert kept_or_built(model, fresh) == ("built", ranks) and kept_or_built(model, ring) == ("kept", ranks)


@pytest.mark.sql_text_apart  # its second run reads the graph, which keeps or builds it
def test_a_kept_graph_answers_by_key_when_the_rows_come_back_in_another_order(ring, model):
    """Taking a node out and putting it back leaves the rows, so the graph is kept, but moves the
    node to the end of the table's scan."""
    kept_or_built(model, ring)
    raw = model.con._con
    raw.execute("INSERT INTO node VALUES ('e')")
    built, ranks = kept_or_built(model, ring)
    raw.execute("DELETE FROM node WHERE id IN ('a', 'e')")
    raw.execute("INSERT INTO node VALUES ('e'), ('a')")
    assert model.con.execute("SELECT list(id) FROM node").fetchone()[0][-1] == "a"
    assert built == "built" and kept_or_built(model, ring) == ("kept", ranks)
    s, v, d = ring.Node.ref("s"), ring.Node.ref("v"), kd.Float.ref("d")
    far = kd.where(ring.distance(from_=s)(s, v, d), s.id == "b").select(v.id, d).to_df()
    assert sorted(far.values.tolist()) == [["a", 2.0], ["b", 0.0], ["c", 1.0], ["d", 2.0]]


@pytest.mark.sql_text_apart  # its second run reads the graph, which keeps or builds it
def test_a_kept_graph_follows_the_transaction_that_reads_it(ring, model):
    before = kept_or_built(model, ring)[1]
    model.con.begin()
    model.con.execute("DELETE FROM rel_edge_src_node WHERE target_id = 'c'")
    inside = kept_or_built(model, ring)
    assert inside[0] == "built" and inside[1] != before
    model.con.rollback()
    assert kept_or_built(model, ring)[1] == before
    assert ring.num_edges().to_df()["var_0"].tolist() == [4]


def test_a_weight_write_rebuilds_the_kept_graph(model):
    g = Graph(model, directed=True, weighted=True)
    for a, b, w in [("a", "b", 1.0), ("b", "c", 1.0), ("a", "c", 5.0)]:
        model.define(g.Edge.new(src=g.Node.new(id=a), dst=g.Node.new(id=b), weight=w))
    s, v, d = g.Node.ref("s"), g.Node.ref("v"), kd.Float.ref("d")
    far = lambda: kd.where(g.distance(from_=s)(s, v, d), s.id == "a", v.id == "c").select(d).to_df().iloc[0, 0]
    assert far() == far() == 2.0
    model.con.execute("UPDATE edge SET weight = 0.5 WHERE weight = 5.0")
    assert far() == 0.5


@pytest.fixture
def roads(model):
    g = Graph(model, directed=True, weighted=True)
    for a, b, w in [("a", "b", 2.0), ("b", "c", -1.0)]:
        model.define(g.Edge.new(src=g.Node.new(id=a), dst=g.Node.new(id=b), weight=w))
    model.define(g.Edge.new(src=g.Node.new(id="c"), dst=g.Node.new(id="a")))
    return g


@pytest.mark.parametrize("make, message", [
    (lambda g: g.distance(), "vesk_graph: distance over the edges of 'Edge': an edge has no weight"),
    (lambda g: g.pagerank(damping_factor="abc"), "pagerank: option damping_factor has the value 'abc', which is "
                                                 "not a number"),
    (lambda g: g.pagerank(max_iter=1, tolerance=0.0), "vesk_graph: pagerank over the edges of 'Edge'"),
    (lambda g: g.leiden(resolution=0), "leiden: option resolution has the value '0', which is not positive"),
])
def test_errors_name_the_algorithm_and_leave_the_tables(roads, model, make, message):
    counts = lambda: [model.con.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in ("node", "edge")]
    before = counts()
    with pytest.raises(Exception) as info:
        make(roads).to_df()
    assert message in str(info.value)
    assert counts() == before


def test_negative_lengths_are_refused_for_distances(roads, model):
    model.con.execute("UPDATE edge SET weight = 1.0 WHERE weight IS NULL")
    with pytest.raises(Exception, match="an edge weighs -1, and the algorithm takes no negative weights"):
        roads.distance().to_df()
    assert roads.weighted_outdegree().to_df().set_index("id").iloc[:, 0].to_dict() == {"a": 2.0, "b": -1.0,
                                                                                        "c": 1.0}


# -- refusals, bounds and interrupts -----------------------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda g: g.pagerank(max_iter=1, tolerance=0.0),  # refused by the data, while the statement runs
    lambda g: g.distance(),                           # an edge without a weight
    lambda g: g.pagerank(damping_factor="abc"),      # refused when the statement binds
], ids=["not-converged", "missing-weight", "bad-option"])
def test_a_refused_call_leaves_the_callers_transaction_open(roads, model, make):
    model.con.begin()
    model.define(roads.Node.new(id="kept"))
    with pytest.raises(Exception, match="vesk_graph: "):
        make(roads).to_df()
    model.con.commit()
    assert model.con.execute("SELECT count(*) FROM node WHERE id = 'kept'").fetchone()[0] == 1


@pytest.mark.parametrize("make", [
    lambda g: g.pagerank(tolerance=0.0, max_iter=10**12),
    lambda g: g.eigenvector_centrality(tolerance=0.0, max_iter=10**12),
])
def test_an_interrupt_ends_a_run_that_would_go_on(ring, model, make):
    import threading

    import duckdb
    done = threading.Event()

    def interrupt():
        # An interrupt before the statement starts is forgotten when it starts: ask until it ends.
        while not done.wait(0.05):
            model.con.interrupt()

    asker = threading.Thread(target=interrupt)
    asker.start()
    try:
        with pytest.raises(duckdb.InterruptException):
            make(ring).to_df()
    finally:
        done.set()
        asker.join()
    assert ring.num_nodes().to_df()["var_0"].tolist() == [4]


# Each in a child, since a run that allocated per node before its bound took gigabytes or ended
# the process.
BOUND_CASES = [
    ("num_nodes", 4_000_000_000, "rows", [(4_000_000_000,)]),
    ("num_edges", 4_000_000_000, "rows", [(0,)]),
    ("degree", 50_000_000, "refused", "more than 10000000 rows, one per node; restrict it with of"),
    ("pagerank", 50_000_000, "refused", "more than 10000000 rows, one per node"),
    ("is_connected", 4_000_000_000, "refused", "the graph has 4000000000 nodes, more than the 20000000 a run holds"),
]


@pytest.mark.parametrize("algorithm, nodes, kind, want", BOUND_CASES, ids=[c[0] for c in BOUND_CASES])
def test_large_graphs_are_answered_or_refused_before_they_take_memory(engine_path, algorithm, nodes, kind, want):
    import json
    import subprocess
    import sys
    script = f"""
import duckdb, json, resource
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
con = duckdb.connect(config={{"allow_unsigned_extensions": "true"}})
con.execute("LOAD " + {engine_path!r}.__repr__())
try:
    rows = con.execute("SELECT (unnest(vesk_graph(?, [], ?, NULL, NULL))).i", [{algorithm!r}, {nodes}]).fetchall()
    print(json.dumps(["rows", rows]))
except duckdb.Error as e:
    print(json.dumps(["refused", str(e)]))
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    got_kind, got = json.loads(run.stdout.strip().splitlines()[-1])
    assert got_kind == kind
    if kind == "rows":
        assert [tuple(r) for r in got] == want
    else:
        assert want in got


@pytest.mark.parametrize("method, columns", [
    ("pagerank", ["id", "var_1"]),
    ("distance", ["var_0_id", "var_1_id", "var_2"]),
    ("neighbor", ["var_0_id", "var_1_id"]),
    ("num_nodes", ["var_0"]),
    ("is_connected", ["var_0"]),
])
def test_the_docstring_names_the_columns_to_df_gives(ring, method, columns):
    doc = getattr(Graph, method).__doc__
    assert list(getattr(ring, method)().to_df().columns) == columns
    if any(c.endswith("_id") for c in columns):
        assert "each node's key column as var_<i>_<key>" in doc
    elif columns[0] == "id":
        assert "the node's key column, named as the node concept names it" in doc
    assert ("var_" + str(len(columns) - 1)) in doc or all(c.endswith("_id") for c in columns)
    signature = str(inspect.signature(getattr(Graph, method).__wrapped__))
    takes_sets = "full=" in signature or "of=" in signature
    assert ("take a node-set variable" in doc) == takes_sets


# -- edges made by rules -----------------------------------------------------------------------------


@pytest.mark.parametrize("key_type, keys, weighted", [
    (T.Integer, [0, 1, 2, 3], False),
    (T.String, ["a", "b", "c", "d"], True),
])
def test_edges_a_rule_makes_through_the_edge_proxy_reach_the_graph(model, capsys, key_type, keys, weighted):
    person = model.Concept("Person", identify_by={"key": key_type})
    person.followee = model.Relationship(f"{person} follows {person:followee}")
    people = [person.new(key=k) for k in keys]
    model.define(*people)
    for a, b in [(0, 1), (1, 2), (2, 0), (2, 3)]:
        model.define(people[a].followee(people[b]))
    g = Graph(model, directed=True, weighted=weighted, node_concept=person)
    x, y = person.ref("x"), person.ref("y")
    model.where(person.followee(x, y)).define(g.Edge.new(src=x, dst=y, weight=2.5 if weighted else None))
    assert g.num_edges().to_df()["var_0"].tolist() == [4]
    degrees = dict(g.outdegree().to_df().itertuples(index=False))
    assert degrees == {keys[0]: 1, keys[1]: 1, keys[2]: 2, keys[3]: 0}
    if weighted:
        assert set(g.weighted_outdegree().to_df()["var_1"]) == {2.5, 5.0, 0.0}
    # evaluated again, the rule derives the same edges, not new ones
    model.define(person.new(key=keys[0]))
    assert g.num_edges().to_df()["var_0"].tolist() == [4]
    assert "WARNING" not in capsys.readouterr().out


@pytest.mark.parametrize("argument", ["edge_src_relationship", "edge_dst_relationship"])
def test_a_relationship_the_graphs_own_edges_do_not_use_is_refused(model, argument):
    person = model.Concept("Person", identify_by={"pid": T.Integer})
    person.followee = model.Relationship(f"{person} follows {person:followee}")
    for given in (person.properties["followee"], person.followee):
        with pytest.raises(ValueError) as info:
            Graph(model, directed=True, weighted=False, node_concept=person, **{argument: given})
        message = str(info.value)
        assert message.startswith(f"Graph({argument}='followee'): the graph's edges are its edge concept 'Edge'")
        assert "graph.Edge.new(src=x, dst=y)" in message and "edge_concept=Link" in message
    own = Graph(model, directed=True, weighted=False, node_concept=person)
    edge, member = own._edge_concept, own.EdgeSrc
    del own
    again = Graph(model, directed=True, weighted=False, node_concept=person, **{argument: member})
    assert again._edge_concept is edge


@pytest.mark.parametrize("max_iter, refused", [(200, False), (1, True)])
def test_a_rule_over_a_graph_call_derives_its_rows_or_raises_its_refusal(ring, model, max_iter, refused):
    node = ring._node_concept
    node.rank = model.Property(f"{node} has {T.Float:rank}")
    p, s = node.ref("p"), kd.Float.ref("s")
    model.where(ring.pagerank(max_iter=max_iter, tolerance=0.0 if refused else 1e-6)(p, s)).define(p.rank(s))
    query = kd.where(node.rank(p, s)).select(p.id, s)
    if refused:
        with pytest.raises(Exception, match="vesk_graph: pagerank over the edges of 'Edge': it did not converge"):
            query.to_df()
    else:
        assert sorted(query.to_df()["id"]) == ["a", "b", "c", "d"]


# -- several graphs on one model -----------------------------------------------------------------


def route_model(model):
    """Warehouses and routes between them; the long ones are those over 600 km."""
    import random
    warehouse = model.Concept("Warehouse", identify_by={"wid": T.Integer})
    route = model.Concept("Route", identify_by={"rid": T.Integer})
    route.origin = model.Relationship(f"{route} from {warehouse:origin}")
    route.dest = model.Relationship(f"{route} to {warehouse:dest}")
    model.Property(f"{route} has {T.Float:km}")
    rng = random.Random(7)
    rows = [(rid, rng.randrange(12), rng.randrange(12), rng.uniform(50, 900)) for rid in range(63)]
    rows = [r for r in rows if r[1] != r[2]]
    model.con.execute("INSERT INTO warehouse SELECT range FROM range(12)")
    model.define(*[route.new(rid=rid, origin=warehouse.lookup(wid=a), dest=warehouse.lookup(wid=b), km=km)
                   for rid, a, b, km in rows])
    return warehouse, route, rows


@pytest.mark.parametrize("second, refused", [
    ({"node_concept": "Warehouse"}, "edge_concept"),
    ({}, "node_concept"),
    ({"edge_concept": "Link"}, "node_concept"),
], ids=["edges", "nodes-and-edges", "nodes"])
def test_a_second_graph_over_the_first_ones_default_concepts_is_refused(model, second, refused):
    warehouse = model.Concept("Warehouse", identify_by={"wid": T.Integer})
    first = Graph(model, directed=True, weighted=False,
                  **({"node_concept": warehouse} if "node_concept" in second else {}))
    given = {"node_concept": warehouse} if "node_concept" in second else {}
    if "edge_concept" in second:
        given["edge_concept"] = model.Concept("Link")
    declared = set(model._concepts)
    with pytest.raises(ValueError) as info:
        Graph(model, directed=False, weighted=True, **given)
    message = str(info.value)
    shared = "Edge" if refused == "edge_concept" else "Node"
    assert message.startswith(f"Graph(model, ...) without {refused} would take the model's concept '{shared}', "
                              "which holds the")
    node = first._node_concept._concept_name
    assert f"Graph(model, directed=True, weighted=False, node_concept={node})" in message
    if refused == "edge_concept":
        assert ("edge_concept=Link, edge_src_relationship=Link.src, edge_dst_relationship=Link.dst, "
                "edge_weight_relationship=Link.weight" in message)
        assert "Link.src = model.Relationship(f\"{Link} has src {Warehouse}\")" in message
    else:
        assert "node_concept=first._node_concept" in message
    assert set(model._concepts) == declared and "weight" not in first._edge_concept.properties


def test_two_graphs_on_one_model_answer_over_their_own_edges(model):
    nx = pytest.importorskip("networkx", reason="networkx gives the reference ranks")
    warehouse, route, rows = route_model(model)
    r, x, y = route.ref("r"), warehouse.ref("x"), warehouse.ref("y")
    every = Graph(model, directed=True, weighted=False, node_concept=warehouse)
    model.where(route.origin(r, x), route.dest(r, y)).define(every.Edge.new(src=x, dst=y))
    with pytest.raises(ValueError, match="edge_concept=Link"):
        Graph(model, directed=True, weighted=False, node_concept=warehouse)
    # The road the refusal names: an edge concept of the second graph's own.
    link = model.Concept("Link")
    link.src = model.Relationship(f"{link} has src {warehouse}")
    link.dst = model.Relationship(f"{link} has dst {warehouse}")
    back = Graph(model, directed=True, weighted=False, node_concept=warehouse, edge_concept=link,
                 edge_src_relationship=link.src, edge_dst_relationship=link.dst)
    model.where(route.origin(r, x), route.dest(r, y), r.km > 600).define(back.Edge.new(src=y, dst=x))
    # And the first graph's edges read on purpose under other settings.
    undirected = Graph(model, directed=False, weighted=False, node_concept=warehouse,
                       edge_concept=every._edge_concept, edge_src_relationship=every.EdgeSrc,
                       edge_dst_relationship=every.EdgeDst)
    pairs = {(a, b) for _, a, b, _ in rows}
    expected = {every: nx.DiGraph(list(pairs)), back: nx.DiGraph([(b, a) for _, a, b, km in rows if km > 600]),
                undirected: nx.MultiGraph(list(pairs))}
    for g, reference in expected.items():
        reference.add_nodes_from(range(12))
        assert g.num_edges().to_df()["var_0"].tolist() == [reference.number_of_edges()]
        ranks = dict(g.pagerank().to_df().itertuples(index=False))
        want = nx.pagerank(reference, alpha=0.85, tol=1e-10)
        assert ranks.keys() == want.keys()
        assert max(abs(ranks[k] - want[k]) for k in want) < 1e-4
