"""Semirings: the built-ins' values and SQL templates, the inference table, a user's semiring, and
the monotonicity checks against data in DuckDB."""
import math

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.compiler import datalog_semiring as ds
from kelvo_duckdb.compiler.datalog_rule import DatalogRule
from kelvo_duckdb.std import aggregates as agg

from rule_graphs import road_model

INF = math.inf
# name, add, mult, zero, identity, p_stable, absorptive, idempotent, add/mult/order templates, zero
# literal, epsilon, convergent
BUILT_INS = {
    "BOOLEAN": ("boolean", "OR", "AND", False, True, 0, True, True, "({a} OR {b})", "({a} AND {b})",
                "({a} <= {b})", "FALSE", 0.0, True),
    "TROPICAL": ("tropical", "MIN", "+", INF, 0, 1, False, True, "LEAST({a}, {b})", "({a} + {b})", "({a} <= {b})",
                 "'Infinity'::DOUBLE", 0.0, True),
    "VITERBI": ("viterbi", "MAX", "*", 0.0, 1.0, 1, False, True, "GREATEST({a}, {b})", "({a} * {b})",
                "({a} >= {b})", "0.0", 0.0, True),
    "SPANNING": ("spanning", "MAX", "LEAST", -INF, INF, 1, True, True, "GREATEST({a}, {b})", "LEAST({a}, {b})",
                 "({a} >= {b})", "'-Infinity'::DOUBLE", 0.0, True),
    "COUNTING": ("counting", "SUM", "*", 0, 1, None, False, False, "({a} + {b})", "({a} * {b})", "({a} <= {b})",
                 "0", 1e-06, False),
    "REAL": ("real", "SUM", "*", 0.0, 1.0, 1, False, False, "({a} + {b})", "({a} * {b})", "({a} <= {b})", "0.0",
             1e-06, True),
    "FUZZY": ("fuzzy", "MAX", "MIN", 0.0, 1.0, 1, True, True, "GREATEST({a}, {b})", "LEAST({a}, {b})",
              "({a} >= {b})", "0.0", 0.0, True),
}


@pytest.mark.parametrize("constant", sorted(BUILT_INS))
def test_built_ins(constant):
    s = getattr(ds, constant)
    (name, add, mult, zero, identity, p_stable, absorptive, idempotent, t_add, t_mult, t_order, t_zero, eps,
     convergent) = BUILT_INS[constant]
    assert (s.name, s.add_op, s.mult_op, s.zero, s.identity, s.p_stable) == (name, add, mult, zero, identity, p_stable)
    assert type(s.zero) is type(zero) and type(s.identity) is type(identity)
    assert (s.absorptive, s.idempotent, s.naturally_ordered) == (absorptive, idempotent, True)
    assert (s.get_sql_add(), s.get_sql_mult(), s.get_sql_order(), s.get_sql_zero()) == (t_add, t_mult, t_order, t_zero)
    assert (s.get_convergence_epsilon(), s.is_convergent()) == (eps, convergent)
    assert (s.monotonicity_check is None) == (constant in ("BOOLEAN", "SPANNING"))


def test_implicit_semirings_are_the_shared_built_ins():
    assert list(ds.IMPLICIT_SEMIRINGS.items()) == [
        (("MIN", "+"), ds.TROPICAL), (("MAX", "*"), ds.VITERBI), (("MAX", "LEAST"), ds.SPANNING),
        (("SUM", "*"), ds.REAL), (("MAX", "MIN"), ds.FUZZY), (("SUM", "+"), ds.COUNTING)]
    assert all(ds.IMPLICIT_SEMIRINGS[k] is v for k, v in ds.IMPLICIT_SEMIRINGS.items())
    assert ("OR", "AND") not in ds.IMPLICIT_SEMIRINGS and ("min", "+") not in ds.IMPLICIT_SEMIRINGS
    with pytest.raises(TypeError):
        ds.IMPLICIT_SEMIRINGS[("MIN", "*")] = ds.TROPICAL
    assert (kd.Semiring, kd.TROPICAL, kd.VITERBI, kd.SPANNING) == (ds.Semiring, ds.TROPICAL, ds.VITERBI, ds.SPANNING)
    assert {"Semiring", "TROPICAL", "VITERBI", "SPANNING"} <= set(kd.__all__)


def test_a_users_semiring():
    s = ds.Semiring("mine", "min", "least", 5, 1)
    # The addition is case-folded, the multiplication is taken as written.
    assert (s.get_sql_add(), s.get_sql_mult(), s.get_sql_order()) == ("LEAST({a}, {b})", "({a} least {b})",
                                                                     "({a} <= {b})")
    other = ds.Semiring("x", "BIT_OR", "||", True, 1, sql_add="", sql_zero="", epsilon=0.0, p_stable=0)
    assert (other.get_sql_add(), other.get_sql_mult(), other.get_sql_zero()) == ("BIT_OR({a}, {b})",
                                                                                  "({a} || {b})", "TRUE")
    assert other.get_convergence_epsilon() == 0.0 and other.is_convergent() is True
    assert ds.Semiring("y", "SUM", "*", 0, 1, sql_add="sum2({a},{b})").get_sql_add() == "sum2({a},{b})"
    twin = ds.Semiring("tropical", "MAX", "*", 0, 1)
    assert twin == ds.TROPICAL and hash(twin) == hash(ds.TROPICAL) and twin is not ds.TROPICAL
    assert ds.TROPICAL != "tropical" and not (ds.TROPICAL == "tropical")
    assert repr(ds.TROPICAL) == "Semiring('tropical', \u2295=MIN, \u2297=+)"
    marker = object()
    assert ds.Semiring("z", "MIN", "+", 0, 1, epsilon=marker).epsilon is marker  # stored unchanged


