"""The problem text the engine's solver reads: its sections and nodes, the lookup conditions moved
into filters once, and the concept references gathered under one alias each."""
import types

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.compiler.ast_serializer import serialize_node as sn
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler import (_check_alias_collision, _concept_type_name,
                                                                       collect_concept_references,
                                                                       serialize_prescriptive_problem as text_of)


def test_an_empty_problem(model):
    assert text_of(Problem(model)) == "[18,,,[19,,,][20,,,][21,,,][12,,,]]"


def test_the_worked_example_with_real_nodes(model, products):
    p = Problem(model)
    f = products.cost > 1
    p.solve_for(products.quantity, lower=0, where=[f])
    c = products.quantity <= products.stock
    p.satisfy(c, keyed_by={"p": T.String})
    o = kd.sum(products.cost * products.quantity)
    p.minimize(o)
    assert text_of(p) == (
        "[18,,,[19,,,[6,Variable_1,cont," + sn(0) + "[5,,NULL][0,Product,Concept][1,quantity,Product][11,,," + sn(f) +
        "]]][20,,,[6,Constraint_1,," + sn(c) + "[12,,,[5,,p]]]][21,,,[6,minimize,," + sn(o) + "]][12,,," +
        sn(products) + "]]")


def test_bounds_filters_and_keys_are_written_only_as_given(model, products):
    p = Problem(model)
    p.solve_for(products.quantity, upper=products.stock)
    p.solve_for(products.cost, type="int", where=[None])
    p.satisfy(products.quantity >= 0, keyed_by={"a": T.String, "b": T.Integer})
    p.satisfy(products.quantity <= 9, name="cap")
    text = text_of(p)
    assert "[6,Variable_1,cont,[5,,NULL]" + sn(products.stock) + "[0,Product,Concept][1,quantity,Product]]" in text
    # A filter that writes no node leaves no filter node.
    assert "[6,Variable_2,int,[5,,NULL][5,,NULL][0,Product,Concept][1,cost,Product]]" in text
    assert "[12,,,[5,,a][5,,b]]]" in text and "[6,cap,," + sn(products.quantity <= 9) + "[12,,,]]" in text


def test_names_are_percent_encoded(model, products):
    p = Problem(model)
    p.variables.append(types.SimpleNamespace(name="V,[1]", var_type="cont", lower=None, upper=None,
                                             base_concept=products, prop_ref=products.quantity, where=None))
    p.objectives.append(types.SimpleNamespace(objective_expr=products.cost, sense="max,imize"))
    text = text_of(p)
    assert "[6,V%2C%5B1%5D,cont," in text and "[6,max%2Cimize,," in text


def test_lookup_conditions_become_filters_once(model, products):
    p = Problem(model)
    given = products.cost == products.lookup(sku="A1")
    family = p.solve_for(products.quantity, where=[given])
    none_given = p.solve_for(products.stock)
    first = text_of(p)
    assert len(family.where) == 2 and family.where[1] is given and none_given.where == []
    moved = family.where[0]
    assert (moved.op, moved.left.name, moved.right) == ("=", "sku", "A1")
    assert moved.left.prop_obj is products.properties["sku"]
    assert "[11,,," + sn(moved) + sn(given) + "]" in first
    assert text_of(p) == first and len(family.where) == 2


def test_conditions_under_a_negation_are_found(model, products):
    p = Problem(model)
    looked_up = products.lookup(sku="q")
    family = p.solve_for(products.quantity, where=[kd.not_(products == looked_up)])
    text_of(p)
    assert len(family.where) == 2 and family.where[0].right == "q" and looked_up.lookup_fields == {}


def test_conditions_in_an_aggregate_stay_with_it(model, products):
    p = Problem(model)
    looked_up = products.lookup(sku="b")
    inner = products == looked_up
    in_arg = products.lookup(sku="c")
    agg = kd.count(in_arg).where(inner)
    c = p.satisfy(agg <= 10)
    text_of(p)
    assert c.default_filters == [] and len(agg._filters) == 2 and agg._filters[1] is inner
    assert agg._filters[0].right == "b" and looked_up.lookup_fields == {}
    # A reference inside the aggregate's argument keeps its condition.
    assert in_arg.lookup_fields == {"sku": "c"}


