"""The engine's grounding of problem texts: vesk_compile_problem gives one SELECT whose rows are the
problem's variables, rows, coefficients, objective and markers, checked here against rows worked out
by hand over a small registered catalog, and its refusals."""
import duckdb
import pytest

CATALOG = """
CREATE TABLE item (id BIGINT PRIMARY KEY, weight DOUBLE, value DOUBLE, stock DOUBLE, chosen DOUBLE, grp BIGINT);
INSERT INTO item VALUES (1, 2, 3, 1, NULL, 1), (2, 3, 4, 0, NULL, 1), (3, 4, 5, 2, NULL, 2), (4, 5, 6, NULL, NULL, 2);
CREATE TABLE grp (id BIGINT PRIMARY KEY, cap DOUBLE);
INSERT INTO grp VALUES (1, 4), (2, 5), (3, 9);
CREATE TABLE lane (src VARCHAR, dst VARCHAR, cost DOUBLE, flow DOUBLE, PRIMARY KEY (src, dst));
INSERT INTO lane VALUES ('a_1', 'b', 1.5, NULL), ('a\\', 'c', 2.5, NULL);
SELECT vesk_register_concept(a, b, c, d) FROM (VALUES ('Item', 'item', 'id', ''), ('Grp', 'grp', 'id', ''),
  ('Lane', 'lane', 'src,dst', '')) t(a, b, c, d);
SELECT vesk_register_property(a, b, c) FROM (VALUES ('Item', 'id', 'id'), ('Item', 'weight', 'weight'),
  ('Item', 'value', 'value'), ('Item', 'stock', 'stock'), ('Item', 'chosen', 'chosen'), ('Grp', 'id', 'id'),
  ('Grp', 'cap', 'cap'), ('Lane', 'src', 'src'), ('Lane', 'dst', 'dst'), ('Lane', 'cost', 'cost'),
  ('Lane', 'flow', 'flow')) t(a, b, c);
SELECT vesk_register_relationship('Item', 'grp', 'Grp', 'FK:grp');
"""

CHOSEN_BIN = "[6,Variable_1,bin,[5,,NULL][5,,NULL][0,Item,Concept][1,chosen,Item]]"
WEIGHTED = "[2,%2A,,[1,weight,item][1,chosen,item]]"
REFS = "[12,,,[0,item,Item][0,grp,Grp]]"


def problem(families="", constraints="", objectives="", refs=REFS):
    return f"[18,,,[19,,,{families}][20,,,{constraints}][21,,,{objectives}]{refs}]"


def constraint(name, formula, keys="", filters=""):
    return f"[6,{name},,{formula}{filters}[12,,,{keys}]]"


@pytest.fixture(scope="module")
def con(engine_path):
    c = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    c.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    c.execute(CATALOG)
    yield c
    c.close()


def ground(con, text):
    """The grounding's rows, which come in no order, by part, row and column."""
    sql = con.execute("SELECT vesk_compile_problem(?)", [text]).fetchone()[0]
    rows = [tuple(r) for r in con.execute(sql).fetchall()]
    return sorted(rows, key=lambda r: (r[0], r[3] is not None, r[3] or 0, r[4] is not None, r[4] or 0, repr(r)))


def part(rows, n):
    return [r[1:] for r in rows if r[0] == n]


def test_a_knapsack_with_a_capacity_per_group(con):
    text = problem(
        CHOSEN_BIN,
        constraint("cap", f"[2,%3C%3D,,[6,sum,,{WEIGHTED}][5,,10]]")
        + constraint("per_group", f"[2,%3C%3D,,[6,sum,,{WEIGHTED}[11,,,[2,%3D,,[1,grp,item][0,grp,Grp]]]][1,cap,grp]]",
                     "[5,,grp]"),
        "[6,maximize,,[6,sum,,[2,%2A,,[1,value,item][1,chosen,item]]]]",
    )
    rows = ground(con, text)
    assert part(rows, 0) == [("Variable_1", str(k), 2, k - 1, 0.0, 1.0, None) for k in (1, 2, 3, 4)]
    # Group 3 has no items: its row stands, an empty sum being 0 <= 9.
    assert part(rows, 1) == [("cap", "", 0, None, None, 10.0, None), ("per_group", "1", 1, None, None, 4.0, None),
                             ("per_group", "2", 2, None, None, 5.0, None), ("per_group", "3", 3, None, None, 9.0, None)]
    coefficients = [(r[2], r[3], r[6]) for r in part(rows, 2)]
    assert coefficients == [(0, j, w) for j, w in enumerate([2.0, 3.0, 4.0, 5.0])] + \
        [(1, 0, 2.0), (1, 1, 3.0), (2, 2, 4.0), (2, 3, 5.0)]
    assert [(r[0], r[3], r[6]) for r in part(rows, 3)] == [("maximize", None, 0.0)] + \
        [("maximize", j, v) for j, v in enumerate([3.0, 4.0, 5.0, 6.0])]


