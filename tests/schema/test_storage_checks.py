"""A member's rows never go where another member's or a concept's already are: a bridge named
automatically like another relationship's, a bridge over a table that is no bridge of it, and a
foreign key in an identity column are refused, naming both owners, before the storage is made."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable


def tables(model):
    return sorted(r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall())


def columns(model, table):
    return [r[0] for r in model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]).fetchall()]


def two_relationships_one_auto_named_bridge(model):
    # rel_ + source table + member + target table: "a" "x" "y_b" and "a_x" "y" "b" meet
    a, ab = model.Concept("A"), model.Concept("AB", table_name="a_x")
    model.Concept("B", table_name="y_b")
    model.Concept("B2", table_name="b")
    model.Relationship(f"{a} knows {{Concept:B:x}}")
    return ab, "y", lambda: model.Relationship(f"{ab} knows {{Concept:B2:y}}")


def a_value_bridge_and_a_concept_bridge_on_one_name(model):
    a = model.Concept("A")
    model.Concept("B")
    model.Relationship(f"{a} has {T.Integer:likes_b}")  # rel_a_likes_b
    return a, "likes", lambda: model.Relationship(f"{a} likes {{Concept:B}}")


def a_bridge_over_a_concept_table(model):
    a, b = model.Concept("A"), model.Concept("B")
    return a, "likes", lambda: model.Relationship(f"{a} likes {b}", mapped_to=JoinTable("b", "a_id", "b_id"))


def an_auto_named_bridge_over_a_concept_table(model):
    a, b = model.Concept("A"), model.Concept("B")
    model.Concept("Log", table_name="rel_a_likes_b")
    return a, "likes", lambda: model.Relationship(f"{a} likes {b}")


def a_bridge_over_a_table_that_is_no_bridge(model):
    model.con.execute("CREATE TABLE notes (body VARCHAR)")
    a, b = model.Concept("A"), model.Concept("B")
    return a, "likes", lambda: model.Relationship(f"{a} likes {b}", mapped_to=JoinTable("notes", "a_id", "b_id"))


def a_property_bridge_over_a_table_that_is_no_bridge(model):
    model.con.execute("CREATE TABLE notes (a_id VARCHAR, body VARCHAR)")
    a, b = model.Concept("A"), model.Concept("B")
    return a, "friend", lambda: model.Property(f"{a} has {b:friend}", mapped_to=JoinTable("notes", "a_id", "b_id"))


def a_value_bridge_over_a_concept_table(model):
    a = model.Concept("A")
    model.Concept("Score", table_name="scores")
    return a, "score", lambda: model.Relationship(f"{a} has {T.Integer:score}",
                                                  mapped_to=JoinTable("scores", "source_id", "score"))


def a_property_foreign_key_in_its_concepts_identity_column(model):
    a = model.Concept("A", identify_by={"k": T.Integer})
    b = model.Concept("B")
    return a, "owner", lambda: model.Property(f"{a} has {b:owner}", column_name="k")


def a_foreign_key_in_the_generated_identity_column(model):
    a, b = model.Concept("A"), model.Concept("B")
    return a, "owner", lambda: model.Property(f"{a} has {b:owner}", column_name="id")


def a_relationship_foreign_key_in_the_targets_identity_column(model):
    a = model.Concept("A", identify_by={"k": T.Integer})
    model.Concept("B", identify_by={"j": T.Integer})
    return a, "stuff", lambda: model.Relationship(f"{a} has {{Concept:B:stuff}}", mapped_to=ForeignKey("j"))


@pytest.mark.parametrize(
    "setup, message",
    [
        (two_relationships_one_auto_named_bridge,
         "Relationship 'y' of 'AB' would keep its rows in the automatically named bridge table 'rel_a_x_y_b', which is "
         "already the bridge of relationship 'x' of 'A' -- two relationships cannot share one bridge."),
        (a_value_bridge_and_a_concept_bridge_on_one_name,
         "Relationship 'likes' of 'A' would keep its rows in the automatically named bridge table 'rel_a_likes_b', "
         "which is already the bridge of relationship 'likes_b' of 'A'"),
        (a_bridge_over_a_concept_table,
         "Relationship 'likes' of 'A': the bridge table 'b' is the table of concept 'B', not a bridge"),
        (an_auto_named_bridge_over_a_concept_table,
         "Relationship 'likes' of 'A': the bridge table 'rel_a_likes_b' is the table of concept 'Log', not a bridge"),
        (a_bridge_over_a_table_that_is_no_bridge,
         "Relationship 'likes' of 'A': the bridge table 'notes' exists and is not a bridge of this member: it has no "
         "column 'a_id' (its columns: body)"),
        (a_property_bridge_over_a_table_that_is_no_bridge,
         "Property 'friend' of 'A': the bridge table 'notes' exists and is not a bridge of this member: it has no "
         "column 'b_id' (its columns: a_id, body)"),
        (a_value_bridge_over_a_concept_table,
         "Relationship 'score' of 'A': the bridge table 'scores' is the table of concept 'Score', not a bridge"),
        (a_property_foreign_key_in_its_concepts_identity_column,
         "Property 'owner' of 'A': its foreign-key column 'k' on table 'a' is the identity column of concept 'A'"),
        (a_foreign_key_in_the_generated_identity_column,
         "Property 'owner' of 'A': its foreign-key column 'id' on table 'a' is the identity column of concept 'A'"),
        (a_relationship_foreign_key_in_the_targets_identity_column,
         "Relationship 'stuff' of 'A': its foreign-key column 'j' on table 'b' is the identity column of concept 'B'"),
    ],
)
def test_storage_another_owner_has_is_refused_naming_both(model, setup, message):
    owner, member, declare = setup(model)
    before = {t: columns(model, t) for t in tables(model)}
    with pytest.raises(ValueError) as info:
        declare()
    assert str(info.value).startswith(message)
    # nothing was made or changed, and the refused member is not kept
    assert {t: columns(model, t) for t in tables(model)} == before
    assert member not in owner.properties


def test_the_same_relationship_declared_again_keeps_its_bridge(model):
    a, b = model.Concept("A"), model.Concept("B")
    first = model.Relationship(f"{a} likes {b}")
    again = model.Relationship(f"{a} likes {b}")
    assert first.mapped_to.table_name == again.mapped_to.table_name == "rel_a_likes_b"
    assert a.properties["likes"] is again


def test_a_bridge_over_an_existing_bridge_table_is_adopted(model):
    model.con.execute("CREATE TABLE friendships (a_id VARCHAR, b_id VARCHAR)")
    model.con.execute("INSERT INTO friendships VALUES ('x', 'y')")
    a, b = model.Concept("A"), model.Concept("B")
    rel = model.Relationship(f"{a} likes {b}", mapped_to=JoinTable("friendships", "a_id", "b_id"))
    assert rel.mapped_to.table_name == "friendships" and columns(model, "friendships") == ["a_id", "b_id"]


def test_a_refused_relationship_leaves_the_name_free_for_the_next(model):
    a, b = model.Concept("A"), model.Concept("B")
    model.Concept("Log", table_name="rel_a_likes_b")
    with pytest.raises(ValueError):
        model.Relationship(f"{a} likes {b}")
    del model._concepts["Log"]
    model.con.execute("DROP TABLE rel_a_likes_b")
    model.Relationship(f"{a} likes {b}")
    assert columns(model, "rel_a_likes_b") == ["source_id", "target_id"]


def test_an_identity_key_that_refers_to_a_concept_keeps_its_column(model):
    person = model.Concept("Person", identify_by={"pid": T.Integer})
    employee = model.Concept("Employee", identify_by={"person": person})
    assert columns(model, "employee") == ["person"]
    assert employee.properties["person"].column_name == "person"
