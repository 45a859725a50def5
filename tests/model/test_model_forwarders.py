"""The model's entries into other subsystems, and rule settling."""

import sys
import types

import importlib

import pytest

import kelvo_duckdb.compiler.datalog_compiler as datalog
import kelvo_duckdb.model_requirements as requirements
import kelvo_duckdb.query as query_module
import kelvo_duckdb.rpq as rpq_module
from kelvo_duckdb.model import Model

path_module = importlib.import_module("kelvo_duckdb.path")  # the package attribute `path` is a function



class Recorder:
    def __init__(self, name, calls, result=None):
        self.name, self.calls, self.result = name, calls, result

    def __call__(self, *args, **kwargs):
        self.calls.append((self.name, args, kwargs))
        return self.result if self.result is not None else (self.name, args, kwargs)


def test_query_and_set_operation_entries(model, monkeypatch):
    calls = []

    class Query:
        def __init__(self, *args):
            calls.append(("Query", args, {}))

        def select(self, *projections):
            calls.append(("select", projections, {}))

    monkeypatch.setattr(query_module, "Query", Query, raising=False)
    helpers = types.ModuleType("kelvo_duckdb.semantic_helpers")
    for op in ("union", "intersect", "except_"):
        setattr(helpers, op, Recorder(op, calls))
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.semantic_helpers", helpers)

    assert isinstance(model.where(), Query) and calls[-1] == ("Query", (model, ()), {})
    model.where(1, 2)
    assert calls[-1] == ("Query", (model, (1, 2)), {})
    calls.clear()
    q = model.select("a", "b")
    assert isinstance(q, Query) and calls == [("Query", (model,), {}), ("select", ("a", "b"), {})]
    for op in ("union", "intersect", "except_"):
        assert getattr(model, op)("q1", "q2") == (op, ("q1", "q2"), {})


def test_path_rpq_and_procedure_entries(model, monkeypatch):
    calls = []
    procedural = types.ModuleType("kelvo_duckdb.procedural")
    procedural.ProcedureContext = Recorder("ProcedureContext", calls)
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.procedural", procedural)
    node = model.Concept("Node")
    link = model.Relationship("{Concept:Node} link {Concept:Node}")

    pattern = model.path("a", "b")
    assert type(pattern) is path_module.PathPattern and pattern.model is model and pattern.args == ("a", "b")
    for q in (model.rpq(1, link), model.rpq(1, link, selector=None, restrictor=None)):
        assert type(q) is rpq_module.RpqQuery and q.model is model and q.start_values == [1]
        assert (q.end, q.selector_name, q.k, q.restrictor, q.start_where) == (None, "ANY_SHORTEST", 0, "WALK", None)
        assert type(q.pattern) is rpq_module.Label and q.pattern.relationship is link
    where = node.id > 1
    q = model.rpq(node, link, "e", "ALL_SHORTEST", "TRAIL", where)
    assert (q.end, q.selector_name, q.restrictor, q.start_where) == ("e", "ALL_SHORTEST", "TRAIL", where)
    with pytest.raises(ValueError, match="restrictor must be one of"):
        model.rpq(1, link, restrictor="trail")
    assert model.procedure("r1", "r2") == ("ProcedureContext", (model, ("r1", "r2")), {})


def test_rule_and_requirement_entries(model, monkeypatch):
    calls = []
    rules = types.ModuleType("kelvo_duckdb.model_rules")
    for name in ("define", "define_facts", "flush_pending_rules"):
        setattr(rules, name, Recorder(name, calls))
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.model_rules", rules)
    for name in ("require", "check_requirements", "build_violation_sql", "build_identity_constraint_gql"):
        monkeypatch.setattr(requirements, name, Recorder(name, calls), raising=False)

    assert model.define("r1", "r2") == ("define", (model, "r1", "r2"), {})
    assert model.define_facts("f") == ("define_facts", (model, "f"), {})
    assert model.flush_pending_rules() == ("flush_pending_rules", (model, "raise"), {})
    assert model.flush_pending_rules("skip") == ("flush_pending_rules", (model, "skip"), {})
    assert model.require("cond") == ("require", (model, "cond", None, None), {})
    assert model.require("name", "cond", name="x") == ("require", (model, "name", "cond", "x"), {})
    assert model.check_requirements() == ("check_requirements", (model,), {})
    assert model._build_violation_sql("c") == ("build_violation_sql", (model, "c"), {})
    assert model._build_identity_constraint_gql("C") == ("build_identity_constraint_gql", (model, "C"), {})
    assert Model.exec_gql is Model.exec_sql


# -- rule settling ------------------------------------------------------------------------------


