"""Pending entities, the facts stated on them, and the call form of a concept."""

import importlib

import pytest

from kelvo_duckdb.concept_helpers import EntityCreation, PropertyFact, RelationshipFact
from kelvo_duckdb.types import Date, Integer, String

path_module = importlib.import_module("kelvo_duckdb.path")  # the package attribute `path` is a function



def column_type(model, table, column):
    row = model.con.execute(
        "SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND column_name = ?", [table, column]).fetchone()
    return row and row[0]


@pytest.mark.parametrize(
    "args, kwargs, fields",
    [
        ((), {}, {}),
        (({"a": 1, "z": 0},), {"a": 2}, {"a": 2, "z": 0}),
        (({"a": 1}, {"b": 2}), {}, {"a": 1}),
        ((5,), {"a": 1}, {"a": 1}),
    ],
)
def test_field_table(model, args, kwargs, fields):
    thing = model.Concept("Thing")
    before = model.ref_counter
    pending = thing.new(*args, **kwargs)
    assert isinstance(pending, EntityCreation)
    assert pending._concept is thing and pending._properties == fields
    assert list(pending._properties) == list(fields)
    assert model.ref_counter == before + 1 and pending._var_name == f"thing_{before + 1}"


def test_new_fields_become_string_members_and_known_ones_declare_nothing(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    age = model.Property(f"{person} has {Integer:age}")
    person.new(pid=1, age="old", joined=Date, score=3.5)
    assert person.properties["age"] is age
    assert column_type(model, "person", "age") == "BIGINT"
    for field in ("joined", "score"):
        member = person.properties[field]
        assert member.target_type is String and column_type(model, "person", field) == "VARCHAR"
        assert getattr(person, field).prop_obj is member


def test_variable_names_lower_case_the_whole_name_and_count_on(model):
    line = model.Concept("OrderLine")
    first, second = line.new(), line.new()
    n = int(first._var_name.rsplit("_", 1)[1])
    assert first._var_name == f"orderline_{n}" and second._var_name == f"orderline_{n + 1}"
    line.ref()  # shares the counter
    assert line.new()._var_name == f"orderline_{n + 3}"


def test_property_calls_state_facts_and_update_the_field_table(model):
    customer = model.Concept("Customer")
    order = model.Concept("Order")
    model.Property(f"{order} has {Integer:amount}")
    model.Property(f"{order} placed by {customer:customer}")
    pending = order.new(amount=1)
    buyer = customer.new()
    fact = pending.amount(3)
    assert isinstance(fact, PropertyFact)
    assert (fact.entity_creation, fact.property_name, fact.value) == (pending, "amount", 3)
    assert pending._properties["amount"] == 3
    link = pending.customer(buyer)
    assert isinstance(link, PropertyFact) and pending._properties["customer"] is buyer
    assert pending.amount is not pending.amount  # a new callable on every access


def test_member_listed_only_through_a_parent_gives_a_property_fact(model):
    base = model.Concept("Base")
    model.Property(f"{base} has {String:label}")
    child = model.Concept("Child", extends=[base])
    del child.properties["label"]
    fact = child.new().label("x")
    assert isinstance(fact, PropertyFact) and fact.property_name == "label"


def test_unknown_member_of_a_pending_entity(model):
    order = model.Concept("Order")
    pending = order.new()
    with pytest.raises(AttributeError) as info:
        pending.colour
    assert str(info.value) == "EntityCreation for concept 'Order' has no attribute 'colour'"
    assert not hasattr(pending, "colour")


def test_a_refused_field_name_stops_new_after_the_earlier_fields(model):
    thing = model.Concept("Thing")
    before = model.ref_counter
    with pytest.raises(ValueError, match="'model' is reserved"):
        thing.new(first=1, model=2)
    assert "first" in thing.properties and model.ref_counter == before


def test_fact_classes_keep_their_fields():
    fact = RelationshipFact("ships", "src", "tgt")
    assert (fact.relationship_name, fact._source, fact._target) == ("ships", "src", "tgt")


# -- the call form -------------------------------------------------------------------------------


def test_call_binds_the_first_identity_key_or_id(model):
    account = model.Concept("Account", identify_by={"holder": String})
    person = model.Concept("Person")
    ref = person.ref()
    pending = account(ref)
    assert isinstance(pending, EntityCreation) and pending._properties == {"holder": ref}
    anonymous = model.Concept("Anon")
    assert "id" not in anonymous.properties
    made = anonymous(person)
    assert made._properties["id"] is person and "id" in anonymous.properties


@pytest.mark.parametrize("other_keys, passes", [(("b", "a"), True), (("a", "c"), False)])
def test_call_with_a_concept_of_the_same_composite_keys(model, other_keys, passes):
    mine = model.Concept("Mine", identify_by={"a": String, "b": String})
    other = model.Concept("Other", identify_by={k: String for k in other_keys})
    ref = other.ref()
    result = mine(ref)
    if passes:
        assert result is ref
    else:
        assert isinstance(result, EntityCreation) and result._properties == {"a": ref}


@pytest.mark.parametrize("value, type_name", [(5, "int"), ("text", "str"), (None, "NoneType")])
def test_call_refuses_plain_values(model, value, type_name):
    person = model.Concept("Person")
    with pytest.raises(TypeError) as info:
        person(value)
    assert str(info.value) == f"Concept 'Person' is not callable with argument of type {type_name}"


def test_call_casts_path_nodes_once_per_concept(model):
    person, city = model.Concept("Person"), model.Concept("City")
    knows = model.Relationship("{Concept:Person} knows {Concept:Person}")
    walk = model.path(knows.repeat(1, 2)).all_paths()
    first = person(walk.nodes)
    assert type(first) is path_module.PathNodeConceptReference
    assert person(walk.nodes) is first and first.concept is person and first.traversal is walk
    assert city(walk.nodes) is not first and city(walk.nodes).alias == first.alias == walk._var_name + "_node"
    assert set(walk._node_concept_refs) == {"Person", "City"}
    assert "_node_concept_refs" not in vars(model.path(knows.repeat(1)).all_paths())


def test_pending_entities_over_other_objects_fail_cleanly():
    import types

    stand_in = types.SimpleNamespace(model=types.SimpleNamespace(ref_counter=0), _concept_name="X", properties={},
                                     _attributes={"a": types.SimpleNamespace(_is_relationship=False)})
    pending = EntityCreation(stand_in, {})
    assert pending._var_name == "x_1"
    assert pending.a(1).value == 1
    pending._concept = object()
    with pytest.raises(AttributeError):
        pending.a
