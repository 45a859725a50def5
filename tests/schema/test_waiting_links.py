"""A link whose target is declared after it gets its storage when the target is declared, and a
key column another concept's link keeps on a concept reaches the subtypes declared after it,
whatever happened to the link and its concept in between: added, moved, retargeted, removed."""

import duckdb
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey, Property


def columns(model, table):
    return [r[0] for r in model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]).fetchall()]


def declared(model, a):
    return model.Property("{Concept:A} has {Concept:B:link}")


def declared_to_c(model, a):
    return model.Property("{Concept:A} has {Concept:C:link}")


def unbound(model, a):
    link = Property(model, "{Concept:A} has {Concept:B:link}", sync=False)
    link.bind_name(a, "link", sync=False)
    return link


def on_z(model, a):
    z = model._concepts["Z"]
    link = Property(model, "{Concept:Z} has {Concept:B:link}", sync=False)
    link.bind_name(z, "link", sync=False)
    return link


def declared_not_a_link(model, a):
    link = declared(model, a)
    link.is_concept_to_concept = False
    return link


def table_replaced_with_it(model, a, link):
    model.kept_tables = [a.properties]  # the table it had lives on
    a.properties = {"link": model._concepts["Z"].properties.pop("link")}


def moved_back_and_forth(model, a, link):
    # more changes, over more tables, than the index keeps one by one
    z = model._concepts["Z"]
    for _ in range(100):
        z.properties["link"] = a.properties.pop("link")
        a.properties["link"] = z.properties.pop("link")


def other_model_between(model, a, link):
    other = Model("other", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"}))
    for name in ("P", "Q"):
        other.Concept(name)
    other.Property("{Concept:Q} has {Concept:B:link}")


def unchanged(model, a, link):
    pass


@pytest.mark.parametrize("make, change, synced", [
    (declared, unchanged, True),
    (unbound, unchanged, True),
    (on_z, lambda model, a, link: a.properties.update(link=model._concepts["Z"].properties.pop("link")), True),
    (declared_to_c, lambda model, a, link: setattr(link, "target_concept_name", "B"), True),
    (declared, lambda model, a, link: setattr(link, "target_concept_name", "C"), False),
    (declared, lambda model, a, link: a.properties.pop("link"), False),
    (declared, lambda model, a, link: setattr(a, "properties", {}), False),
    (on_z, table_replaced_with_it, True),
    (declared, lambda model, a, link: setattr(link, "is_concept_to_concept", False), False),
    (declared_not_a_link, lambda model, a, link: setattr(link, "is_concept_to_concept", True), True),
    (declared, moved_back_and_forth, True),
    (declared, lambda model, a, link: model._concepts.pop("Z"), True),
    (declared, other_model_between, True),
])
def test_a_link_waiting_for_its_target(model, make, change, synced):
    a = model.Concept("A")
    model.Concept("Z")
    link = make(model, a)
    model.Concept("Read")  # the index has read the link where it was made
    change(model, a, link)
    model.Concept("Before")
    model.Concept("B")
    assert ("link_id" in columns(model, "a")) is synced
    assert "link_id" not in columns(model, "z")


def key_on_target(model, target="Item"):
    return model.Relationship("{Concept:Other} next {Concept:%s}" % target, mapped_to=ForeignKey("next_id"))


@pytest.mark.parametrize("target, change, kept", [
    ("Item", lambda model, link: None, True),
    ("Item", lambda model, link: setattr(link, "target_concept_name", "Elsewhere"), False),
    ("Elsewhere", lambda model, link: setattr(link, "target_concept_name", "Item"), True),
    ("Item", lambda model, link: model._concepts["Other"].properties.pop("next"), False),
    ("Item", lambda model, link: model._concepts["Z"].properties.update(next=model._concepts["Other"].properties.pop("next")),
     True),
])
def test_a_key_kept_on_an_ancestor_reaches_a_later_subtype(model, target, change, kept):
    item = model.Concept("Item")
    model.Concept("Other")
    model.Concept("Z")
    link = key_on_target(model, target)
    model.Concept("Read")
    change(model, link)
    model.Concept("Before")
    model.Concept("SKU", extends=[item])
    assert ("next_id" in columns(model, "sku")) is kept


def test_a_parent_given_after_declaration_counts(model):
    item = model.Concept("Item")
    model.Concept("Other")
    key_on_target(model)
    mid = model.Concept("Mid")
    mid.extends.append(item)  # in place, after the index read its parents
    model.Concept("Leaf", extends=[mid])
    assert "next_id" in columns(model, "leaf")
