"""Relationships declared from readings: kind, endpoints, name, binding and re-binding."""

import pytest

import kelvo_duckdb
from kelvo_duckdb import types as T
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable, Relationship, RelationshipName



@pytest.fixture
def people(model):
    person = model.Concept("Person", identify_by={"pid": T.Integer})
    company = model.Concept("Company", identify_by={"cid": T.Integer})
    return person, company


FIELDS = ("name", "source_concept_name", "target_concept_name", "is_concept_to_concept", "is_primitive_valued",
          "value_type", "value_column_name", "extra_primitive_roles")


@pytest.mark.parametrize(
    "reading, short_name, expected",
    [
        ("{Concept:Person} works at {Concept:Company}", None,
         ("works_at", "Person", "Company", True, False, None, None, [])),
        ("{Concept:Person} works at {Concept:Company:employer}", None,
         ("employer", "Person", "Company", True, False, None, None, [])),
        ("{Concept:Person} works at {Concept:Company:employer}", "job",
         ("job", "Person", "Company", True, False, None, None, [])),
        ("{Concept:Person} works at {Concept:Company:employer}", "",
         ("works_at", "Person", "Company", True, False, None, None, [])),
        ("{Concept:Person:employee} works at {Concept:Company}", None,
         ("works_at", "Person", "Company", True, False, None, None, [])),
        ("{Concept:Person} knows {Concept:Person}", None,
         ("knows", "Person", "Person", True, False, None, None, [])),
        ("{Concept:Person} has {Primitive:String:nickname}", "aliases",
         ("nickname", "Person", None, False, True, None, None, [])),
        ("{Concept:Person} on {Primitive:Date:day} holds {Primitive:Float:amount}", None,
         ("amount", "Person", None, False, True, None, None, [("Date", "day")])),
        ("{Concept:Person} has {Primitive:Integer} and {Primitive:Float:score}", None,
         ("score", "Person", None, False, True, None, None, [])),
        ("{Concept:Person} weighs {Concept:Company} {Primitive:Float}", None,
         ("weighs", "Person", "Company", True, False, "Float", "value", [])),
        ("{Concept:Person} pays {Concept:Company} on {Primitive:Date:day} {Primitive:Float:amount}", None,
         ("pays_on", "Person", "Company", True, False, "Float", "amount", [("Date", "day")])),
        ("{Concept:Person} sells {Concept:Company} to {Concept:Person} {Primitive:Float}", None,
         ("sells_to", "Person", "Person", True, False, None, None, [])),
        ("{Concept:Person} is active", None, ("is_active", "Person", None, False, False, None, None, [])),
        ("it is raining", None, ("it_is_raining", None, None, False, False, None, None, [])),
    ],
)
def test_reading_decides_kind_endpoints_and_name(model, people, reading, short_name, expected):
    rel = Relationship(model, reading, short_name=short_name)
    got = tuple(getattr(rel, f) for f in FIELDS)
    assert got[:7] == expected[:7]
    assert [tuple(p) for p in got[7]] == expected[7]


@pytest.mark.parametrize(
    "reading, target_type, column_name",
    [
        ("{Concept:Person} has {Primitive:String:nickname}", T.String, "nickname"),
        ("{Concept:Person} on {Primitive:Date:day} holds {Primitive:Float:amount}", T.Float, "amount"),
        ("{Concept:Person} is active", T.Boolean, "is_active"),
    ],
)
def test_members_without_a_target_carry_their_type_and_column(model, people, reading, target_type, column_name):
    rel = Relationship(model, reading)
    assert rel.target_type is target_type
    assert rel.column_name == column_name


def test_concept_to_concept_members_have_no_column_name_and_no_target_type(model, people):
    rel = Relationship(model, "{Concept:Person} weighs {Concept:Company} {Primitive:Float}")
    assert not hasattr(rel, "column_name")
    assert rel.target_type is None
    assert rel.properties == {}


