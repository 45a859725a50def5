"""Member lookup on concepts and references, references and their aliases, and the least Property."""


import pytest

from kelvo_duckdb import concept_helpers as helpers
from kelvo_duckdb import types as T
from kelvo_duckdb.concept import ConceptReference
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey, Property
from standins import engine_catalog



def catalog(model):
    return engine_catalog(model.con)["concepts"]


def columns(model, table):
    return model.con.execute(
        "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]
    ).fetchall()


UNDECLARED = (
    "Person has no property 'nickname'. Undeclared properties are not auto-created -- declare it first (e.g. via "
    "Concept.new(...), model.data(df).to_schema(), or defining a Property explicitly) before accessing it."
)


def test_declared_member_reference(model):
    p = model.Concept("Person", identify_by={"code": T.String})
    ref = p.code
    assert isinstance(ref, PropertyReference)
    assert ref.concept_ref is p and ref.name == "code" and ref.prop_obj is p.properties["code"]


@pytest.mark.parametrize("name", ["_hidden", "filters", "to_df", "lookup_fields", "where"])
def test_refused_names(model, name):
    p = model.Concept("Person")
    with pytest.raises(AttributeError, match=f"^Concept 'Person' has no attribute '{name}'$"):
        getattr(p, name)
    assert getattr(p.ref(), name, "fallback") == "fallback"
    assert name not in p.properties


def test_undeclared_member(model):
    p = model.Concept("Person")
    with pytest.raises(AttributeError) as info:
        p.nickname
    assert str(info.value) == UNDECLARED
    with pytest.raises(AttributeError) as info:
        p.ref().nickname
    assert str(info.value) == UNDECLARED


def test_other_letter_case_becomes_an_alias_entry(model):
    p = model.Concept("Person", identify_by={"age": T.Integer})
    ref = p.AGE
    assert ref.name == "AGE" and ref.prop_obj is p.properties["age"]
    assert list(p.properties) == ["age", "AGE"]
    assert p.__dict__["AGE"] is p.AGE


def test_inherited_member_through_a_parent(model):
    parent = model.Concept("Parent", sync=False)
    child = model.Concept("Child", extends=[parent], sync=False)
    parent.extra = Property(model, "{Primitive:String:extra}", sync=False)
    ref = child.extra
    assert ref.concept_ref is child and ref.prop_obj is parent.properties["extra"]
    assert "extra" not in child.properties


def test_id_member_is_created_once(model):
    p = model.Concept("Thing")
    first = p.id
    assert first.prop_obj is p.properties["id"]
    prop = p.properties["id"]
    assert (prop.name, prop.column_name, prop.target_type, prop.is_concept_to_concept) == ("id", "id", T.String, False)
    assert p.id is first
    assert list(p.properties) == ["id"]
    assert columns(model, "thing") == [("id", "VARCHAR")]


def test_real_column_becomes_a_float_member(model):
    model.con.execute("CREATE TABLE scores (id VARCHAR PRIMARY KEY, Score DOUBLE)")
    s = model.Concept("Scores")
    ref = s.score
    assert ref.prop_obj.column_name == "score" and ref.prop_obj.target_type == T.Float
    assert catalog(model)["Scores"]["properties"] == [{"member": "score", "column": "score"}]
    assert list(s.properties) == ["score"]
    with pytest.raises(AttributeError):
        s.absent


def test_item_access(model):
    p = model.Concept("Person", identify_by={"code": T.String})
    assert p["code"].prop_obj is p.properties["code"]
    with pytest.raises(KeyError) as info:
        p["id"]
    assert info.value.args == ("id",)
    assert "id" not in p.properties


def test_ref_with_automatic_alias_draws_on_the_model_counter(model):
    p = model.Concept("Person")
    model.ref_counter = 4
    r = p.ref()
    assert isinstance(r, ConceptReference)
    assert r.alias == "Person_5" and str(r) == "Person_5" and repr(r) == "Person_5"
    assert r._auto_alias is True and r.concept is p and model.ref_counter == 5
    named = p.ref("pp")
    assert named.alias == "pp" and model.ref_counter == 5 and "_auto_alias" not in named.__dict__


def test_reference_member_lookup(model):
    p = model.Concept("Person", identify_by={"code": T.String})
    r = p.ref()
    ref = r.code
    assert ref.concept_ref is r and ref.prop_obj is p.properties["code"]
    assert r.id.name == "code"  # the single identity key stands for id
    assert r["code"].concept_ref is r


