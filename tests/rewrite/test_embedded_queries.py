"""Threshold semijoins, value-variable unification and embedded queries as CTE-backed concepts:
the trees they leave, and for a table of queries the rows of the direct read equal those of the SQL
text run with the same parameters."""
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.compiler import query_prepasses as qp
from kelvo_duckdb.compiler.primitive_unification import unify_primitives
from kelvo_duckdb.expression import FunctionCallExpression
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.property import Property
from kelvo_duckdb.query import UnionColumnReference, UnionQuery
from kelvo_duckdb.semantic_helpers import distinct, not_
from kelvo_duckdb.std import aggregates as agg

EMBEDDED_AGGREGATE = "an aggregate over an embedded query"


@pytest.fixture
def shop(model):
    """Customers a (6 orders of 10), b (2 of 100, no budget), c (5 of 7) and d (none)."""
    c = model.Concept("Customer", identify_by={"cid": T.Integer})
    c.name = Property(model, "{Concept:Customer} has {Primitive:String:name}")
    c.budget = Property(model, "{Concept:Customer} has {Primitive:Integer:budget}")
    o = model.Concept("Order", identify_by={"oid": T.Integer})
    o.amount = Property(model, "{Concept:Order} has {Primitive:Integer:amount}")
    o.customer = Property(model, "{Concept:Order} placed by {Concept:Customer:customer}")
    model.select(c.name).to_df()
    model.select(o.amount).to_df()
    model.con.execute("INSERT INTO customer VALUES (1, 'a', 10), (2, 'b', NULL), (3, 'c', 7), (4, 'd', 100)")
    orders, n = [], 0
    for cid, count, amount in [(1, 6, 10), (2, 2, 100), (3, 5, 7)]:
        for _ in range(count):
            n += 1
            orders.append(f"({n}, {amount}, {cid})")
    model.con.execute('INSERT INTO "order" VALUES ' + ", ".join(orders))
    return c, o


def two_sets(m, o):
    return UnionQuery([m.where(o.amount > 50).select(o.oid), m.where(o.amount < 8).select(o.oid)])


def rows(frame):
    keep = [c for c in frame.columns if not c.startswith("__")]
    return sorted(repr(tuple(int(v) if isinstance(v, float) and v.is_integer() else v for v in r))
                  for r in frame[keep].itertuples(index=False, name=None))


@pytest.mark.parametrize("build, expected", [
    pytest.param(lambda m, c, o: m.where(agg.count(o).per(o.customer) > 5).select(agg.sum(o.amount)),
                 [(60,)], id="total-of-customers-with-more-than-five-orders"),
    pytest.param(lambda m, c, o: m.where(agg.count(o).per(o.customer) == 5).select(agg.sum(o.amount)),
                 [(35,)], id="total-of-customers-with-exactly-five-orders"),
    pytest.param(lambda m, c, o: (lambda v: m.where(o.amount == v, c.budget == v).select(c.name, v))(
        T.Integer.ref("v")), [("a", 10)] * 6 + [("c", 7)] * 5 + [("d", 100)] * 2, id="value-variable-over-two-concepts"),
    pytest.param(lambda m, c, o: m.where(not_(o.customer == c)).select(c.name), [("d",)],
                 id="negation-only-variable"),
    pytest.param(lambda m, c, o: m.select(agg.count(two_sets(m, o))), [(7,)], id="count-of-a-union-alone"),
    pytest.param(lambda m, c, o: (lambda u: m.where(o.oid == u[0]).select(o.oid))(two_sets(m, o)),
                 [(i,) for i in range(7, 14)], id="union-in-a-filter"),
    pytest.param(lambda m, c, o: m.where(o.customer == c, c.name == "b").select(
        o.oid, (m.where(o.amount > 50).select("big") | "small").alias("size")), [(7, "big"), (8, "big")],
        id="union-in-a-case-chain"),
    pytest.param(lambda m, c, o: m.where(o.customer == c).select(distinct(c.name), agg.count(o)),
                 [("a", 6), ("b", 2), ("c", 5)], id="distinct-next-to-an-aggregate"),
    pytest.param(lambda m, c, o: m.select(distinct(o.amount, m.select(agg.count(c)))),
                 [(7, 4), (10, 4), (100, 4)], id="distinct-over-an-embedded-query"),
])
def test_direct_read_rows_equal_the_sql_texts(model, shop, build, expected):
    c, o = shop
    direct = build(model, c, o).to_df()
    assert rows(direct) == sorted(repr(r) for r in expected)
    assert rows(direct) == rows(model.con.execute(build(model, c, o).to_sql()).df())


