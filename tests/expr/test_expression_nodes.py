import datetime
import gc
import sys
import types
import weakref

import pytest

import kelvo_duckdb.expression as ex
from kelvo_duckdb.aggregate_expression import AggregateExpression
from standins import Leaf, NEGATED_ISIN_MESSAGE

DISTINCT_REFUSAL = "to_sql is only supported on DistinctExpression wrapping a Query object"



x, y, z = Leaf("x"), Leaf("y"), Leaf("z")


# -- the two-operand node ------------------------------------------------------------------------

@pytest.mark.parametrize(
    "left, op, right, text",
    [
        (1, "+", "a", "(1 + a)"),
        (x, "=", None, "(x = None)"),
        (x, "in", [1, "b"], "(x in [1, 'b'])"),
        (x, ">", 2.50, "(x > 2.5)"),
        (x, "<", datetime.date(2024, 1, 2), "(x < 2024-01-02)"),
        (ex.Expression(x, "+", 1), "*", y, "((x + 1) * y)"),
    ],
)
def test_expression_text(left, op, right, text):
    assert repr(ex.Expression(left, op, right)) == text
    assert str(ex.Expression(left, op, right)) == text
    assert f"{ex.Expression(left, op, right)}" == text


def test_expression_stores_operands_as_passed():
    values = [1, 2]
    built = ex.Expression(left=x, op="in", right=values)
    assert built.left is x and built.op == "in" and built.right is values


def test_fields_are_writable_and_open_state_lives_in_the_dict():
    built = ex.Expression(x, "+", 1)
    built.right = None
    built.note = "kept"
    assert built.right is None and built.__dict__ == {"note": "kept"}
    assert repr(built) == "(x + None)"


# -- existence test ------------------------------------------------------------------------------

@pytest.mark.parametrize("negate, op", [(True, "=="), (1, "=="), (False, "!="), (0, "!="), ("", "!=")])
def test_exists_compares_the_aggregate_with_zero(negate, op):
    agg = AggregateExpression("COUNT", x)
    node = ex.ExistsExpression(agg, negate)
    assert isinstance(node, ex.Expression)
    assert node.left is agg and node._agg is agg and node.op == op and node.right == 0
    assert repr(node) == f"(COUNT(x) {op} 0)"


def test_exists_requires_negate():
    with pytest.raises(TypeError):
        ex.ExistsExpression(AggregateExpression("COUNT", x))


def test_exists_where_and_per_change_the_aggregate_in_place():
    agg = AggregateExpression("COUNT", x)
    node = ex.ExistsExpression(agg, False)
    assert node.where(y) is node
    assert node.where(z) is node
    assert node.per() is node
    assert node.per(x) is node
    assert agg._filters == [y, z] and agg._per == [x]
    assert repr(node) == "(COUNT(x) FILTER ([y, z]) GROUP BY [x] != 0)"


# -- wrapping nodes ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: ex.AliasedExpression(x + 1, "total"), "(x + 1) AS total"),
        (lambda: ex.AliasedExpression(expr=x, alias_name="n"), "x AS n"),
        (lambda: ex.PresenceExpression(x), "(x IS NOT NULL)"),
        (lambda: ex.DistinctExpression((x, y + 1)), "DISTINCT x, (y + 1)"),
        (lambda: ex.NegatedExpression(x > 1), "NOT ((x > 1))"),
        (lambda: ex.FunctionCallExpression("year", [x, 2]), "year(x, 2)"),
        (lambda: ex.FunctionCallExpression("now", []), "now()"),
        (lambda: ex.PropertyReferenceCall(x, y), "x(y)"),
        (lambda: ex.PropertyReferenceCall(prop_ref=x, target="a"), "x(a)"),
    ],
)
def test_wrapping_node_text(make, text):
    node = make()
    assert repr(node) == text and str(node) == text


def test_wrapping_nodes_store_the_callers_objects():
    args = [x]
    call = ex.FunctionCallExpression("f", args)
    assert call.func_name == "f" and call.args is args
    exprs = (x, y)
    assert ex.DistinctExpression(exprs).exprs is exprs
    traversal = ex.PropertyReferenceCall(x, y)
    assert traversal.prop_ref is x and traversal.target is y


