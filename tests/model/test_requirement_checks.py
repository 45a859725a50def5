"""Requirements compiled into violation queries and checked before reads: each kind raises exactly
when the violation query written by hand finds a row, on both to_df roads; the connectivity
refusal; identity checks; the constraint record; and the identity constraint text."""

import re
import threading
import types

import pytest

from kelvo_duckdb import Parameter
from kelvo_duckdb import types as T
from kelvo_duckdb.expression import AliasedExpression, Expression, NegatedExpression, PresenceExpression
from kelvo_duckdb.model_requirements import build_identity_constraint_gql, build_violation_sql
from kelvo_duckdb.query import Query
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std.constraints import unique
from kelvo_duckdb.std.math import coalesce


def rows(model, sql):
    return model.con.execute(sql).fetchall()


@pytest.fixture
def shop(model):
    c = model.Concept("Customer", identify_by={"cid": T.Integer})
    model.Property(f"{c} has {T.Float:budget}")
    model.Property(f"{c} has {T.String:email}")
    o = model.Concept("Order", identify_by={"oid": T.Integer})
    model.Property(f"{o} has {T.Float:amount}")
    model.Property(f"{o} has {T.Boolean:paid}")
    model.Property(f"{o} placed by {c:customer}")
    model.where().define(c.new(cid=1, budget=100.0, email="a@x"), c.new(cid=2, budget=50.0, email="b@x"))
    model.where().define(*[o.new(oid=i, amount=10.0 * i, paid=True, customer=c.lookup(cid=1 + i % 2))
                           for i in range(1, 5)])
    return types.SimpleNamespace(c=c, o=o)


