"""The schema overview of a model and the two handle resolvers of the facade's inspect module."""

import types

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.semantics import inspect as I

SHOP_TEXT = "\n".join([
    "Model: shop",
    "  Concept: Customer",
    "    Identity: cid",
    "    Properties: cid, name",
    "  Concept: Order",
    "    Identity: id",
    "    Properties: tag",
    "    Relationships: placed_by, ships_to",
    "  Concept: Link",
    "    Identity: id",
    "    Relationships: to_order",
])


@pytest.fixture
def shop():
    m = Model("shop")
    C = m.Concept("Customer", identify_by={"cid": T.Integer})
    m.Property(f"{C} has {T.String:name}")
    O = m.Concept("Order")
    m.Property(f"{O} placed by {C}")        # a Property whose value is an entity: a relationship here
    m.Relationship(f"{O} has tag {T.String:tag}")  # a Relationship to a value type: a property here
    m.Relationship(f"{O} ships to {C}")
    L = m.Concept("Link")
    m.Relationship(f"{L} to order {O}")
    yield types.SimpleNamespace(m=m, C=C, O=O, L=L)
    m.con.close()


def test_the_text_overview(shop):
    overview = I.schema(shop.m)
    assert type(overview) is I.ModelSchema and overview.model is shop.m
    assert repr(overview) == SHOP_TEXT and str(overview) == SHOP_TEXT


def test_the_dictionaries(shop):
    d = I.schema(shop.m).to_dict()
    assert list(d) == ["concepts"] and list(d["concepts"]) == ["Customer", "Order", "Link"]
    assert d["concepts"]["Customer"] == {
        "name": "Customer", "identity": ["cid"],
        "properties": {"cid": {"type": T.Integer, "column": "cid"}, "name": {"type": T.String, "column": "name"}},
        "relationships": {}}
    order = d["concepts"]["Order"]
    assert list(order) == ["name", "identity", "properties", "relationships"]
    assert order["identity"] == ["id"] and order["properties"] == {"tag": {"type": T.String, "column": "tag"}}
    assert order["relationships"] == {"placed_by": {"target": "Customer", "inverse": None},
                                      "ships_to": {"target": "Customer", "inverse": None}}
    assert d["concepts"]["Link"]["properties"] == {}
    assert I.schema(shop.m)["Order"] == order


def test_reads_are_live_and_results_are_copies(shop):
    overview = I.schema(shop.m)
    first = overview["Customer"]
    first["identity"].append("x")
    first["properties"].clear()
    assert overview["Customer"]["identity"] == ["cid"] and len(overview["Customer"]["properties"]) == 2
    shop.m.Concept("Late")
    assert repr(overview).endswith("  Concept: Late\n    Identity: id")
    assert "Late" in overview.to_dict()["concepts"]


def test_an_empty_model_and_an_unknown_name():
    m = Model("empty")
    try:
        assert repr(I.schema(m)) == "Model: empty"
        assert I.schema(m).to_dict() == {"concepts": {}}
        with pytest.raises(KeyError) as err:
            I.schema(m)["Nope"]
        assert err.value.args == ("Concept 'Nope' not found in model.",)
    finally:
        m.con.close()


def test_the_overview_runs_no_statement(shop, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a statement ran")

    monkeypatch.setattr(shop.m.con, "execute", refuse, raising=False)
    I.schema(shop.m).to_dict()
    repr(I.schema(shop.m))


def names(refs):
    return [(type(r).__name__, r.name) for r in refs]


def test_fields(shop):
    C, O = shop.C, shop.O
    assert names(I.fields(C)) == [("PropertyReference", "cid"), ("PropertyReference", "name")]
    assert all(r.concept_ref is C for r in I.fields(C))
    ref = C.ref()
    assert all(r.concept_ref is ref for r in I.fields(ref))
    assert names(I.fields(shop.L)) == []
    # A link reached through a reference: the value members of its target, through that reference.
    through = I.fields(O.ships_to)
    assert names(through) == [("PropertyReference", "cid"), ("PropertyReference", "name")]
    assert all(I.to_concept(r.concept_ref) is C for r in through)
    # The member object itself: a reference is made from its source concept.
    member = O.properties["ships_to"]
    via_member = I.fields(member)
    assert names(via_member) == names(through) and all(I.to_concept(r.concept_ref) is C for r in via_member)


@pytest.mark.parametrize("value", [5, "text", None])
def test_fields_of_anything_else_is_itself(shop, value):
    assert I.fields(value) == (value,)


def test_fields_of_a_value_member_and_of_a_query(shop):
    tag = shop.O.tag
    assert len(I.fields(tag)) == 1 and I.fields(tag)[0] is tag
    q = shop.m.where(shop.O.tag == "x")
    assert I.fields(q)[0] is q


def test_fields_and_to_concept_of_a_link_to_an_undeclared_concept(shop):
    member = shop.O.properties["ships_to"]
    del shop.m._concepts["Customer"]
    assert I.fields(member) == (member,)
    assert I.to_concept(member, None) is None
    with pytest.raises(ValueError) as err:
        I.to_concept(member)
    assert str(err.value) == "Could not resolve handle " + str(member) + " to a Concept."


@pytest.mark.parametrize("handle, expect", [
    (lambda s: s.C, "C"),
    (lambda s: s.C.ref(), "C"),
    (lambda s: s.O.ships_to, "C"),
    (lambda s: s.O.placed_by, "C"),
    (lambda s: s.O.tag, "O"),
    (lambda s: s.C.name, "C"),
    (lambda s: s.O.properties["tag"], "O"),
    (lambda s: s.O.properties["ships_to"], "C"),
])
def test_to_concept(shop, handle, expect):
    assert I.to_concept(handle(shop)) is getattr(shop, expect)


@pytest.mark.parametrize("value", [5, "Customer", None])
def test_to_concept_default(shop, value):
    marker = object()
    assert I.to_concept(value, marker) is marker
    assert I.to_concept(value, None) is None
    with pytest.raises(ValueError) as err:
        I.to_concept(value)
    assert str(err.value) == f"Could not resolve handle {value} to a Concept."


def test_the_module_layout():
    from kelvo_duckdb.concept import Concept, ConceptReference
    from kelvo_duckdb.property import Property
    from kelvo_duckdb.relationship import Relationship

    assert (I.Concept, I.ConceptReference, I.PropertyReference, I.Property, I.Relationship) == (
        Concept, ConceptReference, PropertyReference, Property, Relationship)
    assert I.__doc__ is None and not hasattr(I, "__all__")
    assert I.to_concept.__defaults__ == (I._SENTINEL,)
    assert I.schema.__doc__ == "Returns the ModelSchema overview for a model instance."
    assert I.fields.__doc__ == "Returns a tuple of PropertyReference objects representing the fields of a relation."
    assert I.to_concept.__doc__ == "Resolves a DSL handle to its underlying Concept instance."
    star = {}
    exec("from kelvo_duckdb.semantics.inspect import *", star)
    assert {"Concept", "ConceptReference", "PropertyReference", "Property", "Relationship", "ModelSchema", "schema",
            "fields", "to_concept"} == {k for k in star if k != "__builtins__"}
