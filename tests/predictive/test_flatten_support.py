"""The support check's reasons, the schema edges it walks, the refusals of a build and the statements it runs."""

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import Date, Float, Integer, String
from kelvo_duckdb.reasoners.predictive import predictive_flatten as pf

MANY = " has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 schemas."


def _composite_with_bridge(m, c):
    root = m.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    m.Relationship(f"{root} likes {c['Region']:liked}")
    return root, {}


def _self_links(m, c):
    cust = c["Customer"]
    m.Property(f"{cust} referred by {cust:referrer}")
    m.Relationship(f"{cust} refers {cust:referee}", mapped_to=kd.ForeignKey("referee_of")).fk_on_source = False
    return cust, {}


def _targeted_and_child_bridge(m, c):
    tag = m.Concept("Tag", identify_by={"id": Integer})
    m.Relationship(f"{tag} marks {c['Customer']:marked}")
    m.Relationship(f"{c['Orders']} tagged {tag:tags}")
    return c["Customer"], {}


def _composite_child_with_grandchild(m, c):
    m.con.execute("CREATE TABLE line (a INTEGER, b INTEGER, customer_id INTEGER)")
    line = m.Concept("Line", identify_by={"a": Integer, "b": Integer}, table_name="line")
    m.Property(f"{line} for {c['Customer']:buyer}")
    note = m.Concept("Note", identify_by={"id": Integer})
    m.Property(f"{note} on {line:line}")
    return c["Customer"], {"max_depth": 2}


def _grandchild_cycles(m, c):
    orders = c["Orders"]
    m.Relationship(f"{orders} follows {orders:successor}", mapped_to=kd.ForeignKey("prev_id")).fk_on_source = False
    m.Property(f"{c['Customer']} favours {orders:favourite}")
    tag = m.Concept("Tag", identify_by={"id": Integer})
    m.Relationship(f"{c['Item']} tagged {tag:tags}")
    return c["Customer"], {"max_depth": 2}


def _cutoff_problems(m, c):
    m.Property(f"{c['Orders']} shipped {Date:shipped}")
    log = m.Concept("Log", identify_by={"id": Integer})
    m.Property(f"{log} about {c['Customer']:subject}")
    visit = m.Concept("Visit", identify_by={"id": Integer})
    m.Property(f"{visit} by {c['Customer']:visitor}")
    m.Property(f"{visit} seen {Date:seen}")
    kwargs = {"cutoff_col": "segment", "child_time_cols": {"Visit": "nowhere"}}
    return c["Customer"], kwargs


CASES = [
    ("composite_key_with_bridge", _composite_with_bridge, [
        "Pair has a composite primary key (['a', 'b']) -- flattening only supports a single-column PK.",
        "Pair itself" + MANY,
    ]),
    ("self_links_both_sides", _self_links, [
        "Customer.referrer is a self-referential FK (parent side).",
        "Customer.referee is a self-referential FK (child side).",
    ]),
    ("targeted_by_bridge_and_child_bridge", _targeted_and_child_bridge, [
        "Customer is the target of a many-to-many (JoinTable) relationship declared on another concept -- "
        "flattening only supports 1:N/N:1 schemas.",
        "Orders (a child of Customer via customer)" + MANY,
    ]),
    ("R7_composite_child", _composite_child_with_grandchild, [
        "Line (a child of Customer via buyer) has a composite primary key -- depth-2 rollup requires a "
        "single-column PK on the child.",
    ]),
    # grandchild edges come as the child's child edges do: other concepts' declarations first
    ("R8_R9_R10", _grandchild_cycles, [
        "Orders.favourite (a grandchild edge of Customer via customer) points back to Customer itself -- a "
        "depth-2 rollup cycle back to root is not supported.",
        "Item (a grandchild of Customer via customer.order)" + MANY,
        "Orders.successor is a self-referential FK (grandchild side, via Customer.customer).",
    ]),
    ("C1_C2_C3_R11", _cutoff_problems, [
        "cutoff_col='segment' is not a Date/DateTime property on Customer.",
        "Orders (a child via customer) has 2 Date/DateTime columns ['created', 'shipped'] -- ambiguous for "
        "cutoff-aware rollup; pass child_time_cols={'Orders': '<name>'} to disambiguate.",
        "Log (a child via subject) has no Date/DateTime column for cutoff-aware rollup -- pass "
        "child_time_cols={...} to name one, or omit cutoff_col.",
        "child_time_cols override 'nowhere' for Visit is not a Date/DateTime property on that concept.",
    ]),
]


