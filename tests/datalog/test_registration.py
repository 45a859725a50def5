"""The rule texts the engine receives, as `vesk_datalog_rules()` lists them, against texts written
here; and what a rule the engine refuses costs the others."""
import re

import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.compiler.datalog_rule import DatalogRule
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import math as std_math

TROPICAL = ("[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1]"
            "[5,absorptive,0]]")
COUNTING = "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]"


def body(filters, sources):
    return f"[9,,,[10,,,][11,,,{filters}][12,,,][13,,,{sources}][15,,,]]"


X, Y = "[0,x,Node]", "[0,y,Node]"
EDGE = "[14,edge,x,[5,,y]]"


def hoisted(m, node, x, y):
    ref = node.lookup(id=7)
    m.define_facts(ref.score(2.0))
    a = ref.alias
    return [f"[22,case,,[2,%3D,,[1,score,{a}][5,,2.0]]" + body(f"[2,%3D,,[1,id,{a}][5,,7]]", f"[0,{a},Node]") + "]"]


def unified(m, node, x, y):
    v = Float.ref("v")
    m.where(x.edge(y), x.dist(v), v > 1.0).define(y.score(v))
    # The variable is what the body binds it to, in the body and in the head.
    return ["[22,case,,[2,%3D,,[1,score,y][1,dist,x]]" +
            body(EDGE + "[2,%3D,,[1,dist,x][1,dist,x]][2,%3E,,[1,dist,x][5,,1.0]]", X + Y) + "]"]


def moved(m, node, x, y):
    p = node.ref("p")
    head = p.edge.score(5.0)
    m.where(p.dist > 1.0).define(head)
    t = head.prop_ref.concept_ref.alias
    # The head writes the reached entity; the traversal to it is written once, in the body.
    return [f"[22,case,,[2,%3D,,[1,score,{t}][5,,5.0]]" +
            body(f"[2,%3E,,[1,dist,p][5,,1.0]][8,IS NOT NULL,,[0,{t},Node[1,edge,p]]]",
                 f"[0,p,Node][0,p,Node][0,{t},Node[1,edge,p]]") + "]"]


def tropical(m, node, x, y):
    m.where(x.edge(y)).define(y.dist(agg.min(x.dist + 1.0)))
    return ["[22,case,,[2,%3D,,[1,dist,y][6,min,,[2,%2B,,[1,dist,x][5,,1.0]]]]" + body(EDGE, X + Y) + TROPICAL + "]"]


def counting(m, node, x, y):
    m.where(x.edge(y)).define(y.dist(agg.sum(x.dist + 1.0)))
    return ["[22,case,,[2,%3D,,[1,dist,y][6,sum,,[2,%2B,,[1,dist,x][5,,1.0]]]]" + body(EDGE, X + Y) + COUNTING + "]"]


def named(m, node, x, y):
    m.where(x.edge(y)).define(x.reach(y))
    m.datalog_rules[-1].name = "my rule+1"
    return ["[22,my%20rule%2B1,,[14,reach,x,[5,,y]]" + body(EDGE, X + Y) + "]"]


CASES = {"look-up hoisted": hoisted, "value variable unified": unified, "head traversal moved": moved,
         "tropical annotation": tropical, "counting annotation": counting, "named rule": named}


@pytest.fixture
def nodes():
    m = Model("registration")
    node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{node} has {Float:dist}")
    m.Property(f"{node} has {Float:score}")
    m.Relationship(f"{node} links to {node:edge}")
    m.Relationship(f"{node} reaches {node:reach}")
    yield m, node
    m.con.close()


def registered(m):
    return m.con.execute("SELECT rule_name, rule_text FROM vesk_datalog_rules()").fetchall()


@pytest.mark.parametrize("case", sorted(CASES))
def test_registered_rule_texts(nodes, case):
    m, node = nodes
    expected = CASES[case](m, node, node.ref("x"), node.ref("y"))
    for rule in m.datalog_rules:
        if not hasattr(rule, "name"):
            rule.name = "case"
    m.flush_and_evaluate()
    assert [text for _, text in registered(m)] == expected
    assert [name for name, _ in registered(m)] == [rule.name for rule in m.datalog_rules]


