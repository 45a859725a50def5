"""Ctrl-C while the library works: SIGINT raises KeyboardInterrupt within a second in every phase
(DuckDB's statements, the rule driver's rounds and the engine's recursion inside one, HiGHS's
search, ...), and the model's next statement and query run at once, with nothing half-written.
Each case is a child process that SIGINT reaches while it is deep in the phase."""
import json
import os
import signal
import time

import duckdb
import pytest

from signal_child import Child, interrupted

pytestmark = pytest.mark.alone

MODEL = '''
import kelvo_duckdb as kd
from kelvo_duckdb import Float, Integer
from kelvo_duckdb.std import aggregates as agg
m = kd.Model()
'''

# A self-join of 100,000 rows on ten values: 10^9 pairs, minutes of counting.
QUERY = MODEL + '''
C = m.Concept("C", identify_by={"id": Integer})
m.Property(f"{C} has {Integer:v}")
m.con.execute("INSERT INTO c SELECT i, i % 10 FROM range(100000) t(i)")
a, b = C.ref("a"), C.ref("b")
query = m.where(a.v == b.v).select(agg.sum(a.id * b.id).alias("n"))

def after():
    started = time.monotonic()
    small = m.where(a.id < 3).select(a.id).to_df()["id"].tolist()
    return {"rows": sorted(small), "seconds": time.monotonic() - started}

work(query.to_df, after)
'''

# The closure of a chain of 3,000 nodes: 3,000 rounds of a recursion the engine runs as one
# statement, in a transaction of the evaluation's own (its own session runs the recursion's task).
CHAIN = MODEL + '''
N = 3000
Node = m.Concept("Node", identify_by={"id": Integer})
m.Relationship(f"{Node} links {Node:next}")
m.Relationship(f"{Node} reaches {Node:reach}")
m.con.execute(f"INSERT INTO node SELECT i FROM range({N}) t(i)")
m.con.execute(f"INSERT INTO rel_node_next_node SELECT i, i + 1 FROM range({N - 1}) t(i)")
a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
m.where(Node.next(a, b)).define(Node.reach(a, b))
m.where(Node.reach(a, b), Node.next(b, c)).define(Node.reach(a, c))
'''


def test_a_query_stops_at_once_and_the_connection_answers_the_next_one_at_once():
    seconds, ended, found = interrupted(QUERY)
    assert ended == "KeyboardInterrupt: " and seconds < 1.0
    assert found["rows"] == [0, 1, 2] and found["seconds"] < 1.0


