"""Aggregates per one key over concepts nothing joins: running the query never splits it. The
statement computes each aggregate at its own grain, and its rows are the query's bindings, as
hand-written SQL that pre-aggregates each concept and joins the sub-selects to the keys gives
them; to_df and to_sql run that one statement. The split's module still answers a direct call:
its shape tests and helpers are checked here too."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query_aggregate_split import (_collect_aliases, _is_aggregate_projection, _params_referenced_in_sql,
                                                _per_key_signature, split_multi_ref_aggregate_query)
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg

from frame_rows import rows

# A department is a row when it has an employee and a project: both variables are bound by the
# query's filters.
PER_DEPT = """
    SELECT d.dname, e.n, p.b
    FROM dept d
    JOIN (SELECT dept_id, count(*) AS n FROM emp {emp_where} GROUP BY dept_id) e ON e.dept_id = d.did
    JOIN (SELECT dept_id, sum(budget) AS b FROM proj GROUP BY dept_id) p ON p.dept_id = d.did
"""


def per_dept(model, company, distinct_items=False):
    d, e, p = company
    dv, ev, pv = d.ref(), e.ref(), p.ref()
    items = [dv.dname.alias("dname"), agg.count(ev).per(dv).alias("n"), agg.sum(pv.budget).per(dv).alias("b")]
    return model.where(ev.dept == dv, pv.dept == dv).select(*([distinct(*items)] if distinct_items else items))


def statement_rows(model, q):
    return rows(model.con.execute(q.to_sql()).df())


@pytest.mark.parametrize("distinct_items", [False, True], ids=["plain", "distinct"])
def test_per_key_counts_and_sums_over_two_unrelated_concepts(model, company, distinct_items):
    q = per_dept(model, company, distinct_items)
    frame = q.to_df()
    assert list(frame.columns) == ["dname", "n", "b"]
    # Neither aggregate is multiplied by the other's rows; b and c lack one of the two variables.
    assert rows(frame) == rows(model.con.execute(PER_DEPT.format(emp_where="")).df()) == [("a", 2, 600)]
    assert rows(frame) == statement_rows(model, q)


def test_a_parameter_restricts_the_rows_of_its_aggregate(model, company):
    d, e, p = company
    dv, ev, pv = d.ref(), e.ref(), p.ref()
    q = model.where(ev.dept == dv, pv.dept == dv, ev.salary > Parameter("floor")).select(
        dv.dname.alias("dname"), agg.count(ev).per(dv).alias("n"), agg.sum(pv.budget).per(dv).alias("b"))
    frame = q.to_df(params={"floor": 15})
    sql = PER_DEPT.format(emp_where="WHERE salary > 15")
    assert rows(frame) == rows(model.con.execute(sql).df()) == [("a", 1, 600)]


def test_scalar_aggregates_beside_are_whole_query_values(model, company):
    d, e, p = company
    dv, ev, pv, all_e = d.ref(), e.ref(), p.ref(), e.ref()
    q = model.where(ev.dept == dv, pv.dept == dv, ev.age > 30).select(
        dv.dname, agg.count(ev).per(dv).alias("n"), agg.sum(pv.budget).per(dv).alias("b"),
        agg.max(all_e.salary), agg.count(all_e).where(all_e.age < 30).alias("young"))
    frame = q.to_df()
    # The columns are named as the statement names them; the outer filters do not restrict the
    # scalars, their own conditions do.
    assert list(frame.columns) == ["dname", "n", "b", "val", "young"]
    assert rows(frame) == statement_rows(model, q) == [("a", 1, 600, 30, 1)]


def test_an_aggregate_over_the_key_alone_beside_them(model, company):
    d, e, p = company
    dv, ev, pv = d.ref(), e.ref(), p.ref()
    q = model.where(ev.dept == dv, pv.dept == dv).select(
        dv.dname.alias("dname"), agg.count(ev).per(dv).alias("n"), agg.count(dv).per(dv).alias("self"),
        agg.sum(pv.budget).per(dv).alias("b"))
    assert rows(q.to_df()) == statement_rows(model, q) == [("a", 2, 1, 600)]


def test_an_unaliased_aggregate_keeps_the_name_its_statement_gives_it(model, company):
    d, e, p = company
    dv, ev, pv = d.ref(), e.ref(), p.ref()
    q = model.where(ev.dept == dv, pv.dept == dv).select(dv.dname.alias("dname"), agg.count(ev).per(dv),
                                                         agg.sum(pv.budget).per(dv).alias("b"))
    frame = q.to_df()
    alone = model.where(ev.dept == dv).select(dv.dname.alias("dname"), agg.count(ev).per(dv)).to_df()
    assert list(frame.columns) == ["dname", alone.columns[1], "b"]
    assert rows(frame) == [("a", 2, 600)]


@pytest.mark.parametrize("key, distinct_items", [
    pytest.param(lambda dv: dv, False, id="per-concept"),
    pytest.param(lambda dv: dv, True, id="per-concept-distinct"),
    pytest.param(lambda dv: dv.did, False, id="per-identity-member"),
])
def test_departments_that_share_a_name_keep_their_own_counts(model, company, key, distinct_items):
    # Dept 5 shares a's name with other counts; dept 6 shares b's name but has no project.
    model.con.execute("INSERT INTO dept VALUES (5, 'a'), (6, 'b')")
    model.con.execute("INSERT INTO emp (eid, dept_id, salary, age) VALUES (8, 5, 1, 1), (9, 6, 1, 1)")
    model.con.execute("INSERT INTO proj (pid, dept_id, budget) VALUES (9, 5, 50)")
    d, e, p = company
    dv, ev, pv = d.ref(), e.ref(), p.ref()
    items = [dv.dname.alias("dname"), agg.count(ev).per(key(dv)).alias("n"),
             agg.sum(pv.budget).per(key(dv)).alias("b")]
    q = model.where(ev.dept == dv, pv.dept == dv).select(*([distinct(*items)] if distinct_items else items))
    per_group = [("a", 1, 50), ("a", 2, 600)]
    assert rows(model.con.execute(PER_DEPT.format(emp_where="")).df()) == per_group
    assert rows(q.to_df()) == statement_rows(model, q) == per_group


PER_NAME = """
    SELECT n.dname, e.n, p.b
    FROM (SELECT DISTINCT d.dname FROM dept d JOIN emp ON emp.dept_id = d.did JOIN proj ON proj.dept_id = d.did) n
    JOIN (SELECT d.dname, count(*) AS n FROM emp JOIN dept d ON dept_id = did GROUP BY 1) e ON e.dname = n.dname
    JOIN (SELECT d.dname, sum(budget) AS b FROM proj JOIN dept d ON dept_id = did GROUP BY 1) p ON p.dname = n.dname
