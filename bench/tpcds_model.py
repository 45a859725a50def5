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


QUERIES = {n: globals()[f"q{n}"] for n in range(1, 100) if f"q{n}" in globals()}
# The official queries the language cannot say, each with why.
UNEXPRESSIBLE = {}
# Queries whose rows differ from the official ones for a cause outside their translation.
KNOWN_WRONG = {}
# Why a query runs slower than the official text, where that is known.
SLOW_CAUSES = {}
