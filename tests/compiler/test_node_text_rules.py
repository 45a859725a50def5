"""The rules of serialize_node past the leaves: query variables and their path-walk, path-query and
navigation children, concepts, relationships as values, entity creations, member references and
calls, operators and negation, aggregates and function calls, the window nodes, and the references
to frames, walks and embedded queries; the path-query marker and the graph-algorithm node."""

import datetime
import types

import pytest

from example_catalog import example_model
from kelvo_duckdb import types as T
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.compiler.ast_serializer import escape, serialize_node
from kelvo_duckdb.compiler.ast_serializer_graph import ALGO_COLUMNS
from kelvo_duckdb.compiler.ast_serializer_query import _apply_presence_semantics
from kelvo_duckdb.expression import (Expression, FunctionCallExpression, NegatedExpression, PresenceExpression,
                                     PropertyReference, PropertyReferenceCall, RelationshipCall)
from kelvo_duckdb.path import (PathNodeConceptReference, PathPattern, PathTraversal, RepeatPattern, RpqPathResult)
from kelvo_duckdb.property import Property
from kelvo_duckdb.query import QueryColumnReference, UnionQuery, _CaseChain
from kelvo_duckdb.reasoners.graph import GraphAlgorithmRelationship
from kelvo_duckdb.reasoners.prescriptive.prescriptive_variable import ProblemVariableValuesExpression
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std.strings import join
from kelvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper, TableWrapper


@pytest.fixture(scope="module")
def ex():
    declared = example_model("rules")
    yield declared
    declared.model.con.close()


def stub(name):
    return types.SimpleNamespace(_concept_name=name)


# -- variables, concepts, walks --------------------------------------------------------------------


def test_query_variables(ex):
    p = ex.Person.ref("p")
    assert serialize_node(p) == "[0,p,Person]"
    assert serialize_node(ex.Person.ref("p").optional()) == "[0,p,Person[5,optional,true]]"
    assert serialize_node(ex.Person.ref("a b,[c]")) == "[0,a%20b%2C%5Bc%5D,Person]"
    c = p.employer.ref("c")
    assert serialize_node(c) == "[0,c,Company[1,employer,p]]"
    assert serialize_node(c.optional()) == "[0,c,Company[1,employer,p][5,optional,true]]"
    assert serialize_node(ex.Person) == "[0,person,Person]"


def walk(ex, *args):
    ex.model._traversal_var_gen = {}  # each walk here takes the first name, path_var_q0
    return PathTraversal(PathPattern(ex.model, args))


def test_path_walk_of_one_relationship(ex):
    mentors = ex.Person.properties["mentors"]
    text = serialize_node(walk(ex, RepeatPattern(mentors, 1, 3)))
    assert text == ("[0,path_var_q0_tbl,path_var_q0_tbl[16,mentors,1,[5,,3][5,,Person][5,,Person][5,,person]"
                    "[5,,person]]]")


def test_path_walk_between_given_ends_takes_their_aliases(ex):
    p = ex.Person.ref("start here")
    text = serialize_node(walk(ex, p, RepeatPattern(ex.Person.mentors, 2, 2), ex.Company))
    assert text.endswith("[16,mentors,2,[5,,2][5,,Person][5,,Company][5,,start%20here][5,,company]]]")


def test_path_walk_without_a_model_writes_the_concept_names(ex):
    loose = Relationship(ex.model, "{Concept:Person} knows {Concept:Person}")
    loose.model = None
    assert "[5,,Person][5,,Person][5,,Person][5,,Person]" in serialize_node(walk(ex, RepeatPattern(loose, 1, 1)))


def test_path_walk_of_another_shape_is_refused(ex):
    with pytest.raises(ValueError, match="2 arguments"):
        serialize_node(walk(ex, ex.Person, RepeatPattern(ex.Person.properties["mentors"], 1, 1)))


class Pattern:
    def __init__(self, regex, specs):
        self.regex, self.specs = regex, specs

    def to_regex_string(self):
        return self.regex

    def collect_relationship_specs(self):
        return list(self.specs)