@pytest.mark.parametrize(
    "cls, doc",
    [
        (ex.AliasedExpression, "Represents an aliased expression node: expr AS alias_name."),
        (ex.PresenceExpression, "Represents a presence check: expr IS NOT NULL."),
        (ex.DistinctExpression, "Represents distinct elements projection: DISTINCT exprs."),
        (ex.NegatedExpression, "Represents negation of an expression: NOT (expr)."),
        (ex.FunctionCallExpression, "Represents a standard library or custom function call expression."),
        (ex.PropertyReferenceCall, "Represents an active traversal assertion in a query: e.g., Order.customer(Customer)."),
        (ex.RelationshipCall, "Represents a relationship check: e.g., high_value(Customer)."),
        (AggregateExpression, "Represents a SQL aggregate function (e.g. SUM, COUNT, MIN, MAX, AVG) within a query."),
    ],
)
def test_class_docstrings(cls, doc):
    assert cls.__doc__ == doc
    assert cls.__mro__[1] is ex.BaseExpression


def test_negation_strict_sql():
    plain = ex.NegatedExpression(x == 1)
    strict = ex.NegatedExpression(x == 1, strict_sql=True)
    assert plain.strict_sql is False and strict.strict_sql is True
    assert repr(plain) == repr(strict) == "NOT ((x = 1))"


@pytest.mark.parametrize(
    "make",
    [
        lambda: x.isin([1, None]),
        lambda: x.isin((None,)),
        lambda: (y > 3) | (x.isin({1, None}) & (z == 2)),
        lambda: (x.isin(frozenset({None})) | (y > 1)) & (z == 2),
    ],
    ids=["list", "tuple", "nested set", "left branch"],
)
@pytest.mark.parametrize("negate", [lambda c: ~c, ex.NegatedExpression, lambda c: ex.NegatedExpression(c, True)],
                         ids=["invert", "default", "strict"])
def test_negating_an_isin_holding_none_is_refused(make, negate):
    cond = make()
    assert ex._contains_isin_with_none(cond) is True
    with pytest.raises(ValueError) as info:
        negate(cond)
    assert str(info.value) == NEGATED_ISIN_MESSAGE


@pytest.mark.parametrize(
    "cond",
    [
        x.isin([1, 2]),
        x.not_in([1, 2]),
        ex.FunctionCallExpression("f", [x.isin([1, None])]),
        ex.PresenceExpression(x.isin([None])),
        (x + 1) * 2,
        None,
    ],
    ids=["isin", "not_in", "function", "presence", "arithmetic", "None"],
)
def test_negating_other_conditions_is_accepted(cond):
    assert ex._contains_isin_with_none(cond) is False
    assert ex.NegatedExpression(cond).expr is cond


def test_isin_test_reads_attributes_by_name():
    ns = types.SimpleNamespace
    assert ex._contains_isin_with_none(ns(op="in", right=[None])) is True
    assert ex._contains_isin_with_none(ns(op="|", left=ns(op="+"), right=ns(op="in", right=(1, None)))) is True
    assert ex._contains_isin_with_none(ns(op="in")) is False
    assert ex._contains_isin_with_none(ns(op="in", right="None")) is False
    assert ex._contains_isin_with_none(ns(left=ns(op="in", right=[None]))) is False


# -- distinct over a query -----------------------------------------------------------------------

class Query:
    def __init__(self, sql):
        self.sql = sql

    def __repr__(self):  # a stable test id in every worker
        return f"Query({self.sql!r})"

    def to_sql(self):
        if isinstance(self.sql, Exception):
            raise self.sql
        return self.sql


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT a FROM t", "SELECT DISTINCT a FROM t"),
        ("  select a FROM t", "SELECT DISTINCT a FROM t"),
        ("Select a, (SELECT 1) FROM t", "SELECT DISTINCT a, (SELECT 1) FROM t"),
        ("WITH q AS (SELECT 1) SELECT * FROM q", "SELECT DISTINCT * FROM (WITH q AS (SELECT 1) SELECT * FROM q)"),
        ("SELECT\na FROM t", "SELECT DISTINCT * FROM (SELECT\na FROM t)"),
    ],
)
def test_distinct_to_sql(sql, expected):
    assert ex.DistinctExpression((Query(sql),)).to_sql() == expected


