"""TPC-H as a model: the eight tables of DuckDB's TPC-H generator adopted as concepts, and the 22
queries written in the modelling language, shared by the correctness test and the benchmark."""
import datetime
import decimal
import threading
import types

import kelvo_duckdb as kd
from kelvo_duckdb import Date, Float, ForeignKey, Integer, String
from kelvo_duckdb.query import QueryColumnReference
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import datetime as dt
from kelvo_duckdb.std import strings

from packaged_extensions import load_packaged_extension


TABLES = ("region", "nation", "supplier", "customer", "part", "partsupp", "orders", "lineitem")


def declare(model):
    """The eight tables, already in the model's database, as concepts; returns them by name."""
    prop = model.Property

    def has(concept, kind, *columns):
        for column in columns:
            prop(f"{concept} has {kind:{column}}")

    region = model.Concept("Region", table_name="region", identify_by={"r_regionkey": Integer})
    has(region, String, "r_name", "r_comment")

    nation = model.Concept("Nation", table_name="nation", identify_by={"n_nationkey": Integer})
    has(nation, String, "n_name", "n_comment")
    prop(f"{nation} in {region:region}", mapped_to=ForeignKey("n_regionkey"))

    supplier = model.Concept("Supplier", table_name="supplier", identify_by={"s_suppkey": Integer})
    has(supplier, String, "s_name", "s_address", "s_phone", "s_comment")
    has(supplier, Float, "s_acctbal")
    prop(f"{supplier} in {nation:nation}", mapped_to=ForeignKey("s_nationkey"))

    customer = model.Concept("Customer", table_name="customer", identify_by={"c_custkey": Integer})
    has(customer, String, "c_name", "c_address", "c_phone", "c_mktsegment", "c_comment")
    has(customer, Float, "c_acctbal")
    prop(f"{customer} in {nation:nation}", mapped_to=ForeignKey("c_nationkey"))

    part = model.Concept("Part", table_name="part", identify_by={"p_partkey": Integer})
    has(part, String, "p_name", "p_mfgr", "p_brand", "p_type", "p_container", "p_comment")
    has(part, Integer, "p_size")
    has(part, Float, "p_retailprice")

    # A supply offer is identified by its part and its supplier.
    partsupp = model.Concept("PartSupp", table_name="partsupp",
                             identify_by={"ps_partkey": part, "ps_suppkey": supplier})
    has(partsupp, Integer, "ps_availqty")
    has(partsupp, Float, "ps_supplycost")
    has(partsupp, String, "ps_comment")

    order = model.Concept("Order", table_name="orders", identify_by={"o_orderkey": Integer})
    prop(f"{order} placed by {customer:customer}", mapped_to=ForeignKey("o_custkey"))
    has(order, String, "o_orderstatus", "o_orderpriority", "o_clerk", "o_comment")
    has(order, Float, "o_totalprice")
    has(order, Date, "o_orderdate")
    has(order, Integer, "o_shippriority")

    # A line is identified by its order and its number within the order.
    lineitem = model.Concept("Lineitem", table_name="lineitem",
                             identify_by={"l_orderkey": order, "l_linenumber": Integer})
    prop(f"{lineitem} of {part:part}", mapped_to=ForeignKey("l_partkey"))
    prop(f"{lineitem} from {supplier:supplier}", mapped_to=ForeignKey("l_suppkey"))
    has(lineitem, Float, "l_quantity", "l_extendedprice", "l_discount", "l_tax")
    has(lineitem, String, "l_returnflag", "l_linestatus", "l_shipinstruct", "l_shipmode", "l_comment")
    has(lineitem, Date, "l_shipdate", "l_commitdate", "l_receiptdate")

    return types.SimpleNamespace(model=model, Region=region, Nation=nation, Supplier=supplier, Customer=customer,
                                 Part=part, PartSupp=partsupp, Order=order, Lineitem=lineitem)


def tpch_model(sf=0.01, name="tpch", fill=None, db_path=None):
    """A model over TPC-H data at scale factor `sf`. `fill(raw_connection)` puts the eight tables in
    place; by default DuckDB's generator writes them. `db_path` opens a database file instead of
    an in-memory one."""
    model = kd.Model(name, db_path=db_path) if db_path else kd.Model(name)
    raw = model.con._con
    load_packaged_extension(raw, "tpch")
    if fill is None:
        raw.execute(f"CALL dbgen(sf={sf})")
    else:
        fill(raw)
    return declare(model)



