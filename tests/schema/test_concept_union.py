"""Union concepts: a view over several concepts' keys, registered as a synthetic concept."""

import pytest

from kelvo_duckdb import concept_union
from kelvo_duckdb.compiler import get_pk_column
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String
from standins import engine_catalog



@pytest.fixture
def parties(model):
    return model.Concept("Individual"), model.Concept("Organization", identify_by={"org_id": Integer})


def view_sql(model, name):
    return model.con.execute("SELECT sql FROM duckdb_views() WHERE view_name = ?", [name]).fetchone()


def test_union_view_concept_and_registration(model, parties):
    individual, organization = parties
    model.con.execute("INSERT INTO individual VALUES ('p1')")
    model.con.execute("INSERT INTO organization VALUES (7)")
    model._schema_dirty = False
    union = concept_union(individual, organization)
    assert union._concept_name == union.table_name == "union_individual_organization"
    assert model._concepts["union_individual_organization"] is union
    assert union._is_cte_backed and union._is_concept_union
    assert union._union_members == {"Individual": ("individual", "id"), "Organization": ("organization", "org_id")}
    assert list(union.properties) == ["id", "concept_type"]
    assert [union.properties[m].column_name for m in ("id", "concept_type")] == ["id", "concept_type"]
    assert union.get_identity_scheme() == {} and get_pk_column(union) == "id"
    assert model._schema_dirty
    rows = model.con.execute(f"SELECT id, concept_type FROM {union.table_name} ORDER BY id").fetchall()
    assert rows == [("7", "Organization"), ("p1", "Individual")]
    entry = engine_catalog(model.con)["concepts"]["union_individual_organization"]
    assert entry["synthetic"] and entry["keys"] == ["id"]
    assert entry["properties"] == [{"member": "id", "column": "id"}, {"member": "concept_type", "column": "concept_type"}]
    assert f"{union}" == "{Concept:union_individual_organization}"


def test_names_take_the_next_free_suffix(model, parties):
    first = concept_union(*parties, name="Party")
    second = concept_union(*parties, name="Party")
    third = concept_union(*parties, name="Party")
    assert [u._concept_name for u in (first, second, third)] == ["Party", "Party_2", "Party_3"]
    assert concept_union(*parties, name="")._concept_name == "union_individual_organization"


@pytest.mark.parametrize("theirs", ["CREATE VIEW party AS SELECT 'mine' AS id", "CREATE TABLE PARTY AS SELECT 'mine' AS id",
                                    "CREATE TEMP VIEW Party AS SELECT 'mine' AS id"])
def test_a_given_name_held_by_the_callers_object_is_refused(model, parties, theirs):
    model.con.execute(theirs)
    with pytest.raises(ValueError) as info:
        concept_union(*parties, name="Party")
    assert str(info.value) == ("concept_union(..., name='Party') would replace the table or view 'Party', which this "
                               "model did not make; give the union another name")
    assert model.con.execute("SELECT id FROM party").fetchall() == [("mine",)]
    assert "Party" not in model._concepts


def test_made_up_names_pass_over_the_callers_objects(model, parties):
    model.con.execute("CREATE VIEW union_individual_organization AS SELECT 'mine' AS id")
    model.con.execute("CREATE TABLE union_individual_organization_2 AS SELECT 'mine' AS id")
    union = concept_union(*parties)
    assert union._concept_name == "union_individual_organization_3"
    for name in ("union_individual_organization", "union_individual_organization_2"):
        assert model.con.execute(f"SELECT id FROM {name}").fetchall() == [("mine",)]


def test_a_name_the_models_own_union_holds_takes_the_next_suffix(model, parties):
    first = concept_union(*parties, name="Party")
    second = concept_union(*parties, name="PARTY")  # DuckDB names the same view
    assert (first._concept_name, second._concept_name) == ("Party", "PARTY_2")
    assert view_sql(model, "Party") is not None


@pytest.mark.parametrize("keys", [(1, 1), (1, "1")])
def test_colliding_keys_are_refused_and_the_view_is_dropped(model, keys):
    a = model.Concept("A", identify_by={"k": Integer})
    b = model.Concept("B", identify_by={"k": Integer if isinstance(keys[1], int) else String})
    model.con.execute("INSERT INTO a VALUES (?)", [keys[0]])
    model.con.execute("INSERT INTO b VALUES (?)", [keys[1]])
    with pytest.raises(ValueError) as info:
        concept_union(a, b)
    assert str(info.value) == (
        "concept_union(A, B) members have 1 colliding id value(s) across their tables at declaration time -- union "
        "members must have disjoint identity values")
    assert view_sql(model, "union_a_b") is None and "union_a_b" not in model._concepts


def test_refusals(model, parties):
    individual, organization = parties
    other = Model("other")
    try:
        stranger = other.Concept("Stranger")
        pair = model.Concept("Pair", identify_by={"a": String, "b": String})
        union = concept_union(individual, organization)
        cases = [
            ((), ValueError, "concept_union(...) requires at least 2 concept types, got 0"),
            ((individual,), ValueError, "concept_union(...) requires at least 2 concept types, got 1"),
            ((individual, String), TypeError, f"concept_union(...) member {String!r} is not a concrete Concept -- "
                                             "primitive/value types cannot be union members"),
            ((individual, union), NotImplementedError,
             "concept_union(...) of a concept_union ('union_individual_organization') is not supported yet"),
            ((individual, pair), ValueError, "concept_union(...) member 'Pair' has a composite identify_by -- composite "
                                            "primary keys are not supported for union members in v1"),
            ((individual, stranger), ValueError, "concept_union(...) members must all belong to the same Model"),
            ((individual, individual), ValueError, "concept_union(...) received the same concept more than once"),
        ]
        for args, error, message in cases:
            with pytest.raises(error) as info:
                concept_union(*args)
            assert str(info.value) == message
        ref = individual.ref("who")
        with pytest.raises(TypeError, match=r"^concept_union\(\.\.\.\) member who is not a concrete Concept"):
            concept_union(individual, ref)
    finally:
        other.con.close()


def test_inherited_composite_identity_passes_and_uses_its_key_column(model):
    parent = model.Concept("Parent", identify_by={"a": String, "b": String})
    child = model.Concept("Child", extends=[parent])
    lone = model.Concept("Lone")
    union = concept_union(child, lone)
    assert union._union_members["Child"] == ("child", "id")


def test_a_missing_member_table_reaches_the_caller(model):
    ghost = model.Concept("Ghost", sync=False)
    real = model.Concept("Real")
    with pytest.raises(Exception, match="ghost"):
        concept_union(ghost, real)
    assert "union_ghost_real" not in model._concepts
