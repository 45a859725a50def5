"""Running queries: refusals of the builders, the case chains, pivot, define and require reaching
their subsystems, the parameter test, the plan cache, row post-processing and the GROUP BY hint."""

import threading

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import (Query, _augment_group_by_error, _CaseChain, get_active_model, set_active_model)
from kelvo_duckdb.query_postprocess import post_process_results
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std.aggregates import RankExpression, TopExpression, desc


@pytest.fixture
def person(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.Integer:age}")
    model.Property(f"{p} has {T.String:name}")
    model.con.execute("INSERT INTO person VALUES (1, 30, 'a'), (2, 40, 'b'), (3, NULL, 'c')")
    return p


@pytest.mark.parametrize("probe", [lambda q: q[0], lambda q: q["x"], lambda q: q[1:], lambda q: list(q),
                                   lambda q: 1 in q, lambda q: tuple(q)])
def test_a_query_is_never_indexed_or_iterated(model, person, probe):
    with pytest.raises(ValueError, match=r"indexed positionally"):
        probe(model.where(person.age > 1))


def test_the_active_model_is_per_thread(model):
    seen = []
    t = threading.Thread(target=lambda: seen.append(pytest.raises(ValueError, get_active_model)))
    t.start(), t.join()
    assert get_active_model() is model
    set_active_model(None)
    with pytest.raises(ValueError, match="No active Model"):
        get_active_model()


def test_case_chains_stay_flat_and_refuse_mixing(model, person):
    q1 = model.where(person.age > 35).select(person.name)
    q2 = model.where(person.age > 1).select(person.name)
    chain = q1 | q2 | "minor"
    assert isinstance(chain, _CaseChain) and len(chain.arms) == 3 and chain.arms[2] == "minor"
    assert (0 | q1).arms[0] == 0
    nested = q1 | (q2 | q1)
    assert len(nested.arms) == 2 and isinstance(nested.arms[1], _CaseChain)
    with pytest.raises(ValueError, match="exactly one value"):
        model.where(person.age > 1) | 0
    with pytest.raises(ValueError, match="can't mix an aggregate arm"):
        model.where(person.age > 1).select(agg.count(person)) | q2
    assert len((model.where(person.age > 1).select(agg.count(person)) | 0).arms) == 2


def test_pivot_names_its_columns_and_refuses_unknown_builders(model, person):
    q = model.select(person.name).pivot(person.name, person.age, person.age, [30, 40])
    assert [getattr(p, "alias_name", None) for p in q.projections] == [None, None, "30", "40"]
    q = model.select().pivot([person.name, person.pid], person.age, person.age, {30: "Col A"}, agg_func="count")
    assert q.projections[2].alias_name == "Col A" and q.projections[2].expr.func == "COUNT"
    for name in ("nosuch", "Model", "desc"):
        with pytest.raises(ValueError, match="Unknown aggregate function " + name):
            model.select().pivot(person.name, person.age, person.age, [1], agg_func=name)


def test_require_names_and_registers_through_the_model(model, person, monkeypatch):
    calls = []
    monkeypatch.setattr(type(model), "require", lambda self, n, cond=None, name=None: calls.append((n, cond)) or n,
                        raising=False)
    q = model.where(person.age > 1)
    assert q.require(person.age < 100, person.age > 0, name="r") == ["r_0", "r_1"]
    assert q.require(person.age < 100, name="r") == "r"
    first, second = q.require(person.age < 100), q.require(person.age < 100)
    assert first == second and first.startswith("requirement_") and first.endswith("_0")
    assert Query(model).require(person.age < 1) != first
    assert q.require() == []
    violation = calls[0][1]
    assert violation.filters[0] is q.filters[0] and violation._original_condition is not None


@pytest.fixture
def subsystems(monkeypatch):
    """Stand-ins at the module attributes that define and require call, recording each call."""
    import sys
    import types

    import kelvo_duckdb.compiler.datalog_compiler as datalog
    import kelvo_duckdb.model_requirements as requirements

    calls = []
    raw = sys.modules.get("kelvo_duckdb.query_define") or types.ModuleType("kelvo_duckdb.query_define")
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.query_define", raw)
    monkeypatch.setattr(raw, "run_raw_define", lambda *a: calls.append(("raw", a)) or "written", raising=False)
    monkeypatch.setattr(datalog, "DatalogRule", lambda *a: calls.append(("rule", a)) or ("rule",) + a, raising=False)
    monkeypatch.setattr(requirements, "require",
                        lambda *a: calls.append(("require", a)) or "handle:" + a[1])
    return calls


