"""Fixtures of the rule tests."""
from collections import namedtuple

import pytest

from rule_graphs import Graph


@pytest.fixture
def result_record(monkeypatch):
    """Rule settling's outcome record, standing in where rule settling has none of its own yet."""
    import kelvo_duckdb.model_requirements as requirements

    if not hasattr(requirements, "RuleResult"):
        monkeypatch.setattr(requirements, "RuleResult", namedtuple("RuleResult", "rule description ok error"),
                            raising=False)
    return requirements.RuleResult


@pytest.fixture
def graph():
    g = Graph(derived=("reach", "even", "odd", "same", "cut"))
    yield g
    g.model.con.close()