def rpq(ex, **fields):
    query = dict(pattern=Pattern("`follows`", [("follows", "Person", "follows")]), end=None,
                 start_concept_name=None, start_where=None, start_concept_obj=None, start_pk_prop=None,
                 start_values=[1], model=ex.model, selector_name="ANY_SHORTEST", k=0, restrictor="WALK")
    query.update(fields)
    ex.model._traversal_var_gen = {}  # the result takes the first name, rpq_var_q0
    return RpqPathResult(types.SimpleNamespace(**query))


MARKER = "[16,__vesk_rpq__,%60follows%60,[5,,ANY_SHORTEST][5,,0][5,,WALK]"


def test_path_query_marker(ex):
    assert serialize_node(rpq(ex)) == "[0,rpq_var_q0_tbl,rpq_var_q0_tbl" + MARKER + "[16,,][16,,][5,,][5,,1][16,follows,Person,[5,,follows]]]]"


@pytest.mark.parametrize(
    "fields, middle",
    [
        (dict(start_values=["a", 5, ""]), "[16,,][16,,][5,,][5,,a][5,,5][5,,]"),
        (dict(start_values=[], start_concept_name="Person"), "[16,,][16,,Person][5,,]"),
        (dict(start_values=[], selector_name="SHORTEST_K", k=3), None),
    ],
)
def test_path_query_marker_fields(ex, fields, middle):
    text = serialize_node(rpq(ex, **fields))
    if middle is None:
        assert "[5,,SHORTEST_K][5,,3]" in text
    else:
        assert text == "[0,rpq_var_q0_tbl,rpq_var_q0_tbl" + MARKER + middle + "[16,follows,Person,[5,,follows]]]]"


def test_path_query_end_and_start_query(ex):
    end = serialize_node(rpq(ex, end=ex.Person.ref("p")))
    assert "[16,p,Person][16,,]" in end
    start = ex.model.select(ex.Person.id).where(ex.Person.age > 30).to_sql()
    text = serialize_node(rpq(ex, start_where=ex.Person.age > 30, start_concept_obj=ex.Person, start_pk_prop="id",
                              start_values=[], model=ex.model))
    assert "[5,," + escape(start) + "]" in text


def test_a_cast_of_walk_nodes_takes_no_child(ex):
    traversal = walk(ex, RepeatPattern(ex.Person.properties["mentors"], 1, 1))
    assert serialize_node(PathNodeConceptReference(ex.Person, traversal)) == "[0,path_var_q0_node,Person]"


def test_relationship_used_as_a_value(ex):
    rel = Relationship(ex.model, "{Concept:Person} greets {Concept:Person}")
    assert serialize_node(rel) == "[5,,greets]"
    rel.concept_ref = ex.Person.ref("p")
    assert serialize_node(rel) == "[1,greets,p]"
    del rel.concept_ref
    rel.concept = ex.Person
    assert serialize_node(rel) == "[0,person,Person]"


def test_entity_creation(ex, model):
    person = model.Concept("Person", identify_by={"id": T.Integer})
    assert serialize_node(person.new()) == "[25,Person,,]"
    thing = model.Concept("Thing")
    thing.owner_id = Property(model, "{Concept:Thing} has {Primitive:Integer:owner_id}", column_name="owner_col")
    text = serialize_node(thing.new(owner_id=person.ref("p"), label="x"))
    assert text == "[25,Thing,,[7,owner_col,,[1,id,p]][7,label,,[5,,%27x%27]]]"


# -- members ---------------------------------------------------------------------------------------


def test_member_references(ex):
    p = ex.Person.ref("p")
    assert serialize_node(p.name) == "[1,name,p]"
    assert serialize_node(ex.Person.name) == "[1,name,person]"
    assert serialize_node(PropertyReference(p, "nm", ex.Person.properties["name"])) == "[7,nm,[1,name,p]]"


