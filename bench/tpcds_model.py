"""TPC-DS as a model: the 24 tables of DuckDB's TPC-DS generator adopted as concepts, and the
queries the modelling language says written in it, shared by the correctness test and the
benchmark (`bench/tpcds.py`)."""
import datetime
import types

import kelvo_duckdb as kd
from kelvo_duckdb import Date, Float, ForeignKey, Integer, String
from kelvo_duckdb.query import QueryColumnReference
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import datetime as dt
from kelvo_duckdb.std import math as kmath
from kelvo_duckdb.std import strings

from packaged_extensions import load_packaged_extension

# Each table's concept name and identity columns: a column naming another table's row is that
# concept (`ss_item_sk` names an item), any other is an integer.
IDENTITIES = {
    "date_dim": ("DateDim", ["d_date_sk"]),
    "time_dim": ("TimeDim", ["t_time_sk"]),
    "income_band": ("IncomeBand", ["ib_income_band_sk"]),
    "customer_address": ("CustomerAddress", ["ca_address_sk"]),
    "customer_demographics": ("CustomerDemographics", ["cd_demo_sk"]),
    "household_demographics": ("HouseholdDemographics", ["hd_demo_sk"]),
    "reason": ("Reason", ["r_reason_sk"]),
    "ship_mode": ("ShipMode", ["sm_ship_mode_sk"]),
    "warehouse": ("Warehouse", ["w_warehouse_sk"]),
    "item": ("Item", ["i_item_sk"]),
    "store": ("Store", ["s_store_sk"]),
    "call_center": ("CallCenter", ["cc_call_center_sk"]),
    "catalog_page": ("CatalogPage", ["cp_catalog_page_sk"]),
    "web_site": ("WebSite", ["web_site_sk"]),
    "web_page": ("WebPage", ["wp_web_page_sk"]),
    "promotion": ("Promotion", ["p_promo_sk"]),
    "customer": ("Customer", ["c_customer_sk"]),
    # A fact's line is identified by the item it sells and its ticket or order.
    "store_sales": ("StoreSales", ["ss_item_sk", "ss_ticket_number"]),
    "store_returns": ("StoreReturns", ["sr_item_sk", "sr_ticket_number"]),
    "catalog_sales": ("CatalogSales", ["cs_item_sk", "cs_order_number"]),
    "catalog_returns": ("CatalogReturns", ["cr_item_sk", "cr_order_number"]),
    "web_sales": ("WebSales", ["ws_item_sk", "ws_order_number"]),
    "web_returns": ("WebReturns", ["wr_item_sk", "wr_order_number"]),
    "inventory": ("Inventory", ["inv_date_sk", "inv_item_sk", "inv_warehouse_sk"]),
}
TABLES = tuple(IDENTITIES)

# The columns that name a row of another table, by the table they name. Each is the property of
# its column's name without the `_sk` (`ss_sold_date_sk` is `ss.ss_sold_date`), or, where it is
# part of the identity, the identity column itself (`ss.ss_item_sk`).
REFERENCES = {
    "date_dim": ["ss_sold_date_sk", "sr_returned_date_sk", "cs_sold_date_sk", "cs_ship_date_sk",
                 "cr_returned_date_sk", "ws_sold_date_sk", "ws_ship_date_sk", "wr_returned_date_sk",
                 "inv_date_sk", "c_first_shipto_date_sk", "c_first_sales_date_sk", "s_closed_date_sk",
                 "cc_closed_date_sk", "cc_open_date_sk", "cp_start_date_sk", "cp_end_date_sk",
                 "p_start_date_sk", "p_end_date_sk", "wp_creation_date_sk", "wp_access_date_sk",
                 "web_open_date_sk", "web_close_date_sk"],
    "time_dim": ["ss_sold_time_sk", "sr_return_time_sk", "cs_sold_time_sk", "cr_returned_time_sk",
                 "ws_sold_time_sk", "wr_returned_time_sk"],
    "item": ["ss_item_sk", "sr_item_sk", "cs_item_sk", "cr_item_sk", "ws_item_sk", "wr_item_sk", "inv_item_sk",
             "p_item_sk"],
    "customer": ["ss_customer_sk", "sr_customer_sk", "cs_bill_customer_sk", "cs_ship_customer_sk",
                 "cr_refunded_customer_sk", "cr_returning_customer_sk", "ws_bill_customer_sk",
                 "ws_ship_customer_sk", "wr_refunded_customer_sk", "wr_returning_customer_sk", "wp_customer_sk"],
    "customer_demographics": ["ss_cdemo_sk", "sr_cdemo_sk", "cs_bill_cdemo_sk", "cs_ship_cdemo_sk",
                              "cr_refunded_cdemo_sk", "cr_returning_cdemo_sk", "ws_bill_cdemo_sk",
                              "ws_ship_cdemo_sk", "wr_refunded_cdemo_sk", "wr_returning_cdemo_sk",
                              "c_current_cdemo_sk"],
    "household_demographics": ["ss_hdemo_sk", "sr_hdemo_sk", "cs_bill_hdemo_sk", "cs_ship_hdemo_sk",
                               "cr_refunded_hdemo_sk", "cr_returning_hdemo_sk", "ws_bill_hdemo_sk",
                               "ws_ship_hdemo_sk", "wr_refunded_hdemo_sk", "wr_returning_hdemo_sk",
                               "c_current_hdemo_sk"],
    "customer_address": ["ss_addr_sk", "sr_addr_sk", "cs_bill_addr_sk", "cs_ship_addr_sk", "cr_refunded_addr_sk",
                         "cr_returning_addr_sk", "ws_bill_addr_sk", "ws_ship_addr_sk", "wr_refunded_addr_sk",
                         "wr_returning_addr_sk", "c_current_addr_sk"],
    "store": ["ss_store_sk", "sr_store_sk"],
    "promotion": ["ss_promo_sk", "cs_promo_sk", "ws_promo_sk"],
    "reason": ["sr_reason_sk", "cr_reason_sk", "wr_reason_sk"],
    "call_center": ["cs_call_center_sk", "cr_call_center_sk"],
    "catalog_page": ["cs_catalog_page_sk", "cr_catalog_page_sk"],
    "ship_mode": ["cs_ship_mode_sk", "cr_ship_mode_sk", "ws_ship_mode_sk"],
    "warehouse": ["cs_warehouse_sk", "cr_warehouse_sk", "ws_warehouse_sk", "inv_warehouse_sk"],
    "web_page": ["ws_web_page_sk", "wr_web_page_sk"],
    "web_site": ["ws_web_site_sk"],
    "income_band": ["hd_income_band_sk"],
}
TARGET = {column: table for table, columns in REFERENCES.items() for column in columns}


def kind_of(duckdb_type):
    if duckdb_type.startswith("DECIMAL") or duckdb_type in ("DOUBLE", "FLOAT"):
        return Float
    if duckdb_type in ("BIGINT", "INTEGER"):
        return Integer
    if duckdb_type == "DATE":
        return Date
    return String


def declare(model):
    """The tables, already in the model's database, as concepts; returns them by concept name."""
    raw = model.con._con
    concepts = {}
    for table, (name, identity) in IDENTITIES.items():
        types_of = dict(raw.execute(
            "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ? "
            "ORDER BY ordinal_position", [table]).fetchall())
        # A table declared after the one it names: an identity column naming a later table is an
        # integer (no such case in this schema's order above).
        concepts[table] = model.Concept(name, table_name=table, identify_by={
            column: concepts.get(TARGET.get(column), Integer) for column in identity})
    for table, (name, identity) in IDENTITIES.items():
        concept = concepts[table]
        columns = raw.execute(
            "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ? "
            "ORDER BY ordinal_position", [table]).fetchall()
        for column, duckdb_type in columns:
            if column in identity:
                continue
            if column in TARGET:
                target = concepts[TARGET[column]]
                model.Property(f"{concept} has {target:{column[:-3]}}", mapped_to=ForeignKey(column))
            else:
                model.Property(f"{concept} has {kind_of(duckdb_type):{column}}")
    return types.SimpleNamespace(model=model, **{name: concepts[table] for table, (name, _) in IDENTITIES.items()})


def tpcds_model(sf=0.01, name="tpcds", fill=None, db_path=None):
    """A model over TPC-DS data at scale factor `sf`. `fill(raw_connection)` puts the tables in
    place; by default DuckDB's generator writes them. `db_path` opens a database file instead of an
    in-memory one."""
    model = kd.Model(name, db_path=db_path) if db_path else kd.Model(name)
    raw = model.con._con
    load_packaged_extension(raw, "tpcds")
    if fill is None:
        raw.execute(f"CALL dsdgen(sf={sf})")
    else:
        fill(raw)
    return declare(model)


def day(text):
    return datetime.date.fromisoformat(text)


# The queries, each written as a user of the language would write the official text. Every one
# takes the declared concepts and returns a new query whose columns are the official text's, in
# its order.

def first(n, *keys):
    """The first n rows in the keys' order, as the official texts' ORDER BY ... LIMIT n: a key not
    wrapped in desc(...) ascends (top(...) and limit(...) take a bare key as descending)."""
    return agg.limit(n, *(key if isinstance(key, agg.SortKey) else agg.asc(key) for key in keys))


def unknown_first(value, lowest=""):
    """A sort key putting unknown values first (the official NULLS FIRST): the language sorts them
    last, so they are read as a value below every other."""
    return kmath.coalesce(value, lowest)


def case(*arms):
    """A value per row: the first arm (condition, value) that holds, else the last argument."""
    *pairs, otherwise = arms
    chain = None
    for condition, value in pairs:
        arm = kd.where(condition).select(value)
        chain = arm if chain is None else chain | arm
    return chain | otherwise


def q3(t):
    d, ss, i = t.DateDim.ref("dt"), t.StoreSales.ref("ss"), t.Item.ref("i")
    sum_agg = agg.sum(ss.ss_ext_sales_price)
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_item_sk == i, i.i_manufact_id == 128, d.d_moy == 11,
        first(100, d.d_year, agg.desc(sum_agg), i.i_brand_id),
    ).select(d.d_year, i.i_brand_id.alias("brand_id"), i.i_brand.alias("brand"), sum_agg.alias("sum_agg"))


def q7(t):
    ss, cd, d, i, p = (t.StoreSales.ref("ss"), t.CustomerDemographics.ref("cd"), t.DateDim.ref("d"), t.Item.ref("i"),
                       t.Promotion.ref("p"))
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_item_sk == i, ss.ss_cdemo == cd, ss.ss_promo == p, cd.cd_gender == "M",
        cd.cd_marital_status == "S", cd.cd_education_status == "College",
        (p.p_channel_email == "N") | (p.p_channel_event == "N"), d.d_year == 2000, first(100, i.i_item_id),
    ).select(i.i_item_id, agg.avg(ss.ss_quantity).alias("agg1"), agg.avg(ss.ss_list_price).alias("agg2"),
             agg.avg(ss.ss_coupon_amt).alias("agg3"), agg.avg(ss.ss_sales_price).alias("agg4"))


def revenue_share(t, fact, item_of, sold_date, price, limited, unknown_first_too=False):
    """q12, q20 and q98: each item's revenue and its share of its class's revenue."""
    i, d = t.Item.ref("i"), t.DateDim.ref("d")
    revenue = agg.sum(price)
    ratio = revenue * 100.0 / agg.sum_over(revenue).per(i.i_class)
    order = (i.i_category, i.i_class, i.i_item_id, i.i_item_desc, ratio)
    if unknown_first_too:
        order = tuple(unknown_first(key, -1) if key is ratio else unknown_first(key) for key in order)
    return t.model.where(
        item_of == i, i.i_category.isin(["Sports", "Books", "Home"]), sold_date == d,
        d.d_date >= day("1999-02-22"), d.d_date <= day("1999-03-24"),
        first(100, *order) if limited else agg.order_by(*order),
    ).select(i.i_item_id, i.i_item_desc, i.i_category, i.i_class, i.i_current_price, revenue.alias("itemrevenue"),
             ratio.alias("revenueratio"))


def q12(t):
    ws = t.WebSales.ref("ws")
    return revenue_share(t, ws, ws.ws_item_sk, ws.ws_sold_date, ws.ws_ext_sales_price, True)


def q20(t):
    cs = t.CatalogSales.ref("cs")
    return revenue_share(t, cs, cs.cs_item_sk, cs.cs_sold_date, cs.cs_ext_sales_price, True, True)


def q98(t):
    ss = t.StoreSales.ref("ss")
    return revenue_share(t, ss, ss.ss_item_sk, ss.ss_sold_date, ss.ss_ext_sales_price, False, True)


def q15(t):
    cs, c, ca, d = t.CatalogSales.ref("cs"), t.Customer.ref("c"), t.CustomerAddress.ref("ca"), t.DateDim.ref("d")
    zips = ["85669", "86197", "88274", "83405", "86475", "85392", "85460", "80348", "81792"]
    return t.model.where(
        cs.cs_bill_customer == c, c.c_current_addr == ca,
        strings.substring(ca.ca_zip, 1, 5).isin(zips) | ca.ca_state.isin(["CA", "WA", "GA"]) | (cs.cs_sales_price > 500),
        cs.cs_sold_date == d, d.d_qoy == 2, d.d_year == 2001, first(100, unknown_first(ca.ca_zip)),
    ).select(ca.ca_zip, agg.sum(cs.cs_sales_price))


def q19(t):
    d, ss, i, c, ca, s = (t.DateDim.ref("d"), t.StoreSales.ref("ss"), t.Item.ref("i"), t.Customer.ref("c"),
                          t.CustomerAddress.ref("ca"), t.Store.ref("s"))
    ext_price = agg.sum(ss.ss_ext_sales_price)
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_item_sk == i, i.i_manager_id == 8, d.d_moy == 11, d.d_year == 1998,
        ss.ss_customer == c, c.c_current_addr == ca, strings.substring(ca.ca_zip, 1, 5) != strings.substring(s.s_zip, 1, 5),
        ss.ss_store == s,
        first(100, agg.desc(ext_price), i.i_brand, i.i_brand_id, i.i_manufact_id, i.i_manufact),
    ).select(i.i_brand_id.alias("brand_id"), i.i_brand.alias("brand"), i.i_manufact_id, i.i_manufact,
             ext_price.alias("ext_price"))


def q26(t):
    cs, cd, d, i, p = (t.CatalogSales.ref("cs"), t.CustomerDemographics.ref("cd"), t.DateDim.ref("d"), t.Item.ref("i"),
                       t.Promotion.ref("p"))
    return t.model.where(
        cs.cs_sold_date == d, cs.cs_item_sk == i, cs.cs_bill_cdemo == cd, cs.cs_promo == p, cd.cd_gender == "M",
        cd.cd_marital_status == "S", cd.cd_education_status == "College",
        (p.p_channel_email == "N") | (p.p_channel_event == "N"), d.d_year == 2000, first(100, i.i_item_id),
    ).select(i.i_item_id, agg.avg(cs.cs_quantity).alias("agg1"), agg.avg(cs.cs_list_price).alias("agg2"),
             agg.avg(cs.cs_coupon_amt).alias("agg3"), agg.avg(cs.cs_sales_price).alias("agg4"))


def q42(t):
    d, ss, i = t.DateDim.ref("dt"), t.StoreSales.ref("ss"), t.Item.ref("i")
    total = agg.sum(ss.ss_ext_sales_price)
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_item_sk == i, i.i_manager_id == 1, d.d_moy == 11, d.d_year == 2000,
        first(100, agg.desc(total), d.d_year, i.i_category_id, i.i_category),
    ).select(d.d_year, i.i_category_id, i.i_category, total)


def q43(t):
    d, ss, s = t.DateDim.ref("d"), t.StoreSales.ref("ss"), t.Store.ref("s")
    days = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"]
    sales = [agg.sum(ss.ss_sales_price).where(d.d_day_name == name).alias(f"{name[:3].lower()}_sales") for name in days]
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_store == s, s.s_gmt_offset == -5, d.d_year == 2000,
        first(100, s.s_store_name, s.s_store_id, *sales),
    ).select(s.s_store_name, s.s_store_id, *sales)


def q52(t):
    d, ss, i = t.DateDim.ref("dt"), t.StoreSales.ref("ss"), t.Item.ref("i")
    ext_price = agg.sum(ss.ss_ext_sales_price)
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_item_sk == i, i.i_manager_id == 1, d.d_moy == 11, d.d_year == 2000,
        first(100, d.d_year, agg.desc(ext_price), i.i_brand_id),
    ).select(d.d_year, i.i_brand_id.alias("brand_id"), i.i_brand.alias("brand"), ext_price.alias("ext_price"))


def q55(t):
    d, ss, i = t.DateDim.ref("d"), t.StoreSales.ref("ss"), t.Item.ref("i")
    ext_price = agg.sum(ss.ss_ext_sales_price)
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_item_sk == i, i.i_manager_id == 28, d.d_moy == 11, d.d_year == 1999,
        first(100, agg.desc(ext_price), i.i_brand_id),
    ).select(i.i_brand_id.alias("brand_id"), i.i_brand.alias("brand"), ext_price.alias("ext_price"))


def q96(t):
    ss, hd, td, s = t.StoreSales.ref("ss"), t.HouseholdDemographics.ref("hd"), t.TimeDim.ref("td"), t.Store.ref("s")
    return t.model.where(
        ss.ss_sold_time == td, ss.ss_hdemo == hd, ss.ss_store == s, td.t_hour == 20, td.t_minute >= 30,
        hd.hd_dep_count == 7, s.s_store_name == "ese",
    ).select(agg.count(ss).alias("count_star()"))


