"""Inverse-relationship simplification: X.rel1(Y) beside Y.rel2(Z), rel2 functional and the inverse
of rel1, makes Z the variable X. The pass's rules on the lists it is given, and over real tables
the rows of simplified queries against hand-written SQL, with and without the collapse."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.expression import ExistsExpression, Expression, NegatedExpression, RelationshipCall
from kelvo_duckdb.optimizer.inverse import optimize_inverse_relationships, replace_variable
from kelvo_duckdb.property import ForeignKey, Property
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import alglib, strings

from frame_rows import rows


def build_shop(model, inverse=True):
    """Customers and their orders. An order's customer is single-valued; a customer's orders and an
    order's buyer are relationships over the same column, so all three agree on the data."""
    c = model.Concept("Customer", identify_by={"cid": T.Integer})
    c.name = Property(model, "{Concept:Customer} has {Primitive:String:name}")
    c.tier = Property(model, "{Concept:Customer} has {Primitive:String:tier}")
    o = model.Concept("Order", identify_by={"oid": T.Integer})
    o.amount = Property(model, "{Concept:Order} has {Primitive:Integer:amount}")
    o.customer = Property(model, "{Concept:Order} placed by {Concept:Customer:customer}",
                          inverse="orders" if inverse else None)
    c.orders = Relationship(model, "{Concept:Customer} placed {Concept:Order:orders}",
                            mapped_to=ForeignKey("customer_id"))
    o.buyer = Relationship(model, "{Concept:Order} bought by {Concept:Customer:buyer}",
                           mapped_to=ForeignKey("customer_id"), fk_on_source=True,
                           inverse="orders" if inverse else None)
    model.select(c).to_df()
    model.select(o).to_df()
    model.con.execute("INSERT INTO customer VALUES (1, 'ann', 'gold'), (2, 'bob', 'basic'), (3, 'cy', 'gold')")
    model.con.execute('INSERT INTO "order" (oid, amount, customer_id) VALUES (1, 10, 1), (2, 20, 1), (3, 30, 2), '
                      "(4, 40, NULL), (5, 50, 3)")
    return c, o


@pytest.fixture
def shop(model):
    return build_shop(model)


def declaration(ref):
    return ref.prop_obj


# -- the pass's rules -----------------------------------------------------------------------------

def test_nothing_to_collapse_gives_the_very_lists(model, shop):
    c, o = shop
    x, y, z = c.ref(), o.ref(), c.ref()
    projections = [x.orders(y)]
    assert optimize_inverse_relationships([], projections) == ([], projections)
    filters = [x.orders(y), y.amount > 5]
    out = optimize_inverse_relationships(filters, projections)
    assert out[0] is filters and out[1] is projections


def test_a_collapse_reads_z_as_x_and_drops_the_redundant_traversal(model, shop):
    c, o = shop
    x, y, z = c.ref(), o.ref(), c.ref()
    first, second, on_z = x.orders(y), y.customer(z), z.tier == "gold"
    filters, projections = [first, second, on_z], [z.name, y.amount]
    out_filters, out_projections = optimize_inverse_relationships(filters, projections)
    assert out_filters[0] is not first and len(out_filters) == 2
    assert out_filters[0].prop_ref.concept_ref is x and out_filters[0].target is y
    assert out_filters[1].left.concept_ref is x and out_filters[1].right == "gold"
    assert [p.concept_ref for p in out_projections] == [x, y]
    # The given lists and nodes are as they were.
    assert filters == [first, second, on_z] and on_z.left.concept_ref is z and projections[0].concept_ref is z


@pytest.mark.parametrize("declare, collapses", [
    pytest.param(lambda c, o: None, True, id="rel2-names-rel1"),
    pytest.param(lambda c, o: (setattr(declaration(o.customer), "inverse", None),
                               setattr(declaration(c.orders), "inverse", "customer")), True, id="rel1-names-rel2"),
    pytest.param(lambda c, o: setattr(declaration(o.customer), "inverse", None), False, id="neither"),
])
def test_the_inverse_is_declared_on_either_side(model, shop, declare, collapses):
    c, o = shop
    declare(c, o)
    x, y, z = c.ref(), o.ref(), c.ref()
    filters = [x.orders(y), y.customer(z)]
    assert (optimize_inverse_relationships(filters, [])[0] is not filters) is collapses


@pytest.mark.parametrize("limit, collapses", [(None, False), (1, True), (2, False)])
def test_a_relationship_is_functional_at_a_cardinality_of_one(model, shop, limit, collapses):
    c, o = shop
    if limit is not None:
        alglib.max_cardinality(declaration(o.buyer), limit)
    x, y, z = c.ref(), o.ref(), c.ref()
    q = model.where(x.orders(y), y.buyer(z)).select(x.name, y.amount, z.name)
    assert (optimize_inverse_relationships(q.filters, q.projections)[0] is not q.filters) is collapses
    sql = 'SELECT c.name, o.amount, c.name FROM customer c JOIN "order" o ON o.customer_id = c.cid'
    assert rows(q.to_df()) == rows(model.con.execute(sql).df())


