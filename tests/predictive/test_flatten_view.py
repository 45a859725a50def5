"""The flatten view of the shop, value for value against a brute-force computation in pandas."""

import datetime as dt
import math
import threading

import pandas as pd
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import ForeignKey, Integer, String
from kelvo_duckdb.reasoners.predictive import predictive_flatten as pf

NAN = float("nan")

ROOT = ["id", "segment", "signup_year", "signup_month", "signup_dow", "cutoff_year", "cutoff_month", "cutoff_dow"]
PARENT = ["region_name"]
ROLLUP = [
    "customer_count",
    "customer_amount_min",
    "customer_amount_max",
    "customer_amount_avg",
    "customer_amount_sum",
    "customer_returned_rate",
]
GRANDCHILD = [
    "customer_order_count",
    "customer_order_price_min",
    "customer_order_price_max",
    "customer_order_price_sum",
    "customer_order_price_avg",
]
AS_OF = [
    "customer_count",
    "customer_amount_sum",
    "customer_amount_min",
    "customer_amount_max",
    "customer_amount_avg",
    "customer_returned_rate",
]


def _windowed(label):
    return [
        f"customer_count_last_{label}",
        f"customer_amount_sum_last_{label}",
        f"customer_amount_avg_last_{label}",
        f"customer_returned_rate_last_{label}",
    ]


MODES = [
    ("depth1", {}, ROOT + PARENT + ROLLUP),
    (
        "shares_0.2",
        {"categorical_topk": 2, "min_category_share": 0.2},
        ROOT + PARENT + ROLLUP + ["customer_status_share_x", "customer_status_share_y"],
    ),
    # the second most frequent status holds a third of the rows: the column is skipped whole
    ("shares_0.5", {"categorical_topk": 2, "min_category_share": 0.5}, ROOT + PARENT + ROLLUP),
    # returned is missing once, amount twice: the budget keeps the better-covered rate alone
    ("budget_1", {"max_columns": 1}, ROOT + PARENT + ["customer_count", "customer_returned_rate"]),
    ("depth2", {"max_depth": 2}, ROOT + PARENT + ROLLUP + GRANDCHILD),
    (
        "cutoff_windows",
        {"cutoff_col": "cutoff", "windows": ["30 days", "7 days"]},
        ROOT + PARENT + AS_OF + _windowed("30days") + _windowed("7days"),
    ),
]


def _present(values):
    return [v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))]


def _stats(values):
    vs = _present(values)
    if not vs:
        return {"min": NAN, "max": NAN, "avg": NAN, "sum": NAN}
    return {"min": min(vs), "max": max(vs), "avg": sum(vs) / len(vs), "sum": sum(vs)}


def _top_shares(values, k, min_share):
    vs = _present(values)
    counts = pd.Series(vs).value_counts()
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], str(kv[0])))[:k]
    kept = [v for v, n in ranked if n / len(vs) >= min_share]
    return kept if len(kept) == k else []


def _date_parts(d):
    if d is None or (isinstance(d, float) and math.isnan(d)):
        return NAN, NAN, NAN
    return d.year, d.month, (d.weekday() + 1) % 7


def _root_row(c, regions):
    row = {"id": c.id, "segment": c.segment}
    for col in ("signup", "cutoff"):
        row[f"{col}_year"], row[f"{col}_month"], row[f"{col}_dow"] = _date_parts(c[col])
    names = regions.loc[regions.id == c.region_id, "name"]
    row["region_name"] = names.iloc[0] if len(names) else None
    return row


def _plain_rollup(mine, numeric, rate, shares):
    row = {"customer_count": len(mine)}
    for col in numeric:
        for stat, value in _stats(list(mine[col])).items():
            row[f"customer_{col}_{stat}"] = value
    for col in rate:
        vs = _present(list(mine[col]))
        row[f"customer_{col}_rate"] = sum(map(int, vs)) / len(vs) if vs else NAN
    for col, values in shares.items():
        vs = _present(list(mine[col]))
        for v in values:
            row[f"customer_{col}_share_{v}"] = vs.count(v) / len(vs) if vs else NAN
    return row