def require_two_named(q, a, b):
    return q.require(a, b, name="r"), [("r_0", a), ("r_1", b)]


def require_one_named(q, a, b):
    return q.require(a, name="r"), [("r", a)]


def require_unnamed(q, a, b):
    return q.require(a, b), [(r"requirement_(\d+)_0", a), (r"requirement_(\d+)_1", b)]


def require_nothing(q, a, b):
    return q.require(), []


@pytest.mark.parametrize("act", [require_two_named, require_one_named, require_unnamed, require_nothing])
def test_require_registers_violation_queries_through_the_model(model, person, subsystems, act):
    import re

    q = model.where(person.age > 1)
    before = model.ref_counter
    result, expected = act(q, person.age < 100, person.age > 0)
    assert [c[0] for c in subsystems] == ["require"] * len(expected)
    names, numbers = [], set()
    for (_, (got_model, got_name, violation, extra)), (pattern, condition) in zip(subsystems, expected):
        match = re.fullmatch(pattern, got_name)
        assert match and got_model is model and extra is None
        numbers.update(match.groups())
        names.append(got_name)
        assert isinstance(violation, Query) and violation is not q and violation.model is model
        assert len(violation.filters) == 2 and violation.filters[0] is q.filters[0]
        negated = violation.filters[1]
        assert type(negated).__name__ == "NegatedExpression" and negated.expr is condition
        assert violation._original_condition is condition
    assert len(numbers) <= 1
    assert result == (["handle:" + x for x in names] if len(names) != 1 else "handle:" + names[0])
    assert model.ref_counter == before + len(expected)
    assert len({c[1][2].alias for c in subsystems}) == len(expected)
    assert len(q.filters) == 1 and q.projections == []


def test_unnamed_requirements_are_numbered_per_query_not_by_address(model, person, subsystems):
    import gc

    seen = []
    for _ in range(20):
        q = model.where(person.age > 1)
        first, again = q.require(person.age < 100), q.require(person.age < 100)
        assert first == again
        seen.append((id(q), first))
        del q
        gc.collect(1)  # the query's own cycles are young; a full pass would walk every module loaded so far
    numbers = [name.split("_")[1] for _, name in seen]
    assert all(name.startswith("handle:requirement_") and name.endswith("_0") for _, name in seen)
    assert len(set(numbers)) == len(numbers) and all(n.isdigit() for n in numbers)
    assert not any(str(address) in name for address, name in seen)


@pytest.mark.parametrize("filtered", [True, False])
def test_define_reaches_the_rule_engine_or_writes_at_once(model, person, subsystems, filtered):
    q = model.where(person.age > 1) if filtered else model.where()
    model._schema_dirty, model.datalog_dirty = False, False
    data_dirty, rules_before = model._datalog_data_dirty, list(model.datalog_rules)
    name, age = person.name, person.age
    result = q.define(name, age)
    if filtered:
        [(kind, (consequences, body))] = subsystems
        assert result is model and kind == "rule" and body is q
        assert [id(c) for c in consequences] == [id(name), id(age)]
        assert len(model.datalog_rules) == len(rules_before) + 1 and model.datalog_rules[-1][2] is q
        assert model.datalog_dirty is True and model._schema_dirty is True
    else:
        [(kind, args)] = subsystems
        assert result == "written" and kind == "raw" and [id(a) for a in args] == [id(q), id(name), id(age)]
        assert len(model.datalog_rules) == len(rules_before)
        assert model.datalog_dirty is False and model._schema_dirty is False
    assert model._datalog_data_dirty is data_dirty and q.projections == []


def test_a_filtered_define_makes_a_rule(model, person):
    from kelvo_duckdb.compiler.datalog_rule import DatalogRule

    q = model.where(person.age > 1)
    model.where(person.age > 1).define(person.age(3))
    q.define(person.name("x"))
    rule = model.datalog_rules[-1]
    assert isinstance(rule, DatalogRule) and rule.query is q and model.datalog_dirty is True