def shipping_lag(t, fact, ship_date, sold_date, warehouse, ship_mode, by, by_value):
    """q62 and q99: shipped orders counted by the days between sale and shipping."""
    w, sm, d = t.Warehouse.ref("w"), t.ShipMode.ref("sm"), t.DateDim.ref("d")
    lag = ship_date.d_date_sk - sold_date.d_date_sk
    w_substr = strings.substring(w.w_warehouse_name, 1, 20)
    buckets = [agg.count(fact).where(lag <= 30).alias("30 days"),
               agg.count(fact).where(lag > 30, lag <= 60).alias("31-60 days"),
               agg.count(fact).where(lag > 60, lag <= 90).alias("61-90 days"),
               agg.count(fact).where(lag > 90, lag <= 120).alias("91-120 days"),
               agg.count(fact).where(lag > 120).alias(">120 days")]
    return t.model.where(
        d.d_month_seq >= 1200, d.d_month_seq <= 1200 + 11, ship_date == d, warehouse == w, ship_mode == sm, by,
        first(100, unknown_first(w_substr), unknown_first(sm.sm_type), unknown_first(by_value)),
    ).select(w_substr.alias("w_substr"), sm.sm_type, by_value, *buckets)


def q62(t):
    ws, web = t.WebSales.ref("ws"), t.WebSite.ref("web")
    return shipping_lag(t, ws, ws.ws_ship_date, ws.ws_sold_date, ws.ws_warehouse, ws.ws_ship_mode,
                        ws.ws_web_site == web, web.web_name)


def q99(t):
    cs, cc = t.CatalogSales.ref("cs"), t.CallCenter.ref("cc")
    return shipping_lag(t, cs, cs.cs_ship_date, cs.cs_sold_date, cs.cs_warehouse, cs.cs_ship_mode,
                        cs.cs_call_center == cc, strings.lower(cc.cc_name).alias("cc_name_lower"))


def q6(t):
    a, c, s, d, i, j = (t.CustomerAddress.ref("a"), t.Customer.ref("c"), t.StoreSales.ref("s"), t.DateDim.ref("d"),
                        t.Item.ref("i"), t.Item.ref("j"))
    d2 = t.DateDim.ref("d2")
    month = t.model.where(d2.d_year == 2001, d2.d_moy == 1).select(agg.max(d2.d_month_seq))
    cnt = agg.count(s)
    return t.model.where(
        c.c_current_addr == a, s.ss_customer == c, s.ss_sold_date == d, s.ss_item_sk == i, d.d_month_seq == month,
        i.i_current_price > 1.2 * agg.avg(j.i_current_price).per(i).where(j.i_category == i.i_category),
        cnt >= 10, first(100, cnt, unknown_first(a.ca_state)),
    ).select(a.ca_state.alias("state"), cnt.alias("cnt"))


def q10(t):
    c, ca, cd = t.Customer.ref("c"), t.CustomerAddress.ref("ca"), t.CustomerDemographics.ref("cd")
    ss, ws, cs = t.StoreSales.ref("ss"), t.WebSales.ref("ws"), t.CatalogSales.ref("cs")
    d1, d2, d3 = t.DateDim.ref("d1"), t.DateDim.ref("d2"), t.DateDim.ref("d3")
    window = lambda d: (d.d_year == 2002, d.d_moy >= 1, d.d_moy <= 4)  # noqa: E731
    keys = [cd.cd_gender, cd.cd_marital_status, cd.cd_education_status, cd.cd_purchase_estimate, cd.cd_credit_rating,
            cd.cd_dep_count, cd.cd_dep_employed_count, cd.cd_dep_college_count]
    cnt = agg.count(c)
    return t.model.where(
        c.c_current_addr == ca,
        ca.ca_county.isin(["Rush County", "Toole County", "Jefferson County", "Dona Ana County", "La Porte County"]),
        cd == c.c_current_cdemo,
        agg.exists(ss).where(ss.ss_customer == c, ss.ss_sold_date == d1, *window(d1)),
        agg.exists(ws).where(ws.ws_bill_customer == c, ws.ws_sold_date == d2, *window(d2))
        | agg.exists(cs).where(cs.cs_ship_customer == c, cs.cs_sold_date == d3, *window(d3)),
        first(100, *keys),
    ).select(*keys[:3], cnt.alias("cnt1"),
             *[column for n, key in enumerate(keys[3:]) for column in (key, cnt.alias(f"cnt{n + 2}"))])


def q13(t):
    ss, s, cd, hd, ca, d = (t.StoreSales.ref("ss"), t.Store.ref("s"), t.CustomerDemographics.ref("cd"),
                            t.HouseholdDemographics.ref("hd"), t.CustomerAddress.ref("ca"), t.DateDim.ref("d"))

    def buyer(status, education, low, high, deps):
        return ((cd.cd_marital_status == status) & (cd.cd_education_status == education) & (ss.ss_sales_price >= low)
                & (ss.ss_sales_price <= high) & (hd.hd_dep_count == deps))

    def place(states, low, high):
        return ((ca.ca_country == "United States") & ca.ca_state.isin(states) & (ss.ss_net_profit >= low)
                & (ss.ss_net_profit <= high))

    return t.model.where(
        ss.ss_store == s, ss.ss_sold_date == d, d.d_year == 2001, ss.ss_hdemo == hd, ss.ss_cdemo == cd,
        ss.ss_addr == ca,
        buyer("M", "Advanced Degree", 100, 150, 3) | buyer("S", "College", 50, 100, 1)
        | buyer("W", "2 yr Degree", 150, 200, 1),
        place(["TX", "OH", "TX"], 100, 200) | place(["OR", "NM", "KY"], 150, 300) | place(["VA", "TX", "MS"], 50, 250),
    ).select(agg.avg(ss.ss_quantity).alias("avg1"), agg.avg(ss.ss_ext_sales_price).alias("avg2"),
             agg.avg(ss.ss_ext_wholesale_cost).alias("avg3"), agg.sum(ss.ss_ext_wholesale_cost))


def shipped_once(t, sale, other, returned, ship_date, ship_addr, site, order_of, other_order, warehouse_of,
                 other_warehouse, returned_order, since, until, state, site_test):
    """q16 and q94: orders shipped from more than one warehouse and never returned."""
    d, ca = t.DateDim.ref("d"), t.CustomerAddress.ref("ca")
    return t.model.where(
        d.d_date >= day(since), d.d_date <= day(until), ship_date == d, ship_addr == ca, ca.ca_state == state,
        site_test, agg.exists(other).where(order_of == other_order, warehouse_of != other_warehouse),
        agg.not_exists(returned).where(order_of == returned_order),
    )


def q16(t):
    cs1, cs2, cr1, cc = t.CatalogSales.ref("cs1"), t.CatalogSales.ref("cs2"), t.CatalogReturns.ref("cr1"), t.CallCenter.ref("cc")
    return shipped_once(
        t, cs1, cs2, cr1, cs1.cs_ship_date, cs1.cs_ship_addr, cc, cs1.cs_order_number, cs2.cs_order_number,
        cs1.cs_warehouse, cs2.cs_warehouse, cr1.cr_order_number, "2002-02-01", "2002-04-02", "GA",
        (cs1.cs_call_center == cc) & (cc.cc_county == "Williamson County"),
    ).select(agg.count(kd.distinct(cs1.cs_order_number)).alias("order count"),
             agg.sum(cs1.cs_ext_ship_cost).alias("total shipping cost"),
             agg.sum(cs1.cs_net_profit).alias("total net profit"))


def q94(t):
    ws1, ws2, wr1, web = t.WebSales.ref("ws1"), t.WebSales.ref("ws2"), t.WebReturns.ref("wr1"), t.WebSite.ref("web")
    return shipped_once(
        t, ws1, ws2, wr1, ws1.ws_ship_date, ws1.ws_ship_addr, web, ws1.ws_order_number, ws2.ws_order_number,
        ws1.ws_warehouse, ws2.ws_warehouse, wr1.wr_order_number, "1999-02-01", "1999-04-02", "IL",
        (ws1.ws_web_site == web) & (web.web_company_name == "pri"),
    ).select(agg.count(kd.distinct(ws1.ws_order_number)).alias("order count"),
             agg.sum(ws1.ws_ext_ship_cost).alias("total shipping cost"),
             agg.sum(ws1.ws_net_profit).alias("total net profit"))


def q21(t):
    inv, w, i, d = t.Inventory.ref("inv"), t.Warehouse.ref("w"), t.Item.ref("i"), t.DateDim.ref("d")
    before = agg.sum(inv.inv_quantity_on_hand).where(d.d_date < day("2000-03-11"))
    after = agg.sum(inv.inv_quantity_on_hand).where(d.d_date >= day("2000-03-11"))
    return t.model.where(
        i.i_current_price >= 0.99, i.i_current_price <= 1.49, inv.inv_item_sk == i, inv.inv_warehouse_sk == w,
        inv.inv_date_sk == d, d.d_date >= day("2000-02-10"), d.d_date <= day("2000-04-10"),
        before > 0, after * 1.0 / before >= 2.0 / 3.0, after * 1.0 / before <= 3.0 / 2.0,
        first(100, unknown_first(w.w_warehouse_name), unknown_first(i.i_item_id)),
    ).select(w.w_warehouse_name, i.i_item_id, before.alias("inv_before"), after.alias("inv_after"))


def q22(t):
    inv, d, i = t.Inventory.ref("inv"), t.DateDim.ref("d"), t.Item.ref("i")
    qoh = agg.avg(inv.inv_quantity_on_hand)
    dims = (i.i_product_name, i.i_brand, i.i_class, i.i_category)
    return t.model.where(
        inv.inv_date_sk == d, inv.inv_item_sk == i, d.d_month_seq >= 1200, d.d_month_seq <= 1200 + 11,
        first(100, qoh, *[unknown_first(dim) for dim in dims]),
    ).select(*dims, qoh.alias("qoh")).rollup(*dims)


def excess_discount(t, fact, other, item_of, other_item, sold_date, other_date, discount, other_discount, manufact):
    """q32 and q92: the discounts over 1.3 times the item's average discount in the same days."""
    i, d, d2 = t.Item.ref("i"), t.DateDim.ref("d"), t.DateDim.ref("d2")
    days = lambda d: (d.d_date >= day("2000-01-27"), d.d_date <= day("2000-04-26"))  # noqa: E731
    usual = agg.avg(other_discount).per(i).where(other_item == i, other_date == d2, *days(d2))
    return t.model.where(
        i.i_manufact_id == manufact, item_of == i, *days(d), sold_date == d, discount > 1.3 * usual,
    ).select(agg.sum(discount))


def q32(t):
    cs, cs2 = t.CatalogSales.ref("cs"), t.CatalogSales.ref("cs2")
    return excess_discount(t, cs, cs2, cs.cs_item_sk, cs2.cs_item_sk, cs.cs_sold_date, cs2.cs_sold_date,
                           cs.cs_ext_discount_amt, cs2.cs_ext_discount_amt, 977)


def q92(t):
    ws, ws2 = t.WebSales.ref("ws"), t.WebSales.ref("ws2")
    return excess_discount(t, ws, ws2, ws.ws_item_sk, ws2.ws_item_sk, ws.ws_sold_date, ws2.ws_sold_date,
                           ws.ws_ext_discount_amt, ws2.ws_ext_discount_amt, 350)


def frequent_buyers(t, dom, potentials, ratio, years, counties, low, high, order):
    """q34 and q73: the tickets of households with many dependants per vehicle."""
    ss, d, s, hd, c = (t.StoreSales.ref("ss"), t.DateDim.ref("d"), t.Store.ref("s"), t.HouseholdDemographics.ref("hd"),
                       t.Customer.ref("c"))
    cnt = agg.count(ss).per(ss.ss_ticket_number, c)
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_store == s, ss.ss_hdemo == hd, dom(d), hd.hd_buy_potential.isin(potentials),
        hd.hd_vehicle_count > 0, hd.hd_dep_count * 1.0 / hd.hd_vehicle_count > ratio, d.d_year.isin(years),
        s.s_county.isin(counties), ss.ss_customer == c, cnt >= low, cnt <= high,
    ).select(c.c_last_name, c.c_first_name, c.c_salutation, c.c_preferred_cust_flag, ss.ss_ticket_number,
             cnt.alias("cnt"))


def q34(t):
    return frequent_buyers(
        t, lambda d: ((d.d_dom >= 1) & (d.d_dom <= 3)) | ((d.d_dom >= 25) & (d.d_dom <= 28)), [">10000", "Unknown"],
        1.2, [1999, 2000, 2001], ["Williamson County"], 15, 20, None)


def q73(t):
    return frequent_buyers(
        t, lambda d: (d.d_dom >= 1) & (d.d_dom <= 2), ["Unknown", ">10000"], 1, [1999, 2000, 2001],
        ["Orange County", "Bronx County", "Franklin Parish", "Williamson County"], 1, 5, None)


def q35(t):
    c, ca, cd = t.Customer.ref("c"), t.CustomerAddress.ref("ca"), t.CustomerDemographics.ref("cd")
    ss, ws, cs = t.StoreSales.ref("ss"), t.WebSales.ref("ws"), t.CatalogSales.ref("cs")
    d1, d2, d3 = t.DateDim.ref("d1"), t.DateDim.ref("d2"), t.DateDim.ref("d3")
    window = lambda d: (d.d_year == 2002, d.d_qoy < 4)  # noqa: E731
    cnt = agg.count(c)
    columns = []
    for n, dim in enumerate([cd.cd_dep_count, cd.cd_dep_employed_count, cd.cd_dep_college_count]):
        columns += [dim, cnt.alias(f"cnt{n + 1}"), agg.min(dim).alias(f"min{n + 1}"), agg.max(dim).alias(f"max{n + 1}"),
                    agg.avg(dim).alias(f"avg{n + 1}")]
    keys = [ca.ca_state, cd.cd_gender, cd.cd_marital_status, cd.cd_dep_count, cd.cd_dep_employed_count,
            cd.cd_dep_college_count]
    return t.model.where(
        c.c_current_addr == ca, cd == c.c_current_cdemo,
        agg.exists(ss).where(ss.ss_customer == c, ss.ss_sold_date == d1, *window(d1)),
        agg.exists(ws).where(ws.ws_bill_customer == c, ws.ws_sold_date == d2, *window(d2))
        | agg.exists(cs).where(cs.cs_ship_customer == c, cs.cs_sold_date == d3, *window(d3)),
        first(100, *[unknown_first(key, -1) if n >= 3 else unknown_first(key) for n, key in enumerate(keys)]),
    ).select(ca.ca_state, cd.cd_gender, cd.cd_marital_status, *columns)


def stocked_and_sold(t, sold, sold_item, low, since, until, manufacts):
    """q37 and q82: items of a price band in stock in a window and sold through a channel."""
    i, inv, d = t.Item.ref("i"), t.Inventory.ref("inv"), t.DateDim.ref("d")
    return t.model.where(
        i.i_current_price >= low, i.i_current_price <= low + 30, inv.inv_item_sk == i, inv.inv_date_sk == d,
        d.d_date >= day(since), d.d_date <= day(until), i.i_manufact_id.isin(manufacts),
        inv.inv_quantity_on_hand >= 100, inv.inv_quantity_on_hand <= 500, sold_item == i, first(100, i.i_item_id),
    ).select(kd.distinct(i.i_item_id, i.i_item_desc, i.i_current_price))


def q37(t):
    cs = t.CatalogSales.ref("cs")
    return stocked_and_sold(t, cs, cs.cs_item_sk, 68, "2000-02-01", "2000-04-01", [677, 940, 694, 808])


def q82(t):
    ss = t.StoreSales.ref("ss")
    return stocked_and_sold(t, ss, ss.ss_item_sk, 62, "2000-05-25", "2000-07-24", [129, 270, 821, 423])


def q45(t):
    ws, c, ca, d, i, i2 = (t.WebSales.ref("ws"), t.Customer.ref("c"), t.CustomerAddress.ref("ca"), t.DateDim.ref("d"),
                           t.Item.ref("i"), t.Item.ref("i2"))
    zips = ["85669", "86197", "88274", "83405", "86475", "85392", "85460", "80348", "81792"]
    listed = agg.exists(i2).where(i2.i_item_id == i.i_item_id, i2.i_item_sk.isin([2, 3, 5, 7, 11, 13, 17, 19, 23, 29]))
    return t.model.where(
        ws.ws_bill_customer == c, c.c_current_addr == ca, ws.ws_item_sk == i,
        strings.substring(ca.ca_zip, 1, 5).isin(zips) | listed, ws.ws_sold_date == d, d.d_qoy == 2, d.d_year == 2001,
        first(100, ca.ca_zip, ca.ca_city),
    ).select(ca.ca_zip, ca.ca_city, agg.sum(ws.ws_sales_price))


