"""Concepts and members named in any script, as Python identifiers are: their readings declare their
members, which hold and answer data; a concept name no reading can hold is refused when a member
is declared on it, naming the concept, rather than declaring a member on no concept."""

import pytest

import kelvo_duckdb as kd


@pytest.fixture
def model():
    m = kd.Model("names")
    yield m
    m.con.close()


@pytest.mark.parametrize("name", ["Straße", "名前", "Ünïcödé", "Οδός"])
def test_a_concept_named_in_any_script_gets_its_members(model, name):
    concept = model.Concept(name, identify_by={"k": kd.Integer})
    model.Property(f"{concept} has {kd.String:label}")
    model.Property(f"{concept} hat {kd.Integer:größe}")
    model.Property(f"{concept} wiegt {kd.Float}")  # named by its words
    assert list(concept.properties) == ["k", "label", "größe", "wiegt"]
    model.con.execute(f'INSERT INTO "{concept.table_name}" (k, label, größe, wiegt) VALUES (1, \'a\', 3, 2.5)')
    c = concept.ref()
    assert kd.select(c.k, c.label, c.größe, c.wiegt).to_dict() == [{"k": 1, "label": "a", "größe": 3, "wiegt": 2.5}]
    other = model.Concept("Auftrag", identify_by={"nr": kd.Integer})
    model.Relationship(f"{other} liegt an {concept:ort}")
    assert "ort" in other.properties and other.properties["ort"].target_concept_name == name


@pytest.mark.parametrize("name", ["my-thing", "a b", "x→y", "Odd@One"])
def test_a_concept_name_no_reading_can_hold_is_refused_at_declaration(model, name):
    concept = model.Concept(name, identify_by={"k": kd.Integer})
    for declare in (lambda: model.Property(f"{concept} has {kd.String:label}"),
                    lambda: model.Relationship(f"{concept} knows {concept:friend}")):
        with pytest.raises(ValueError) as info:
            declare()
        assert f"names the concept {name!r}, which a reading cannot name" in str(info.value)
    assert list(concept.properties) == ["k"]
