"""Registering rule texts with the engine: what the two listings show, the dependency rows, and the
rules refused at registration, each alone, naming the rule and the construct."""
import duckdb
import pytest

from datalog_texts import (TROPICAL, agg, col, entity, eq, evaluate, link, num, op, query, register, rule, semiring,
                           src, text)

TABLES = """
CREATE TABLE person (id BIGINT PRIMARY KEY, name VARCHAR, age INTEGER);
CREATE TABLE adult (id BIGINT PRIMARY KEY, name VARCHAR);
CREATE TABLE knows (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id));
CREATE TABLE tags (source_id BIGINT, tag VARCHAR, PRIMARY KEY (source_id, tag));
"""
CATALOG = """
SELECT vesk_register_concept(a, a, 'id', '') FROM (VALUES ('person'), ('adult')) t(a);
SELECT vesk_register_property(a, b, b) FROM (VALUES ('person', 'id'), ('person', 'name'), ('person', 'age'),
  ('adult', 'id'), ('adult', 'name')) t(a, b);
SELECT vesk_register_relationship(a, b, c, d) FROM (VALUES ('person', 'knows', 'person', 'JT:knows:source_id:target_id'),
  ('person', 'tags', '', 'JV:tags:source_id:tag')) t(a, b, c, d);
"""

P = src("p", "person")
PQ = P + src("q", "person")
AGE = rule("age", eq(col("age", "p"), num(1)), query(eq(col("name", "p"), text("Ann")), P))
FRIEND = rule("friend", link("knows", "p", "q"), query(link("knows", "q", "p"), PQ))


@pytest.fixture
def con(engine_con):
    engine_con.execute(TABLES)
    engine_con.execute(CATALOG)
    return engine_con


def listed(con):
    return con.execute("SELECT rule_name, rule_text FROM vesk_datalog_rules()").fetchall()


def test_rules_are_listed_in_registration_order_exactly_as_received(con):
    plain = AGE.replace("%3D", "=")
    register(con, plain, FRIEND)
    renamed = FRIEND.replace("[14,knows,q", "[14,knows,p").replace("[5,,p]]", "[5,,q]]", 1)
    register(con, renamed)
    assert listed(con) == [("age", plain), ("friend", renamed)]
    con.execute("SELECT vesk_clear_catalog()")
    assert listed(con) == []


def test_without_rules_a_run_has_no_statements(con):
    assert con.execute("SELECT vesk_evaluate_datalog_rules()").fetchone()[0] == []
    register(con, rule("nothing", "", query()))
    assert con.execute("SELECT vesk_evaluate_datalog_rules()").fetchone()[0] == []


def test_a_batch_registers_every_row_or_none(con):
    con.execute("SELECT vesk_register_datalog_rule(n, t) FROM (VALUES ('age', ?), ('friend', ?)) v(n, t)",
                [AGE, FRIEND])
    assert [n for n, _ in listed(con)] == ["age", "friend"]
    con.execute("SELECT vesk_clear_catalog()")
    con.execute(CATALOG)
    with pytest.raises(duckdb.Error, match="rule 'bad'"):
        con.execute("SELECT vesk_register_datalog_rule(n, t) FROM (VALUES ('age', ?), ('bad', '[22,bad,,]')) v(n, t)",
                    [AGE])
    assert listed(con) == []


@pytest.mark.parametrize("args, missing", [(("NULL", "'[22,x,,]'"), "name"), (("'x'", "NULL"), "text")])
def test_null_arguments_are_refused_naming_which(con, args, missing):
    with pytest.raises(duckdb.Error, match=f"vesk_register_datalog_rule: the rule {missing} is NULL"):
        con.execute(f"SELECT vesk_register_datalog_rule({args[0]}, {args[1]})")


DEPENDENCIES = {
    "member-value": (AGE, [("person.age", "person.id"), ("person.age", "person.name")]),
    "link": (FRIEND, [("person.knows", "person.id"), ("person.knows", "person.knows")]),
    "entity-from-a-navigation": (
        rule("named", entity("adult", id=col("id", "q"), name=col("name", "q")),
             query("", P + "[0,q,person[1,knows,p]]")),
        [(w, r) for w in ("adult.id", "adult.name") for r in ("person.id", "person.knows", "person.name")]),
    "a-fact-that-reads-nothing": (
        rule("zed", entity("adult", id=num(9), name=text("Zed")), query()),
        [("adult.id", None), ("adult.name", None)]),
    "a-value-bridge": (
        rule("tagged", eq(col("tags", "p"), text("old")), query(op(">", col("age", "p"), num(60)), P)),
        [("person.tags", "person.age"), ("person.tags", "person.id")]),
}


@pytest.mark.parametrize("case", sorted(DEPENDENCIES))
def test_dependency_rows(con, case):
    t, expected = DEPENDENCIES[case]
    register(con, t)
    got = con.execute("SELECT writes, reads FROM vesk_datalog_dependencies()").fetchall()
    assert sorted(got, key=repr) == sorted(expected, key=repr)