# The 22 queries, each written as a user of the language would write the official text. Every one
# takes the declared concepts and returns a new query whose column names are the official ones.

def revenue_of(line):
    return line.l_extendedprice * (1 - line.l_discount)


def q1(t):
    l = t.Lineitem.ref("l")
    return t.model.where(l.l_shipdate <= datetime.date(1998, 9, 2), agg.order_by(l.l_returnflag, l.l_linestatus)).select(
        l.l_returnflag, l.l_linestatus, agg.sum(l.l_quantity).alias("sum_qty"),
        agg.sum(l.l_extendedprice).alias("sum_base_price"), agg.sum(revenue_of(l)).alias("sum_disc_price"),
        agg.sum(revenue_of(l) * (1 + l.l_tax)).alias("sum_charge"), agg.avg(l.l_quantity).alias("avg_qty"),
        agg.avg(l.l_extendedprice).alias("avg_price"), agg.avg(l.l_discount).alias("avg_disc"),
        agg.count(l).alias("count_order"))


def q2(t):
    p, s, ps, n, r = t.Part.ref("p"), t.Supplier.ref("s"), t.PartSupp.ref("ps"), t.Nation.ref("n"), t.Region.ref("r")
    s2, ps2, n2, r2 = t.Supplier.ref("s2"), t.PartSupp.ref("ps2"), t.Nation.ref("n2"), t.Region.ref("r2")
    cheapest = agg.min(ps2.ps_supplycost).per(p).where(
        ps2.ps_partkey == p, ps2.ps_suppkey == s2, s2.nation == n2, n2.region == r2, r2.r_name == "EUROPE")
    return t.model.where(
        ps.ps_partkey == p, ps.ps_suppkey == s, p.p_size == 15, strings.like(p.p_type, "%BRASS"), s.nation == n,
        n.region == r, r.r_name == "EUROPE", ps.ps_supplycost == cheapest,
        agg.top(100, agg.desc(s.s_acctbal), agg.asc(n.n_name), agg.asc(s.s_name), agg.asc(p.p_partkey)),
    ).select(s.s_acctbal, s.s_name, n.n_name, p.p_partkey, p.p_mfgr, s.s_address, s.s_phone, s.s_comment)


def q3(t):
    c, o, l = t.Customer.ref("c"), t.Order.ref("o"), t.Lineitem.ref("l")
    revenue = agg.sum(revenue_of(l))
    day = datetime.date(1995, 3, 15)
    return t.model.where(
        c.c_mktsegment == "BUILDING", o.customer == c, l.l_orderkey == o, o.o_orderdate < day, l.l_shipdate > day,
        agg.top(10, agg.desc(revenue), agg.asc(o.o_orderdate)),
    ).select(o.o_orderkey.alias("l_orderkey"), revenue.alias("revenue"), o.o_orderdate, o.o_shippriority)


def q4(t):
    o, l = t.Order.ref("o"), t.Lineitem.ref("l")
    return t.model.where(
        o.o_orderdate >= datetime.date(1993, 7, 1), o.o_orderdate < datetime.date(1993, 10, 1),
        agg.exists(l).where(l.l_orderkey == o, l.l_commitdate < l.l_receiptdate), agg.order_by(o.o_orderpriority),
    ).select(o.o_orderpriority, agg.count(o).alias("order_count"))


def q5(t):
    c, o, l, s = t.Customer.ref("c"), t.Order.ref("o"), t.Lineitem.ref("l"), t.Supplier.ref("s")
    n, r = t.Nation.ref("n"), t.Region.ref("r")
    revenue = agg.sum(revenue_of(l))
    return t.model.where(
        o.customer == c, l.l_orderkey == o, l.supplier == s, c.nation == n, s.nation == n, n.region == r,
        r.r_name == "ASIA", o.o_orderdate >= datetime.date(1994, 1, 1), o.o_orderdate < datetime.date(1995, 1, 1),
        agg.order_by(agg.desc(revenue)),
    ).select(n.n_name, revenue.alias("revenue"))


def q6(t):
    l = t.Lineitem.ref("l")
    return t.model.where(
        l.l_shipdate >= datetime.date(1994, 1, 1), l.l_shipdate < datetime.date(1995, 1, 1),
        l.l_discount >= decimal.Decimal("0.05"), l.l_discount <= decimal.Decimal("0.07"), l.l_quantity < 24,
    ).select(agg.sum(l.l_extendedprice * l.l_discount).alias("revenue"))


