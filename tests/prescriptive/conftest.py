import pytest

import kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler as pc
from kelvo_duckdb import types as T
from prescriptive_standins import StandIn


@pytest.fixture
def products(model):
    """Product, identified by its sku, with three rows: a decided quantity, a cost, an integer stock."""
    Product = model.Concept("Product", identify_by={"sku": T.String})
    Product.quantity = model.Property(f"{Product} has {T.Float:quantity}")
    Product.cost = model.Property(f"{Product} has {T.Float:cost}")
    Product.stock = model.Property(f"{Product} has {T.Integer:stock}")
    model.define(Product.new(sku="a_1", cost=2.0, stock=1), Product.new(sku="b\\x", cost=3.0, stock=4),
                 Product.new(sku="c", cost=5.0, stock=0))
    model.flush_and_evaluate()
    return Product



@pytest.fixture
def solver(monkeypatch):
    stand_in = StandIn()
    monkeypatch.setattr(pc, "_solve_rows", stand_in)
    return stand_in
