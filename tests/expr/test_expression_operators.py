import _thread
import collections
import operator
import sys
import threading
import types

import pytest

import kelvo_duckdb.expression as ex
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.parameter import Parameter
from standins import Leaf, NEGATED_ISIN_MESSAGE

TRUTH_MESSAGE = (
    "Kelvo expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on the operand(s), which "
    "can't be overloaded) -- use `&` for and, `|` for or, and not_(...)/`~` for not: (a & b) not (a and b), "
    "(a | b) not (a or b), not_(a)/~a not (not a)."
)
INVERT_MESSAGE = (
    "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not `~(x > 25)` -- always "
    "parenthesize: `~(x > 25)`. ~ may only negate an already-boolean expression (a comparison, &/|-combination, or "
    "Boolean property/relationship) -- not_(...) has no precedence trap and is the safer default."
)
NOT_IN_NONE_MESSAGE = (
    "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list matches no rows at all "
    "(NULL comparisons are UNKNOWN, not False), which is almost never what 'exclude these values' means. Drop None "
    "from the list first, e.g. not_in([v for v in values if v is not None])."
)



class Rel:
    name = "rel"
    is_concept_to_concept = False


def _x():
    return Leaf("x")


# One instance of every node class the family defines, built over plain leaves.
NODE_FACTORIES = {
    "BaseExpression": lambda: ex.BaseExpression(),
    "Expression": lambda: ex.Expression(_x(), "+", 1),
    "ExistsExpression": lambda: ex.ExistsExpression(AggregateExpression("COUNT", _x()), False),
    "AliasedExpression": lambda: ex.AliasedExpression(_x(), "a"),
    "PresenceExpression": lambda: ex.PresenceExpression(_x()),
    "DistinctExpression": lambda: ex.DistinctExpression((_x(),)),
    "NegatedExpression": lambda: ex.NegatedExpression(_x() > 1),
    "FunctionCallExpression": lambda: ex.FunctionCallExpression("year", [_x()]),
    "PropertyReferenceCall": lambda: ex.PropertyReferenceCall(_x(), 3),
    "RelationshipCall": lambda: ex.RelationshipCall(Rel(), [_x()]),
    "AggregateExpression": lambda: AggregateExpression("SUM", _x()),
    "Parameter": lambda: Parameter("p"),
}


@pytest.fixture(params=sorted(NODE_FACTORIES))
def node(request):
    made = NODE_FACTORIES[request.param]()
    assert type(made).__name__ == request.param
    return made


# (operator function, op text) for every two-operand operator with the node on the left.
FORWARD = [
    (operator.gt, ">"),
    (operator.lt, "<"),
    (operator.ge, ">="),
    (operator.le, "<="),
    (operator.eq, "="),
    (operator.ne, "!="),
    (operator.add, "+"),
    (operator.sub, "-"),
    (operator.mul, "*"),
    (operator.truediv, "/"),
    (operator.and_, "&"),
    (operator.or_, "|"),
]

# With a plain value on the left: (operator, op text, whether the node ends up on the left).
# The host mirrors comparisons onto the node; arithmetic has reflected forms keeping the written order.
PLAIN_ON_LEFT = [
    (operator.gt, "<", True),
    (operator.lt, ">", True),
    (operator.ge, "<=", True),
    (operator.le, ">=", True),
    (operator.eq, "=", True),
    (operator.ne, "!=", True),
    (operator.add, "+", False),
    (operator.sub, "-", False),
    (operator.mul, "*", False),
    (operator.truediv, "/", False),
]

PLAIN_VALUES = [5, 2.5, "a", None, True]


def assert_expression(result, left, op, right):
    assert type(result) is ex.Expression
    assert result.left is left
    assert result.op == op
    assert result.right is right


@pytest.mark.parametrize("fn, op", FORWARD, ids=[op for _, op in FORWARD])
@pytest.mark.parametrize("value", PLAIN_VALUES, ids=repr)
def test_node_on_the_left_of_a_plain_value(node, fn, op, value):
    assert_expression(fn(node, value), node, op, value)


@pytest.mark.parametrize("fn, op, node_left", PLAIN_ON_LEFT, ids=[op for _, op, _ in PLAIN_ON_LEFT])
@pytest.mark.parametrize("value", [5, 2.5, "a"], ids=repr)
def test_plain_value_on_the_left_of_a_node(node, fn, op, node_left, value):
    result = fn(value, node)
    if node_left:
        assert_expression(result, node, op, value)
    else:
        assert_expression(result, value, op, node)