CAP_CONT = "[6,Capacity,cont,[5,,0][5,,NULL][0,Grp,Concept][1,cap,Grp]]"
NO_ITEM = "[11,,,[2,%3E,,[1,id,item][5,,10]]]"


@pytest.mark.parametrize("items,grps", [(4, 3), (0, 3), (4, 0)], ids=["both", "first empty", "second empty"])
def test_a_familys_columns_follow_the_instances_of_the_families_before_it(con, items, grps):
    # Items, then groups: a family without instances takes no column, and its objective terms none.
    item_family = CHOSEN_BIN if items else CHOSEN_BIN[:-1] + NO_ITEM + "]"
    grp_family = CAP_CONT if grps else CAP_CONT[:-1] + "[11,,,[2,%3E,,[1,id,grp][5,,10]]]]"
    objective = "[6,maximize,,[2,%2B,,[6,sum,,[1,chosen,item]][6,sum,,[1,cap,grp]]]]"
    rows = ground(con, problem(item_family + grp_family, objectives=objective))
    expected = [("Variable_1", str(k), k - 1) for k in range(1, items + 1)] + \
        [("Capacity", str(k), items + k - 1) for k in range(1, grps + 1)]
    assert sorted(((r[0], r[1], r[3]) for r in part(rows, 0)), key=lambda c: c[2]) == expected
    assert [r[3] for r in part(rows, 3) if r[3] is not None] == list(range(items + grps))


def test_filters_bounds_from_data_free_variables_and_constants(con):
    # An int family on the items with stock, bounded by [0, stock]; one row per such item
    # (x - 2 <= value - weight, i.e. x <= value - weight + 2), and the objective's constant.
    fam = ("[6,Variable_1,int,[5,,0][1,stock,item][0,Item,Concept][1,chosen,Item]"
           "[11,,,[2,%3E%3D,,[1,stock,item][5,,0]]]]")
    formula = "[2,%3C%3D,,[2,-,,[1,chosen,item][5,,2]][2,-,,[1,value,item][1,weight,item]]]"
    text = problem(fam, constraint("room", formula, filters="[11,,,[2,%3C,,[1,weight,item][5,,5]]]"),
                   "[6,minimize,,[2,%2B,,[6,sum,,[2,%2A,,[5,,2][1,chosen,item]]"
                   "[11,,,[2,%3E%3D,,[1,stock,item][5,,0]]]][5,,7]]]")
    rows = ground(con, text)
    assert part(rows, 0) == [("Variable_1", "1", 1, 0, 0.0, 1.0, None), ("Variable_1", "2", 1, 1, 0.0, 0.0, None),
                             ("Variable_1", "3", 1, 2, 0.0, 2.0, None)]
    # Item 4 is no instance, so its chosen would be data, and NULL; the filter on weight leaves it out.
    assert part(rows, 1) == [("room", str(k), k - 1, None, None, 3.0, None) for k in (1, 2, 3)]
    assert [(r[2], r[3], r[6]) for r in part(rows, 2)] == [(0, 0, 1.0), (1, 1, 1.0), (2, 2, 1.0)]
    assert [(r[3], r[6]) for r in part(rows, 3)] == [(None, 7.0), (0, 2.0), (1, 2.0), (2, 2.0)]


def test_a_member_off_the_instances_is_data(con):
    con.execute("UPDATE item SET chosen = 10 WHERE id = 4")
    try:
        fam = "[6,Variable_1,cont,[5,,NULL][5,,NULL][0,Item,Concept][1,chosen,Item][11,,,[2,%3C,,[1,id,item][5,,4]]]]"
        rows = ground(con, problem(fam, constraint("total", f"[2,%3E%3D,,[6,sum,,{WEIGHTED}][5,,1]]")))
    finally:
        con.execute("UPDATE item SET chosen = NULL WHERE id = 4")
    # 2x1 + 3x2 + 4x3 + 5 * 10 >= 1: item 4's term is the constant 50.
    assert part(rows, 1) == [("total", "", 0, None, -49.0, None, None)]
    assert [r[3] for r in part(rows, 2)] == [0, 1, 2]


