"""A shop model with regions, nations, customers, orders, lines, products, suppliers and a
many-to-many bridge, for queries that join several concepts; its variables by letter."""
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import JoinTable
from kelvo_duckdb import types as T

DATA = """
INSERT INTO region VALUES (1, 'EU'), (2, 'AM');
INSERT INTO nation VALUES (1, 'DE', 1), (2, 'FR', 1), (3, 'US', 2), (4, 'XX', NULL);
INSERT INTO cust VALUES (1, 'ann', 1), (2, 'bob', 1), (3, 'cid', 3), (4, 'dan', 2), (5, 'eve', NULL), (6, 'fay', 4), (7, 'gus', 3);
INSERT INTO prod VALUES (1, 'p1'), (2, 'p2'), (3, 'p3');
INSERT INTO supp VALUES (1, 's1'), (2, 's2');
INSERT INTO ord VALUES (10, 1, 5), (11, 1, 7), (12, 2, 9), (13, 3, 1), (14, 5, 2), (15, 4, 50), (16, 6, NULL);
INSERT INTO line (ord, lno, prod_id, supp_id, qty) VALUES (10, 1, 1, 1, 2), (10, 2, 2, 1, 3), (11, 1, 1, 2, 4),
  (12, 1, 3, 2, 1), (13, 1, 2, 1, 6), (13, 2, 2, 2, 6), (14, 1, 1, 1, 1), (16, 1, 3, NULL, 2);
INSERT INTO likes VALUES (1, 1), (1, 2), (2, 2), (3, 3), (4, 1), (4, 2), (6, 3);
"""

@pytest.fixture(scope="module")
def shop():
    m = kd.Model("join_shapes")
    region = m.Concept("Region", identify_by={"rid": T.Integer})
    m.Property(f"{region} has {T.String:rname}")
    nation = m.Concept("Nation", identify_by={"nid": T.Integer})
    m.Property(f"{nation} has {T.String:nname}")
    m.Property(f"{nation} in {region:region}")
    cust = m.Concept("Cust", identify_by={"cid": T.Integer})
    m.Property(f"{cust} has {T.String:cname}")
    m.Property(f"{cust} lives in {nation:nation}")
    prod = m.Concept("Prod", identify_by={"pid": T.Integer})
    m.Property(f"{prod} has {T.String:pname}")
    supp = m.Concept("Supp", identify_by={"sid": T.Integer})
    m.Property(f"{supp} has {T.String:sname}")
    order = m.Concept("Ord", identify_by={"oid": T.Integer})
    m.Property(f"{order} placed by {cust:cust}")
    m.Property(f"{order} totals {T.Integer:total}")
    # A line's identity holds its order: the order it belongs to is a to-one link.
    line = m.Concept("Line", identify_by={"ord": order, "lno": T.Integer})
    m.Property(f"{line} of {prod:prod}")
    m.Property(f"{line} from {supp:supp}")
    m.Property(f"{line} qty {T.Integer:qty}")
    m.Relationship(f"{cust} likes {prod}", mapped_to=JoinTable("likes", "cid", "pid"))
    m.con._con.execute(DATA)
    refs = {k: c.ref(k) for k, c in
            {"r": region, "n": nation, "c": cust, "p": prod, "s": supp, "o": order, "l": line}.items()}
    yield m, refs
    m.con.close()
