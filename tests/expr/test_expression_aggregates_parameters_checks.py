import re
import sys
import types

import pytest

import kelvo_duckdb.dsl_validation as dv
import kelvo_duckdb.expression as ex
import kelvo_duckdb.query
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.parameter import Parameter
from standins import Leaf



x, g, c = Leaf("x"), Leaf("g"), Leaf("c")

NONE_MESSAGE = (
    "{method}(...) received None where a Kelvo expression/column was expected -- check for a variable that was "
    "never assigned, or a typo'd attribute access that silently returned None."
)
PER_BUILDER_MESSAGE = (
    ".per(...) received a PerBuilder object (from an earlier per(...) call) where a column was expected -- "
    ".per(...)'s argument is always the raw column(s) to group by, not another grouping object. Did you mean to "
    "pass the column directly instead of wrapping it in per(...)?"
)
SORT_KEY_MESSAGE = (
    "where(...) received a sort marker (asc(...)/desc()) where a boolean filter condition was expected -- "
    "asc()/desc() are only valid inside top(k, asc(...)/desc(...)), not as a where() argument."
)
DISTINCT_MESSAGE = (
    "where(...) received a distinct(...) expression where a boolean filter condition was expected -- distinct(...) "
    "can only be used inside an aggregate (e.g. count(distinct(x))) or as a top-level select() projection, not as "
    "a where() argument."
)
TOP_MESSAGE = (
    "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter -- only the first is "
    "honored, silently ignoring the rest, so this is rejected instead. Use a single top(k, ...)/bottom(k, ...) "
    "call to combine sorting and limiting in one filter."
)


def count_message(func, count):
    return (
        f"{func}(<query>) requires the query to select exactly one column -- got {count}. A query with no "
        ".select(...) implicitly projects every column of its base concept, which has no single well-defined value "
        f"to {func}. Select the one column you mean, e.g. {func}(where(...).select(SomeConcept.some_property))."
    )


@pytest.fixture
def std(monkeypatch):
    """Stand-ins for the query and standard-library classes the checks recognise."""

    class PerBuilder:
        pass

    class SortKey:
        pass

    class TopExpression(ex.BaseExpression):
        pass

    class Query:
        def __init__(self, *projections):
            self.projections = list(projections)

    class UnionQuery:
        def __init__(self, queries):
            self.queries = queries

        def __getitem__(self, index):
            return ("column", self, index)

    aggregates = types.ModuleType("kelvo_duckdb.std.aggregates")
    aggregates.PerBuilder, aggregates.SortKey, aggregates.TopExpression = PerBuilder, SortKey, TopExpression
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.std.aggregates", aggregates)
    monkeypatch.setattr(kelvo_duckdb.query, "Query", Query, raising=False)
    monkeypatch.setattr(kelvo_duckdb.query, "UnionQuery", UnionQuery, raising=False)
    return types.SimpleNamespace(
        PerBuilder=PerBuilder, SortKey=SortKey, TopExpression=TopExpression, Query=Query, UnionQuery=UnionQuery
    )


# -- aggregate node ------------------------------------------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize("func, arg", [("SUM", "amount"), ("Count", Text("*")), ("avg", "")])
def test_aggregate_refuses_a_bare_string(func, arg):
    with pytest.raises(TypeError) as info:
        AggregateExpression(func, arg)
    low = func.lower()
    assert str(info.value) == (
        f"{low}({arg!r}) received a bare string -- that's SQL syntax, not Kelvo; a string literal never identifies "
        "rows to aggregate over (extract_variables can't resolve one to a concept, so it silently compiles with no "
        f"FROM clause at all). Pass the concept or property directly instead, e.g. {low}(Sale)."
    )


def test_fresh_aggregate_fields_and_text():
    agg = AggregateExpression("SUM", x)
    assert (agg.func, agg.arg, agg._per, agg._filters) == ("SUM", x, [], [])
    assert repr(agg) == "SUM(x)"
    assert AggregateExpression("COUNT", None).arg is None
    assert isinstance(agg > 5, ex.Expression) and (agg > 5).left is agg