@pytest.mark.parametrize("where,once", [
    # Each item meets several groups' caps: a sum over the items counts each once.
    ("[11,,,[2,%3C,,[1,weight,item][1,cap,grp]]]", [(0, 1.0), (1, 1.0), (2, 1.0), (3, 1.0)]),
    # Each item's own group, fixed by the item: one row each without a DISTINCT.
    ("[11,,,[2,%3D,,[1,grp,item][0,grp,Grp]]]", [(0, 1.0), (1, 1.0), (2, 1.0), (3, 1.0)]),
    # A binding of items with a group larger than the item's: once per item still.
    ("[11,,,[2,%3E,,[1,cap,grp][5,,4]]]", [(0, 1.0), (1, 1.0), (2, 1.0), (3, 1.0)]),
], ids=["several groups", "its group", "unrelated group"])
def test_a_sum_counts_each_binding_of_its_argument_once(con, where, once):
    text = problem(CHOSEN_BIN, constraint("total", f"[2,%3C%3D,,[6,sum,,[1,chosen,item]{where}][5,,2]]"),
                   f"[6,maximize,,[6,sum,,[1,chosen,item]{where}]]")
    rows = ground(con, text)
    assert [(r[3], r[6]) for r in part(rows, 2)] == once
    assert [(r[3], r[6]) for r in part(rows, 3) if r[3] is not None] == once


def test_composite_and_text_keys_and_strict_comparisons(con):
    fam = "[6,Flow,int,[5,,0][5,,9][0,Lane,Concept][1,flow,Lane]]"
    refs = "[12,,,[0,lane,Lane]]"
    rows = ground(con, problem(fam, constraint("lt", "[2,%3C,,[1,flow,lane][5,,3]]", "[5,,lane]"), refs=refs))
    # The composite identity text: parts as text, "\" and "_" escaped, joined by "_"; in key order.
    keys = ["a\\\\_c", "a\\_1_b"]
    assert [r[1] for r in part(rows, 0)] == keys
    # flow < 3 over integers is flow <= 2.
    assert [(r[1], r[5]) for r in part(rows, 1)] == [(k, 2.0) for k in keys]


def composite(*parts):
    return "_".join(p.replace("\\", "\\\\").replace("_", "\\_") for p in parts)


def test_keys_of_several_columns_and_variables_find_their_rows_and_columns(con):
    # One row per (lane, item), flow <= weight, keyed by the composite text of both keys' texts;
    # each coefficient sits on its own lane's column (two lanes share a source), and a refusal
    # names the composite key.
    fam = "[6,Flow,cont,[5,,NULL][5,,NULL][0,Lane,Concept][1,flow,Lane]]"
    refs = "[12,,,[0,lane,Lane][0,item,Item]]"
    cap = constraint("cap", "[2,%3C%3D,,[1,flow,lane][1,weight,item]]", "[5,,lane][5,,item]")
    objective = "[6,minimize,,[6,sum,,[2,%2A,,[1,cost,lane][1,flow,lane]]]]"
    con.execute("INSERT INTO lane VALUES ('a_1', 'c', NULL, NULL)")
    try:
        rows = ground(con, problem(fam, cap, refs=refs))
        found = refusals(ground(con, problem(fam, objectives=objective, refs=refs)))
    finally:
        con.execute("DELETE FROM lane WHERE src = 'a_1' AND dst = 'c'")
    lanes = {r[3]: r[1] for r in part(rows, 0)}
    assert sorted(lanes.values()) == sorted(composite(*lane) for lane in [("a_1", "b"), ("a_1", "c"), ("a\\", "c")])
    weights = {1: 2.0, 2: 3.0, 3: 4.0, 4: 5.0}
    instances = part(rows, 1)
    assert [(r[1], r[5]) for r in instances] == sorted(
        (composite(lane, str(i)), w) for lane in lanes.values() for i, w in weights.items())
    row_key = {r[2]: r[1] for r in instances}
    assert sorted((row_key[r[2]], lanes[r[3]], r[6]) for r in part(rows, 2)) == sorted(
        (composite(lane, str(i)), lane, 1.0) for lane in lanes.values() for i in weights)
    assert found == ["the objective's coefficient is NULL or NaN for key " + composite("a_1", "c")]


