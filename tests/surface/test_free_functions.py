"""The free functions of the modelling language: the model they find for their arguments, and the
nodes and handles they build."""

import sys
import threading
import types

import pandas as pd
import pytest

import kelvo_duckdb
import kelvo_duckdb.model_requirements as requirements
from kelvo_duckdb import semantic_helpers as sh
from kelvo_duckdb import types as T
from kelvo_duckdb.expression import AliasedExpression, DistinctExpression, Expression, NegatedExpression
from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg

MORE_THAN_ONE = ("this call references concepts from more than one Model -- concepts from different models don't "
                 "share a connection or catalog and can't be combined in a single where()/select() call.")
SIXTEEN = ["select", "where", "define", "require", "not_", "not_sql", "union", "concat", "intersect", "except_",
           "alias", "distinct", "data", "New", "rank_asc", "rank_desc"]


@pytest.fixture
def two():
    """Model a with concept A, then model b with concept B; b is the thread's active model."""
    a = Model("a")
    A = a.Concept("A", identify_by={"aid": T.Integer})
    a.Property(f"{A} has {T.Integer:x}")
    b = Model("b")
    B = b.Concept("B", identify_by={"bid": T.Integer})
    b.Property(f"{B} has {T.Integer:y}")
    yield types.SimpleNamespace(a=a, A=A, b=b, B=B)
    a.con.close()
    b.con.close()


@pytest.fixture
def registry(monkeypatch):
    """The requirements' registration replaced by one that keeps each model's requirements by name."""
    kept = {}

    def require(model, arg1, arg2=None, name=None):
        handle = ("handle", model.name, name)
        kept.setdefault(model.name, {})[name] = arg1
        return handle

    monkeypatch.setattr(requirements, "require", require)
    return kept


def test_the_package_offers_the_sixteen_and_the_module_stays_bare():
    assert all(getattr(kelvo_duckdb, n) is getattr(sh, n) for n in SIXTEEN)
    assert set(SIXTEEN) <= set(kelvo_duckdb.__all__)
    assert sh.__doc__ is None and not hasattr(sh, "__all__")
    public = [n for n in vars(sh) if not n.startswith("_") and callable(getattr(sh, n)) and
              getattr(sh, n).__module__ == "kelvo_duckdb.semantic_helpers"]
    assert public == ["where", "select", "define", "require", "data", "New", "rank_asc", "rank_desc", "not_",
                      "not_sql", "find_primitive_references", "union", "concat", "intersect", "except_", "alias",
                      "distinct"]


@pytest.mark.parametrize("name, doc", [
    ("where", "Starts a query context with initial filters."),
    ("select", "Starts a query context with projections."),
    ("define", "Declarative rule definition."),
    ("not_", "Negates the expression logic."),
    ("alias", "Aliases an expression projection."),
    ("distinct", "Forces distinct projection."),
    ("union", "Performs union query combination."),
    ("concat", "Concatenates query results without deduplication (UNION ALL)."),
    ("intersect", "Performs intersect query combination."),
    ("except_", "Performs except query combination."),
    ("find_primitive_references", None),
    ("_combine_queries", None),
])
def test_docstrings(name, doc):
    # The first paragraph: define's goes on to say how recursive rules are written.
    got = getattr(sh, name).__doc__
    assert (got.split("\n\n")[0] if got else got) == doc


def test_starters_go_to_the_model_of_their_concepts(two):
    assert kelvo_duckdb.where(two.A.x > 1).model is two.a
    assert kelvo_duckdb.select(two.A.x).model is two.a
    assert kelvo_duckdb.where(two.B.y > 1).model is two.b
    # Nothing that names a model: the thread's active model, the later one.
    assert kelvo_duckdb.where().model is two.b
    assert kelvo_duckdb.where(1, "x").model is two.b
    q = kelvo_duckdb.where(two.A.x > 1, two.A.x < 9)
    assert len(q.filters) == 2 and isinstance(q.filters[0], Expression)


@pytest.mark.parametrize("build", [
    lambda t: (t.A.x == t.B.y,),
    lambda t: (t.A.x > 1, t.B.y > 1),
    lambda t: (t.A, t.B.ref()),
    lambda t: (t.A.new(aid=1), t.B.y > 0),
])
@pytest.mark.parametrize("fn", ["where", "select", "define", "_infer_model"])
def test_two_models_in_one_call_are_refused(two, build, fn):
    with pytest.raises(ValueError) as err:
        getattr(sh, fn)(*build(two))
    assert str(err.value) == MORE_THAN_ONE


