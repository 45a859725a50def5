"""Fan-out-correct aggregates against the SQL a careful analyst writes for the same answer.

A generated model (100,000 companies, 2,000,000 persons with an employer, 1,000,000 orders,
2,000,000 person-project rows over 20,000 projects), made with SQL in DuckDB and registered
through the engine's registration functions. Each query runs on the direct road (compile
included, as the library runs it) and as hand-written SQL that reaches the same answer with a
semi-join or pre-aggregation; both are checked to give the same rows, then timed in interleaved
repetitions. Prints the median of each and their ratio. Target (exit status 1 when missed): every
ratio within 1.3.

Then two shapes on models of their own: two aggregates with filters of their own over orders that
nothing else reads (2,000 customers with 20,000 orders, and 20,000 with 200,000) against the
hand-written LEFT JOIN, target 1.3; and, through the library, `x.friend == y` over 5,000 bridge rows
against the call form `Person.friend(x, y)`, target 1.1.

Run: .venv/bin/python bench/fanout.py [repetitions] [scale]   (scale 1 is the full size)
"""
import math
import os
import sys

import duckdb

import kelvo_duckdb

sys.path.insert(0, os.path.dirname(__file__))
from timing import medians  # noqa: E402

TARGET = 1.3


def generate(con, scale):
    companies, persons, orders, links, projects = (
        int(100_000 * scale), int(2_000_000 * scale), int(1_000_000 * scale), int(2_000_000 * scale),
        int(20_000 * scale))
    con.execute(f"""
CREATE TABLE company AS SELECT i AS id, 'c' || i AS name, 'country_' || (i % 60) AS country,
  CASE WHEN i % 97 = 0 THEN NULL ELSE (i * 7919) % 100000 END AS revenue FROM range({companies}) t(i);
CREATE TABLE person AS SELECT i AS id, 'p' || i AS name, 18 + (i * 31) % 60 AS age,
  CASE WHEN i % 50 = 0 THEN NULL ELSE (i * 104729) % {companies * 9 // 10} END AS employer_id
  FROM range({persons}) t(i);
CREATE TABLE orders AS SELECT i AS id, (i * 7) % {companies} AS company_id, 1 + i % 500 AS amount
  FROM range({orders}) t(i);
CREATE TABLE project AS SELECT i AS id, 'j' || i AS title, 100 + i % 900 AS budget FROM range({projects}) t(i);
CREATE TABLE person_project AS SELECT DISTINCT (i * 13) % {persons} AS person_id, (i * 17) % {projects} AS project_id
  FROM range({links}) t(i);
""")
    con.execute("""
SELECT vesk_register_concept(a0, a1, a2, a3) FROM (VALUES
  ('Company', 'company', 'id', ''), ('Person', 'person', 'id', ''), ('Project', 'project', 'id', ''),
  ('Order', 'orders', 'id', '')) AS t(a0, a1, a2, a3);
SELECT vesk_register_property(a0, a1, a2) FROM (VALUES
  ('Company', 'id', 'id'), ('Company', 'name', 'name'), ('Company', 'country', 'country'),
  ('Company', 'revenue', 'revenue'), ('Person', 'id', 'id'), ('Person', 'name', 'name'), ('Person', 'age', 'age'),
  ('Project', 'id', 'id'), ('Project', 'budget', 'budget'), ('Order', 'id', 'id'), ('Order', 'amount', 'amount'))
  AS t(a0, a1, a2);
SELECT vesk_register_relationship(a0, a1, a2, a3) FROM (VALUES
  ('Person', 'employer', 'Company', 'FK:employer_id'),
  ('Person', 'projects', 'Project', 'JT:person_project:person_id:project_id'),
  ('Order', 'company', 'Company', 'FK:company_id')) AS t(a0, a1, a2, a3);
""")


def q(projections, filters, group, sources):
    return f"[9,,,[10,,,{projections}][11,,,{filters}][12,,,{group}][13,,,{sources}][15,,,]]"


EMPLOYS = "[2,%3D,,[1,employer,p][0,c,Company]]"
ORDERED = "[2,%3D,,[1,company,o][0,c,Company]]"
C, P, J, O = "[0,c,Company]", "[0,p,Person]", "[0,j,Project]", "[0,o,Order]"

