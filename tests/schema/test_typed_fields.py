"""The fields of concepts, members and mappings as Python sees them: text stays text, flags are
flags, fields other code sets are absent until set, and subclasses are recognised by kind."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.property import ForeignKey, Property
from kelvo_duckdb.relationship import JoinTable, Relationship, RelationshipName


def registered(model, concept):
    import json

    entry = json.loads(model.con.execute("SELECT vesk_catalog_json()").fetchone()[0])["concepts"][concept]
    return {p["member"] for p in entry["properties"]} | set(entry["relationships"])


@pytest.fixture
def items(model):
    item = model.Concept("Item", identify_by={"iid": T.Integer})
    tgt = model.Concept("Tgt", identify_by={"tid": T.Integer})
    return item, tgt


@pytest.mark.parametrize(
    "make, field, value",
    [
        (lambda m, i: i[0], "_concept_name", 5),
        (lambda m, i: i[0], "table_name", b"item"),
        (lambda m, i: i[0].properties["iid"], "name", None),
        (lambda m, i: i[0].properties["iid"], "column_name", 7),
        (lambda m, i: Relationship(m, "{Concept:Item} link {Concept:Tgt}"), "value_type", 1.5),
        (lambda m, i: JoinTable("t", "s", "g"), "table_name", None),
        (lambda m, i: JoinTable("t", "s", "g"), "index_keys", ["a", 2]),
        (lambda m, i: ForeignKey("fk"), "column_name", 3),
    ],
)
def test_text_fields_refuse_what_is_no_text_and_keep_their_value(model, items, make, field, value):
    obj = make(model, items)
    before = getattr(obj, field)
    with pytest.raises(TypeError, match=field):
        setattr(obj, field, value)
    assert getattr(obj, field) == before


@pytest.mark.parametrize(
    "make, field, value, expected",
    [
        (lambda m, i: i[0], "_synced", 0, False),
        (lambda m, i: i[0], "_identity_includes_type", "yes", True),
        (lambda m, i: i[0].properties["iid"], "required", [1], True),
        (lambda m, i: Relationship(m, "{Concept:Item} link {Concept:Tgt}"), "fk_on_source", 1, True),
        (lambda m, i: JoinTable("t", "s", "g"), "source_qualified", 0, False),
        (lambda m, i: JoinTable("t", "s", "g"), "target_qualified", None, None),
    ],
)
def test_flags_read_back_as_flags(model, items, make, field, value, expected):
    obj = make(model, items)
    setattr(obj, field, value)
    assert getattr(obj, field) is expected


@pytest.mark.parametrize(
    "make, field, value",
    [
        (lambda m, i: i[0], "_is_cte_backed", True),
        (lambda m, i: i[0], "_is_concept_union", False),
        (lambda m, i: m.Concept("Late", sync=False), "_table_pre_existed", True),
        (lambda m, i: JoinTable("t", "s", "g"), "_stated_qualification", (True, None)),
        (lambda m, i: Relationship(m, "{Concept:Item} link {Concept:Tgt}"), "column_name", "link"),
        (lambda m, i: Relationship(m, "{Concept:Item} has {Primitive:String:tag}"), "_concept_bridges", {}),
    ],
)
def test_fields_set_by_other_code_are_absent_until_set(model, items, make, field, value):
    obj = make(model, items)
    assert not hasattr(obj, field)
    setattr(obj, field, value)
    assert getattr(obj, field) == value


def test_a_relationship_name_and_its_text_move_together(model, items):
    rel = Relationship(model, "{Concept:Item} link {Concept:Tgt}")
    rel.name = "joined"
    assert type(rel.name) is RelationshipName and rel.name._relationship is rel
    assert (str(rel), f"{rel:r}") == ("joined", "{Concept:joined:r}")
    rel.name = None
    assert str(rel) == "" and rel.name is None


def test_list_fields_are_read_as_new_lists_and_replaced_whole(model, items):
    prop = Property(model, "{Concept:Item} sold on {Primitive:Date:day} at {Primitive:Float:price}")
    roles = prop.extra_primitive_roles
    roles.append(("Integer", "extra"))
    assert prop.extra_primitive_roles == [("Date", "day")]
    prop.extra_primitive_roles = [["Integer", "hour"]]
    assert prop.extra_primitive_roles == [("Integer", "hour")]
    assert prop.concepts_and_roles == [("Item", None)]


def test_subclasses_of_the_declarations_are_stored_and_registered(model, items):
    class Measured(Property):
        pass

    class Linked(Relationship):
        pass

    item, _ = items
    item.weight = Measured(model, "{Primitive:Float:weight}")
    Linked(model, "{Concept:Item} points to {Concept:Tgt:target}")
    assert item.properties["weight"].column_name == "weight"
    assert type(item.properties["target"]) is Linked
    model.con.execute("SELECT 1").fetchall()
    assert {"weight", "target"} <= registered(model, "Item")