def test_reference_id_of_a_composite_identity_is_the_id_member(model):
    p = model.Concept("Person", identify_by={"a": T.String, "b": T.String})
    ref = p.ref().id
    assert ref.name == "id" and ref.prop_obj is p.properties["id"]


@pytest.mark.parametrize("name", ["model", "properties", "table_name"])
def test_reserved_member_names(name):
    with pytest.raises(ValueError) as info:
        helpers.check_property_name_not_reserved(name, "Thing")
    assert str(info.value).startswith(f"'{name}' is reserved on 'Thing' -- it collides")
    assert str(info.value).endswith(f"e.g. {name}_, with column_name='{name}' to keep the real column name.")


@pytest.mark.parametrize("name", ["name", "id", "age"])
def test_unreserved_member_names(name):
    assert helpers.check_property_name_not_reserved(name) is None


def test_blocklist_size():
    assert len(helpers.CONCEPT_ATTRIBUTE_BLOCKLIST) == 49
    assert len(helpers._RESERVED_CONCEPT_INSTANCE_ATTRIBUTES) == 7


# -- Property ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "reading, name, explicit, c2c, target, type_, extra",
    [
        ("{Concept:Person} has {Primitive:Integer:age}", "age", True, False, None, T.Integer, []),
        ("{Concept:Person} is parent of {Concept:Person}", "is_parent_of", False, True, "Person", None, []),
        ("{Concept:Person} has {Concept:Person:parent}", "parent", True, True, "Person", None, []),
        ("{Concept:Person:child} is child of {Concept:Person:parent}", "child", True, True, "Person", None, []),
        ("{Concept:A} to {Concept:B} has {Primitive:Float:qty}", "qty", True, True, "B", T.Float, []),
        (
            "{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
            "qty",
            True,
            True,
            "B",
            T.Float,
            [("Integer", "t")],
        ),
        ("{Concept:Item} costs {Primitive:Number.size(10,2):price}", "price", True, False, None, "Number.size(10,2)", []),
        ("{Concept:A} has {Primitive:Integer} and {Primitive:Float:x}", "x", True, False, None, T.Float, []),
        ("{Concept:A} sells {Concept:B} to {Concept:C}", "sells_to", False, True, "B", None, []),
    ],
)
def test_property_shapes(model, reading, name, explicit, c2c, target, type_, extra):
    p = Property(model, reading)
    assert (p.name, p._has_explicit_name, p.is_concept_to_concept, p.target_concept_name) == (
        name,
        explicit,
        c2c,
        target,
    )
    assert p.target_type == type_ and p.extra_primitive_roles == extra
    assert p.placeholder_name == (name if explicit else None)


def test_scalar_property_adds_its_column_and_registers(model):
    person = model.Concept("Person", identify_by={"code": T.String})
    p = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    assert person.properties["age"] is p and person.age.prop_obj is p
    assert columns(model, "person") == [("code", "VARCHAR"), ("age", "BIGINT")]
    props = catalog(model)["Person"]["properties"]
    assert props == [{"member": "code", "column": "code"}, {"member": "age", "column": "age"}]


def test_existing_column_is_kept(model):
    model.con.execute("CREATE TABLE person (code VARCHAR PRIMARY KEY, AGE VARCHAR)")
    model.Concept("Person", identify_by={"code": T.String})
    Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    assert columns(model, "person") == [("code", "VARCHAR"), ("AGE", "VARCHAR")]


def test_repeated_sync_issues_nothing(model):
    person = model.Concept("Person")
    p = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    model.con.execute("SELECT 1")
    assert p._sync_schema(person) is None
    assert not getattr(model, "_pending_catalog_batch", None)


def test_given_column_name_and_mapping_checks(model):
    p = Property(model, "{Primitive:Integer:age}", column_name="years", mapped_to=ForeignKey("c"))
    assert p._custom_column_name is True and p.column_name == "years" and p._custom_mapping is True
    with pytest.raises(TypeError) as info:
        Property(model, "{Primitive:Integer:age}", column_name=["a", "b"])
    assert str(info.value) == (
        "Property column_name must be a string, got list: ['a', 'b'] -- a composite (multi-column) foreign key "
        "mapping isn't supported yet."
    )
    with pytest.raises(TypeError, match="^Property mapped_to must be a ForeignKey or JoinTable instance, got str: 'x'$"):
        Property(model, "{Primitive:Integer:age}", mapped_to="x")


