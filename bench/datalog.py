"""Rule evaluation by the engine beside DuckDB's recursive CTE written by hand and beside Nemo, in
one run, at each size (facts): the transitive closure of a random recursive tree, same generation
over a forest of random 100-node trees, and single-source TROPICAL distances over random weighted
edges (Nemo not for distances). The engine's statements are run alone, in one transaction, as the
library runs them; the CTE stores its rows into a table of the same shape; Nemo reads its facts
from CSV and is timed for reason() and reading the result. Then one new fact, and the run again:
the engine rebuilds from what it owns, the CTE recomputes its table. Every answer must agree with
the CTE's (exit 1 otherwise).

Prints rows and times, the ratios engine/CTE and engine/Nemo, and the goals: at most 1.2x the
CTE, first run and re-run, and ahead of Nemo. The library road: the same facts in a model, the
rules defined in the modelling language, and the first query, which evaluates them; its rows must
agree with the CTE's too, and its time is printed against the CTE's. Last, the management chain through the
library at 20,000 and 200,000 employees, the boss link written as an equality and as a call, each
beside the CTE (goal: at most 1.3x). Sizes up to 200,000 facts (20,000 employees) take each
side's best of three turns, the sides run in turn, the library road in a fresh model each turn.
Then shortest routes from one warehouse over 10,000 warehouses and about 50,000 routes of random
length, written as users write them (the minimum in the relationship's value, `W.to(a, b,
agg.min(k + r.km))`), from the rules defined to the first query, beside DuckDB's recursive CTE with
min (USING KEY, into a table of the relationship's shape) and beside Graph.distance() from that
warehouse (goal: at most 1.5x the CTE); each side's best of four turns, a fresh model each turn,
the rules and the CTE taking turns to go first, and all three must give the same distances.

Run: .venv/bin/python bench/datalog.py [facts ...]   (default 100000 1000000)
     .venv/bin/python bench/datalog.py routes [warehouses]   (shortest routes alone, default 10000)
"""
import os
import random
import sys
import tempfile
import time

import duckdb

import kelvo_duckdb
from kelvo_duckdb import Float, Integer, Model
from kelvo_duckdb.std import aggregates as lib_agg
from datalog_texts import (TROPICAL, agg, col, eq, link, link_value, num, op, query, register, rule, run_script, src,
                           statements)

RATIO_GOAL = 1.2
CHAIN_GOAL = 1.3
LIBRARY_GOAL = 1.3
CHAIN_SIZES = [20_000, 200_000]
ROUTES_GOAL = 1.5
ROUTE_WAREHOUSES = 10_000
ENGINE = os.path.join(os.path.dirname(kelvo_duckdb._kelvo.__file__), "vesk.duckdb_extension")

CATALOG = """
CREATE TABLE node (id BIGINT PRIMARY KEY, dist DOUBLE);
CREATE TABLE edge (source_id BIGINT, target_id BIGINT, weight DOUBLE, PRIMARY KEY (source_id, target_id));
CREATE TABLE derived (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id));
CREATE TABLE hand (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id));
CREATE TABLE hand_node (id BIGINT PRIMARY KEY, dist DOUBLE);
SELECT vesk_register_concept('Node', 'node', 'id', '');
SELECT vesk_register_property('Node', a, a) FROM (VALUES ('id'), ('dist')) t(a);
SELECT vesk_register_relationship('Node', a, 'Node', b) FROM (VALUES ('edge', 'JT:edge:source_id:target_id#weight'),
  ('derived', 'JT:derived:source_id:target_id')) t(a, b);
"""

X, Y, Z = src("x", "Node"), src("y", "Node"), src("z", "Node")
A, B = src("a", "Node"), src("b", "Node")


def closure():
    rules = [rule("exit", link("derived", "x", "y"), query(link("edge", "x", "y"), X + Y)),
             rule("step", link("derived", "x", "z"), query(link("derived", "x", "y") + link("edge", "y", "z"), X + Y + Z))]
    cte = ("INSERT INTO hand WITH RECURSIVE p(s, t) AS (SELECT source_id, target_id FROM edge UNION "
           "SELECT p.s, e.target_id FROM p JOIN edge e ON e.source_id = p.t) SELECT s, t FROM p")
    nemo = ("derived(?x, ?y) :- edge(?x, ?y) .\n"
            "derived(?x, ?z) :- derived(?x, ?y), edge(?y, ?z) .\n")
    return rules, cte, nemo


