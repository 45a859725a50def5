"""Calling a member reference: traversals, facts, links and the indexed and weighted forms."""

import sys
import types

import pytest

import kelvo_duckdb.expression as ex
from test_property_reference import (
    Concept,
    ConceptReference,
    Model,
    PrimitiveRef,
    Property,
    Relationship,
    install_standins,
)


@pytest.fixture
def w(monkeypatch):
    install_standins(monkeypatch)
    model = Model()
    w = types.SimpleNamespace(model=model)
    w.Customer = Concept(model, "Customer")
    w.Order = Concept(model, "Order")
    w.Order.declare("customer", Property("customer", "Customer"))
    w.Being = Concept(model, "Being")
    w.Person = Concept(model, "Person", extends=[w.Being])
    w.Student = Concept(model, "Student", extends=[w.Person])
    w.Grad = Concept(model, "Grad", extends=[w.Student])
    w.Rock = Concept(model, "Rock")
    w.age = w.Person.declare("age", Property("age", target_type="Integer"))
    w.is_vip = w.Person.declare("is_vip", Relationship("is_vip"))
    w.knows = w.Person.declare("knows", Relationship("knows", "Person"))
    w.weighs = w.Person.declare("weighs", Relationship("weighs", target_type="Float", roles=[("Date", "day")]))
    w.City = Concept(model, "City")
    w.road = w.City.declare("road", Relationship("road", "City", target_type="Float"))
    w.lane = w.City.declare("lane", Relationship("lane", "City", value_type="Float"))
    w.rate = w.City.declare("rate", Relationship("rate", "City", value_type="Float", roles=[("Date", "day")]))
    w.fee = w.City.declare("fee", Relationship("fee", "City", target_type="Float", roles=[("Date", "day")]))
    w.a, w.b = ConceptReference(w.City, "a"), ConceptReference(w.City, "b")
    w.p, w.q = ConceptReference(w.Person, "p"), ConceptReference(w.Person, "q")
    w.c, w.o = ConceptReference(w.Customer, "c"), ConceptReference(w.Order, "o")
    w.d = PrimitiveRef()
    return w


def _is_reference_call(node, prop_ref, target):
    assert type(node) is ex.PropertyReferenceCall
    assert node.prop_ref is prop_ref
    assert node.target is target or (type(target) is tuple and type(node.target) is tuple
                                     and len(node.target) == len(target)
                                     and all(x is y for x, y in zip(node.target, target)))
    return True


def _is_relationship_call(node, rel, args):
    assert type(node) is ex.RelationshipCall and node.rel is rel
    assert len(node.args) == len(args) and all(x is y for x, y in zip(node.args, args))
    return True


def _records_nothing(member):
    source = member.concept_ref
    assert not hasattr(member, "active_target")
    assert "customer" not in getattr(source, "_traversed_targets", {})
    assert member._name not in getattr(source, "_traversed_targets", {})
    return True


# -- traversals -----------------------------------------------------------------------------------

def test_no_arguments_is_a_presence_traversal_that_records_nothing(w):
    member = w.Order.customer
    node = member()
    assert _is_reference_call(node, member, True) and node.target is True
    assert _records_nothing(member)


@pytest.mark.parametrize("source", ["Order", "o"])
def test_one_target_is_recorded_on_the_source_and_the_reference(w, source):
    holder = getattr(w, source)
    member = holder.customer
    node = member(w.c)
    assert _is_reference_call(node, member, w.c)
    assert member.active_target is w.c and holder._traversed_targets == {"customer": w.c}
    other = w.o if holder is w.Order else w.Order
    assert not hasattr(other, "_traversed_targets")
    again = holder.customer
    again(w.Customer)
    assert holder._traversed_targets["customer"] is w.Customer and member.active_target is w.c


def test_a_source_that_refuses_the_record_still_gets_a_traversal(w):
    class Fixed:
        __slots__ = ()
    member = ex.PropertyReference(Fixed(), "customer", w.Order.properties["customer"])
    node = member(w.c)
    assert _is_reference_call(node, member, w.c) and member.active_target is w.c


def test_keywords_are_refused(w):
    with pytest.raises(TypeError):
        w.Order.customer(w.c, key=1)


# -- one argument ---------------------------------------------------------------------------------

