"""Rule bodies that compile as queries register as rules and derive what the query, or the SQL a
user would write, gives: aggregate thresholds, and equalities over links in recursive rules in
every storage of the link."""
import random

import pytest

from kelvo_duckdb import Float, Integer, Model
from kelvo_duckdb.std import aggregates as agg

from rule_graphs import warehouse_model


@pytest.fixture
def shipments():
    m, warehouse, _, _ = warehouse_model()
    customer = m.Concept("Customer", identify_by={"cid": Integer})
    shipment = m.Concept("Shipment", identify_by={"sid": Integer})
    m.Property(f"{shipment} from {warehouse:warehouse}")
    m.Property(f"{shipment} to {customer:customer}")
    m.Property(f"{shipment} weighs {Float:kg}")
    m.Relationship(f"{warehouse} serves {customer:served}")
    rng = random.Random(3)
    m.con.execute("INSERT INTO customer (cid) SELECT range FROM range(1, 31)")
    rows = [(i, rng.randint(1, 24), rng.randint(1, 30), float(rng.randint(1, 9))) for i in range(600)]
    m.con.execute("INSERT INTO shipment SELECT unnest(?), unnest(?), unnest(?), unnest(?)",
                  [[r[k] for r in rows] for k in range(4)])
    yield m, warehouse, customer, shipment
    m.con.close()


def pairs(frame):
    return {(int(a), int(b)) for a, b in zip(frame.iloc[:, 0], frame.iloc[:, 1])}


THRESHOLDS = {
    "count": (lambda s, w, cu: agg.count(s).per(w, cu) >= 3, "count(*) >= 3"),
    "sum": (lambda s, w, cu: agg.sum(s.kg).per(w, cu) > 12.0, "sum(kg) > 12.0"),
    "count below": (lambda s, w, cu: agg.count(s).per(w, cu) < 2, "count(*) < 2"),
}


@pytest.mark.parametrize("threshold", sorted(THRESHOLDS))
@pytest.mark.parametrize("spelling", ["model", "query"])
def test_an_aggregate_threshold_in_a_rule_body_derives_what_its_query_gives(shipments, threshold, spelling):
    m, W, C, S = shipments
    make, having = THRESHOLDS[threshold]
    s, w, cu = S.ref("s"), W.ref("w"), C.ref("cu")
    body = (s.warehouse == w, s.customer == cu, make(s, w, cu))
    expected = pairs(m.where(*body).select(w.id, cu.cid).to_df())
    assert expected == set(m.con._con.execute(
        f"SELECT warehouse_id, customer_id FROM shipment GROUP BY ALL HAVING {having}").fetchall())
    if spelling == "model":
        m.where(*body).define(W.served(w, cu))
    else:
        query = m.where(*body)
        query.define(W.served(w, cu))
    a, b = W.ref("a"), C.ref("b")
    assert pairs(m.where(W.served(a, b)).select(a.id, b.cid).to_df()) == expected


def bosses_by_cte(m, bridge):
    """The pairs of an employee and everyone above it, by a recursive CTE over the stored links."""
    links = (f"SELECT source_id AS e, target_id AS m FROM {bridge}" if bridge else
             "SELECT id AS e, manager_id AS m FROM employee WHERE manager_id IS NOT NULL")
    return set(m.con._con.execute(
        f"WITH RECURSIVE up(e, m) AS ({links} UNION SELECT up.e, l.m FROM up JOIN ({links}) l ON l.e = up.m) "
        "SELECT e, m FROM up").fetchall())


SPELLINGS = {
    "equality": lambda E, e, mm, b: ((e.manager == mm,), E.boss(e, mm), (e.boss == mm, mm.manager == b), E.boss(e, b)),
    "equality on the identity": lambda E, e, mm, b: ((e.manager == mm.id,), E.boss(e, mm),
                                                     (e.boss == mm.id, mm.manager == b.id), E.boss(e, b)),
    "call": lambda E, e, mm, b: ((E.manager(e, mm),), E.boss(e, mm), (E.boss(e, mm), E.manager(mm, b)), E.boss(e, b)),
    "member call": lambda E, e, mm, b: ((e.manager(mm),), e.boss(mm), (e.boss(mm), mm.manager(b)), e.boss(b)),
}


@pytest.mark.parametrize("spelling", sorted(SPELLINGS))
@pytest.mark.parametrize("storage", ["column", "bridge"])
def test_a_link_in_a_recursive_rule_derives_the_ctes_pairs_in_every_spelling(storage, spelling):
    m = Model("org")
    E = m.Concept("Employee", identify_by={"id": Integer})
    declare = m.Relationship if storage == "bridge" else m.Property
    declare(f"{E} reports to {E:manager}")
    m.Relationship(f"{E} is under {E:boss}")
    m.con.execute("INSERT INTO employee (id) SELECT range FROM range(1, 12)")
    links = [(i, max(1, i // 2)) for i in range(2, 12)]
    bridge = None
    if storage == "bridge":
        # Two managers for some, and a cycle through the top.
        links += [(1, 10), (3, 5), (6, 7)]
        bridge = E.properties["manager"].bridge_for("Employee").table_name
        m.con.execute(f"INSERT INTO {bridge} SELECT unnest(?), unnest(?)", [[a for a, _ in links], [b for _, b in links]])
    else:
        for a, b in links:
            m.con.execute("UPDATE employee SET manager_id = ? WHERE id = ?", [b, a])
    base_body, base_head, step_body, step_head = SPELLINGS[spelling](E, E.ref("e"), E.ref("m"), E.ref("b"))
    m.where(*base_body).define(base_head)
    m.where(*step_body).define(step_head)
    x, y = E.ref("x"), E.ref("y")
    assert pairs(m.where(x.boss(y)).select(x.id, y.id).to_df()) == bosses_by_cte(m, bridge)
    m.con.close()