def same_generation():
    # edge(child, parent): children of one parent, then children of same-generation parents.
    rules = [rule("siblings", link("derived", "x", "y"), query(link("edge", "x", "z") + link("edge", "y", "z"), X + Y + Z)),
             rule("cousins", link("derived", "x", "y"),
                  query(link("edge", "x", "a") + link("derived", "a", "b") + link("edge", "y", "b"), X + Y + A + B))]
    cte = ("INSERT INTO hand WITH RECURSIVE sg(x, y) AS (SELECT a.source_id, b.source_id FROM edge a JOIN edge b "
           "ON a.target_id = b.target_id UNION SELECT a.source_id, b.source_id FROM sg JOIN edge a "
           "ON a.target_id = sg.x JOIN edge b ON b.target_id = sg.y) SELECT x, y FROM sg")
    nemo = ("derived(?x, ?y) :- edge(?x, ?p), edge(?y, ?p) .\n"
            "derived(?x, ?y) :- edge(?x, ?a), derived(?a, ?b), edge(?y, ?b) .\n")
    return rules, cte, nemo


def distance():
    rules = [rule("source", eq(col("dist", "x"), num("0.0")), query(eq(col("id", "x"), num(1)), X), TROPICAL),
             rule("relax", eq(col("dist", "y"), agg("min", op("+", col("dist", "x"), link_value("edge", "x", "y")))),
                  query(link("edge", "x", "y"), X + Y), TROPICAL)]
    cte = ("UPDATE hand_node SET dist = d.dist FROM (WITH RECURSIVE d(id, dist) USING KEY (id) AS ("
           "SELECT 1, 0.0::DOUBLE UNION SELECT c.id, c.dist FROM (SELECT e.target_id AS id, min(d.dist + e.weight) "
           "AS dist FROM d JOIN edge e ON e.source_id = d.id GROUP BY e.target_id) c LEFT JOIN recurring.d o "
           "ON o.id = c.id WHERE c.dist < coalesce(o.dist, 'Infinity'::DOUBLE)) SELECT * FROM d) d "
           "WHERE hand_node.id = d.id")
    return rules, cte, None