def test_unknown_type_name_is_refused_before_binding(model):
    person = model.Concept("Person")
    with pytest.raises(ValueError, match="Did you mean 'Integer'"):
        Property(model, "{Concept:Person} has {Primitive:Int:age}")
    assert "age" not in person.properties


def test_unbound_member_touches_nothing(model):
    model._schema_dirty = False
    p = Property(model, "{Concept:Nowhere} has {Primitive:Integer:age}")
    assert p.source_concept_name == "Nowhere" and model._schema_dirty is False


def test_anonymous_names_are_deterministic_and_counted(model):
    model.Concept("A", sync=False)
    model.Concept("B", sync=False)
    first = Property(model, "{Concept:A}{Concept:B}", sync=False)
    second = Property(model, "{Concept:A}{Concept:B}", sync=False)
    assert first.name.startswith("prop_anon_a_") and second.name == first.name + "_2"
    other = Model("other")
    other.Concept("A", sync=False)
    other.Concept("B", sync=False)
    assert Property(other, "{Concept:A}{Concept:B}", sync=False).name == first.name
    other.con.close()


def test_rebinding_a_link_member_chooses_its_column(model):
    model.Concept("Person", sync=False)
    p = Property(model, "{Concept:Person} is parent of {Concept:Person}", sync=False)
    assert p.column_name == "is_parent_of_id"
    owner = model._concepts["Person"]
    owner.parent = p
    assert p.column_name == "parent_id" and {"is_parent_of", "parent"} <= set(owner.properties)


# -- references, aliases and the identity mapping -------------------------------------------------


def test_alias_is_a_callable_string_naming_its_reference(model):
    from kelvo_duckdb.concept import CallableString
    from kelvo_duckdb.expression import AliasedExpression

    r = model.Concept("Person").ref("buyer")
    assert isinstance(r.alias, CallableString) and r.alias == "buyer" and r.alias.ref_obj is r
    assert r.alias() is r.alias
    projected = r.alias("who")
    assert isinstance(projected, AliasedExpression) and projected.expr is r and projected.alias_name == "who"
    assert CallableString(5) == "5" and CallableString(5).ref_obj is None


def test_reference_constructor_turns_the_alias_into_text(model):
    p = model.Concept("Person")
    r = ConceptReference(p, 7)
    assert r.alias == "7" and r.alias.ref_obj is r and r.concept is p and r.is_optional is False
    assert "_auto_alias" not in r.__dict__ and "lookup_fields" not in r.__dict__


def test_two_refs_are_two_variables(model):
    p = model.Concept("Person")
    a, b = p.ref(), p.ref()
    assert a is not b and (a.alias, b.alias) == ("Person_1", "Person_2")
    c, d = p.ref("p"), p.ref("p")
    assert c is not d and c.alias == d.alias == "p" and model.ref_counter == 2
    assert p.ref("").alias == "" and model.ref_counter == 2


def test_counter_is_shared_across_concepts(model):
    assert model.Concept("Person").ref().alias == "Person_1"
    assert model.Concept("Order").ref().alias == "Order_2"


def test_optional_marks_the_same_reference(model):
    r = model.Concept("Person").ref()
    assert r.optional() is r and r.is_optional is True


@pytest.mark.parametrize("method", ["to_identity", "lookup"])
def test_to_identity_carries_the_match_conditions(model, method):
    p = model.Concept("Person", identify_by={"code": T.String})
    r = getattr(p, method)(code="x", whatever=3)
    assert r.lookup_fields == {"code": "x", "whatever": 3} and list(r.lookup_fields) == ["code", "whatever"]
    assert r._auto_alias is True and r.alias == "Person_1"
    assert getattr(p, method)().lookup_fields == {}


def test_identity_mapping_knows_its_concept(model):
    from kelvo_duckdb.concept import CallableDict

    p = model.Concept("Person", identify_by={"code": T.String})
    assert isinstance(p.identify_by, CallableDict) and p.identify_by.concept is p
    assert isinstance(model.Concept("Plain").identify_by, CallableDict)


def test_redeclaring_the_identity_from_members(model):
    p = model.Concept("Person", identify_by={"code": T.String})
    Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    p.identify_by(p.code, p.age)
    assert list(p.identify_by.items()) == [("code", T.String), ("age", T.Integer)]
    assert p._table_pre_existed is True
    assert catalog(model)["Person"]["keys"] == ["code", "age"]
    assert columns(model, "person") == [("code", "VARCHAR"), ("age", "BIGINT")]