def bought_elsewhere(t, dates, households, cities, sums, order):
    """q46 and q68: tickets bought in another city than the buyer's current one."""
    ss, d, s, hd, ca, c, cur = (t.StoreSales.ref("ss"), t.DateDim.ref("d"), t.Store.ref("s"),
                                t.HouseholdDemographics.ref("hd"), t.CustomerAddress.ref("ca"), t.Customer.ref("c"),
                                t.CustomerAddress.ref("current_addr"))
    keys = (ss.ss_ticket_number, c, ca)
    totals = [agg.sum(getattr(ss, column)).per(*keys).alias(name) for column, name in sums]
    columns = {"c_last_name": c.c_last_name, "c_first_name": c.c_first_name, "ca_city": cur.ca_city,
               "bought_city": ca.ca_city, "ss_ticket_number": ss.ss_ticket_number}
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_store == s, ss.ss_hdemo == hd, ss.ss_addr == ca, dates(d),
        (hd.hd_dep_count == 4) | (hd.hd_vehicle_count == 3), d.d_year.isin([1999, 2000, 2001]), s.s_city.isin(cities),
        ss.ss_customer == c, c.c_current_addr == cur, cur.ca_city != ca.ca_city,
        first(100, *[unknown_first(columns[name], -1 if name == "ss_ticket_number" else "") for name in order]),
    ).select(c.c_last_name, c.c_first_name, cur.ca_city, ca.ca_city.alias("bought_city"), ss.ss_ticket_number,
             *totals)


def q46(t):
    return bought_elsewhere(t, lambda d: d.d_dow.isin([6, 0]), None, ["Fairview", "Midway"],
                            [("ss_coupon_amt", "amt"), ("ss_net_profit", "profit")],
                            ["c_last_name", "c_first_name", "ca_city", "bought_city", "ss_ticket_number"])


def q68(t):
    return bought_elsewhere(t, lambda d: (d.d_dom >= 1) & (d.d_dom <= 2), None, ["Fairview", "Midway"],
                            [("ss_ext_sales_price", "extended_price"), ("ss_ext_tax", "extended_tax"),
                             ("ss_ext_list_price", "list_price")],
                            ["c_last_name", "ss_ticket_number"])


def q79(t):
    ss, d, s, hd, c = (t.StoreSales.ref("ss"), t.DateDim.ref("d"), t.Store.ref("s"), t.HouseholdDemographics.ref("hd"),
                       t.Customer.ref("c"))
    keys = (ss.ss_ticket_number, c, ss.ss_addr, s.s_city)
    amt, profit = agg.sum(ss.ss_coupon_amt).per(*keys), agg.sum(ss.ss_net_profit).per(*keys)
    city = strings.substring(s.s_city, 1, 30)
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_store == s, ss.ss_hdemo == hd, (hd.hd_dep_count == 6) | (hd.hd_vehicle_count > 2),
        d.d_dow == 1, d.d_year.isin([1999, 2000, 2001]), s.s_number_employees >= 200, s.s_number_employees <= 295,
        ss.ss_customer == c,
        first(100, unknown_first(c.c_last_name), unknown_first(c.c_first_name), unknown_first(city),
              unknown_first(profit, -1e12), ss.ss_ticket_number),
    ).select(c.c_last_name, c.c_first_name, city, ss.ss_ticket_number, amt.alias("amt"), profit.alias("profit"))


def q48(t):
    ss, s, cd, ca, d = (t.StoreSales.ref("ss"), t.Store.ref("s"), t.CustomerDemographics.ref("cd"),
                        t.CustomerAddress.ref("ca"), t.DateDim.ref("d"))

    def buyer(status, education, low, high):
        return ((cd.cd_marital_status == status) & (cd.cd_education_status == education) & (ss.ss_sales_price >= low)
                & (ss.ss_sales_price <= high))

    def place(states, low, high):
        return ((ca.ca_country == "United States") & ca.ca_state.isin(states) & (ss.ss_net_profit >= low)
                & (ss.ss_net_profit <= high))

    return t.model.where(
        ss.ss_store == s, ss.ss_sold_date == d, d.d_year == 2000, ss.ss_cdemo == cd, ss.ss_addr == ca,
        buyer("M", "4 yr Degree", 100, 150) | buyer("D", "2 yr Degree", 50, 100) | buyer("S", "College", 150, 200),
        place(["CO", "OH", "TX"], 0, 2000) | place(["OR", "MN", "KY"], 150, 3000) | place(["VA", "CA", "MS"], 50, 25000),
    ).select(agg.sum(ss.ss_quantity))


def q50(t):
    ss, sr, s, d1, d2 = (t.StoreSales.ref("ss"), t.StoreReturns.ref("sr"), t.Store.ref("s"), t.DateDim.ref("d1"),
                         t.DateDim.ref("d2"))
    lag = d2.d_date_sk - d1.d_date_sk
    buckets = [agg.count(ss).where(lag <= 30).alias("30 days"),
               agg.count(ss).where(lag > 30, lag <= 60).alias("31-60 days"),
               agg.count(ss).where(lag > 60, lag <= 90).alias("61-90 days"),
               agg.count(ss).where(lag > 90, lag <= 120).alias("91-120 days"),
               agg.count(ss).where(lag > 120).alias(">120 days")]
    keys = [s.s_store_name, s.s_company_id, s.s_street_number, s.s_street_name, s.s_street_type, s.s_suite_number,
            s.s_city, s.s_county, s.s_state, s.s_zip]
    return t.model.where(
        d2.d_year == 2001, d2.d_moy == 8, ss.ss_ticket_number == sr.sr_ticket_number, ss.ss_item_sk == sr.sr_item_sk,
        ss.ss_sold_date == d1, sr.sr_returned_date == d2, ss.ss_customer == sr.sr_customer, ss.ss_store == s,
        first(100, *keys),
    ).select(*keys, *buckets)


def q53(t):
    i, ss, d, s = t.Item.ref("i"), t.StoreSales.ref("ss"), t.DateDim.ref("d"), t.Store.ref("s")
    sum_sales = agg.sum(ss.ss_sales_price).per(i.i_manufact_id, d.d_qoy)
    average = agg.avg_over(sum_sales).per(i.i_manufact_id)
    return t.model.where(
        ss.ss_item_sk == i, ss.ss_sold_date == d, ss.ss_store == s, d.d_month_seq.isin(list(range(1200, 1212))),
        mixed_brands(i), average > 0, kmath.abs(sum_sales - average) / average > 0.1,
        first(100, average, sum_sales, i.i_manufact_id),
    ).select(i.i_manufact_id, sum_sales.alias("sum_sales"), average.alias("avg_quarterly_sales"))


def mixed_brands(i):
    return ((i.i_category.isin(["Books", "Children", "Electronics"])
             & i.i_class.isin(["personal", "portable", "reference", "self-help"])
             & i.i_brand.isin(["scholaramalgamalg #14", "scholaramalgamalg #7", "exportiunivamalg #9",
                               "scholaramalgamalg #9"]))
            | (i.i_category.isin(["Women", "Music", "Men"])
               & i.i_class.isin(["accessories", "classical", "fragrances", "pants"])
               & i.i_brand.isin(["amalgimporto #1", "edu packscholar #1", "exportiimporto #1", "importoamalg #1"])))


def q63(t):
    i, ss, d, s = t.Item.ref("i"), t.StoreSales.ref("ss"), t.DateDim.ref("d"), t.Store.ref("s")
    sum_sales = agg.sum(ss.ss_sales_price).per(i.i_manager_id, d.d_moy)
    average = agg.avg_over(sum_sales).per(i.i_manager_id)
    return t.model.where(
        ss.ss_item_sk == i, ss.ss_sold_date == d, ss.ss_store == s, d.d_month_seq.isin(list(range(1200, 1212))),
        mixed_brands(i), average > 0, kmath.abs(sum_sales - average) / average > 0.1,
        first(100, i.i_manager_id, average, sum_sales),
    ).select(i.i_manager_id, sum_sales.alias("sum_sales"), average.alias("avg_monthly_sales"))


def q89(t):
    i, ss, d, s = t.Item.ref("i"), t.StoreSales.ref("ss"), t.DateDim.ref("d"), t.Store.ref("s")
    keys = [i.i_category, i.i_class, i.i_brand, s.s_store_name, s.s_company_name, d.d_moy]
    sum_sales = agg.sum(ss.ss_sales_price).per(*keys)
    average = agg.avg_over(sum_sales).per(i.i_category, i.i_brand, s.s_store_name, s.s_company_name)
    return t.model.where(
        ss.ss_item_sk == i, ss.ss_sold_date == d, ss.ss_store == s, d.d_year == 1999,
        (i.i_category.isin(["Books", "Electronics", "Sports"]) & i.i_class.isin(["computers", "stereo", "football"]))
        | (i.i_category.isin(["Men", "Jewelry", "Women"]) & i.i_class.isin(["shirts", "birdal", "dresses"])),
        average != 0, kmath.abs(sum_sales - average) / average > 0.1,
        first(100, sum_sales - average, s.s_store_name, i.i_category, i.i_class, s.s_company_name, d.d_moy, sum_sales,
              average),
    ).select(*keys, sum_sales.alias("sum_sales"), average.alias("avg_monthly_sales"))


def q69(t):
    c, ca, cd = t.Customer.ref("c"), t.CustomerAddress.ref("ca"), t.CustomerDemographics.ref("cd")
    ss, ws, cs = t.StoreSales.ref("ss"), t.WebSales.ref("ws"), t.CatalogSales.ref("cs")
    d1, d2, d3 = t.DateDim.ref("d1"), t.DateDim.ref("d2"), t.DateDim.ref("d3")
    window = lambda d: (d.d_year == 2001, d.d_moy >= 4, d.d_moy <= 6)  # noqa: E731
    keys = [cd.cd_gender, cd.cd_marital_status, cd.cd_education_status, cd.cd_purchase_estimate, cd.cd_credit_rating]
    cnt = agg.count(c)
    return t.model.where(
        c.c_current_addr == ca, ca.ca_state.isin(["KY", "GA", "NM"]), cd == c.c_current_cdemo,
        agg.exists(ss).where(ss.ss_customer == c, ss.ss_sold_date == d1, *window(d1)),
        agg.not_exists(ws).where(ws.ws_bill_customer == c, ws.ws_sold_date == d2, *window(d2)),
        agg.not_exists(cs).where(cs.cs_ship_customer == c, cs.cs_sold_date == d3, *window(d3)),
        first(100, *keys),
    ).select(*keys[:3], cnt.alias("cnt1"), keys[3], cnt.alias("cnt2"), keys[4], cnt.alias("cnt3"))


def q84(t):
    c, ca, cd, hd, ib, sr = (t.Customer.ref("c"), t.CustomerAddress.ref("ca"), t.CustomerDemographics.ref("cd"),
                             t.HouseholdDemographics.ref("hd"), t.IncomeBand.ref("ib"), t.StoreReturns.ref("sr"))
    name = strings.concat(strings.concat(kmath.coalesce(c.c_last_name, ""), ", "), kmath.coalesce(c.c_first_name, ""))
    return t.model.where(
        ca.ca_city == "Edgewood", c.c_current_addr == ca, ib.ib_lower_bound >= 38128, ib.ib_upper_bound <= 38128 + 50000,
        hd.hd_income_band == ib, c.c_current_cdemo == cd, c.c_current_hdemo == hd, sr.sr_cdemo == cd,
        first(100, unknown_first(c.c_customer_id)),
    ).select(c.c_customer_id.alias("customer_id"), name.alias("customername"))


def q88(t):
    ss, hd, td, s = t.StoreSales.ref("ss"), t.HouseholdDemographics.ref("hd"), t.TimeDim.ref("td"), t.Store.ref("s")
    slots = [("h8_30_to_9", 8, True), ("h9_to_9_30", 9, False), ("h9_30_to_10", 9, True), ("h10_to_10_30", 10, False),
             ("h10_30_to_11", 10, True), ("h11_to_11_30", 11, False), ("h11_30_to_12", 11, True),
             ("h12_to_12_30", 12, False)]
    counts = [agg.count(ss).where(td.t_hour == hour, td.t_minute >= 30 if late else td.t_minute < 30).alias(name)
              for name, hour, late in slots]
    return t.model.where(
        ss.ss_sold_time == td, ss.ss_hdemo == hd, ss.ss_store == s, td.t_hour >= 8, td.t_hour <= 12,
        ((hd.hd_dep_count == 4) & (hd.hd_vehicle_count <= 4 + 2)) | ((hd.hd_dep_count == 2) & (hd.hd_vehicle_count <= 2 + 2))
        | ((hd.hd_dep_count == 0) & (hd.hd_vehicle_count <= 0 + 2)),
        s.s_store_name == "ese",
    ).select(*counts)


def q90(t):
    ws, hd, td, wp = t.WebSales.ref("ws"), t.HouseholdDemographics.ref("hd"), t.TimeDim.ref("td"), t.WebPage.ref("wp")
    amc = agg.count(ws).where(td.t_hour >= 8, td.t_hour <= 9)
    pmc = agg.count(ws).where(td.t_hour >= 19, td.t_hour <= 20)
    return t.model.where(
        ws.ws_sold_time == td, ws.ws_ship_hdemo == hd, ws.ws_web_page == wp, hd.hd_dep_count == 6,
        wp.wp_char_count >= 5000, wp.wp_char_count <= 5200,
    ).select((kd.cast(amc, "DECIMAL(15,4)") / kd.cast(pmc, "DECIMAL(15,4)")).alias("am_pm_ratio"))


def q91(t):
    cc, cr, d, c, ca, cd, hd = (t.CallCenter.ref("cc"), t.CatalogReturns.ref("cr"), t.DateDim.ref("d"),
                                t.Customer.ref("c"), t.CustomerAddress.ref("ca"), t.CustomerDemographics.ref("cd"),
                                t.HouseholdDemographics.ref("hd"))
    loss = agg.sum(cr.cr_net_loss).per(cc.cc_call_center_id, cc.cc_name, cc.cc_manager, cd.cd_marital_status,
                                       cd.cd_education_status)
    return t.model.where(
        cr.cr_call_center == cc, cr.cr_returned_date == d, cr.cr_returning_customer == c, c.c_current_cdemo == cd,
        c.c_current_hdemo == hd, c.c_current_addr == ca, d.d_year == 1998, d.d_moy == 11,
        ((cd.cd_marital_status == "M") & (cd.cd_education_status == "Unknown"))
        | ((cd.cd_marital_status == "W") & (cd.cd_education_status == "Advanced Degree")),
        strings.like(hd.hd_buy_potential, "Unknown%"), ca.ca_gmt_offset == -7, agg.order_by(agg.desc(loss)),
    ).select(cc.cc_call_center_id.alias("Call_Center"), cc.cc_name.alias("Call_Center_Name"),
             cc.cc_manager.alias("Manager"), loss.alias("Returns_Loss"))


def q93(t):
    ss, sr, r = t.StoreSales.ref("ss"), t.StoreReturns.ref("sr"), t.Reason.ref("r")
    act_sales = (ss.ss_quantity - kmath.coalesce(sr.sr_return_quantity, 0)) * ss.ss_sales_price
    sumsales = agg.sum(act_sales)
    return t.model.where(
        sr.sr_item_sk == ss.ss_item_sk, sr.sr_ticket_number == ss.ss_ticket_number, sr.sr_reason == r,
        r.r_reason_desc == "reason 28", first(100, unknown_first(sumsales, -1e12), unknown_first(ss.ss_customer, -1)),
    ).select(ss.ss_customer.alias("ss_customer_sk"), sumsales.alias("sumsales"))


def year_totals(t, c, channels, years, conditions):
    """q4, q11 and q74: a customer's yearly totals per channel, compared year on year."""
    totals = {}
    for name, (concept, customer, sold_date, amount) in channels.items():
        for year in years:
            fact, d = concept.ref(f"{name}{year}"), t.DateDim.ref(f"d_{name}{year}")
            totals[name, year] = agg.sum(amount(fact)).per(c).where(
                getattr(fact, customer) == c, getattr(fact, sold_date) == d, d.d_year == year)
    return totals


def q4(t):
    c = t.Customer.ref("c")
    channels = {
        "s": (t.StoreSales, "ss_customer", "ss_sold_date",
              lambda f: ((f.ss_ext_list_price - f.ss_ext_wholesale_cost - f.ss_ext_discount_amt) + f.ss_ext_sales_price) / 2),
        "c": (t.CatalogSales, "cs_bill_customer", "cs_sold_date",
              lambda f: ((f.cs_ext_list_price - f.cs_ext_wholesale_cost - f.cs_ext_discount_amt) + f.cs_ext_sales_price) / 2),
        "w": (t.WebSales, "ws_bill_customer", "ws_sold_date",
              lambda f: ((f.ws_ext_list_price - f.ws_ext_wholesale_cost - f.ws_ext_discount_amt) + f.ws_ext_sales_price) / 2),
    }
    y = year_totals(t, c, channels, (2001, 2002), None)
    return t.model.where(
        y["s", 2001] > 0, y["c", 2001] > 0, y["w", 2001] > 0,
        y["c", 2002] / y["c", 2001] > y["s", 2002] / y["s", 2001],
        y["c", 2002] / y["c", 2001] > y["w", 2002] / y["w", 2001],
        first(100, unknown_first(c.c_customer_id), unknown_first(c.c_first_name), unknown_first(c.c_last_name),
              unknown_first(c.c_preferred_cust_flag)),
    ).select(c.c_customer_id.alias("customer_id"), c.c_first_name.alias("customer_first_name"),
             c.c_last_name.alias("customer_last_name"), c.c_preferred_cust_flag.alias("customer_preferred_cust_flag"))