def test_declared_source_binds_at_construction(model, people):
    person, _ = people
    rel = Relationship(model, "{Concept:Person} works at {Concept:Company}")
    assert person.properties["works_at"] is rel
    ref = person.works_at
    assert isinstance(ref, PropertyReference) and ref.prop_obj is rel and ref.concept_ref is person


def test_undeclared_source_stays_unbound_until_assigned(model):
    rel = Relationship(model, "{Concept:Person} is active")
    assert rel.mapped_to is None and rel.table_name is None
    person = model.Concept("Person", identify_by={"pid": T.Integer})
    assert "is_active" not in person.properties
    person.active = rel
    assert person.properties["active"] is rel
    assert rel.name == "active" and rel.column_name == "active" and rel.source_concept_name == "Person"


def test_anonymous_name_when_nothing_names_the_member(model, people):
    a = Relationship(model, "{Concept:Person}{Concept:Company}")
    b = Relationship(model, "{Concept:Person}{Concept:Company}")
    # derived from the owner and the reading, never from an address: a second run finds its bridge again
    assert a.name.startswith("rel_anon_person_") and b.name == a.name + "_2"
    again = Model("again")
    try:
        again.Concept("Person")
        again.Concept("Company")
        assert Relationship(again, "{Concept:Person}{Concept:Company}").name == a.name
    finally:
        again.con.close()


def test_union_target_forces_the_key_onto_the_source(model, people):
    person, company = people
    company._is_concept_union = True
    company._union_members = ["A", "B"]
    rel = Relationship(model, "{Concept:Person} owns {Concept:Company}", fk_on_source=False)
    assert rel._is_union_typed is True and rel.fk_on_source is True
    assert rel._union_members == ["A", "B"]


def test_union_target_declared_later_is_not_tested(model):
    rel = Relationship(model, "{Concept:Person} owns {Concept:Thing}")
    assert rel._is_union_typed is False and rel.fk_on_source is False
    assert not hasattr(rel, "_union_members")


def test_reserved_member_name_is_refused_before_anything_is_bound(model, people):
    person, _ = people
    before = dict(person.properties)
    with pytest.raises(ValueError, match=r"^'model' is reserved on 'Person' -- "):
        Relationship(model, "{Concept:Person} works at {Concept:Company}", short_name="model")
    assert person.properties == before


def test_unknown_value_type_is_refused_before_binding(model, people):
    person, _ = people
    with pytest.raises(ValueError, match="Unrecognized primitive type name 'Colour'"):
        Relationship(model, "{Concept:Person} likes {Primitive:Colour:hue}")
    assert "hue" not in person.properties


def test_rebinding_a_value_member_moves_its_entry(model, people):
    person, _ = people
    rel = Relationship(model, "{Concept:Person} has {Primitive:String:nickname}")
    assert "nickname" in person.__dict__
    rel.bind_name(person, "aliases")
    assert "nickname" not in person.properties and "nickname" not in person.__dict__
    assert person.properties["aliases"] is rel and person.aliases.prop_obj is rel
    assert rel.column_name == "aliases"


def test_rebinding_a_link_keeps_the_old_entry(model, people):
    person, _ = people
    rel = Relationship(model, "{Concept:Person} works at {Concept:Company}")
    rel.bind_name(person, "employer")
    assert person.properties["works_at"] is rel and person.properties["employer"] is rel


def test_rebinding_under_a_reserved_name_changes_nothing(model, people):
    person, _ = people
    rel = Relationship(model, "{Concept:Person} works at {Concept:Company}")
    with pytest.raises(ValueError, match="is reserved"):
        rel.bind_name(person, "properties")
    assert rel.name == "works_at"


def test_name_assignment_wraps_plain_strings_only(model, people):
    a = Relationship(model, "{Concept:Person} works at {Concept:Company}")
    b = Relationship(model, "{Concept:Person} likes {Concept:Company}")
    a.name = "job"
    assert type(a.name) is RelationshipName and a.name._relationship is a
    a.name = b.name
    assert a.name is b.name and a.name._relationship is b