def test_an_unnamed_rule_goes_by_its_serial_and_every_rebuild_writes_the_same_text(nodes):
    m, node = nodes
    x, y = node.ref("x"), node.ref("y")
    m.where(x.edge(y)).define(x.reach(y))
    m.define_facts(node.lookup(id=1).reach(node.lookup(id=2)))
    m.flush_and_evaluate()
    listed = registered(m)
    assert [bool(re.fullmatch(r"rule_\d+", name)) for name, _ in listed] == [True, True]
    assert all(text.startswith(f"[22,{name},,") for name, text in listed) and listed[0][0] != listed[1][0]
    m.con.execute("INSERT INTO node (id) VALUES (5)")
    m.flush_and_evaluate()
    assert registered(m) == listed


def test_a_rule_the_engine_refuses_raises_at_define_and_nothing_of_it_is_kept(nodes):
    m, node = nodes
    adult = m.Concept("Adult", identify_by={"id": Integer})
    m.Property(f"{adult} has {String:label}")
    x, y = node.ref("x"), node.ref("y")
    m.con.execute("INSERT INTO node (id) VALUES (1), (2)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
    m.where(x.edge(y)).define(x.reach(y))
    kept = list(m.datalog_rules)
    with pytest.raises(ValueError, match=r"^define: rule 1 of Adult\.label cannot be registered, so none of it is "
                       r"kept: .*datalog rule 1 of Adult\.label head 1 creates 'Adult' without its key column 'id'"):
        m.where(x.dist > 0).define(adult.new(label="grown"))
    assert list(m.datalog_rules) == kept
    a, b = node.ref("a"), node.ref("b")
    frame = m.where(a.reach(b)).select(a.id, b.id).to_df()
    assert list(zip(frame.iloc[:, 0], frame.iloc[:, 1])) == [(1, 2)]
    assert len(registered(m)) == 1 and m.con._con.execute("SELECT count(*) FROM adult").fetchone() == (0,)


def test_a_refused_rule_that_reaches_the_model_anyway_is_reported_at_the_rebuild(nodes, capsys):
    # Past define's check, as a rule whose catalog changed after it was defined.
    m, node = nodes
    adult = m.Concept("Adult", identify_by={"id": Integer})
    m.Property(f"{adult} has {String:label}")
    x, y = node.ref("x"), node.ref("y")
    m.con.execute("INSERT INTO node (id) VALUES (1), (2)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
    refused = DatalogRule((adult.new(label="grown"),), m.where(x.dist > 0))
    m.datalog_rules.append(refused)
    m.where(x.edge(y)).define(x.reach(y))
    named = DatalogRule((adult.new(label="also"),), m.where(x.edge(y)))
    named.name = "my bad rule"
    m.datalog_rules.append(named)
    a, b = node.ref("a"), node.ref("b")
    frame = m.where(a.reach(b)).select(a.id, b.id).to_df()
    assert list(zip(frame.iloc[:, 0], frame.iloc[:, 1])) == [(1, 2)]
    out = capsys.readouterr().out
    # Named by what it writes and its place among the rules that write it, never by its address.
    assert ("WARNING: failed to register datalog rule 1 of Adult.label: Invalid Input Error: vesk: datalog rule 1 of "
            "Adult.label head 1 creates 'Adult' without its key column 'id'\n") in out
    assert "object at 0x" not in out
    assert ("WARNING: failed to register datalog rule my bad rule: Invalid Input Error: vesk: datalog rule 'my bad "
            "rule' head 1 creates 'Adult' without its key column 'id'\n") in out
    [(name, _)] = registered(m)
    assert re.fullmatch(r"rule_\d+", name)


# Rules the database cannot run, as a user writes them: each is refused at define, naming the rule
# and the construct, and the rule beside it still derives.
UNRUNNABLE = {
    "sum of text": (lambda x, y: (x.dist > 0, x.score(agg.sum(x.label).per(x))), r"'sum\(VARCHAR\)'"),
    "abs of text": (lambda x, y: (x.dist > 0, x.score(std_math.abs(x.label))), r"'abs\(VARCHAR\)'"),
    "text against a number": (lambda x, y: (x.label > 3, x.score(1.0)), "Cannot compare values of type VARCHAR"),
    "text into a number": (lambda x, y: (x.edge(y), x.score(y.label)),
                           r"writes a text value \(VARCHAR\) into Node\.score, whose column is DOUBLE"),
}


@pytest.mark.parametrize("case", sorted(UNRUNNABLE))
def test_a_rule_the_database_cannot_run_is_refused_alone(nodes, case):
    m, node = nodes
    m.Property(f"{node} has {String:label}")
    make, message = UNRUNNABLE[case]
    x, y = node.ref("x"), node.ref("y")
    m.con.execute("INSERT INTO node (id, dist, label) VALUES (1, 1.0, 'a'), (2, 2.0, 'b')")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
    m.where(x.edge(y)).define(x.reach(y))
    condition, head = make(x, y)
    with pytest.raises(ValueError, match=r"define: rule 1 of Node\.score cannot be registered.*vesk: datalog rule "
                       r"1 of Node\.score .*" + message):
        m.where(condition).define(head)
    assert len(m.datalog_rules) == 1
    a, b = node.ref("a"), node.ref("b")
    frame = m.where(a.reach(b)).select(a.id, b.id).to_df()
    assert list(zip(frame.iloc[:, 0], frame.iloc[:, 1])) == [(1, 2)]
    assert len(registered(m)) == 1
    assert m.con._con.execute("SELECT count(*) FROM node WHERE score IS NOT NULL").fetchone() == (0,)

def test_a_refused_fact_raises_and_the_facts_before_it_stay(nodes):
    m, node = nodes
    adult = m.Concept("Adult", identify_by={"id": Integer})
    m.Property(f"{adult} has {String:label}")
    with pytest.raises(ValueError, match="creates 'Adult' without its key column 'id'"):
        m.define_facts(node.lookup(id=1).reach(node.lookup(id=2)), adult.new(label="grown"))
    assert len(m.datalog_rules) == 1
    m.con.execute("INSERT INTO node (id) VALUES (1), (2)")
    a, b = node.ref("a"), node.ref("b")
    frame = m.where(a.reach(b)).select(a.id, b.id).to_df()
    assert list(zip(frame.iloc[:, 0], frame.iloc[:, 1])) == [(1, 2)] and len(registered(m)) == 1


def rebuild(m):
    from kelvo_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
    sync_catalog_to_cpp(m, True)


def test_a_rebuild_registers_every_rule_as_its_define_did_and_in_order(nodes):
    # The rebuild sends the rules together; the engine must hold what one define at a time gave it.
    m, node = nodes
    x, y, z, v = node.ref("x"), node.ref("y"), node.ref("z"), Float.ref("v")
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.edge(y), y.reach(z)).define(x.reach(z))
    m.where(x.edge(y), x.dist(v), v > 1.0).define(y.score(v))
    defined = registered(m)
    assert len(defined) == 3
    rebuild(m)
    assert registered(m) == defined
    m.con.execute("INSERT INTO node (id, dist) VALUES (1, 2.0), (2, NULL), (3, NULL)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    a, b = node.ref("a"), node.ref("b")
    frame = m.where(a.reach(b)).select(a.id, b.id).to_df()
    assert sorted(zip(frame.iloc[:, 0], frame.iloc[:, 1])) == [(1, 2), (1, 3), (2, 3)]


def test_a_rule_that_stops_binding_is_the_only_one_a_rebuild_leaves_out(nodes, capsys):
    m, node = nodes
    x, y, z, v = node.ref("x"), node.ref("y"), node.ref("z"), Float.ref("v")
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.edge(y), x.dist(v), v > 1.0).define(y.score(v))
    m.where(x.edge(y), y.reach(z)).define(x.reach(z))
    names = [name for name, _ in registered(m)]
    # Behind the library's back: the second rule's column is gone.
    m.con._con.execute("ALTER TABLE node DROP COLUMN dist")
    rebuild(m)
    out = capsys.readouterr().out
    assert re.search(r"WARNING: failed to register datalog rule 1 of Node\.score: .*does not bind against the "
                     r"database", out)
    assert [name for name, _ in registered(m)] == [names[0], names[2]]


def reach_pairs(m, node):
    a, b = node.ref("a"), node.ref("b")
    frame = m.where(a.reach(b)).select(a.id, b.id).to_df()
    return sorted(zip(frame.iloc[:, 0], frame.iloc[:, 1]))


def test_an_evaluation_after_a_run_sees_what_changed_since(nodes):
    # A run after a write reuses the registrations when nothing they depend on changed, and
    # registers again when the engine's rules are not the model's.
    m, node = nodes
    x, y, z = node.ref("x"), node.ref("y"), node.ref("z")
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.edge(y), y.reach(z)).define(x.reach(z))
    assert reach_pairs(m, node) == [(1, 2), (1, 3), (2, 3)]
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 4)")
    assert reach_pairs(m, node) == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]
    # The engine holds a rule the model does not: it is not run.
    (first, text), (second, _) = registered(m)
    m.con.execute("SELECT vesk_register_datalog_rule(?, ?)", ["stray", text.replace(first, "stray", 1)])
    assert len(registered(m)) == 3
    m.datalog_dirty = True
    assert len(reach_pairs(m, node)) == 6
    assert [name for name, _ in registered(m)] == [first, second]
    # Nor one the model no longer has.
    m.datalog_rules.pop()
    m.datalog_dirty = True
    assert reach_pairs(m, node) == [(1, 2), (2, 3), (3, 4)]
    assert [name for name, _ in registered(m)] == [first]