@pytest.mark.parametrize("fn, op", FORWARD, ids=[op for _, op in FORWARD])
def test_two_distinct_nodes_keep_the_written_order(node, fn, op):
    # Same class on both sides: the host gives a subclass on the right the first go otherwise.
    other = NODE_FACTORIES[type(node).__name__]()
    assert_expression(fn(node, other), node, op, other)
    assert_expression(fn(other, node), other, op, node)


@pytest.mark.parametrize("fn", [operator.and_, operator.or_])
@pytest.mark.parametrize("value", [True, 1])
def test_and_or_have_no_reflected_form(node, fn, value):
    with pytest.raises(TypeError, match="unsupported operand"):
        fn(value, node)


def test_none_equal_to_a_node_lands_on_the_right(node):
    assert_expression(None == node, node, "=", None)  # noqa: E711
    assert_expression(None != node, node, "!=", None)  # noqa: E711


@pytest.mark.parametrize(
    "fn",
    [operator.neg, operator.pos, abs, operator.floordiv, operator.mod, operator.pow, operator.lshift, iter, len],
    ids=["neg", "pos", "abs", "floordiv", "mod", "pow", "lshift", "iter", "len"],
)
def test_operators_the_family_does_not_define(node, fn):
    args = (node,) if fn in (operator.neg, operator.pos, abs, iter, len) else (node, 2)
    with pytest.raises(TypeError):
        fn(*args)


def test_a_node_compared_with_itself_answers_plain_bools(node):
    assert (node == node) is True
    assert (node != node) is False


def test_equal_fields_still_build_a_node():
    a, b = ex.Expression(1, "+", 2), ex.Expression(1, "+", 2)
    assert_expression(a == b, a, "=", b)


def test_hash_is_identity(node):
    assert hash(node) == id(node)
    twin = type(node)  # a second node of any class is always a different key
    other = NODE_FACTORIES[twin.__name__]()
    table = {node: "first", other: "second"}
    assert table[node] == "first" and table[other] == "second"
    assert node in {node} and other not in {node}


# -- truth tests ---------------------------------------------------------------------------------

TRUTH_USES = {
    "bool": lambda n: bool(n),
    "if": lambda n: 1 if n else 0,
    "while": lambda n: _while(n),
    "and": lambda n: n and 1,
    "or": lambda n: n or 1,
    "not": lambda n: not n,
    "chained": lambda n: 0 < n < 10,
    "in list": lambda n: n in [1, 2],
    "in tuple of nodes": lambda n: n in (Leaf("y"), n),
    "list.index": lambda n: [3, n].index(n),
}


def _while(n):
    while n:
        return 1
    return 0


@pytest.mark.parametrize("use", sorted(TRUTH_USES))
def test_every_truth_test_raises(node, use):
    with pytest.raises(TypeError) as info:
        TRUTH_USES[use](node)
    assert str(info.value) == TRUTH_MESSAGE


def test_a_node_found_first_in_a_list_answers_by_identity(node):
    assert node in [node, 1]
    assert [node, Leaf()].index(node) == 0


def test_a_comparison_result_is_also_refused():
    with pytest.raises(TypeError, match="^Kelvo expressions don't support"):
        if _x() > 1:
            pass


# -- membership builders -------------------------------------------------------------------------

Pair = collections.namedtuple("Pair", "a b")


class MyList(list):
    pass


def type_name(value):
    return type(value).__name__


@pytest.mark.parametrize(
    "collection", [[1, 2], [], (1,), {1}, frozenset(), Pair(1, 2), MyList([3])], ids=type_name
)
@pytest.mark.parametrize("method, op", [("isin", "in"), ("not_in", "not in")])
def test_membership_builds_a_node_over_the_callers_collection(node, collection, method, op):
    assert_expression(getattr(node, method)(collection), node, op, collection)


def test_membership_node_shows_later_changes_to_the_collection():
    values = [1]
    built = _x().isin(values)
    values.append(2)
    assert built.right == [1, 2]


@pytest.mark.parametrize("collection, name", [("ab", "str"), (range(3), "range"), (None, "NoneType"), ({"a": 1}, "dict")])
@pytest.mark.parametrize("method", ["isin", "not_in"])
def test_membership_refuses_other_collections(node, method, collection, name):
    with pytest.raises(TypeError) as info:
        getattr(node, method)(collection)
    assert str(info.value) == f"{method}() requires a list/tuple/set/frozenset, got {name}"


