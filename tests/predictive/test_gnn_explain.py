"""Explanations of one prediction: the node and edge weight tables, the views restricted to the
explained node and the concepts over them, from the array explainer and from the one-hop rule of
an estimator without a network."""
import io
from contextlib import redirect_stdout

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.predictive import GNN
from kelvo_duckdb.reasoners.predictive import predictive as front
from kelvo_duckdb.reasoners.predictive import predictive_nn
from kelvo_duckdb.reasoners.predictive import predictive_numpy as pnp
from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

from predict_world import declare, splits, transformer


@pytest.fixture
def world():
    m = kd.Model("explain")
    person, company, knows, graph = declare(m)
    train, val = splits(m, person)
    gnn = GNN(graph=graph, property_transformer=transformer(person, company), train=train, validation=val,
              n_epochs=30)
    yield m, person, gnn
    m.con.close()


def prepared(gnn):
    """Graph data without a network: the one-hop rule explains."""
    front.prepare_gnn_data(gnn)
    gnn.train_cname = "Person"
    return gnn


def rows(m, gnn):
    nodes = m.con.execute(f'SELECT target_id, node_id, weight FROM "vesk_explain_nodes_{gnn.gnn_name}"').fetchall()
    edges = m.con.execute(f'SELECT target_id, src_id, dst_id, weight FROM "vesk_explain_edges_{gnn.gnn_name}"'
                          ).fetchall()
    return nodes, edges


def first_entries(entries, key):
    kept, seen = [], set()
    for entry in entries:
        if key(entry) not in seen:
            seen.add(key(entry))
            kept.append(entry)
    return kept


def test_array_explainer_rows_keep_each_nodes_and_pairs_first_entry(world, monkeypatch):
    m, person, gnn = world
    for module in (front, predictive_nn):
        monkeypatch.setattr(module, "HAS_TORCH_PYG", False)
    with redirect_stdout(io.StringIO()):
        gnn.fit()
    raw_nodes, raw_edges = pnp.explain_gnn_numpy(gnn.numpy_model, gnn.numpy_state, 4, gnn.node_to_idx, gnn.idx_to_node,
                                                 "Person", gnn.task_type, 3, 0.1, seed=42)
    assert raw_edges, "the explainer found no edges to weigh"
    exp_node, exp_edge = gnn.explain(4, top_k=3)
    nodes, edges = rows(m, gnn)
    want_nodes = first_entries([(4, 1.0)] + list(raw_nodes), key=lambda e: e[0])
    assert nodes == [("4", str(n), pytest.approx(w)) for n, w in want_nodes]
    want_edges = first_entries(raw_edges, key=lambda e: (e[0], e[1]))
    assert edges == [("4", str(s), str(d), pytest.approx(w)) for s, d, w in want_edges]
    through = m.select(exp_node.node, exp_node.weight).to_df()
    assert sorted(map(tuple, through.values.tolist())) == sorted((n, w) for _, n, w in nodes)
    assert m.select(exp_edge.src, exp_edge.dst, exp_edge.weight).to_df().shape[0] == len(edges)


class TestOneHopRule:
    def test_only_edges_with_the_target_as_an_end(self, world):
        m, gnn = world[0], prepared(world[2])
        index = gnn.node_to_idx["Person"]
        company_rows = gnn.node_to_idx["Company"]
        # A person whose row index is also a company's: that company's other edges are not the target's.
        target = next(pid for pid, row in index.items() if isinstance(pid, int) and row == company_rows["zeta"])
        assert target != 9
        gnn.explain(target, top_k=1, method="other", noise_std=5.0)
        nodes, edges = rows(m, gnn)
        want = []
        for (src_t, _, dst_t), pairs in gnn.edge_index_dict.items():
            for u, v in pairs:
                for _ in range((src_t == "Person" and u == index[target]) + (dst_t == "Person" and v == index[target])):
                    want.append((str(gnn.idx_to_node[src_t][u]), str(gnn.idx_to_node[dst_t][v])))
        assert [(s, d) for _, s, d, _ in edges] == first_entries(want, key=lambda e: e)
        assert all(w == 0.8 for *_, w in edges)
        assert nodes[0] == (str(target), str(target), 1.0)
        assert all(w == 0.8 for _, _, w in nodes[1:])
        assert "zeta" not in {n for _, n, _ in nodes}
        assert len({n for _, n, _ in nodes}) == len(nodes)

    def test_an_unknown_node_gives_its_own_row_only(self, world):
        m, gnn = world[0], prepared(world[2])
        exp_node, exp_edge = gnn.explain(12345)
        assert rows(m, gnn) == ([("12345", "12345", 1.0)], [])
        assert m.select(exp_node.node).to_df().values.tolist() == [["12345"]]

    def test_a_second_call_replaces_the_first(self, world):
        m, gnn = world[0], prepared(world[2])
        gnn.explain(1)
        exp_node, _ = gnn.explain(12)
        nodes, edges = rows(m, gnn)
        assert {t for t, *_ in nodes} == {"12"} and {t for t, *_ in edges} == {"12"}
        assert "'12'" in m.con.execute(f"SELECT sql FROM duckdb_views() WHERE view_name = "
                                       f"'explain_nodes_{gnn.gnn_name}'").fetchone()[0]
        assert m._concepts[f"ExplainNode_{gnn.gnn_name}"] is exp_node

    def test_an_unfitted_estimator_is_refused_before_any_statement(self, world):
        m, gnn = world[0], world[2]
        with pytest.raises(RuntimeError, match=r"call fit\(\) before explain\(\)"):
            gnn.explain(1)
        assert m.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'vesk_explain_%'"
                             ).fetchone()[0] == 0


def test_a_text_key_with_a_quote_is_filtered_by_its_literal():
    m = kd.Model("quoted")
    city = m.Concept("City", identify_by={"name": T.String})
    city.size = m.Property(f"{city} has size {T.Integer:size}")
    road = m.Concept("Road", identify_by={"rid": T.Integer})
    road.src = m.Relationship(f"{road} has src {city}")
    road.dst = m.Relationship(f"{road} has dst {city}")
    cities = {name: city.new(name=name, size=size) for name, size in [("o'hara", 3), ("york", 5), ("bath", 1)]}
    m.define(*cities.values())
    m.define(road.new(rid=1, src=cities["o'hara"], dst=cities["york"]), road.new(rid=2, src=cities["york"],
                                                                                 dst=cities["bath"]))
    graph = Graph(m, directed=True, weighted=False, node_concept=city, edge_concept=road,
                  edge_src_relationship=road.src, edge_dst_relationship=road.dst)
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[city.size]),
              train=m.select(city.name, city.size))
    prepared(gnn).train_cname = "City"
    exp_node, exp_edge = gnn.explain("o'hara")
    assert sorted(m.select(exp_node.node, exp_node.weight).to_df().values.tolist()) == [["o'hara", 1.0],
                                                                                         ["york", 0.8]]
    assert m.select(exp_edge.src, exp_edge.dst).to_df().values.tolist() == [["o'hara", "york"]]
    m.con.close()