def test_computed_member_writes_its_bound_definition(model):
    person = model.Concept("Person", identify_by={"id": T.Integer})
    person.age = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    double = Property(model, "{Concept:Person} has {Primitive:Integer:double_age}")
    double.definition = person.age * 2
    assert serialize_node(PropertyReference(person.ref("q"), "double_age", double)) == "[2,%2A,,[1,age,q][5,,2]]"


def test_relationship_property_through_a_bridge_takes_the_bridge_alias(ex):
    p, c = ex.Person.ref("p"), ex.Company.ref("c")
    since = types.SimpleNamespace(name="since", model=ex.model, source_concept_name="works_at", definition=None,
                                  mapped_to=None, target_type=None, is_concept_to_concept=False)
    ref = PropertyReference(c, "since", since)
    assert serialize_node(ref) == "[1,since,c]"
    ref.relationship_path = p.works_at
    assert serialize_node(ref) == "[1,since,jt_p%01works_at%01c]"
    on_concept = types.SimpleNamespace(**dict(vars(since), source_concept_name="Company"))
    navigated = PropertyReference(c, "since", on_concept)
    navigated.relationship_path = p.works_at
    assert serialize_node(navigated) == "[1,since,c]"


def test_member_calls(ex):
    p, c = ex.Person.ref("p"), ex.Company.ref("c")
    assert serialize_node(p.employer(c)) == "[14,employer,p,[5,,c]]"
    assert serialize_node(p.age(None)) == "[2,%3D,,[1,age,p][5,,null]]"
    assert serialize_node(p.age(30)) == "[2,%3D,,[1,age,p][5,,30]]"
    weighs = PropertyReference(p, "weighs", types.SimpleNamespace(
        name="weighs", model=None, source_concept_name="Person", definition=None, mapped_to=None,
        target_type=T.Float, is_concept_to_concept=True))
    assert serialize_node(PropertyReferenceCall(weighs, (c, 5))) == "[27,weighs,p,[5,,c][5,,5]]"
    assert serialize_node(PropertyReferenceCall(weighs, (c, 5, 6))) == "[27,weighs,p,[5,,c][5,,5][5,,6]]"
    # a one-element tuple, a list, and a member without a value type are no valued links
    assert serialize_node(PropertyReferenceCall(weighs, (c,))).startswith("[14,weighs,p,")
    assert serialize_node(PropertyReferenceCall(weighs, [c, 5])).startswith("[14,weighs,p,")
    assert serialize_node(PropertyReferenceCall(p.works_at, (c, 5))).startswith("[14,works_at,p,")


def test_relationship_calls(ex):
    p, c, pr = ex.Person.ref("p"), ex.Company.ref("c"), ex.Project.ref("pr")
    likes = ex.Person.properties["likes"]
    assert serialize_node(likes(p, c)) == "[14,likes,p,[5,,c]]"
    assert serialize_node(likes(p, c).optional()) == "[14,likes,p,[5,,c][5,optional,true]]"
    assert serialize_node(likes(p, ex.Company)) == "[14,likes,p,[5,,company]]"
    assert serialize_node(ex.Person.assigned(p, pr, c)) == "[14,assigned,p,[5,,pr][5,,c]]"
    works_at = ex.Person.properties["works_at"]
    assert serialize_node(works_at(p, c, datetime.date(2020, 1, 1))) == "[27,works_at,p,[5,,c][5,,2020-01-01]]"
    rate = ex.Person.properties["rate"]
    assert serialize_node(rate(p, 1, 10)) == "[2,%3D,,[1,rate,p[5,,1]][5,,10]]"
    tags = ex.Person.properties["tags"]
    assert serialize_node(RelationshipCall(tags, [p, "vip"])) == serialize_node(p.tags == "vip")


def test_flag_and_value_calls_are_equalities(model):
    item = model.Concept("Item", identify_by={"iid": T.Integer})
    flag = Relationship(model, "{Concept:Item} is active")
    i = item.ref("i")
    assert serialize_node(flag(i)) == "[2,%3D,,[1,is_active,i][5,,True]]"
    two_index = Relationship(model, "{Concept:Item} in {Primitive:Integer:year} {Primitive:Integer:month} has "
                                    "{Primitive:Float:amount}")
    assert serialize_node(two_index(i, 2024, 5, 1.5)) == "[2,%3D,,[1,amount,i[5,,2024][5,,5]][5,,1.5]]"