@pytest.mark.parametrize("collection", [[1, None], (None,), {None, 2}, frozenset({None})], ids=type_name)
def test_not_in_refuses_none(node, collection):
    with pytest.raises(ValueError) as info:
        node.not_in(collection)
    assert str(info.value) == NOT_IN_NONE_MESSAGE


def test_not_in_over_another_node_hits_the_truth_test_but_isin_does_not():
    other = Leaf("y")
    with pytest.raises(TypeError, match="^Kelvo expressions"):
        _x().not_in([other])
    assert _x().isin([other]).right[0] is other


# -- wrapping builders and negation --------------------------------------------------------------

def test_alias_and_as_bool_wrap_the_receiver(node):
    aliased = node.alias("total")
    assert type(aliased) is ex.AliasedExpression and aliased.expr is node and aliased.alias_name == "total"
    presence = node.as_bool()
    assert type(presence) is ex.PresenceExpression and presence.expr is node


BOOLEAN_OPS = ["in", "<", ">=", "<=", ">", "=", "==", "not in", "|", "&", "!="]


@pytest.mark.parametrize("op", BOOLEAN_OPS)
def test_invert_negates_boolean_expressions(op):
    cond = ex.Expression(_x(), op, 1)
    assert cond._is_boolean_valued() is True
    negated = ~cond
    assert type(negated) is ex.NegatedExpression
    assert negated.expr is cond and negated.strict_sql is False


@pytest.mark.parametrize(
    "make",
    [
        lambda: ex.PresenceExpression(_x()),
        lambda: ex.NegatedExpression(_x() > 1),
        lambda: ex.RelationshipCall(Rel(), [_x()]),
        lambda: ex.PropertyReferenceCall(_x(), 1),
        lambda: ex.ExistsExpression(AggregateExpression("COUNT", _x()), True),
    ],
    ids=["presence", "negation", "relationship call", "traversal call", "exists"],
)
def test_invert_negates_other_boolean_nodes(make):
    cond = make()
    assert (~cond).expr is cond


@pytest.mark.parametrize(
    "make",
    [
        lambda: _x() + 1,
        lambda: ex.Expression(_x(), "/", 2),
        lambda: _x().alias("a"),
        lambda: AggregateExpression("COUNT", _x()),
        lambda: ex.DistinctExpression((_x(),)),
        lambda: ex.FunctionCallExpression("f", []),
        lambda: Parameter("p"),
        lambda: ex.BaseExpression(),
    ],
    ids=["add", "divide", "alias", "aggregate", "distinct", "function", "parameter", "base"],
)
def test_invert_refuses_non_boolean_nodes(make):
    target = make()
    assert target._is_boolean_valued() is False
    with pytest.raises(TypeError) as info:
        ~target
    assert str(info.value) == INVERT_MESSAGE


def test_invert_asks_the_receivers_own_classification():
    class Flag(Leaf):
        def _is_boolean_valued(self):
            return True

    flag = Flag()
    assert (~flag).expr is flag


def test_invert_on_an_isin_holding_none_is_refused():
    with pytest.raises(ValueError) as info:
        ~_x().isin([1, None])
    assert str(info.value) == NEGATED_ISIN_MESSAGE


# -- stand-ins for the declaration and concept classes ------------------------------------------

@pytest.fixture
def decls(monkeypatch):
    """Property, Relationship, Concept, ConceptReference and PropertyReference stand-ins."""

    class Property:
        def __init__(self, name="p", target_type=None, **extra):
            self.name = name
            self.target_type = target_type
            self.__dict__.update(extra)

        def __eq__(self, other):
            return ex.caller_is_internal_ast_code()

        __hash__ = object.__hash__

    class Relationship(Property):
        pass

    class Concept(ex.BaseExpression):
        def __init__(self, name, model=None, extends=None):
            super().__init__()
            self._concept_name = name
            self.model = model
            self.extends = extends

    class ConceptReference(ex.BaseExpression):
        def __init__(self, concept, alias):
            super().__init__()
            self.concept = concept
            self.alias = alias

    class PropertyReference(ex.BaseExpression):
        def __init__(self, concept_ref, name, prop_obj):
            super().__init__()
            self.concept_ref = concept_ref
            self.name = name
            self._name = name
            self.prop_obj = prop_obj

    for module, classes in {
        "kelvo_duckdb.property": [Property],
        "kelvo_duckdb.relationship": [Relationship],
        "kelvo_duckdb.concept": [Concept, ConceptReference],
    }.items():
        mod = types.ModuleType(module)
        for cls in classes:
            setattr(mod, cls.__name__, cls)
        monkeypatch.setitem(sys.modules, module, mod)
    monkeypatch.setattr(ex, "PropertyReference", PropertyReference, raising=False)
    return types.SimpleNamespace(
        Property=Property,
        Relationship=Relationship,
        Concept=Concept,
        ConceptReference=ConceptReference,
        PropertyReference=PropertyReference,
    )