def q7(t):
    s, l, o, c = t.Supplier.ref("s"), t.Lineitem.ref("l"), t.Order.ref("o"), t.Customer.ref("c")
    n1, n2 = t.Nation.ref("n1"), t.Nation.ref("n2")
    year = dt.year(l.l_shipdate)
    return t.model.where(
        l.supplier == s, l.l_orderkey == o, o.customer == c, s.nation == n1, c.nation == n2,
        ((n1.n_name == "FRANCE") & (n2.n_name == "GERMANY")) | ((n1.n_name == "GERMANY") & (n2.n_name == "FRANCE")),
        l.l_shipdate >= datetime.date(1995, 1, 1), l.l_shipdate <= datetime.date(1996, 12, 31),
        agg.order_by(n1.n_name, n2.n_name, year),
    ).select(n1.n_name.alias("supp_nation"), n2.n_name.alias("cust_nation"), year.alias("l_year"),
             agg.sum(revenue_of(l)).alias("revenue"))


def q8(t):
    p, s, l, o, c = t.Part.ref("p"), t.Supplier.ref("s"), t.Lineitem.ref("l"), t.Order.ref("o"), t.Customer.ref("c")
    n1, n2, r = t.Nation.ref("n1"), t.Nation.ref("n2"), t.Region.ref("r")
    year = dt.year(o.o_orderdate)
    brazil = t.model.where(n2.n_name == "BRAZIL").select(revenue_of(l)) | 0
    return t.model.where(
        l.part == p, l.supplier == s, l.l_orderkey == o, o.customer == c, c.nation == n1, n1.region == r,
        r.r_name == "AMERICA", s.nation == n2, o.o_orderdate >= datetime.date(1995, 1, 1),
        o.o_orderdate <= datetime.date(1996, 12, 31), p.p_type == "ECONOMY ANODIZED STEEL", agg.order_by(year),
    ).select(year.alias("o_year"), (agg.sum(brazil) / agg.sum(revenue_of(l))).alias("mkt_share"))


def q9(t):
    p, s, l, ps = t.Part.ref("p"), t.Supplier.ref("s"), t.Lineitem.ref("l"), t.PartSupp.ref("ps")
    o, n = t.Order.ref("o"), t.Nation.ref("n")
    year = dt.year(o.o_orderdate)
    amount = revenue_of(l) - ps.ps_supplycost * l.l_quantity
    return t.model.where(
        l.supplier == s, ps.ps_suppkey == s, ps.ps_partkey == p, l.part == p, l.l_orderkey == o, s.nation == n,
        strings.like(p.p_name, "%green%"), agg.order_by(n.n_name, agg.desc(year)),
    ).select(n.n_name.alias("nation"), year.alias("o_year"), agg.sum(amount).alias("sum_profit"))


def q10(t):
    c, o, l, n = t.Customer.ref("c"), t.Order.ref("o"), t.Lineitem.ref("l"), t.Nation.ref("n")
    revenue = agg.sum(revenue_of(l))
    return t.model.where(
        o.customer == c, l.l_orderkey == o, o.o_orderdate >= datetime.date(1993, 10, 1),
        o.o_orderdate < datetime.date(1994, 1, 1), l.l_returnflag == "R", c.nation == n, agg.top(20, revenue),
    ).select(c.c_custkey, c.c_name, revenue.alias("revenue"), c.c_acctbal, n.n_name, c.c_address, c.c_phone,
             c.c_comment)


def q11(t):
    ps, s, n = t.PartSupp.ref("ps"), t.Supplier.ref("s"), t.Nation.ref("n")
    ps2, s2, n2 = t.PartSupp.ref("ps2"), t.Supplier.ref("s2"), t.Nation.ref("n2")
    value = agg.sum(ps.ps_supplycost * ps.ps_availqty)
    german = agg.sum(ps2.ps_supplycost * ps2.ps_availqty).where(ps2.ps_suppkey == s2, s2.nation == n2,
                                                                 n2.n_name == "GERMANY")
    return t.model.where(
        ps.ps_suppkey == s, s.nation == n, n.n_name == "GERMANY", value > german * decimal.Decimal("0.0001"),
        agg.order_by(agg.desc(value)),
    ).select(ps.ps_partkey, value.alias("value"))