@pytest.mark.parametrize(
    "reading, count, shape",
    [
        ("{Concept:Sup} supplies {Concept:Part} to {Concept:Job}", 4, "a link between 3 concepts"),
        ("{Concept:Sup} likes {Concept:Part}", 3, "a link between 2 concepts"),
        ("{Concept:Sup} is active", 3, "a value member"),
        ("{Concept:Sup} has {Primitive:String:label}", 3, "a value member"),
    ],
)
def test_a_call_with_arguments_its_shape_does_not_read_is_refused(model, reading, count, shape):
    for name in ("Sup", "Part", "Job"):
        model.Concept(name, identify_by={name.lower() + "_id": T.Integer})
    rel = Relationship(model, reading)
    args = [model._concepts[n].ref(n.lower() + str(i)) for i, n in enumerate(["Sup", "Part", "Job", "Job"])][:count]
    with pytest.raises(ValueError) as info:
        serialize_node(RelationshipCall(rel, args))
    message = str(info.value)
    assert f"'{rel.name}'" in message and shape in message and f"gives {count}" in message


def test_solved_values(ex):
    read = ProblemVariableValuesExpression(ex.Person, 2, ex.Person.ref("p"))
    assert serialize_node(read) == "[2,vesk_values,,[0,person,Person][0,p,Person][5,,2]]"


# -- operators, negation, presence -----------------------------------------------------------------


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda p: (p.age > 1) & (p.age < 9), "[3,%26,,[2,%3E,,[1,age,p][5,,1]][2,%3C,,[1,age,p][5,,9]]]"),
        (lambda p: (p.age > 1) | (p.age < 9), "[4,%7C,,[2,%3E,,[1,age,p][5,,1]][2,%3C,,[1,age,p][5,,9]]]"),
        (lambda p: p.age.isin([3]), "[2,in,,[1,age,p][26,,,[5,,3]]]"),
        (lambda p: p.age.not_in([3]), "[2,not%20in,,[1,age,p][26,,,[5,,3]]]"),
        (lambda p: p.age == None, "[2,%3D,,[1,age,p]]"),  # noqa: E711
        (lambda p: ~(p.age == 3), "[4,%7C,,[2,%21%3D,,[1,age,p][5,,3]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]"),
        (lambda p: NegatedExpression(Expression(p.age, "==", 3)),
         "[4,%7C,,[2,%21%3D,,[1,age,p][5,,3]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]"),
        (lambda p: NegatedExpression(p.age == 3, True), "[6,NOT,,[2,%3D,,[1,age,p][5,,3]]]"),
        (lambda p: NegatedExpression(p.age(3)),
         "[4,%7C,,[2,%21%3D,,[1,age,p][5,,3]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]"),
        (lambda p: NegatedExpression(p.age(3), True), "[6,NOT,,[2,%3D,,[1,age,p][5,,3]]]"),
        (lambda p: NegatedExpression(p.age, True), "[6,NOT,,[8,IS NOT NULL,,[1,age,p]]]"),
        (lambda p: NegatedExpression(p.active), "[6,NOT,,[1,active,p]]"),
        (lambda p: NegatedExpression(p), "[6,NOT,,[0,p,Person]]"),
        (lambda p: PresenceExpression(p.age), "[8,IS NOT NULL,,[1,age,p]]"),
        (lambda p: agg.count(p).alias("n a"), "[7,n%20a,,[6,count,,[0,p,Person]]]"),
    ],
)
def test_operator_nodes(ex, build, text):
    assert serialize_node(build(ex.Person.ref("p"))) == text


def test_negated_link_stays_a_negation(ex):
    p, c = ex.Person.ref("p"), ex.Company.ref("c")
    assert serialize_node(NegatedExpression(p.employer(c))) == "[6,NOT,,[14,employer,p,[5,,c]]]"