@pytest.mark.parametrize("value, literal", [(INF, "'Infinity'::DOUBLE"), (-INF, "'-Infinity'::DOUBLE"),
                                            (True, "TRUE"), (False, "FALSE"), (1, "1"), (0.0, "0.0"), (0, "0")])
def test_format_zero_value(value, literal):
    assert ds.format_zero_value(value) == literal


@pytest.fixture
def roads():
    """Towns joined by roads that carry a weight; a rule reads the weight and writes a distance."""
    m, town, road = road_model()
    a, b, r = town.ref("a"), town.ref("b"), road.ref("r")
    rule = DatalogRule((b.dist(agg.min(a.dist + r.w)),), m.where(r.frm == a, r.dst == b, r.label != "x"))
    yield m, rule
    m.con.close()


TROPICAL_REASON = "weights (to guarantee adding an edge never decreases path cost)"
SUM_REASON = "values (SUM-based accumulation must be monotonically non-decreasing to converge)"
# semiring, the weights stored, the message (None: passes)
MONOTONICITY = {
    "tropical-negative": ("TROPICAL", [1.0, -2.5], "Tropical semiring requires non-negative " + TROPICAL_REASON +
                          ". Found negative value -2.5 in 'road.w'."),
    "tropical-zero": ("TROPICAL", [0.0, 3.0], None),
    "tropical-null-only": ("TROPICAL", [None, None], None),
    "tropical-empty": ("TROPICAL", [], None),
    "counting-negative": ("COUNTING", [-1.0], "Counting semiring requires non-negative " + SUM_REASON +
                          ". Found negative value -1.0 in 'road.w'."),
    "real-negative": ("REAL", [2.0, -0.5], "Real semiring requires non-negative " + SUM_REASON +
                      ". Found negative value -0.5 in 'road.w'."),
    "viterbi-above-one": ("VITERBI", [0.2, 1.5], "Viterbi semiring requires values in range [0, 1]. Found values "
                          "[0.2, 1.5] in 'road.w'."),
    "fuzzy-below-zero": ("FUZZY", [-0.1, 0.5], "Fuzzy semiring requires values in range [0, 1]. Found values "
                         "[-0.1, 0.5] in 'road.w'."),
    "fuzzy-bounds": ("FUZZY", [0.0, 1.0], None),
    "viterbi-null-only": ("VITERBI", [None], None),
    "spanning-has-no-check": ("SPANNING", [-9.0], None),
    "boolean-has-no-check": ("BOOLEAN", [-9.0], None),
}


@pytest.mark.parametrize("case", sorted(MONOTONICITY))
def test_monotonicity(roads, case):
    m, rule = roads
    semiring, weights, message = MONOTONICITY[case]
    for i, w in enumerate(weights):
        m.con.execute("INSERT INTO road (rid, w) VALUES (?, ?)", [i, w])
    # The head's own member is read by the body too, and never scanned.
    m.con.execute("INSERT INTO town (id, dist) VALUES (1, -100.0)")
    if message is None:
        ds.verify_monotonicity(m, rule, getattr(ds, semiring))
        return
    with pytest.raises(ValueError) as raised:
        ds.verify_monotonicity(m, rule, getattr(ds, semiring))
    assert str(raised.value) == "Monotonicity violation: " + message


def test_numeric_body_columns_leave_out_heads_and_texts(roads):
    m, rule = roads
    columns = ds._numeric_body_columns(m, rule)
    assert iter(columns) is columns and list(columns) == [("road", "w")]
    seen = []
    check = ds.Semiring("x", "MIN", "+", 0, 1, monotonicity_check=lambda *a: seen.append(a))
    ds.verify_monotonicity(m, rule, check)
    assert seen == [(m, rule, check)]


@pytest.mark.parametrize("constant, function, extra", [
    ("TROPICAL", "_check_non_negative", ("weights", " " + TROPICAL_REASON.split(" ", 1)[1])),
    ("REAL", "_check_non_negative", ("values", " " + SUM_REASON.split(" ", 1)[1])),
    ("VITERBI", "_check_unit_interval", ()),
])
def test_a_built_ins_check_finds_its_function_when_called(roads, monkeypatch, constant, function, extra):
    m, rule = roads
    seen = []
    monkeypatch.setattr(ds, function, lambda *a: seen.append(a))
    semiring = getattr(ds, constant)
    ds.verify_monotonicity(m, rule, semiring)
    assert seen == [(m, rule, semiring) + extra]