@pytest.mark.parametrize(("concept", "fact"), [
    ("Person", True), ("Student", True), ("Grad", True), ("Being", False), ("Rock", False),
])
def test_a_unary_flag_of_the_own_concept_or_a_subtype_is_a_fact(w, concept, fact):
    arg = ConceptReference(getattr(w, concept), "x")
    member = w.Person.is_vip
    node = member(arg)
    if fact:
        assert _is_relationship_call(node, w.is_vip, (arg,)) and _records_nothing(member)
    else:
        assert _is_reference_call(node, member, arg) and w.Person._traversed_targets["is_vip"] is arg


def test_a_bare_subtype_concept_is_a_fact_too(w):
    assert _is_relationship_call(w.Person.is_vip(w.Grad), w.is_vip, (w.Grad,))


def test_the_unary_fact_args_are_the_calls_own_tuple_for_a_value_relation(w):
    w.is_vip.is_concept_to_concept = False
    node = w.Person.is_vip(w.p)
    assert type(node.args) is tuple and node.args[0] is w.p


# -- two or more arguments ------------------------------------------------------------------------

def test_weighted_direct_form_reads_the_member_of_the_source(w):
    node = w.City.road(w.a, w.b, 5.0)
    assert type(node) is ex.PropertyReferenceCall
    assert type(node.prop_ref) is ex.PropertyReference
    assert node.prop_ref.concept_ref is w.a and node.prop_ref._name == "road" and node.prop_ref.prop_obj is w.road
    assert node.target[0] is w.b and node.target[1] == 5.0 and len(node.target) == 2
    assert _records_nothing(w.City.road) and not hasattr(w.City, "_traversed_targets")


def test_weighted_dotted_form(w):
    member = w.a.road
    node = member(w.b, 5.0)
    assert _is_reference_call(node, member, (w.b, 5.0)) and _records_nothing(member)


def test_value_type_only_links_are_relationship_facts(w):
    assert _is_relationship_call(w.City.lane(w.a, w.b, 5.0), w.lane, (w.a, w.b, 5.0))
    assert _is_relationship_call(w.a.lane(w.b, 5.0), w.lane, (w.a, w.b, 5.0))


def test_indexed_value_type_links(w):
    v = 2.5
    assert _is_relationship_call(w.City.rate(w.a, w.b, w.d, v), w.rate, (w.a, w.b, w.d, v))
    assert _is_relationship_call(w.a.rate(w.b, w.d, v), w.rate, (w.a, w.b, w.d, v))


def test_indexed_typed_links_put_the_value_before_the_index_values(w):
    v = 2.5
    direct = w.City.fee(w.a, w.b, w.d, v)
    assert direct.prop_ref.concept_ref is w.a and direct.prop_ref.prop_obj is w.fee
    assert tuple(map(id, direct.target)) == (id(w.b), id(v), id(w.d))
    member = w.a.fee
    dotted = member(w.b, w.d, v)
    assert _is_reference_call(dotted, member, (w.b, v, w.d))


def test_indexed_value_relation_direct_and_dotted(w):
    direct = w.Person.weighs(w.p, w.d, 70.0)
    assert _is_relationship_call(direct, w.weighs, (w.p, w.d, 70.0))
    dotted = w.p.weighs(w.d, 70.0)
    assert _is_relationship_call(dotted, w.weighs, (w.p, w.d, 70.0))


def test_a_value_of_the_own_concept(w):
    node = w.Person.age(w.p, 30)
    assert type(node) is ex.PropertyReferenceCall and node.target == 30
    assert node.prop_ref.concept_ref is w.p and node.prop_ref._name == "age" and node.prop_ref.prop_obj is w.age
    assert not hasattr(w.Person, "_traversed_targets")


def test_a_value_of_something_else_is_a_traversal_of_the_whole_tuple(w):
    member = w.Person.age
    node = member("x", 30)
    assert type(node.target) is tuple and node.target == ("x", 30)
    assert w.Person._traversed_targets["age"] is node.target and member.active_target is node.target


@pytest.mark.parametrize("args", [lambda w: (w.p, w.q), lambda w: (1, 2), lambda w: ("x", w.Rock)])
def test_links_between_concepts_are_facts_whatever_the_arguments(w, args):
    values = args(w)
    assert _is_relationship_call(w.Person.knows(*values), w.knows, values)