def test_presence_semantics_rewrites_new_nodes_only(ex):
    p = ex.Person.ref("p")
    a, b = p.age, p.name
    neg = NegatedExpression(b)
    both = Expression(a, "&", neg)
    rewritten = _apply_presence_semantics(both)
    assert rewritten is not both and both.left is a and both.right is neg and neg.expr is b
    assert serialize_node(rewritten) == "[3,%26,,[8,IS NOT NULL,,[1,age,p]][6,NOT,,[8,IS NOT NULL,,[1,name,p]]]]"
    comparison = p.age > 3
    assert _apply_presence_semantics(comparison) is comparison
    active = p.active
    assert _apply_presence_semantics(active) is active
    texty = PropertyReference(p, "flag", types.SimpleNamespace(target_type="BOOLEAN"))
    assert _apply_presence_semantics(texty) is texty


# -- aggregates, functions, case chains ------------------------------------------------------------


def test_aggregate_nodes(ex):
    p, c = ex.Person.ref("p"), ex.Company.ref("c")
    assert serialize_node(agg.count()) == "[6,count,,]"
    grouped = agg.sum(p.age).per(c).where(p.age > 3)
    assert serialize_node(grouped) == "[6,sum,,[1,age,p][11,,,[2,%3E,,[1,age,p][5,,3]]][12,,,[0,c,Company]]]"
    joined = agg.string_join(p.name, sep="-").where(p.active)
    assert serialize_node(joined) == "[6,string_join,,[1,name,p][6,string_join_sep,,[5,,%27-%27]][11,,,[1,active,p]]]"
    assert serialize_node(agg.count(p, p)) == "[6,count,,[0,p,Person]]"


MULTI = (
    "COUNT(...) was called with more than one argument, but multi-argument aggregate calls are only supported for "
    "internal primitive/union-query construction -- use .per(...) for grouping, or .where(...) to FILTER which rows "
    "COUNT(...) counts.\n\nIf the extra argument is a condition on a decision variable (the `count(X, X.slot <= K)` "
    "idiom for an integrity constraint), neither form applies: an aggregate's .where() selects DATA ROWS and is "
    "evaluated before the solve. Express the condition as a 0-1 indicator decision and sum it instead --\n"
    "    problem.solve_for(X.picked, type=\"bin\")\n"
    "    problem.satisfy(model.require(sum(X.picked).per(G) == K))"
)


@pytest.mark.parametrize("lead", [lambda ex: ex.Person, lambda ex: ex.Person.ref("p").age > 3])
def test_multi_argument_aggregate_is_refused(ex, lead):
    with pytest.raises(ValueError) as info:
        serialize_node(agg.count(lead(ex), ex.Person.ref("p")))
    assert str(info.value) == MULTI


def test_function_calls_distinct_and_case_chains(ex):
    p = ex.Person.ref("p")
    assert serialize_node(FunctionCallExpression("Upper", [p.name])) == "[6,Upper,,[1,name,p]]"
    assert serialize_node(join([p.name, "x"], "-")) == "[6,join,,[5,,%27-%27][1,name,p][5,,%27x%27]]"
    assert serialize_node(FunctionCallExpression("JOIN", [[p.name], "-"])) == "[6,join,,[5,,%27-%27][1,name,p]]"
    assert serialize_node(FunctionCallExpression("join", [(p.name,), "-"])) == (
        "[6,join,,[26,,,[1,name,p]][5,,%27-%27]]")
    assert serialize_node(FunctionCallExpression("join", [[p.name]])) == "[6,join,,[26,,,[1,name,p]]]"
    from kelvo_duckdb.expression import DistinctExpression

    assert serialize_node(DistinctExpression([])) == "[6,distinct,,]"
    arm = AggregateExpression("", None)
    arm.arg = 1
    assert serialize_node(_CaseChain([arm.where(p.active), 0])) == "[6,coalesce,,[6,,,[5,,1][11,,,[1,active,p]]][5,,0]]"


