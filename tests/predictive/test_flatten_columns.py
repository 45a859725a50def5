"""Column typing, per-column feature SQL, the child column selection and its budget."""

import warnings

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import Boolean, Float, Integer, String
from kelvo_duckdb.reasoners.predictive import predictive_flatten as pf


@pytest.fixture
def m():
    model = kd.Model("columns")
    yield model
    model.con.close()


def _tags_table(m):
    # 25 distinct tags, tag i held by 25 - i rows; NULL elements and NULL lists beside them
    m.con.execute("CREATE TABLE t (id INTEGER, tags VARCHAR[])")
    rows = []
    for i in range(25):
        rows += [[f"v{i:02d}", None]] * (25 - i)
    m.con.executemany("INSERT INTO t VALUES (?, ?)", [[n, r] for n, r in enumerate(rows)])
    m.con.execute("INSERT INTO t VALUES (1000, NULL), (1001, [])")


@pytest.mark.parametrize(
    "sql_type, expected",
    [
        ("DOUBLE[]", []),
        ("DECIMAL(18,3)[]", []),
        ("double[]", []),
        ("FLOAT[3]", ['"a"."c" AS "p_c"']),
        ("", ['"a"."c" AS "p_c"']),
        ("BOOLEAN[]", [
            """list_contains("a"."c", 'True')::INTEGER AS "p_c_is_True\"""",
            """list_contains("a"."c", 'False')::INTEGER AS "p_c_is_False\"""",
        ]),
    ],
)
def test_emit_column_sql_by_type(m, sql_type, expected):
    m.con.execute("CREATE TABLE tab (c BOOLEAN[])")
    m.con.execute("INSERT INTO tab VALUES ([true, false, true]), ([true]), (NULL)")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert pf._emit_column_sql(m, "tab", "a", "c", "p_", sql_type) == expected
    embedding = sql_type.endswith("[]") and sql_type.upper() != "BOOLEAN[]"
    texts = [str(w.message) for w in caught]
    if embedding:
        assert texts == [
            f"predictive_flatten: column 'c' on 'tab' is an embedding ({sql_type}) -- pruned from TabICL's feature "
            "set (no dimensionality-reduction support yet)."
        ]
        assert caught[0].category is UserWarning
    else:
        assert texts == []


def test_multi_categorical_keeps_twenty_most_frequent_without_null(m):
    _tags_table(m)
    fragments = pf._emit_column_sql(m, "t", "root", "tags", "", "VARCHAR[]")
    assert len(fragments) == pf._MAX_MULTI_CATEGORICAL_VALUES == 20
    assert fragments[0] == """list_contains("root"."tags", 'v00')::INTEGER AS "tags_is_v00\""""
    assert [f.rsplit("_is_", 1)[1] for f in fragments] == [f'v{i:02d}"' for i in range(20)]


def test_ties_at_the_cap_are_broken_by_text(m):
    m.con.execute("CREATE TABLE t (tags VARCHAR[])")
    m.con.execute("INSERT INTO t VALUES (['b', 'a', 'c']), (['c'])")
    assert pf._multi_categorical_top_values(m, "t", "tags") == ["c", "a", "b"]


def test_embedding_warning_points_at_the_callers_line(m):
    m.con.execute("CREATE TABLE e (id INTEGER, vec DOUBLE[])")
    e = m.Concept("E", identify_by={"id": Integer}, table_name="e")
    m.Property(f"{e} has {Float:vec}")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = __import__("inspect").currentframe().f_lineno + 1
        pf.build_flatten_sql(m, e)
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]


@pytest.mark.parametrize(
    "values, sql_type, answer",
    [
        (["  Yes ", "NO"], "VARCHAR", "yes"),
        (["n", "n"], "VARCHAR", "y"),
        (["t", "true"], "VARCHAR", None),
        (["a", "b", "c"], "VARCHAR", None),
        ([None], "varchar", None),
        (["t", "f"], "BOOLEAN", None),
    ],
)
def test_boolean_spellings(m, values, sql_type, answer):
    m.con.execute("CREATE TABLE s (v VARCHAR)")
    m.con.executemany("INSERT INTO s VALUES (?)", [[v] for v in values])
    assert pf._boolean_true_value_for_string_column(m, "s", "v", sql_type) == answer


