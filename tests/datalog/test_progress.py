"""Long rule work reports its progress on the package's logger, and says nothing unless asked."""
import logging
import re

import pytest

from kelvo_duckdb.std import aggregates as agg

from rule_graphs import Graph, closure

EDGES = [(1, 2), (2, 3), (3, 4)]


@pytest.fixture
def graph():
    g = Graph(derived=("reach", "cut"))
    g.load(range(1, 5), EDGES)
    yield g
    g.model.con.close()


def define_two_groups(g):
    m, x, y, z = g.model, g.x, g.y, g.z
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.reach(y), y.edge(z)).define(x.reach(z))
    m.where(x.reach(y), agg.not_exists(y.edge(x))).define(x.cut(y))


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "kelvo_duckdb.datalog" and r.levelno == level]


def test_an_evaluation_logs_its_start_each_round_and_its_end(graph, caplog):
    define_two_groups(graph)
    with caplog.at_level(logging.DEBUG, logger="kelvo_duckdb.datalog"):
        assert graph.pairs("reach") == closure(EDGES)
    info, rounds = messages(caplog, logging.INFO), messages(caplog, logging.DEBUG)
    [started] = [m for m in info if m.startswith("evaluating the Datalog rules (")]
    total = int(started.split("(")[1].split(" ")[0])
    assert len(rounds) == total > 2
    assert rounds[0] == f"evaluating the Datalog rules: round 1/{total}: run"
    assert [int(r.split("round ")[1].split("/")[0]) for r in rounds] == list(range(1, total + 1))
    assert any(m.startswith(f"evaluating the Datalog rules: done after {total} rounds in ") for m in info)


def test_groups_one_at_a_time_are_logged_with_their_outcome(graph, caplog):
    define_two_groups(graph)
    with caplog.at_level(logging.DEBUG, logger="kelvo_duckdb.datalog"):
        results = graph.model.flush_and_evaluate("collect")
    assert all(r.ok for r in results)
    groups = [m for m in messages(caplog, logging.DEBUG) if m.startswith("evaluating the Datalog rules one")]
    assert [g.rsplit(": ", 1)[1] for g in groups] == ["derived", "derived"]
    assert any("Node.cut" in g for g in groups) and any("Node.reach" in g for g in groups)


def test_nothing_is_logged_at_the_default_level(graph, caplog):
    define_two_groups(graph)
    with caplog.at_level(logging.WARNING, logger="kelvo_duckdb"):
        graph.pairs("reach")
    assert [r for r in caplog.records if r.name.startswith("kelvo_duckdb")] == []


def test_magic_sets_log_the_growth_of_the_bound_set(graph, caplog):
    graph.model.enable_magic_sets = True
    m, x, y, z = graph.model, graph.x, graph.y, graph.z
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.edge(y), y.reach(z)).define(x.reach(z))
    a, b = graph.Node.ref("a"), graph.Node.ref("b")
    with caplog.at_level(logging.DEBUG, logger="kelvo_duckdb.datalog"):
        frame = m.where(a.id == 2, a.reach(b)).select(b.id.alias("t")).to_df()
    assert set(frame["t"]) == {3, 4}
    growth = [r for r in messages(caplog, logging.INFO) if r.startswith("Magic Sets: growing the bound set of Node.reach")]
    # One statement grows the whole set: its start and its end.
    assert len(growth) == 2 and growth[0].endswith("started") and re.search(r"done in [0-9.]+ s$", growth[1])