QUERIES = [
    (
        "revenue per country, companies with staff",
        q("[1,country,c][6,sum,,[1,revenue,c][12,,,[1,country,c]]]", EMPLOYS, "[1,country,c]", P + C),
        "SELECT c.country, sum(c.revenue) FROM company c"
        " WHERE EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.id) GROUP BY c.country",
    ),
    (
        "revenue and head count per country",
        q("[1,country,c][6,sum,,[1,revenue,c][12,,,[1,country,c]]][6,count,,[0,p,Person][12,,,[1,country,c]]]",
          EMPLOYS, "[1,country,c]", P + C),
        "SELECT c.country, sum(c.revenue), sum(s.n) FROM company c"
        " JOIN (SELECT employer_id, count(*) AS n FROM person GROUP BY employer_id) s ON s.employer_id = c.id"
        " GROUP BY c.country",
    ),
    (
        "orders and staff per company",
        q("[1,name,c][6,sum,,[1,amount,o][12,,,[0,c,Company]]][6,count,,[0,p,Person][12,,,[0,c,Company]]]",
          EMPLOYS + ORDERED, C, P + C + O),
        "SELECT c.name, o.total, s.n FROM company c"
        " JOIN (SELECT company_id, sum(amount) AS total FROM orders GROUP BY company_id) o ON o.company_id = c.id"
        " JOIN (SELECT employer_id, count(*) AS n FROM person GROUP BY employer_id) s ON s.employer_id = c.id",
    ),
    (
        "ages of project workers per country",
        q("[1,country,c][6,sum,,[1,age,p][12,,,[1,country,c]]]", EMPLOYS + "[14,projects,p,[5,,j]]",
          "[1,country,c]", P + C + J),
        "SELECT c.country, sum(p.age) FROM person p JOIN company c ON p.employer_id = c.id"
        " WHERE EXISTS (SELECT 1 FROM person_project pp WHERE pp.person_id = p.id) GROUP BY c.country",
    ),
    (
        "countries whose employing companies earn enough",
        q("[1,country,c]", EMPLOYS + "[2,%3E,,[6,sum,,[1,revenue,c][12,,,[1,country,c]]][5,,80000000]]",
          "[1,country,c]", P + C),
        "SELECT c.country FROM company c WHERE EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.id)"
        " GROUP BY c.country HAVING sum(c.revenue) > 80000000",
    ),
    (
        "older staff per company, privately, beside order totals",
        q("[1,name,c][6,count,,[0,p,Person][11,,,[2,%3D,,[1,employer,p][0,c,Company]][2,%3E,,[1,age,p][5,,60]]]"
          "[12,,,[0,c,Company]]][6,sum,,[1,amount,o][12,,,[0,c,Company]]]", ORDERED, C, C + P + O),
        "SELECT c.name, coalesce(s.n, 0), o.total FROM company c"
        " JOIN (SELECT company_id, sum(amount) AS total FROM orders GROUP BY company_id) o ON o.company_id = c.id"
        " LEFT JOIN (SELECT employer_id, count(*) AS n FROM person WHERE age > 60 GROUP BY employer_id) s"
        " ON s.employer_id = c.id",
    ),
]


def same_rows(a, b):
    key = lambda r: tuple((v is None, str(v)) for v in r)  # noqa: E731
    a, b = sorted(a, key=key), sorted(b, key=key)
    if len(a) != len(b):
        return False
    for ra, rb in zip(a, b):
        for x, y in zip(ra, rb):
            if isinstance(x, float) or isinstance(y, float):
                if x is None or y is None or not math.isclose(float(x), float(y), rel_tol=1e-9):
                    return False
            elif x != y:
                return False
    return True


def engine_connection():
    engine = os.path.join(os.path.dirname(kelvo_duckdb._kelvo.__file__), "vesk.duckdb_extension")
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + engine.replace("'", "''") + "'")
    return con


def report(title, peer, rows, target):
    width = max(len(r[0]) for r in rows)
    print(f"{title.ljust(width)}  engine ms  {peer} ms  ratio")
    for name, e, h, r in rows:
        print(f"{name.ljust(width)}  {e * 1e3:9.1f}  {h * 1e3:{len(peer) + 3}.1f}  {r:5.2f}")
    missed = [r[0] for r in rows if r[3] > target]
    if missed:
        print(f"ratio above {target}: " + ", ".join(missed))
    return missed