def test_only_a_functional_second_traversal_collapses(model, shop):
    c, o = shop
    x, y, z = o.ref(), c.ref(), o.ref()
    # x.customer is functional, y.orders is not: the pair in this order proves nothing of z.
    filters = [x.customer(y), y.orders(z)]
    assert optimize_inverse_relationships(filters, [])[0] is filters


def test_a_relation_between_a_concept_and_a_value_takes_no_part(model, shop):
    c, o = shop
    declaration(c.name).inverse = "orders"
    x, y, z = c.ref(), o.ref(), c.ref()
    filters = [x.name(y), y.customer(z)]
    assert optimize_inverse_relationships(filters, [])[0] is filters


def test_there_and_back_keeps_the_first_traversal_of_a_one_to_one_pair(model, shop):
    c, o = shop
    x, y = o.ref(), c.ref()
    alglib.max_cardinality(declaration(c.orders), 1)
    declaration(c.orders).inverse = "customer"
    there, back = x.customer(y), y.orders(x)
    out, _ = optimize_inverse_relationships([there, back], [])
    assert len(out) == 1 and out[0].prop_ref.prop_obj is declaration(o.customer)
    assert out[0].prop_ref.concept_ref is x and out[0].target is y


@pytest.mark.parametrize("combine, dropped", [
    pytest.param(lambda a, b, rest: [a, b, rest], True, id="top-level"),
    pytest.param(lambda a, b, rest: [a & b, rest], False, id="under-and"),
])
def test_traversals_of_conjunctions_take_part(model, shop, combine, dropped):
    c, o = shop
    x, y, z = c.ref(), o.ref(), c.ref()
    filters = combine(x.orders(y), y.customer(z), z.tier == "gold")
    out, _ = optimize_inverse_relationships(filters, [])
    assert out is not filters and out[-1].left.concept_ref is x
    if dropped:
        assert len(out) == 2 and out[0].prop_ref.concept_ref is x
    else:
        # Nothing is dropped inside a conjunction; its second traversal now reads x.
        assert out[0].op == "&" and out[0].right.target is x


@pytest.mark.parametrize("wrap", [
    pytest.param(lambda a, b, x: [a | (x.tier == "gold"), b], id="a-disjunction"),
    pytest.param(lambda a, b, x: [NegatedExpression(a), b], id="a-negation"),
])
def test_a_traversal_that_holds_for_some_rows_only_proves_nothing(model, shop, wrap):
    c, o = shop
    x, y, z = c.ref(), o.ref(), c.ref()
    filters = wrap(x.orders(y), y.customer(z), x)
    assert optimize_inverse_relationships(filters, [])[0] is filters


def test_a_traversal_in_the_projections_only_takes_no_part(model, shop):
    c, o = shop
    x, y, z = c.ref(), o.ref(), c.ref()
    filters = [x.orders(y)]
    assert optimize_inverse_relationships(filters, [y.customer(z)])[0] is filters


def test_rebuilt_nodes_keep_their_class_and_fields_and_every_reference_reads_x(model, shop):
    c, o = shop
    x, y, z = c.ref(), o.ref(), c.ref()
    same_alias = c.ref(str(z.alias))
    optional = RelationshipCall(declaration(c.orders), [z, y])
    optional.is_optional = True
    strict = NegatedExpression(z.tier == "basic", strict_sql=True)
    exists = ExistsExpression(agg.count(z), False)
    joined = agg.string_join(z.name, sep="; ")
    projections = [strings.upper(same_alias.name), agg.rank(agg.desc(z.tier)).per(z), joined,
                   agg.count_over(y).per(z)]
    out, projected = optimize_inverse_relationships([x.orders(y), y.customer(z), optional, strict, exists],
                                                    projections)
    assert type(out[1]) is RelationshipCall and out[1].is_optional and out[1].args[0] is x
    assert type(out[2]) is NegatedExpression and out[2].strict_sql and out[2].expr.left.concept_ref is x
    assert type(out[3]) is ExistsExpression and out[3].op == exists.op and out[3]._agg.arg is x
    assert projected[0].args[0].concept_ref is x
    assert projected[1].grouping[0] is x and projected[1].sort_keys[0].expr.concept_ref is x
    assert type(projected[2]) is AggregateExpression and projected[2]._sep == "; "
    assert projected[2].arg.concept_ref is x and projected[3].grouping[0] is x


def test_two_matches_of_one_variable_drop_both_traversals_and_join_their_starts(model, shop):
    c, o = shop
    x1, x2, y1, y2, z = c.ref(), c.ref(), o.ref(), o.ref(), c.ref()
    out, projected = optimize_inverse_relationships(
        [x1.orders(y1), y1.customer(z), x2.orders(y2), y2.customer(z)], [z.name, x1.name, x2.name])
    assert len(out) == 2
    # z is x1 and z is x2: all three are one variable.
    readers = {p.concept_ref.alias for p in projected}
    assert len(readers) == 1 and {out[0].prop_ref.concept_ref.alias, out[1].prop_ref.concept_ref.alias} == readers