def _grandchild_rollup(mine, items):
    under = items[items.order_id.isin(list(mine.id))]
    prices = _present(list(under.price))
    has_orders = len(mine) > 0
    return {
        "customer_order_count": len(under),
        "customer_order_price_min": min(prices) if prices else NAN,
        "customer_order_price_max": max(prices) if prices else NAN,
        # summed statistics combine over the orders: 0 under orders without prices, missing without orders
        "customer_order_price_sum": sum(prices) if has_orders else NAN,
        "customer_order_price_avg": sum(prices) / len(prices) if prices else NAN,
    }


def _mask(rows, test):
    return pd.Series([test(d) for d in rows.created], index=rows.index, dtype=bool)


def _known_by(mine, cutoff):
    if cutoff is None or (isinstance(cutoff, float) and math.isnan(cutoff)):
        return mine.iloc[0:0]
    timed = mine[mine.created.notna()]
    return timed[_mask(timed, lambda d: d <= cutoff)]


def _as_of_rollup(mine, cutoff, windows):
    known = _known_by(mine, cutoff)
    amounts = _present(list(known.amount))
    trues = [bool(v) for v in _present(list(known.returned))]
    row = {
        "customer_count": len(known),
        "customer_amount_sum": sum(amounts) if amounts else NAN,
        "customer_amount_min": min(amounts) if amounts else NAN,
        "customer_amount_max": max(amounts) if amounts else NAN,
        # an average ignores missing amounts; a rate counts every event
        "customer_amount_avg": sum(amounts) / len(amounts) if amounts else NAN,
        "customer_returned_rate": sum(trues) / len(known) if trues else NAN,
    }
    for days in windows:
        label = f"{days}days"
        start = None if cutoff is None else cutoff - dt.timedelta(days=days)
        inside = known.iloc[0:0] if start is None else known[_mask(known, lambda d: d > start)]
        w = len(inside)
        total = sum(_present(list(inside.amount)))
        returned = sum(bool(v) for v in _present(list(inside.returned)))
        row[f"customer_count_last_{label}"] = w
        row[f"customer_amount_sum_last_{label}"] = total
        row[f"customer_amount_avg_last_{label}"] = total / w if w else NAN
        row[f"customer_returned_rate_last_{label}"] = returned / w if w else NAN
    return row


def _budget(orders, max_columns):
    pool = ["amount", "returned"]
    if max_columns is None or len(pool) <= max_columns:
        return ["amount"], ["returned"]
    coverage = {col: orders[col].notna().mean() for col in pool}
    ranked = sorted(pool, key=lambda col: -coverage[col])[:max_columns]
    return [c for c in ["amount"] if c in ranked], [c for c in ["returned"] if c in ranked]


def brute_force(kwargs, frames):
    customers, orders, items, regions = frames
    numeric, rate = _budget(orders, kwargs.get("max_columns"))
    shares = {}
    if kwargs.get("categorical_topk"):
        values = _top_shares(list(orders.status), kwargs["categorical_topk"], kwargs["min_category_share"])
        if values:
            shares["status"] = values
    rows = []
    for c in customers.itertuples(index=False):
        c = pd.Series(c._asdict())
        mine = orders[orders.customer_id == c.id]
        row = _root_row(c, regions)
        if kwargs.get("cutoff_col"):
            windows = [int(w.split()[0]) for w in kwargs["windows"]]
            cutoff = c.cutoff if isinstance(c.cutoff, dt.date) else None
            row.update(_as_of_rollup(mine, cutoff, windows))
        else:
            row.update(_plain_rollup(mine, numeric, rate, shares))
            if kwargs.get("max_depth") == 2:
                row.update(_grandchild_rollup(mine, items))
        rows.append(row)
    return rows


def _same(a, b):
    missing = lambda v: v is None or (isinstance(v, float) and math.isnan(v)) or v is pd.NA or v is pd.NaT
    if missing(a) or missing(b):
        return missing(a) and missing(b)
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return math.isclose(float(a), float(b), rel_tol=1e-9, abs_tol=1e-12)