def q11(t):
    c = t.Customer.ref("c")
    channels = {
        "s": (t.StoreSales, "ss_customer", "ss_sold_date", lambda f: f.ss_ext_list_price - f.ss_ext_discount_amt),
        "w": (t.WebSales, "ws_bill_customer", "ws_sold_date", lambda f: f.ws_ext_list_price - f.ws_ext_discount_amt),
    }
    y = year_totals(t, c, channels, (2001, 2002), None)
    return t.model.where(
        y["s", 2001] > 0, y["w", 2001] > 0,
        y["w", 2002] * 1.0 / y["w", 2001] > y["s", 2002] * 1.0 / y["s", 2001],
        first(100, unknown_first(c.c_customer_id), unknown_first(c.c_first_name), unknown_first(c.c_last_name),
              unknown_first(c.c_preferred_cust_flag)),
    ).select(c.c_customer_id.alias("customer_id"), c.c_first_name.alias("customer_first_name"),
             c.c_last_name.alias("customer_last_name"), c.c_preferred_cust_flag.alias("customer_preferred_cust_flag"))


def q74(t):
    c = t.Customer.ref("c")
    channels = {
        "s": (t.StoreSales, "ss_customer", "ss_sold_date", lambda f: f.ss_net_paid),
        "w": (t.WebSales, "ws_bill_customer", "ws_sold_date", lambda f: f.ws_net_paid),
    }
    y = year_totals(t, c, channels, (2001, 2002), None)
    return t.model.where(
        y["s", 2001] > 0, y["w", 2001] > 0,
        y["w", 2002] / y["w", 2001] > y["s", 2002] / y["s", 2001],
        first(100, unknown_first(c.c_customer_id)),
    ).select(c.c_customer_id.alias("customer_id"), c.c_first_name.alias("customer_first_name"),
             c.c_last_name.alias("customer_last_name"))


def three_facts(t, d1_test, d2_test, d3_test):
    """q17, q25 and q29: a store sale, its return, and the same customer's catalog purchases of the item."""
    ss, sr, cs = t.StoreSales.ref("ss"), t.StoreReturns.ref("sr"), t.CatalogSales.ref("cs")
    d1, d2, d3, s, i = t.DateDim.ref("d1"), t.DateDim.ref("d2"), t.DateDim.ref("d3"), t.Store.ref("s"), t.Item.ref("i")
    where = (d1_test(d1), ss.ss_sold_date == d1, ss.ss_item_sk == i, ss.ss_store == s, ss.ss_customer == sr.sr_customer,
             ss.ss_item_sk == sr.sr_item_sk, ss.ss_ticket_number == sr.sr_ticket_number, sr.sr_returned_date == d2,
             d2_test(d2), sr.sr_customer == cs.cs_bill_customer, sr.sr_item_sk == cs.cs_item_sk, cs.cs_sold_date == d3,
             d3_test(d3))
    return where, ss, sr, cs, s, i


def q17(t):
    quarters = ["2001Q1", "2001Q2", "2001Q3"]
    where, ss, sr, cs, s, i = three_facts(t, lambda d: d.d_quarter_name == "2001Q1",
                                          lambda d: d.d_quarter_name.isin(quarters), lambda d: d.d_quarter_name.isin(quarters))
    columns = []
    for name, quantity in [("store_sales", ss.ss_quantity), ("store_returns", sr.sr_return_quantity),
                           ("catalog_sales", cs.cs_quantity)]:
        columns += [agg.count(quantity).alias(f"{name}_quantitycount"), agg.avg(quantity).alias(f"{name}_quantityave"),
                    agg.stddev_samp(quantity).alias(f"{name}_quantitystdev"),
                    (agg.stddev_samp(quantity) / agg.avg(quantity)).alias(f"{name}_quantitycov")]
    return t.model.where(*where, first(100, unknown_first(i.i_item_id), unknown_first(i.i_item_desc),
                                        unknown_first(s.s_state))).select(i.i_item_id, i.i_item_desc, s.s_state, *columns)


def q25(t):
    where, ss, sr, cs, s, i = three_facts(t, lambda d: (d.d_moy == 4) & (d.d_year == 2001),
                                          lambda d: (d.d_moy >= 4) & (d.d_moy <= 10) & (d.d_year == 2001),
                                          lambda d: (d.d_moy >= 4) & (d.d_moy <= 10) & (d.d_year == 2001))
    return t.model.where(*where, first(100, i.i_item_id, i.i_item_desc, s.s_store_id, s.s_store_name)).select(
        i.i_item_id, i.i_item_desc, s.s_store_id, s.s_store_name,
        agg.sum(ss.ss_net_profit).alias("store_sales_profit"), agg.sum(sr.sr_net_loss).alias("store_returns_loss"),
        agg.sum(cs.cs_net_profit).alias("catalog_sales_profit"))


def q29(t):
    where, ss, sr, cs, s, i = three_facts(t, lambda d: (d.d_moy == 9) & (d.d_year == 1999),
                                          lambda d: (d.d_moy >= 9) & (d.d_moy <= 12) & (d.d_year == 1999),
                                          lambda d: d.d_year.isin([1999, 2000, 2001]))
    return t.model.where(*where, first(100, i.i_item_id, i.i_item_desc, s.s_store_id, s.s_store_name)).select(
        i.i_item_id, i.i_item_desc, s.s_store_id, s.s_store_name,
        agg.sum(ss.ss_quantity).alias("store_sales_quantity"), agg.sum(sr.sr_return_quantity).alias("store_returns_quantity"),
        agg.sum(cs.cs_quantity).alias("catalog_sales_quantity"))


def q27(t):
    ss, cd, d, s, i = (t.StoreSales.ref("ss"), t.CustomerDemographics.ref("cd"), t.DateDim.ref("d"), t.Store.ref("s"),
                       t.Item.ref("i"))
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_item_sk == i, ss.ss_store == s, ss.ss_cdemo == cd, cd.cd_gender == "M",
        cd.cd_marital_status == "S", cd.cd_education_status == "College", d.d_year == 2002, s.s_state == "TN",
        first(100, unknown_first(i.i_item_id), unknown_first(s.s_state)),
    ).select(i.i_item_id, s.s_state, agg.grouping(s.s_state).alias("g_state"),
             agg.avg(ss.ss_quantity).alias("agg1"), agg.avg(ss.ss_list_price).alias("agg2"),
             agg.avg(ss.ss_coupon_amt).alias("agg3"), agg.avg(ss.ss_sales_price).alias("agg4")).rollup(i.i_item_id, s.s_state)


def q86(t):
    ws, d, i = t.WebSales.ref("ws"), t.DateDim.ref("d1"), t.Item.ref("i")
    total = agg.sum(ws.ws_net_paid)
    level = agg.grouping(i.i_category) + agg.grouping(i.i_class)
    # The official CASE without ELSE is unknown on rolled-up rows; any one value there partitions alike.
    parent = case((agg.grouping(i.i_class) == 0, i.i_category), "")
    rank = agg.rank(agg.desc(total)).per(level, parent)
    return t.model.where(
        d.d_month_seq >= 1200, d.d_month_seq <= 1200 + 11, d == ws.ws_sold_date, i == ws.ws_item_sk,
        first(100, agg.desc(level), case((level == 0, i.i_category), ""), rank),
    ).select(total.alias("total_sum"), i.i_category, i.i_class, level.alias("lochierarchy"),
             rank.alias("rank_within_parent")).rollup(i.i_category, i.i_class)


def q33(t):
    parts = []
    for concept, item_col, date_col, addr_col, price in [
            (t.StoreSales, "ss_item_sk", "ss_sold_date", "ss_addr", "ss_ext_sales_price"),
            (t.CatalogSales, "cs_item_sk", "cs_sold_date", "cs_bill_addr", "cs_ext_sales_price"),
            (t.WebSales, "ws_item_sk", "ws_sold_date", "ws_bill_addr", "ws_ext_sales_price")]:
        f, d, ca, i, e = concept.ref("f"), t.DateDim.ref("d"), t.CustomerAddress.ref("ca"), t.Item.ref("i"), t.Item.ref("e")
        parts.append(t.model.where(
            agg.exists(e).where(e.i_manufact_id == i.i_manufact_id, e.i_category == "Electronics"),
            getattr(f, item_col) == i, getattr(f, date_col) == d, d.d_year == 1998, d.d_moy == 5,
            getattr(f, addr_col) == ca, ca.ca_gmt_offset == -5,
        ).select(i.i_manufact_id, agg.sum(getattr(f, price)).alias("total_sales")))
    u = kd.concat(*parts)
    total = agg.sum(u[1])
    return t.model.where(first(100, total)).select(u[0].alias("i_manufact_id"), total.alias("total_sales"))


CHANNELS = [("ss", "StoreSales", "ss_item_sk", "ss_sold_date", "ss_addr", "ss_ext_sales_price"),
            ("cs", "CatalogSales", "cs_item_sk", "cs_sold_date", "cs_bill_addr", "cs_ext_sales_price"),
            ("ws", "WebSales", "ws_item_sk", "ws_sold_date", "ws_bill_addr", "ws_ext_sales_price")]


def item_sales_in_month(t, year, month, listed, order):
    """q56 and q60: each listed item id's sales in a month over the three channels."""
    parts = []
    for prefix, concept, item_col, date_col, addr_col, price in CHANNELS:
        f, d, ca, i, e = (getattr(t, concept).ref(prefix), t.DateDim.ref("d"), t.CustomerAddress.ref("ca"),
                          t.Item.ref("i"), t.Item.ref("e"))
        parts.append(t.model.where(
            agg.exists(e).where(e.i_item_id == i.i_item_id, listed(e)), getattr(f, item_col) == i,
            getattr(f, date_col) == d, d.d_year == year, d.d_moy == month, getattr(f, addr_col) == ca,
            ca.ca_gmt_offset == -5,
        ).select(i.i_item_id, agg.sum(getattr(f, price)).alias("total_sales")))
    u = kd.concat(*parts)
    total = agg.sum(u[1])
    keys = {"item": unknown_first(u[0]), "total": unknown_first(total, -1e12)}
    return t.model.where(first(100, *[keys[k] for k in order])).select(u[0].alias("i_item_id"), total.alias("total_sales"))


def q56(t):
    return item_sales_in_month(t, 2001, 2, lambda e: e.i_color.isin(["slate", "blanched", "burnished"]),
                               ["total", "item"])


def q60(t):
    return item_sales_in_month(t, 1998, 9, lambda e: e.i_category == "Music", ["item", "total"])


def q71(t):
    parts = []
    for prefix, concept in [("ws", "WebSales"), ("cs", "CatalogSales"), ("ss", "StoreSales")]:
        f, d, i, td = getattr(t, concept).ref(prefix), t.DateDim.ref("d"), t.Item.ref("i"), t.TimeDim.ref("td")
        parts.append(t.model.where(
            getattr(f, f"{prefix}_sold_date") == d, d.d_moy == 11, d.d_year == 1999, getattr(f, f"{prefix}_item_sk") == i,
            i.i_manager_id == 1, getattr(f, f"{prefix}_sold_time") == td,
            (td.t_meal_time == "breakfast") | (td.t_meal_time == "dinner"),
        ).select(i.i_brand_id, i.i_brand, td.t_hour, td.t_minute, agg.sum(getattr(f, f"{prefix}_ext_sales_price"))))
    u = kd.concat(*parts)
    ext_price = agg.sum(u[4])
    return t.model.where(agg.order_by(agg.desc(ext_price), u[0], u[2])).select(
        u[0].alias("brand_id"), u[1].alias("brand"), u[2].alias("t_hour"), u[3].alias("t_minute"),
        ext_price.alias("ext_price"))


def q9(t):
    ss = t.StoreSales.ref("ss")
    thresholds = [74129, 122840, 56580, 10097, 165306]
    buckets = []
    for n, threshold in enumerate(thresholds):
        low, high = 20 * n + 1, 20 * n + 20
        band = ((ss.ss_quantity >= low) & (ss.ss_quantity <= high))
        buckets.append(case((agg.count(ss).where(band) > threshold, agg.avg(ss.ss_ext_discount_amt).where(band)),
                            agg.avg(ss.ss_net_paid).where(band)).alias(f"bucket{n + 1}"))
    return t.model.select(*buckets)


def q28(t):
    ss = t.StoreSales.ref("ss")
    bands = [(0, 5, 8, 459, 57), (6, 10, 90, 2323, 31), (11, 15, 142, 12214, 79), (16, 20, 135, 6071, 38),
             (21, 25, 122, 836, 17), (26, 30, 154, 7326, 7)]
    columns = []
    for n, (low, high, price, coupon, cost) in enumerate(bands):
        band = ((ss.ss_quantity >= low) & (ss.ss_quantity <= high)
                & (((ss.ss_list_price >= price) & (ss.ss_list_price <= price + 10))
                   | ((ss.ss_coupon_amt >= coupon) & (ss.ss_coupon_amt <= coupon + 1000))
                   | ((ss.ss_wholesale_cost >= cost) & (ss.ss_wholesale_cost <= cost + 20))))
        columns += [agg.avg(ss.ss_list_price).where(band).alias(f"B{n + 1}_LP"),
                    agg.count(ss.ss_list_price).where(band).alias(f"B{n + 1}_CNT"),
                    agg.count(kd.distinct(ss.ss_list_price)).where(band).alias(f"B{n + 1}_CNTD")]
    return t.model.select(*columns)


def q36(t):
    ss, d, i, s = t.StoreSales.ref("ss"), t.DateDim.ref("d1"), t.Item.ref("i"), t.Store.ref("s")
    margin = agg.sum(ss.ss_net_profit) * 1.0 / agg.sum(ss.ss_ext_sales_price)
    level = agg.grouping(i.i_category) + agg.grouping(i.i_class)
    # The official CASE without ELSE is unknown on rolled-up rows; any one value there partitions alike.
    parent = case((agg.grouping(i.i_class) == 0, i.i_category), "")
    rank = agg.rank(agg.asc(margin)).per(level, parent)
    return t.model.where(
        d.d_year == 2001, d == ss.ss_sold_date, i == ss.ss_item_sk, s == ss.ss_store, s.s_state == "TN",
        first(100, agg.desc(level), case((level == 0, i.i_category), ""), rank),
    ).select(margin.alias("gross_margin"), i.i_category, i.i_class, level.alias("lochierarchy"),
             rank.alias("rank_within_parent")).rollup(i.i_category, i.i_class)


def q70(t):
    ss, d, s = t.StoreSales.ref("ss"), t.DateDim.ref("d1"), t.Store.ref("s")
    ss2, d2, s2 = t.StoreSales.ref("ss2"), t.DateDim.ref("d2"), t.Store.ref("s2")
    # The states whose profit ranks within the first five of their own state (one row each): every state
    # with sales in those months.
    states = agg.exists(ss2).where(d2.d_month_seq >= 1200, d2.d_month_seq <= 1211, d2 == ss2.ss_sold_date,
                                   s2 == ss2.ss_store, s2.s_state == s.s_state)
    total = agg.sum(ss.ss_net_profit)
    level = agg.grouping(s.s_state) + agg.grouping(s.s_county)
    parent = case((agg.grouping(s.s_county) == 0, s.s_state), "")
    rank = agg.rank(agg.desc(total)).per(level, parent)
    return t.model.where(
        d.d_month_seq >= 1200, d.d_month_seq <= 1211, d == ss.ss_sold_date, s == ss.ss_store, states,
        first(100, agg.desc(level), case((level == 0, s.s_state), ""), rank),
    ).select(total.alias("total_sum"), s.s_state, s.s_county, level.alias("lochierarchy"),
             rank.alias("rank_within_parent")).rollup(s.s_state, s.s_county)


def q40(t):
    cs, cr, w, i, d = (t.CatalogSales.ref("cs"), t.CatalogReturns.ref("cr"), t.Warehouse.ref("w"), t.Item.ref("i"),
                       t.DateDim.ref("d"))
    # The left outer join to the sale's return, as the refund each sale has or not.
    refund = agg.sum(cr.cr_refunded_cash).per(cs).where(cr.cr_order_number == cs.cs_order_number,
                                                        cr.cr_item_sk == cs.cs_item_sk)
    net = cs.cs_sales_price - kmath.coalesce(refund, 0)
    return t.model.where(
        i.i_current_price >= 0.99, i.i_current_price <= 1.49, i == cs.cs_item_sk, cs.cs_warehouse == w,
        cs.cs_sold_date == d, d.d_date >= day("2000-02-10"), d.d_date <= day("2000-04-10"),
        first(100, w.w_state, i.i_item_id),
    ).select(w.w_state, i.i_item_id, agg.sum(case((d.d_date < day("2000-03-11"), net), 0)).alias("sales_before"),
             agg.sum(case((d.d_date >= day("2000-03-11"), net), 0)).alias("sales_after"))


def q61(t):
    ss, s, p, d, c, ca, i = (t.StoreSales.ref("ss"), t.Store.ref("s"), t.Promotion.ref("p"), t.DateDim.ref("d"),
                             t.Customer.ref("c"), t.CustomerAddress.ref("ca"), t.Item.ref("i"))
    promotions = agg.sum(ss.ss_ext_sales_price).where(
        ss.ss_promo == p, (p.p_channel_dmail == "Y") | (p.p_channel_email == "Y") | (p.p_channel_tv == "Y"))
    total = agg.sum(ss.ss_ext_sales_price)
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_store == s, ss.ss_customer == c, c.c_current_addr == ca, ss.ss_item_sk == i,
        ca.ca_gmt_offset == -5, i.i_category == "Jewelry", s.s_gmt_offset == -5, d.d_year == 1998, d.d_moy == 11,
    ).select(promotions.alias("promotions"), total.alias("total"),
             (kd.cast(promotions, "DECIMAL(15,4)") / kd.cast(total, "DECIMAL(15,4)") * 100).alias("ratio"))