def test_special_ordered_sets_are_markers_in_key_order(con):
    text = problem(CHOSEN_BIN, constraint("one", "[6,sos1,,[1,chosen,item]]") +
                   constraint("two", "[6,sos2,,[1,chosen,item]]"))
    rows = ground(con, text)
    assert part(rows, 4) == [("one", "sos1", 0, j, None, None, float(j + 1)) for j in range(4)] + \
        [("two", "sos2", 1, j, None, None, float(j + 1)) for j in range(4)]
    assert part(rows, 1) == [] and part(rows, 3) == []


def test_not_equal_and_implies_are_rows_with_markers(con):
    # Data on the left and variables on the right turn round, so a row's bound is the data side.
    text = problem(CHOSEN_BIN, constraint("ne", "[2,%21%3D,,[5,,1][1,chosen,item]]", "[5,,item]") +
                   constraint("imp", "[2,implies,,[2,%3D,,[1,chosen,item][5,,1]][2,%3E%3D,,[5,,0][1,chosen,item]]]",
                              "[5,,item]"))
    rows = ground(con, text)
    assert part(rows, 1) == [("ne", str(k), k - 1, None, 1.0, 1.0, None) for k in (1, 2, 3, 4)] + \
        [("imp", str(k), k + 3, None, None, 0.0, None) for k in (1, 2, 3, 4)]
    # Markers come by row: the != rows, then each implication's row with its indicator column and value.
    assert part(rows, 4) == [("ne", "!=", k, None, None, None, None) for k in range(4)] + \
        [("imp", "implies", k + 4, k, None, None, 1.0) for k in range(4)]


def test_an_empty_problem_grounds_to_no_rows(con):
    assert ground(con, "[18,,,[19,,,][20,,,][21,,,][12,,,]]") == []


@pytest.mark.parametrize("text,message", [
    (problem(CHOSEN_BIN, constraint("sq", "[2,%3C%3D,,[2,%2A,,[1,chosen,item][1,chosen,item]][5,,1]]")),
     "a product of two decision variables is not linear (constraint 'sq' at offset"),
    (problem(CHOSEN_BIN, constraint("mx", "[2,%3C%3D,,[6,max,,[1,chosen,item]][5,,1]]")),
     "max over a decision variable is not linear"),
    (problem(CHOSEN_BIN, constraint("q", "[2,%3C%3D,,[2,/,,[5,,1][1,chosen,item]][5,,1]]")),
     "a quotient by a decision variable is not linear"),
    (problem(CHOSEN_BIN, constraint("like", "[2,like,,[1,chosen,item][5,,1]]")),
     "operator 'like' is not a supported constraint"),
    (problem(CHOSEN_BIN, constraint("imp", "[2,implies,,[2,%3C%3D,,[1,chosen,item][5,,1]][2,%3C%3D,,[1,chosen,item][5,,0]]]")),
     "implies needs a condition x == v"),
    (problem(CHOSEN_BIN.replace(",bin,", ",cont,"), constraint("ne", "[2,%21%3D,,[1,chosen,item][5,,1]]")),
     "!= needs integer variables only"),
    (problem(CHOSEN_BIN, constraint("k", "[2,%3C%3D,,[1,chosen,item][5,,1]]", "[5,,Nope]")),
     "keyed_by names 'Nope', which is no variable of the constraint"),
    (problem(CHOSEN_BIN, constraint("a", "[2,%3C%3D,,[1,chosen,other][5,,1]]")),
     "unknown alias 'other'"),
    (problem(CHOSEN_BIN.replace("[0,Item,", "[0,Thing,").replace(",Item]]", ",Thing]]")),
     "unknown concept 'Thing'"),
    (problem(CHOSEN_BIN.replace("chosen", "picked")), "concept 'Item' has no member 'picked'"),
    (problem(CHOSEN_BIN.replace(",bin,", ",real,")), "unknown variable type 'real'"),
    (problem(CHOSEN_BIN.replace(",bin,", ",cont,"), constraint("s", "[2,%3C,,[1,chosen,item][5,,1]]")),
     "a strict comparison needs integer variables only"),
    (problem(CHOSEN_BIN, constraint("p", "[2,%3C%3D,,[1,chosen,item][5,,%27__VESK_PARAM_cap__%27]]")),
     "query parameter 'cap' needs a value"),
    (problem(CHOSEN_BIN + CHOSEN_BIN), "two families have this name"),
    ("[18,,,[19,,,][20,,,]]", "a problem text is [18,,,variables constraints objectives references]"),
])
def test_refusals_name_the_construct(con, text, message):
    # The refused text grounds to its one refusal row.
    rows = ground(con, text)
    assert len(rows) == 1 and rows[0][0] == 5 and rows[0][2:] == (None,) * 6
    assert rows[0][1].startswith("vesk problem error: ") and message in rows[0][1]


