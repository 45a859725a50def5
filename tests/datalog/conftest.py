"""Fixtures of the rule tests."""
import pytest

from rule_graphs import Graph


@pytest.fixture
def graph():
    g = Graph(derived=("reach", "even", "odd", "same", "cut"))
    yield g
    g.model.con.close()