def q65(t):
    s, i, ss, d = t.Store.ref("s"), t.Item.ref("i"), t.StoreSales.ref("ss"), t.DateDim.ref("d")
    i2, ss2, d2 = t.Item.ref("i2"), t.StoreSales.ref("ss2"), t.DateDim.ref("d2")
    months = lambda d: (d.d_month_seq >= 1176, d.d_month_seq <= 1176 + 11)  # noqa: E731
    revenue = agg.sum(ss.ss_sales_price).per(s, i)
    usual = agg.avg(agg.sum(ss2.ss_sales_price).per(s, i2).where(ss2.ss_store == s, ss2.ss_item_sk == i2,
                                                                  ss2.ss_sold_date == d2, *months(d2))).per(s)
    return t.model.where(
        ss.ss_store == s, ss.ss_item_sk == i, ss.ss_sold_date == d, *months(d), revenue <= 0.1 * usual,
        first(100, unknown_first(s.s_store_name), unknown_first(i.i_item_desc)),
    ).select(s.s_store_name, i.i_item_desc, revenue.alias("revenue"), i.i_current_price, i.i_wholesale_cost, i.i_brand)


def q41(t):
    i1, i = t.Item.ref("i1"), t.Item.ref("i")

    def kind(category, colors, units, sizes):
        return ((i.i_category == category) & i.i_color.isin(colors) & i.i_units.isin(units) & i.i_size.isin(sizes))

    return t.model.where(
        i1.i_manufact_id >= 738, i1.i_manufact_id <= 738 + 40,
        agg.exists(i).where(i.i_manufact == i1.i_manufact,
                            kind("Women", ["powder", "khaki"], ["Ounce", "Oz"], ["medium", "extra large"])
                            | kind("Women", ["brown", "honeydew"], ["Bunch", "Ton"], ["N/A", "small"])
                            | kind("Men", ["floral", "deep"], ["N/A", "Dozen"], ["petite", "petite"])
                            | kind("Men", ["light", "cornflower"], ["Box", "Pound"], ["medium", "extra large"])
                            | kind("Women", ["midnight", "snow"], ["Pallet", "Gross"], ["medium", "extra large"])
                            | kind("Women", ["cyan", "papaya"], ["Cup", "Dram"], ["N/A", "small"])
                            | kind("Men", ["orange", "frosted"], ["Each", "Tbl"], ["petite", "petite"])
                            | kind("Men", ["forest", "ghost"], ["Lb", "Bundle"], ["medium", "extra large"])),
        first(100, i1.i_product_name),
    ).select(kd.distinct(i1.i_product_name))


def week_revenue(t, prefix, concept, item_col, date_col, value, i, weeks, counted=False):
    """The sum of `value` per item id over the weeks `weeks` picks; with `counted`, also the count of
    those rows (a sum of values that are all NULL is NULL, yet the item has rows)."""
    f, d, d0 = getattr(t, concept).ref(prefix), t.DateDim.ref(f"d_{prefix}"), t.DateDim.ref(f"w_{prefix}")
    rows = (getattr(f, item_col) == i, getattr(f, date_col) == d,
            agg.exists(d0).where(d0.d_week_seq == d.d_week_seq, weeks(d0)))
    total = agg.sum(getattr(f, value)).per(i.i_item_id).where(*rows)
    return (total, agg.count(f).per(i.i_item_id).where(*rows)) if counted else total


def q58(t):
    i = t.Item.ref("i")
    weeks = lambda d0: d0.d_date == day("2000-01-03")  # noqa: E731
    ss = week_revenue(t, "ss", "StoreSales", "ss_item_sk", "ss_sold_date", "ss_ext_sales_price", i, weeks)
    cs = week_revenue(t, "cs", "CatalogSales", "cs_item_sk", "cs_sold_date", "cs_ext_sales_price", i, weeks)
    ws = week_revenue(t, "ws", "WebSales", "ws_item_sk", "ws_sold_date", "ws_ext_sales_price", i, weeks)
    average = (ss + cs + ws) / 3
    near = lambda a, b: (a >= 0.9 * b) & (a <= 1.1 * b)  # noqa: E731
    return t.model.where(
        near(ss, cs), near(ss, ws), near(cs, ss), near(cs, ws), near(ws, ss), near(ws, cs),
        first(100, unknown_first(i.i_item_id), unknown_first(ss, -1e12)),
    ).select(i.i_item_id.alias("item_id"), ss.alias("ss_item_rev"), (ss / average * 100).alias("ss_dev"),
             cs.alias("cs_item_rev"), (cs / average * 100).alias("cs_dev"), ws.alias("ws_item_rev"),
             (ws / average * 100).alias("ws_dev"), average.alias("average"))


def q83(t):
    i = t.Item.ref("i")
    weeks = lambda d0: d0.d_date.isin([day("2000-06-30"), day("2000-09-27"), day("2000-11-17")])  # noqa: E731
    # An item joins each channel's rows of those weeks, also where all its returned quantities are NULL.
    sr, sr_rows = week_revenue(t, "sr", "StoreReturns", "sr_item_sk", "sr_returned_date", "sr_return_quantity", i,
                               weeks, counted=True)
    cr, cr_rows = week_revenue(t, "cr", "CatalogReturns", "cr_item_sk", "cr_returned_date", "cr_return_quantity", i,
                               weeks, counted=True)
    wr, wr_rows = week_revenue(t, "wr", "WebReturns", "wr_item_sk", "wr_returned_date", "wr_return_quantity", i,
                               weeks, counted=True)
    total = sr + cr + wr
    return t.model.where(
        sr_rows > 0, cr_rows > 0, wr_rows > 0, first(100, unknown_first(i.i_item_id), unknown_first(sr, -1)),
    ).select(i.i_item_id.alias("item_id"), sr.alias("sr_item_qty"), (sr * 1.0 / total / 3.0 * 100).alias("sr_dev"),
             cr.alias("cr_item_qty"), (cr * 1.0 / total / 3.0 * 100).alias("cr_dev"), wr.alias("wr_item_qty"),
             (wr * 1.0 / total / 3.0 * 100).alias("wr_dev"), (total / 3.0).alias("average"))


def q76(t):
    parts = []
    for channel, column, concept, prefix, missing in [
            ("store", "ss_store_sk", "StoreSales", "ss", "ss_store"),
            ("web", "ws_ship_customer_sk", "WebSales", "ws", "ws_ship_customer"),
            ("catalog", "cs_ship_addr_sk", "CatalogSales", "cs", "cs_ship_addr")]:
        f, i, d = getattr(t, concept).ref(prefix), t.Item.ref("i"), t.DateDim.ref("d")
        parts.append(t.model.where(
            kd.not_(getattr(f, missing).as_bool()), getattr(f, f"{prefix}_sold_date") == d,
            getattr(f, f"{prefix}_item_sk") == i,
        ).select(kd.cast(channel, "VARCHAR").alias("channel"), kd.cast(column, "VARCHAR").alias("col_name"),
                 d.d_year, d.d_qoy, i.i_category, agg.count(f).alias("sales_cnt"),
                 agg.sum(getattr(f, f"{prefix}_ext_sales_price")).alias("sales_amt")))
    u = kd.concat(*parts)
    return t.model.where(first(100, *[unknown_first(u[n], -1 if n in (2, 3) else "") for n in range(5)])).select(
        *[u[n] for n in range(7)])


def q85(t):
    ws, wr, wp, cd1, cd2, ca, d, r = (t.WebSales.ref("ws"), t.WebReturns.ref("wr"), t.WebPage.ref("wp"),
                                      t.CustomerDemographics.ref("cd1"), t.CustomerDemographics.ref("cd2"),
                                      t.CustomerAddress.ref("ca"), t.DateDim.ref("d"), t.Reason.ref("r"))

    def buyer(status, education, low, high):
        return ((cd1.cd_marital_status == status) & (cd1.cd_marital_status == cd2.cd_marital_status)
                & (cd1.cd_education_status == education) & (cd1.cd_education_status == cd2.cd_education_status)
                & (ws.ws_sales_price >= low) & (ws.ws_sales_price <= high))

    def place(states, low, high):
        return ((ca.ca_country == "United States") & ca.ca_state.isin(states) & (ws.ws_net_profit >= low)
                & (ws.ws_net_profit <= high))

    reason = strings.substring(r.r_reason_desc, 1, 20)
    avgs = [agg.avg(ws.ws_quantity), agg.avg(wr.wr_refunded_cash), agg.avg(wr.wr_fee)]
    return t.model.where(
        ws.ws_web_page == wp, ws.ws_item_sk == wr.wr_item_sk, ws.ws_order_number == wr.wr_order_number,
        ws.ws_sold_date == d, d.d_year == 2000, wr.wr_refunded_cdemo == cd1, wr.wr_returning_cdemo == cd2,
        wr.wr_refunded_addr == ca, wr.wr_reason == r,
        buyer("M", "Advanced Degree", 100, 150) | buyer("S", "College", 50, 100) | buyer("W", "2 yr Degree", 150, 200),
        place(["IN", "OH", "NJ"], 100, 200) | place(["WI", "CT", "KY"], 150, 300) | place(["LA", "IA", "AR"], 50, 250),
        first(100, reason, *avgs),
    ).select(reason, avgs[0].alias("avg1"), avgs[1].alias("avg2"), avgs[2].alias("avg3"))


def q39(t):
    w, i = t.Warehouse.ref("w"), t.Item.ref("i")

    def month(moy):
        inv, d = t.Inventory.ref(f"inv{moy}"), t.DateDim.ref(f"d{moy}")
        rows = (inv.inv_warehouse_sk == w, inv.inv_item_sk == i, inv.inv_date_sk == d, d.d_year == 2001, d.d_moy == moy)
        mean = agg.avg(inv.inv_quantity_on_hand).per(w, i).where(*rows)
        stdev = agg.stddev_samp(inv.inv_quantity_on_hand).per(w, i).where(*rows) * 1.000
        return mean, stdev / mean

    mean1, cov1 = month(1)
    mean2, cov2 = month(2)
    return t.model.where(
        mean1 != 0, cov1 > 1, mean2 != 0, cov2 > 1,
        agg.order_by(w.w_warehouse_sk, i.i_item_sk, mean1, cov1, mean2, cov2),
    ).select(w.w_warehouse_sk.alias("wsk1"), i.i_item_sk.alias("isk1"), kd.cast(1, "BIGINT").alias("dmoy1"),
             mean1.alias("mean1"), cov1.alias("cov1"), w.w_warehouse_sk, i.i_item_sk, kd.cast(2, "BIGINT").alias("d_moy"),
             mean2.alias("mean"), cov2.alias("cov")).cross_join()


def q95(t):
    ws1, d, ca, web = t.WebSales.ref("ws1"), t.DateDim.ref("d"), t.CustomerAddress.ref("ca"), t.WebSite.ref("web")
    ws2, ws3, ws4, wr = t.WebSales.ref("ws2"), t.WebSales.ref("ws3"), t.WebSales.ref("ws4"), t.WebReturns.ref("wr")
    return t.model.where(
        d.d_date >= day("1999-02-01"), d.d_date <= day("1999-04-02"), ws1.ws_ship_date == d, ws1.ws_ship_addr == ca,
        ca.ca_state == "IL", ws1.ws_web_site == web, web.web_company_name == "pri",
        agg.exists(ws2).where(ws2.ws_order_number == ws1.ws_order_number, ws2.ws_warehouse != ws1.ws_warehouse),
        agg.exists(wr).where(wr.wr_order_number == ws1.ws_order_number, agg.exists(ws3).where(
            ws3.ws_order_number == wr.wr_order_number, agg.exists(ws4).where(
                ws4.ws_order_number == ws3.ws_order_number, ws4.ws_warehouse != ws3.ws_warehouse))),
    ).select(agg.count(kd.distinct(ws1.ws_order_number)).alias("order count"),
             agg.sum(ws1.ws_ext_ship_cost).alias("total shipping cost"),
             agg.sum(ws1.ws_net_profit).alias("total net profit"))


def monthly_outliers(t, fact, sold_date, item_of, place_of, place, place_keys):
    """q47 and q57: months whose sales are more than 10% off their year's monthly average, beside
    the months before and after them."""
    i, d = t.Item.ref("i"), t.DateDim.ref("d")
    group = [i.i_category, i.i_brand, *place_keys(place)]
    sum_sales = agg.sum(fact[1]).per(*group, d.d_year, d.d_moy)
    average = agg.avg_over(sum_sales).per(*group, d.d_year)
    # The months before and after in the group, where the official text joins the months ranked one apart.
    psum = agg.lag(sum_sales, d.d_year, d.d_moy).per(*group)
    nsum = agg.lead(sum_sales, d.d_year, d.d_moy).per(*group)
    v2 = t.model.where(
        item_of == i, sold_date == d, place_of == place,
        (d.d_year == 1999) | ((d.d_year == 1998) & (d.d_moy == 12)) | ((d.d_year == 2000) & (d.d_moy == 1)),
    ).select(*group, d.d_year, d.d_moy, average, sum_sales, psum, nsum)
    n = len(group)
    col = lambda k: QueryColumnReference(v2, k)  # noqa: E731
    year, avg_sales, sales, before, after = col(n), col(n + 2), col(n + 3), col(n + 4), col(n + 5)
    columns = [col(k) for k in range(n + 6)]
    return t.model.where(
        year == 1999, avg_sales > 0, kmath.abs(sales - avg_sales) / avg_sales > 0.1, before > -1e15, after > -1e15,
        first(100, sales - avg_sales, *columns),
    ).select(*columns)


def q47(t):
    ss, s = t.StoreSales.ref("ss"), t.Store.ref("s")
    return monthly_outliers(t, (ss, ss.ss_sales_price), ss.ss_sold_date, ss.ss_item_sk, ss.ss_store, s,
                            lambda s: [s.s_store_name, s.s_company_name])


def q57(t):
    cs, cc = t.CatalogSales.ref("cs"), t.CallCenter.ref("cc")
    return monthly_outliers(t, (cs, cs.cs_sales_price), cs.cs_sold_date, cs.cs_item_sk, cs.cs_call_center, cc,
                            lambda cc: [cc.cc_name])


def buyers_by_day(t, prefix, concept, customer_col):
    f, d, c = getattr(t, concept).ref(prefix), t.DateDim.ref("d"), t.Customer.ref("c")
    return t.model.where(getattr(f, f"{prefix}_sold_date") == d, getattr(f, customer_col) == c,
                         d.d_month_seq >= 1200, d.d_month_seq <= 1200 + 11).select(c.c_last_name, c.c_first_name, d.d_date)


def q38(t):
    hot = kd.intersect(buyers_by_day(t, "ss", "StoreSales", "ss_customer"),
                       buyers_by_day(t, "cs", "CatalogSales", "cs_bill_customer"),
                       buyers_by_day(t, "ws", "WebSales", "ws_bill_customer"))
    return t.model.select(agg.count(hot[2]).alias("count_star()"))


def q87(t):
    cool = kd.except_(buyers_by_day(t, "ss", "StoreSales", "ss_customer"),
                      buyers_by_day(t, "cs", "CatalogSales", "cs_bill_customer"),
                      buyers_by_day(t, "ws", "WebSales", "ws_bill_customer"))
    return t.model.select(agg.count(cool[2]).alias("count_star()"))


def q1(t):
    s, c = t.Store.ref("s"), t.Customer.ref("c")
    def customer_total_return(name):
        sr, d = t.StoreReturns.ref(f"sr_{name}"), t.DateDim.ref(f"d_{name}")
        return t.model.where(sr.sr_returned_date == d, d.d_year == 2000).select(
            sr.sr_customer, sr.sr_store, agg.sum(sr.sr_return_amt))
    ctr1, ctr2 = customer_total_return("ctr1"), customer_total_return("ctr2")
    average = agg.avg(QueryColumnReference(ctr2, 2)).per(s).where(QueryColumnReference(ctr2, 1) == s)
    return t.model.where(
        QueryColumnReference(ctr1, 2) > average * 1.2, s == QueryColumnReference(ctr1, 1), s.s_state == "TN",
        QueryColumnReference(ctr1, 0) == c, first(100, c.c_customer_id)).select(c.c_customer_id).cross_join()


def returns_over_state_average(t, concept, prefix, customer_col, addr_col, date_col, amount, year):
    """q30 and q81: customers whose returns in a year exceed 1.2 times their state's average."""
    def customer_total_return(name):
        r, d, ca = getattr(t, concept).ref(f"{prefix}_{name}"), t.DateDim.ref(f"d_{name}"), t.CustomerAddress.ref(f"ca_{name}")
        return t.model.where(getattr(r, date_col) == d, d.d_year == year, getattr(r, addr_col) == ca).select(
            getattr(r, customer_col), ca.ca_state, agg.sum(getattr(r, amount)))
    ctr1, ctr2 = customer_total_return("ctr1"), customer_total_return("ctr2")
    # Each state's average return, as its own query the customers' totals are compared with.
    averages = t.model.select(QueryColumnReference(ctr2, 1), agg.avg(QueryColumnReference(ctr2, 2)))
    return ctr1, averages