# -- windows ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda p: agg.rank(), "[6,rank,,[12,,,][6,sort_keys,,]]"),
        (lambda p: agg.dense_rank(p.age, agg.desc(p.name)).per(p.employer),
         "[6,dense_rank,,[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]][6,sort_key_DESC,,[1,name,p]]]]"),
        (lambda p: agg.rank(p.age.alias("a")), "[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]]"),
        (lambda p: agg.rank(agg.desc(p.age.alias("a"))),
         "[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_DESC,,[7,a,,[1,age,p]]]]]"),
        (lambda p: agg.rank(agg.SortKey(p.age, "sideways")),
         "[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_sideways,,[1,age,p]]]]"),
        (lambda p: agg.top(3, p.age), "[2,=,,[5,,1][5,,1]]"),
        (lambda p: agg.bottom(2, p.age).per(p.employer),
         "[6,bottom,2,[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]"),
        (lambda p: agg.top(agg_parameter("k"), p.age).per(p.employer),
         "[6,top,'__VESK_PARAM_k__',[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]"),
        (lambda p: agg.cumsum_asc(p.age, p.age),
         "[6,cumsum_asc,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]]"),
        (lambda p: agg.cummin_asc(p.age), "[6,cummin_asc,,[1,age,p][12,,,][6,sort_keys,,]]"),
        (lambda p: agg.count_over().per(p.employer), "[6,count_over,,[12,,,[1,employer,p]]]"),
        (lambda p: agg.avg_over(p.age), "[6,avg_over,,[1,age,p][12,,,]]"),
        (lambda p: agg.lag(p.age, p.age),
         "[6,lag,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]][6,lag_offset,,[5,,1]]]"),
        (lambda p: agg.lead(p.age, p.age, offset=2, default=0),
         "[6,lead,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]][6,lag_offset,,[5,,2]]"
         "[6,lag_default,,[5,,0]]]"),
        (lambda p: agg.nth_value(p.name, 2, p.age),
         "[6,nth_value,,[1,name,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]][6,window_index,,[5,,2]]]"),
        (lambda p: agg.first_value(p.name), "[6,first_value,,[1,name,p][12,,,][6,sort_keys,,]]"),
    ],
)
def test_window_nodes(ex, build, text):
    assert serialize_node(build(ex.Person.ref("p"))) == text


def agg_parameter(name):
    from kelvo_duckdb.parameter import Parameter

    return Parameter(name)


def test_window_names_and_directions_are_escaped(ex):
    p = ex.Person.ref("p")
    odd = agg.RankExpression((agg.SortKey(p.age, "a,b"),), "r[1]")
    assert serialize_node(odd) == "[6,r%5B1%5D,,[12,,,][6,sort_keys,,[6,sort_key_a%2Cb,,[1,age,p]]]]"


# -- other references ------------------------------------------------------------------------------


def test_references(ex):
    s = T.Float.ref("s,[1]")
    assert serialize_node(s) == "[0,s%2C%5B1%5D,Primitive]"
    frame = DataFrameWrapper(ex.df_1.df, name="my frame", model=ex.model)
    assert serialize_node(frame) == "[0,my%20frame,my%20frame]"
    assert serialize_node(DataColumnReference(frame, "x")) == "[1,x,my%20frame]"
    assert serialize_node(TableWrapper("main.t").a) == "[1,a,main.t]"
    traversal = walk(ex, RepeatPattern(ex.Person.properties["mentors"], 1, 1))
    assert serialize_node(traversal.nodes["index"]) == serialize_node(traversal.relationship_fields["index"])
    assert serialize_node(traversal.nodes(0)) == "[1,node_id,path_var_q0_tbl[5,,0]]"
    assert serialize_node(traversal.relationship_fields["field"]) == "[1,field_1,path_var_q0_tbl]"
    assert serialize_node(traversal.relationship_fields["field_index"]) == "[1,fidx,path_var_q0_tbl]"


