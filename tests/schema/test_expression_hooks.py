"""The expression nodes' questions about concepts and declarations, answered by the schema's own
objects: typed types, member names, parents and relationship names."""

import pytest

import kelvo_duckdb.dsl_validation as dv
import kelvo_duckdb.expression as ex
from kelvo_duckdb.types import Boolean, Integer, Number, String


@pytest.fixture
def person(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property(f"{person} has {Boolean:active}")
    model.Property(f"{person} has {String:nickname}")
    model.Property(f"{person} has {Integer:age}")
    model.Property(f"{person} has {Number.size(10, 2):balance}")
    return person


@pytest.mark.parametrize("member, boolean", [("active", True), ("nickname", False), ("age", False)])
def test_negation_reads_the_members_typed_target_type(person, member, boolean):
    ref = getattr(person, member)
    assert ref._is_boolean_valued() is boolean
    if boolean:
        assert type(~ref) is ex.NegatedExpression
    else:
        with pytest.raises(TypeError, match=r"^~ binds tighter"):
            ~ref


@pytest.mark.parametrize("member, type_name", [("active", "Boolean"), ("nickname", "String")])
def test_running_sums_refuse_text_and_flag_members_by_name(person, member, type_name):
    with pytest.raises(ValueError) as info:
        dv.reject_non_numeric_property(getattr(person, member), "sum_over")
    assert str(info.value).startswith(f"sum_over(...) requires a numeric argument to sum; {member!r} is a {type_name} ")


@pytest.mark.parametrize("member", ["age", "balance"])
def test_running_sums_pass_numeric_members(person, member):
    assert dv.reject_non_numeric_property(getattr(person, member), "sum_over") is None


def test_parents_and_relationship_names_come_from_the_declarations(model, person):
    employee = model.Concept("Employee", extends=[person], identify_by={"pid": Integer})
    manager = model.Concept("Manager", extends=[employee], identify_by={"pid": Integer})
    assert ex.declares_direct_supertype(employee, person) is True
    assert ex.declares_direct_supertype(manager, person) is False
    knows = model.Relationship(f"{person} knows {person}")
    call = ex.RelationshipCall(knows, [person, person])
    assert repr(call).startswith(str(knows.name) + "(")