def q12(t):
    o, l = t.Order.ref("o"), t.Lineitem.ref("l")
    urgent = o.o_orderpriority.isin(["1-URGENT", "2-HIGH"])
    return t.model.where(
        l.l_orderkey == o, l.l_shipmode.isin(["MAIL", "SHIP"]), l.l_commitdate < l.l_receiptdate,
        l.l_shipdate < l.l_commitdate, l.l_receiptdate >= datetime.date(1994, 1, 1),
        l.l_receiptdate < datetime.date(1995, 1, 1), agg.order_by(l.l_shipmode),
    ).select(l.l_shipmode, agg.count(l).where(urgent).alias("high_line_count"),
             agg.count(l).where(kd.not_(urgent)).alias("low_line_count"))


def q13(t):
    c, o = t.Customer.ref("c"), t.Order.ref("o")
    # Each customer's count of orders, customers without one included, is grouped once more.
    orders_of = t.model.select(c, agg.count(o).per(c).where(
        o.customer == c, kd.not_(strings.like(o.o_comment, "%special%requests%"))).alias("c_count"))
    c_count = QueryColumnReference(orders_of, 1)
    custdist = agg.count(QueryColumnReference(orders_of, 0))
    return t.model.where(agg.order_by(agg.desc(custdist), agg.desc(c_count))).select(
        c_count.alias("c_count"), custdist.alias("custdist"))


def q14(t):
    l, p = t.Lineitem.ref("l"), t.Part.ref("p")
    promo = t.model.where(strings.like(p.p_type, "PROMO%")).select(revenue_of(l)) | 0
    return t.model.where(
        l.part == p, l.l_shipdate >= datetime.date(1995, 9, 1), l.l_shipdate < datetime.date(1995, 10, 1),
    ).select((decimal.Decimal("100.00") * agg.sum(promo) / agg.sum(revenue_of(l))).alias("promo_revenue"))


def q15(t):
    s, l, s2 = t.Supplier.ref("s"), t.Lineitem.ref("l"), t.Supplier.ref("s2")
    revenue = t.model.where(
        l.supplier == s2, l.l_shipdate >= datetime.date(1996, 1, 1), l.l_shipdate < datetime.date(1996, 4, 1),
    ).select(s2, agg.sum(revenue_of(l)).alias("total_revenue"))
    supplier_no, total = QueryColumnReference(revenue, 0), QueryColumnReference(revenue, 1)
    return t.model.where(s == supplier_no, total == t.model.select(agg.max(total)), agg.order_by(s.s_suppkey)).select(
        s.s_suppkey, s.s_name, s.s_address, s.s_phone, total.alias("total_revenue"))


def q16(t):
    ps, p, s = t.PartSupp.ref("ps"), t.Part.ref("p"), t.Supplier.ref("s")
    supplier_cnt = agg.count(kd.distinct(ps.ps_suppkey))
    return t.model.where(
        ps.ps_partkey == p, p.p_brand != "Brand#45", kd.not_(strings.like(p.p_type, "MEDIUM POLISHED%")),
        p.p_size.isin([49, 14, 23, 45, 19, 3, 36, 9]),
        agg.not_exists(s).where(ps.ps_suppkey == s, strings.like(s.s_comment, "%Customer%Complaints%")),
        agg.order_by(agg.desc(supplier_cnt), p.p_brand, p.p_type, p.p_size),
    ).select(p.p_brand, p.p_type, p.p_size, supplier_cnt.alias("supplier_cnt"))


def q17(t):
    l, p, l2 = t.Lineitem.ref("l"), t.Part.ref("p"), t.Lineitem.ref("l2")
    usual = agg.avg(l2.l_quantity).per(p).where(l2.part == p)
    return t.model.where(
        l.part == p, p.p_brand == "Brand#23", p.p_container == "MED BOX", l.l_quantity < decimal.Decimal("0.2") * usual,
    ).select((agg.sum(l.l_extendedprice) / decimal.Decimal("7.0")).alias("avg_yearly"))