def test_columns_of_embedded_queries(ex):
    p = ex.Person.ref("p")
    q = ex.model.select(p.name, T.Integer.ref("n"))
    assert serialize_node(QueryColumnReference(q, 0)) == f"[1,col_0,{q.alias}]"
    assert serialize_node(QueryColumnReference(q, 1)) == f"[1,n,{q.alias}]"
    union = UnionQuery([q, ex.model.select(p.age, p.name)], "UNION ALL")
    assert union.alias.startswith("union all_")
    assert serialize_node(union[1]) == "[1,n," + escape(union.alias) + "]"
    with pytest.raises(IndexError):
        serialize_node(QueryColumnReference(q, 5))
    assert serialize_node(q).startswith("[9,,,[10,,,[1,name,p][0,n,Primitive]]")


# -- the graph-algorithm node ----------------------------------------------------------------------


def graph_of(ex, **overrides):
    src = types.SimpleNamespace(target_concept_name="Person", _name="src", name="src")
    dst = types.SimpleNamespace(target_concept_name="Person", _name="", name="dst")
    fields = dict(model=ex.model, _node_concept=ex.Person, _edge_concept=stub("Follows"), _edge_src_relationship=src,
                  _edge_dst_relationship=dst, _edge_weight_relationship=None, directed=False, weighted=False,
                  aggregator=None)
    fields.update(overrides)
    return types.SimpleNamespace(**fields)


PAGERANK = {"damping_factor": 0.85, "tolerance": 1e-06, "max_iter": 200, "diagnostic_info": False}


def test_pagerank_node(ex):
    gar = GraphAlgorithmRelationship(graph_of(ex), "pagerank", dict(PAGERANK))
    text = serialize_node(gar(ex.Person.ref("p"), T.Float.ref("s")))
    assert text == (
        "[14,pagerank,p,[5,,s][16,pagerank,,[5,,node][5,,score][5,node_concept,Person][5,edge_concept,Follows]"
        "[5,src_concept,Person][5,dst_concept,Person][5,src_rel,src][5,dst_rel,dst][5,weight_rel,][5,directed,0]"
        "[5,weighted,0][5,aggregator,][5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200]"
        "[5,param_diagnostic_info,0]]]")


def test_graph_options_and_parameters(ex):
    weight = types.SimpleNamespace(target_concept_name=None, name="w")
    nowhere = types.SimpleNamespace(target_concept_name="Nowhere", name="src")
    g = graph_of(ex, directed=True, weighted=True, aggregator="sum", _edge_weight_relationship=weight,
                 _edge_src_relationship=nowhere)
    gar = GraphAlgorithmRelationship(g, "reachable", {"full": True, "from_": ex.Person, "to": ex.Person.ref("q"),
                                                      "between": None, "use_cache": False})
    text = serialize_node(gar(ex.Person.ref("p")))
    assert text.startswith("[14,reachable,p,[16,reachable,,[5,,node_u][5,,node_v]")
    for part in ("[5,src_concept,Person]", "[5,weight_rel,w]", "[5,directed,1]", "[5,weighted,1]",
                 "[5,aggregator,sum]", "[5,param_full,1][5,param_from_,person][5,param_to,q][5,param_use_cache,0]]]"):
        assert part in text
    assert "between" not in text
    assert set(ALGO_COLUMNS) >= {"pagerank", "reachable", "triangle_count"} and len(ALGO_COLUMNS) == 37


def test_graph_refusals(ex):
    gar = GraphAlgorithmRelationship(graph_of(ex), "pagerank", {"from_": ""})
    with pytest.raises(ValueError) as info:
        serialize_node(gar(ex.Person.ref("p")))
    assert str(info.value) == (
        "pagerank(from_=...) was given a str, which resolves to no query alias -- the graph operator would receive "
        "an empty one. This parameter names a node set by its alias, so pass a concept or a concept reference "
        "(from_=Node, or from_=Node.ref()) and express any predicate on those nodes as an ordinary filter in the "
        "query. Selecting a node set with a relationship is not supported.")
    unknown = GraphAlgorithmRelationship(graph_of(ex), "diameter", {})
    with pytest.raises(ValueError, match="^no result-column schema registered for graph algorithm 'diameter'$"):
        serialize_node(unknown(ex.Person.ref("p")))