def load(con, workload, facts, rng):
    if workload == "closure":
        # A random recursive tree: each node's parent is any earlier node.
        con.execute(f"INSERT INTO node (id) SELECT range FROM range(1, {facts + 2})")
        con.execute("INSERT INTO edge SELECT CAST(floor(random() * (id - 1)) AS BIGINT) + 1, id, 1.0 FROM node "
                    "WHERE id > 1")
    elif workload == "same generation":
        con.execute(f"INSERT INTO node (id) SELECT range FROM range(1, {facts * 100 // 99 + 1})")
        con.execute("INSERT INTO edge SELECT id, id - ((id - 1) % 100) + CAST(floor(random() * ((id - 1) % 100)) "
                    "AS BIGINT), 1.0 FROM node WHERE (id - 1) % 100 > 0")
    else:
        nodes = max(facts // 4, 2)
        con.execute(f"INSERT INTO node (id) SELECT range FROM range(1, {nodes + 1})")
        con.execute(f"INSERT INTO edge SELECT DISTINCT ON (a, b) a, b, w FROM (SELECT "
                    f"CAST(floor(random() * {nodes}) AS BIGINT) + 1 AS a, CAST(floor(random() * {nodes}) AS BIGINT) "
                    f"+ 1 AS b, CAST(floor(random() * 100) + 1 AS DOUBLE) AS w FROM range({facts}))")
        con.execute("INSERT INTO hand_node SELECT * FROM node")


def register_keys(con):
    """The bridges' foreign keys, judged on the loaded facts, as the library registers them."""
    for table in ("edge", "derived"):
        for column in ("source_id", "target_id"):
            con.execute(f"SELECT vesk_register_fk('{table}', '{column}', 'node', 'id', (SELECT count(*) FROM {table} "
                        f"WHERE {column} NOT IN (SELECT id FROM node)), true)")


def new_fact(con, workload, rng):
    """One more fact: a leaf under some node, or a cheap edge from some node."""
    top = con.execute("SELECT max(id) FROM node").fetchone()[0]
    some = rng.randint(1, top)
    if workload == "distance":
        con.execute("INSERT INTO edge SELECT 1, ?, 1.0 WHERE NOT EXISTS (SELECT 1 FROM edge WHERE source_id = 1 AND "
                    "target_id = ?)", [some, some])
        return
    con.execute("INSERT INTO node (id) VALUES (?)", [top + 1])
    parent = some if workload == "closure" else some - (some - 1) % 100 + 1
    edge = (parent, top + 1) if workload == "closure" else (top + 1, parent)
    con.execute("INSERT INTO edge VALUES (?, ?, 1.0)", list(edge))


def turns(size):
    return 3 if size <= 200_000 else 1


def timed(run):
    start = time.perf_counter()
    out = run()
    return out, time.perf_counter() - start


def run_engine(con):
    con.execute("BEGIN")
    script, t_script = timed(lambda: statements(con, listed=True))
    run_script(con, script)
    con.execute("COMMIT")
    return t_script


def run_hand(con, workload, cte):
    """The CTE into a fresh table of the stored relation's shape: recomputing is all it can do."""
    if workload == "distance":
        con.execute("UPDATE hand_node SET dist = NULL")
    else:
        con.execute("DROP TABLE hand")
        con.execute("CREATE TABLE hand (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    con.execute(cte)


def disagreement(con, workload):
    if workload == "distance":
        sql = ("SELECT count(*) FROM node n JOIN hand_node h USING (id) "
               "WHERE n.dist IS DISTINCT FROM h.dist")
    else:
        sql = ("SELECT (SELECT count(*) FROM (SELECT * FROM derived EXCEPT SELECT * FROM hand)) + "
               "(SELECT count(*) FROM (SELECT * FROM hand EXCEPT SELECT * FROM derived))")
    return con.execute(sql).fetchone()[0]


def fingerprint_sql(table):
    return f"SELECT count(*), sum((source_id * 1000003 + target_id) % 1000000007) FROM {table}"


def run_nemo(con, program, directory):
    try:
        import nmo_python
    except ImportError:
        return None, None
    path = os.path.join(directory, "edge.csv")
    con.execute(f"COPY (SELECT source_id, target_id FROM edge) TO '{path}' (HEADER false)")
    text = f'@import edge :- csv{{resource="{path}"}} .\n{program}@output derived .\n'

    def reason():
        engine = nmo_python.NemoEngine(nmo_python.load_string(text))
        engine.reason()
        count, total = 0, 0
        for s, t in engine.result("derived"):
            count += 1
            total += (s * 1000003 + t) % 1000000007
        return count, total

    return timed(reason)


def library_road(con, workload):
    """The facts of `con` in a model, the workload's rules written as a user writes them, and the
    first query timed; true when the derived rows agree with the CTE's."""
    m = Model("datalog_library")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Float:dist}")
    lib = m.con
    lib._con.register("facts_node", con.execute("SELECT id FROM node").to_arrow_table())
    lib._con.register("facts_edge", con.execute("SELECT source_id, target_id, weight FROM edge").to_arrow_table())
    lib.execute("INSERT INTO node (id) SELECT id FROM facts_node")
    x, y, z, a, b = (node.ref(v) for v in "xyzab")
    if workload == "distance":
        road = m.Concept("Road", identify_by={"rid": Integer})
        m.Property(f"{road} from {node:frm}", required=True)
        m.Property(f"{road} to {node:dst}", required=True)
        m.Property(f"{road} has {Float:w}")
        lib.execute("INSERT INTO road SELECT row_number() OVER (), source_id, target_id, weight FROM facts_edge")
        r = road.ref("r")
        m.where(x.id == 1).define(x.dist(0.0))
        m.where(r.frm == x, r.dst == y).define(y.dist(lib_agg.min(x.dist + r.w)))
        query = m.where(x.id == 1).select(x.dist)
    else:
        m.Relationship(f"{node} links to {node:edge}")
        m.Relationship(f"{node} derives {node:derived}")
        bridge = node.properties["edge"].bridge_for("Node").table_name
        lib.execute(f"INSERT INTO {bridge} SELECT source_id, target_id FROM facts_edge")
        if workload == "closure":
            m.where(x.edge(y)).define(x.derived(y))
            m.where(x.derived(y), y.edge(z)).define(x.derived(z))
        else:
            m.where(x.edge(z), y.edge(z)).define(x.derived(y))
            m.where(x.edge(a), a.derived(b), y.edge(b)).define(x.derived(y))
        query = m.where(x.id == 1, x.derived(y)).select(y.id)
    _, spent = timed(query.to_df)
    raw = lib._con
    if workload == "distance":
        theirs = con.execute("SELECT count(dist), sum(dist) FROM hand_node").fetchone()
        ours = raw.execute("SELECT count(dist), sum(dist) FROM node").fetchone()
    else:
        theirs = con.execute(fingerprint_sql("hand")).fetchone()
        ours = raw.execute(fingerprint_sql(node.properties["derived"].bridge_for("Node").table_name)).fetchone()
    lib.close()
    return spent, ours == theirs


def management_chain(employees, spelling):
    """Everyone above each employee of a random recursive tree of bosses (each one's boss is any
    earlier employee), the rules written with the link as an equality or as a call, to the first
    query, beside the hand-written recursive CTE over the same bridge storing into a keyed table of
    the bridge's shape; true when the rows agree."""
    m = Model("datalog_chain")
    emp = m.Concept("Employee", identify_by={"id": Integer})
    m.Relationship(f"{emp} reports to {emp:boss}")
    m.Relationship(f"{emp} is under {emp:above}")
    con = m.con
    con.execute("SELECT setseed(0.5)")
    con.execute(f"INSERT INTO employee (id) SELECT range FROM range(1, {employees + 1})")
    boss = emp.properties["boss"].bridge_for("Employee").table_name
    above = emp.properties["above"].bridge_for("Employee").table_name
    con.execute(f"INSERT INTO {boss} SELECT id, CAST(floor(random() * (id - 1)) AS BIGINT) + 1 FROM employee "
                "WHERE id > 1")
    e, b, c = emp.ref("e"), emp.ref("b"), emp.ref("c")
    if spelling == "equality":
        m.where(e.boss == b).define(e.above(b))
        m.where(e.above == b, b.boss == c).define(e.above(c))
    else:
        m.where(e.boss(b)).define(e.above(b))
        m.where(e.above(b), b.boss(c)).define(e.above(c))
    query = m.where(e.id == 2, e.above(b)).select(b.id)
    _, spent = timed(query.to_df)
    raw = con._con
    # Into a table of the bridge's shape, keyed as the bridge is, as the library's rows are stored.
    raw.execute("CREATE TABLE hand (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    cte = (f"INSERT INTO hand WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {boss} "
           f"UNION SELECT r.s, b.target_id FROM r JOIN {boss} b ON b.source_id = r.t) SELECT s, t FROM r")
    _, by_hand = timed(lambda: raw.execute(cte))
    same = raw.execute(fingerprint_sql("hand")).fetchone() == raw.execute(fingerprint_sql(above)).fetchone()
    rows = raw.execute("SELECT count(*) FROM hand").fetchone()[0]
    con.close()
    return spent, by_hand, rows, same


def shortest_routes(warehouses, cte_first=False):
    """Shortest routes from warehouse 1 over random routes (five per warehouse, lengths 1 to 100),
    three ways on one model's facts: rules into a relationship's value, the recursive CTE with min
    into a table of that relationship's shape, Graph.distance(). The first large statement on a
    fresh connection pays for memory the second one reuses, so the rules or the CTE go first as
    `cte_first` says. Returns their times, the number of warehouses reached, and whether all three
    agree."""
    m = Model("datalog_routes")
    w = m.Concept("Warehouse", identify_by={"id": Integer})
    route = m.Concept("Route", identify_by={"rid": Integer})
    m.Property(f"{route} from {w:src}", required=True)
    m.Property(f"{route} to {w:dst}", required=True)
    m.Property(f"{route} has {Float:km}")
    m.Relationship(f"{w} reaches {w:to} in {Float:km}")
    con = m.con
    con.execute("SELECT setseed(0.25)")
    con.execute(f"INSERT INTO warehouse (id) SELECT range FROM range(1, {warehouses + 1})")
    con.execute(f"INSERT INTO route SELECT row_number() OVER (), a, b, w FROM (SELECT DISTINCT ON (a, b) a, b, w FROM "
                f"(SELECT CAST(floor(random() * {warehouses}) AS BIGINT) + 1 AS a, CAST(floor(random() * {warehouses}) "
                f"AS BIGINT) + 1 AS b, CAST(floor(random() * 100) + 1 AS DOUBLE) AS w FROM range({5 * warehouses})) "
                f"WHERE a <> b)")
    a, b, via, r, k = w.ref("a"), w.ref("b"), w.ref("via"), route.ref("r"), Float.ref("k")

    def by_rules():
        m.where(a.id == 1, r.src == a, r.dst == b).define(w.to(a, b, lib_agg.min(r.km)))
        m.where(w.to(a, via, k), r.src == via, r.dst == b).define(w.to(a, b, lib_agg.min(k + r.km)))
        return m.where(w.to(a, b, k), a.id == 1).select(b.id, k).to_df()

    raw = con._con
    # Into a table of the relationship's shape, keyed as its bridge is, as the rules' rows are stored.
    raw.execute("CREATE TABLE hand (source_id BIGINT, target_id BIGINT, km DOUBLE, PRIMARY KEY (source_id, target_id))")
    cte = ("INSERT INTO hand SELECT 1, id, dist FROM (WITH RECURSIVE d(id, dist) USING KEY (id) AS ("
           "SELECT dst_id, min(km) FROM route WHERE src_id = 1 GROUP BY dst_id UNION SELECT c.id, c.dist FROM "
           "(SELECT e.dst_id AS id, min(d.dist + e.km) AS dist FROM d JOIN route e ON e.src_id = d.id "
           "GROUP BY e.dst_id) c LEFT JOIN recurring.d o ON o.id = c.id "
           "WHERE c.dist < coalesce(o.dist, 'Infinity'::DOUBLE)) SELECT * FROM d)")
    if cte_first:
        _, by_hand = timed(lambda: raw.execute(cte))
    rows, spent = timed(by_rules)
    if not cte_first:
        _, by_hand = timed(lambda: raw.execute(cte))
    hand = dict(raw.execute("SELECT target_id, km FROM hand").fetchall())
    graph = kelvo_duckdb.Graph(m, directed=True, weighted=True, node_concept=w, edge_concept=route,
                               edge_src_relationship=route.src, edge_dst_relationship=route.dst,
                               edge_weight_relationship=route.km)
    s, v, d = w.ref("s"), w.ref("v"), Float.ref("d")
    found, by_graph = timed(lambda: kelvo_duckdb.where(graph.distance(from_=s)(s, v, d), s.id == 1)
                            .select(v.id, d).to_df())
    ours = dict(zip(rows.iloc[:, 0], rows.iloc[:, 1]))
    # The graph's distance from a warehouse to itself is 0; the rules' and the CTE's is its shortest
    # way back, if it has one.
    graphs = {key: value for key, value in zip(found.iloc[:, 0], found.iloc[:, 1]) if key != 1}
    same = ours == hand and graphs == {key: value for key, value in hand.items() if key != 1}
    con.close()
    return spent, by_hand, by_graph, len(hand), same


def routes_section(warehouses):
    spent = by_hand = by_graph = float("inf")
    same = True
    for turn in range(4):
        library, cte, graph, reached, agrees = shortest_routes(warehouses, cte_first=turn % 2 == 1)
        spent, by_hand, by_graph = min(spent, library), min(by_hand, cte), min(by_graph, graph)
        same = same and agrees
    print(f"shortest routes {warehouses:>7} warehouses {reached:>9} reached: rules {spent:7.3f}s, CTE with min "
          f"{by_hand:7.3f}s ({spent / by_hand:4.2f}x, goal <= {ROUTES_GOAL}x), Graph.distance() {by_graph:7.3f}s "
          f"({spent / by_graph:4.2f}x){'' if same else '  DISAGREE'}", flush=True)
    return same


def forget(con):
    """Back to before the engine's first run: nothing derived, nothing owned."""
    con.execute("DELETE FROM derived")
    con.execute("UPDATE node SET dist = NULL")
    for (table,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '__vesk_derived__%'")\
            .fetchall():
        con.execute(f'DROP TABLE "{table}"')


def one(workload, facts, directory):
    rng = random.Random(facts)
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute(f"LOAD '{ENGINE}'")
    con.execute("SELECT setseed(0.5)")
    con.execute(CATALOG)
    load(con, workload, facts, rng)
    register_keys(con)
    rules, cte, nemo = {"closure": closure, "same generation": same_generation, "distance": distance}[workload]()
    t_register = timed(lambda: register(con, *rules))[1]
    # Small sizes take the best of three turns, each side run in turn, so a stray load hits all;
    # the library road builds a model of its own each turn.
    t_hand = t_engine = t_script = t_library = float("inf")
    library_ok = True
    for turn in range(turns(facts)):
        if turn:
            forget(con)
        t_hand = min(t_hand, timed(lambda: run_hand(con, workload, cte))[1])
        script, spent = timed(lambda: run_engine(con))
        t_engine, t_script = min(t_engine, spent - script), min(t_script, script)
        spent, same = library_road(con, workload)
        t_library, library_ok = min(t_library, spent), library_ok and same
    ok = disagreement(con, workload) == 0
    rows = con.execute("SELECT count(*) FROM node WHERE dist IS NOT NULL" if workload == "distance"
                       else "SELECT count(*) FROM derived").fetchone()[0]
    nemo_result, t_nemo = run_nemo(con, nemo, directory) if nemo else (None, None)
    if nemo_result is not None:
        ok = ok and nemo_result == tuple(int(v) for v in con.execute(fingerprint_sql("derived")).fetchone())
    ok = ok and library_ok
    new_fact(con, workload, rng)
    _, t_hand_again = timed(lambda: run_hand(con, workload, cte))
    t_script_again, t_engine_again = timed(lambda: run_engine(con))
    t_engine_again -= t_script_again
    ok = ok and disagreement(con, workload) == 0
    con.close()
    return dict(workload=workload, facts=facts, rows=rows, hand=t_hand, register=t_register, script=t_script,
                engine=t_engine, nemo=t_nemo, library=t_library, hand_again=t_hand_again, engine_again=t_engine_again, ok=ok)


def main():
    if sys.argv[1:2] == ["routes"]:
        if not routes_section(int(sys.argv[2]) if len(sys.argv) > 2 else ROUTE_WAREHOUSES):
            print("the rules', the CTE's and Graph.distance()'s distances disagree")
            sys.exit(1)
        return
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    duckdb.connect().execute("SELECT ?", [1])  # the first statement with a parameter pays a one-off cost
    results = []
    with tempfile.TemporaryDirectory() as directory:
        for facts in sizes:
            for workload in ("closure", "same generation", "distance"):
                r = one(workload, facts, directory)
                results.append(r)
                nemo = (f"nemo {r['nemo']:7.2f}s ({r['engine'] / r['nemo']:4.2f}x)" if r["nemo"] is not None
                        else "nemo      -")
                print(f"{r['workload']:16} {r['facts']:>9} facts {r['rows']:>10} rows | CTE {r['hand']:7.2f}s "
                      f"engine {r['engine']:7.2f}s ({r['engine'] / r['hand']:4.2f}x; register {r['register']:.3f}s, "
                      f"statements {r['script']:.3f}s) {nemo} | one new fact: CTE {r['hand_again']:7.2f}s engine "
                      f"{r['engine_again']:7.2f}s ({r['engine_again'] / r['hand_again']:4.2f}x) | library, rules "
                      f"defined to first query {r['library']:7.2f}s ({r['library'] / r['hand']:4.2f}x the CTE)"
                      f"{'' if r['ok'] else '  DISAGREE'}", flush=True)
    first = max(r["engine"] / r["hand"] for r in results)
    again = max(r["engine_again"] / r["hand_again"] for r in results)
    behind = [r for r in results if r["nemo"] is not None and r["engine"] > r["nemo"]]
    print(f"goal: engine at most {RATIO_GOAL}x the CTE: worst first run {first:.2f}x, worst re-run {again:.2f}x; "
          f"ahead of Nemo: {'yes' if not behind else 'no (' + ', '.join(r['workload'] for r in behind) + ')'}")
    print(f"library road (rules defined, first query): worst {max(r['library'] / r['hand'] for r in results):.2f}x "
          f"the CTE (goal {LIBRARY_GOAL}x)")
    worst_chain = 0.0
    for employees in CHAIN_SIZES:
        for spelling in ("equality", "call"):
            spent = by_hand = float("inf")
            same = True
            for _ in range(3 if employees <= CHAIN_SIZES[0] else 1):
                library, cte, rows, agrees = management_chain(employees, spelling)
                spent, by_hand, same = min(spent, library), min(by_hand, cte), same and agrees
            worst_chain = max(worst_chain, spent / by_hand)
            results.append(dict(ok=same))
            print(f"management chain {employees:>7} employees {rows:>9} rows, link as {spelling:8}: library "
                  f"{spent:7.2f}s, CTE {by_hand:7.2f}s ({spent / by_hand:4.2f}x){'' if same else '  DISAGREE'}",
                  flush=True)
    print(f"management chain (rules defined, first query): worst {worst_chain:.2f}x the CTE "
          f"(goal {CHAIN_GOAL}x)")
    results.append(dict(ok=routes_section(ROUTE_WAREHOUSES)))
    if not all(r["ok"] for r in results):
        print("the engine's or the library's rows disagree with the CTE's, Nemo's or Graph.distance()'s")
        sys.exit(1)


if __name__ == "__main__":
    main()