def q18(t):
    c, o, l = t.Customer.ref("c"), t.Order.ref("o"), t.Lineitem.ref("l")
    return t.model.where(
        o.customer == c, l.l_orderkey == o, agg.sum(l.l_quantity).per(o) > 300,
        agg.top(100, agg.desc(o.o_totalprice), agg.asc(o.o_orderdate)),
    ).select(c.c_name, c.c_custkey, o.o_orderkey, o.o_orderdate, o.o_totalprice, agg.sum(l.l_quantity).alias("sum"))


def q19(t):
    l, p = t.Lineitem.ref("l"), t.Part.ref("p")

    def kind(brand, containers, least, size):
        return ((p.p_brand == brand) & p.p_container.isin(containers) & (l.l_quantity >= least)
                & (l.l_quantity <= least + 10) & (p.p_size >= 1) & (p.p_size <= size))

    return t.model.where(
        l.part == p, l.l_shipmode.isin(["AIR", "AIR REG"]), l.l_shipinstruct == "DELIVER IN PERSON",
        kind("Brand#12", ["SM CASE", "SM BOX", "SM PACK", "SM PKG"], 1, 5)
        | kind("Brand#23", ["MED BAG", "MED BOX", "MED PKG", "MED PACK"], 10, 10)
        | kind("Brand#34", ["LG CASE", "LG BOX", "LG PACK", "LG PKG"], 20, 15),
    ).select(agg.sum(revenue_of(l)).alias("revenue"))


def q20(t):
    s, n, ps, p, l = t.Supplier.ref("s"), t.Nation.ref("n"), t.PartSupp.ref("ps"), t.Part.ref("p"), t.Lineitem.ref("l")
    shipped = agg.sum(l.l_quantity).per(ps).where(
        l.part == ps.ps_partkey, l.supplier == ps.ps_suppkey, l.l_shipdate >= datetime.date(1994, 1, 1),
        l.l_shipdate < datetime.date(1995, 1, 1))
    excess = agg.exists(ps).where(ps.ps_suppkey == s, ps.ps_partkey == p, strings.like(p.p_name, "forest%"),
                                  ps.ps_availqty > decimal.Decimal("0.5") * shipped)
    return t.model.where(excess, s.nation == n, n.n_name == "CANADA", agg.order_by(s.s_name)).select(
        s.s_name, s.s_address)


def q21(t):
    s, l1, o, n = t.Supplier.ref("s"), t.Lineitem.ref("l1"), t.Order.ref("o"), t.Nation.ref("n")
    l2, l3 = t.Lineitem.ref("l2"), t.Lineitem.ref("l3")
    numwait = agg.count(l1)
    return t.model.where(
        l1.supplier == s, l1.l_orderkey == o, o.o_orderstatus == "F", l1.l_receiptdate > l1.l_commitdate,
        agg.exists(l2).where(l2.l_orderkey == o, l2.supplier != s),
        agg.not_exists(l3).where(l3.l_orderkey == o, l3.supplier != s, l3.l_receiptdate > l3.l_commitdate),
        s.nation == n, n.n_name == "SAUDI ARABIA", agg.top(100, agg.desc(numwait), agg.asc(s.s_name)),
    ).select(s.s_name, numwait.alias("numwait"))


def q22(t):
    c, c2, o = t.Customer.ref("c"), t.Customer.ref("c2"), t.Order.ref("o")
    codes = ["13", "31", "23", "29", "30", "18", "17"]
    code = strings.substring(c.c_phone, 1, 2)
    average = agg.avg(c2.c_acctbal).where(c2.c_acctbal > 0, strings.substring(c2.c_phone, 1, 2).isin(codes))
    return t.model.where(
        code.isin(codes), c.c_acctbal > average, agg.not_exists(o).where(o.customer == c), agg.order_by(code),
    ).select(code.alias("cntrycode"), agg.count(c).alias("numcust"), agg.sum(c.c_acctbal).alias("totacctbal"))


QUERIES = {n: globals()[f"q{n}"] for n in range(1, 23)}


# Other shapes a user writes for some of the queries, each named by what it does differently and
# answering the official query of its number.

def q14_filtered_share(t):
    """q14 with the promotional revenue a filtered sum, every condition in each sum's own filters."""
    l, p = t.Lineitem.ref("l"), t.Part.ref("p")
    shipped = (l.part == p, l.l_shipdate >= datetime.date(1995, 9, 1), l.l_shipdate < datetime.date(1995, 10, 1))
    promo = agg.sum(revenue_of(l)).where(*shipped, strings.like(p.p_type, "PROMO%"))
    return t.model.select((decimal.Decimal("100.00") * promo / agg.sum(revenue_of(l)).where(*shipped))
                          .alias("promo_revenue"))