# Each kind of requirement: how it is declared, the write that breaks it, the violation query
# written by hand that finds a row exactly when it is broken, and what the failure says of the rows.
KINDS = {
    "plain": (lambda m, s: m.require(s.o.amount > 0, name="r"),
              'UPDATE "order" SET amount = -1 WHERE oid = 2',
              'SELECT 1 FROM "order" WHERE NOT (amount > 0) OR amount IS NULL',
              "1 row violates it (Order.oid = 2)"),
    "bare-member": (lambda m, s: m.require(s.c.email, name="r"),
                    "UPDATE customer SET email = NULL WHERE cid = 2",
                    "SELECT 1 FROM customer WHERE email IS NULL",
                    "1 row violates it (Customer.cid = 2)"),
    "implication": (lambda m, s: m.require(Expression(s.o.amount > 30, "implies", s.o.paid == True),  # noqa: E712
                                           name="r"),
                    'UPDATE "order" SET paid = false WHERE oid = 4',
                    'SELECT 1 FROM "order" WHERE amount > 30 AND NOT paid',
                    "1 row violates it (Order.oid = 4)"),
    "query-condition": (lambda m, s: m.where(s.o.amount > 35).require(s.o.paid == True, name="r"),  # noqa: E712
                        'UPDATE "order" SET paid = false WHERE oid = 4',
                        'SELECT 1 FROM "order" WHERE amount > 35 AND NOT paid',
                        "1 row violates it (Order.oid = 4)"),
    "aggregate-per-key": (lambda m, s: m.require(agg.sum(s.o.amount).per(s.c) <= 60, name="r")
                          .where(s.o.customer == s.c),
                          'UPDATE "order" SET amount = 90 WHERE oid = 3',
                          'SELECT 1 FROM "order" o JOIN customer c ON o.customer_id = c.cid GROUP BY c.cid '
                          'HAVING sum(o.amount) > 60',
                          "1 row violates it (Customer.cid = 2)"),
    # one total over every order: a row, but no key to name
    "aggregate-in-coalesce": (lambda m, s: m.require(coalesce(agg.sum(s.o.amount), 0) <= 150, name="r"),
                              'UPDATE "order" SET amount = 100 WHERE oid = 1',
                              'SELECT 1 FROM "order" HAVING coalesce(sum(amount), 0) > 150',
                              "1 row violates it"),
    "unique": (lambda m, s: types.SimpleNamespace(name=unique(s.c.email)),
               "UPDATE customer SET email = 'a@x' WHERE cid = 2",
               "SELECT 1 FROM customer WHERE email IS NOT NULL GROUP BY email HAVING count(*) > 1",
               "1 row violates it (email = 'a@x')"),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_requirement_fails_exactly_when_its_hand_written_violation_query_finds_a_row(model, shop, kind):
    declare, breaking, violation, report = KINDS[kind]
    handle = declare(model, shop)
    name = model.requirements[-1][0]
    query = model.where(shop.o.oid > Parameter("n")).select(shop.o.oid)
    assert rows(model, violation) == []
    model.check_requirements()
    assert len(model.select(shop.o.oid).to_df()) == 4 and len(query.to_df(params={"n": 0})) == 4
    model.con.execute(breaking)
    assert rows(model, violation) != []
    message = "^" + re.escape(f"Requirement '{name}' violated: {report}") + "$"
    for read in (lambda: model.select(shop.o.oid).to_df(), lambda: query.to_df(params={"n": 0})):
        with pytest.raises(ValueError, match=message):
            read()
    # every stored check runs as it is, and the checks left the catalog clean
    for sql in model.constraints.values():
        model.con.execute(sql).fetchall()
    assert model._schema_dirty is False and name in model.constraints
    assert handle is not None


def test_bare_aggregate_targets_must_be_connected_before_the_check(model, shop):
    s = shop
    model.require(agg.sum(s.o.amount).per(s.c) <= 100, name="unscoped")
    # the concepts in the order the variable walk meets them: the aggregated value, then its keys
    message = (
        "Requirement condition references multiple concepts (Order, Customer) purely as bare aggregate/.per() "
        "targets, with no relationship_path traversal and no connecting .where(...) join ever attached between "
        "them. Compiling this as-is would silently join these concepts with an unscoped CROSS JOIN instead of a "
        "real per-group aggregate check, making this requirement pass or fail incorrectly with no error. Add a "
        ".where(<join condition>) call connecting these concepts before this requirement is checked, e.g. "
        "model.require(sum(X.amount).per(Y) <= 100).where(X.some_fk == Y).")
    with pytest.raises(ValueError) as raised:
        model.select(s.o.oid).to_df()
    assert str(raised.value) == message
    assert "unscoped" in model.constraints


def test_identity_duplicates_are_found_first_on_an_adopted_table(model):
    model.con.execute("CREATE TABLE people (pid INTEGER, name VARCHAR)")
    model.con.execute("INSERT INTO people VALUES (1, 'a'), (2, 'b')")
    p = model.Concept("Person", table_name="people", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.String:name}")
    model.require(p.name == "a", name="only_a")
    with pytest.raises(ValueError, match=r"^Requirement 'only_a' violated: 1 row violates it \(Person.pid = 2\)$"):
        model.check_requirements()
    model.con.execute("INSERT INTO people VALUES (1, 'c')")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Person'$"):
        model.select(p.pid).to_df()
    # without identity, or unsynced, a concept is never checked
    model.Concept("Loose")
    model.Concept("Ghost", identify_by={"gid": T.Integer}, sync=False)
    model._bypass_requirements = True
    model.check_requirements()


def test_requirement_names(model, shop):
    o = shop.o
    assert model.require("first", o.amount > 0).req_tuple[0] == "first"
    assert model.require(o.amount > 0, "second").req_tuple[0] == "second"
    assert model.require(o.amount > 0, "positional", name="keyword").req_tuple[0] == "keyword"
    a, b = model.require(o.amount > 0), model.require(o.amount > 1)
    assert (a.req_tuple[0], b.req_tuple[0]) == ("requirement_Order_1", "requirement_Order_2")
    assert [r[0] for r in model.requirements] == ["first", "second", "keyword", a.req_tuple[0], b.req_tuple[0]]
    assert a.require(o.amount > 2, name="chained").req_tuple is model.requirements[-1]


@pytest.mark.parametrize("declare, name", [
    (lambda m, s: m.require(s.c.email), "requirement_Customer_1"),
    # an aggregate's condition is about the groups it compares, not the rows it sums
    (lambda m, s: m.require(agg.sum(s.o.amount).per(s.c) <= 60).where(s.o.customer == s.c), "requirement_Customer_1"),
    (lambda m, s: m.require(agg.sum(s.o.amount) <= 60), "requirement_Order_1"),
    (lambda m, s: m.require(Expression(s.o.amount > 30, "implies", s.o.paid == True)),  # noqa: E712
     "requirement_Order_1"),
])
def test_an_unnamed_requirement_is_named_by_its_concept_and_its_place(model, shop, declare, name):
    handle = declare(model, shop)
    assert handle.req_tuple[0] == name and name in model.constraints
    assert model.require(shop.o.amount > 0).req_tuple[0] == "requirement_Order_2"
    # a second model numbers its own from 1, whatever object it is
    other = type(model)("other")
    thing = other.Concept("Thing", identify_by={"tid": T.Integer})
    other.Property(f"{thing} has {T.Integer:n}")
    assert other.require(thing.n > 0).req_tuple[0] == "requirement_Thing_1"


def test_a_failure_counts_the_violating_rows_and_names_the_first_keys(model, shop):
    o = shop.o
    model.require(o.amount > 100, name="huge")
    with pytest.raises(ValueError) as raised:
        model.check_requirements()
    assert str(raised.value) == ("Requirement 'huge' violated: 4 rows violate it, the first 3 "
                                 "(Order.oid = 1; Order.oid = 2; Order.oid = 3)")
    # two variables: each violating pair by both identities, one pair once however often it is found
    model.requirements.clear()
    c2 = shop.c.ref("c2")
    model.require(Expression(o.customer == c2, "implies", c2.budget > 60), name="rich")
    with pytest.raises(ValueError) as raised:
        model.check_requirements()
    assert str(raised.value) == ("Requirement 'rich' violated: 2 rows violate it "
                                 "(Order.oid = 1, Customer.cid = 2; Order.oid = 3, Customer.cid = 2)")


def test_narrowing_accumulates_and_reaches_the_check(model, shop):
    o = shop.o
    handle = model.require(o.amount > 25, name="big")
    with pytest.raises(ValueError, match="'big' violated"):
        model.check_requirements()
    assert handle.where(o.oid > 1) is handle
    handle.where(o.oid > 2)
    query = handle.req_tuple[2]
    assert query._prescriptive_filters == query.filters and len(rows(model, model.constraints["big"])) == 0
    model.check_requirements()
    # a record without a query is left alone
    model._requirements.append(("raw", None, None))
    model.constraints["raw"] = 'SELECT 1 FROM "order" WHERE amount > 1000'
    from kelvo_duckdb.model_helpers import RequirementWrapper
    raw = RequirementWrapper(model, model.requirements[-1])
    assert raw.where(o.oid > 1) is raw and model.constraints["raw"].endswith("1000")
    model.check_requirements()


def test_a_failed_check_puts_its_sql_back(model, shop):
    model.require(shop.o.amount > 15, name="above")
    stored = model.constraints["above"]
    with pytest.raises(ValueError):
        model.check_requirements()
    assert model.constraints["above"] == stored


def test_threads_read_a_model_with_requirements(model, shop):
    model.require(shop.o.amount > 0, name="positive")
    model.require(agg.sum(shop.o.amount).per(shop.c) <= 1000, name="cap").where(shop.o.customer == shop.c)
    errors, counts = [], []

    def read():
        try:
            for _ in range(15):
                counts.append(len(model.where(shop.o.amount > 0).select(shop.o.oid).to_df()))
        except Exception as e:  # noqa: BLE001 - the test reports any failure
            errors.append(e)

    threads = [threading.Thread(target=read) for _ in range(4)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert errors == [] and counts == [4] * 60
    assert set(model.constraints) == {"positive", "cap"}


# -- the violation query's branches --------------------------------------------------------------

def test_implications_are_rewritten_wherever_they_stand(model, shop):
    o = shop.o
    a, b = o.amount > 30, o.paid == True  # noqa: E712
    implied = build_violation_sql(model, Expression(a, "implies", b))[0]
    written = build_violation_sql(model, NegatedExpression(a) | b)[0]
    assert implied == written
    nested = NegatedExpression(PresenceExpression(Expression(a, "implies", b)), True)
    _, query = build_violation_sql(model, nested)
    outer = query.filters[-1].expr
    assert outer.strict_sql is True and isinstance(outer.expr, PresenceExpression)
    assert outer.expr.expr.op == "|"


def test_a_query_condition_keeps_itself_or_wraps_its_aggregates(model, shop):
    o, c = shop.o, shop.c
    q = Query(model, [o.amount > 5])
    filters = q.filters
    sql, vq = build_violation_sql(model, q)
    assert vq is q and sql == q.to_sql() and q.filters is not filters and q.filters == filters
    f1, f2, g = agg.sum(o.amount).per(c) > 100, agg.count(o).per(c) > 3, o.customer == c
    sql, vq = build_violation_sql(model, Query(model, [f1, f2, g]))
    assert sql.startswith("SELECT 1 FROM (SELECT ") and sql.endswith(') sub WHERE sub.violation')
    assert ' AS "violation" FROM ' in sql and " OR " in sql


def test_aggregate_conditions_and_their_bare_concepts(model, shop):
    o, c = shop.o, shop.c
    cond = agg.sum(o.amount).per(c) <= 100
    sql, vq = build_violation_sql(model, cond)
    assert vq.filters == [] and "CROSS JOIN" in sql
    with pytest.raises(ValueError, match="references multiple concepts"):
        build_violation_sql(model, cond, Query(model, []))
    sql, _ = build_violation_sql(model, cond, Query(model, [o.customer == c]))
    assert '"customer_id" = "customer"."cid"' in sql
    # one bare concept: the narrowing filters do not reach the SQL
    alone = agg.sum(o.amount) <= 100
    assert "oid > 2" not in build_violation_sql(model, alone, Query(model, [o.oid > 2]))[0].replace('"', "")
    # a concept reached only by navigating a relationship is no source of its own
    traversed = agg.sum(o.customer.budget).per(o) <= 100
    sql, _ = build_violation_sql(model, traversed, Query(model, []))
    assert sql.count('FROM "customer"') + sql.count('JOIN "customer"') <= 1


def test_three_bare_concepts_in_two_groups(model, shop):
    o, c = shop.o, shop.c
    item = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{item} has {T.Float:weight}")
    cond = agg.sum(item.weight).per(o, c) <= 1
    with pytest.raises(ValueError, match=r"references multiple concepts \(Item, Order, Customer\) purely"):
        build_violation_sql(model, cond, Query(model, [o.customer == c, item.weight > 0]))


def test_a_bare_member_means_it_must_have_a_value(model, shop):
    sql, _ = build_violation_sql(model, shop.c.email)
    assert rows(model, sql) == []
    model.con.execute("UPDATE customer SET email = NULL WHERE cid = 1")
    assert [r[0] for r in rows(model, sql)] == [1]


def test_rewritten_wrappers_keep_their_fields(model, shop):
    aliased = AliasedExpression(shop.o.amount > 1, "big")
    _, query = build_violation_sql(model, Query(model, [shop.o, aliased]))
    assert query.filters[1].alias_name == "big"


# -- the identity constraint text ----------------------------------------------------------------

def test_identity_constraint_text(model):
    base = model.Concept("Base", identify_by={"a": T.Integer, 'b"q': T.String}, identity_includes_type=True)
    model.Concept("S1", extends=[base])
    s2 = model.Concept("S2", extends=[base])
    model.Concept("S3", extends=[s2])
    assert build_identity_constraint_gql(model, base) == (
        'SELECT "a", "b""q" FROM "base" c1 WHERE NOT (c1:S1) AND NOT (c2:S1) AND NOT (c1:S2) AND NOT (c2:S2) '
        'GROUP BY "a", "b""q" HAVING COUNT(*) > 1')
    loose = model.Concept("Loose")
    assert model._build_identity_constraint_gql(loose) == 'SELECT "id" FROM "loose" c1 GROUP BY "id" HAVING COUNT(*) > 1'
