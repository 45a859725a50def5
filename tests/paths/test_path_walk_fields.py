"""The beginnings of path walks, path-query results and their accessors, the graph algorithm's
relationship, the solved-value read and the two identity filter passes: the fields other
subsystems read."""

import types

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.concept import ConceptReference
from kelvo_duckdb.expression import Expression, RelationshipCall
from kelvo_duckdb.optimizer.inverse import optimize_inverse_relationships
from kelvo_duckdb.optimizer.partition import optimize_semantic_partitioning
from kelvo_duckdb.path import (PathNodeConceptReference, PathPattern, PathRelationshipFieldsField,
                               PathRelationshipFieldsFieldIndex, PathRelationshipFieldsIndex, PathTraversal,
                               PathTraversalNodeAt, PathTraversalNodeIndex, RpqPathResult)
from kelvo_duckdb.reasoners.graph import GraphAlgorithmRelationship
from kelvo_duckdb.reasoners.prescriptive.prescriptive_variable import ProblemVariableValuesExpression
from kelvo_duckdb.relationship import Relationship


@pytest.fixture
def walk(model):
    return PathTraversal(PathPattern(model, ("r",)))


def test_walk_variables_are_concept_references(model, walk):
    assert isinstance(walk, ConceptReference) and walk._var_name == "path_var_q0" and walk.model is model
    assert walk.pattern.args == ("r",) and walk.pattern.where(1) is walk.pattern and walk.pattern._where_filters == [1]
    query = types.SimpleNamespace(model=model)
    result = RpqPathResult(query)
    assert isinstance(result, ConceptReference) and result.query is query and result._var_name == "rpq_var_q0"
    person = model.Concept("Person", identify_by={"pid": T.Integer})
    cast = PathNodeConceptReference(person, walk)
    assert cast.alias == "path_var_q0_node" and cast.traversal is walk and cast.concept is person


@pytest.mark.parametrize(
    "reach, cls, text",
    [
        (lambda w: w.nodes["index"], PathTraversalNodeIndex, "path_var_q0_tbl.step"),
        (lambda w: w.nodes(3), PathTraversalNodeAt, "path_var_q0_tbl.node_id"),
        (lambda w: w.relationship_fields["index"], PathRelationshipFieldsIndex, "path_var_q0_tbl.step"),
        (lambda w: w.relationship_fields["field_index"], PathRelationshipFieldsFieldIndex, "path_var_q0_tbl.fidx"),
        (lambda w: w.relationship_fields["field"], PathRelationshipFieldsField, "path_var_q0_tbl.field_1"),
    ],
)
def test_accessors(walk, reach, cls, text):
    accessor = reach(walk)
    assert type(accessor) is cls and accessor.traversal is walk and repr(accessor) == text


@pytest.mark.parametrize("key", ["Index", "field"])
def test_node_collection_refuses_other_keys(walk, key):
    with pytest.raises(KeyError) as info:
        walk.nodes[key]
    assert info.value.args == (key,)
    with pytest.raises(KeyError):
        walk.relationship_fields["step"]


def test_graph_algorithm_relationship(model):
    person = model.Concept("Person", identify_by={"pid": T.Integer})
    graph = types.SimpleNamespace(model=model)
    rel = GraphAlgorithmRelationship(graph, "pagerank", {"damping_factor": 0.85})
    assert isinstance(rel, Relationship) and rel.name == "pagerank" and rel.algo_name == "pagerank"
    assert rel.graph is graph and rel.kwargs == {"damping_factor": 0.85} and rel.is_concept_to_concept is False
    call = rel(person.ref("p"), 1)
    assert isinstance(call, RelationshipCall) and call.rel is rel and call.args == [call.args[0], 1]


def test_solved_values_read(model):
    family = model.Concept("Pick", sync=False)
    read = ProblemVariableValuesExpression(family, 2, 5)
    assert isinstance(read, Expression) and (read.left, read.op, read.right, read.sol_index) == (family, "vesk_values",
                                                                                                 5, 2)


def test_filter_passes_change_nothing():
    filters, projections = [1, 2], [3]
    out, contradicted = optimize_semantic_partitioning(filters, projections, None)
    assert out == filters and out is not filters and contradicted is False
    f, p = optimize_inverse_relationships(filters, projections)
    assert (f, p) == (filters, projections) and filters == [1, 2] and projections == [3]