def test_a_counted_union_is_read_through_its_concept(model, shop):
    c, o = shop
    u = two_sets(model, o)
    q = model.select(agg.count(u))
    qp.extract_union_ctes(q)
    arg = q.projections[0].arg
    assert getattr(arg, "_is_cte_backed", False) and list(arg.properties) == ["col_0"]
    assert list(q._graph_ctes) == [u.alias] and q._graph_ctes[u.alias].startswith("SELECT ")


def test_counting_a_union_beside_another_aggregate_reads_each_as_a_query_of_its_own(model, shop):
    c, o = shop
    q = model.select(agg.count(two_sets(model, o)), agg.sum(o.amount))
    # Each aggregate is a scalar sub-select of its own: 7 orders in the two sets, 295 the amount of all.
    assert [tuple(r) for r in q.to_df().itertuples(index=False)] == [(7, 295)]
    assert [tuple(r) for r in model.con.execute(q.to_sql()).fetchall()] == [(7, 295)]


def test_a_repeated_identical_query_registers_nothing_and_leaves_the_dirty_flag(model, shop):
    c, o = shop
    model.select(agg.count(two_sets(model, o))).to_df()
    concepts = set(model._concepts)
    registry = dict(model.__dict__["_cte_alias_registry"])
    model._schema_dirty = False
    qp.extract_union_ctes(model.select(agg.count(two_sets(model, o))))
    assert set(model._concepts) == concepts and model.__dict__["_cte_alias_registry"] == registry
    # A new shape declares its concept without making the next compile rebuild the catalog.
    qp.extract_union_ctes(model.select(agg.count(UnionQuery([model.select(o.amount)]))))
    assert len(model._concepts) == len(concepts) + 1 and model._schema_dirty is False
    assert model.select(agg.count(two_sets(model, o))).to_df().iloc[:, 0].tolist() == [7]


def test_structurally_different_sub_queries_get_their_own_alias(model, shop):
    c, o = shop
    first, same, other = two_sets(model, o), two_sets(model, o), UnionQuery([model.select(o.oid)])
    a = qp._stable_cte_alias(model, first)
    assert qp._stable_cte_alias(model, same) == a == first.alias
    assert qp._stable_cte_alias(model, other) == other.alias != a
    assert qp._stable_cte_alias(model, first, "to_concept") == a
    assert len(model.__dict__["_cte_alias_registry"]) == 3


def test_a_parameterised_top_k_shows_its_marker_and_takes_its_value(model, shop):
    c, o = shop
    q = model.where(agg.top(Parameter("k"), agg.desc(o.oid))).select(o.oid)
    assert "$k" in q.to_sql()
    assert q.to_df(params={"k": 3})["oid"].tolist() == [13, 12, 11]


# -- the threshold semijoin's tree --------------------------------------------------------------


def test_a_threshold_becomes_membership_in_the_passing_keys(model, shop):
    c, o = shop
    threshold, plain = agg.count(o).per(o.customer) > 5, o.amount > 1
    q = model.where(threshold & plain).select(agg.sum(o.amount))
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin(q)
    (f,) = q.filters
    replaced, kept = f.left, f.right
    assert kept is plain and replaced.op == "="
    assert isinstance(replaced.right, UnionColumnReference) and replaced.right.idx == 0
    (nested,) = replaced.right.union_query.queries
    assert nested.filters == [threshold, plain] and len(nested.projections) == 1
    assert nested.projections[0] is replaced.left


@pytest.mark.parametrize("build", [
    pytest.param(lambda m, c, o: m.where(agg.count(o).per(o.customer) > 5).select(o.customer), id="key-selected"),
    pytest.param(lambda m, c, o: m.where(not_(agg.count(o).per(o.customer) > 5)).select(agg.count(o)),
                 id="under-a-negation"),
    pytest.param(lambda m, c, o: m.where((agg.count(o).per(o.customer) > 5) | (o.amount > 1)).select(
        agg.count(o)), id="under-an-or"),
    pytest.param(lambda m, c, o: m.where(agg.count(o).per(o.customer, o.amount) > 5).select(agg.count(o)),
                 id="two-keys"),
    pytest.param(lambda m, c, o: m.where(agg.count(o).per(o.customer) > 5, o.customer == c, c.name == "a").select(
        agg.count(o)), id="a-sibling-needing-a-join"),
])
def test_other_threshold_shapes_stay(model, shop, build):
    c, o = shop
    q = build(model, c, o)
    before = q.filters
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin(q)
    assert q.filters is before


# -- value-variable unification -----------------------------------------------------------------