def q14_two_sums(t):
    """q14 as two sums over variables of their own, the promotional one filtered further."""
    def revenue(*extra):
        l, p = t.Lineitem.ref(), t.Part.ref()
        return agg.sum(revenue_of(l)).where(
            l.part == p, l.l_shipdate >= datetime.date(1995, 9, 1), l.l_shipdate < datetime.date(1995, 10, 1),
            *(f(p) for f in extra))
    promo = revenue(lambda p: strings.like(p.p_type, "PROMO%"))
    return t.model.select((decimal.Decimal("100.00") * promo / revenue()).alias("promo_revenue"))


def q16_distinct_over_join(t):
    """q16 counting the distinct suppliers joined through the offers, the complaints a test of the
    supplier joined."""
    ps, p, s = t.PartSupp.ref("ps"), t.Part.ref("p"), t.Supplier.ref("s")
    supplier_cnt = agg.count(kd.distinct(s))
    return t.model.where(
        ps.ps_partkey == p, ps.ps_suppkey == s, p.p_brand != "Brand#45",
        kd.not_(strings.like(p.p_type, "MEDIUM POLISHED%")), p.p_size.isin([49, 14, 23, 45, 19, 3, 36, 9]),
        kd.not_(strings.like(s.s_comment, "%Customer%Complaints%")),
        agg.order_by(agg.desc(supplier_cnt), p.p_brand, p.p_type, p.p_size),
    ).select(p.p_brand, p.p_type, p.p_size, supplier_cnt.alias("supplier_cnt"))


SHAPES = {
    "q14 filtered share": (14, q14_filtered_share),
    "q14 two sums": (14, q14_two_sums),
    "q16 distinct over a join": (16, q16_distinct_over_join),
}
# The official queries the language cannot say, each with why.
UNEXPRESSIBLE = {}


def bounded(raw, run, seconds):
    """`run()`, interrupted on the raw connection `raw` when it takes longer than `seconds`."""
    timer = threading.Timer(seconds, raw.interrupt)
    timer.start()
    try:
        return run()
    finally:
        timer.cancel()


def official_answer(raw, n, sf=0.01):
    """The generator's own answer to query `n`: its column names and rows of text."""
    text = raw.execute("SELECT answer FROM tpch_answers() WHERE scale_factor = ? AND query_nr = ?", [sf, n]).fetchone()[0]
    lines = text.splitlines()
    return lines[0].split("|"), [line.split("|") for line in lines[1:]]


def plain(value):
    """A frame or row cell as the answers print it: dates as ISO text, numbers as Python numbers."""
    if hasattr(value, "item") and not isinstance(value, (datetime.date, str)):
        value = value.item()
    if isinstance(value, datetime.datetime):
        return value.date().isoformat() if value.time() == datetime.time() else value.isoformat()
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return float(value)
    return value


def cell_agrees(got, want):
    """`got` equals the answer's text `want` to the precision the answer prints."""
    got = plain(got)
    if isinstance(got, (int, float)) and not isinstance(got, bool):
        try:
            expected = float(want)
        except ValueError:
            return False
        places = len(want.split(".", 1)[1]) if "." in want else 0
        # Beyond about 12 significant digits the printed places are rounding noise of the sums.
        return abs(got - expected) <= 0.5 * 10.0 ** -places + 1e-12 * abs(expected)
    return got == want


def frame_rows(frame):
    return [tuple(plain(v) for v in row) for row in frame.astype(object).itertuples(index=False)]


def disagreement(columns, rows, header, answer):
    """Why the rows under `columns` are not the answer (`header`, `answer`, in order), or None when they are."""
    if list(columns) != header:
        return f"columns {list(columns)} instead of {header}"
    if len(rows) != len(answer):
        return f"{len(rows)} rows instead of {len(answer)}"
    for i, (got, want) in enumerate(zip(rows, answer)):
        for name, g, w in zip(header, got, want):
            missing = g is None or (isinstance(g, float) and g != g)
            if (w == "" and not missing) or (w != "" and (missing or not cell_agrees(g, w))):
                return f"row {i}, {name}: {g!r} instead of {w!r} (row {got!r} instead of {want!r})"
    return None