def test_aggregate_terms_accumulate_and_filter_precedes_group_by():
    agg = AggregateExpression("SUM", x)
    assert agg.per(g) is agg
    assert agg.per(x, c).where(c) is agg
    assert agg.per() is agg and agg.where() is agg
    assert agg._per == [g, x, c] and agg._filters == [c]
    assert repr(agg) == "SUM(x) FILTER ([c]) GROUP BY [g, x, c]"


def test_aggregate_where_refuses_none_and_changes_nothing():
    agg = AggregateExpression("SUM", x)
    with pytest.raises(ValueError) as info:
        agg.where(c, None)
    assert str(info.value) == NONE_MESSAGE.format(method="where")
    assert agg._filters == []
    with pytest.raises(ValueError) as info:
        agg.per(g, None)
    assert str(info.value) == NONE_MESSAGE.format(method="per")
    assert agg._per == []


def test_aggregate_per_refuses_a_grouping_object_first(std):
    agg = AggregateExpression("COUNT", x)
    with pytest.raises(ValueError) as info:
        agg.per(None, std.PerBuilder())
    assert str(info.value) == PER_BUILDER_MESSAGE
    assert agg._per == []


def test_aggregate_normalises_a_query_argument(std):
    q = std.Query(x)
    for func in ("SUM", "Sum", "max"):
        assert AggregateExpression(func, q).arg[2] == 0
    assert AggregateExpression("COUNT", q).arg is q
    with pytest.raises(ValueError) as info:
        AggregateExpression("MIN", std.Query())
    assert str(info.value) == count_message("min", 0)


# -- misuse checks -------------------------------------------------------------------------------

def test_module_constants():
    assert dv._NONE_MESSAGE == NONE_MESSAGE
    assert dv._SINGLE_VALUE_AGG_FUNCS == ("sum", "avg", "min", "max")


@pytest.mark.parametrize("values", [[], [0, "", False, []], (x,)], ids=repr)
def test_reject_none_passes_falsy_values(values):
    assert dv.reject_none(values, "where") is None


@pytest.mark.parametrize("method", ["select", "where", "per"])
def test_reject_none_names_the_method(method):
    with pytest.raises(ValueError) as info:
        dv.reject_none([x, None], method)
    assert str(info.value) == NONE_MESSAGE.replace("{method}", method)
    assert str(info.value).startswith(method + "(...) received None where a Kelvo expression/column was expected")


def test_reject_per_builder_accepts_subclasses(std):
    class Mine(std.PerBuilder):
        pass

    dv.reject_per_builder([x, 1])
    with pytest.raises(ValueError) as info:
        dv.reject_per_builder([x, Mine()])
    assert str(info.value) == PER_BUILDER_MESSAGE


def test_checks_pass_while_the_library_classes_are_absent(monkeypatch):
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.std.aggregates", None)
    dv.reject_per_builder([x])
    dv.reject_sort_key_or_distinct([x])
    dv.reject_multiple_top_filters([x, x])
    with pytest.raises(ValueError, match="^where\\(\\.\\.\\.\\) received a distinct"):
        dv.reject_sort_key_or_distinct([ex.DistinctExpression((x,))])


def test_sort_key_or_distinct_first_offender_decides(std):
    dv.reject_sort_key_or_distinct([x, x > 1])
    with pytest.raises(ValueError) as info:
        dv.reject_sort_key_or_distinct([x, ex.DistinctExpression((x,)), std.SortKey()])
    assert str(info.value) == DISTINCT_MESSAGE
    with pytest.raises(ValueError) as info:
        dv.reject_sort_key_or_distinct([std.SortKey(), ex.DistinctExpression((x,))])
    assert str(info.value) == SORT_KEY_MESSAGE


def test_multiple_top_filters(std):
    dv.reject_multiple_top_filters([])
    dv.reject_multiple_top_filters([std.TopExpression(), x])
    with pytest.raises(ValueError) as info:
        dv.reject_multiple_top_filters([std.TopExpression(), x, std.TopExpression()])
    assert str(info.value) == TOP_MESSAGE


class Prim:
    def __init__(self, name):
        self.name = name


def member(name, prop_name="amount", target_type=None, has_type=True):
    prop = types.SimpleNamespace(name=prop_name)
    if has_type:
        prop.target_type = target_type
    return types.SimpleNamespace(name=name, prop_obj=prop)