def q30(t):
    ca, c = t.CustomerAddress.ref("ca"), t.Customer.ref("c")
    ctr1, averages = returns_over_state_average(t, "WebReturns", "wr", "wr_returning_customer", "wr_returning_addr",
                                               "wr_returned_date", "wr_return_amt", 2002)
    total = QueryColumnReference(ctr1, 2)
    columns = [c.c_customer_id, c.c_salutation, c.c_first_name, c.c_last_name, c.c_preferred_cust_flag, c.c_birth_day,
               c.c_birth_month, c.c_birth_year, c.c_birth_country, c.c_login, c.c_email_address,
               c.c_last_review_date_sk, total]
    return t.model.where(
        QueryColumnReference(averages, 0) == QueryColumnReference(ctr1, 1),
        total > QueryColumnReference(averages, 1) * 1.2, ca == c.c_current_addr, ca.ca_state == "GA", QueryColumnReference(ctr1, 0) == c,
        first(100, *[unknown_first(col, "" if n in (0, 1, 2, 3, 4, 8, 9, 10) else -1) for n, col in enumerate(columns)]),
    ).select(*columns[:-1], total.alias("ctr_total_return")).cross_join()


def q81(t):
    ca, c = t.CustomerAddress.ref("ca"), t.Customer.ref("c")
    ctr1, averages = returns_over_state_average(t, "CatalogReturns", "cr", "cr_returning_customer", "cr_returning_addr",
                                               "cr_returned_date", "cr_return_amt_inc_tax", 2000)
    total = QueryColumnReference(ctr1, 2)
    columns = [c.c_customer_id, c.c_salutation, c.c_first_name, c.c_last_name, ca.ca_street_number, ca.ca_street_name,
               ca.ca_street_type, ca.ca_suite_number, ca.ca_city, ca.ca_county, ca.ca_state, ca.ca_zip, ca.ca_country,
               ca.ca_gmt_offset, ca.ca_location_type, total]
    return t.model.where(
        QueryColumnReference(averages, 0) == QueryColumnReference(ctr1, 1),
        total > QueryColumnReference(averages, 1) * 1.2, ca == c.c_current_addr, ca.ca_state == "GA", QueryColumnReference(ctr1, 0) == c,
        first(100, *columns),
    ).select(*columns[:-1], total.alias("ctr_total_return")).cross_join()


def q31(t):
    def county_sales(prefix, concept, addr_col, qoy):
        f, d, ca = getattr(t, concept).ref(f"{prefix}{qoy}"), t.DateDim.ref(f"d_{prefix}{qoy}"), t.CustomerAddress.ref(f"ca_{prefix}{qoy}")
        return t.model.where(getattr(f, f"{prefix}_sold_date") == d, getattr(f, addr_col) == ca, d.d_qoy == qoy,
                             d.d_year == 2000).select(ca.ca_county, agg.sum(getattr(f, f"{prefix}_ext_sales_price")))
    ss = {q: county_sales("ss", "StoreSales", "ss_addr", q) for q in (1, 2, 3)}
    ws = {q: county_sales("ws", "WebSales", "ws_bill_addr", q) for q in (1, 2, 3)}
    county, sales = (lambda q: QueryColumnReference(q, 0)), (lambda q: QueryColumnReference(q, 1))
    web_q1_q2, store_q1_q2 = sales(ws[2]) * 1.0000 / sales(ws[1]), sales(ss[2]) * 1.0000 / sales(ss[1])
    web_q2_q3, store_q2_q3 = sales(ws[3]) * 1.0000 / sales(ws[2]), sales(ss[3]) * 1.0000 / sales(ss[2])
    return t.model.where(
        county(ss[1]) == county(ss[2]), county(ss[2]) == county(ss[3]), county(ss[1]) == county(ws[1]),
        county(ws[1]) == county(ws[2]), county(ws[1]) == county(ws[3]),
        sales(ws[1]) > 0, sales(ss[1]) > 0, web_q1_q2 > store_q1_q2, sales(ws[2]) > 0, sales(ss[2]) > 0,
        web_q2_q3 > store_q2_q3, agg.order_by(county(ss[1])),
    ).select(county(ss[1]).alias("ca_county"), kd.cast(2000, "BIGINT").alias("d_year"),
             web_q1_q2.alias("web_q1_q2_increase"), store_q1_q2.alias("store_q1_q2_increase"),
             web_q2_q3.alias("web_q2_q3_increase"), store_q2_q3.alias("store_q2_q3_increase"))


DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"]


def q2(t):
    def week_sales(name):
        parts = []
        for prefix, concept in [("ws", "WebSales"), ("cs", "CatalogSales")]:
            f, d = getattr(t, concept).ref(f"{prefix}_{name}"), t.DateDim.ref(f"d_{prefix}_{name}")
            parts.append(t.model.where(getattr(f, f"{prefix}_sold_date") == d).select(
                d.d_week_seq, d.d_day_name, getattr(f, f"{prefix}_ext_sales_price"),
                getattr(f, f"{prefix}_item_sk"), getattr(f, f"{prefix}_order_number")))
        u = kd.concat(*parts)
        return t.model.select(u[0], *[agg.sum(u[2]).where(u[1] == day_name) for day_name in DAYS])

    y, z = week_sales("y"), week_sales("z")
    dy, dz = t.DateDim.ref("dy"), t.DateDim.ref("dz")
    col = QueryColumnReference
    return t.model.where(
        dy.d_week_seq == col(y, 0), dy.d_year == 2001, dz.d_week_seq == col(z, 0), dz.d_year == 2002,
        col(y, 0) == col(z, 0) - 53, agg.order_by(col(y, 0)),
    ).select(col(y, 0).alias("d_week_seq1"),
             *[kmath.round(col(y, k + 1) / col(z, k + 1), 2).alias(f"r{k + 1}") for k in range(7)]).cross_join()


def q59(t):
    def week_sales(name, first_month):
        ss, d, s, dw = t.StoreSales.ref(f"ss_{name}"), t.DateDim.ref(f"d_{name}"), t.Store.ref(f"s_{name}"), t.DateDim.ref(f"w_{name}")
        return t.model.where(
            ss.ss_sold_date == d, ss.ss_store == s,
            agg.exists(dw).where(dw.d_week_seq == d.d_week_seq, dw.d_month_seq >= first_month,
                                 dw.d_month_seq <= first_month + 11),
        ).select(s.s_store_name, s.s_store_id, d.d_week_seq,
                 *[agg.sum(ss.ss_sales_price).where(d.d_day_name == day_name) for day_name in DAYS])

    y, x = week_sales("y", 1212), week_sales("x", 1224)
    dy, dx = t.DateDim.ref("dy"), t.DateDim.ref("dx")
    col = QueryColumnReference
    return t.model.where(
        dy.d_week_seq == col(y, 2), dy.d_month_seq >= 1212, dy.d_month_seq <= 1223,
        dx.d_week_seq == col(x, 2), dx.d_month_seq >= 1224, dx.d_month_seq <= 1235,
        col(y, 1) == col(x, 1), col(y, 2) == col(x, 2) - 52,
        first(100, unknown_first(col(y, 0)), unknown_first(col(y, 1)), unknown_first(col(y, 2), -1)),
    ).select(col(y, 0).alias("s_store_name1"), col(y, 1).alias("s_store_id1"), col(y, 2).alias("d_week_seq1"),
             *[(col(y, k + 3) / col(x, k + 3)).alias(f"{DAYS[k][:3].lower()}_sales_ratio") for k in range(7)]).cross_join()


def q67(t):
    ss, d, s, i = t.StoreSales.ref("ss"), t.DateDim.ref("d"), t.Store.ref("s"), t.Item.ref("i")
    sums = agg.sum(kmath.coalesce(ss.ss_sales_price * ss.ss_quantity, 0))
    rank = agg.rank(agg.desc(sums)).per(i.i_category)
    keys = [i.i_category, i.i_class, i.i_brand, i.i_product_name, d.d_year, d.d_qoy, d.d_moy, s.s_store_id]
    lowest = ["", "", "", "", -1, -1, -1, ""]
    return t.model.where(
        ss.ss_sold_date == d, ss.ss_item_sk == i, ss.ss_store == s, d.d_month_seq >= 1200, d.d_month_seq <= 1211,
        rank <= 100, first(100, *[unknown_first(k, low) for k, low in zip(keys, lowest)], unknown_first(sums, -1e12), rank),
    ).select(*keys, sums.alias("sumsales"), rank.alias("rk")).rollup(*keys)


def q49(t):
    parts = []
    for channel, sales, returns, f_key, r_key, r_qty, r_amt, f_prefix in [
            ("web", "WebSales", "WebReturns", "ws_order_number", "wr_order_number", "wr_return_quantity",
             "wr_return_amt", "ws"),
            ("catalog", "CatalogSales", "CatalogReturns", "cs_order_number", "cr_order_number", "cr_return_quantity",
             "cr_return_amount", "cs"),
            ("store", "StoreSales", "StoreReturns", "ss_ticket_number", "sr_ticket_number", "sr_return_quantity",
             "sr_return_amt", "ss")]:
        f, r, d = getattr(t, sales).ref(f_prefix), getattr(t, returns).ref(returns[0].lower() + "r"), t.DateDim.ref("d")
        item, r_item = getattr(f, f"{f_prefix}_item_sk"), getattr(r, f"{returns[0].lower()}r_item_sk")

        def ratio(top, bottom):
            return (kd.cast(agg.sum(kmath.coalesce(top, 0)), "DECIMAL(15,4)")
                    / kd.cast(agg.sum(kmath.coalesce(bottom, 0)), "DECIMAL(15,4)"))
        return_ratio = ratio(getattr(r, r_qty), getattr(f, f"{f_prefix}_quantity"))
        currency_ratio = ratio(getattr(r, r_amt), getattr(f, f"{f_prefix}_net_paid"))
        return_rank, currency_rank = agg.rank(agg.asc(return_ratio)), agg.rank(agg.asc(currency_ratio))
        parts.append(t.model.where(
            getattr(f, f_key) == getattr(r, r_key), item == r_item, getattr(r, r_amt) > 10000,
            getattr(f, f"{f_prefix}_net_profit") > 1, getattr(f, f"{f_prefix}_net_paid") > 0,
            getattr(f, f"{f_prefix}_quantity") > 0, getattr(f, f"{f_prefix}_sold_date") == d, d.d_year == 2001,
            d.d_moy == 12, (return_rank <= 10) | (currency_rank <= 10),
        ).select(kd.cast(channel, "VARCHAR").alias("channel"), item.alias("item"), return_ratio.alias("return_ratio"),
                 return_rank.alias("return_rank"), currency_rank.alias("currency_rank")))
    u = kd.union(*parts)
    return t.model.where(first(100, u[0], u[3], u[4], u[1])).select(*[u[n] for n in range(5)])


MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"]


def q66(t):
    parts = []
    for concept, prefix, price, net in [("WebSales", "ws", "ws_ext_sales_price", "ws_net_paid"),
                                        ("CatalogSales", "cs", "cs_sales_price", "cs_net_paid_inc_tax")]:
        f, w, d, td, sm = (getattr(t, concept).ref(prefix), t.Warehouse.ref("w"), t.DateDim.ref("d"),
                           t.TimeDim.ref("td"), t.ShipMode.ref("sm"))
        qty = getattr(f, f"{prefix}_quantity")
        monthly = [agg.sum(case((d.d_moy == n + 1, getattr(f, column) * qty), 0)).alias(f"{month}_{kind}")
                   for kind, column in [("sales", price), ("net", net)] for n, month in enumerate(MONTHS)]
        parts.append(t.model.where(
            getattr(f, f"{prefix}_warehouse") == w, getattr(f, f"{prefix}_sold_date") == d,
            getattr(f, f"{prefix}_sold_time") == td, getattr(f, f"{prefix}_ship_mode") == sm, d.d_year == 2001,
            td.t_time >= 30838, td.t_time <= 30838 + 28800, sm.sm_carrier.isin(["DHL", "BARIAN"]),
        ).select(w.w_warehouse_name, w.w_warehouse_sq_ft, w.w_city, w.w_county, w.w_state, w.w_country,
                 kd.cast("DHL,BARIAN", "VARCHAR").alias("ship_carriers"), d.d_year.alias("year_"), *monthly))
    u = kd.concat(*parts)
    sales, nets = [u[8 + n] for n in range(12)], [u[20 + n] for n in range(12)]
    columns = ([agg.sum(s).alias(f"{m}_sales") for s, m in zip(sales, MONTHS)]
               + [agg.sum(s / u[1]).alias(f"{m}_sales_per_sq_foot") for s, m in zip(sales, MONTHS)]
               + [agg.sum(x).alias(f"{m}_net") for x, m in zip(nets, MONTHS)])
    names = ["w_warehouse_name", "w_warehouse_sq_ft", "w_city", "w_county", "w_state", "w_country", "ship_carriers",
             "year_"]
    return t.model.where(first(100, unknown_first(u[0]))).select(*[u[n].alias(names[n]) for n in range(8)], *columns)


def q77(t):
    def window(d):
        return d.d_date >= day("2000-08-23"), d.d_date <= day("2000-09-22")

    col = QueryColumnReference
    parts = []
    # A store's (a web page's) sales in the window beside its returns there, where it has any.
    for channel, sales, returns, place, f_pre, r_pre, where, sold, amount, key in [
            ("store channel", "StoreSales", "StoreReturns", "Store", "ss", "sr", "store", "ss_ext_sales_price",
             "sr_return_amt", "s_store_sk"),
            ("web channel", "WebSales", "WebReturns", "WebPage", "ws", "wr", "web_page", "ws_ext_sales_price",
             "wr_return_amt", "wp_web_page_sk")]:
        f, r, p = getattr(t, sales).ref(f_pre), getattr(t, returns).ref(r_pre), getattr(t, place).ref("p")
        d, d2 = t.DateDim.ref("d"), t.DateDim.ref("d2")
        own = (getattr(r, f"{r_pre}_{where}") == p, getattr(r, f"{r_pre}_returned_date") == d2, *window(d2))
        returned = agg.sum(getattr(r, amount)).per(p).where(*own)
        loss = agg.sum(getattr(r, f"{r_pre}_net_loss")).per(p).where(*own)
        parts.append(t.model.where(getattr(f, f"{f_pre}_{where}") == p, getattr(f, f"{f_pre}_sold_date") == d,
                                   *window(d)).select(
            kd.cast(channel, "VARCHAR").alias("channel"), getattr(p, key).alias("id"),
            agg.sum(getattr(f, sold)).per(p).alias("sales"), kmath.coalesce(returned, 0).alias("returns_"),
            (agg.sum(getattr(f, f"{f_pre}_net_profit")).per(p) - kmath.coalesce(loss, 0)).alias("profit")))
    # Every call center's catalog sales beside every call center's returns, as the official text pairs them.
    cs, cr, d3, d4 = t.CatalogSales.ref("cs"), t.CatalogReturns.ref("cr"), t.DateDim.ref("d3"), t.DateDim.ref("d4")
    sold = t.model.where(cs.cs_sold_date == d3, *window(d3)).select(
        cs.cs_call_center, agg.sum(cs.cs_ext_sales_price), agg.sum(cs.cs_net_profit))
    back = t.model.where(cr.cr_returned_date == d4, *window(d4)).select(
        cr.cr_call_center, agg.sum(cr.cr_return_amount), agg.sum(cr.cr_net_loss))
    parts.insert(1, t.model.select(
        kd.cast("catalog channel", "VARCHAR").alias("channel"), col(sold, 0).alias("id"), col(sold, 1).alias("sales"),
        col(back, 1).alias("returns_"), (col(sold, 2) - col(back, 2)).alias("profit")).cross_join())
    u = kd.concat(*parts)
    returned = agg.sum(u[3])
    return t.model.where(first(100, unknown_first(u[0]), unknown_first(u[1], -1), agg.desc(returned))).select(
        u[0].alias("channel"), u[1].alias("id"), agg.sum(u[2]).alias("sales"), returned.alias("returns_"),
        agg.sum(u[4]).alias("profit")).rollup(u[0], u[1])