@pytest.mark.parametrize("change", [
    "ALTER TABLE node DROP COLUMN dist",
    "ALTER TABLE node RENAME COLUMN dist TO distance",
])
def test_a_column_changed_behind_the_library_between_two_runs_is_found_again(nodes, capsys, change):
    # Behind the library's back the rules' registrations may stop binding: the run sees that the
    # database's columns changed and registers again, leaving out the rule that no longer binds.
    m, node = nodes
    x, y, z, v = node.ref("x"), node.ref("y"), node.ref("z"), Float.ref("v")
    m.con.execute("INSERT INTO node (id, dist) VALUES (1, 2.0), (2, NULL), (3, NULL)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.edge(y), x.dist(v), v > 1.0).define(y.score(v))
    m.where(x.edge(y), y.reach(z)).define(x.reach(z))
    assert reach_pairs(m, node) == [(1, 2), (1, 3), (2, 3)]
    names = [name for name, _ in registered(m)]
    capsys.readouterr()
    m.con._con.execute(change)
    m.con._con.execute("INSERT INTO rel_node_edge_node VALUES (3, 1)")
    m.datalog_dirty = True
    m._datalog_data_dirty = True
    assert len(reach_pairs(m, node)) == 9
    assert re.search(r"WARNING: failed to register datalog rule 1 of Node\.score: .*does not bind against the "
                     r"database", capsys.readouterr().out)
    assert [name for name, _ in registered(m)] == [names[0], names[2]]


def test_a_run_after_a_write_keeps_the_registrations_it_has(nodes):
    # Nothing the rules bind against changed: the run neither clears the catalog nor probes again.
    m, node = nodes
    x, y, z = node.ref("x"), node.ref("y"), node.ref("z")
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.edge(y), y.reach(z)).define(x.reach(z))
    assert reach_pairs(m, node) == [(1, 2)]
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
    raw = m.con._con
    raw.execute("CALL enable_logging('QueryLog')")
    assert reach_pairs(m, node) == [(1, 2), (1, 3), (2, 3)]
    raw.execute("CALL disable_logging()")
    ran = [text for (text,) in raw.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()]
    assert any("vesk_evaluate_datalog_rules" in text for text in ran)
    assert not any("vesk_clear_catalog" in text or "vesk_datalog_rule_probe" in text for text in ran)
