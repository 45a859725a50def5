"""What a rule records when it is made, the graph of its relations, and the checks run on the graph
before anything is evaluated: stratification and semiring inference."""
import sys

import pytest

from kelvo_duckdb import Integer, Model, String, not_, union
from kelvo_duckdb.compiler import datalog_compiler as dc
from kelvo_duckdb.compiler.datalog_rule import DatalogRule
from kelvo_duckdb.compiler.datalog_helpers import get_dest_table, get_relation_value_sum
from kelvo_duckdb.compiler.datalog_scc import compute_sccs
from kelvo_duckdb.std import aggregates as agg


@pytest.fixture
def people():
    m = Model("people")
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {Integer:age}")
    m.Property(f"{person} has {Integer:score}")
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {String:tag}")
    m.Relationship(f"{person} knows {person:knows}")
    yield m, person
    m.con.close()


def test_construction_refuses_set_operations_and_several_consequences(people):
    m, person = people
    p, q = person.ref("p"), person.ref("q")
    either = union(m.where(p.age > 1).select(p), m.where(p.age < 0).select(p))
    with pytest.raises(NotImplementedError) as raised:
        DatalogRule((p.age(1), p.score(2)), m.where(either))
    assert str(raised.value) == (
        "union()/intersect()/except_() as a .where() filter is not supported inside .define(); use separate "
        ".where(...).define(...) calls per branch instead, which correctly accumulate.")
    with pytest.raises(ValueError) as raised:
        m.where(p.knows(q)).define(p.age(1), p.score(2))
    assert str(raised.value).startswith("a single .where(...).define(...) call with 2+ independent consequences (not "
                                        "all merged into one entity creation) is not supported -- the extra")
    assert list(m.datalog_rules) == []
    creation = person.new(id=9)
    merged = DatalogRule((creation, creation.name("n"), creation.age(3)), m.where(p.age > 1))
    assert merged.head_properties == {person.properties["id"], person.properties["name"], person.properties["age"]}
    with pytest.raises(ValueError):
        DatalogRule((person.new(id=1).name("n"), p.age(1)), m.where(p.age > 1))


def test_a_rule_is_its_own_identity_and_holds_real_sets(people):
    m, person = people
    p = person.ref("p")
    a, b = (DatalogRule((p.age(1),), m.where(p.age > 1)) for _ in range(2))
    assert a != b and a == a and len({a, b}) == 2
    assert type(a.body_properties) is set and type(a.head_properties) is set
    assert a.head_aggregate is None and a.propagation_op is None
    assert not hasattr(a, "name")
    assert dc._describe_datalog_rule(a) == "Person.age"
    empty = DatalogRule((), m.where(p.age > 1))
    assert dc._describe_datalog_rule(empty) == object.__repr__(empty)


@pytest.mark.parametrize("make, aggregate, op", [
    (lambda p, q: p.score(agg.min(q.age + p.age)), "MIN", "+"),
    (lambda p, q: p.score(agg.sum(q.age).per(p)), "SUM", None),
    (lambda p, q: p.score(q.age * 2), None, None),
])
def test_head_aggregate_and_operator(people, make, aggregate, op):
    m, person = people
    p, q = person.ref("p"), person.ref("q")
    rule = DatalogRule((make(p, q),), m.where(p.knows(q)))
    assert (rule.head_aggregate, rule.propagation_op) == (aggregate, op)


def reads(people, *filters):
    m, person = people
    p = person.ref("p")
    rule = DatalogRule((p.name("n"),), m.where(*filters))
    return {(member.name, dep) for member, dep in rule.body_properties}


def test_dependency_types_of_reads(people):
    m, person = people
    p, x, y = person.ref("p"), person.ref("x"), person.ref("y")
    assert reads(people, p.age > 1) == {("age", "normal")}
    assert reads(people, not_(p.age > 1), p.age < 9) == {("age", "negated"), ("age", "normal")}
    assert reads(people, not_(agg.sum(p.age).per(p) > 1)) == {("age", "aggregate")}
    assert reads(people, not_(not_(p.score > 1))) == {("score", "negated")}

    def existence(test):
        return reads(people, p.name == "a", test(y).where(y.knows(x), y.age == x.score))

    # A read on the test's subject takes the test's polarity; one on another reference the outer one.
    assert existence(agg.not_exists) == {("name", "normal"), ("knows", "negated"), ("age", "negated"),
                                         ("score", "normal")}
    assert existence(agg.exists) == {("name", "normal"), ("knows", "normal"), ("age", "normal"), ("score", "normal")}
    assert reads(people, not_(agg.not_exists(y).where(y.knows(x), y.age == x.score))) == {
        ("knows", "normal"), ("age", "normal"), ("score", "negated")}