def test_a_variable_over_two_concepts_becomes_their_join(model, shop):
    c, o = shop
    v = T.Integer.ref("v")
    q = model.where(o.amount == v, c.budget == v).select(v)
    unify_primitives(q)
    assert [str(f) for f in q.filters] == [str(o.amount == c.budget)] * 2
    (p,) = q.projections
    assert p.alias_name == "v" and str(p.expr) == str(c.budget)


@pytest.mark.parametrize("filters, expected", [
    pytest.param(lambda c, o, v: [o.amount == v], [], id="self-equality-dropped"),
    pytest.param(lambda c, o, v: [v == 5, o.amount == v], ["({Concept:Order}.amount = 5)",
                                                          "(5 = {Concept:Order}.amount)"], id="literal-first"),
    pytest.param(lambda c, o, v: [not_(o.amount == v), c.budget == v],
                 ["NOT (({Concept:Order}.amount = {Concept:Customer}.budget))"], id="binding-under-negation"),
])
def test_unification_filters(model, shop, filters, expected):
    c, o = shop
    v = T.Integer.ref("v")
    q = model.where(*filters(c, o, v)).select(o.oid)
    unify_primitives(q)
    assert [str(f) for f in q.filters] == expected


def test_no_binding_keeps_the_lists(model, shop):
    c, o = shop
    q = model.where(o.amount > 1).select(o.oid)
    filters, projections = q.filters, q.projections
    unify_primitives(q)
    assert q.filters is filters and q.projections is projections


# -- group keys and extraction ------------------------------------------------------------------


def test_group_keys_and_extraction_add_no_projection(model, shop):
    c, o = shop
    u = two_sets(model, o)
    rank = agg.rank(agg.desc(o.amount), agg.desc(o.oid)).per(o.customer)
    q = model.where(o.oid == u[0]).select(o.customer, agg.count(o), rank)
    projections = list(q.projections)
    qp.auto_inject_group_keys(q)
    qp.extract_union_ctes(q)
    assert len(q.grouping) == 1 and q.grouping[0] is q.projections[0]
    assert list(q._graph_ctes) == [u.alias] and getattr(model._concepts[u.alias], "_is_cte_backed", False)
    assert q.projections == projections
    assert all(p.alias_name == f"col_{i}" for m in u.queries for i, p in enumerate(m.projections))


def test_a_counted_union_beside_a_key_is_refused(model, shop):
    c, o = shop
    q = model.select(o.customer, agg.count(two_sets(model, o)))
    qp.auto_inject_group_keys(q)
    with pytest.raises(ValueError, match=EMBEDDED_AGGREGATE):
        qp.extract_union_ctes(q)
    for road in (lambda: model.select(o.customer, agg.count(two_sets(model, o))).to_sql(),
                 lambda: model.select(o.customer, agg.count(two_sets(model, o))).to_df(params={})):
        with pytest.raises(ValueError, match=EMBEDDED_AGGREGATE):
            road()


def test_a_counted_union_beside_another_aggregate_is_one_statement_on_every_road(model, shop):
    c, o = shop
    q = model.select(agg.sum(o.amount), agg.count(two_sets(model, o)))
    # As one FROM clause the union's rows would multiply the orders': each aggregate is its own
    # scalar sub-select, with parameters or without.
    qp.auto_inject_group_keys(q)
    with pytest.raises(ValueError, match=EMBEDDED_AGGREGATE):
        qp.extract_union_ctes(q)
    fresh = lambda: model.select(agg.sum(o.amount), agg.count(two_sets(model, o)))
    assert rows(fresh().to_df()) == rows(fresh().to_df(params={})) == ["(295, 7)"]
    assert rows(model.con.execute(fresh().to_sql()).df()) == ["(295, 7)"]


def test_a_union_inside_a_distinct_tuple_is_replaced_in_a_rebuilt_tuple(model, shop):
    c, o = shop
    u = two_sets(model, o)
    d = distinct(o.amount, u)
    before = d.exprs
    q = model.select(d)
    qp.extract_union_ctes(q)
    assert isinstance(d.exprs, tuple) and d.exprs is not before
    assert d.exprs[0] is before[0] and getattr(d.exprs[1], "_is_cte_backed", False)


@pytest.mark.parametrize("bound", [
    pytest.param(lambda o: agg.sum(o.amount), id="aggregate"),
    pytest.param(lambda o: FunctionCallExpression("abs", [o.amount]), id="function-call"),
])
def test_each_use_of_a_variable_gets_its_own_copy_of_its_binding(model, shop, bound):
    c, o = shop
    v = T.Integer.ref("v")
    binding = bound(o)
    q = model.where(v == binding).select(v, v)
    unify_primitives(q)
    first, second = (p.expr for p in q.projections)
    assert type(first) is type(binding) and str(first) == str(second) == str(binding)
    assert first is not second and first is not binding and second is not binding