@pytest.mark.parametrize("build, which", [
    (lambda t: (t.A, t.A.ref(), t.A.x > 1), "a"),
    (lambda t: (t.A.ref().x == t.A.ref().x,), "a"),
    (lambda t: (t.B.new(bid=1, y=2),), "b"),
    (lambda t: (t.A.new(aid=1, x=2),), "a"),
    (lambda t: (5, "text", None), None),
    (lambda t: (), None),
])
def test_infer_model(two, build, which):
    found = sh._infer_model(*build(two))
    assert found is (getattr(two, which) if which else None)


def test_define_of_an_entity_creation_goes_to_the_model_of_its_concept(two, monkeypatch):
    calls = []
    rules = types.ModuleType("kelvo_duckdb.model_rules")
    rules.define = lambda model, *consequences: calls.append((model, consequences)) or "done"
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.model_rules", rules)
    # Field values that are all literals name no variable; the creation's own concept decides.
    creation = two.A.new(aid=1, x=1)
    assert kelvo_duckdb.define(creation) == "done"
    assert calls == [(two.a, (creation,))]
    later = two.B.new(bid=2)
    kelvo_duckdb.define(later)
    assert calls[-1] == (two.b, (later,))


def test_without_an_active_model_the_fallback_raises():
    errors = []

    def run():
        for call in (lambda: sh.where(), lambda: sh.select(1), lambda: sh.require(1 == 1, name="r"),
                     lambda: sh.data(pd.DataFrame({"a": [1]}))):
            try:
                call()
            except ValueError as e:
                errors.append(str(e))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert errors == ["No active Model defined. Initialize a Model first."] * 4


@pytest.mark.parametrize("args, kwargs, names", [
    (("c1", "c2", "N"), {}, {"b": ["N_1", "N_2"]}),
    (("c1", "c2"), {"name": "N"}, {"b": ["N_1", "N_2"]}),
    (("c1", "c2", "c3", "N"), {}, {"b": ["N_1", "N_2", "N_3"]}),
    (("c1", "N"), {}, {"b": ["N"]}),
    (("c1",), {"name": "N"}, {"b": ["N"]}),
    (("c1", "c2"), {}, {"b": [None]}),
])
def test_require_names_each_condition(two, registry, args, kwargs, names):
    conditions = {"c1": two.B.y > 1, "c2": two.B.y < 9, "c3": two.B.y != 5}
    given = [conditions.get(a, a) for a in args]
    result = kelvo_duckdb.require(*given, **kwargs)
    assert {m: list(r) for m, r in registry.items()} == names
    count = sum(1 for a in args if a in conditions)
    if count == 1:
        assert result == ("handle", "b", names["b"][0])
    else:
        assert isinstance(result, list) and len(result) == count


def test_require_sends_each_condition_to_its_own_model(two, registry):
    on_a, on_b = two.A.x > 1, two.B.y > 1
    result = kelvo_duckdb.require(on_a, on_b, "N")
    assert result == [("handle", "a", "N_1"), ("handle", "b", "N_2")]
    assert registry == {"a": {"N_1": on_a}, "b": {"N_2": on_b}}
    with pytest.raises(ValueError) as err:
        kelvo_duckdb.require(two.A.x == two.B.y)
    assert str(err.value) == MORE_THAN_ONE


@pytest.mark.parametrize("args, kwargs, message", [
    (("N",), {}, "require() needs at least one condition"),
    ((), {}, "require() needs at least one condition"),
    (("c", "N"), {"name": "M"}, "require() got a name both positionally and as a keyword"),
])
def test_require_refusals(two, registry, args, kwargs, message):
    given = [two.B.y > 1 if a == "c" else a for a in args]
    with pytest.raises(TypeError) as err:
        kelvo_duckdb.require(*given, **kwargs)
    assert str(err.value) == message and registry == {}