def test_a_head_call_clears_its_traversal_caches(people):
    m, person = people
    p, q = person.ref("p"), person.ref("q")
    call = p.knows(q)
    assert p._traversed_targets["knows"] is q
    m.where(p.age > 1, q.age > 1).define(call)
    assert p._traversed_targets.get("knows") is None
    assert getattr(call.prop_ref, "active_target", None) is None


def test_components_come_dependencies_first(people):
    m, person = people
    members = [m.Property(f"{person} has {Integer:v{i}}") for i in range(300)]
    p = person.ref("p")
    rules = [DatalogRule((getattr(p, f"v{i + 1}")(getattr(p, f"v{i}") + 1),), m.where(p.age > 0))
             for i in reversed(range(299))]
    sccs, defining, adj, negated, aggregated = compute_sccs(rules)
    chain = [c[0] for c in sccs if c[0] in set(members)]
    assert chain == members and all(len(c) == 1 for c in sccs)
    assert members[0] not in defining and defining[members[1]] == [rules[-1]]
    assert adj[members[0]] == {members[1]} and adj[members[-1]] == set()
    assert negated == set() and aggregated == set()
    assert compute_sccs([]) == ([], {}, {}, set(), set())


def test_mutual_recursion_is_one_component_between_its_reads_and_readers(people):
    m, person = people
    props = person.properties
    p, q = person.ref("p"), person.ref("q")
    rules = [DatalogRule((p.score(q.age),), m.where(p.knows(q), not_(q.name == "x"))),
             DatalogRule((p.age(agg.sum(q.score).per(p)),), m.where(p.knows(q))),
             DatalogRule((p.tag("seen"),), m.where(p.age > 3))]
    sccs, defining, adj, negated, aggregated = compute_sccs(rules)
    position = {id(member): i for i, c in enumerate(sccs) for member in c}
    together = sccs[position[id(props["age"])]]
    assert set(map(id, together)) == {id(props["age"]), id(props["score"])}
    assert position[id(props["knows"])] < position[id(props["age"])] < position[id(props["tag"])]
    assert position[id(props["name"])] < position[id(props["age"])]
    assert negated == {(props["name"], props["score"])}
    assert aggregated == {(props["score"], props["age"])}


def stratification_error(m):
    with pytest.raises(ValueError) as raised:
        dc.infer_semirings_and_verify_stratification(m)
    return str(raised.value)


def test_stratification_messages(people):
    m, person = people
    p, q = person.ref("p"), person.ref("q")
    m.where(p.knows(q)).define(p.score(agg.min(q.score + 1)))
    m.where(p.knows(q)).define(p.score(agg.sum(q.score + 1)))
    message = stratification_error(m)
    prefix = "Multiple conflicting aggregate/propagation operations detected for recursive property 'score': {"
    assert message.startswith(prefix) and message.count("('MIN', '+')") == message.count("('SUM', '+')") == 1

    del m.datalog_rules[:]
    m.where(p.knows(q)).define(p.score(agg.max(q.score)))
    assert stratification_error(m) == ("Non-stratifiable Datalog program detected: aggregation inside recursion "
                                       "cycle involving property/relationship 'score'")
    person.ref("r").score.semiring = dc.TROPICAL  # a declared semiring covers it
    dc.infer_semirings_and_verify_stratification(m)

    del m.datalog_rules[:]
    # Rules the engine would refuse at define (an aggregate filter, text into a number): only their
    # dependencies matter here.
    m.datalog_rules.append(DatalogRule((p.name(p.age),), m.where(agg.sum(p.age).per(p) > 0)))
    m.datalog_rules.append(DatalogRule((p.age(p.score),), m.where(p.name != "")))
    m.datalog_rules.append(DatalogRule((p.score(p.name),), m.where(p.knows(q))))
    assert stratification_error(m) == ("Non-stratifiable Datalog program detected: aggregation inside recursion "
                                       "cycle involving property/relationship 'age' and 'name'")