def test_redeclaring_with_a_foreign_member_changes_nothing(model):
    p = model.Concept("Person", identify_by={"code": T.String})
    other = model.Concept("Other", identify_by={"k": T.String})
    with pytest.raises(ValueError, match="^Cannot configure identity using property of another concept$"):
        p.identify_by(p.code, other.k)
    with pytest.raises(ValueError):
        p.identify_by(p.ref().code)
    assert list(p.identify_by) == ["code"]


def test_concept_module_exports():
    import kelvo_duckdb.concept as mod

    assert {"Concept", "ConceptReference", "CallableString", "CallableDict"} <= set(mod.__all__)
    for name in mod.__all__:
        assert getattr(mod, name) is not None


def test_attributes_table(model):
    from kelvo_duckdb.concept import AttributeRepresentation

    parent = model.Concept("Party", identify_by={"code": T.String})
    order = model.Concept("Order", extends=[parent])
    Property(model, "{Concept:Order} has {Concept:Customer:buyer}")
    Property(model, "{Concept:Order} has {Concept:Party:seller}")
    Property(model, "{Concept:Order} costs {Primitive:Number.size(10,2):price}")
    order.AMOUNT = Property(model, "{Primitive:Float:amount}")
    table = order._attributes
    assert list(table) == ["code", "buyer", "seller", "price", "AMOUNT"]
    assert all(isinstance(v, AttributeRepresentation) for v in table.values())
    assert (table["buyer"]._target, table["buyer"]._is_relationship) == ("Customer", True)
    assert table["seller"]._target is parent and table["seller"]._is_relationship is True
    assert (table["code"]._target, table["code"]._is_relationship) == (T.String, False)
    assert table["price"]._target == "Number.size(10,2)" and table["AMOUNT"]._target == T.Float
    assert order._attributes is not table


def test_query_backed_concept_makes_float_members_without_a_probe(model):
    c = model.Concept("Totals", sync=False)
    c._is_cte_backed = True
    ref = c.total
    assert ref.prop_obj.target_type == T.Float and ref.prop_obj.column_name == "total"
    assert c.id.prop_obj.target_type == T.String


@pytest.mark.parametrize(
    "make, field",
    [
        (lambda m: ForeignKey("x"), "column_name"),
        (lambda m: Property(m, "{Concept:Holder} has {Primitive:Integer:n}", sync=False), "mapped_to"),
        (lambda m: Property(m, "{Concept:Holder} has {Primitive:Integer:k}", sync=False), "column_name"),
        (lambda m: m.Concept("Holder", sync=False), "table_name"),
        (lambda m: m.Concept("Holder", sync=False), "some_open_attribute"),
        (lambda m: m.Concept("Holder", sync=False).ref("h"), "concept"),
        (lambda m: m.Concept("Holder", sync=False).new(), "_var_name"),
    ],
)
def test_fields_take_none(model, make, field):
    obj = make(model)
    setattr(obj, field, None)
    assert object.__getattribute__(obj, field) is None


def test_a_reference_names_the_concept_that_declares_a_member_before_asking_parents(model):
    parent = model.Concept("P")
    child = model.Concept("C", extends=[parent])
    Property(model, f"{parent} has {T.Integer:score}", sync=False)
    assert child.score.prop_obj is parent.properties["score"]  # through the concept: the parent answers
    with pytest.raises(AttributeError) as info:
        child.ref("c").score
    assert str(info.value).startswith("C has no property 'score'.\n\n")
    assert "Defined on: P" in str(info.value)


@pytest.mark.parametrize("cls", [ConceptReference, helpers.EntityCreation])
def test_objects_made_without_their_constructor_refuse_with_attribute_error(cls):
    blank = cls.__new__(cls)
    with pytest.raises(AttributeError):
        blank.__deepcopy__
    assert not hasattr(blank, "anything")


def test_concept_module_surface():
    import kelvo_duckdb.concept as concept_module

    assert concept_module.__all__ == ("Concept", "RelationshipFact", "PropertyFact", "EntityCreation",
                                      "CallableString", "ConceptReference", "AttributeRepresentation", "CallableDict")
    assert concept_module.EntityCreation is helpers.EntityCreation


def test_optional_flag_takes_any_truth_value(model):
    ref = model.Concept("Holder", sync=False).ref("h")
    ref.is_optional = 1
    assert ref.is_optional is True
    ref.is_optional = []
    assert ref.is_optional is False