# A ratio stays a fraction when the connection divides integers as integers.
@pytest.mark.parametrize("integer_division", [False, True], ids=["float_division", "integer_division"])
@pytest.mark.parametrize("mode, kwargs, columns", MODES, ids=[m[0] for m in MODES])
def test_view_matches_brute_force(shop, shop_frames, mode, kwargs, columns, integer_division):
    m, c = shop
    m.con.execute(f"SET integer_division = {str(integer_division).lower()}")
    assert pf.create_flatten_view(m, c["Customer"], "flat", **kwargs) == "flat"
    got = m.con.execute('SELECT * FROM "flat" ORDER BY id').df()
    assert list(got.columns) == columns
    expected = brute_force(kwargs, shop_frames)
    assert [sorted(r) for r in expected] == [sorted(columns)] * len(expected)
    for row, want in zip(got.to_dict("records"), expected):
        bad = {col: (row[col], want[col]) for col in columns if not _same(row[col], want[col])}
        assert not bad, f"customer {want['id']}: {bad}"


def test_child_rows_without_values_roll_up_to_missing(shop):
    # customer 3's one order holds no amount, flag or status: its statistics are missing, not 0 or NaN
    m, c = shop
    m.con.execute("INSERT INTO orders VALUES (21, 3, NULL, NULL, NULL, NULL)")
    pf.create_flatten_view(m, c["Customer"], "flat", categorical_topk=2, min_category_share=0.2)
    row = m.con.execute(
        'SELECT customer_count, customer_amount_avg, customer_returned_rate, customer_status_share_x, '
        'customer_status_share_y FROM "flat" WHERE id = 3'
    ).fetchone()
    assert row == (1, None, None, None, None)


def test_root_without_links_ends_after_the_from_line(shop):
    m, _ = shop
    m.con.execute("CREATE TABLE lone (k INTEGER, v VARCHAR)")
    lone = m.Concept("Lone", identify_by={"k": Integer}, table_name="lone")
    m.Property(f"{lone} has {String:v}")
    assert pf.build_flatten_sql(m, lone) == 'SELECT "root"."k" AS "k",\n       "root"."v" AS "v"\nFROM "lone" AS "root"\n'


def test_two_threads_flatten_two_roots_of_one_model(shop):
    m, c = shop
    alone = {}
    for name, root in [("flat_customer", c["Customer"]), ("flat_orders", c["Orders"])]:
        pf.create_flatten_view(m, root, name, categorical_topk=2)
        alone[name] = m.con.execute(f'SELECT * FROM "{name}" ORDER BY 1').fetchall()
    errors, barrier = [], threading.Barrier(2)

    def run(name, root):
        try:
            barrier.wait()
            for _ in range(15):
                pf.create_flatten_view(m, root, name, categorical_topk=2)
        except Exception as exc:  # reported below, with the thread's view
            errors.append((name, exc))

    threads = [threading.Thread(target=run, args=(n, r)) for n, r in [("flat_customer", c["Customer"]), ("flat_orders", c["Orders"])]]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for name, rows in alone.items():
        assert m.con.execute(f'SELECT * FROM "{name}" ORDER BY 1').fetchall() == rows


def test_text_spelled_boolean_is_a_rate_not_shares(shop):
    m, c = shop
    m.con.execute("ALTER TABLE orders ADD COLUMN paid VARCHAR")
    m.con.execute("UPDATE orders SET paid = CASE WHEN id % 2 = 0 THEN ' Yes' ELSE 'NO' END")
    m.Property(f"{c['Orders']} paid {String:paid}")
    pf.create_flatten_view(m, c["Customer"], "flat", categorical_topk=2, min_category_share=0.2)
    rows = m.con.execute('SELECT * FROM "flat" ORDER BY id').df()
    assert [n for n in rows.columns if "paid" in n] == ["customer_paid_rate"]
    assert [n for n in rows.columns if "_share_" in n] == ["customer_status_share_x", "customer_status_share_y"]
    # customer 1 has orders 10, 11, 12 and 15: two even ids
    assert rows.customer_paid_rate.iloc[0] == 0.5
    assert [t for _, _, t in pf._rate_agg_properties(m, c["Orders"])] == [None, "yes"]