def q5(t):
    def window(d):
        return d.d_date >= day("2000-08-23"), d.d_date <= day("2000-09-06")

    col = QueryColumnReference
    zero = kd.cast(0, "DECIMAL(7,2)")

    def channel_totals(id_column, sales_rows, return_rows):
        """Per place id, the sales and the returns in the window: the rows of both (each sale and
        each return once, by its identity) summed together."""
        u = kd.concat(sales_rows, return_rows)
        return t.model.select(u[0].alias(id_column), agg.sum(u[1]).alias("sales"), agg.sum(u[2]).alias("profit"),
                              agg.sum(u[3]).alias("returns_"), agg.sum(u[4]).alias("profit_loss"))

    ss, sr, s, d1, d2 = (t.StoreSales.ref("ss"), t.StoreReturns.ref("sr"), t.Store.ref("s"), t.DateDim.ref("d1"),
                         t.DateDim.ref("d2"))
    ssr = channel_totals("s_store_id", t.model.where(ss.ss_sold_date == d1, *window(d1), ss.ss_store == s).select(
        s.s_store_id, ss.ss_ext_sales_price, ss.ss_net_profit, zero, zero, ss.ss_item_sk, ss.ss_ticket_number),
        t.model.where(sr.sr_returned_date == d2, *window(d2), sr.sr_store == s).select(
            s.s_store_id, zero, zero, sr.sr_return_amt, sr.sr_net_loss, sr.sr_item_sk, sr.sr_ticket_number))
    cs, cr, cp, d3, d4 = (t.CatalogSales.ref("cs"), t.CatalogReturns.ref("cr"), t.CatalogPage.ref("cp"),
                          t.DateDim.ref("d3"), t.DateDim.ref("d4"))
    csr = channel_totals("cp_catalog_page_id", t.model.where(
        cs.cs_sold_date == d3, *window(d3), cs.cs_catalog_page == cp).select(
        cp.cp_catalog_page_id, cs.cs_ext_sales_price, cs.cs_net_profit, zero, zero, cs.cs_item_sk, cs.cs_order_number),
        t.model.where(cr.cr_returned_date == d4, *window(d4), cr.cr_catalog_page == cp).select(
            cp.cp_catalog_page_id, zero, zero, cr.cr_return_amount, cr.cr_net_loss, cr.cr_item_sk, cr.cr_order_number))
    ws, ws2, wr, web, d5, d6 = (t.WebSales.ref("ws"), t.WebSales.ref("ws2"), t.WebReturns.ref("wr"),
                                t.WebSite.ref("web"), t.DateDim.ref("d5"), t.DateDim.ref("d6"))
    # A web return counts for the site of the sale it returns.
    wsr = channel_totals("web_site_id", t.model.where(
        ws.ws_sold_date == d5, *window(d5), ws.ws_web_site == web).select(
        web.web_site_id, ws.ws_ext_sales_price, ws.ws_net_profit, zero, zero, ws.ws_item_sk, ws.ws_order_number),
        t.model.where(wr.wr_returned_date == d6, *window(d6), wr.wr_item_sk == ws2.ws_item_sk,
                      wr.wr_order_number == ws2.ws_order_number, ws2.ws_web_site == web).select(
            web.web_site_id, zero, zero, wr.wr_return_amt, wr.wr_net_loss, wr.wr_item_sk, wr.wr_order_number))
    parts = [t.model.select(kd.cast(channel, "VARCHAR").alias("channel"),
                            strings.concat(prefix, col(totals, 0)).alias("id"), col(totals, 1).alias("sales"),
                            col(totals, 3).alias("returns_"), (col(totals, 2) - col(totals, 4)).alias("profit"))
             for channel, prefix, totals in [("store channel", "store", ssr), ("catalog channel", "catalog_page", csr),
                                             ("web channel", "web_site", wsr)]]
    u = kd.concat(*parts)
    return t.model.where(first(100, unknown_first(u[0]), unknown_first(u[1]))).select(
        u[0].alias("channel"), u[1].alias("id"), agg.sum(u[2]).alias("sales"), agg.sum(u[3]).alias("returns_"),
        agg.sum(u[4]).alias("profit")).rollup(u[0], u[1])


def q80(t):
    parts = []
    for channel, prefix, sales, returns, f_pre, r_pre, number, place, place_column, place_id, r_amt in [
            ("store channel", "store", "StoreSales", "StoreReturns", "ss", "sr", "ticket_number", "Store", "ss_store",
             "s_store_id", "sr_return_amt"),
            ("catalog channel", "catalog_page", "CatalogSales", "CatalogReturns", "cs", "cr", "order_number",
             "CatalogPage", "cs_catalog_page", "cp_catalog_page_id", "cr_return_amount"),
            ("web channel", "web_site", "WebSales", "WebReturns", "ws", "wr", "order_number", "WebSite", "ws_web_site",
             "web_site_id", "wr_return_amt")]:
        f, r, p, d, i, promo = (getattr(t, sales).ref(f_pre), getattr(t, returns).ref(r_pre),
                                getattr(t, place).ref("place"), t.DateDim.ref("d"), t.Item.ref("i"),
                                t.Promotion.ref("promo"))
        # The left outer join to the sale's return, as what each sale has returned or not.
        own = (getattr(r, f"{r_pre}_{number}") == getattr(f, f"{f_pre}_{number}"),
               getattr(r, f"{r_pre}_item_sk") == getattr(f, f"{f_pre}_item_sk"))
        returned = kmath.coalesce(agg.sum(getattr(r, r_amt)).per(f).where(*own), 0)
        loss = kmath.coalesce(agg.sum(getattr(r, f"{r_pre}_net_loss")).per(f).where(*own), 0)
        parts.append(t.model.where(
            getattr(f, f"{f_pre}_sold_date") == d, d.d_date >= day("2000-08-23"), d.d_date <= day("2000-09-22"),
            getattr(f, place_column) == p, getattr(f, f"{f_pre}_item_sk") == i, i.i_current_price > 50,
            getattr(f, f"{f_pre}_promo") == promo, promo.p_channel_tv == "N",
        ).select(kd.cast(channel, "VARCHAR").alias("channel"), strings.concat(prefix, getattr(p, place_id)).alias("id"),
                 agg.sum(getattr(f, f"{f_pre}_ext_sales_price")).alias("sales"), agg.sum(returned).alias("returns_"),
                 agg.sum(getattr(f, f"{f_pre}_net_profit") - loss).alias("profit")))
    u = kd.concat(*parts)
    return t.model.where(first(100, unknown_first(u[0]), unknown_first(u[1]))).select(
        u[0].alias("channel"), u[1].alias("id"), agg.sum(u[2]).alias("sales"), agg.sum(u[3]).alias("returns_"),
        agg.sum(u[4]).alias("profit")).rollup(u[0], u[1])


def q75(t):
    col = QueryColumnReference

    def all_sales(name):
        """Per year, brand, class, category and manufacturer, the Books sales of three channels net
        of their returns: the distinct rows of the three (a union) summed."""
        parts = []
        for sales, returns, f_pre, r_pre, number, r_qty, r_amt in [
                ("CatalogSales", "CatalogReturns", "cs", "cr", "order_number", "cr_return_quantity", "cr_return_amount"),
                ("StoreSales", "StoreReturns", "ss", "sr", "ticket_number", "sr_return_quantity", "sr_return_amt"),
                ("WebSales", "WebReturns", "ws", "wr", "order_number", "wr_return_quantity", "wr_return_amt")]:
            f, r = getattr(t, sales).ref(f"{f_pre}_{name}"), getattr(t, returns).ref(f"{r_pre}_{name}")
            i, d = t.Item.ref(f"i_{f_pre}_{name}"), t.DateDim.ref(f"d_{f_pre}_{name}")
            own = (getattr(r, f"{r_pre}_{number}") == getattr(f, f"{f_pre}_{number}"),
                   getattr(r, f"{r_pre}_item_sk") == getattr(f, f"{f_pre}_item_sk"))
            returned = kmath.coalesce(agg.sum(getattr(r, r_qty)).per(f).where(*own), 0)
            refunded = kmath.coalesce(agg.sum(getattr(r, r_amt)).per(f).where(*own), 0.0)
            parts.append(t.model.where(getattr(f, f"{f_pre}_item_sk") == i, getattr(f, f"{f_pre}_sold_date") == d,
                                       i.i_category == "Books").select(
                d.d_year, i.i_brand_id, i.i_class_id, i.i_category_id, i.i_manufact_id,
                (getattr(f, f"{f_pre}_quantity") - returned).alias("sales_cnt"),
                (getattr(f, f"{f_pre}_ext_sales_price") - refunded).alias("sales_amt")))
        u = kd.union(*parts)
        return t.model.select(*[u[n] for n in range(5)], agg.sum(u[5]).alias("sales_cnt"),
                              agg.sum(u[6]).alias("sales_amt"))

    curr, prev = all_sales("curr"), all_sales("prev")
    cnt_diff = col(curr, 5) - col(prev, 5)
    amt_diff = col(curr, 6) - col(prev, 6)
    return t.model.where(
        *[col(curr, n) == col(prev, n) for n in range(1, 5)], col(curr, 0) == 2002, col(prev, 0) == 2001,
        kd.cast(col(curr, 5), "DECIMAL(17,2)") / kd.cast(col(prev, 5), "DECIMAL(17,2)") < 0.9,
        first(100, cnt_diff, amt_diff),
    ).select(col(prev, 0).alias("prev_year"), col(curr, 0).alias("year_"), *[col(curr, n) for n in range(1, 5)],
             col(prev, 5).alias("prev_yr_cnt"), col(curr, 5).alias("curr_yr_cnt"), cnt_diff.alias("sales_cnt_diff"),
             amt_diff.alias("sales_amt_diff"))


def q44(t):
    col = QueryColumnReference

    def ranking(name, order):
        """Store 4's items ranked by their average profit, among those above 90% of the store's
        average over sales without an address: the first ten."""
        ss, ss2 = t.StoreSales.ref(f"ss_{name}"), t.StoreSales.ref(f"ss2_{name}")
        profit = agg.avg(ss.ss_net_profit)
        usual = agg.avg(ss2.ss_net_profit).where(ss2.ss_store == 4, kd.not_(ss2.ss_addr.as_bool()))
        rank = agg.rank(order(profit))
        return t.model.where(ss.ss_store == 4, profit > 0.9 * usual, rank < 11).select(
            ss.ss_item_sk.alias("item_sk"), rank.alias("rnk"))

    best, worst = ranking("best", agg.asc), ranking("worst", agg.desc)
    i1, i2 = t.Item.ref("i1"), t.Item.ref("i2")
    return t.model.where(
        col(best, 1) == col(worst, 1), i1.i_item_sk == col(best, 0), i2.i_item_sk == col(worst, 0),
        first(100, col(best, 1)),
    ).select(col(best, 1).alias("rnk"), i1.i_product_name.alias("best_performing"),
             i2.i_product_name.alias("worst_performing")).cross_join()


# The 400 zip codes q8 lists.
Q8_ZIPS = """
24128 76232 65084 87816 83926 77556 20548 26231 43848 15126 91137 61265 98294 25782 17920 18426 98235 40081 84093
28577 55565 17183 54601 67897 22752 86284 18376 38607 45200 21756 29741 96765 23932 89360 29839 25989 28898 91068
72550 10390 18845 47770 82636 41367 76638 86198 81312 37126 39192 88424 72175 81426 53672 10445 42666 66864 66708
41248 48583 82276 18842 78890 49448 14089 38122 34425 79077 19849 43285 39861 66162 77610 13695 99543 83444 83041
12305 57665 68341 25003 57834 62878 49130 81096 18840 27700 23470 50412 21195 16021 76107 71954 68309 18119 98359
64544 10336 86379 27068 39736 98569 28915 24206 56529 57647 54917 42961 91110 63981 14922 36420 23006 67467 32754
30903 20260 31671 51798 72325 85816 68621 13955 36446 41766 68806 16725 15146 22744 35850 88086 51649 18270 52867
39972 96976 63792 11376 94898 13595 10516 90225 58943 39371 94945 28587 96576 57855 28488 26105 83933 25858 34322
44438 73171 30122 34102 22685 71256 78451 54364 13354 45375 40558 56458 28286 45266 47305 69399 83921 26233 11101
15371 69913 35942 15882 25631 24610 44165 99076 33786 70738 26653 14328 72305 62496 22152 10144 64147 48425 14663
21076 18799 30450 63089 81019 68893 24996 51200 51211 45692 92712 70466 79994 22437 25280 38935 71791 73134 56571
14060 19505 72425 56575 74351 68786 51650 20004 18383 76614 11634 18906 15765 41368 73241 76698 78567 97189 28545
76231 75691 22246 51061 90578 56691 68014 51103 94167 57047 14867 73520 15734 63435 25733 35474 24676 94627 53535
17879 15559 53268 59166 11928 59402 33282 45721 43933 68101 33515 36634 71286 19736 58058 55253 67473 41918 19515
36495 19430 22351 77191 91393 49156 50298 87501 18652 53179 18767 63193 23968 65164 68880 21286 72823 58470 67301
13394 31016 70372 67030 40604 24317 45748 39127 26065 77721 31029 31880 60576 24671 45549 13376 50016 33123 19769
22927 97789 46081 72151 15723 46136 51949 68100 96888 64528 14171 79777 28709 11489 25103 32213 78668 22245 15798
27156 37930 62971 21337 51622 67853 10567 38415 15455 58263 42029 60279 37125 56240 88190 50308 26859 64457 89091
82136 62377 36233 63837 58078 17043 30010 60099 28810 98025 29178 87343 73273 30469 64034 39516 86057 21309 90257
67875 40162 11356 73650 61810 72013 30431 22461 19512 13375 55307 30625 83849 68908 26689 96451 38193 46820 88885
84935 69035 83144 47537 56616 94983 48033 69952 25486 61547 27385 61860 58048 56910 16807 17871 35258 31387 35458
35576
""".split()


def q8(t):
    ca, ca2, c = t.CustomerAddress.ref("ca"), t.CustomerAddress.ref("ca2"), t.Customer.ref("c")
    listed = t.model.where(strings.substring(ca.ca_zip, 1, 5).isin(Q8_ZIPS)).select(
        strings.substring(ca.ca_zip, 1, 5).alias("ca_zip"))
    zip5 = strings.substring(ca2.ca_zip, 1, 5)
    preferred = t.model.where(c.c_current_addr == ca2, c.c_preferred_cust_flag == "Y",
                              agg.count(c).per(zip5) > 10).select(zip5.alias("ca_zip"))
    zips = kd.intersect(listed, preferred)
    ss, d, s = t.StoreSales.ref("ss"), t.DateDim.ref("d"), t.Store.ref("s")
    return t.model.where(
        ss.ss_store == s, ss.ss_sold_date == d, d.d_qoy == 2, d.d_year == 1998,
        strings.substring(s.s_zip, 1, 2) == strings.substring(zips[0], 1, 2), first(100, s.s_store_name),
    ).select(s.s_store_name, agg.sum(ss.ss_net_profit))


def q54(t):
    c, ca, s, ss, d, d2 = (t.Customer.ref("c"), t.CustomerAddress.ref("ca"), t.Store.ref("s"), t.StoreSales.ref("ss"),
                           t.DateDim.ref("d"), t.DateDim.ref("d2"))

    def bought(prefix, concept):
        """The customer bought a maternity item for women in the channel in December 1998."""
        f, i, dd = getattr(t, concept).ref(prefix), t.Item.ref(f"i_{prefix}"), t.DateDim.ref(f"d_{prefix}")
        return agg.exists(f).where(
            getattr(f, f"{prefix}_bill_customer") == c, getattr(f, f"{prefix}_item_sk") == i,
            i.i_category == "Women", i.i_class == "maternity", getattr(f, f"{prefix}_sold_date") == dd,
            dd.d_moy == 12, dd.d_year == 1998)

    december = t.model.where(d2.d_year == 1998, d2.d_moy == 12).select(agg.min(d2.d_month_seq).alias("month"))
    month = QueryColumnReference(december, 0)
    # Every store of the customer's county counts each sale once (the stores are not the sale's).
    revenue = t.model.where(
        bought("cs", "CatalogSales") | bought("ws", "WebSales"), c.c_current_addr == ca,
        ca.ca_county == s.s_county, ca.ca_state == s.s_state, ss.ss_customer == c, ss.ss_sold_date == d,
        d.d_month_seq >= month + 1, d.d_month_seq <= month + 3,
    ).select(c.c_customer_sk,
             (agg.sum(ss.ss_ext_sales_price).per(c) * agg.count(s).per(c)).alias("revenue")).cross_join()
    segment = kd.cast(kmath.round(QueryColumnReference(revenue, 1) / 50, 0), "INTEGER")
    customers = agg.count(QueryColumnReference(revenue, 0))
    return t.model.where(first(100, segment, customers, segment * 50)).select(
        segment.alias("segment"), customers.alias("num_customers"), (segment * 50).alias("segment_base"))


def q72(t):
    cs, inv, w, i, cd, hd = (t.CatalogSales.ref("cs"), t.Inventory.ref("inv"), t.Warehouse.ref("w"), t.Item.ref("i"),
                             t.CustomerDemographics.ref("cd"), t.HouseholdDemographics.ref("hd"))
    d1, d2, d3 = t.DateDim.ref("d1"), t.DateDim.ref("d2"), t.DateDim.ref("d3")
    # A row per sale and inventory count of its item in its week that the sale exceeds.
    total = agg.count()
    return t.model.where(
        cs.cs_item_sk == i, inv.inv_item_sk == i, inv.inv_warehouse_sk == w, cs.cs_bill_cdemo == cd,
        cs.cs_bill_hdemo == hd, cs.cs_sold_date == d1, inv.inv_date_sk == d2, cs.cs_ship_date == d3,
        d1.d_week_seq == d2.d_week_seq, inv.inv_quantity_on_hand < cs.cs_quantity, d3.d_date > d1.d_date + 5,
        hd.hd_buy_potential == ">10000", d1.d_year == 1999, cd.cd_marital_status == "D",
        first(100, agg.desc(total), unknown_first(i.i_item_desc), unknown_first(w.w_warehouse_name), d1.d_week_seq),
    ).select(i.i_item_desc, w.w_warehouse_name, d1.d_week_seq,
             agg.count().where(kd.not_(cs.cs_promo.as_bool())).alias("no_promo"),
             agg.count().where(cs.cs_promo.as_bool()).alias("promo"), total.alias("total_cnt"))


