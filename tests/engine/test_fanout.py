"""Aggregates over joined variables count each binding once: the engine's rows, on both roads,
against hand-written SQL that reaches the same answer with DISTINCT, semi-joins or pre-aggregation.

The data makes every join repeat rows: companies with several persons and several orders, persons
on several projects, projects shared across persons, two persons of one age in one country, a
country that is unknown, a company without persons and one without orders."""
import importlib.util
import math
import os

import pytest

HERE = os.path.dirname(__file__)


def _load_checker():
    found = importlib.util.spec_from_file_location("fanout_case_check", os.path.join(HERE, "compile_cases", "check.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check = _load_checker()

DATA = """
CREATE TABLE company (id BIGINT, name VARCHAR, country VARCHAR, revenue BIGINT);
INSERT INTO company VALUES (1, 'Acme', 'US', 100), (2, 'Bolt', 'US', 50), (3, 'Core', 'DE', 70),
  (4, 'Dyna', 'DE', 30), (5, 'Echo', NULL, 20), (6, 'Flux', 'FR', NULL);
CREATE TABLE person (id BIGINT, name VARCHAR, age BIGINT, employer_id BIGINT);
INSERT INTO person VALUES (1, 'Ann', 30, 1), (2, 'Bob', 30, 1), (3, 'Cid', 45, 1), (4, 'Dee', 30, 2),
  (5, 'Eve', 28, 3), (6, 'Fay', 61, 3), (7, 'Gus', 35, 5), (8, 'Hal', 52, NULL), (9, 'Ivy', 30, 6);
CREATE TABLE project (id BIGINT, title VARCHAR, budget BIGINT);
INSERT INTO project VALUES (1, 'P1', 10), (2, 'P2', 20), (3, 'P3', 40), (4, 'P4', 80);
CREATE TABLE person_project (person_id BIGINT, project_id BIGINT);
INSERT INTO person_project VALUES (1, 1), (1, 2), (2, 1), (3, 3), (4, 2), (4, 3), (5, 4), (6, 4), (7, 1);
CREATE TABLE orders (id BIGINT, company_id BIGINT, amount BIGINT);
INSERT INTO orders VALUES (1, 1, 5), (2, 1, 5), (3, 1, 7), (4, 2, 11), (5, 3, 13), (6, 3, 13), (7, 5, 17);
"""

REGISTRATIONS = """
SELECT vesk_register_concept(a0, a1, a2, a3) FROM (VALUES
  ('Company', 'company', 'id', ''), ('Person', 'person', 'id', ''), ('Project', 'project', 'id', ''),
  ('Order', 'orders', 'id', '')) AS t(a0, a1, a2, a3);
SELECT vesk_register_property(a0, a1, a2) FROM (VALUES
  ('Company', 'id', 'id'), ('Company', 'name', 'name'), ('Company', 'country', 'country'),
  ('Company', 'revenue', 'revenue'), ('Person', 'id', 'id'), ('Person', 'name', 'name'),
  ('Person', 'age', 'age'), ('Project', 'id', 'id'), ('Project', 'title', 'title'),
  ('Project', 'budget', 'budget'), ('Order', 'id', 'id'), ('Order', 'amount', 'amount')) AS t(a0, a1, a2);
SELECT vesk_register_relationship(a0, a1, a2, a3) FROM (VALUES
  ('Person', 'employer', 'Company', 'FK:employer_id'),
  ('Person', 'projects', 'Project', 'JT:person_project:person_id:project_id'),
  ('Order', 'company', 'Company', 'FK:company_id'),
  ('Company', 'orders', 'Order', 'FKT:company_id')) AS t(a0, a1, a2, a3);
"""


def q(projections, filters, group, sources):
    return f"[9,,,[10,,,{projections}][11,,,{filters}][12,,,{group}][13,,,{sources}][15,,,]]"


EMPLOYS = "[2,%3D,,[1,employer,p][0,c,Company]]"
ORDERED = "[2,%3D,,[1,company,o][0,c,Company]]"
ON_PROJECT = "[14,projects,p,[5,,j]]"
C, P, J, O = "[0,c,Company]", "[0,p,Person]", "[0,j,Project]", "[0,o,Order]"

# (name, node text, hand-written SQL giving the same answer)
CASES = [
    (
        "one-to-many: a company's revenue once per country, however many persons it employs",
        q("[1,country,c][6,sum,,[1,revenue,c][12,,,[1,country,c]]]", EMPLOYS, "[1,country,c]", P + C),
        "SELECT c.country, sum(c.revenue) FROM company c"
        " WHERE EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.id) GROUP BY c.country",
    ),
    (
        "one-to-many: the average, the count of a value and the names, each company once",
        q("[1,country,c][6,avg,,[1,revenue,c][12,,,[1,country,c]]][6,count,,[1,revenue,c][12,,,[1,country,c]]]"
          "[6,string_join,,[1,name,c][12,,,[1,country,c]]]", EMPLOYS, "[1,country,c]", P + C),
        "SELECT c.country, avg(c.revenue), count(c.revenue), string_agg(c.name, ',' ORDER BY c.name) FROM company c"
        " WHERE EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.id) GROUP BY c.country",
    ),
    (
        "bindings, not values: two persons of one age both count, their projects repeat neither",
        q("[1,country,c][6,sum,,[1,age,p][12,,,[1,country,c]]]", EMPLOYS + ON_PROJECT, "[1,country,c]", P + C + J),
        "SELECT c.country, sum(p.age) FROM person p JOIN company c ON p.employer_id = c.id"
        " WHERE EXISTS (SELECT 1 FROM person_project pp WHERE pp.person_id = p.id) GROUP BY c.country",
    ),
    (
        "many-to-many through a bridge: a project's budget once per country it is worked on in",
        q("[1,country,c][6,sum,,[1,budget,j][12,,,[1,country,c]]][6,count,,[0,j,Project][12,,,[1,country,c]]]",
          EMPLOYS + ON_PROJECT, "[1,country,c]", P + C + J),
        "SELECT country, sum(budget), count(*) FROM (SELECT DISTINCT c.country, j.id, j.budget FROM company c"
        " JOIN person p ON p.employer_id = c.id JOIN person_project pp ON pp.person_id = p.id"
        " JOIN project j ON j.id = pp.project_id) GROUP BY country",
    ),
    (
        "two independent one-to-many joins: orders and persons of a company do not multiply each other",
        q("[1,name,c][6,sum,,[1,amount,o][12,,,[0,c,Company]]][6,count,,[0,p,Person][12,,,[0,c,Company]]]"
          "[6,sum,,[1,age,p][12,,,[0,c,Company]]]", EMPLOYS + ORDERED, C, P + C + O),
        "SELECT c.name, oa.total, pa.n, pa.ages FROM company c"
        " JOIN (SELECT company_id, sum(amount) AS total FROM orders GROUP BY company_id) oa ON oa.company_id = c.id"
        " JOIN (SELECT employer_id, count(*) AS n, sum(age) AS ages FROM person GROUP BY employer_id) pa"
        " ON pa.employer_id = c.id",
    ),
    (
        "a joined many-valued member does not inflate the revenue beside its count",
        q("[1,country,c][6,count,,[1,orders,c][12,,,[1,country,c]]][6,sum,,[1,revenue,c][12,,,[1,country,c]]]",
          "", "[1,country,c]", C),
        "SELECT c.country, count(*), (SELECT sum(revenue) FROM company c2 WHERE c2.country IS NOT DISTINCT FROM"
        " c.country AND EXISTS (SELECT 1 FROM orders o2 WHERE o2.company_id = c2.id))"
        " FROM company c JOIN orders o ON o.company_id = c.id GROUP BY c.country",
    ),
    (
        "a private grouping: a count of older employees per company, correlated, beside the order total",
        q("[1,name,c][6,count,,[0,p,Person][11,,,[2,%3D,,[1,employer,p][0,c,Company]][2,%3E,,[1,age,p][5,,29]]]"
          "[12,,,[0,c,Company]]][6,sum,,[1,amount,o][12,,,[0,c,Company]]]", ORDERED, C, C + P + O),
        "SELECT c.name, (SELECT count(*) FROM person p WHERE p.employer_id = c.id AND p.age > 29),"
        " (SELECT sum(amount) FROM orders o WHERE o.company_id = c.id) FROM company c"
        " WHERE EXISTS (SELECT 1 FROM orders o WHERE o.company_id = c.id)",
    ),
    (
        "a private grouping by a value that does not fix the company: derived per country, zero where none",
        q("[1,country,c][6,count,,[0,p,Person][11,,,[2,%3D,,[1,employer,p][0,c,Company]]][12,,,[1,country,c]]]",
          "", "[1,country,c]", C + P),
        "SELECT c.country, count(DISTINCT p.id) FROM company c LEFT JOIN person p ON p.employer_id = c.id"
        " GROUP BY c.country",
    ),
    (
        "an aggregate over a private grouping's rows that repeat: the sum of ages of project workers per company",
        q("[1,name,c][6,sum,,[1,age,p][11,,,[2,%3D,,[1,employer,p][0,c,Company]][14,projects,p,[5,,j]]]"
          "[12,,,[0,c,Company]]]", "", C, C + P + J),
        "SELECT c.name, (SELECT sum(p.age) FROM person p WHERE p.employer_id = c.id"
        " AND EXISTS (SELECT 1 FROM person_project pp WHERE pp.person_id = p.id)) FROM company c",
    ),
    (
        "an aggregate in a condition: countries whose employing companies earn over 120",
        q("[1,country,c]", EMPLOYS + "[2,%3E,,[6,sum,,[1,revenue,c][12,,,[1,country,c]]][5,,120]]", "[1,country,c]",
          P + C),
        "SELECT c.country FROM company c WHERE EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.id)"
        " GROUP BY c.country HAVING sum(c.revenue) > 120",
    ),
    (
        "an aggregate in a condition over a bridge: companies whose workers' projects cost over 50",
        q("[1,name,c]", EMPLOYS + ON_PROJECT + "[2,%3E,,[6,sum,,[1,budget,j][12,,,[0,c,Company]]][5,,50]]", C,
          P + C + J),
        "SELECT c.name FROM company c WHERE (SELECT sum(j.budget) FROM project j WHERE j.id IN (SELECT pp.project_id"
        " FROM person_project pp JOIN person p ON p.id = pp.person_id WHERE p.employer_id = c.id)) > 50",
    ),
    (
        "an own filter restricts the bindings: revenue of companies employing someone over 40",
        q("[1,country,c][6,sum,,[1,revenue,c][11,,,[2,%3E,,[1,age,p][5,,40]]][12,,,[1,country,c]]]", EMPLOYS,
          "[1,country,c]", P + C),
        "SELECT c.country, (SELECT sum(c2.revenue) FROM company c2 WHERE c2.country IS NOT DISTINCT FROM c.country"
        " AND EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c2.id AND p.age > 40)) FROM company c"
        " WHERE EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.id) GROUP BY c.country",
    ),
    (
        "an optional join: every company counts once, and a company without orders counts too",
        q("[1,country,c][6,sum,,[1,revenue,c][12,,,[1,country,c]]][6,count,,[0,o,Order][12,,,[1,country,c]]]", "",
          "[1,country,c]", C + "[0,o,Order[1,orders,c][5,optional,true]]"),
        "SELECT c.country, sum(c.revenue), sum((SELECT count(*) FROM orders o WHERE o.company_id = c.id))"
        " FROM company c GROUP BY c.country",
    ),
    (
        "navigation to a company: its revenue once per country however many persons reach it",
        q("[1,country,c][6,sum,,[1,revenue,c][12,,,[1,country,c]]]", "", "[1,country,c]",
          P + "[0,c,Company[1,employer,p]]"),
        "SELECT c.country, sum(c.revenue) FROM company c"
        " WHERE EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.id) GROUP BY c.country",
    ),
    (
        "navigation through a bridge read only in the aggregate: a project's budget once per country,"
        " countries without projects kept",
        q("[1,country,c][6,sum,,[1,budget,j][12,,,[1,country,c]]]", EMPLOYS, "[1,country,c]",
          P + C + "[0,j,Project[1,projects,p]]"),
        "SELECT c.country, (SELECT sum(budget) FROM (SELECT DISTINCT j.id, j.budget FROM company c2"
        " JOIN person p ON p.employer_id = c2.id JOIN person_project pp ON pp.person_id = p.id"
        " JOIN project j ON j.id = pp.project_id WHERE c2.country IS NOT DISTINCT FROM c.country))"
        " FROM company c WHERE EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.id) GROUP BY c.country",
    ),
    (
        "navigation through a bridge, only tested: ages of persons on some project, per country",
        q("[1,country,c][6,sum,,[1,age,p][12,,,[1,country,c]]]", EMPLOYS, "[1,country,c]",
          P + C + "[0,j,Project[1,projects,p]]"),
        "SELECT c.country, sum(p.age) FROM person p JOIN company c ON p.employer_id = c.id"
        " WHERE EXISTS (SELECT 1 FROM person_project pp WHERE pp.person_id = p.id) GROUP BY c.country",
    ),
    (
        "one total for the query beside per-country counts",
        q("[1,country,c][6,count,,[0,p,Person][12,,,[1,country,c]]][6,sum,,[1,revenue,c][5,vesk_scalar_agg,true]]",
          EMPLOYS, "[1,country,c]", P + C),
        "SELECT c.country, count(*), (SELECT sum(revenue) FROM company c2 WHERE EXISTS (SELECT 1 FROM person p2"
        " WHERE p2.employer_id = c2.id)) FROM person p JOIN company c ON p.employer_id = c.id GROUP BY c.country",
    ),
    (
        "an aggregate-only block: the revenue of employing companies, once each",
        q("[6,sum,,[1,revenue,c]][6,count,,[0,p,Person]]", EMPLOYS, "", P + C),
        "SELECT (SELECT sum(revenue) FROM company c WHERE EXISTS (SELECT 1 FROM person p WHERE p.employer_id = c.id)),"
        " (SELECT count(*) FROM person p JOIN company c ON p.employer_id = c.id)",
    ),
]


def _same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return a is not None and b is not None and math.isclose(float(a), float(b), rel_tol=1e-9)
    return a == b


def _assert_same_rows(actual, expected):
    key = lambda row: tuple((v is None, str(v)) for v in row)  # noqa: E731
    actual, expected = sorted(actual, key=key), sorted(expected, key=key)
    assert len(actual) == len(expected), (actual, expected)
    for a, e in zip(actual, expected):
        assert len(a) == len(e) and all(_same(x, y) for x, y in zip(a, e)), (actual, expected)


@pytest.fixture(scope="module")
def con(engine_path):
    import duckdb

    c = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    c.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    c.execute(DATA)
    c.execute(REGISTRATIONS)
    yield c
    c.close()


@pytest.mark.parametrize("name,text,hand", CASES, ids=[c[0] for c in CASES])
def test_engine_rows_equal_the_hand_written_answer(con, name, text, hand):
    expected = con.execute(hand).fetchall()
    assert expected, "the hand-written SQL must find rows for the comparison to mean something"
    sql = con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()[0]
    assert check.shape_problems(sql) == []
    _assert_same_rows(con.execute(sql).fetchall(), expected)
    direct = con.execute('SELECT * FROM "vesk_query_' + text.replace('"', '""') + '"').fetchall()
    _assert_same_rows(direct, expected)


def test_the_bag_of_joined_rows_would_give_other_answers(con):
    # The table is only worth something if the plain aggregate over the joins is wrong on this data.
    bag = dict(con.execute("SELECT c.country, sum(c.revenue) FROM person p JOIN company c ON p.employer_id = c.id"
                           " GROUP BY c.country").fetchall())
    right = dict(con.execute(CASES[0][2]).fetchall())
    assert bag["US"] != right["US"] and bag["DE"] != right["DE"]


# ---------------------------------------------------------------- combinations against set semantics
# Every combination of joined variables, grouping key and a pair of aggregates, each aggregate
# computed in Python over the distinct entities it reads among the rows of its group.

JOINS = {
    "persons and companies": ("pc", [EMPLOYS]),
    "with orders": ("pco", [EMPLOYS, ORDERED]),
    "with projects": ("pcj", [EMPLOYS, ON_PROJECT]),
    "with orders and projects": ("pcoj", [EMPLOYS, ORDERED, ON_PROJECT]),
}
KEYS = {  # name: (GROUP_BY node, projection, value of a row)
    "country": ("[1,country,c]", "[1,country,c]", lambda r: r["c"]["country"]),
    "company": ("[0,c,Company]", "[1,name,c]", lambda r: r["c"]["name"]),
    "person": ("[0,p,Person]", "[1,name,p]", lambda r: r["p"]["name"]),
}
AGGREGATES = {  # name: (variable, node without its PER child, reduce over the distinct values)
    "sum of revenue": ("c", "[6,sum,,[1,revenue,c]", lambda vs: sum(vs) if vs else None, "revenue"),
    "sum of ages": ("p", "[6,sum,,[1,age,p]", lambda vs: sum(vs) if vs else None, "age"),
    "sum of budgets": ("j", "[6,sum,,[1,budget,j]", lambda vs: sum(vs) if vs else None, "budget"),
    "sum of amounts": ("o", "[6,sum,,[1,amount,o]", lambda vs: sum(vs) if vs else None, "amount"),
    "count of persons": ("p", "[6,count,,[0,p,Person]", len, None),
    "count of orders": ("o", "[6,count,,[0,o,Order]", len, None),
    "average revenue": ("c", "[6,avg,,[1,revenue,c]", lambda vs: sum(vs) / len(vs) if vs else None, "revenue"),
}
OLDER = ("[11,,,[2,%3E,,[1,age,p][5,,30]]]", lambda r: r["p"]["age"] > 30)
TABLES = {"c": "company", "p": "person", "o": "orders", "j": "project"}


def _combinations():
    out = []
    for jname, (variables, _) in JOINS.items():
        for kname in KEYS:
            if kname == "person" and "p" not in variables:
                continue
            usable = [a for a, entry in AGGREGATES.items() if entry[0] in variables]
            for i, first in enumerate(usable):
                for second in usable[i + 1:]:
                    out.append((jname, kname, first, second, False))
                out.append((jname, kname, first, None, True))
    return out


def _rows(con, variables):
    data = {}
    for v in variables:
        cur = con.execute(f"SELECT * FROM {TABLES[v]}")
        names = [d[0] for d in cur.description]
        data[v] = [dict(zip(names, r)) for r in cur.fetchall()]
    works = set(con.execute("SELECT person_id, project_id FROM person_project").fetchall())
    rows = [{}]
    for v in variables:
        rows = [dict(r, **{v: e}) for r in rows for e in data[v]]
    keep = []
    for r in rows:
        if r["p"]["employer_id"] != r["c"]["id"]:
            continue
        if "o" in r and r["o"]["company_id"] != r["c"]["id"]:
            continue
        if "j" in r and (r["p"]["id"], r["j"]["id"]) not in works:
            continue
        keep.append(r)
    return keep


def _expected(rows, key, aggregates, own):
    groups = {}
    for r in rows:
        groups.setdefault(key(r), []).append(r)
    out = []
    for k, members in groups.items():
        row = [k]
        for variable, _, reduce, attr in aggregates:
            passing = [r for r in members if own is None or own(r)]
            entities = {r[variable]["id"]: r[variable] for r in passing}
            if attr is None:
                row.append(reduce(list(entities)))
            else:
                row.append(reduce([e[attr] for e in entities.values() if e[attr] is not None]))
        out.append(tuple(row))
    return out


@pytest.mark.parametrize("joins,key,first,second,filtered", _combinations(),
                         ids=lambda v: str(v) if not isinstance(v, bool) else ("own filter" if v else "-"))
def test_combinations_count_each_binding_once(con, joins, key, first, second, filtered):
    variables, filters = JOINS[joins]
    group, projection, key_of = KEYS[key]
    chosen = [AGGREGATES[a] for a in (first, second) if a]
    own = OLDER if filtered else None
    aggs = "".join(entry[1] + (own[0] if own else "") + "[12,,," + group + "]]" for entry in chosen)
    sources = "".join({"p": P, "c": C, "o": O, "j": J}[v] for v in variables)
    text = q(projection + aggs, "".join(filters), group, sources)
    expected = _expected(_rows(con, variables), key_of, chosen, own[1] if own else None)
    sql = con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()[0]
    assert check.shape_problems(sql) == []
    _assert_same_rows(con.execute(sql).fetchall(), expected)
