"""Key columns of concepts, references and member references."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.compiler import get_pk_column
from kelvo_duckdb.concept import Concept



@pytest.mark.parametrize(
    "identity, expected",
    [
        (None, "id"),
        ({"code": T.String}, "code"),
        ({"a": T.String, "b": T.Integer}, "id"),
        ({"id": T.String, "b": T.Integer}, "id"),
        ({"b": T.Integer, "id": T.String}, "b"),
    ],
)
def test_identity_shapes(model, identity, expected):
    c = Concept(model, "Thing", identify_by=identity)
    assert get_pk_column(c) == expected
    assert get_pk_column(c.ref()) == expected


def test_member_column_name_and_inherited_identity(model):
    parent = Concept(model, "Parent", identify_by={"code": T.String})
    parent.properties["code"].column_name = "code_col"
    assert get_pk_column(parent) == "code_col"
    child = Concept(model, "Child", extends=[parent])
    # the child holds the parent's member under the same name, so its column wins there too
    assert get_pk_column(child) == "code_col"
    orphan_props = Concept(model, "Other", extends=[parent], sync=False)
    orphan_props.properties.clear()
    assert get_pk_column(orphan_props) == "code"


def test_member_references_join_on_the_right_concept(model):
    customer = Concept(model, "Customer", identify_by={"cust_no": T.Integer})
    order = Concept(model, "Order", identify_by={"order_no": T.Integer})
    model.Property(f"{order} placed by {customer:customer}")
    model.Property(f"{order} has {T.Float:total}")
    assert get_pk_column(order.customer) == "cust_no"
    assert get_pk_column(order.total) == "order_no"
    assert get_pk_column(order.ref().customer) == "cust_no"


def test_text_is_not_a_concept():
    with pytest.raises(AttributeError):
        get_pk_column("Customer")


# -- aliases, shapes, definitions and variables ----------------------------------------------------

import types  # noqa: E402

from kelvo_duckdb.aggregate_expression import AggregateExpression  # noqa: E402
from kelvo_duckdb.compiler import get_alias  # noqa: E402
from kelvo_duckdb.compiler.ast_serializer_query import _OrderedVarSet  # noqa: E402
from kelvo_duckdb.compiler.utils import (_AGGREGATE_OR_WINDOW_CLASSES, bind_definition,  # noqa: E402
                                         extract_variables, is_aggregate_or_window_shaped)
from kelvo_duckdb.expression import FunctionCallExpression, PropertyReferenceCall  # noqa: E402
from kelvo_duckdb.parameter import Parameter  # noqa: E402
from kelvo_duckdb.query import QueryColumnReference, UnionQuery, _CaseChain  # noqa: E402
from kelvo_duckdb.std import aggregates as agg  # noqa: E402
from kelvo_duckdb.wrapper import DataFrameWrapper, TableWrapper  # noqa: E402


def carrier(value):
    arm = AggregateExpression("", None)
    arm.arg = value
    return arm


@pytest.fixture
def people(model):
    person = Concept(model, "Person", identify_by={"pid": T.Integer})
    company = Concept(model, "Company", identify_by={"cid": T.Integer})
    model.Property(f"{person} has {T.Integer:age}")
    model.Property(f"{person} works for {company:employer}")
    return person, company


def test_get_alias(model, people):
    person, company = people
    assert get_alias(person) == "person"
    assert get_alias(person.ref("p1")) == "p1"
    assert get_alias(T.Integer.ref("n")) == "n"
    assert get_alias(DataFrameWrapper(None, name="frame_1")) == "frame_1"
    assert get_alias(types.SimpleNamespace(table_name="tbl")) == "tbl"
    table = TableWrapper("main.t")
    assert get_alias(table) == str(table)  # a table has no table_name to give
    assert get_alias(0.85) == "0.85"
    assert get_alias(person.age) == str(person.age)  # its declaration has no table of its own


def test_shapes(people):
    person, _ = people
    assert tuple(c.__name__ for c in _AGGREGATE_OR_WINDOW_CLASSES) == (
        "AggregateExpression", "RankExpression", "TopExpression", "CumsumExpression", "CumulativeExpression",
        "WindowAggExpression", "LagLeadExpression", "ValueWindowExpression")
    for shaped in [agg.sum(person.age), agg.rank(person.age), agg.lag(person.age), carrier(agg.count(person)),
                   carrier(carrier(agg.count(person)))]:
        assert is_aggregate_or_window_shaped(shaped)
    for plain in [carrier(0), person.age, agg.sum(person.age) + agg.sum(person.age), None]:
        assert not is_aggregate_or_window_shaped(plain)


def test_bind_definition(people):
    person, company = people
    definition = person.age * 2
    p2 = person.ref("p2")
    bound = bind_definition(definition, p2)
    assert bound is not definition and bound.left.concept_ref is p2 and bound.op == "*" and bound.right == 2
    assert definition.left.concept_ref is person
    other = company.ref("c").cid
    assert bind_definition(other, p2) is other
    assert bind_definition(5, p2) == 5


class Recorder:
    def __init__(self):
        self.added = []

    def add(self, item):
        self.added.append(item)


def variables(expr):
    into = Recorder()
    extract_variables(expr, into)
    return into.added


def test_extract_variables(model, people):
    person, company = people
    p, c = person.ref("p"), company.ref("c")
    assert variables(None) == variables(5) == variables(Parameter("a")) == variables(T.Integer.ref("n")) == []
    assert variables([p, c]) == []
    assert variables(FunctionCallExpression("f", [[p, c], (c,)])) == [p, c]
    assert variables(PropertyReferenceCall(p.employer, (c, p))) == [p, c]
    assert variables(PropertyReferenceCall(p.employer, [c])) == [p]
    assert variables((p.age > 1) & (c.cid == p.age)) == [p, c]
    nav = p.employer.ref("e")
    assert variables(nav.cid == c.cid) == [p, nav, c]
    assert variables(_CaseChain([carrier(c.cid), p.age])) == [c, p]
    assert variables(agg.sum(p.age).per(c).where(person.age > 1)) == [p, c, person]
    assert variables(agg.rank(agg.desc(c.cid), p.age).per(person)) == [c, p, person]
    frame = DataFrameWrapper(None, name="f")
    from kelvo_duckdb.wrapper import DataColumnReference

    assert variables(DataColumnReference(frame, "x")) == [frame]
    q = model.select(p.age)
    assert variables(QueryColumnReference(q, 0)) == []
    union = UnionQuery([q])
    assert variables(union[0]) == [union]
    ordered = _OrderedVarSet()
    extract_variables(p.age > c.cid, ordered)
    extract_variables(c.cid, ordered)
    assert list(ordered) == [p, c]


def test_extract_variables_of_a_computed_member(model, people):
    person, _ = people
    double = model.Property(f"{person} has {T.Integer:double_age}")
    double.definition = person.age * 2
    p = person.ref("p")
    from kelvo_duckdb.expression import PropertyReference

    assert variables(PropertyReference(p, "double_age", double)) == [p]
    constant = model.Property(f"{person} has {T.Integer:seven}")
    constant.definition = 7
    assert variables(PropertyReference(p, "seven", constant)) == []