OWN = "[11,,,[2,%3D,,[1,customer,o][0,c,Customer]]][12,,,[0,c,Customer]]"
FILTERED = ("[9,,,[10,,,[1,name,c][7,n,,[6,count,,[0,o,Order]" + OWN + "]][7,spent,,[6,sum,,[1,total,o]" + OWN +
            "]]][11,,,][12,,,[0,c,Customer]][13,,,[0,c,Customer][0,o,Order]][15,,,]]")
FILTERED_HAND = ("SELECT c.name, count(o.oid), sum(o.total) FROM customer c LEFT JOIN orders o"
                 " ON o.customer_id = c.cid GROUP BY c.cid, c.name")


def filtered_aggregates(repetitions):
    rows = []
    for customers, orders in ((2_000, 20_000), (20_000, 200_000)):
        con = engine_connection()
        con.execute(f"""
CREATE TABLE customer AS SELECT i AS cid, 'c' || i AS name FROM range({customers}) t(i);
CREATE TABLE orders AS SELECT i AS oid, (i * 7919) % {customers * 9 // 10} AS customer_id, 1.0 + i % 50 AS total
  FROM range({orders}) t(i);
SELECT vesk_register_concept(a0, a1, a2, a3) FROM (VALUES ('Customer', 'customer', 'cid', ''),
  ('Order', 'orders', 'oid', '')) AS t(a0, a1, a2, a3);
SELECT vesk_register_property(a0, a1, a2) FROM (VALUES ('Customer', 'name', 'name'), ('Order', 'total', 'total'))
  AS t(a0, a1, a2);
SELECT vesk_register_relationship('Order', 'customer', 'Customer', 'FK:customer_id');
""")
        engine_sql = 'SELECT * FROM "vesk_query_' + FILTERED.replace('"', '""') + '"'
        if not same_rows(con.execute(engine_sql).fetchall(), con.execute(FILTERED_HAND).fetchall()):
            print("two filtered aggregates: the engine and the hand-written SQL disagree")
            sys.exit(2)
        e, h = medians([lambda: con.execute(engine_sql).fetchall(),
                        lambda: con.execute(FILTERED_HAND).fetchall()], repetitions)
        rows.append((f"two filtered aggregates, {customers:,} x {orders:,}", e, h, e / h))
        con.close()
    return report("filtered aggregates", "LEFT JOIN", rows, TARGET)


def link_equality(repetitions):
    from kelvo_duckdb import Integer
    from kelvo_duckdb.model import Model

    m = Model("bench_links")
    person = m.Concept("Person", identify_by={"pid": Integer})
    m.Relationship(f"{person} befriends {person:friend}")
    m.con.execute("INSERT INTO person SELECT i FROM range(1000) t(i)")
    m.con.execute("INSERT INTO rel_person_friend_person SELECT DISTINCT (i * 7) % 1000, (i * 13 + 1) % 1000"
                  " FROM range(5000) t(i)")
    x, y = person.ref("x"), person.ref("y")
    natural = m.where(x.friend == y).select(x.pid, y.pid)
    call = m.where(person.friend(x, y)).select(x.pid, y.pid)
    if not same_rows(natural.to_df().values.tolist(), call.to_df().values.tolist()):
        print("x.friend == y and Person.friend(x, y) disagree")
        sys.exit(2)
    e, h = medians([natural.to_df, call.to_df], repetitions)
    m.con.close()
    return report("x.friend == y over 5,000 bridge rows", "call form", [("to_df", e, h, e / h)], 1.1)


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    con = engine_connection()
    generate(con, scale)
    rows = []
    for name, text, hand in QUERIES:
        engine_sql = 'SELECT * FROM "vesk_query_' + text.replace('"', '""') + '"'
        if not same_rows(con.execute(engine_sql).fetchall(), con.execute(hand).fetchall()):
            print(f"{name}: the engine and the hand-written SQL disagree")
            sys.exit(2)
        e, h = medians([lambda: con.execute(engine_sql).fetchall(), lambda: con.execute(hand).fetchall()],
                       repetitions)
        rows.append((name, e, h, e / h))
    con.close()
    missed = report("query", "hand", rows, TARGET)
    missed += filtered_aggregates(repetitions)
    missed += link_equality(max(repetitions, 15))
    if missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
