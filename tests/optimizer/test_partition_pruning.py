"""Partition pruning: the one possible partition's condition appended to a query over a
partitioned concept, or the always-false comparison when none can hold a matching row. Over real
tables the rows always equal those of hand-written SQL, and the appended condition shows in the
query's SQL text."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.expression import Expression, NegatedExpression
from kelvo_duckdb.optimizer.partition import optimize_semantic_partitioning
from kelvo_duckdb.semantic_helpers import not_

from frame_rows import rows


def condition_text(node):
    if isinstance(node, Expression):
        return f"({condition_text(node.left)} {node.op} {condition_text(node.right)})"
    if isinstance(node, NegatedExpression):
        return f"not {condition_text(node.expr)}"
    if hasattr(node, "prop_obj"):
        return node.name
    return repr(node)


def appended(model, filters, projections=()):
    """What the pass appends to the filters, as texts, and its flag."""
    out, contradicted = optimize_semantic_partitioning(list(filters), list(projections), model)
    assert out[:len(filters)] == list(filters)
    return [condition_text(f) for f in out[len(filters):]], contradicted


@pytest.fixture
def shop(model):
    """Sales partitioned by region (point partitions), orders partitioned by amount (ranges) and parts
    by conditions on their size, with customers of a required tier, partitioned by it."""
    c = model.Concept("Customer", identify_by={"cid": T.Integer}, partition_by="tier",
                      partitions={"gold": "gold", "basic": "basic"})
    model.Property(f"{c} has {T.String:tier}", required=True)
    model.Property(f"{c} has {T.String:cname}")
    s = model.Concept("Sale", identify_by={"sid": T.Integer}, partition_by="region",
                      partitions={"eu": "EU", "us": "US"})
    model.Property(f"{s} has {T.String:region}", required=True)
    model.Property(f"{s} has {T.Integer:amount}")
    model.Property(f"{s} sold to {c:customer}")
    o = model.Concept("Order", identify_by={"oid": T.Integer}, partition_by="total",
                      partitions={"low": (None, 100), "high": (100, None)})
    model.Property(f"{o} has {T.Integer:total}", required=True)
    model.Property(f"{o} has {T.String:note}")
    model.con.execute("INSERT INTO customer VALUES (1, 'gold', 'ann'), (2, 'basic', 'bob'), (3, 'basic', 'cy')")
    model.con.execute("INSERT INTO sale VALUES (1, 'EU', 10, 1), (2, 'US', 20, 2), (3, 'EU', NULL, 3), "
                      "(4, 'US', 40, NULL), (5, 'EU', 50, 2)")
    model.con.execute("INSERT INTO \"order\" VALUES (1, 20, 'a'), (2, 100, NULL), (3, 150, 'b'), (4, 99, 'c')")
    part = model.Concept("Part", identify_by={"pid": T.Integer}, partition_by="size")
    model.Property(f"{part} has {T.Integer:size}", required=True)
    part.partitions = {"huge": part.size > 1000, "small": NegatedExpression(part.size > 1000)}
    model.con.execute("INSERT INTO part VALUES (1, 5000), (2, 5), (3, 1001), (4, 1000)")
    return c, s, o, part


# (query, hand-written SQL, what the pass appends, whether no partition is possible)
CASES = {
    "point-partition-the-filter-fixes": (
        lambda m, c, s, o, part: (lambda v: m.where(v.region == "EU").select(v.sid))(s.ref()),
        "SELECT sid FROM sale WHERE region = 'EU'", [], False),
    "point-partition-the-filter-excludes": (
        lambda m, c, s, o, part: (lambda v: m.where(v.region != "EU").select(v.sid, v.amount))(s.ref()),
        "SELECT sid, amount FROM sale WHERE region <> 'EU'", ["(region = 'US')"], False),
    "point-partition-no-partition-holds": (
        lambda m, c, s, o, part: (lambda v: m.where(v.region == "JP").select(v.sid))(s.ref()),
        "SELECT sid FROM sale WHERE region = 'JP'", ["(1 == 2)"], True),
    "range-partition-implied-by-the-filter": (
        lambda m, c, s, o, part: (lambda v: m.where(v.total > 120).select(v.oid))(o.ref()),
        "SELECT oid FROM \"order\" WHERE total > 120", [], False),
    "range-partition-a-value-selects": (
        lambda m, c, s, o, part: (lambda v: m.where(v.total == 150).select(v.oid, v.note))(o.ref()),
        "SELECT oid, note FROM \"order\" WHERE total = 150", ["(total >= 100)"], False),
    "range-partition-two-possible": (
        lambda m, c, s, o, part: (lambda v: m.where(v.total > 50).select(v.oid))(o.ref()),
        "SELECT oid FROM \"order\" WHERE total > 50", [], False),
    "range-partition-contradicted-by-strict-bounds": (
        lambda m, c, s, o, part: (lambda v: m.where(v.total > 120, v.total < 100).select(v.oid))(o.ref()),
        "SELECT oid FROM \"order\" WHERE total > 120 AND total < 100", ["(1 == 2)"], True),
    "filters-contradicting-each-other": (
        lambda m, c, s, o, part: (lambda v: m.where(v.total == 1, v.total == 2).select(v.oid))(o.ref()),
        "SELECT oid FROM \"order\" WHERE total = 1 AND total = 2", ["(1 == 2)"], True),
    "two-partitioned-variables-in-one-sweep": (
        lambda m, c, s, o, part: (lambda v, w: m.where(v.customer == w, v.region != "EU", w.tier != "gold")
                            .select(v.sid, w.cname))(s.ref(), c.ref()),
        "SELECT s.sid, c.cname FROM sale s JOIN customer c ON s.customer_id = c.cid "
        "WHERE s.region <> 'EU' AND c.tier <> 'gold'", ["(region = 'US')", "(tier = 'basic')"], False),
    "the-first-contradiction-ends-the-pass": (
        lambda m, c, s, o, part: (lambda v, w: m.where(v.customer == w, v.region == "JP", w.tier != "gold")
                            .select(v.sid, w.cname))(s.ref(), c.ref()),
        "SELECT s.sid, c.cname FROM sale s JOIN customer c ON s.customer_id = c.cid "
        "WHERE s.region = 'JP' AND c.tier <> 'gold'", ["(1 == 2)"], True),
    "condition-partition-a-value-selects": (
        lambda m, c, s, o, part: (lambda v: m.where(v.size == 5000).select(v.pid))(part.ref()),
        "SELECT pid FROM part WHERE size = 5000", ["(size > 1000)"], False),
    "condition-partition-negated-one-selects": (
        lambda m, c, s, o, part: (lambda v: m.where(v.size == 5).select(v.pid))(part.ref()),
        "SELECT pid FROM part WHERE size = 5", ["not (size > 1000)"], False),
    "a-negated-filter-is-read-per-row": (
        lambda m, c, s, o, part: (lambda v: m.where(not_(v.region == "US")).select(v.sid))(s.ref()),
        "SELECT sid FROM sale WHERE NOT (region = 'US')", ["(region = 'EU')"], False),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_pruned_queries_give_the_rows_of_hand_written_sql(model, shop, name):
    build, sql, want, contradicted = CASES[name]
    q = build(model, *shop)
    assert appended(model, q.filters, q.projections) == (want, contradicted)
    frame = q.to_df()
    assert rows(frame) == rows(model.con.execute(sql).df())
    assert bool(getattr(q, "is_contradiction", False)) is contradicted
    text = q.to_sql()
    assert ("(1 = 2)" in text) is contradicted
    assert rows(model.con.execute(text).df()) == rows(frame)


def test_an_appended_partition_condition_shows_in_the_sql_text(model, shop):
    c, s, o, _ = shop
    v = s.ref()
    assert f"\"{v.alias}\".\"region\" = 'US'" in model.where(v.region != "EU").select(v.sid).to_sql()


def test_an_empty_filter_list_comes_back_as_it_is(model, shop):
    c, s, o, _ = shop
    filters, projections = [], [s.ref().region]
    out, contradicted = optimize_semantic_partitioning(filters, projections, model)
    assert out is filters and contradicted is False


def test_a_list_with_nothing_to_add_is_a_new_list_of_the_same_filters(model, shop):
    c, s, o, _ = shop
    v = s.ref()
    filters = [v.region == "EU"]
    out, contradicted = optimize_semantic_partitioning(filters, [], model)
    assert out == filters and out is not filters and out[0] is filters[0] and contradicted is False


@pytest.fixture
def ledger(model):
    """Entries partitioned by amount into negative and positive, with a required amount and one
    whose amount may be missing."""
    e = model.Concept("Entry", identify_by={"eid": T.Integer}, partition_by="amount",
                      partitions={"neg": (None, 0), "pos": (0, None)})
    model.Property(f"{e} has {T.Integer:amount}", required=True)
    model.Property(f"{e} has {T.String:kind}")
    f = model.Concept("Loose", identify_by={"lid": T.Integer}, partition_by="amount",
                      partitions={"neg": (None, 0), "pos": (0, None)})
    model.Property(f"{f} has {T.Integer:amount}")
    model.Property(f"{f} has {T.String:kind}")
    model.con.execute("INSERT INTO entry VALUES (1, 5, 'a'), (2, 0, 'b'), (3, 7, 'a')")
    model.con.execute("INSERT INTO loose VALUES (1, 5, 'a'), (2, NULL, 'a'), (3, 7, 'b')")
    return e, f


def test_a_requirement_leaves_one_partition_and_its_condition_is_appended_once(model, ledger):
    e, _ = ledger
    model.require(e.amount >= 0)
    v = e.ref()
    q = model.where(v.kind == "a").select(v.eid)
    assert appended(model, q.filters) == (["(amount >= 0)"], False)
    assert rows(q.to_df()) == rows(model.con.execute("SELECT eid FROM entry WHERE kind = 'a'").df()) == [(1,), (3,)]
    # The second sweep finds the condition implied: nothing is appended twice.
    assert q.to_sql().count("\"amount\" >= 0") == 1


def test_a_member_that_may_be_null_is_in_no_partition(model, ledger):
    _, loose = ledger
    model.require(loose.amount >= 0)
    v = loose.ref()
    q = model.where(v.kind == "a").select(v.lid)
    # The row without an amount is in neither partition, and the query keeps it.
    assert appended(model, q.filters) == ([], False)
    assert rows(q.to_df()) == rows(model.con.execute("SELECT lid FROM loose WHERE kind = 'a'").df()) == [(1,), (2,)]
    # Compared with a literal, the member is known not to be NULL, and the partition is pruned.
    w = loose.ref()
    assert appended(model, [w.amount == 5]) == (["(amount >= 0)"], False)


def test_an_optional_variable_is_never_pruned(model, shop):
    c, s, o, _ = shop
    v, w = s.ref(), c.ref().optional()
    q = model.where(v.customer == w, w.tier == "platinum").select(v.sid, w.cname)
    assert appended(model, q.filters, q.projections) == ([], False)
    # The condition on the optional customer restricts which customer joins, not the sales.
    sql = ("SELECT s.sid, c.cname FROM sale s LEFT JOIN customer c ON s.customer_id = c.cid AND c.tier = 'platinum'")
    assert rows(q.to_df()) == rows(model.con.execute(sql).df())
    assert len(q.to_df()) == 5


def test_a_variable_read_only_under_a_negation_is_never_pruned(model, shop):
    c, s, o, _ = shop
    v, w = c.ref(), s.ref()
    # Customers, provided no sale is in the EU: read per row, the negation would leave the US
    # partition alone, and a condition appended on the sale would make it a row of the query.
    q = model.where(not_(w.region == "EU")).select(v.cname)
    q._allow_cross_join = True
    assert appended(model, q.filters, q.projections) == ([], False)
    model.con.execute("DELETE FROM sale WHERE region = 'EU'")
    sql = "SELECT cname FROM customer WHERE NOT EXISTS (SELECT 1 FROM sale WHERE region = 'EU')"
    assert rows(q.to_df()) == rows(model.con.execute(sql).df()) == [("ann",), ("bob",), ("cy",)]


def test_partitions_of_every_shape_over_one_concept(model):
    """A condition partition, a point one and one open at both ends, which holds every row."""
    p = model.Concept("Part", identify_by={"pid": T.Integer}, partition_by="size")
    model.Property(f"{p} has {T.Integer:size}", required=True)
    p.partitions = {"huge": p.size > 1000, "seven": 7}
    v = p.ref()
    assert appended(model, [v.size == 5]) == (["(1 == 2)"], True)
    assert appended(model, [v.size == 5000]) == (["(size > 1000)"], False)
    p.partitions = {"huge": p.size > 1000, "all": (None, None)}
    assert appended(model, [v.size == 5]) == ([], False)


def test_literals_that_do_not_order_leave_the_variable_unpruned(model, ledger):
    e, _ = ledger
    v = e.ref()
    filters = [v.amount > "a"]
    assert appended(model, filters) == ([], False)


def test_a_query_condition_describes_the_violating_rows_and_tells_nothing(model, ledger):
    e, _ = ledger
    # Read as a condition every row meets, its filter would leave only the negative partition.
    model.require(model.where(e.amount < 0).select(e.eid))
    v = e.ref()
    q = model.where(v.kind == "a").select(v.eid)
    assert appended(model, q.filters) == ([], False)
    assert rows(q.to_df()) == [(1,), (3,)]


def test_a_requirement_on_another_concept_stays_its_own(model, ledger, shop):
    e, _ = ledger
    c, s, o, _ = shop
    model.require(s.amount < 0)
    model.require(e.amount >= 0)
    assert appended(model, [e.ref().kind == "a"]) == (["(amount >= 0)"], False)
