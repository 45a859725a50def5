import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.predictive.predictive import GNNPredictionRelation, _register_concept_predictions_properties

MIRRORED = ["predictions_probs", "predictions_predicted_labels", "predictions_predicted_value"]


@pytest.fixture
def model():
    m = kd.Model("shape")
    m.con.execute("CREATE TABLE person (id BIGINT, score DOUBLE)")
    m.con.execute("INSERT INTO person VALUES (1, 0.5), (2, 1.5), (3, 2.5)")
    # A companion table as the in-process prediction road writes it, one column beyond the four.
    m.con.execute(
        "CREATE TABLE vesk_pred_t (id VARCHAR, probs DOUBLE, predicted_labels BIGINT, predicted_value DOUBLE, "
        "extra DOUBLE)"
    )
    m.con.execute("INSERT INTO vesk_pred_t VALUES ('1', 0.9, 1, 0.0, 7.0), ('2', 0.2, 0, 0.0, 8.0)")
    person = kd.Concept(m, "Person")
    person.score = kd.Property(m, "{Concept:Person} has {Primitive:Float:score}")
    yield m, person
    m.con.close()


def column_types(m, table):
    return {name: typ for _, name, typ, *_ in m.con.execute(f"PRAGMA table_info('{table}')").fetchall()}


def companion(m, name="GNNPredictions_t"):
    cpt = kd.Concept(m, name, table_name="vesk_pred_t")
    cpt.probs = kd.Property(m, "{Concept:" + name + "} has {Primitive:Float:probs}")
    return cpt


class TestMirroredMembers:
    def test_adds_three_members_columns_and_references(self, model):
        m, person = model
        assert _register_concept_predictions_properties(m, person) is None
        added = [name for name in person.properties if name.startswith("predictions_")]
        assert added == MIRRORED
        for name in MIRRORED:
            ref = getattr(person, name)
            assert ref.prop_obj is person.properties[name]
            assert ref.prop_obj.name == name
        types = column_types(m, "person")
        assert [types[n] for n in MIRRORED] == ["DOUBLE", "BIGINT", "DOUBLE"]
        m.con.execute("UPDATE person SET predictions_probs = score / 10, predictions_predicted_labels = id")
        got = m.select(person.id, person.predictions_probs, person.predictions_predicted_labels).to_df()
        assert sorted(map(tuple, got.values.tolist())) == [(1, 0.05, 1), (2, 0.15, 2), (3, 0.25, 3)]

    def test_second_call_adds_nothing(self, model):
        m, person = model
        _register_concept_predictions_properties(m, person)
        first = {name: person.properties[name] for name in MIRRORED}
        assert _register_concept_predictions_properties(m, person) is None
        assert all(person.properties[name] is first[name] for name in MIRRORED)

    def test_an_existing_member_is_kept(self, model):
        m, person = model
        own = kd.Property(m, "{Concept:Person} has {Primitive:String:predictions_probs}")
        person.predictions_probs = own
        _register_concept_predictions_properties(m, person)
        assert person.properties["predictions_probs"] is own
        assert column_types(m, "person")["predictions_probs"] == "VARCHAR"
        assert "predictions_predicted_labels" in person.properties
        assert "predictions_predicted_value" in person.properties


class TestPredictionRelation:
    def test_is_a_relationship_with_its_defaults(self, model):
        m, person = model
        ref = companion(m).ref("gnn_preds_t")
        rel = GNNPredictionRelation(m, "{Concept:Person} has {Concept:GNNPredictions_t}", ref)
        assert isinstance(rel, kd.Relationship)
        assert rel.column_name == "id"
        # No mapping was passed, so the relationship made its own bridge.
        assert rel._custom_mapping is False
        assert isinstance(rel.mapped_to, kd.JoinTable)
        assert rel.concept is ref

    def test_only_three_keywords_are_read(self, model):
        m, person = model
        ref = companion(m).ref("gnn_preds_t")
        fk = kd.ForeignKey("person_key")
        kwargs = {"mapped_to": fk, "column_name": "key", "required": True, "short_name": "x", "anything": 1}
        before = dict(kwargs)
        rel = GNNPredictionRelation(m, "{Concept:Person} has {Concept:GNNPredictions_t}", ref, **kwargs)
        assert kwargs == before
        assert rel.mapped_to is fk
        assert rel.column_name == "key"
        assert "person_key" in column_types(m, "vesk_pred_t")
        assert rel.required is False
        assert rel.fk_on_source is False
        assert rel.name != "x"

    def test_members_come_from_the_companion_variable(self, model):
        m, person = model
        ref = companion(m).ref("gnn_preds_t")
        rel = GNNPredictionRelation(m, "{Concept:Person} has {Concept:GNNPredictions_t}", ref)
        by_attr, by_item = rel.probs, rel["probs"]
        assert by_attr.prop_obj is by_item.prop_obj
        assert str(by_attr.concept_ref) == str(by_item.concept_ref) == "gnn_preds_t"
        # A column of the prediction table no member was declared for.
        extra = rel.extra
        assert extra.concept_ref is not None
        got = m.select(rel.probs, rel.extra).where(rel.probs > 0.5).to_df()
        assert got.values.tolist() == [[0.9, 7.0]]

    def test_own_fields_win_over_the_companion(self, model):
        m, person = model
        ref = companion(m).ref("gnn_preds_t")
        rel = GNNPredictionRelation(m, "{Concept:Person} has {Concept:GNNPredictions_t}", ref)
        assert rel.fstring == "{Concept:Person} has {Concept:GNNPredictions_t}"
        assert rel.source_concept_name == "Person"
        rel.name = "predictions"
        assert str(rel.name) == "predictions"

    def test_unknown_member_raises_the_companions_error(self, model):
        m, person = model
        ref = companion(m).ref("gnn_preds_t")
        rel = GNNPredictionRelation(m, "{Concept:Person} has {Concept:GNNPredictions_t}", ref)
        with pytest.raises(AttributeError) as direct:
            getattr(ref, "no_such_member")
        with pytest.raises(AttributeError) as through:
            getattr(rel, "no_such_member")
        assert str(through.value) == str(direct.value)
        assert "GNNPredictions_t" in str(through.value)

    def test_a_failed_declaration_raises_the_relationships_error(self, model):
        m, person = model
        ref = companion(m).ref("gnn_preds_t")
        with pytest.raises(Exception) as direct:
            kd.Relationship(m, None)
        with pytest.raises(type(direct.value)):
            GNNPredictionRelation(m, None, ref)