@pytest.mark.parametrize(
    "arg, label, type_name",
    [
        (member("title", target_type=Prim("String")), "title", "String"),
        (member("flag", target_type="Boolean"), "flag", "Boolean"),
        (member("", prop_name="declared", target_type=Prim("String")), "declared", "String"),
        (types.SimpleNamespace(prop_obj=types.SimpleNamespace(target_type="String")), "?", "String"),
    ],
    ids=["String type", "Boolean text", "declaration name", "no name"],
)
@pytest.mark.parametrize("func", ["sum_over", "cumsum_asc"])
def test_reject_non_numeric_property(arg, label, type_name, func):
    with pytest.raises(ValueError) as info:
        dv.reject_non_numeric_property(arg, func)
    assert str(info.value) == (
        f"{func}(...) requires a numeric argument to sum; {label!r} is a {type_name} property -- running sums only "
        "make sense over numeric quantities."
    )


@pytest.mark.parametrize(
    "arg",
    [
        member("d", target_type=Prim("Date")),
        member("n", target_type="Integer"),
        member("s", target_type="string"),
        member("t", has_type=False),
        x + 1,
        5,
    ],
    ids=["Date", "Integer", "lower-case string", "untyped", "computed", "plain"],
)
def test_numeric_or_unknown_arguments_pass(arg):
    assert dv.reject_non_numeric_property(arg, "avg_over") is None


def test_normalize_single_value_query_argument(std):
    one = std.Query(x)
    assert dv.normalize_single_value_query_argument(one, "COUNT") is one
    column = dv.normalize_single_value_query_argument(one, "Max")
    assert column[0] == "column" and column[1].queries == [one] and column[2] == 0
    assert dv.normalize_single_value_query_argument(x, "sum") is x
    assert dv.normalize_single_value_query_argument(7, "avg") == 7


def test_normalize_counts_projected_columns(std):
    with pytest.raises(ValueError) as info:
        dv.normalize_single_value_query_argument(std.Query(), "SUM")
    assert str(info.value) == count_message("sum", 0)
    with pytest.raises(ValueError) as info:
        dv.normalize_single_value_query_argument(std.Query(ex.DistinctExpression((x, g))), "avg")
    assert str(info.value) == count_message("avg", 2)


def test_normalize_indexes_a_union_itself(std):
    union = std.UnionQuery([std.Query(x), std.Query(x, g)])
    column = dv.normalize_single_value_query_argument(union, "min")
    assert column[1] is union
    with pytest.raises(ValueError, match=re.escape("got 2.")):
        dv.normalize_single_value_query_argument(std.UnionQuery([std.Query(x, g)]), "min")


# -- parameters ----------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["limit", "_", "_a1", "Customer_ID_2", "x" * 100])
def test_valid_parameter_names(name):
    p = Parameter(name)
    assert p.name == name and repr(p) == f"Parameter({name})"
    assert isinstance(p, ex.BaseExpression) and isinstance(p > 1, ex.Expression)


@pytest.mark.parametrize("name", ["1st", "a-b", "a b", "caf\u00e9", "name\n", "", " a"])
def test_invalid_parameter_names(name):
    with pytest.raises(ValueError) as info:
        Parameter(name)
    assert str(info.value) == (
        f"Parameter({name!r}) is not a valid parameter name -- must start with a letter or underscore and contain "
        "only letters, digits, and underscores, matching DuckDB's own named-parameter syntax ($name)."
    )


def test_empty_parameter_name_message_shows_two_quotes():
    with pytest.raises(ValueError, match=r"^Parameter\(''\) is not"):
        Parameter("")


@pytest.mark.parametrize("name", [5, None, 1.5])
def test_non_text_parameter_name(name):
    with pytest.raises(TypeError):
        Parameter(name)


def test_parameters_are_distinct_nodes_with_a_fixed_name():
    a, b = Parameter("p"), Parameter("p")
    assert a is not b and a.name == b.name and len({a, b}) == 2
    with pytest.raises(AttributeError):
        a.name = "q"
    import kelvo_duckdb.parameter as pm

    assert pm._VALID_PARAMETER_NAME.pattern == "^[A-Za-z_][A-Za-z0-9_]*$"