"""

# Groups that are rows of one department, groups of a name, and groups under a condition that
# reads more than the department: the rows are those of the hand-written SQL.
GROUPINGS = {
    "per-department-under-a-condition-on-it": (
        lambda m, d, e, p, other: m.where(e.dept == d, p.dept == d, d.dname != "b").select(
            d.dname.alias("dname"), agg.count(e).per(d).alias("n"), agg.sum(p.budget).per(d).alias("b")),
        "SELECT * FROM (" + PER_DEPT.format(emp_where="") + ") WHERE dname <> 'b'"),
    "per-department-name": (
        lambda m, d, e, p, other: m.where(e.dept == d, p.dept == d).select(
            d.dname.alias("dname"), agg.count(e).per(d.dname).alias("n"), agg.sum(p.budget).per(d.dname).alias("b")),
        PER_NAME),
    # Each department meets itself and any namesake: the aggregates take each binding once.
    "per-department-beside-its-namesakes": (
        lambda m, d, e, p, other: m.where(e.dept == d, p.dept == d, other.dname == d.dname).select(
            d.dname.alias("dname"), agg.count(e).per(d).alias("n"), agg.sum(p.budget).per(d).alias("b")),
        PER_DEPT.format(emp_where="")),
}


@pytest.mark.parametrize("name", sorted(GROUPINGS))
def test_groups_of_a_department_or_of_a_name(model, company, name):
    model.con.execute("INSERT INTO dept VALUES (5, 'a')")
    model.con.execute("INSERT INTO emp (eid, dept_id, salary, age) VALUES (8, 5, 1, 1)")
    model.con.execute("INSERT INTO proj (pid, dept_id, budget) VALUES (9, 5, 50)")
    d, e, p = company
    build, hand = GROUPINGS[name]
    q = build(model, d.ref(), e.ref(), p.ref(), d.ref())
    assert rows(q.to_df()) == statement_rows(model, q) == rows(model.con.execute(hand).df())


@pytest.fixture
def pair(model):
    """A concept identified by two columns, and one with a single identity column."""
    c = model.Concept("Pair", identify_by={"a": T.Integer, "b": T.Integer})
    model.Property(f"{c} has {T.String:label}")
    return c


@pytest.mark.parametrize("left, right, same", [
    pytest.param(lambda d, c: [d], lambda d, c: [d.did], True, id="concept-and-its-identity"),
    pytest.param(lambda d, c: [d], lambda d, c: [d.ref()], True, id="concept-and-a-variable-over-it"),
    pytest.param(lambda d, c: [d.did], lambda d, c: [d.dname], False, id="two-members"),
    pytest.param(lambda d, c: [c], lambda d, c: [c.a], False, id="one-column-of-a-composite-identity"),
    pytest.param(lambda d, c: [d, c], lambda d, c: [c, d], False, id="argument-order"),
])
def test_per_key_signatures(model, company, pair, left, right, same):
    d = company[0]
    assert (_per_key_signature(left(d, pair)) == _per_key_signature(right(d, pair))) is same


# Queries the split declines: the ordinary compile answers them as one statement.
DECLINED = {
    "one-per-key-aggregate": lambda m, d, e, p: m.where(e.dept == d).select(d.dname, agg.count(e).per(d)),
    "other-keys": lambda m, d, e, p: m.where(e.dept == d, p.dept == d).select(
        d.dname, agg.count(e).per(d.did), agg.sum(p.budget).per(d.dname)),
    "two-aggregates-over-one-variable": lambda m, d, e, p: m.where(e.dept == d).select(
        d.dname, agg.count(e).per(d), agg.sum(e.salary).per(d)),
    "one-non-empty-subject": lambda m, d, e, p: m.where(e.dept == d).select(
        d.dname, agg.count(e).per(d), agg.count(d).per(d)),
    "subjects-linked-by-an-equality": lambda m, d, e, p: m.where(e.dept == d, p.dept == d, e.salary == p.budget)
    .select(d.dname, agg.count(e).per(d), agg.sum(p.budget).per(d)),
    "aggregates-alone": lambda m, d, e, p: m.where(e.dept == d, p.dept == d).select(
        agg.count(e).per(d), agg.sum(p.budget).per(d)),
}


@pytest.mark.parametrize("name", sorted(DECLINED))
def test_shapes_the_split_declines(model, company, name):
    d, e, p = company
    q = DECLINED[name](model, d.ref(), e.ref(), p.ref())
    assert split_multi_ref_aggregate_query(q) is None


def test_partly_linked_subject_sets_are_declined(model, company):
    d, e, p = company
    dv, ev, pv, ev2 = d.ref(), e.ref(), p.ref(), e.ref()
    q = model.where(ev.dept == dv, pv.dept == dv, ev2.dept == dv, ev.salary == pv.budget).select(
        dv.dname, agg.count(ev).per(dv), agg.sum(pv.budget).per(dv), agg.max(ev2.age).per(dv))
    assert split_multi_ref_aggregate_query(q) is None


@pytest.mark.parametrize("sql, params, want", [
    ("SELECT 1 WHERE x > $amt", {"amt": 1, "region": "EU"}, {"amt": 1}),
    ("SELECT '$amt' WHERE y = 'it''s $amt'", {"amt": 1}, {}),
    ("SELECT 1 WHERE x > $amount", {"amt": 1, "amount": 2}, {"amount": 2}),
    ("SELECT 1 WHERE x > $a AND y < $b", {"b": 2, "a": 1}, {"b": 2, "a": 1}),
    ("SELECT 1", None, None),
    ("SELECT 1", {}, {}),
])
def test_the_parameters_a_statement_uses(sql, params, want):
    got = _params_referenced_in_sql(sql, params)
    assert got == want and (want is None or list(got) == list(want))


def test_aliases_and_aggregate_items_by_identity(model, company):
    d, e, p = company
    count = agg.count(e.ref())
    aliased = count.alias("n")
    inner = d.dname.alias("k")
    assert _collect_aliases([aliased, distinct(inner, d.did)]) == {id(aliased): "n", id(inner): "k"}
    assert _is_aggregate_projection(aliased.alias("twice"), {id(count)})
    assert not _is_aggregate_projection(agg.count(e.ref()), {id(count)})


def test_a_department_without_a_name_is_a_row_of_its_own(model, company):
    d, e, p = company
    model.con.execute("INSERT INTO dept VALUES (5, NULL)")
    model.con.execute("INSERT INTO emp (eid, dept_id, salary, age) VALUES (9, 5, 1, 1)")
    model.con.execute("INSERT INTO proj (pid, dept_id, budget) VALUES (9, 5, 7)")
    q = per_dept(model, company)
    assert rows(q.to_df()) == statement_rows(model, q) == [("a", 2, 600), (None, 1, 7)]