@pytest.mark.parametrize("order", ["z-first", "w-first"])
def test_chains_are_closed_whatever_order_their_pairs_come_in(model, shop, order):
    c, o = shop
    x, y, z, y2, w = c.ref(), o.ref(), c.ref(), o.ref(), c.ref()
    pairs = [[x.orders(y), y.customer(z)], [z.orders(y2), y2.customer(w)]]
    if order == "w-first":
        pairs.reverse()
    out, projected = optimize_inverse_relationships(pairs[0] + pairs[1], [w.name, z.name])
    assert [p.concept_ref for p in projected] == [x, x]
    assert len(out) == 2 and all(f.prop_ref.concept_ref is x for f in out)


def test_replace_variable_reads_the_new_variable_wherever_the_old_one_stood(model, shop):
    c, o = shop
    x, z = c.ref(), c.ref()
    assert replace_variable(z, z, x) is x
    rebuilt = replace_variable((z.name == "a") & (strings.lower(z.tier) == "b"), z, x)
    assert rebuilt.left.left.concept_ref is x and rebuilt.right.left.args[0].concept_ref is x
    assert replace_variable(5, z, x) == 5


# -- over real tables -----------------------------------------------------------------------------

# (query, hand-written SQL): each with the collapse and on a model that declares no inverse.
QUERIES = {
    "members-of-z": (
        lambda m, c, o: (lambda x, y, z: m.where(x.orders(y), y.customer(z), z.tier == "gold")
                         .select(x.name, y.amount, z.name))(c.ref(), o.ref(), c.ref()),
        'SELECT c.name, o.amount, c.name FROM customer c JOIN "order" o ON o.customer_id = c.cid '
        "WHERE c.tier = 'gold'"),
    "z-in-a-function-call-and-a-window": (
        lambda m, c, o: (lambda x, y, z: m.where(x.orders(y), y.customer(z))
                         .select(y.amount, strings.upper(z.name).alias("u"),
                                 agg.count_over(y).per(z).alias("n")))(c.ref(), o.ref(), c.ref()),
        'SELECT o.amount, upper(c.name), count(*) OVER (PARTITION BY c.cid) FROM customer c '
        'JOIN "order" o ON o.customer_id = c.cid'),
    "z-counted-per-x": (
        lambda m, c, o: (lambda x, y, z: m.where(x.orders(y), y.customer(z))
                         .select(x.name, agg.count(y).per(z).alias("n")))(c.ref(), o.ref(), c.ref()),
        'SELECT DISTINCT c.name, count(*) OVER (PARTITION BY c.cid) FROM customer c '
        'JOIN "order" o ON o.customer_id = c.cid'),
    "a-chain-of-two-collapses": (
        lambda m, c, o: (lambda x, y, z, y2, w: m.where(x.orders(y), y.customer(z), z.orders(y2), y2.customer(w))
                         .select(w.name, y.amount, y2.amount))(c.ref(), o.ref(), c.ref(), o.ref(), c.ref()),
        'SELECT c.name, o1.amount, o2.amount FROM customer c JOIN "order" o1 ON o1.customer_id = c.cid '
        'JOIN "order" o2 ON o2.customer_id = c.cid'),
}


@pytest.mark.parametrize("inverse", [True, False], ids=["collapsed", "no-inverse"])
@pytest.mark.parametrize("name", sorted(QUERIES))
def test_simplified_queries_give_the_rows_of_hand_written_sql(model, name, inverse):
    c, o = build_shop(model, inverse)
    build, sql = QUERIES[name]
    q = build(model, c, o)
    collapsed = optimize_inverse_relationships(q.filters, q.projections)[0] is not q.filters
    assert collapsed is inverse
    assert rows(q.to_df()) == rows(model.con.execute(sql).df())
    text = q.to_sql()
    assert rows(model.con.execute(text).df()) == rows(q.to_df())
    # Collapsed, the customers are read once; without the inverse, once more for z at least.
    reads = text.count('"customer" AS')
    assert reads == 1 if inverse else reads >= 2


def test_a_traversal_under_a_disjunction_runs_unchanged(model, shop):
    c, o = shop
    x, y, z = c.ref(), o.ref(), c.ref()
    q = model.where(x.orders(y) | (y.amount > 45), y.customer(z)).select(y.oid, z.name)
    assert optimize_inverse_relationships(q.filters, q.projections)[0] is q.filters
    sql = ('SELECT o.oid, z.name FROM "order" o JOIN customer z ON o.customer_id = z.cid, customer x '
           "WHERE x.cid = o.customer_id OR o.amount > 45")
    assert rows(q.to_df()) == rows(model.con.execute(sql).df())