def test_an_inferred_semiring_goes_with_its_recursion_and_a_declared_one_stays(people):
    m, person = people
    p, q = person.ref("p"), person.ref("q")
    score, age = person.properties["score"], person.properties["age"]
    m.where(p.age > 0).define(p.score(0))
    step = DatalogRule((p.score(agg.min(q.score + p.age)),), m.where(p.knows(q)))
    m.datalog_rules.append(step)
    person.ref("r").age.semiring = dc.VITERBI
    dc.infer_semirings_and_verify_stratification(m)
    assert score.semiring is dc.TROPICAL
    m.datalog_rules.remove(step)
    m.where(p.knows(q)).define(p.age(q.age))
    dc.infer_semirings_and_verify_stratification(m)
    assert not hasattr(score, "semiring") and age.semiring is dc.VITERBI


@pytest.mark.parametrize("where", ["body", "head"])
def test_a_tree_deeper_than_the_recursion_limit_raises_recursion_error(people, where):
    m, person = people
    p = person.ref("p")
    deep = p.age
    for _ in range(sys.getrecursionlimit() + 100):
        deep = deep + 1
    head, body = (p.score(1), deep > 0) if where == "body" else (p.score(deep), p.age > 0)
    with pytest.raises(RecursionError, match="while reading what a rule reads"):
        m.where(body).define(head)
    assert list(m.datalog_rules) == []
    m.where(p.age > 0).define(p.score(p.age + 1))  # the model goes on
    assert len(m.datalog_rules) == 1


def test_the_table_a_member_is_stored_in_and_its_sum():
    m = Model("stores")
    town = m.Concept("Town", identify_by={"id": Integer})
    m.Property(f"{town} has {Integer:size}")
    m.Relationship(f"{town} links to {town:near}")
    road = m.Concept("Road", identify_by={"rid": Integer})
    m.Property(f"{road} from {town:frm}")
    m.Property(f"{road} has {Integer:w}")
    m.Property(f"{road} has {String:label}")
    m.flush_and_evaluate()
    tables = {name: get_dest_table(m, c.properties[name])
              for c, name in [(town, "size"), (town, "near"), (road, "frm"), (road, "w")]}
    # A link kept as a column of the declaring concept is stored in that concept's table.
    assert tables == {"size": "town", "near": "rel_town_near_town", "frm": "road", "w": "road"}
    m.con.execute("INSERT INTO road (rid, w, label) VALUES (1, 2, 'x'), (2, NULL, 'y'), (3, 4, 'z')")
    # A column of text, like a missing one, sums to nothing.
    assert [get_relation_value_sum(m, road.properties[n]) for n in ("w", "label")] == [6.0, 0.0]
    m.con.close()


BOUND = {
    "literal on either side": (lambda m, X, x, y: m.where(x.id == 5, 6 == x.id), {"X": [5, 6]}),
    "conjunctions at any depth": (lambda m, X, x, y: m.where((x.id == 1) & ((y.id == "a") & (x.id == 2))),
                                  {"X": [1, 2], "Y": ["a"]}),
    "numbers equal as numbers": (lambda m, X, x, y: m.where(x.id == 1, x.id == 1.0, x.id == True, x.id == "1"),
                                 {"X": [1, "1"]}),
    "the concept itself": (lambda m, X, x, y: m.where(X.id == 4), {"X": [4]}),
    "a disjunction": (lambda m, X, x, y: m.where((x.id == 1) | (x.id == 2)), {}),
    "a negation": (lambda m, X, x, y: m.where(not_(x.id == 1)), {}),
    "other operators": (lambda m, X, x, y: m.where(x.id != 1, x.id > 2), {}),
    "no literal": (lambda m, X, x, y: m.where(x.id == y.id, x.id == x.code + 1, x.id == None), {}),
    "another member": (lambda m, X, x, y: m.where(x.code == 3), {}),
    "a set operation": (lambda m, X, x, y: union(m.where(x.id == 1).select(x), m.where(x.id == 2).select(x)), {}),
}


@pytest.mark.parametrize("case", sorted(BOUND))
def test_bound_constants(case):
    m = Model("bound")
    X = m.Concept("X", identify_by={"id": Integer})
    Y = m.Concept("Y", identify_by={"id": String})
    m.Property(f"{X} has {Integer:code}")
    make, expected = BOUND[case]
    found = dc._detect_bound_constants(make(m, X, X.ref("x"), Y.ref("y")))
    # The first of numerically equal values stays, keeping its type.
    typed = {k: {(type(v), v) for v in vs} for k, vs in found.items()}
    assert typed == {k: {(type(v), v) for v in vs} for k, vs in expected.items()}
    assert list(found) == list(expected)
    assert dc._detect_bound_constants(None) == {}
    m.con.close()
