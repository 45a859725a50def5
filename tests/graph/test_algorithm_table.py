"""Every reader of a graph algorithm's facts against the engine's table, their one author: the
Graph methods (names, order, signatures, summaries, column types), the compiler's result
columns, the question prompt's list, and a run of each algorithm through a query."""

import inspect

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import _testing
from kelvo_duckdb import types as T
from kelvo_duckdb.compiler.ast_serializer_graph import ALGO_COLUMNS
from kelvo_duckdb.nlq.schema import _GRAPH_ALGORITHM_METHODS, serialize_model_schema
from kelvo_duckdb.reasoners.graph import Graph

TABLE = _testing.graph_algorithms()
ENTRIES = {entry["name"]: entry for entry in TABLE}
WITH_METHODS = [entry["name"] for entry in TABLE if entry["summary"]]
TYPES = {"integer": T.Integer, "float": T.Float, "boolean": T.Boolean}
DEFAULTS = {"flag": False, "set": None}


@pytest.fixture(scope="module")
def square():
    """One weighted square with a diagonal, which every test here only reads."""
    model = kd.Model("square")
    g = Graph(model, directed=True, weighted=True)
    for a, b, w in [("a", "b", 1.0), ("b", "c", 2.0), ("c", "d", 1.5), ("d", "a", 0.5), ("a", "c", 3.0)]:
        model.define(g.Edge.new(src=g.Node.new(id=a), dst=g.Node.new(id=b), weight=w))
    yield g
    model.con.close()


def test_each_entry_has_one_computation_and_the_bounds_alone_no_method():
    assert len(TABLE) == len(ENTRIES) == 37
    assert all(entry["kernel"] != entry["count"] for entry in TABLE)
    assert [e["name"] for e in TABLE if e["count"]] == ["num_nodes", "num_edges"]
    assert [e["name"] for e in TABLE if not e["summary"]] == ["min_bound", "max_bound"]
    assert not [e["name"] for e in TABLE if e["linear"] and e["one_source_linear"]]


def test_the_graph_methods_are_the_entries_in_their_order():
    methods = [name for name, value in vars(Graph).items() if not name.startswith("_") and inspect.isroutine(value)]
    # The diameter bounds are read as one pair, in their place in the table.
    bounds = [e["name"] for e in TABLE].index("min_bound")
    expected = [e["name"] for e in TABLE[:bounds] if e["summary"]] + ["diameter_range"] + \
        [e["name"] for e in TABLE[bounds:] if e["summary"]]
    assert methods == expected and "leiden" in methods


@pytest.mark.parametrize("name", WITH_METHODS)
def test_a_methods_signature_summary_and_columns_are_its_entrys(square, name):
    entry = ENTRIES[name]
    parameters = list(inspect.signature(getattr(Graph, name)).parameters.values())[1:]
    if entry["open_keywords"]:
        assert parameters.pop().kind is inspect.Parameter.VAR_KEYWORD
    assert [p.name for p in parameters] == [p[0] for p in entry["parameters"]]
    for p, (_, kind, fallback) in zip(parameters, entry["parameters"]):
        numeric = kind in ("real", "integer")
        assert p.kind is (inspect.Parameter.POSITIONAL_OR_KEYWORD if numeric else inspect.Parameter.KEYWORD_ONLY)
        assert p.default == (fallback if numeric else DEFAULTS[kind])
        assert type(p.default) is {"real": float, "integer": int}.get(kind, type(p.default))
    columns = ", ".join(c[0] for c in entry["columns"])
    assert getattr(Graph, name).__doc__.startswith(f"{entry['summary']}: a relationship of ({columns}). ")
    rel = getattr(square, name)()
    assert rel.arity == len(entry["columns"])
    assert rel.column_types == [square._node_concept if kind == "node" else TYPES[kind]
                                for _, kind in entry["columns"]]


def test_the_compilers_result_columns_are_the_entries():
    assert ALGO_COLUMNS == {e["name"]: tuple(c[0] for c in e["columns"]) for e in TABLE}


def test_the_prompt_lists_the_graph_methods(square):
    assert list(_GRAPH_ALGORITHM_METHODS) == [n for n, v in vars(Graph).items()
                                              if not n.startswith("_") and inspect.isroutine(v)]
    text = serialize_model_schema(square.model, graphs={"g": square})
    assert "Available: " + ", ".join(_GRAPH_ALGORITHM_METHODS) + "\n" in text and ", leiden, " in text


@pytest.mark.parametrize("name", [e["name"] for e in TABLE])
def test_each_algorithm_runs_through_a_query_giving_its_columns(square, name):
    if ENTRIES[name]["summary"]:
        rel = getattr(square, name)()
    else:
        rel = dict(zip(("min_bound", "max_bound"), square.diameter_range()))[name]
    frame = rel.to_df()
    nodes = sum(kind == "node" for _, kind in ENTRIES[name]["columns"])
    values = len(ENTRIES[name]["columns"]) - nodes
    assert len(frame.columns) == nodes + values and len(frame) > 0