@pytest.mark.parametrize(
    "values_sql, answer, statements",
    [
        # every row fits the pair: the first rows cannot settle it, the whole column is read
        ("CASE WHEN i % 2 = 0 THEN ' Yes' ELSE 'no' END", "yes", 2),
        # one late spelling outside the pair, past the first rows
        ("CASE WHEN i = 2999 THEN 'maybe' ELSE 'y' END", None, None),
        # three spellings among the first rows rule the column out without reading the rest
        ("CASE i % 3 WHEN 0 THEN 'a' WHEN 1 THEN 'b' ELSE 'c' END", None, 1),
    ],
)
def test_boolean_spellings_of_a_long_column(m, recorded_model, values_sql, answer, statements):
    con, recorded = recorded_model
    con.execute(f"CREATE TABLE s AS SELECT {values_sql} AS v FROM range(3000) t(i) ORDER BY i")
    del recorded[:]
    assert pf._boolean_true_value_for_string_column(m, "s", "v", "VARCHAR") == answer
    if statements is not None:
        assert len(recorded) == statements


def test_probe_text_and_near_constant_bound(m, recorded_model):
    con, statements = recorded_model
    con.execute("CREATE TABLE p (x INTEGER, y INTEGER, z INTEGER)")
    # 1,000 non-NULL rows of x: 995 of one value is still varying, 996 is near-constant
    con.execute("INSERT INTO p SELECT CASE WHEN i < 995 THEN 0 ELSE i END, CASE WHEN i < 996 THEN 0 ELSE i END, "
                "CASE WHEN i % 2 = 0 THEN 7 END FROM range(1000) r(i)")
    con.execute("INSERT INTO p VALUES (NULL, NULL, NULL)")
    del statements[:]
    assert pf._column_variability_and_coverage(m, "p", "x") == (False, 1000 / 1001)
    assert statements == [
        '\n        SELECT COUNT(*),\n               COUNT("x"),\n'
        '               COALESCE((SELECT COUNT(*) FROM "p" WHERE "x" IS NOT NULL\n'
        '                         GROUP BY "x" ORDER BY COUNT(*) DESC LIMIT 1), 0),\n'
        '               COUNT(DISTINCT "x")\n        FROM "p";\n        '
    ]
    assert pf._column_variability_and_coverage(m, "p", "y") == (True, 1000 / 1001)
    # one value and NULLs is near-constant whatever its coverage
    assert pf._column_variability_and_coverage(m, "p", "z") == (True, 500 / 1001)


@pytest.fixture
def recorded_model(m):
    from standins import RecordingCon

    proxy = m.con
    rec = RecordingCon(proxy)
    m.con = rec
    yield rec, rec.statements
    m.con = proxy


def _budget_child(m):
    # coverages r 1.0, c 0.9, a 0.8, b 0.5; all varying
    m.con.execute("CREATE TABLE k (id INTEGER, a DOUBLE, b DOUBLE, c DOUBLE, r BOOLEAN, s VARCHAR)")
    m.con.execute(
        "INSERT INTO k SELECT i, CASE WHEN i < 8 THEN i END, CASE WHEN i < 5 THEN i END, CASE WHEN i < 9 THEN i END, "
        "i % 2 = 0, 'same' FROM range(10) t(i)"
    )
    k = m.Concept("K", identify_by={"id": Integer}, table_name="k")
    for name, typ in [("a", Float), ("b", Float), ("c", Float), ("r", Boolean), ("s", String)]:
        m.Property(f"{k} has {typ:{name}}")
    return k


@pytest.mark.parametrize(
    "max_columns, numeric, rate",
    [
        (None, ["a", "b", "c"], ["r"]),
        (4, ["a", "b", "c"], ["r"]),  # within the budget: no probe
        (3, ["a", "c"], ["r"]),  # ranked r, c, a; returned in declaration order
        (1, [], ["r"]),
        (0, [], []),
    ],
)
def test_budget_keeps_best_covered_in_declaration_order(m, max_columns, numeric, rate):
    k = _budget_child(m)
    got_numeric, got_rate = pf._budgeted_child_agg_properties(m, k, max_columns)
    assert [n for n, _ in got_numeric] == numeric
    assert [(n, t) for n, _, t in got_rate] == [(r, None) for r in rate]