@pytest.mark.parametrize("formula,keys,message", [
    # item 4 has no stock: a NULL coefficient, named with the row's key
    ("[2,%3C%3D,,[2,%2A,,[1,stock,item][1,chosen,item]][5,,1]]", "[5,,item]",
     "constraint 'c''s coefficient is NULL or NaN for key 4"),
    # a constraint without keys names the decision variable's
    ("[2,%3C%3D,,[6,sum,,[2,%2A,,[1,stock,item][1,chosen,item]]][5,,1]]", "",
     "constraint 'c''s coefficient is NULL or NaN for key 4"),
])
def test_null_data_is_refused_when_the_rows_are_read(con, formula, keys, message):
    assert refusals(ground(con, problem(CHOSEN_BIN, constraint("c", formula, keys)))) == [message]


def refusals(rows):
    return [r[1][len("vesk problem error: "):] for r in rows if r[0] == 5]


STOCK_BOUNDED = "[6,Variable_1,cont,[5,,0][1,stock,item][0,Item,Concept][1,chosen,Item]]"


@pytest.fixture
def item2(con):
    """Sets one column of item 2 for one test; the catalog's values come back afterwards."""
    def set_column(column, value):
        con.execute(f"UPDATE item SET {column} = ? WHERE id = 2", [value])
    yield set_column
    con.execute("UPDATE item SET stock = 0, chosen = NULL WHERE id = 2")


BELOW_4 = "[11,,,[2,%3C,,[1,id,item][5,,4]]]"


@pytest.mark.parametrize("column,value,text,expected", [
    # item 4's stock is NULL
    ("stock", 0.0, problem(STOCK_BOUNDED), ["family 'Variable_1''s upper bound is NULL or NaN for key 4"]),
    ("stock", float("nan"), problem(STOCK_BOUNDED.replace("[5,,0][1,stock,item]", "[1,stock,item][5,,NULL]")),
     ["family 'Variable_1''s lower bound is NULL or NaN for key 2"]),
    # an infinite lower bound is refused, an infinite upper bound is no bound (below)
    ("stock", float("inf"), problem(STOCK_BOUNDED.replace("[5,,0][1,stock,item]", "[1,stock,item][5,,NULL]")),
     ["family 'Variable_1''s lower bound is +inf for key 2"]),
    ("stock", float("-inf"), problem(STOCK_BOUNDED.replace("[5,,0][1,stock,item]", "[5,,NULL][1,stock,item]")),
     ["family 'Variable_1''s upper bound is -inf for key 2"]),
    # infinite data as a coefficient, as a right side, in the objective (named by the variable's key)
    ("stock", float("inf"), problem(CHOSEN_BIN, constraint(
        "c", "[2,%3C%3D,,[2,%2A,,[1,stock,item][1,chosen,item]][5,,1]]", "[5,,item]", BELOW_4)),
     ["constraint 'c''s coefficient is infinite for key 2"]),
    ("stock", float("-inf"), problem(CHOSEN_BIN, constraint(
        "c", "[2,%3E%3D,,[1,chosen,item][1,stock,item]]", "[5,,item]", BELOW_4)),
     ["constraint 'c''s coefficient is infinite for key 2"]),
    ("stock", float("inf"), problem(CHOSEN_BIN, objectives=(
        f"[6,maximize,,[6,sum,,[2,%2A,,[1,stock,item][1,chosen,item]]{BELOW_4}]]")),
     ["the objective's coefficient is infinite for key 2"]),
    # the family's member off its instances is data, and infinite
    ("chosen", float("inf"), problem(CHOSEN_BIN[:-1] + "[11,,,[2,%3E,,[1,id,item][5,,2]]]]", constraint(
        "c", "[2,%3E%3D,,[6,sum,,[1,chosen,item][11,,,[2,%3D,,[1,id,item][5,,2]]]][5,,1]]")),
     ["constraint 'c' reads a member that is data here, and it is infinite for key "]),
])
def test_data_refusals_name_the_construct_and_the_key(con, item2, column, value, text, expected):
    item2(column, value)
    assert refusals(ground(con, text)) == expected