def test_distinct_to_sql_over_any_one_element_collection():
    assert ex.DistinctExpression({Query("select 1")}).to_sql() == "SELECT DISTINCT 1"
    assert ex.DistinctExpression([Query("SELECT 1")]).to_sql() == "SELECT DISTINCT 1"


@pytest.mark.parametrize("exprs", [(Query("SELECT 1"), Query("SELECT 2")), (5,), (), [x], 5, None], ids=repr)
def test_distinct_to_sql_needs_exactly_one_query(exprs):
    with pytest.raises(NotImplementedError) as info:
        ex.DistinctExpression(exprs).to_sql()
    assert str(info.value) == DISTINCT_REFUSAL


def test_distinct_to_sql_passes_the_querys_error_through():
    with pytest.raises(KeyError, match="broken"):
        ex.DistinctExpression([Query(KeyError("broken"))]).to_sql()


# -- relationship calls and navigated endpoints ---------------------------------------------------

class Model:
    def __init__(self, *concept_names):
        self.ref_counter = 0
        self.concepts = {}


@pytest.fixture
def world(monkeypatch):
    class Concept(ex.BaseExpression):
        def __init__(self, name, model, extends=None):
            super().__init__()
            self._concept_name = name
            self.model = model
            self.extends = extends
            model.concepts[name] = self

    class ConceptReference(ex.BaseExpression):
        def __init__(self, concept, alias):
            super().__init__()
            self.concept = concept
            self.alias = alias

        def __repr__(self):
            return self.alias

    class PropertyReference(ex.BaseExpression):
        def __init__(self, concept_ref, name, prop_obj):
            super().__init__()
            self.concept_ref = concept_ref
            self.name = name
            self._name = name
            self.prop_obj = prop_obj

        def ref(self, alias):
            source = self.concept_ref
            model = getattr(source, "model", None) or source.concept.model
            target = model.concepts[self.prop_obj.target_concept_name]
            self.active_target = target
            return ConceptReference(target, alias)

        def __repr__(self):
            return f"{self.concept_ref!r}.{self._name}"

    mod = types.ModuleType("kelvo_duckdb.concept")
    mod.Concept, mod.ConceptReference = Concept, ConceptReference
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.concept", mod)
    monkeypatch.setattr(ex, "PropertyReference", PropertyReference, raising=False)

    model = Model()
    site = Concept("Site", model)
    Concept("Base", model)
    s = ConceptReference(site, "s")
    to_base = types.SimpleNamespace(name="base", is_concept_to_concept=True, target_concept_name="Base")
    weight = types.SimpleNamespace(name="weight", is_concept_to_concept=False, target_concept_name=None)
    return types.SimpleNamespace(
        model=model,
        site=site,
        s=s,
        base=PropertyReference(s, "base", to_base),
        weight=PropertyReference(s, "weight", weight),
        Concept=Concept,
        ConceptReference=ConceptReference,
        PropertyReference=PropertyReference,
    )


class Relationship:
    def __init__(self, name="link", c2c=True):
        self.name = name
        if c2c is not None:
            self.is_concept_to_concept = c2c


def test_non_concept_relation_keeps_the_callers_sequence(world):
    args = (world.base, world.s)
    call = ex.RelationshipCall(Relationship(c2c=False), args)
    assert call.args is args


def test_concept_relation_always_gets_a_new_list(world):
    args = [world.s, 1]
    for rel in (Relationship(), Relationship(c2c=None)):
        call = ex.RelationshipCall(rel, args)
        assert call.args == args and call.args is not args and type(call.args) is list