def test_relationship_name_behaves_as_its_text(model, people):
    rel = Relationship(model, "{Concept:Person} works at {Concept:Company}")
    name = rel.name
    assert name == "works_at" and hash(name) == hash("works_at") and {name: 1}["works_at"] == 1
    assert name.upper() == "WORKS_AT" and f"{name}" == "works_at"
    with pytest.raises(AttributeError) as info:
        name.alias("x")
    assert str(info.value).startswith(
        "'works_at.name' is the relationship's OWN name (the string 'works_at'), so it has no '.alias' -- it is not "
        "Person's 'name' property"
    )
    assert str(info.value).endswith(
        ":\n    customer = Person.ref()\n    ....where(works_at(customer)).select(customer.name.alias('customer'))"
    )
    with pytest.raises(AttributeError) as info:
        name._private
    assert str(info.value) == "_private"
    assert not hasattr(name, "alias")


def test_name_without_a_relationship_gives_the_plain_error():
    with pytest.raises(AttributeError, match=r"^'RelationshipName' object has no attribute 'alias'$"):
        RelationshipName("x").alias


def test_formatting_and_string_conversion(model, people):
    rel = Relationship(model, "{Concept:Person} works at {Concept:Company}")
    assert f"{rel}" == "{Concept:works_at}"
    assert f"{rel:boss}" == "{Concept:works_at:boss}"
    assert str(rel) == "works_at"
    assert (rel.subject, rel.target) == ("Person", "Company")


def test_table_name_follows_the_mapping(model, people):
    rel = Relationship(model, "{Concept:Person} works at {Concept:Company}")
    assert rel.table_name == "rel_person_works_at_company"
    fk = Relationship(model, "{Concept:Person} reports to {Concept:Company}", mapped_to=ForeignKey("boss_id"))
    with pytest.raises(AttributeError):
        fk.table_name


def test_join_table_defaults_and_copied_index_keys():
    jt = JoinTable("t", "s", "g")
    assert (jt.index_keys, jt.source_qualified, jt.target_qualified) == ([], None, None)
    keys = ("a", "b")
    jt = JoinTable("t", "s", "g", index_keys=keys)
    assert jt.index_keys == ["a", "b"] and type(jt.index_keys) is list
    assert not hasattr(jt, "_stated_qualification")


def test_model_relationship_passes_options_and_scalar_readings(model, people):
    inverse = object()
    rel = model.Relationship("{Concept:Person} works at {Concept:Company}", required=True, inverse=inverse,
                             short_name="job")
    assert isinstance(rel, Relationship)
    assert (rel.name, rel.required, rel.inverse, rel.fk_on_source) == ("job", True, inverse, False)
    scalar = model.Relationship("{Primitive:Float:budget}")
    assert isinstance(scalar, PropertyReference) and scalar.name == "budget"
    cols = model.con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'vesk_scalar'").fetchall()
    assert ("budget",) in cols


def test_package_exports_the_declarations():
    assert kelvo_duckdb.Relationship is Relationship and kelvo_duckdb.JoinTable is JoinTable
    assert kelvo_duckdb.ForeignKey is ForeignKey
    assert kelvo_duckdb.__all__[4:8] == ["Property", "ForeignKey", "JoinTable", "Relationship"]


def test_module_reexports_neighbouring_names():
    import kelvo_duckdb.catalog_batch as cb
    import kelvo_duckdb.expression as ex
    import kelvo_duckdb.property as pr
    import kelvo_duckdb.relationship as rm

    assert rm.RelationshipCall is ex.RelationshipCall and rm.Expression is ex.Expression
    assert rm.Property is pr.Property and rm.infer_name is pr.infer_name and rm.queue is cb.queue


def test_a_relationship_in_a_reference_cycle_is_collected():
    import gc
    import types
    import weakref

    owner = types.SimpleNamespace(_concepts={})
    rel = Relationship(owner, "{Concept:Item} link {Concept:Tgt}")
    owner.rel = rel
    alive = weakref.ref(rel)
    del rel, owner
    gc.collect()
    assert alive() is None