@pytest.fixture
def logistics(model):
    """Customers, their shipments and the shipments' lines, each line of a product; the tables are
    loaded first and every column declared, the links then mapped onto the key columns."""
    con = model.con
    con.execute("CREATE TABLE customer (cid INTEGER PRIMARY KEY, score DOUBLE)")
    con.execute("CREATE TABLE product (pid INTEGER PRIMARY KEY, weight DOUBLE)")
    con.execute("CREATE TABLE shipment (sid INTEGER PRIMARY KEY, cid INTEGER, distance DOUBLE)")
    con.execute("CREATE TABLE line (lid INTEGER PRIMARY KEY, sid INTEGER, pid INTEGER, qty INTEGER)")
    con.execute("INSERT INTO customer VALUES (1, 0.5), (2, 0.7)")
    con.execute("INSERT INTO product VALUES (10, 1.5), (11, 4.0)")
    con.execute("INSERT INTO shipment VALUES (100, 1, 12.0), (101, 1, 30.0), (102, 2, 8.0)")
    con.execute("INSERT INTO line VALUES (1, 100, 10, 3), (2, 100, 11, 1), (3, 101, 10, 5), (4, 102, 11, 2)")
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    model.Property(f"{customer} scores {kd.Float:score}")
    product = model.Concept("Product", identify_by={"pid": Integer})
    model.Property(f"{product} weighs {kd.Float:weight}")
    shipment = model.Concept("Shipment", identify_by={"sid": Integer})
    model.Property(f"{shipment} has {Integer:cid}")
    model.Property(f"{shipment} travels {kd.Float:distance}")
    line = model.Concept("Line", identify_by={"lid": Integer})
    for column in ("sid", "pid", "qty"):
        model.Property(f"{line} has {Integer:{column}}")
    shipment.customer = model.Property(f"{shipment} for {customer:customer}", mapped_to=ForeignKey("cid"))
    line.shipment = model.Property(f"{line} in {shipment:shipment}", mapped_to=ForeignKey("sid"))
    line.product = model.Property(f"{line} of {product:product}", mapped_to=ForeignKey("pid"))
    return model, customer, shipment


def view_columns(model, root, **kwargs):
    pf.create_flatten_view(model, root, "flat", **kwargs)
    return model.con.execute("SELECT * FROM flat ORDER BY 1").df()


@pytest.mark.parametrize("root, depth, want", [
    # a line's sid is its shipment's key and its pid a product's: neither is a measure of the line
    ("shipment", 1, ["sid", "distance", "customer_score", "shipment_count", "shipment_qty_min", "shipment_qty_max",
                     "shipment_qty_avg", "shipment_qty_sum"]),
    # the shipment's cid is its customer's key, read through the parent's own columns instead
    ("customer", 1, ["cid", "score", "customer_count", "customer_distance_min", "customer_distance_max",
                     "customer_distance_avg", "customer_distance_sum"]),
    # two hops down: each customer's lines, through its shipments
    ("customer", 2, ["cid", "score", "customer_count", "customer_distance_min", "customer_distance_max",
                     "customer_distance_avg", "customer_distance_sum", "customer_shipment_count",
                     "customer_shipment_qty_min", "customer_shipment_qty_max", "customer_shipment_qty_sum",
                     "customer_shipment_qty_avg"]),
])
def test_a_column_that_holds_a_link_is_no_feature(logistics, root, depth, want):
    model, customer, shipment = logistics
    frame = view_columns(model, {"customer": customer, "shipment": shipment}[root], max_depth=depth)
    assert list(frame.columns) == want
    if root == "customer" and depth == 2:
        assert frame[["customer_shipment_count", "customer_shipment_qty_sum"]].values.tolist() == [[3, 9], [1, 2]]