def test_navigated_endpoint_becomes_a_reference_under_a_derived_alias(world):
    call = ex.RelationshipCall(Relationship(), [world.base, world.s])
    first = call.args[0]
    assert type(first) is world.ConceptReference
    assert first.alias == "__nav_s_base" and first.concept is world.model.concepts["Base"]
    assert call.args[1] is world.s
    again = ex.RelationshipCall(Relationship(), [world.s, world.base])
    assert again.args[1].alias == "__nav_s_base" and again.args[0] is world.s
    assert repr(call) == "link(__nav_s_base, s)"


def test_positions_after_the_second_and_value_members_stay(world):
    weighted = ex.RelationshipCall(Relationship("Edge"), [world.s, world.s, world.weight, world.base])
    assert weighted.args[2] is world.weight and weighted.args[3] is world.base
    assert ex.RelationshipCall(Relationship(), [world.weight]).args[0] is world.weight


def test_unknown_target_concept_leaves_the_arguments_untouched(world):
    world.base.prop_obj.target_concept_name = "Nowhere"
    args = [world.s, world.base]
    assert ex._resolve_navigated_endpoints(Relationship(), args) is args


def test_a_failure_at_the_second_position_drops_the_first_replacement(world):
    broken = world.PropertyReference(world.s, "other", types.SimpleNamespace(is_concept_to_concept=True, target_concept_name="Nowhere"))
    args = [world.base, broken]
    assert ex._resolve_navigated_endpoints(Relationship(), args) is args


def test_navigation_uses_the_members_own_name_and_ref(world):
    world.base.name = "navigated"  # what a navigating attribute read would answer
    world.base.ref = lambda alias: pytest.fail("the instance's ref was used")
    call = ex.RelationshipCall(Relationship(), [world.base])
    assert call.args[0].alias == "__nav_s_base"


def test_navigation_from_a_concept_uses_its_name(world):
    from_concept = world.PropertyReference(world.site, "base", world.base.prop_obj)
    first = ex.RelationshipCall(Relationship(), [from_concept]).args[0]
    second = ex.RelationshipCall(Relationship(), [from_concept]).args[0]
    assert first.alias == second.alias == "__nav_Site_base"


@pytest.mark.parametrize(
    "prop",
    [
        None,
        types.SimpleNamespace(target_concept_name="Base"),
        types.SimpleNamespace(is_concept_to_concept=True, target_concept_name=""),
        types.SimpleNamespace(is_concept_to_concept=True),
    ],
    ids=["no declaration", "no flag", "empty target", "no target"],
)
def test_members_that_do_not_name_a_concept_stay(world, prop):
    member = world.PropertyReference(world.s, "base", prop)
    assert ex.RelationshipCall(Relationship(), [member]).args[0] is member


def test_member_reached_without_an_alias_stays(world):
    member = world.PropertyReference(types.SimpleNamespace(alias=None), "base", world.base.prop_obj)
    assert ex.RelationshipCall(Relationship(), [member]).args[0] is member


def test_optional_marks_the_same_node():
    call = ex.RelationshipCall(Relationship(), [x])
    assert call.is_optional is False
    assert call.optional() is call and call.is_optional is True
    assert call.optional() is call and call.is_optional is True
    assert call.rel.name == "link"


def test_relationship_text_needs_a_name():
    call = ex.RelationshipCall(types.SimpleNamespace(is_concept_to_concept=False), [x, 1])
    with pytest.raises(AttributeError):
        repr(call)
    assert repr(ex.RelationshipCall(Relationship("high_value"), [x, 1])) == "high_value(x, 1)"


# -- module functions ----------------------------------------------------------------------------

def test_get_model_follows_the_documented_lookups(world):
    ns = types.SimpleNamespace
    m1, m2 = object(), object()
    assert ex._get_model(world.site) is world.model
    assert ex._get_model(world.s) is world.model
    assert ex._get_model(ns(_model=m1, model=m2)) is m1
    assert ex._get_model(ns(_model=None, model=m2)) is m2
    assert ex._get_model(ns(concept=ns(_model=m1))) is m1
    assert ex._get_model(ns(model=0, concept=ns(_model=m1))) == 0
    assert ex._get_model(ns()) is None
    assert ex._get_model(None) is None