def test_a_navigated_endpoint_becomes_its_navigation_alias(w):
    w.Order.declare("buyer", Property("buyer", "Person"))
    node = w.Person.knows(w.o.buyer, w.q)
    assert type(node.args[0]) is ConceptReference and node.args[0].alias == "__nav_o_buyer"
    assert node.args[0].concept is w.Person and node.args[1] is w.q


# -- refusals -------------------------------------------------------------------------------------

@pytest.mark.parametrize(("call", "message"), [
    (lambda w: w.p.weighs(70.0),
     "'weighs' is indexed by day, so the dotted form takes 2 arguments (1 index value(s), value); 1 was given."),
    (lambda w: w.p.weighs(w.d, 70.0, 1),
     "'weighs' is indexed by day, so it takes 3 arguments called directly (source, 1 index value(s), value) or 2 "
     "called on an instance (1 index value(s), value); 3 were given."),
    (lambda w: w.p.weighs(w.q, 70.0),
     "'weighs' is indexed by day, so it takes 3 arguments called directly (source, 1 index value(s), value) or 2 "
     "called on an instance (1 index value(s), value); 2 were given."),
    (lambda w: w.a.rate(w.b, 2.5),
     "'rate' is a weighted-binary relation indexed by day, so it takes 4 arguments called directly (source, target, "
     "1 index value(s), value) or 3 called on an instance (target, 1 index value(s), value); 2 were given."),
    (lambda w: w.City.road(w.a, w.b), "stand-in: 'road' (direct call form Prop(source, target, value)) takes a value"),
    (lambda w: w.City.road(w.a, w.b, 5.0, 1),
     "stand-in: too many arguments for 'road' (direct call form Prop(source, target, value)): 4"),
    (lambda w: w.City.road(w.a, w.d, 5.0), "stand-in: value variable in the target position of 'road'"),
    (lambda w: w.a.rate(w.b, w.d, 1, 2, 3), "stand-in: too many arguments for 'rate' (direct call form Prop(source, "
                                            "target, value)): 5"),
])
def test_refusals(w, call, message):
    with pytest.raises(TypeError) as caught:
        call(w)
    assert str(caught.value) == message
    for holder in (w.p, w.a, w.City, w.Person):
        assert not hasattr(holder, "_traversed_targets")


def test_roles_are_shown_as_text_and_joined(w):
    multi = w.Person.declare("visits", Relationship("visits", target_type="Float",
                                                    roles=[("Date", "day"), ("Integer", 7)]))
    with pytest.raises(TypeError) as caught:
        ex.PropertyReference(w.p, "visits", multi)(1.0)
    assert str(caught.value) == ("'visits' is indexed by day, 7, so the dotted form takes 3 arguments "
                                 "(2 index value(s), value); 1 was given.")


def test_without_the_property_module_its_checks_are_not_run(w, monkeypatch):
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.property", None)
    member = w.City.road
    node = member(w.a, w.b, 5.0, 1)
    assert type(node) is ex.RelationshipCall and node.rel is w.road


# -- the own-concept test -------------------------------------------------------------------------

def test_own_concept_test(w):
    member = w.Person.age
    own = ex._names_this_propertys_own_concept
    assert own(member, w.p) and own(member, w.Person) and own(member, w.Grad)
    assert own(w.p.age, ConceptReference(w.Grad, "g"))
    assert not own(member, ConceptReference(w.Being, "b")) and not own(member, w.Rock)
    assert not own(member, "Person") and not own(member, None)
    assert not own(ex.PropertyReference(None, "age", w.age), w.p)
    nameless = types.SimpleNamespace(extends=[])
    assert not own(ex.PropertyReference(nameless, "age", w.age), w.p)


def test_own_concept_test_survives_cyclic_ancestry(w):
    first = Concept(w.model, "First")
    second = Concept(w.model, "Second", extends=[first])
    first.extends.append(second)
    assert not ex._names_this_propertys_own_concept(w.Person.age, first)
    first.extends.append(w.Person)
    assert ex._names_this_propertys_own_concept(w.Person.age, first)


def test_own_concept_test_never_compares_concepts_with_equality(w):
    class Loud(Concept):
        def __eq__(self, other):
            raise AssertionError("compared with ==")
        __hash__ = ex.BaseExpression.__hash__
    loud = Loud(w.model, "Loud", extends=[w.Rock, w.Rock])
    assert not ex._names_this_propertys_own_concept(w.Person.age, loud)
