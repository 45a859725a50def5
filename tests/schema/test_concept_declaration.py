"""Concept declaration: fields, hierarchy walks, the name member, assignment routing, text forms."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.concept import Concept, ConceptReference
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import Property
from standins import engine_catalog



def test_fields_after_declaration(model):
    parents = []
    c = Concept(model, "Order Line", extends=parents, partition_by="region")
    assert c.model is model
    assert c._concept_name == "Order Line"
    assert c.table_name == "order line"
    assert c.identify_by == {} and c.properties == {}
    assert c.extends is not parents  # an empty list is replaced
    assert c._identity_includes_type is False and c._synced is True
    assert c.partition_by == "region" and c.partitions == {}
    assert model._concepts["Order Line"] is c
    assert "name" not in c.__dict__


def test_given_extends_list_is_held_by_reference(model):
    a = model.Concept("A")
    parents = [a]
    b = model.Concept("B", extends=parents)
    assert b.extends is parents
    late = model.Concept("Late", identify_by={"k": T.String})
    parents.append(late)
    assert b.get_labels() == ["B", "A", "Late"]
    assert list(b.get_identity_scheme()) == ["k"]


def test_model_concept_returns_the_existing_one(model):
    first = model.Concept("Thing", identify_by={"code": T.String})
    assert model.Concept("Thing", identify_by={"other": T.Integer}) is first
    replaced = Concept(model, "Thing")
    assert model._concepts["Thing"] is replaced and replaced is not first


def test_single_concept_as_extends_is_refused_before_registration(model):
    a = model.Concept("A")
    with pytest.raises(TypeError):
        Concept(model, "B", extends=a)
    assert "B" not in model._concepts


def test_no_identity_no_parents(model):
    c = model.Concept("Plain")
    assert c.get_identity_scheme() == {}
    assert c.get_identity_includes_type() is False
    assert c.get_labels() == ["Plain"]
    assert c.name == "Plain"


@pytest.mark.parametrize(
    "first, second, child_own, expected",
    [
        ({"a": T.String}, {"b": T.Integer}, None, [("a", T.String), ("b", T.Integer)]),
        ({"k": T.String, "a": T.String}, {"k": T.Integer}, None, [("k", T.Integer), ("a", T.String)]),
        ({"a": T.String}, {"b": T.Integer}, {"own": T.Float}, [("own", T.Float)]),
    ],
)
def test_identity_scheme_merge(model, first, second, child_own, expected):
    p1 = model.Concept("P1", identify_by=first, sync=False)
    p2 = model.Concept("P2", identify_by=second, sync=False)
    child = model.Concept("Child", identify_by=child_own, extends=[p1, p2], sync=False)
    assert list(child.get_identity_scheme().items()) == expected


@pytest.mark.parametrize("text, sql_type", [("Integer", "BIGINT"), ("Number.size(10,2)", "DECIMAL(10,2)")])
def test_type_name_text_as_identity_kind(model, text, sql_type):
    # declaring refuses a kind given as text, naming the key, and keeps no concept
    with pytest.raises(TypeError, match=r"^identify_by value of key 'price' on concept 'Item' is the text "):
        model.Concept("Item", identify_by={"price": text}, sync=False)
    assert "Item" not in model._concepts
    # the identity scheme still reads a text kind put into the mapping afterwards
    item = model.Concept("Item", sync=False)
    item.identify_by["price"] = text
    (kind,) = item.get_identity_scheme().values()
    assert kind.sql_type == sql_type


def test_identity_includes_type_from_any_ancestor(model):
    a = model.Concept("A", identity_includes_type=True)
    b = model.Concept("B", extends=[a])
    c = model.Concept("C", extends=[model.Concept("Other"), b])
    assert (a.get_identity_includes_type(), b.get_identity_includes_type(), c.get_identity_includes_type()) == (
        True,
        True,
        True,
    )
    assert model._concepts["Other"].get_identity_includes_type() is False


def test_labels_of_a_diamond(model):
    a = model.Concept("A")
    b = model.Concept("B", extends=[a])
    c = model.Concept("C", extends=[a])
    d = model.Concept("D", extends=[b, c])
    assert d.get_labels() == ["D", "B", "A", "C"]


@pytest.mark.parametrize(
    "walk",
    [
        lambda c: c.get_labels(),
        lambda c: c.get_identity_scheme(),
        lambda c: c.get_identity_includes_type(),
        lambda c: c.name,
        lambda c: c.undeclared_member,
        lambda c: c._attributes,
    ],
    ids=["labels", "identity scheme", "includes type", "name", "member lookup", "attributes"],
)
def test_a_cycle_in_extends_ends_with_an_error_naming_the_concepts(model, walk):
    a = model.Concept("Alpha")
    b = model.Concept("Beta", extends=[a])
    a.extends.append(b)
    with pytest.raises(ValueError, match="^the parents of concept 'Alpha' form a cycle: Alpha -> Beta -> Alpha$"):
        walk(a)


def test_name_member_own_inherited_and_rename(model):
    parent = model.Concept("Person", identify_by={"name": T.String})
    child = model.Concept("Employee", extends=[parent])
    ref = child.name
    assert isinstance(ref, PropertyReference)
    assert ref.concept_ref is child and ref.prop_obj is parent.properties["name"]
    child.name = "Staff"
    assert child._concept_name == "Staff" and str(child) == "{Concept:Staff}"
    assert child.get_labels() == ["Staff", "Person"]
    assert model._concepts["Employee"] is child and child.table_name == "employee"


def test_assigning_a_property_binds_it(model):
    c = model.Concept("Car")
    p = Property(model, "{Primitive:Integer:wheels}")
    c.wheel_count = p
    assert c.properties["wheel_count"] is p and p.name == "wheel_count"
    assert isinstance(c.__dict__["wheel_count"], PropertyReference)
    assert p.source_concept_name == "Car" and p.column_name == "wheel_count"


def test_assigning_to_a_reserved_name_is_refused_and_the_field_kept(model):
    c = model.Concept("Car")
    p = Property(model, "{Primitive:Integer:x}")
    with pytest.raises(ValueError, match="^'model' is reserved on 'Car' -- it collides"):
        c.model = p
    assert c.model is model and "model" not in c.properties


def test_plain_values_are_stored_as_attributes(model):
    c = model.Concept("Car")
    c._traversed_targets = [1]
    c.note = "x"
    assert c.__dict__["_traversed_targets"] == [1] and c.note == "x"


@pytest.mark.parametrize("spec, text", [("", "{Concept:Car}"), ("driver", "{Concept:Car:driver}")])
def test_text_forms(model, spec, text):
    c = model.Concept("Car")
    assert format(c, spec) == text
    assert f"{c}" == "{Concept:Car}"


def test_concept_is_a_node(model):
    a = model.Concept("A")
    b = model.Concept("B")
    with pytest.raises(TypeError):
        bool(a == b)
    assert hash(a) == hash(a) and {a: 1}[a] == 1


def test_require_names_and_chains(model):
    calls = []
    model.require = lambda name, cond: calls.append((name, cond)) or "dropped"
    c = model.Concept("Car")
    assert c.require("cond1") is c and c.require("cond2", name="own") is c
    assert calls == [("Car_requirement", "cond1"), ("own", "cond2")]


def test_sync_schema_marks_dirty_before_it_raises(model, monkeypatch):
    import kelvo_duckdb.concept_schema as cs

    c = model.Concept("Car")
    model._schema_dirty = False

    def boom(concept):
        raise RuntimeError("boom")

    monkeypatch.setattr(cs, "sync_concept_schema", boom)
    with pytest.raises(RuntimeError, match="boom"):
        c._sync_schema()
    assert model._schema_dirty is True


def test_parent_members_are_inherited_first_parent_wins(model):
    a = model.Concept("A", identify_by={"k": T.String})
    b = model.Concept("B", identify_by={"k": T.Integer, "j": T.Integer})
    child = model.Concept("C", extends=[a, b])
    assert list(child.properties) == ["k", "j"]
    assert child.properties["k"] is a.properties["k"]
    assert child.k.concept_ref is child


def test_identity_key_replaces_inherited_member_in_place(model):
    a = model.Concept("A", identify_by={"x": T.String, "y": T.String})
    child = model.Concept("C", identify_by={"x": T.Integer}, extends=[a])
    assert list(child.properties) == ["x", "y"]
    assert child.properties["x"] is not a.properties["x"]
    assert child.x.prop_obj is child.properties["x"]


def test_identity_member_fields(model):
    target = model.Concept("Country", identify_by={"iso": T.String})
    c = model.Concept("City", identify_by={"country": target, "name": T.String})
    country, name = c.properties["country"], c.properties["name"]
    assert (country.name, country.is_concept_to_concept, country.column_name) == ("country", True, "country")
    assert country.target_concept_name == "Country"
    assert (name.name, name.is_concept_to_concept, name.target_type) == ("name", False, T.String)


def test_identity_key_named_after_a_structural_field_is_refused(model):
    # refused before the table is made; the failed declaration leaves no concept behind
    with pytest.raises(ValueError, match="'partitions' is reserved"):
        model.Concept("Bad", identify_by={"partitions": T.String})
    assert "Bad" not in model._concepts
    assert model.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'bad'").fetchone() == (0,)


def test_sync_off_keeps_members_but_makes_no_table(model):
    c = model.Concept("Virtual", identify_by={"k": T.String}, sync=False)
    assert "k" in c.properties
    tables = model.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name = 'virtual'").fetchall()
    assert tables == []


def test_reference_classes_are_exported():
    import kelvo_duckdb.concept as mod

    assert mod.ConceptReference is ConceptReference


def test_parent_members_reach_the_child_table_and_catalog(model):
    import json

    a = model.Concept("A")
    Property(model, "{Concept:A} has {Primitive:Integer:age}")
    b = model.Concept("B")
    Property(model, "{Concept:B} has {Primitive:String:age}")
    Property(model, "{Concept:B} has {Primitive:Float:score}")
    child = model.Concept("Child", extends=[a, b])
    assert child.properties["age"] is a.properties["age"]
    cols = model.con.execute(
        "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'child' ORDER BY column_index"
    ).fetchall()
    # both parents' members are synchronised, in parent order; the first one made the column
    assert cols == [("id", "VARCHAR"), ("age", "BIGINT"), ("score", "DOUBLE")]
    entry = engine_catalog(model.con)["concepts"]["Child"]
    assert [p["member"] for p in entry["properties"]] == ["age", "score"]


def test_members_pointing_at_a_new_concept_are_synchronised(model, monkeypatch):
    import kelvo_duckdb.property_schema as prop

    seen = []
    original = prop.sync_property_schema

    def recording(member, owner):
        seen.append((member.name, owner._concept_name))
        return original(member, owner)

    monkeypatch.setattr(prop, "sync_property_schema", recording)
    order = model.Concept("Order")
    Property(model, "{Concept:Order} has {Concept:Customer:buyer}")
    Property(model, "{Concept:Order} has {Concept:Shop:shop}")
    seen.clear()
    model.Concept("Customer", sync=False)
    assert seen == [("buyer", "Order")]
    assert order.properties["buyer"].target_concept_name == "Customer"


def test_sync_off_still_inherits(model):
    a = model.Concept("A", identify_by={"k": T.String})
    child = model.Concept("C", extends=[a], sync=False)
    assert child.properties["k"] is a.properties["k"] and child.k.concept_ref is child


def test_dropped_concepts_are_collected():
    import gc
    import weakref

    m = Model("gc")
    c = m.Concept("Person", identify_by={"code": T.String})
    r = c.ref()
    probes = [weakref.ref(m.con), weakref.ref(c.properties["code"])]
    del c, r, m
    successor = Model("successor")  # the active model no longer holds the first one
    gc.collect()
    assert [p() for p in probes] == [None, None]
    successor.con.close()