@pytest.mark.parametrize("build, reasons", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_schema_reasons_in_step_order(shop, build, reasons):
    m, c = shop
    root, kwargs = build(m, c)
    assert pf.check_flatten_supported(m, root, **kwargs) == reasons
    with pytest.raises(pf.FlattenError) as err:
        pf.build_flatten_sql(m, root, **kwargs)
    assert str(err.value) == "; ".join(reasons)


INJECTION = "1 day'); DROP TABLE customer; --"
W1 = "windows entry {!r} could not be parsed as a duration (e.g. '30 days')."
W2 = "windows entry {!r} must be a positive duration (e.g. '30 days') -- zero or negative durations are not supported."


@pytest.mark.parametrize(
    "windows, cutoff, reasons",
    [
        (["30 days"], "cutoff", []),
        (["0 days"], "cutoff", [W2.format("0 days")]),
        (["-1 day"], "cutoff", [W2.format("-1 day")]),
        (["abc"], "cutoff", [W1.format("abc")]),
        ([INJECTION], "cutoff", [W1.format(INJECTION)]),
        (
            ["30 days", "30days"],
            "cutoff",
            [
                "windows entries '30 days' and '30days' both give the label '30days' -- windows must differ in "
                "their letters or digits."
            ],
        ),
        (
            ["30 days", "abc"],
            None,
            [
                "windows requires cutoff_col to also be set -- a lookback window is measured from the cutoff, and "
                "has no effect without one.",
                W1.format("abc"),
            ],
        ),
        ([], None, []),
    ],
)
def test_window_reasons(shop, windows, cutoff, reasons):
    m, c = shop
    assert pf.check_flatten_supported(m, c["Customer"], cutoff_col=cutoff, windows=windows) == reasons


def test_refused_build_creates_no_view_and_leaves_the_tables(shop):
    m, c = shop
    before = m.con.execute("SELECT * FROM customer ORDER BY id").fetchall()
    with pytest.raises(pf.FlattenError, match="could not be parsed"):
        pf.create_flatten_view(m, c["Customer"], "refused", cutoff_col="cutoff", windows=[INJECTION])
    assert m.con.execute("SELECT * FROM customer ORDER BY id").fetchall() == before
    views = m.con.execute("SELECT view_name FROM duckdb_views() WHERE NOT internal").fetchall()
    assert ("refused",) not in views
    assert pf.FlattenError.__bases__ == (Exception,)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"max_depth": 0}, "only supports max_depth=1"),
        ({"max_depth": 3, "windows": ["abc"]}, "only supports max_depth=1"),
        ({"max_depth": 2, "cutoff_col": ""}, "does not yet support max_depth=2 together with cutoff_col"),
    ],
)
def test_unsupported_depths_raise_before_anything(shop, recorded_shop, kwargs, text):
    m, c = shop
    with pytest.raises(NotImplementedError, match=text):
        pf.check_flatten_supported(m, c["Customer"], **kwargs)
    assert recorded_shop == []


@pytest.fixture
def recorded_shop(shop):
    from standins import RecordingCon

    m, _ = shop
    proxy = m.con
    rec = RecordingCon(proxy)
    m.con = rec
    yield rec.statements
    m.con = proxy


def _named(edges):
    return [(e[0]._concept_name, e[1], e[2]) for e in edges]


def test_edges_from_both_declaring_sides(shop):
    m, c = shop
    cust, orders = c["Customer"], c["Orders"]
    # declared on Customer, column on Orders: a child of Customer, Customer a parent of Orders
    rel = m.Relationship(f"{cust} keeps {orders:kept}", mapped_to=kd.ForeignKey("keeper_id"))
    assert _named(pf._child_edges(m, cust)) == [("Orders", "customer_id", "customer"), ("Orders", "keeper_id", "kept")]
    assert _named(pf._parent_edges(m, orders)) == [("Customer", "customer_id", "customer"), ("Customer", "keeper_id", "kept")]
    rel.fk_on_source = True
    assert ("Orders", "keeper_id", "kept") in _named(pf._parent_edges(m, cust))
    assert ("Customer", "keeper_id", "kept") in _named(pf._child_edges(m, orders))
    # a bridge makes no edge on either side
    m.Relationship(f"{cust} watches {orders:watched}")
    assert all(e[2] != "watched" for e in pf._child_edges(m, cust) + pf._parent_edges(m, orders))
    assert pf._has_many_to_many(cust) and pf._targeted_by_many_to_many(m, orders)
    assert not pf._has_many_to_many(orders)


def test_dedupe_keeps_first_object_then_suffixes():
    a, b, cc = object(), object(), object()
    p1, p2, p3 = object(), object(), object()
    raw = [(a, "x", "owner", p1), (a, "x", "owner", p1), (b, "y", "owner", p2), (cc, "z", "owner_2", p3), (cc, "w", "owner", p3)]
    # the suffixed name owner_2 never enters the counts: the declared owner_2 keeps its name too
    assert pf._dedupe_edges(raw) == [(a, "x", "owner"), (b, "y", "owner_2"), (cc, "z", "owner_2")]