class Settling:
    """A model as far as settling reads it; evaluation and flush are recorded in `log`."""

    def __init__(self, dirty=False, pending=(), rules=(), log=None):
        self.datalog_dirty = dirty
        self._pending_rules = list(pending)
        self.datalog_rules = list(rules)
        self.log = [] if log is None else log

    def flush_pending_rules(self, on_error=None):
        self.log.append(("flush", on_error))
        done, self._pending_rules = self._pending_rules, []
        return [types.SimpleNamespace(rule=r, ok=True) for r in done]


def evaluation(log, clears=True, fails=None):
    def evaluate(model):
        log.append("evaluate")
        if fails:
            raise fails
        if clears:
            model.datalog_dirty = False
    return evaluate


@pytest.mark.parametrize("mode, empty", [("raise", None), ("collect", [])])
def test_nothing_to_settle_or_deferred(monkeypatch, mode, empty):
    log = []
    monkeypatch.setattr(datalog, "evaluate_datalog_rules", evaluation(log))
    assert requirements.flush_and_evaluate(Settling(), mode) == empty
    deferred = Settling(dirty=True, pending=["r"], rules=["d"], log=log)
    deferred._deferring_evaluation = True
    assert requirements.flush_and_evaluate(deferred, mode) == empty
    assert log == [] and deferred._pending_rules == ["r"]


def test_raise_mode_evaluates_flushes_and_evaluates_again(monkeypatch):
    log = []
    monkeypatch.setattr(datalog, "evaluate_datalog_rules", evaluation(log))
    m = Settling(dirty=True, pending=["body-less"], rules=["datalog"], log=log)
    assert requirements.flush_and_evaluate(m) is None
    assert log == ["evaluate", ("flush", None), "evaluate"]
    assert m.datalog_dirty is False


def test_failed_evaluation_becomes_a_value_error_with_its_context(monkeypatch):
    cause = RuntimeError("Binder Error: no such column")
    monkeypatch.setattr(datalog, "evaluate_datalog_rules", evaluation([], fails=cause))
    m = Settling(dirty=True, rules=["d"])
    for _ in range(2):
        with pytest.raises(ValueError) as info:
            requirements.flush_and_evaluate(m)
        assert str(info.value) == "Binder Error: no such column" and info.value.__context__ is cause
    assert m.datalog_dirty is True


def test_dirty_flag_without_rules_spends_ten_cheap_passes(monkeypatch):
    log = []
    monkeypatch.setattr(datalog, "evaluate_datalog_rules", evaluation(log, clears=False))
    assert requirements.flush_and_evaluate(Settling(dirty=True)) is None
    assert log == ["evaluate"] * 10


def test_collect_mode_keeps_each_rule_once_with_its_last_outcome(monkeypatch):
    log = []
    rule_a, rule_b = object(), object()
    outcomes = iter([[types.SimpleNamespace(rule=rule_a, ok=False), types.SimpleNamespace(rule=rule_b, ok=True)],
                     [types.SimpleNamespace(rule=rule_a, ok=True)]])

    def incremental(model, on_error):
        log.append(("incremental", on_error))
        return next(outcomes)

    monkeypatch.setattr(datalog, "evaluate_datalog_rules_incremental", incremental)
    m = Settling(dirty=True, pending=["p"], rules=["d"], log=log)
    results = requirements.flush_and_evaluate(m, "collect")
    # pass 1 evaluates then flushes; pass 2 evaluates again; pass 3 stops: evaluated with nothing pending
    assert log == [("incremental", "collect"), ("flush", "collect"), ("incremental", "collect")]
    assert [r.rule for r in results] == [rule_a, rule_b, "p"]
    assert results[0].ok is True


@pytest.mark.parametrize("on_error", ["skip", "collect"])
def test_the_rule_engine_entries_touch_nothing_without_rules(on_error):
    m = Settling(dirty=True)
    assert datalog.evaluate_datalog_rules(m) is None and m.datalog_dirty is True
    assert datalog.evaluate_datalog_rules_incremental(m, on_error) == [] and m.datalog_dirty is True


def test_statements_and_deferral_blocks_settle_quietly(model, capsys):
    model.Concept("Thing")
    model.con.execute("INSERT INTO thing VALUES ('a')")
    assert model.datalog_dirty is True
    model.con.execute("SELECT 1").fetchall()
    with model.deferred_evaluation():
        model.con.execute("INSERT INTO thing VALUES ('b')")
    assert model.flush_and_evaluate() is None and model.flush_and_evaluate("collect") == []
    assert "PROXY EXCEPTION" not in capsys.readouterr().out