def test_near_constant_candidates_compete_only_when_nothing_varies(m):
    m.con.execute("CREATE TABLE q (id INTEGER, one DOUBLE, two DOUBLE, v DOUBLE)")
    m.con.execute("INSERT INTO q SELECT i, 1, CASE WHEN i < 5 THEN 2 END, CASE WHEN i < 3 THEN i END FROM range(10) t(i)")
    q = m.Concept("Q", identify_by={"id": Integer}, table_name="q")
    for name in ("one", "two", "v"):
        m.Property(f"{q} has {Float:{name}}")
    # v varies: it alone survives, although the budget has room for two
    assert [n for n, _ in pf._budgeted_child_agg_properties(m, q, 2)[0]] == ["v"]
    m.con.execute("UPDATE q SET v = 5")
    assert [n for n, _ in pf._budgeted_child_agg_properties(m, q, 2)[0]] == ["one", "v"]


@pytest.mark.parametrize(
    "k, share, expected",
    [
        (3, 0.25, []),
        (3, 0.2, [("a", 0.5), ("b", 0.3), ("c", 0.2)]),
        (4, 0.0, []),
        (2, 0.3, [("a", 0.5), ("b", 0.3)]),
    ],
)
def test_top_category_shares_need_exactly_k(m, k, share, expected):
    m.con.execute("CREATE TABLE cat (v VARCHAR)")
    m.con.execute("INSERT INTO cat SELECT CASE WHEN i < 50 THEN 'a' WHEN i < 80 THEN 'b' ELSE 'c' END FROM range(100) t(i)")
    m.con.execute("INSERT INTO cat SELECT NULL FROM range(20)")
    got = pf._top_category_shares(m, "cat", "v", k, share)
    assert [v for v, _ in got] == [v for v, _ in expected]
    assert [s for _, s in got] == pytest.approx([s for _, s in expected])


@pytest.mark.parametrize(
    "values_sql, k, expected, statements",
    [
        # the first rows hold every value: one pass counts them
        ("CASE WHEN i % 10 < 5 THEN 'a' WHEN i % 10 < 8 THEN 'b' ELSE 'c' END", 3, [("a", 0.5), ("b", 0.3), ("c", 0.2)], 2),
        # the first rows may miss the most frequent value: counted, too many rows hold none of theirs
        ("CASE WHEN i >= 2048 THEN 'z' WHEN i % 2 = 0 THEN 'a' ELSE 'b' END", 2, [("z", 0.488), ("a", 0.256)], None),
        # too many values to count one by one: grouped; equal counts go by text
        ("'v' || (i % 20)", 3, [("v0", 0.05), ("v1", 0.05), ("v10", 0.05)], 2),
    ],
)
def test_top_category_shares_of_a_long_column(m, recorded_model, values_sql, k, expected, statements):
    con, recorded = recorded_model
    con.execute(f"CREATE TABLE cat AS SELECT {values_sql} AS v FROM range(4000) t(i) ORDER BY i")
    del recorded[:]
    got = pf._top_category_shares(m, "cat", "v", k, 0.0)
    assert [v for v, _ in got] == [v for v, _ in expected]
    assert [s for _, s in got] == pytest.approx([s for _, s in expected])
    if statements is not None:
        assert len(recorded) == statements


def test_values_a_collation_makes_equal_are_grouped_not_counted_twice(m):
    m.con.execute("CREATE TABLE cat AS SELECT CASE WHEN i % 2 = 0 THEN 'A' ELSE 'a' END AS v FROM range(4000) t(i)")
    m.con.execute("SET default_collation = 'nocase'")
    got = pf._top_category_shares(m, "cat", "v", 1, 0.0)
    assert [(v.lower(), s) for v, s in got] == [("a", 1.0)]
    assert pf._top_category_shares(m, "cat", "v", 2, 0.0) == []


def test_indicator_expressions_quote_values():
    assert pf._rate_bool_expr_sql('"c"', None) == '("c")::INTEGER'
    assert pf._rate_bool_expr_sql('"c"', "y") == "(lower(trim(\"c\")) = 'y')::INTEGER"
    assert pf._category_share_expr_sql('"c"', "it's") == "(\"c\" = 'it''s')::INTEGER"
    assert pf._sql_string_literal("a'b") == "'a''b'"
