"""Set operations run: to_df, to_dict, to_sql, pivot and to_concept of a `UnionQuery`, and a set
operation as a `where` filter, fanned out per member and re-aggregated for a count or a sum."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.query import UnionQuery
from kelvo_duckdb.std import aggregates as agg

OPERATORS = ["UNION", "UNION ALL", "INTERSECT", "EXCEPT"]
# Members x > 15 (20, 30) and a = 'q' (10, 30) over the rows below.
X_ROWS = {"UNION": [10, 20, 30], "UNION ALL": [10, 20, 30, 30], "INTERSECT": [30], "EXCEPT": [20]}


@pytest.fixture
def item(model):
    it = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{it} has {T.String:a}")
    model.Property(f"{it} has {T.Integer:x}")
    model.con.execute("INSERT INTO item VALUES (1, 'p', 10), (2, 'p', 20), (3, 'q', 10), (4, 'q', 30)")
    return it


def members(model, item, *columns):
    columns = columns or (item.x,)
    return [model.where(item.x > 15).select(*columns), model.where(item.a == "q").select(*columns)]


@pytest.mark.parametrize("op", OPERATORS)
def test_a_set_operation_runs_on_every_road(model, item, op):
    parts = members(model, item)
    model.ref_counter = 6
    u = UnionQuery(parts, op)
    assert u.alias == op.lower() + "_7"
    assert sorted(u.to_df()["x"]) == X_ROWS[op]
    assert sorted(u.to_df(params={})["x"]) == X_ROWS[op]
    assert sorted(r["x"] for r in u.to_dict()) == X_ROWS[op]
    sql = u.to_sql()
    assert f") AS \"_vk_u1\" {op} SELECT" in sql and "__" not in sql.replace('"_vk_u', "")
    assert sorted(x for (x,) in model.con.execute(sql).fetchall()) == X_ROWS[op]


def test_a_set_operation_without_rows_gives_no_records(model, item):
    u = UnionQuery([model.where(item.x > 99).select(item.x)], "UNION")
    assert u.to_dict() == [] and list(u.to_df().columns) == ["x"]


def test_to_sql_re_enters_the_statement_lock(model, item):
    from kelvo_duckdb.query import _connection_lock

    u = UnionQuery(members(model, item), "UNION")
    with _connection_lock(model):
        assert u.to_sql() == UnionQuery(members(model, item), "UNION").to_sql()


def test_pivot_takes_the_set_operations_columns(model, item):
    u = UnionQuery(members(model, item, item.a, item.x, item.iid), "UNION ALL")
    u.to_sql()  # the pivot carries the set operation's SQL; a cached compile draws no aliases
    before = model.ref_counter
    q = u.pivot(0, 1, 2, [10, 30], agg_func="count")
    assert model.ref_counter == before + 1 and q.model is model
    index, ten, thirty = q.projections
    assert index.union_query is u and index.idx == 0
    assert ten.alias_name == "10" and thirty.alias_name == "30" and ten.expr.func == "COUNT"
    assert ten.expr.arg.union_query is u and ten.expr.arg.idx == 2
    with pytest.raises(ValueError, match="Unknown aggregate function nosuch"):
        u.pivot(0, 1, 2, [10], agg_func="nosuch")
    # Read over the set operation's rows, named as the pivot's references name them.
    q._graph_ctes = {u.alias: f"SELECT * FROM ({u.to_sql()}) AS s(col_0, col_1, col_2)"}
    frame = q.to_df()
    got = {row[0]: (row[1], row[2]) for row in frame.itertuples(index=False)}
    assert list(frame.columns)[1:] == ["10", "30"] and got == {"p": (0, 0), "q": (1, 2)}


# Counts of iid per a where x is 10 and where x is 30, over the members' rows (a, x, iid).
PIVOT_ROWS = {"UNION": {"p": (0, 0), "q": (1, 1)}, "UNION ALL": {"p": (0, 0), "q": (1, 2)},
              "INTERSECT": {"q": (0, 1)}, "EXCEPT": {"p": (0, 0)}}


@pytest.mark.parametrize("op", OPERATORS)
def test_a_pivot_runs_over_the_set_operation_by_itself(model, item, op):
    # Named columns, one of them needing quotes, so the pivot must read them by position.
    u = UnionQuery(members(model, item, item.a.alias('a "label"'), item.x.alias("value"), item.iid), op)
    frame = u.pivot(0, 1, 2, [10, 30], agg_func="count").to_df()
    got = {row[0]: (row[1], row[2]) for row in frame.itertuples(index=False)}
    assert list(frame.columns)[1:] == ["10", "30"] and got == PIVOT_ROWS[op]


def test_to_concept_is_idempotent_and_leaves_the_schema_flag(model, item):
    u = UnionQuery(members(model, item, item.a.alias("label"), item.x), "UNION ALL")
    for dirty in (False, True):
        model._schema_dirty = dirty
        v = UnionQuery(members(model, item, item.a.alias("label"), item.x), "UNION ALL")
        cpt = v.to_concept()
        assert model._schema_dirty is dirty
    model._schema_dirty = False
    cpt = u.to_concept()
    assert model._schema_dirty is False and cpt._is_cte_backed is True
    assert u.alias.startswith("union all_") and model._concepts[u.alias] is cpt
    # Its properties are the set operation's own column names, so its SQL serves as the concept's table.
    assert list(cpt.properties) == ["label", "x"]
    assert u.to_concept() is cpt
    q = model.select(cpt.ref("c").label, cpt.ref("c").x)
    q._graph_ctes = {u.alias: u.to_sql()}
    assert sorted(q.to_df().itertuples(index=False, name=None)) == [("p", 20), ("q", 10), ("q", 30), ("q", 30)]


def test_to_concept_names_repeated_columns_as_its_sql_does(model, item):
    u = UnionQuery([model.select(item.x, item.x, item.a.alias("x_1"))], "UNION")
    cpt = u.to_concept()
    sql_columns = [d[0] for d in model.con.execute(u.to_sql()).description]
    assert list(cpt.properties) == sql_columns and len(set(sql_columns)) == 3


def filtered(model, item, op, x, a):
    qa = model.where(item.x == x, item.a == a, item.x > 15)
    qb = model.where(item.x == x, item.a == a, item.a == "q")
    return model.where(UnionQuery([qa, qb], op))


@pytest.mark.parametrize("op", OPERATORS)
@pytest.mark.parametrize("names", [("xv", "av"), ("order", "a b")])
@pytest.mark.parametrize("params", [None, {}])
def test_a_set_operation_filter_recombines_a_count_or_a_sum(model, item, op, names, params):
    x, a = T.Integer.ref(names[0]), T.String.ref(names[1])
    # The members' (x, a) rows: x > 15 gives (20, p), (30, q); a = 'q' gives (10, q), (30, q).
    rows = {"UNION": [(10, "q"), (20, "p"), (30, "q")], "UNION ALL": [(10, "q"), (20, "p"), (30, "q"), (30, "q")],
            "INTERSECT": [(30, "q")], "EXCEPT": [(20, "p")]}[op]
    q = filtered(model, item, op, x, a)
    filters_before = list(q.filters)
    count = q.select(agg.count(x)).to_df(params=params)
    assert list(count.columns) == ["count_val"] and count["count_val"].tolist() == [len(rows)]
    assert len(q.filters) == len(filters_before) and all(f is g for f, g in zip(q.filters, filters_before))
    # to_sql() shows the statement that counts, not the members' rows.
    assert model.con.execute(filtered(model, item, op, x, a).select(agg.count(x)).to_sql()).fetchall() == [(len(rows),)]
    q = filtered(model, item, op, x, a)
    total = q.select(agg.sum(x)).to_df(params=params)
    assert list(total.columns) == [names[0]] and total[names[0]].tolist() == [sum(r[0] for r in rows)]
    q = filtered(model, item, op, x, a)
    grouped = q.select(agg.sum(a, x)).to_df(params=params)
    assert list(grouped.columns) == [names[1], names[0]]
    want = {}
    for xv, av in rows:
        want[av] = want.get(av, 0) + xv
    assert {k: int(v) for k, v in zip(grouped[names[1]], grouped[names[0]])} == want
    q = filtered(model, item, op, x, a)
    plain = q.select(x, a).to_df(params=params)
    assert sorted(plain.itertuples(index=False, name=None)) == rows


def test_the_fan_out_leaves_the_callers_query_and_members_alone(model, item):
    from kelvo_duckdb.query import _build_union_filter_recombination

    x = T.Integer.ref("x")
    qa, qb = model.where(item.x == x, item.x > 15), model.where(item.x == x, item.a == "q")
    cond, cond2 = item.iid > 0, item.iid < 9
    u = UnionQuery([qa, qb], "INTERSECT")
    q = model.where(cond, u, cond2).select(x)
    a_filters, q_filters = list(qa.filters), list(q.filters)
    fan = _build_union_filter_recombination(q)
    assert fan.set_op == "INTERSECT" and len(fan.queries) == 2
    first = fan.queries[0]
    # The outer filters without the set operation, then the member's own filter objects.
    assert [f for f in first.filters[2:]] and all(f is g for f, g in zip(first.filters[2:], a_filters))
    assert len(first.filters) == 4 and first.filters[0] is not cond
    assert all(f is g for f, g in zip(q.filters, q_filters)) and all(f is g for f, g in zip(qa.filters, a_filters))
    assert _build_union_filter_recombination(model.where(cond).select(x)) is None
    assert sorted(q.to_df()["x"]) == [30]


AGGREGATE_REFUSAL = "only supported for a single count\\(\\)/sum\\(\\) over a raw primitive column"


@pytest.mark.parametrize("shape", [
    lambda it, x, y: [agg.min(x)],
    lambda it, x, y: [agg.count(x), y],
    lambda it, x, y: [agg.count(it)],
    lambda it, x, y: [agg.count()],
    lambda it, x, y: [agg.avg(x)],
    lambda it, x, y: [agg.sum(it.x)],
    lambda it, x, y: [agg.count(x) + 1],
], ids=["min", "count-beside-a-column", "count-of-a-concept", "count-of-nothing", "avg", "sum-of-a-member",
        "nested-in-arithmetic"])
def test_other_aggregate_shapes_over_a_set_operation_filter_are_refused(model, item, shape):
    x, y = T.Integer.ref("x"), T.String.ref("y")
    q = filtered(model, item, "UNION", x, y).select(*shape(item, x, y))
    for run in (lambda: q.to_df(), lambda: q.to_df(params={}), q.to_sql):
        with pytest.raises(NotImplementedError, match=AGGREGATE_REFUSAL):
            run()


def test_a_nested_set_operation_as_a_member_is_refused(model, item):
    x = T.Integer.ref("x")
    inner = UnionQuery([model.where(item.x == x), model.where(item.x == x, item.x > 1)], "EXCEPT")
    q = model.where(UnionQuery([model.where(item.x == x), inner], "UNION")).select(x)
    for run in (q.to_df, q.to_sql):
        with pytest.raises(NotImplementedError, match=r"flatten the nested set operation"):
            run()