@pytest.mark.parametrize("prefix", ["TabICLPredictions_", "GNNPredictions_", "TabICLExplainFeature_", "TabICLExplainContext_"])
def test_companion_concepts_are_never_edges(shop, prefix):
    m, c = shop
    cust = c["Customer"]
    companion = m.Concept(prefix + "Customer", identify_by={"id": Integer})
    m.Property(f"{companion} for {cust:customer}")
    m.Property(f"{companion} scores {Float:score}")
    m.Property(f"{cust} explained by {companion:explanation}")
    assert pf._is_prediction_companion_concept(companion)
    assert all(e[0] is not companion for e in pf._child_edges(m, cust) + pf._parent_edges(m, cust))
    assert pf._PREDICTION_COMPANION_PREFIXES == ("GNNPredictions_", "TabICLPredictions_")
    assert pf._EXPLANATION_COMPANION_PREFIXES == ("TabICLExplainFeature_", "TabICLExplainContext_")
    # a bridge a companion declares still counts against the root
    m.Relationship(f"{companion} cites {cust:cited}")
    assert pf._targeted_by_many_to_many(m, cust)


def test_mirrored_predictions_are_not_root_features(shop):
    m, c = shop
    cust = c["Customer"]
    for name in ("predictions_probs", "predictions_predicted_labels", "predictions_predicted_value"):
        m.Property(f"{cust} has {Float:{name}}")
    m.Property(f"{cust} has {Float:score}")
    names = [n for n, _ in pf._own_scalar_properties(cust)]
    assert "score" in names and not any(n.startswith("predictions_") for n in names)


@pytest.mark.parametrize(
    "option, value",
    [
        ("categorical_topk", 0),
        ("categorical_topk", True),
        ("categorical_topk", 2.0),
        ("categorical_topk", "3; DROP TABLE item"),
        ("max_columns", -1),
        ("max_columns", False),
        ("max_columns", 1.5),
        ("min_category_share", 1.5),
        ("min_category_share", -0.1),
        ("min_category_share", "0.2"),
    ],
)
def test_options_spliced_into_sql_are_refused_first(shop, recorded_shop, option, value):
    m, c = shop
    with pytest.raises(ValueError) as err:
        pf.create_flatten_view(m, c["Customer"], "v", **{option: value})
    assert option in str(err.value) and repr(value) in str(err.value)
    assert recorded_shop == []


@pytest.mark.parametrize("column", ["customer_count", "Customer_Count"])
def test_output_name_clash_is_refused_before_the_view(shop, recorded_shop, column):
    m, c = shop
    m.Property(f"{c['Customer']} has {Integer:extra}", column_name=column)
    with pytest.raises(ValueError) as err:
        pf.create_flatten_view(m, c["Customer"], "v")
    assert str(err.value) == (
        f"flattened column 'customer_count' is produced twice: column '{column}' of Customer and the rollup "
        "of child 'customer'"
    )
    assert not any(s.startswith("CREATE") for s in recorded_shop)


def test_cutoff_child_time_resolution(shop):
    m, c = shop
    assert pf._resolve_child_time_column(c["Orders"], None) == "created"
    assert pf._resolve_child_time_column(c["Item"], None) is None
    m.Property(f"{c['Orders']} shipped {Date:shipped}")
    assert pf._child_time_column_reason(c["Orders"], "customer", {"Orders": "shipped"}) is None
    assert pf._resolve_child_time_column(c["Orders"], {"Orders": "shipped"}) == "shipped"
    with pytest.raises(KeyError):
        pf._resolve_child_time_column(c["Orders"], {"Orders": "nowhere"})


@pytest.mark.parametrize("window, label", [("30 days", "30days"), ("1 day 12:30:00", "1day123000"), ("", ""), ("2 jährig", "2jährig")])
def test_window_label_keeps_letters_and_digits(window, label):
    assert pf._window_label(window) == label


def test_window_probe_is_one_literal_statement(shop, recorded_shop):
    m, c = shop
    assert pf._window_duration_reason(m, INJECTION) == W1.format(INJECTION)
    assert pf._window_duration_reason(m, "2 hours") is None
    assert recorded_shop == [
        "SELECT w IS NOT NULL, w > INTERVAL '0 seconds' FROM (SELECT TRY_CAST('1 day''); DROP TABLE customer; --' "
        "AS INTERVAL) AS w)",
        "SELECT w IS NOT NULL, w > INTERVAL '0 seconds' FROM (SELECT TRY_CAST('2 hours' AS INTERVAL) AS w)",
    ]


@pytest.mark.parametrize(
    "kwargs, tables",
    [
        ({"categorical_topk": 2}, ["customer", "region", "orders"]),
        ({"max_depth": 2}, ["customer", "region", "orders", "item"]),
    ],
)
def test_a_build_reads_the_types_of_all_its_tables_in_one_statement(shop, recorded_shop, kwargs, tables):
    m, c = shop
    pf.build_flatten_sql(m, c["Customer"], **kwargs)
    describes = [s for s in recorded_shop if "DESCRIBE" in s]
    assert len(describes) == 1
    assert sorted(t for t in tables if f'(DESCRIBE "{t}")' in describes[0]) == sorted(tables)