def test_require_keeps_what_it_registered_before_a_failure(two, monkeypatch):
    seen = []

    def require(model, arg1, arg2=None, name=None):
        seen.append(name)
        if len(seen) == 2:
            raise RuntimeError("refused")
        return name

    monkeypatch.setattr(requirements, "require", require)
    with pytest.raises(RuntimeError):
        kelvo_duckdb.require(two.B.y > 1, two.B.y > 2, two.B.y > 3, "N")
    assert seen == ["N_1", "N_2"]


@pytest.mark.parametrize("fn, strict", [("not_", False), ("not_sql", True)])
def test_negations(two, fn, strict):
    a, b, c = two.A.x > 1, two.A.x < 9, two.A.x != 5
    one = getattr(sh, fn)(a)
    assert type(one) is NegatedExpression and one.expr is a and one.strict_sql is strict
    three = getattr(sh, fn)(a, b, c)
    assert three.strict_sql is strict and three.expr.op == "&" and three.expr.right is c
    assert three.expr.left.op == "&" and three.expr.left.left is a and three.expr.left.right is b
    with pytest.raises(ValueError) as err:
        getattr(sh, fn)()
    assert str(err.value) == fn + " requires at least one expression"


def test_negation_of_an_isin_with_none_is_refused_by_the_node(two):
    with pytest.raises(ValueError, match="NOT IN with a NULL"):
        sh.not_(two.A.x.isin([1, None]))


@pytest.mark.parametrize("name, shown", [("col", "'col'"), (3, "3"), (None, "None")])
def test_alias(two, name, shown):
    node = sh.alias(two.A.x, name)
    assert type(node) is AliasedExpression and node.expr.name == "x"
    assert node.alias_name is name
    with pytest.raises(ValueError) as err:
        sh.alias(None, name)
    assert str(err.value) == ("alias(expr, " + shown + ") received expr=None -- did you forget to build the "
                              "expression before aliasing it?")


def test_distinct_keeps_the_arguments_as_a_tuple(two):
    assert sh.distinct().exprs == ()
    node = sh.distinct(two.A.x, two.A.aid)
    assert type(node) is DistinctExpression and type(node.exprs) is tuple and len(node.exprs) == 2
    assert node.exprs[0].name == "x" and node.exprs[1].name == "aid"


@pytest.mark.parametrize("fn, direction", [("rank_asc", "ASC"), ("rank_desc", "DESC")])
def test_ranking_shorthands(two, fn, direction):
    r = getattr(sh, fn)(two.A.x, two.A.aid)
    assert r.func == "rank" and [k.direction for k in r.sort_keys] == [direction] * 2
    assert [k.expr.name for k in r.sort_keys] == ["x", "aid"]
    assert getattr(sh, fn)().sort_keys == ()


def test_ranking_shorthands_use_the_library_builders_of_the_moment(monkeypatch):
    monkeypatch.setattr(agg, "desc", lambda e: ("desc", e))
    monkeypatch.setattr(agg, "rank", lambda *keys: ("rank", keys))
    assert sh.rank_desc(1, 2) == ("rank", (("desc", 1), ("desc", 2)))


def test_new_hands_everything_to_the_concept(two):
    class Recording:
        def new(self, *args, **kwargs):
            return args, kwargs

    assert sh.New(Recording(), 1, 2, k=3) == ((1, 2), {"k": 3})
    creation = sh.New(two.A, aid=4, x=5)
    assert type(creation).__name__ == "EntityCreation" and sh._infer_model(creation) is two.a


@pytest.mark.parametrize("frame, columns, expect", [
    (pd.DataFrame({"p": [1, 2]}), ["ignored"], {"p": [1, 2]}),
    ([(1, "u"), (2, "v")], ["n", "s"], {"n": [1, 2], "s": ["u", "v"]}),
    ([{"k": 1}, {"k": 2}], None, {"k": [1, 2]}),
])
def test_data_always_goes_to_the_active_model(two, monkeypatch, frame, columns, expect):
    seen = []
    monkeypatch.setattr(two.b, "data", lambda df: seen.append(df) or "wrapped", raising=False)
    assert sh.data(frame, columns) == "wrapped"
    assert seen[0].to_dict(orient="list") == expect
    if isinstance(frame, pd.DataFrame):
        assert seen[0] is frame


def test_data_makes_a_joinable_source(model):
    wrapper = sh.data([(1, 2)], columns=["p", "q"])
    assert type(wrapper).__name__ == "DataFrameWrapper"