def test_the_formulas_conditions_follow_the_default_filters(model, products):
    p = Problem(model)
    query = model.where(products.stock > 0)
    model.require(products.quantity >= 0, "r")
    c = p.satisfy(query)
    # Where a reference is an operand, not where it only carries a member.
    c.constraint_expr = (products.quantity <= products.lookup(sku="z")) | (products.lookup(sku="y").stock > 0)
    p.minimize(products.cost + products.lookup(sku="objective"))
    text = text_of(p)
    assert len(c.default_filters) == 2 and c.default_filters[1].right == "z"
    assert "objective" not in text and p.objectives[0].objective_expr.right.lookup_fields == {}
    assert c.constraint_expr.right.left.concept_ref.lookup_fields == {"sku": "y"}


# -- references ---------------------------------------------------------------------------------------


@pytest.fixture
def trade(model):
    Customer = model.Concept("Customer", identify_by={"cid": T.Integer})
    Customer.budget = model.Property(f"{Customer} has {T.Float:budget}")
    Order = model.Concept("Order", identify_by={"oid": T.Integer})
    Order.amount = model.Property(f"{Order} has {T.Float:amount}")
    return Customer, Order


def alias_message(alias, first, second):
    return (f'prescriptive solver: alias "{alias}" is ambiguous in this problem -- it refers to both a "{first}" '
            f'concept and a "{second}" concept (for example, one may be an explicit .ref("{alias}") alias for a '
            "different concept type, while the other is that exact string used elsewhere as a concept's own "
            "name/alias). Rename one of them (e.g. choose a different .ref(...) alias string) to resolve this "
            "collision.")


def test_one_alias_over_two_concepts_is_refused(model, trade):
    Customer, Order = trade
    p = Problem(model)
    p.satisfy(Customer.ref("c").budget >= Order.ref("c").amount)
    with pytest.raises(ValueError) as info:
        text_of(p)
    assert str(info.value) == alias_message("c", "Customer", "Order")


def test_a_concepts_own_alias_against_a_reference(model, trade):
    Customer, Order = trade
    p = Problem(model)
    p.satisfy(Customer.budget >= Order.ref("customer").amount)
    with pytest.raises(ValueError) as info:
        text_of(p)
    assert str(info.value) == alias_message("customer", "Customer", "Order")

    refs = {}
    other = Customer.ref("customer")
    collect_concept_references(Order.amount >= 0, refs)
    collect_concept_references(Customer.budget + other.budget, refs)
    assert list(refs) == ["order", "customer"] and refs["customer"] is other


def test_what_the_walk_adds(model, trade):
    Customer, Order = trade
    c = Customer.ref("c")
    refs = {}
    for root in (None, 3, "text", c.budget + c.budget, c.budget):
        collect_concept_references(root, refs)
    assert list(refs) == ["c"] and refs["c"] is c
    collect_concept_references(kd.distinct(Order.amount, Customer.ref("d").budget), refs)
    collect_concept_references(kd.not_(Customer.ref("n").budget > 1), refs)
    assert list(refs) == ["c", "order", "d", "n"]
    refs = {}
    collect_concept_references(kd.sum(Order.amount).per(Customer.ref("k")).where(Customer.ref("w").budget > 1), refs)
    assert list(refs) == ["order", "k", "w"]


def test_a_computed_member_adds_the_references_of_its_definition(model, trade):
    Customer, Order = trade
    Order.doubled = model.Property(f"{Order} has {T.Float:doubled}")
    model.define(Order.doubled(Order.amount * 2))
    refs = {}
    o = Order.ref("o")
    collect_concept_references(o.doubled, refs)
    assert list(refs) == ["o"]


def test_nodes_without_a_concept_never_collide():
    stand_in = types.SimpleNamespace(concept="not a concept")
    refs = {"x": stand_in}
    _check_alias_collision("x", types.SimpleNamespace(), refs)
    assert refs == {"x": stand_in}
    assert _concept_type_name(stand_in) is None and _concept_type_name(None) is None


def test_the_type_name_of_references_and_concepts(model, trade):
    Customer, _ = trade
    assert _concept_type_name(Customer) == "Customer" == _concept_type_name(Customer.ref("z"))