@pytest.mark.parametrize("run", ["m.flush_and_evaluate", "m.where(Node.reach(a, b)).select(a.id).to_df"])
def test_a_rule_evaluation_stops_at_once_and_the_next_query_runs_it_again(run):
    script = CHAIN + f"""
def after():
    # The stopped run wrote nothing, and the rules wait for the next read: both seen past the
    # statement path, which would evaluate them first.
    raw = m.con._con
    left = raw.execute("SELECT count(*) FROM rel_node_reach_node").fetchone()[0]
    raw.execute("DELETE FROM rel_node_next_node WHERE source_id >= 59")
    started = time.monotonic()
    pairs = len(m.where(Node.reach(a, b)).select(a.id, b.id).to_df())
    return {{"left": left, "pairs": pairs, "stored": m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone()[0],
            "seconds": time.monotonic() - started}}

work({run}, after)
"""
    seconds, ended, found = interrupted(script)
    assert ended == "KeyboardInterrupt: " and seconds < 1.0
    assert (found["left"], found["pairs"], found["stored"]) == (0, 59 * 60 // 2, 59 * 60 // 2)
    assert found["seconds"] < 5


# A sum carried round a cycle of three nodes: it grows every round and never converges.
DIVERGING = MODEL + '''
N = m.Concept("N", identify_by={"id": Integer})
m.Property(f"{N} has {Float:dist}")
E = m.Concept("E", identify_by={"eid": Integer})
m.Relationship(f"{E} from {N:src}")
m.Relationship(f"{E} to {N:dst}")
m.Property(f"{E} weighs {Float:w}")
m.con.execute("INSERT INTO n (id) VALUES (1), (2), (3)")
m.con.execute("INSERT INTO e VALUES (1, 1.0), (2, 1.0), (3, 1.0)")
m.con.execute("INSERT INTO rel_e_src_n VALUES (1, 1), (2, 2), (3, 3)")
m.con.execute("INSERT INTO rel_e_dst_n VALUES (1, 2), (2, 3), (3, 1)")
n, e, a, b = N.ref("n"), E.ref("e"), N.ref("a"), N.ref("b")
m.where(n.id == 1).define(n.dist(1.0))
m.where(e.src(a), e.dst(b)).define(b.dist(agg.sum(a.dist + e.w)))

def after():
    started = time.monotonic()
    rows = m.con._con.execute("SELECT count(*) FROM n").fetchone()[0]
    return {"rows": rows, "seconds": time.monotonic() - started}

work(m.flush_and_evaluate, after)
'''


def test_a_rule_evaluation_that_never_converges_stops_at_once():
    seconds, ended, found = interrupted(DIVERGING, after=1.0)
    # Stopped by Ctrl-C at once, unless refused before it as a recursion that cannot converge.
    assert (ended == "KeyboardInterrupt: " and seconds < 1.0) or ended.startswith("ValueError"), ended
    assert found["rows"] == 3 and found["seconds"] < 1.0


# A knapsack of 120 items under 8 capacities: HiGHS searches for minutes.
KNAPSACK = MODEL + '''
import numpy as np
from kelvo_duckdb.reasoners.prescriptive import Problem
Item = m.Concept("Item", identify_by={"id": Integer})
Dim = m.Concept("Dim", identify_by={"d": Integer})
Use = m.Concept("Use", identify_by={"u": Integer})
m.Property(f"{Item} is worth {Float:value}")
m.Property(f"{Item} is packed {Float:pick}")
m.Relationship(f"{Use} of {Item:item}")
m.Relationship(f"{Use} in {Dim:dim}")
m.Property(f"{Use} weighs {Float:w}")
m.Property(f"{Dim} holds {Float:cap}")
rng = np.random.default_rng(1)
n, k = 120, 8
W = rng.integers(1, 1000, size=(k, n)).astype(float)
value = (W.sum(axis=0) / k + rng.integers(0, 100, size=n)).tolist()
m.con.execute("INSERT INTO item (id, value) SELECT unnest(range(?)), unnest(?)", [n, value])
m.con.execute("INSERT INTO dim (d, cap) SELECT unnest(range(?)), unnest(?)", [k, (W.sum(axis=1) / 2).tolist()])
uses = [(d * n + i, i, d, W[d, i]) for d in range(k) for i in range(n)]
m.con.execute("INSERT INTO use SELECT unnest(?), unnest(?)", [[u[0] for u in uses], [u[3] for u in uses]])
m.con.execute("INSERT INTO rel_use_item_item SELECT unnest(?), unnest(?)", [[u[0] for u in uses], [u[1] for u in uses]])
m.con.execute("INSERT INTO rel_use_dim_dim SELECT unnest(?), unnest(?)", [[u[0] for u in uses], [u[2] for u in uses]])
p = Problem(m)
p.solve_for(Item.pick, type="bin")
u, d, i = Use.ref("u"), Dim.ref("d"), Item.ref("i")
p.satisfy(m.where(u.dim == d, u.item == i).require(agg.sum(u.w * i.pick).per(d) <= d.cap))
p.maximize(agg.sum(Item.value * Item.pick))

def after():
    return {"picked": m.con.execute("SELECT count(pick) FROM item").fetchone()[0], "info": p._solve_info}

work(lambda: p.solve(time_limit_sec=120), after)
'''


def test_a_solve_stops_inside_the_solver_and_writes_nothing_back():
    # HiGHS looks at its interrupt only between steps of its own search, a few times a second.
    seconds, ended, found = interrupted(KNAPSACK, after=2.0)
    assert ended == "KeyboardInterrupt: " and seconds < 2.0
    assert found == {"picked": 0, "info": None}


def test_a_solve_inside_the_callers_transaction_stops_and_keeps_the_transaction():
    script = KNAPSACK.replace("work(", '''m.con.execute("BEGIN")
m.con.execute("INSERT INTO item (id, value) VALUES (-1, 1.0)")
solved = after

def after():
    m.con.execute("COMMIT")  # still usable: the search is no statement, the grounding stopped at its end
    found = solved()
    found["caller"] = m.con.execute("SELECT count(*) FROM item WHERE id = -1").fetchone()[0]
    return found

work(''', 1)
    seconds, ended, found = interrupted(script, after=2.0)
    assert ended == "KeyboardInterrupt: " and seconds < 2.0
    assert found == {"picked": 0, "info": None, "caller": 1}


# Two families of 200,000 values each, from a stand-in solver that answers at once with solve k's
# values k: the solves' time is their write-back's. Each solve's values are one number per table.
WRITE_BACK = MODEL + '''
import kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler as pc
from kelvo_duckdb.reasoners.prescriptive import Problem
N = 200000
path = sys.argv[1] if len(sys.argv) > 1 else None
if path:
    m.con.close()
    m = kd.Model(db_path=path)
A = m.Concept("A", identify_by={"id": Integer})
B = m.Concept("B", identify_by={"id": Integer})
m.Property(f"{A} takes {Float:x}")
m.Property(f"{B} takes {Float:y}")
m.con.execute(f"INSERT INTO a (id) SELECT i FROM range({N}) t(i)")
m.con.execute(f"INSERT INTO b (id) SELECT i FROM range({N}) t(i)")
p = Problem(m)
fx, fy = p.solve_for(A.x), p.solve_for(B.y)
keys = [str(i) for i in range(N)]
solve = {"k": 0}
answers = [[("variable", f.name, key, float(k), None, "OPTIMAL", None, None, 0) for f in (fx, fy) for key in keys]
           + [("status", None, None, float(k), 0, "OPTIMAL", None, None, None)] for k in (1, 2)]
pc._solve_rows = lambda *args: answers[solve["k"] % 2]

def tables():
    return (m.con.execute("SELECT DISTINCT x FROM a").fetchall(), m.con.execute("SELECT DISTINCT y FROM b").fetchall())
'''


def consistent(x, y):
    """Both tables hold the values of one solve: each one number, the same."""
    return len(x) == 1 and x == y


def test_an_interrupted_write_back_leaves_the_old_solution_or_the_new_one():
    # Interrupts at several points of a run of solves: each one raises, and leaves both tables, the
    # summary and the solved values of one solve.
    script = WRITE_BACK + '''
print("READY", flush=True)
while True:
    solve["k"] += 1
    try:
        p.solve()
    except KeyboardInterrupt:
        x, y = tables()
        info = p._solve_info
        values = sorted(set(fx.solved_values.values()) | set(fy.solved_values.values()))
        print("ENDED " + json.dumps({"x": x, "y": y, "summary": info and info.objective_value, "values": values}),
              flush=True)
'''
    child = Child(script)
    try:
        child.line("READY", time.monotonic() + 60)
        found = []
        for pause in (0.3, 0.75, 1.2, 0.5, 0.9):
            time.sleep(pause)
            sent = time.monotonic()
            os.kill(child.proc.pid, signal.SIGINT)
            found.append((json.loads(child.line("ENDED ", sent + 30)), time.monotonic() - sent))
    finally:
        child.close()
    for state, seconds in found:
        x, y = state["x"], state["y"]
        assert seconds < 1.0 and (x == y == [[None]] or consistent(x, y)), found
        if state["summary"] is not None:
            assert [[state["summary"]]] == x and state["values"] == [state["summary"]], found


def test_a_killed_write_back_leaves_the_old_solution_or_the_new_one(tmp_path):
    script = WRITE_BACK + '''
print("READY", flush=True)
while True:
    solve["k"] += 1
    p.solve()
'''
    for pause in (0.6, 1.3):
        path = tmp_path / f"solved_{pause}.duckdb"
        child = Child(script, [path])
        try:
            child.line("READY", time.monotonic() + 60)
            time.sleep(pause)
            child.kill()
        finally:
            child.close()
        con = duckdb.connect(str(path))
        try:
            x, y = (con.execute(f"SELECT DISTINCT {c} FROM {t}").fetchall() for c, t in (("x", "a"), ("y", "b")))
        finally:
            con.close()
        assert x == y == [(None,)] or consistent(x, y), (x, y)


# A chain of 800 edges under the engine's incremental view of its transitive closure: a write
# through the model's connection first settles the rules (seeding the view), then lands, then
# propagates to the view.
VIEWED = '''
from kelvo_duckdb import Integer, Model
m = Model("viewed")
node = m.Concept("Node", identify_by={"id": Integer})
for name in ("edge", "reach"):
    m.Relationship(f"{node} relates to {node:{name}}")
m.enable_fivm_bridge = True
x, y, z = (node.ref(v) for v in "xyz")
m.where(x.edge(y)).define(x.reach(y))
m.where(x.reach(y), y.edge(z)).define(x.reach(z))
m.con.execute("INSERT INTO node (id) SELECT * FROM range(0, 801)")
m.con.execute("INSERT INTO rel_node_edge_node SELECT range, range + 1 FROM range(1, 800)")
a, b = node.ref("a"), node.ref("b")
CLOSURE = ("WITH RECURSIVE r(s, t) AS (SELECT * FROM rel_node_edge_node UNION "
           "SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node e ON e.source_id = r.t) SELECT count(*) FROM r")

def after():
    edge = m.con._con.execute("SELECT count(*) FROM rel_node_edge_node WHERE source_id = 0").fetchone()[0]
    expected = m.con._con.execute(CLOSURE).fetchone()[0]
    return {"edge": edge, "pairs": len(m.where(a.reach(b)).select(a.id, b.id).to_df()), "expected": expected}

work(lambda: m.con.execute("INSERT INTO rel_node_edge_node VALUES (0, 1)"), after)
'''


# The same views, and a load of 2,000 more edges inside the caller's open transaction.
VIEWED_LOAD = VIEWED.replace("work(", "unused = (") + '''
import numpy as np
import pandas as pd
n = 2000
src = m.data(pd.DataFrame({"s": np.arange(2000, 2000 + 2 * n, 2), "t": np.arange(2001, 2001 + 2 * n, 2)}))
m.con.execute("INSERT INTO node (id) SELECT t FROM " + src._wrapper_name)
m.con.execute("BEGIN")
m.con.execute("INSERT INTO node (id) VALUES (-1)")

def after_load():
    m.con.execute("COMMIT")  # the transaction is still usable, and keeps the caller's row
    found = after()
    found["caller"] = m.con._con.execute("SELECT count(*) FROM node WHERE id = -1").fetchone()[0]
    found["loaded"] = m.con._con.execute("SELECT count(*) FROM rel_node_edge_node WHERE source_id >= 2000").fetchone()[0]
    return found

work(lambda: m.define(node.new(id=src.s, edge=src.t)), after_load)
'''


@pytest.mark.parametrize("after", [0.05, 0.25, 0.45])
def test_a_write_under_an_incremental_view_lands_with_its_upkeep_or_not_at_all(after):
    seconds, ended, found = interrupted(VIEWED, after=after)
    # Stopped before it landed, or landed with the view's upkeep.
    assert seconds < 1.0 and found["pairs"] == found["expected"], (ended, found)
    assert ended in {"KeyboardInterrupt: ", None} and (ended is not None or found["edge"] == 1)


@pytest.mark.parametrize("after", [0.3, 1.2])
def test_a_load_under_an_incremental_view_in_the_callers_transaction_stops_with_the_view_in_step(after):
    # The load stops at a statement's end (a write with its views' upkeep is one), takes back what it
    # wrote, and the caller's transaction commits with the views in step with their tables.
    seconds, ended, found = interrupted(VIEWED_LOAD, after=after)
    assert ended == "KeyboardInterrupt: "
    assert found["pairs"] == found["expected"] and found["caller"] == 1 and found["loaded"] == 0



# Infomap over 300,000 nodes: seconds on the engine's own thread, while the statement waits in
# chunks of ticks.
GRAPH = MODEL + '''
from kelvo_duckdb.reasoners.graph import Graph
P = m.Concept("P", identify_by={"pid": Integer})
m.Relationship(f"{P} follows {P:followee}")
m.con.execute("INSERT INTO p SELECT i FROM range(300000) t(i)")
m.con.execute("INSERT INTO rel_p_followee_p SELECT i, (i * 7 + 1) % 300000 FROM range(300000) t(i) "
              "UNION SELECT i, (i * 13 + 5) % 300000 FROM range(300000) t(i)")
g = Graph(m, directed=True, weighted=False, node_concept=P)
x, y = P.ref("x"), P.ref("y")
m.where(P.followee(x, y)).define(g.Edge.new(src=x, dst=y))
g.num_edges().to_df()

def after():
    started = time.monotonic()
    return {"edges": int(g.num_edges().to_df().iloc[0, 0]), "seconds": time.monotonic() - started}

work(lambda: g.infomap().to_df(), after)
'''


def test_a_graph_run_stops_at_once_and_the_graph_answers_the_next_query():
    seconds, ended, found = interrupted(GRAPH, after=0.3)
    assert ended == "KeyboardInterrupt: " and seconds < 1.0
    assert found["edges"] == 600000 and found["seconds"] < 1.0


# A load of people from a frame, in the load's own transaction or in the caller's.
LOAD = MODEL + '''
import numpy as np
import pandas as pd
from kelvo_duckdb import String
n = int(sys.argv[2])
frame = pd.DataFrame({"pid": np.arange(n, dtype=np.int64), "name": pd.Series(np.arange(n)).astype(str),
                      "score": np.random.default_rng(1).random(n)})
P = m.Concept("Person", identify_by={"pid": Integer})
m.Property(f"{P} has {String:name}")
m.Property(f"{P} has {Float:score}")
m.define(P.new(pid=-1, name="first", score=0.5))
src = m.data(frame)
in_transaction = sys.argv[1] == "caller"
if in_transaction:
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO person VALUES (-2, 'second', 0.25)")

def after():
    started = time.monotonic()
    rows = m.con.execute("SELECT pid FROM person ORDER BY pid").fetchall()
    if in_transaction:
        m.con.execute("COMMIT")
    m.define(P.new(pid=7, name="next", score=1.0))
    return {"rows": rows, "after": m.con.execute("SELECT count(*) FROM person").fetchone()[0],
            "seconds": time.monotonic() - started}

work(lambda: m.define(P.new(pid=src.pid, name=src.name, score=src.score)), after)
'''


def test_a_load_stops_at_once_and_takes_back_what_it_wrote():
    seconds, ended, found = interrupted(LOAD, after=0.3, args=["own", 2000000])
    assert ended == "KeyboardInterrupt: " and seconds < 1.0
    assert found["rows"] == [[-1]] and found["after"] == 2 and found["seconds"] < 1.0


def test_a_load_inside_the_callers_transaction_stops_at_a_statements_end_and_keeps_the_transaction():
    # An interrupted statement would abort the caller's transaction: the load stops after it instead,
    # takes back what it wrote, and the transaction commits what the caller wrote.
    seconds, ended, found = interrupted(LOAD, after=0.3, args=["caller", 3000000])
    assert ended == "KeyboardInterrupt: "
    assert found["rows"] == [[-2], [-1]] and found["after"] == 3


def test_a_rule_evaluation_inside_the_callers_transaction_stops_at_a_statements_end_and_keeps_it():
    script = CHAIN.replace("N = 3000", "N = 700") + '''
m.con.execute("BEGIN")
m.con.execute("INSERT INTO node VALUES (5000)")

def after():
    m.con.execute("COMMIT")  # the caller's transaction is still usable, and keeps the caller's row
    pairs = len(m.where(Node.reach(a, b)).select(a.id, b.id).to_df())
    return {"pairs": pairs, "nodes": m.con.execute("SELECT count(*) FROM node").fetchone()[0]}

work(m.flush_and_evaluate, after)
'''
    seconds, ended, found = interrupted(script, after=0.2)
    assert ended == "KeyboardInterrupt: " and found == {"pairs": 699 * 700 // 2, "nodes": 701}


# A graph network over two communities of people, trained for far more epochs than it needs.
FIT = MODEL + '''
sys.path.insert(0, sys.argv[2])
from kelvo_duckdb.reasoners.predictive import GNN
from kelvo_duckdb.reasoners.predictive import predictive as front
from predict_world import declare, splits, transformer
if sys.argv[1] == "numpy":
    front.HAS_TORCH_PYG = False
    nn = sys.modules.get("kelvo_duckdb.reasoners.predictive.predictive_nn")
    if nn is not None:
        nn.HAS_TORCH_PYG = False
P, C, K, graph = declare(m)
train, val = splits(m, P)
gnn = GNN(graph=graph, property_transformer=transformer(P, C), train=train, validation=val, n_epochs=int(sys.argv[3]))
tables = lambda: sorted(r[0] for r in m.con.execute("SELECT table_name FROM duckdb_tables()").fetchall())
before = tables()

def after():
    return {"new_tables": sorted(set(tables()) - set(before)), "people": len(m.where(P.pid > 0).select(P.pid).to_df())}

work(gnn.fit if sys.argv[4] == "fit" else lambda: (gnn.fit(), print("FITTED", flush=True), gnn.predictions(P)), after)
'''


# The tabular estimator over customers three quarters of whom are labelled.
TABULAR = MODEL + '''
import numpy as np
import pandas as pd
from kelvo_duckdb import String
from kelvo_duckdb.reasoners.predictive import predictive_tabicl as pt
n = int(sys.argv[1])
rng = np.random.default_rng(7)
tenure = rng.integers(1, 60, n)
frame = pd.DataFrame({"id": np.arange(1, n + 1), "tenure": tenure, "spend": rng.normal(50, 20, n).round(2),
                      "churned": pd.array(np.where(np.arange(n) < n * 3 // 4, tenure < 20, 0), dtype="Int64")})
frame.loc[n * 3 // 4:, "churned"] = pd.NA
m.con.execute("CREATE TABLE customer (id INTEGER PRIMARY KEY, tenure INTEGER, spend DOUBLE, churned INTEGER)")
m.con.execute("INSERT INTO customer SELECT * FROM frame")
c = m.Concept("Customer", identify_by={"id": Integer})
m.Property(f"{c} has {Integer:tenure}")
m.Property(f"{c} has {Float:spend}")
m.Property(f"{c} has {Integer:churned}")
est = pt.TabICL(m, train=m.select(c.id, c.churned))
tables = lambda: sorted(r[0] for r in m.con.execute("SELECT table_name FROM duckdb_tables()").fetchall())
before = tables()

predict = lambda: est.predict(context_rows=int(sys.argv[2]))

def after():
    new = sorted(set(tables()) - set(before))
    stored = [t for t in new if t.startswith("vesk_tabicl_pred_")]
    # Predictions stored are declared too: the source's mirrored column holds them.
    mirrored = m.con.execute("SELECT count(predictions_probs) FROM customer").fetchone()[0] if stored else 0
    started = time.monotonic()
    predict()
    again = m.con.execute("SELECT count(predictions_probs) FROM customer").fetchone()[0]
    return {"stored": len(stored), "mirrored": mirrored, "again": again, "seconds": time.monotonic() - started}

work(predict, after)
'''


PREDICTIVE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "predictive")


@pytest.mark.parametrize("backend", ["numpy", "torch"])
def test_a_fit_stops_at_once_and_the_model_answers_the_next_query(backend):
    if backend == "torch":
        pytest.importorskip("torch_geometric")
    seconds, ended, found = interrupted(FIT, after=1.0, args=[backend, PREDICTIVE, 200000, "fit"], timeout=120)
    assert ended == "KeyboardInterrupt: " and seconds < 1.0
    assert found["new_tables"] == [] and found["people"] > 0


@pytest.mark.parametrize("after", [0.3, 0.8, 1.2, 1.4])
def test_a_tabular_prediction_stops_at_once_and_stores_its_predictions_whole_or_not_at_all(after):
    seconds, ended, found = interrupted(TABULAR, after=after, args=[200000, 5000], timeout=120)
    if ended is not None:
        assert ended == "KeyboardInterrupt: " and seconds < 1.0
    # Stored predictions are declared and mirrored onto the source, never a table alone; the next
    # run stores them afresh.
    assert found["mirrored"] == (200000 if found["stored"] else 0)
    assert found["again"] == 200000
