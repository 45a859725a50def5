"""An aggregate beside a member of the group it is computed for, the demand constraint of a
transport model (`sum(r.flow).per(c) >= c.demand`): in a select list, a condition and the
comparison selected alone, on every road; as a requirement, checked before each read and by a
problem's verify; and a requirement whose check the database cannot bind is refused where it is
declared, so it never breaks the model's other queries."""
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.std import aggregates as agg
from shop_rows import rows, same_on_every_road


@pytest.fixture
def transport(model):
    customer = model.Concept("Customer", identify_by={"cid": T.Integer})
    model.Property(f"{customer} demands {T.Float:demand}")
    model.Property(f"{customer} named {T.String:name}")
    route = model.Concept("Route", identify_by={"rid": T.Integer})
    model.Property(f"{route} serves {customer:customer}")
    model.Property(f"{route} carries {T.Float:flow}")
    model.Property(f"{route} costs {T.Float:cost}")
    model.con.execute("INSERT INTO customer VALUES (1, 10.0, 'ada'), (2, 5.0, 'bo'), (3, 2.0, 'cy'), (4, 1.0, 'di')")
    model.con.execute("INSERT INTO route VALUES (1, 1, 4.0, 1.0), (2, 1, 7.0, 2.0), (3, 2, 1.0, 1.0), (4, 3, 2.0, 1.0)")
    return model, customer, customer.ref("c"), route.ref("r")


FLOWS = "JOIN (SELECT customer_id, sum(flow) AS f FROM route GROUP BY customer_id) t ON t.customer_id = c.cid"

SHAPES = {
    "the slack in the select list": (
        lambda m, c, r: m.where(r.customer == c).select(
            c.cid.alias("cid"), (agg.sum(r.flow).per(c) - c.demand).alias("slack")),
        f"SELECT c.cid, t.f - c.demand FROM customer c {FLOWS}"),
    "the demand met, as a condition": (
        lambda m, c, r: m.where(r.customer == c, agg.sum(r.flow).per(c) >= c.demand).select(c.cid),
        f"SELECT c.cid FROM customer c {FLOWS} WHERE t.f >= c.demand"),
    "the comparison selected alone": (
        lambda m, c, r: m.where(r.customer == c).select((agg.sum(r.flow).per(c) >= c.demand).alias("met")),
        f"SELECT t.f >= c.demand FROM customer c {FLOWS}"),
    "a member and the aggregate in one function call": (
        lambda m, c, r: m.where(r.customer == c).select(
            c.name, (agg.count(r).per(c) * 10 + c.demand).alias("score")),
        "SELECT c.name, t.n * 10 + c.demand FROM customer c"
        " JOIN (SELECT customer_id, count(*) AS n FROM route GROUP BY customer_id) t ON t.customer_id = c.cid"),
    "without .per, grouped by the select list's key": (
        lambda m, c, r: m.where(r.customer == c).select(c.cid, (agg.sum(r.flow) - c.demand).alias("slack")),
        f"SELECT c.cid, t.f - c.demand FROM customer c {FLOWS}"),
}


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_an_aggregate_beside_a_member_of_its_group(transport, name):
    m, _, c, r = transport
    build, hand = SHAPES[name]
    same_on_every_road(m, build(m, c, r), hand)


def test_the_demand_constraint_as_a_requirement_checked_before_reads_and_by_verify(transport):
    m, customer, c, r = transport
    met = m.where(r.customer == c).require(agg.sum(r.flow).per(c) >= c.demand - 4, name="demand_met")
    problem = Problem(m)
    problem.verify(met)
    m.check_requirements()
    # every later query of the model runs the check, and runs
    assert rows(m.select(customer.cid).to_df()) == [(1.0,), (2.0,), (3.0,), (4.0,)]
    m.con.execute("UPDATE route SET flow = 0 WHERE customer_id = 1")
    short = r"^Requirement 'demand_met' violated: 1 row violates it \(Customer.cid = 1\)$"
    with pytest.raises(ValueError, match=short):
        problem.verify(met)
    with pytest.raises(ValueError, match=short):
        m.select(customer.cid).to_df()


def test_the_requirement_finds_exactly_the_customers_short_of_their_demand(transport):
    m, customer, c, r = transport
    m.where(r.customer == c).require(agg.sum(r.flow).per(c) >= c.demand, name="short")
    violation = m.constraints["short"]
    # customer 2 gets 1 of its 5
    assert m.con.execute(violation).fetchall() == [(1,)]
    m.con.execute("UPDATE route SET flow = 5 WHERE rid = 3")
    assert m.con.execute(violation).fetchall() == []
    m.check_requirements()


def test_a_requirement_whose_check_cannot_bind_is_refused_when_declared(transport):
    m, customer, c, r = transport
    before = list(m.requirements)
    with pytest.raises(ValueError, match="^requirement 'name_as_number' cannot be checked: Binder Error: No function"):
        m.require(customer.name + 1 > 0, name="name_as_number")
    assert list(m.requirements) == before and "name_as_number" not in m.constraints
    assert rows(m.select(customer.cid).to_df()) == [(1.0,), (2.0,), (3.0,), (4.0,)]


def test_narrowing_a_requirement_into_a_check_that_cannot_bind_keeps_the_check_it_had(transport):
    m, customer, c, r = transport
    held = m.require(c.demand > 0, name="positive")
    kept = m.constraints["positive"]
    with pytest.raises(ValueError, match="^requirement 'positive' cannot be checked"):
        held.where(c.name + 1 > 0)
    assert m.constraints["positive"] == kept
    m.check_requirements()
    assert rows(m.select(customer.cid).to_df()) == [(1.0,), (2.0,), (3.0,), (4.0,)]


def test_the_demand_constraint_in_a_problem_is_met_at_least_cost(transport):
    m, customer, c, r = transport
    m.con.execute("DELETE FROM customer WHERE cid = 4")  # no route serves it
    problem = Problem(m)
    flows = problem.solve_for(r.flow, lower=0)
    problem.satisfy(m.where(r.customer == c).require(agg.sum(r.flow).per(c) >= c.demand))
    problem.minimize(agg.sum(r.flow * r.cost))
    problem.solve("highs")
    assert problem.termination_status() == "OPTIMAL"
    # each customer's demand on its cheapest route
    assert flows.solved_values == {"1": 10.0, "2": 0.0, "3": 5.0, "4": 2.0}