BODY = query(eq(col("name", "p"), text("Ann")), P)
REFUSED = {
    "malformed": ("[22,x,,[9,", "rule 'x': vesk compile error: unexpected end"),
    "another-name": (rule("y", "", BODY), "rule 'x': the rule text names the rule 'y'"),
    "no-body": (rule("x", eq(col("age", "p"), num(1)), ""), "the last child must be the body QUERY"),
    "unbound-head-alias": (rule("x", eq(col("age", "z"), num(1)), BODY),
                           "head 1 names 'z', which the body does not bind to an entity"),
    "computed-member": (rule("x", eq("[6,upper,,[1,name,p]]", num(1)), BODY), "head 1 is on a computed member"),
    "bridge-alias": (rule("x", eq(col("since", "jt_p\x01knows\x01q"), num(1)), BODY),
                     "head 1 is on a link's bridge alias"),
    "unknown-member": (rule("x", eq(col("shoe", "p"), num(1)), BODY),
                       "head 1 writes 'shoe', which concept 'person' does not have"),
    "link-to-values": (rule("x", link("tags", "p", "p"), BODY), "head 1 links 'tags', which links to values"),
    "parameter-marker": (rule("x", eq(col("age", "p"), "[5,,%27__VESK_PARAM_a__%27]"), BODY),
                         "holds a parameter marker"),
    "query-head": (rule("x", BODY, BODY), "head 1 is a query, which states no fact"),
    "set-operation-head": (rule("x", "[17,,UNION," + BODY + BODY + "]", BODY), "head 1 is a query"),
    "unknown-leaf": (rule("x", num(1), BODY), "head 1 is a CONSTANT node, which states no fact"),
    "entity-without-its-key": (rule("x", entity("adult", name=col("name", "p")), BODY),
                               "creates 'adult' without its key column 'id'"),
    "unbound-value-variable": (rule("x", eq(col("age", "p"), "[0,v,Primitive]"), BODY),
                               "has a body that does not compile: .*value variable 'v'"),
    "zero-literal-that-is-sql": (rule("x", eq(col("age", "p"), num(1)), BODY,
                                      semiring("tropical", "MIN", "+", "0) OR (1")),
                                 "zero literal '0\\) OR \\(1' is not a number"),
    "semiring-that-does-not-add": (rule("x", eq(col("age", "p"), num(1)), BODY, semiring("odd", "AVG", "+", "0")),
                                   "semiring 'odd' adds with 'AVG'"),
    "annotation-before-the-body": (rule("x", eq(col("age", "p"), num(1)), TROPICAL + BODY),
                                   "head 2 is a RULE_SEMIRING node"),
    "nested-aggregate": (rule("x", eq(col("age", "p"), agg("sum", agg("sum", col("age", "q")))),
                              query(link("knows", "p", "q"), PQ)),
                         "head 1 nests aggregate 'sum' inside aggregate 'sum'"),
    "nested-aggregate-under-an-operator": (
        rule("x", eq(col("age", "p"), agg("max", op("+", num(1), agg("count", col("age", "q"))))),
             query(link("knows", "p", "q"), PQ)), "head 1 nests aggregate 'count' inside aggregate 'max'"),
    "head-value-of-no-source": (rule("x", eq(col("age", "p"), col("age", "z")), BODY),
                                "head 1 reads 'age' of 'z', which names no source of the rule"),
    "filter-of-no-source": (rule("x", eq(col("age", "p"), num(1)), query(eq(col("name", "z"), text("Ann")), P)),
                            "body reads 'name' of 'z', which names no source"),
    "link-from-no-source": (rule("x", eq(col("age", "p"), num(1)), query(link("knows", "z", "p"), P)),
                            "body follows 'knows' from 'z', which names no source"),
    "link-value-of-no-source": (rule("x", eq(col("age", "p"), col("since", "jt_p\x01knows\x01z")), BODY),
                                "head 1 reads the link 'knows' from 'z', which names no source"),
    "embedded-query-reading-the-outer-source": (
        rule("x", eq(col("age", "p"), query(op(">", col("age", "r"), col("age", "p")), src("r", "person"),
                                            projections=agg("count", col("age", "r")))), BODY),
        "head 1 reads 'age' of 'p', which names no source"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_rules_refused_at_registration(con, case):
    t, message = REFUSED[case]
    register(con, AGE)
    with pytest.raises(duckdb.Error, match=message):
        con.execute("SELECT vesk_register_datalog_rule('x', ?)", [t])
    assert listed(con) == [("age", AGE)]


def test_aggregates_apart_and_aliases_in_scope_register(con):
    # An aggregate beside another, inside an embedded query, and the outer source read from it.
    texts = [rule("beside", eq(col("age", "p"), op("+", agg("max", col("age", "q")), agg("count", col("age", "q")))),
                  query(link("knows", "p", "q"), PQ)),
             rule("embedded", eq(col("age", "p"), op("+", col("age", "p"), query(
                 op(">", col("age", "r"), num(18)), src("r", "person"), projections=agg("count", col("age", "r"))))),
                  BODY)]
    register(con, *texts)
    assert [n for n, _ in listed(con)] == ["beside", "embedded"]


THREE_ROLES = """
CREATE TABLE assigned (source_id BIGINT, field_1 VARCHAR, target_id BIGINT);
SELECT vesk_register_relationship('person', 'assigned', 'person', 'JT:assigned:source_id:target_id');
"""
# What only binding against the database shows; the message names the construct.
UNBOUND = {
    "boolean-plus-number": (eq(col("age", "p"), op("+", num("True"), col("age", "p"))), P,
                            r"'\+\(BOOLEAN, INTEGER\)'"),
    "abs-of-text": (eq(col("age", "p"), "[6,abs,,[1,name,p]]"), P, r"'abs\(VARCHAR\)'"),
    "sum-of-text": (eq(col("age", "p"), agg("sum", col("name", "q"))), PQ, r"'sum\(VARCHAR\)'"),
    "text-against-a-number": (eq(col("age", "p"), num(1)), P, "Cannot compare values of type VARCHAR and type"),
    "link-with-two-targets-on-a-two-role-bridge": (link("knows", "p", "q").replace("[5,,q]", "[5,,q][5,,q]"), PQ,
                                                    'does not have a column named "field_1"'),
    "text-into-a-number": (eq(col("age", "p"), col("name", "p")), P,
                           r"writes a text value \(VARCHAR\) into person\.age, whose column is INTEGER"),
}


@pytest.mark.parametrize("case", sorted(UNBOUND))
def test_what_does_not_bind_is_refused_alone_and_the_others_evaluate(con, case):
    head, sources, message = UNBOUND[case]
    filters = op(">", col("name", "p"), num(3)) if case == "text-against-a-number" else ""
    con.execute("INSERT INTO person VALUES (1, 'Ann', 40), (2, 'Bob', 30)")
    con.execute("INSERT INTO knows VALUES (1, 2)")
    register(con, AGE, FRIEND)
    bad = rule("bad", head, query(filters + (link("knows", "p", "q") if sources == PQ else ""), sources))
    with pytest.raises(duckdb.Error, match=message):
        register(con, bad)
    assert [n for n, _ in listed(con)] == ["age", "friend"]
    evaluate(con)
    assert con.execute("SELECT * FROM knows ORDER BY ALL").fetchall() == [(1, 2), (2, 1)]


TWO_TARGETS = link("knows", "p", "q").replace("[5,,q]", "[5,,q][5,,q]")
MIDDLES = {
    "read": (rule("middle", link("knows", "p", "q"), query(TWO_TARGETS, PQ)), "reads person.knows with"),
    "written": (rule("middle", TWO_TARGETS, query(link("knows", "q", "p"), PQ)), "gives person.knows"),
}


@pytest.mark.parametrize("case", sorted(MIDDLES))
def test_a_middle_participant_on_a_two_role_bridge_is_refused_by_name_before_anything_runs(con, case):
    # Registered without the library's probe, which would have refused it: the evaluation's first
    # check finds the bridge has no middle column, and the open transaction stays usable.
    t, how = MIDDLES[case]
    con.execute("INSERT INTO person VALUES (1, 'Ann', 40), (2, 'Bob', 30)")
    con.execute("INSERT INTO knows VALUES (1, 2)")
    register(con, AGE, t, probed=False)
    con.execute("BEGIN")
    with pytest.raises(duckdb.InvalidInputException, match=(
            f"^vesk: datalog rule 'middle' {how} a middle participant, which its bridge knows does not hold "
            r"\(it has no column field_1\): only a relationship of three roles links a source to a middle and a "
            "target$")):
        evaluate(con, transaction=False)
    assert con.execute("SELECT age FROM person ORDER BY id").fetchall() == [(40,), (30,)]
    con.execute("COMMIT")
    con.execute(THREE_ROLES)
    con.execute("INSERT INTO assigned VALUES (1, '2', 2)")
    register(con, rule("middle", link("knows", "p", "q"),
                       query(link("assigned", "p", "q").replace("[5,,q]", "[5,,q][5,,q]"), PQ)), probed=False)
    evaluate(con)
    assert con.execute("SELECT * FROM knows ORDER BY ALL").fetchall() == [(1, 2)]
    assert con.execute("SELECT age FROM person ORDER BY id").fetchall() == [(1,), (30,)]


def test_a_middle_participant_binds_on_a_three_role_bridge(con):
    con.execute(THREE_ROLES)
    register(con, rule("trio", link("assigned", "p", "q").replace("[5,,q]", "[5,,q][5,,q]"),
                       query(link("knows", "p", "q"), PQ)))
    assert [n for n, _ in listed(con)] == ["trio"]