def q78(t):
    col = QueryColumnReference

    def unreturned(prefix, concept, returns, customer, order, returned_order, *years):
        """A channel's sales never returned, summed per year, item and customer."""
        f, r = getattr(t, concept).ref(f"{prefix}_f"), getattr(t, returns).ref(f"{prefix}_r")
        d = t.DateDim.ref(f"{prefix}_d")
        item = getattr(f, f"{prefix}_item_sk")
        return t.model.where(
            getattr(f, f"{prefix}_sold_date") == d, *[d.d_year == y for y in years],
            agg.not_exists(r).where(getattr(r, returned_order) == getattr(f, order),
                                    getattr(r, f"{returned_order[:2]}_item_sk") == item),
        ).select(d.d_year.alias("year"), item.alias("item"), getattr(f, customer).alias("customer"),
                 agg.sum(getattr(f, f"{prefix}_quantity")).alias("qty"),
                 agg.sum(getattr(f, f"{prefix}_wholesale_cost")).alias("wc"),
                 agg.sum(getattr(f, f"{prefix}_sales_price")).alias("sp"))

    ss = unreturned("ss", "StoreSales", "StoreReturns", "ss_customer", "ss_ticket_number", "sr_ticket_number", 2000)
    ws = unreturned("ws", "WebSales", "WebReturns", "ws_bill_customer", "ws_order_number", "wr_order_number", 2000)
    cs = unreturned("cs", "CatalogSales", "CatalogReturns", "cs_bill_customer", "cs_order_number", "cr_order_number",
                    2000)
    keys = [col(ss, k) for k in range(3)]
    row = [col(ss, k) for k in range(6)]  # one row per year, item and customer

    def other(k):
        """Both other channels' sum of the column, for the store's year, item and customer."""
        return sum(kmath.coalesce(agg.sum(col(q, k)).where(*[col(q, j) == keys[j] for j in range(3)]).per(*row), 0)
                   for q in (ws, cs))

    qty, wc, sp = other(3), other(4), other(5)
    ratio = kmath.round(col(ss, 3) * 1.00 / qty, 2)
    return t.model.where(
        qty > 0,
        first(100, *keys, agg.desc(col(ss, 3)), agg.desc(col(ss, 4)), agg.desc(col(ss, 5)), qty, wc, sp, ratio),
    ).select(keys[0].alias("ss_sold_year"), keys[1].alias("ss_item_sk"), keys[2].alias("ss_customer_sk"),
             ratio.alias("ratio"), col(ss, 3).alias("store_qty"), col(ss, 4).alias("store_wholesale_cost"),
             col(ss, 5).alias("store_sales_price"), qty.alias("other_chan_qty"),
             wc.alias("other_chan_wholesale_cost"), sp.alias("other_chan_sales_price"))


def q23(t):
    col = QueryColumnReference
    years = [2000, 2001, 2002, 2003]
    ss, d, i = t.StoreSales.ref("ss_f"), t.DateDim.ref("d_f"), t.Item.ref("i_f")
    # The items sold more than four times on one day of the four years.
    frequent = t.model.where(
        ss.ss_sold_date == d, ss.ss_item_sk == i, d.d_year.isin(years), agg.count(ss).per(i, d) > 4,
    ).select(i.i_item_sk.alias("item_sk"), d.d_date.alias("solddate"))
    ss2, c2, d2 = t.StoreSales.ref("ss_m"), t.Customer.ref("c_m"), t.DateDim.ref("d_m")
    spent = t.model.where(ss2.ss_customer == c2, ss2.ss_sold_date == d2, d2.d_year.isin(years)).select(
        c2.c_customer_sk, agg.sum(ss2.ss_quantity * ss2.ss_sales_price).alias("csales"))
    most = agg.max(col(spent, 1))
    # The customers whose store purchases of all time reach half the most any spent in the four years.
    ss3, c3 = t.StoreSales.ref("ss_b"), t.Customer.ref("c_b")
    best = t.model.where(
        ss3.ss_customer == c3, agg.sum(ss3.ss_quantity * ss3.ss_sales_price).per(c3) > 0.5 * most,
    ).select(c3.c_customer_sk.alias("c_customer_sk")).cross_join()

    def channel(prefix, concept):
        f, c, dd = getattr(t, concept).ref(prefix), t.Customer.ref(f"c_{prefix}"), t.DateDim.ref(f"d_{prefix}")
        item = getattr(f, f"{prefix}_item_sk")
        return t.model.where(
            getattr(f, f"{prefix}_sold_date") == dd, dd.d_year == 2000, dd.d_moy == 2,
            getattr(f, f"{prefix}_bill_customer") == c, col(best, 0) == c, col(frequent, 0) == item,
        ).select(c.c_last_name, c.c_first_name,
                 agg.sum(getattr(f, f"{prefix}_quantity") * getattr(f, f"{prefix}_list_price")).alias("sales"))

    u = kd.concat(channel("cs", "CatalogSales"), channel("ws", "WebSales"))
    return t.model.where(first(100, unknown_first(u[0]), unknown_first(u[1]), u[2])).select(u[0], u[1], u[2])


def q24(t):
    col = QueryColumnReference
    ss, sr, s, i, c, ca = (t.StoreSales.ref("ss"), t.StoreReturns.ref("sr"), t.Store.ref("s"), t.Item.ref("i"),
                           t.Customer.ref("c"), t.CustomerAddress.ref("ca"))
    # Returned sales of market 8's stores to customers living in the store's zip, born abroad.
    ssales = t.model.where(
        ss.ss_ticket_number == sr.sr_ticket_number, ss.ss_item_sk == sr.sr_item_sk, ss.ss_customer == c,
        ss.ss_item_sk == i, ss.ss_store == s, c.c_current_addr == ca, c.c_birth_country != strings.upper(ca.ca_country),
        s.s_zip == ca.ca_zip, s.s_market_id == 8,
    ).select(c.c_last_name, c.c_first_name, s.s_store_name, ca.ca_state, s.s_state, i.i_color, i.i_current_price,
             i.i_manager_id, i.i_units, i.i_size, agg.sum(ss.ss_net_paid).alias("netpaid"))
    usual = t.model.select((0.05 * agg.avg(col(ssales, 10))).alias("usual"))
    keys = [col(ssales, k) for k in range(3)]
    paid = agg.sum(col(ssales, 10))
    return t.model.where(
        col(ssales, 5) == "peach", paid > col(usual, 0), agg.order_by(*keys),
    ).select(keys[0].alias("c_last_name"), keys[1].alias("c_first_name"), keys[2].alias("s_store_name"),
             paid.alias("paid")).cross_join()


Q14_CHANNELS = [("store", "StoreSales", "ss", "ss_ticket_number"), ("catalog", "CatalogSales", "cs", "cs_order_number"),
                ("web", "WebSales", "ws", "ws_order_number")]


def q14(t):
    col = QueryColumnReference

    def sold(concept, prefix):
        """The brand, class and category of the items the channel sold in 1999-2001."""
        f, i, d = getattr(t, concept).ref(f"{prefix}_x"), t.Item.ref(f"i_{prefix}"), t.DateDim.ref(f"d_{prefix}")
        return t.model.where(getattr(f, f"{prefix}_item_sk") == i, getattr(f, f"{prefix}_sold_date") == d,
                             d.d_year >= 1999, d.d_year <= 2001).select(i.i_brand_id, i.i_class_id, i.i_category_id)

    def sales(concept, prefix, number):
        """Each sale of the channel in 1999-2001, with its quantity and list price: its item and
        number identify it, so equal values of two sales stay two rows."""
        f, d = getattr(t, concept).ref(f"{prefix}_a"), t.DateDim.ref(f"d_a{prefix}")
        return t.model.where(getattr(f, f"{prefix}_sold_date") == d, d.d_year >= 1999, d.d_year <= 2001).select(
            getattr(f, f"{prefix}_item_sk").alias("item"), getattr(f, number).alias("number"),
            getattr(f, f"{prefix}_quantity").alias("quantity"), getattr(f, f"{prefix}_list_price").alias("list_price"))

    # The brands, classes and categories all three channels sold, and the average of every sale's value.
    cross = kd.intersect(*[sold(c, p) for _, c, p, _ in Q14_CHANNELS])
    every = kd.concat(*[sales(c, p, k) for _, c, p, k in Q14_CHANNELS])
    average = t.model.select(agg.avg(every[2] * every[3]).alias("average_sales"))

    def channel(name, concept, prefix):
        """The channel's November 2001 sales of those items per brand, class and category, where they
        pass the average sale."""
        f, i, d = getattr(t, concept).ref(prefix), t.Item.ref(f"i{prefix}"), t.DateDim.ref(f"d{prefix}")
        groups = t.model.where(
            getattr(f, f"{prefix}_item_sk") == i, cross[0] == i.i_brand_id, cross[1] == i.i_class_id,
            cross[2] == i.i_category_id, getattr(f, f"{prefix}_sold_date") == d, d.d_year == 2001, d.d_moy == 11,
        ).select(kd.cast(name, "VARCHAR").alias("channel"), i.i_brand_id, i.i_class_id, i.i_category_id,
                 agg.sum(getattr(f, f"{prefix}_quantity") * getattr(f, f"{prefix}_list_price")).alias("sales"),
                 agg.count(f).alias("number_sales"))
        return t.model.where(col(groups, 4) > col(average, 0)).select(
            *[col(groups, k) for k in range(6)]).cross_join()

    u = kd.concat(*[channel(n, c, p) for n, c, p, _ in Q14_CHANNELS])
    return t.model.where(first(100, *[unknown_first(u[k], "" if k == 0 else -1) for k in range(4)])).select(
        u[0].alias("channel"), u[1].alias("i_brand_id"), u[2].alias("i_class_id"), u[3].alias("i_category_id"),
        agg.sum(u[4]).alias("sum_sales"), agg.sum(u[5]).alias("sum_number_sales")).rollup(u[0], u[1], u[2], u[3])


def q64(t):
    col = QueryColumnReference
    cs, cr = t.CatalogSales.ref("cs"), t.CatalogReturns.ref("cr")
    refund = agg.sum(cr.cr_refunded_cash + cr.cr_reversed_charge + cr.cr_store_credit)
    sale = agg.sum(cs.cs_ext_list_price)
    # The items whose returned catalog sales fetched more than twice what their returns refunded.
    cs_ui = t.model.where(cs.cs_item_sk == cr.cr_item_sk, cs.cs_order_number == cr.cr_order_number,
                          sale > 2 * refund).select(cs.cs_item_sk, sale.alias("sale"), refund.alias("refund"))

    def cross_sales(name, year):
        """Returned store sales of those items in a year, per product, store, both addresses and years."""
        ss, sr, d1, d2, d3, s, c = (t.StoreSales.ref(f"ss_{name}"), t.StoreReturns.ref(f"sr_{name}"),
                                    t.DateDim.ref(f"d1_{name}"), t.DateDim.ref(f"d2_{name}"),
                                    t.DateDim.ref(f"d3_{name}"), t.Store.ref(f"s_{name}"), t.Customer.ref(f"c_{name}"))
        cd1, cd2 = t.CustomerDemographics.ref(f"cd1_{name}"), t.CustomerDemographics.ref(f"cd2_{name}")
        hd1, hd2 = t.HouseholdDemographics.ref(f"hd1_{name}"), t.HouseholdDemographics.ref(f"hd2_{name}")
        ad1, ad2 = t.CustomerAddress.ref(f"ad1_{name}"), t.CustomerAddress.ref(f"ad2_{name}")
        ib1, ib2 = t.IncomeBand.ref(f"ib1_{name}"), t.IncomeBand.ref(f"ib2_{name}")
        p, i = t.Promotion.ref(f"p_{name}"), t.Item.ref(f"i_{name}")
        return t.model.where(
            ss.ss_store == s, ss.ss_sold_date == d1, ss.ss_customer == c, ss.ss_cdemo == cd1, ss.ss_hdemo == hd1,
            ss.ss_addr == ad1, ss.ss_item_sk == i, ss.ss_item_sk == sr.sr_item_sk,
            ss.ss_ticket_number == sr.sr_ticket_number, col(cs_ui, 0) == i, c.c_current_cdemo == cd2,
            c.c_current_hdemo == hd2, c.c_current_addr == ad2, c.c_first_sales_date == d2,
            c.c_first_shipto_date == d3, ss.ss_promo == p, hd1.hd_income_band == ib1, hd2.hd_income_band == ib2,
            cd1.cd_marital_status != cd2.cd_marital_status,
            i.i_color.isin(["purple", "burlywood", "indian", "spring", "floral", "medium"]),
            i.i_current_price >= 64 + 1, i.i_current_price <= 64 + 10, d1.d_year == year,
        ).select(i.i_product_name.alias("product_name"), i.i_item_sk.alias("item_sk"),
                 s.s_store_name.alias("store_name"), s.s_zip.alias("store_zip"),
                 ad1.ca_street_number.alias("b_street_number"), ad1.ca_street_name.alias("b_street_name"),
                 ad1.ca_city.alias("b_city"), ad1.ca_zip.alias("b_zip"), ad2.ca_street_number.alias("c_street_number"),
                 ad2.ca_street_name.alias("c_street_name"), ad2.ca_city.alias("c_city"), ad2.ca_zip.alias("c_zip"),
                 d1.d_year.alias("syear"), d2.d_year.alias("fsyear"), d3.d_year.alias("s2year"),
                 agg.count(ss).alias("cnt"), agg.sum(ss.ss_wholesale_cost).alias("s1"),
                 agg.sum(ss.ss_list_price).alias("s2"), agg.sum(ss.ss_coupon_amt).alias("s3"))

    cs1, cs2 = cross_sales("cs1", 1999), cross_sales("cs2", 2000)
    a = lambda k: col(cs1, k)  # noqa: E731
    b = lambda k: col(cs2, k)  # noqa: E731
    return t.model.where(
        a(1) == b(1), b(15) <= a(15), a(2) == b(2), a(3) == b(3), agg.order_by(a(0), a(2), b(15), a(16), b(16)),
    ).select(a(0).alias("product_name"), *[a(k) for k in range(2, 12)], a(12).alias("cs1syear"), a(15).alias("cs1cnt"),
             a(16).alias("s11"), a(17).alias("s21"), a(18).alias("s31"), b(16).alias("s12"), b(17).alias("s22"),
             b(18).alias("s32"), b(12).alias("syear"), b(15).alias("cnt")).cross_join()


QUERIES = {n: globals()[f"q{n}"] for n in range(1, 100) if f"q{n}" in globals()}
# The official queries the language cannot say, each with why.
UNEXPRESSIBLE = {
    18: "a rollup over averages of values the sales repeat (a customer's birth year once per sale): an aggregate "
        "counts each customer once, and one over rows the joins repeat is refused beside rollup(...)",
    51: "a full outer join of two channels' running totals per item and day, with windows over the joined rows: "
        "the language joins inner or through optional links of one side only",
    97: "a full outer join of the (customer, item) pairs of two channels: without it the pairs are a product of "
        "customers and items tested for sales on either side",
}
# Official queries not translated yet, each with what its text asks.
NOT_WRITTEN = {
}
# Queries whose rows differ from the official ones for a cause outside their translation.
KNOWN_WRONG = {
}
# Why a query runs slower than the official text, where that is known.
SLOW_CAUSES = {
    23: "the frequent items (store sales grouped by item and day, 1.49M groups) and the best customers' sums "
        "(2.75M sales) are computed once per channel of the union, twice each, where the official text's CTEs are "
        "computed once and read by both channels",
    24: "the paid sums per customer and item (a five-table join over 2.85M store sales) are built twice, once for "
        "the rows and once for 5% of their average in the filter, where the official text's CTE is built once and "
        "read twice",
    50: "the plan is the official text's (the returns joined to all 2.7M store sales on three keys) with counts "
        "for sums; its ratio follows the machine's load",
    54: "the customers' test (an OR of two correlated EXISTS, a sale in either of two channels) is evaluated in "
        "each of three copies of the block, in the revenue's copy after the customers are joined to their 2.7M "
        "store sales (mark joins over every row), where the official text filters the customers once, first",
    56: "the plan is the official text's (each channel's sums of the month, the items' colours tested by a "
        "membership that a semi-join reads); its ratio follows the machine's load",
    58: "the three channels' sums meet each other only through the item rows (LEFT JOIN on i_item_id IS NOT "
        "DISTINCT FROM), so DuckDB joins two of them first by the band conditions alone (an inequality join of "
        "845k pairs) and tests the item key after, where the official text joins the sums on item_id = item_id",
    61: "the promotions' sum joins promotion, which the total does not, so it is a second copy of the six-table "
        "join (as in the official text) cross-joined into the outer block, whose join DuckDB then orders with a "
        "product of stores and dates probed by the sales (86k rows) where the official's sub-queries join sales "
        "to dates first",
    64: "each year's copy of the cross-channel sales join is built on its own (two store-sales scans of 1.04M and "
        "0.54M rows, four scans of the 1.9M customer demographics that no join filter cuts), where the official "
        "text's CTE is built once for both years and its demographics scans read 95k rows",
    65: "the store's average item revenue averages a correlated per-item sum, run as a delim join over the "
        "108,000 store-item pairs (the sales grouped per pair a second time), where the official text groups the "
        "sales per pair once and averages those groups per store",
    78: "each other channel's sums are read per store row through a DISTINCT layer over the embedded query's "
        "numbered rows, grouped again on all six columns of the store's row, and the block tests each embedded "
        "query for rows beside reading it in the aggregate (so it is read twice and kept whole)",
    83: "every item row (18,000) is LEFT JOINed to the three channels' grouped returns and grouped again by item "
        "id, where the official text joins the three grouped returns (672-2,290 rows) to each other directly",
    66: "the plan is the official text's (each channel's monthly sums per warehouse in one grouped pass, then "
        "their union grouped again); its ratio follows the machine's load",
    75: "the year-on-year self-join reads one grouped union twice as two embedded queries (one query embedded "
        "under two names is one CTE, so each is built anew), where the official text reads one CTE twice; and "
        "each sale's returns are summed in a copy of the sale's join, not grouped on their own",
    98: "the plan is the official text's (one grouped pass of the month's sales and a window over the classes); "
        "its ratio follows the machine's load",
}