def test_a_parameter_without_params_is_refused_before_anything_runs(model, person):
    q = model.where(person.age > Parameter("a")).select(person.name)
    with pytest.raises(ValueError, match="no 'params' dict"):
        q.to_df()
    assert sorted(q.to_df(params={"a": 35})["name"]) == ["b"]


def test_the_second_run_comes_from_the_plan_cache(model, person, monkeypatch):
    import kelvo_duckdb.compiler.ast_clone as clone_module

    q = model.where(person.age > 1).select(person.name)
    assert sorted(q.to_df()["name"]) == ["a", "b"]
    clones = []
    real = clone_module.clone_query
    monkeypatch.setattr(clone_module, "clone_query", lambda x: clones.append(x) or real(x))
    assert sorted(q.to_df()["name"]) == ["a", "b"] and clones == []
    assert q.is_contradiction is False
    model.Concept("Other", identify_by={"oid": T.Integer})
    q.to_df()
    assert len(clones) == 1


def test_a_contradiction_is_flagged_on_both_runs(model, person):
    q = model.where(person.age > 1, person.age.in_([]) if hasattr(person.age, "in_") else False).select(person.name)
    for _ in range(2):
        assert q.to_df().empty and q.is_contradiction is True


def rows():
    return [{"__sort_key_0": 10, "__group_key_1": "x", "n": "A"}, {"__sort_key_0": 20, "__group_key_1": "x", "n": "B"},
            {"__sort_key_0": 10, "__group_key_1": "y", "n": "C"}, {"__sort_key_0": 20, "__group_key_1": "x", "n": "D"},
            {"__sort_key_0": None, "__group_key_1": "y", "n": "E"}]


class Shape:
    def __init__(self, projections=(), filters=()):
        self.projections, self.filters = list(projections), list(filters)


def test_post_processing_keeps_nulls_last_and_fetched_ranks():
    rank = RankExpression([desc(1)], "rank").per(2).alias("r")
    out = post_process_results(Shape([rank]), rows())
    assert [r["n"] for r in out] == ["B", "D", "A", "C", "E"]
    assert {r["n"]: r["r"] for r in out} == {"B": 1, "D": 1, "A": 3, "C": 1, "E": 2}
    assert all(not k.startswith("__") for r in out for k in r)
    kept = rows()
    for r, v in zip(kept, [5, 6, 7, 8, 9]):
        r["r"] = v
    assert {r["n"]: r["r"] for r in post_process_results(Shape([rank]), kept)} == dict(zip("ABCDE", [5, 6, 7, 8, 9]))
    top = TopExpression(2, [1], "top").per(2)
    assert [r["n"] for r in post_process_results(Shape(filters=[top]), rows())] == ["B", "D", "C", "E"]
    for kind in ("bottom", "bottom_distinct"):
        bottom = TopExpression(1, [1], kind)
        assert [r["n"] for r in post_process_results(Shape(filters=[bottom]), rows())] == ["A"]


def test_a_group_by_failure_names_the_column_and_no_form_that_repeats_rows(model, person):
    q = model.select(person.name, agg.count(person).per(person.age))
    exc = ValueError('column "name" must appear in the GROUP BY clause or be used in an aggregate function')
    new = _augment_group_by_error(q, exc)
    assert type(new) is ValueError and str(new).startswith(str(exc))
    assert '"name" does neither here' in str(new) and "rollup(...)" in str(new) and ".per(...)" in str(new)
    assert "_over" not in str(new)
    other = ValueError("something else")
    assert _augment_group_by_error(q, other) is other

    class TwoArgs(Exception):
        def __init__(self, a, b):
            super().__init__(a)

    odd = TwoArgs("must appear in the GROUP BY clause", 1)
    assert _augment_group_by_error(q, odd) is odd


@pytest.mark.parametrize("raw", [False, True])
def test_threads_each_get_their_own_frame_and_flag(model, person, raw):
    if raw:
        model.con = model.con._con
    plain = model.where(person.age > 1).select(person.name)
    empty = model.where(False).select(person.name)
    errors = []

    def run(q, want, flag):
        try:
            for _ in range(15):
                got = sorted(q.to_df()["name"])
                assert got == want and bool(getattr(q, "is_contradiction", False)) is flag
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run, args=(plain, ["a", "b"], False)),
               threading.Thread(target=run, args=(empty, [], True))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