def test_concepts_and_references_are_boolean(decls):
    person = decls.Concept("Person")
    ref = decls.ConceptReference(person, "p")
    assert (~person).expr is person
    assert (~ref).expr is ref


class Type:
    def __init__(self, name):
        self.name = name

    def __repr__(self):  # a stable test id in every worker
        return f"Type({self.name!r})"


@pytest.mark.parametrize(
    "target_type, boolean",
    [
        (Type("Boolean"), True),
        ("boolean", True),
        ("BOOLEAN", True),
        ("Boolean", True),
        ("bool", False),
        (Type("Integer"), False),
        (Type("boolean"), False),
        ("String", False),
        (None, False),
    ],
    ids=repr,
)
def test_member_references_are_boolean_by_their_target_type(decls, target_type, boolean):
    member = decls.PropertyReference(decls.ConceptReference(decls.Concept("C"), "c"), "m", decls.Property("m", target_type))
    assert member._is_boolean_valued() is boolean
    if boolean:
        assert (~member).expr is member
    else:
        with pytest.raises(TypeError, match="^~ binds tighter"):
            ~member
        with pytest.raises(TypeError, match="^~ binds tighter"):
            ~member > 25


def test_member_reference_without_declaration_is_not_boolean(decls):
    member = decls.PropertyReference(None, "m", None)
    assert member._is_boolean_valued() is False


def test_without_the_concept_module_a_plain_node_is_not_a_concept(monkeypatch):
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.concept", None)  # import fails
    assert ex.BaseExpression()._is_boolean_valued() is False


# -- equality against declarations and the internal-caller test ---------------------------------

def _module(name, source):
    mod = types.ModuleType(name)
    exec(source, mod.__dict__)
    return mod


COMPARE = "def eq(a, b):\n    return a == b\ndef ne(a, b):\n    return a != b\n"


@pytest.mark.parametrize("module_name", ["kelvo_duckdb.rules", "kelvo_duckdb", "kelvo_duckdb_extras"])
@pytest.mark.parametrize("decl_class", ["Property", "Relationship"])
def test_package_code_comparing_a_declaration_gets_a_bool(decls, node, module_name, decl_class):
    decl = getattr(decls, decl_class)()
    code = _module(module_name, COMPARE)
    assert code.eq(node, decl) is False
    assert code.ne(node, decl) is True


@pytest.mark.parametrize("module_name", ["__main__", "user_code", "kelvo"])
def test_user_code_comparing_a_declaration_gets_a_node(decls, node, module_name):
    decl = decls.Property()
    code = _module(module_name, COMPARE)
    assert_expression(code.eq(node, decl), node, "=", decl)
    assert_expression(code.ne(node, decl), node, "!=", decl)
    assert_expression(node == decl, node, "=", decl)


def test_package_code_comparing_plain_values_still_gets_a_node(decls, node):
    code = _module("kelvo_duckdb.rules", COMPARE)
    assert_expression(code.eq(node, 3), node, "=", 3)


def test_python_equality_operators_ask_about_the_frame_that_applied_them(decls):
    prop = decls.Property()
    assert _module("kelvo_duckdb.semantics", COMPARE).eq(prop, 1) is True
    assert _module("kelvo_duckdbish", COMPARE).eq(prop, 1) is True
    assert _module("other", COMPARE).eq(prop, 1) is False
    assert (prop == 1) is False


def test_internal_caller_test_without_enough_frames_answers_false():
    # A thread whose only Python frame is the caller itself: nothing lies above it.
    code = _module("kelvo_duckdb.worker", "def run(out, done):\n    out.append(test())\n    done.release()\n")
    code.test = ex.caller_is_internal_ast_code
    out, done = [], threading.Lock()
    done.acquire()
    _thread.start_new_thread(code.run, (out, done))
    with done:
        pass
    assert out == [False]