def test_an_infinite_upper_bound_is_no_bound(con, item2):
    item2("stock", float("inf"))
    fam = STOCK_BOUNDED[:-1] + BELOW_4 + "]"
    assert [r[4:6] for r in part(ground(con, problem(fam)), 0)] == [(0.0, 1.0), (0.0, float("inf")), (0.0, 2.0)]


@pytest.mark.parametrize("text", [
    problem(CHOSEN_BIN, constraint("sq", "[2,%3C%3D,,[2,%2A,,[1,chosen,item][1,chosen,item]][5,,1]]")),
    problem(STOCK_BOUNDED),
    problem("[6,Flow,int,[5,,0][5,,9][0,Lane,Concept][1,flow,Lane]]",
            constraint("s", "[2,%3C,,[1,flow,lane][5,,2.5]]", "[5,,lane]"), refs="[12,,,[0,lane,Lane]]"),
], ids=["text", "data", "whole numbers"])
def test_a_refusal_leaves_the_readers_transaction_as_it_was(engine_path, text):
    c = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    try:
        c.execute("LOAD '" + engine_path.replace("'", "''") + "'")
        c.execute(CATALOG)
        c.execute("CREATE TABLE kept (x INTEGER)")
        c.execute("BEGIN")
        c.execute("INSERT INTO kept VALUES (1)")
        assert refusals(ground(c, text))
        c.execute("COMMIT")
        assert c.execute("SELECT x FROM kept").fetchall() == [(1,)]
    finally:
        c.close()


def test_solved_values_are_read_from_the_family_solution_table(con):
    con.execute("CREATE TEMP TABLE vesk_sol_variable_1 (sol_index INTEGER, key_id VARCHAR, val DOUBLE)")
    con.execute("CREATE TEMP TABLE vesk_sol_flow (sol_index INTEGER, key_id VARCHAR, val DOUBLE)")
    con.execute(r"INSERT INTO vesk_sol_variable_1 VALUES (0, '1', 1), (0, '2', 0), (1, '1', 0), (1, '2', 1)")
    con.execute(r"INSERT INTO vesk_sol_flow VALUES (0, 'a\_1_b', 7), (0, 'a\\_c', 8)")
    try:
        def read(family, subject, index, sources, projection):
            text = (f"[9,,,[10,,,{projection}[7,v,,[2,vesk_values,,[0,{family.lower()},{family}]{subject}[5,,{index}]]]]"
                    f"[11,,,][12,,,][13,,,{sources}][15,,,]]")
            return sorted(tuple(r) for r in con.execute(f'SELECT * FROM "vesk_query_{text}"').fetchall())

        item = "[0,item,Item]"
        assert read("Variable_1", item, 1, item, "[1,id,item]") == [(1, 0.0), (2, 1.0), (3, None), (4, None)]
        # A member of the variable reads for its entity too; and the composite identity matches its text.
        assert read("Variable_1", "[1,weight,item]", 0, item, "[1,id,item]")[:2] == [(1, 1.0), (2, 0.0)]
        lane = "[0,lane,Lane]"
        assert read("Flow", lane, 0, lane, "[1,src,lane]") == [("a\\", 8.0), ("a_1", 7.0)]
    finally:
        con.execute("DROP TABLE vesk_sol_variable_1")
        con.execute("DROP TABLE vesk_sol_flow")


@pytest.mark.parametrize("formula", [
    "[2,%3C,,[2,%2A,,[5,,1.5][1,flow,lane]][5,,3]]",  # a fractional coefficient
    "[2,%3E,,[1,flow,lane][1,cost,lane]]",  # fractional data on the other side
    "[2,%21%3D,,[1,flow,lane][5,,2.5]]",
])
def test_integer_comparisons_need_whole_numbers(con, formula):
    text = problem("[6,Flow,int,[5,,0][5,,9][0,Lane,Concept][1,flow,Lane]]", constraint("s", formula, "[5,,lane]"),
                   refs="[12,,,[0,lane,Lane]]")
    found = refusals(ground(con, text))
    assert found and all(f.startswith("constraint 's' compares integers (<, > or !=) and needs whole numbers, found ")
                         for f in found)