def test_automatic_references_get_consecutive_numbers(world):
    world.model.ref_counter = 3
    first = ex._build_concept_ref(world.site)
    second = ex._build_concept_ref(world.site)
    assert (first.alias, second.alias) == ("Site_4", "Site_5")
    assert first.concept is world.site and first._auto_alias is True
    assert world.model.ref_counter == 5


def test_declares_direct_supertype(world):
    top = world.Concept("Top", world.model)
    parent = world.Concept("Parent", world.model, extends=[top])
    twin = world.Concept("Parent", Model())
    child = world.Concept("Child", world.model, extends=[twin, parent])
    assert ex.declares_direct_supertype(child, parent) is True
    assert ex.declares_direct_supertype(child, top) is False
    assert ex.declares_direct_supertype(world.Concept("Lone", world.model, extends=[twin]), parent) is False
    assert ex.declares_direct_supertype(world.Concept("Lone", world.model, extends=[]), parent) is False
    assert ex.declares_direct_supertype(world.site, parent) is False
    assert ex.declares_direct_supertype(types.SimpleNamespace(), parent) is False


# -- deep trees and garbage collection -----------------------------------------------------------

DEEP = 100_000

DEEP_BUILDERS = {
    "arithmetic": lambda n: n + 1,
    "logic": lambda n: (x > 1) & n,
    "alias": lambda n: n.alias("a"),
    "presence": lambda n: n.as_bool(),
    "negation": lambda n: ~(n == 1),
    "function": lambda n: ex.FunctionCallExpression("f", [n]),
    "traversal": lambda n: ex.PropertyReferenceCall(n, 1),
    "distinct": lambda n: ex.DistinctExpression((n,)),
    "aggregate": lambda n: AggregateExpression("SUM", n),
}


@pytest.mark.parametrize("kind", sorted(DEEP_BUILDERS))
def test_deep_trees_print_with_recursion_error_and_drop_cleanly(kind):
    build = DEEP_BUILDERS[kind]
    node = x
    for _ in range(DEEP):
        node = build(node)
    with pytest.raises(RecursionError):
        repr(node)
    probe = weakref.ref(node)
    del node
    assert probe() is None
    assert repr(build(x)) == repr(build(Leaf("x")))


def test_cycles_through_fields_and_dict_are_collected():
    gc.collect()
    a = ex.Expression(None, "+", None)
    a.left = a
    b = ex.AliasedExpression(None, "b")
    b.self_ref = b
    agg = AggregateExpression("COUNT", x)
    agg._filters.append(agg)
    probes = [weakref.ref(n) for n in (a, b, agg)]
    del a, b, agg
    gc.collect()
    assert [p() for p in probes] == [None, None, None]


def test_negating_a_very_long_conjunction_is_checked_without_recursion():
    cond = x > 1
    for _ in range(DEEP):
        cond = cond & (y < 2)
    assert (~cond).expr is cond
    with pytest.raises(ValueError, match="^this negates an isin"):
        ~(cond | x.isin([None]))


SMALL_STACK_SCRIPT = """
import sys, threading
import kelvo_duckdb.expression as ex
from kelvo_duckdb.aggregate_expression import AggregateExpression

sys.setrecursionlimit(1_000_000)
trees = []
for build in (lambda n: n + 1, lambda n: n.alias("a"), lambda n: AggregateExpression("SUM", n)):
    node = ex.Expression(1, "+", 2)
    for _ in range(100_000):
        node = build(node)
    trees.append(node)
out = []

def work():
    for node in trees:
        try:
            repr(node)
            out.append("printed")
        except RecursionError:
            out.append("recursion")
    trees.clear()
    out.append("dropped")

threading.stack_size(1024 * 1024)
worker = threading.Thread(target=work)
worker.start()
worker.join()
print(" ".join(out))
"""


def test_deep_printing_on_a_small_thread_stack_with_a_raised_limit_does_not_crash():
    import subprocess

    run = subprocess.run([sys.executable, "-c", SMALL_STACK_SCRIPT], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["recursion", "recursion", "recursion", "dropped"]
