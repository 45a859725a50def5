"""Rules registered as texts on a small catalog and evaluated by running the statements the engine
returns: their rows against hand-written SQL, the rebuild of each kind of relation from what the
engine owns, conflicts, refusals that only the whole program shows, and transactions."""
import re

import duckdb
import pytest

from datalog_texts import (COUNTING, REAL, TROPICAL, agg, col, entity, eq, evaluate, link, link_value, negation, num, op,
                           query, register, rule, src, statements, text)

PEOPLE = """
CREATE TABLE person (id BIGINT PRIMARY KEY, name VARCHAR, age INTEGER, tier VARCHAR, friends BIGINT);
INSERT INTO person VALUES (1, 'Ann', 45, 'basic', NULL), (2, 'Bob', 17, NULL, NULL), (3, 'Cid', 30, NULL, NULL),
  (4, 'Dee', 61, 'staff', NULL);
CREATE TABLE adult (id BIGINT PRIMARY KEY, name VARCHAR);
CREATE TABLE knows (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id));
INSERT INTO knows VALUES (1, 2), (2, 3), (3, 1), (3, 4);
CREATE TABLE reaches (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id));
CREATE TABLE road (source_id BIGINT, target_id BIGINT, km DOUBLE, PRIMARY KEY (source_id, target_id));
INSERT INTO road VALUES (1, 2, 4.0), (2, 3, 1.5), (1, 3, 7.0), (3, 4, 2.0), (4, 1, 1.0);
CREATE TABLE shortcut (source_id BIGINT, target_id BIGINT, km DOUBLE, PRIMARY KEY (source_id, target_id));
CREATE TABLE town (id BIGINT PRIMARY KEY, dist DOUBLE);
INSERT INTO town SELECT * FROM (VALUES (1, NULL), (2, NULL), (3, NULL), (4, NULL), (5, NULL));
"""
CATALOG = """
SELECT vesk_register_concept(a, b, 'id', '') FROM (VALUES ('Person', 'person'), ('Adult', 'adult'),
  ('Town', 'town')) t(a, b);
SELECT vesk_register_property(a, b, b) FROM (VALUES ('Person', 'id'), ('Person', 'name'), ('Person', 'age'),
  ('Person', 'tier'), ('Person', 'friends'), ('Adult', 'id'), ('Adult', 'name'), ('Town', 'id'),
  ('Town', 'dist')) t(a, b);
SELECT vesk_register_relationship(a, b, c, d) FROM (VALUES
  ('Person', 'knows', 'Person', 'JT:knows:source_id:target_id'),
  ('Person', 'reaches', 'Person', 'JT:reaches:source_id:target_id'),
  ('Town', 'road', 'Town', 'JT:road:source_id:target_id#km'),
  ('Town', 'shortcut', 'Town', 'JT:shortcut:source_id:target_id#km')) t(a, b, c, d);
"""

P = src("p", "Person")
T = src("a", "Town") + src("b", "Town")
PQ = P + src("q", "Person")
PQR = PQ + src("r", "Person")

LOOKUP_FACT = rule("ann_age", eq(col("age", "p"), num(46)), query(eq(col("name", "p"), text("Ann")), P))
ADULTS = rule("adults", entity("Adult", id=col("id", "p"), name=col("name", "p")),
              query(op(">=", col("age", "p"), num(18)), P))
REACH_BASE = rule("reach_base", link("reaches", "p", "q"), query(link("knows", "p", "q"), PQ))
REACH_STEP = rule("reach_step", link("reaches", "p", "r"),
                  query(link("reaches", "p", "q") + link("knows", "q", "r"), PQR))
DIST_START = rule("dist_start", eq(col("dist", "a"), num("0.0")), query(eq(col("id", "a"), num(1)), src("a", "Town")),
                  TROPICAL)
DIST_STEP = rule("dist_step", eq(col("dist", "b"), agg("min", op("+", col("dist", "a"), link_value("road", "a", "b",
                                                                                                   "km")))),
                 query(link("road", "a", "b"), T), TROPICAL)
GOLD = rule("gold", eq(col("tier", "p"), text("gold")), query(op(">", col("age", "p"), num(40)), P))
ZED = rule("zed", entity("Adult", id=num(9), name=text("Zed")), query())
# A valued link whose value is an aggregate: one row per pair of ends. "==" is "=".
SHORTCUT = rule("shortcut", "[27,shortcut,a,[5,,c]" + agg("min", op("+", link_value("road", "a", "b", "km"),
                                                                      link_value("road", "b", "c", "km"))) + "]",
                query(link("road", "a", "b") + link("road", "b", "c") + op("==", col("id", "a"), col("id", "a")),
                      T + src("c", "Town")))


@pytest.fixture
def con(engine_con):
    engine_con.execute(PEOPLE)
    engine_con.execute(CATALOG)
    return engine_con


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


HAND_WRITTEN = {
    "fact-with-look-up": ([LOOKUP_FACT], "SELECT id, age FROM person",
                          "SELECT id, CASE WHEN name = 'Ann' THEN 46 ELSE age END FROM person"),
    "entity-fact": ([ADULTS], "SELECT id, name FROM adult", "SELECT id, name FROM person WHERE age >= 18"),
    "fact-without-sources": ([ZED], "SELECT * FROM adult", "SELECT 9, 'Zed'"),
    "valued-link": ([SHORTCUT], "SELECT * FROM shortcut",
                    "SELECT a.source_id, b.target_id, min(a.km + b.km) FROM road a JOIN road b "
                    "ON b.source_id = a.target_id GROUP BY ALL"),
    "transitive-closure": ([REACH_BASE, REACH_STEP], "SELECT * FROM reaches",
                           "WITH RECURSIVE r(s, t) AS (SELECT * FROM knows UNION SELECT r.s, k.target_id FROM r "
                           "JOIN knows k ON k.source_id = r.t) SELECT * FROM r"),
    "tropical-distance": ([DIST_START, DIST_STEP], "SELECT id, dist FROM town WHERE dist IS NOT NULL",
                          "WITH RECURSIVE d(id, dist) USING KEY (id) AS (SELECT 1, 0.0::DOUBLE UNION "
                          "SELECT r.target_id, min(d.dist + r.km) FROM d JOIN road r ON r.source_id = d.id "
                          "LEFT JOIN recurring.d o ON o.id = r.target_id GROUP BY r.target_id "
                          "HAVING min(d.dist + r.km) < coalesce(any_value(o.dist), 'Infinity'::DOUBLE)) "
                          "SELECT * FROM d"),
}


@pytest.mark.parametrize("case", sorted(HAND_WRITTEN))
def test_rules_give_the_rows_of_hand_written_sql(con, case):
    texts, read, hand = HAND_WRITTEN[case]
    expected = rows(con, hand)
    register(con, *texts)
    evaluate(con)
    assert rows(con, read) == expected
    listed = con.execute("SELECT rule_name, rule_text FROM vesk_datalog_rules()").fetchall()
    assert [t for _, t in listed] == texts
    assert con.execute("SELECT count(DISTINCT rule_name) FROM vesk_datalog_dependencies()").fetchone()[0] == len(texts)


def test_a_second_run_without_changes_changes_nothing(con):
    register(con, REACH_BASE, REACH_STEP, GOLD, ADULTS)
    evaluate(con)
    tables = ["reaches", "person", "adult", '"__vesk_derived__T:reaches"', '"__vesk_derived__C:person.tier"']
    before = {t: rows(con, f"SELECT * FROM {t}") for t in tables}
    evaluate(con)
    assert {t: rows(con, f"SELECT * FROM {t}") for t in tables} == before


# Each case: rules, SQL before the first run, the change between the runs, and the check after the
# second run (its rows, then what they must be).
REBUILD = {
    "stored-rows-survive": (
        [REACH_BASE], "INSERT INTO reaches VALUES (1, 2), (4, 4)", "DELETE FROM knows WHERE source_id = 1",
        "SELECT * FROM reaches", [(1, 2), (2, 3), (3, 1), (3, 4), (4, 4)]),
    "a-derivation-gone-with-its-data": (
        [REACH_BASE, REACH_STEP], "", "DELETE FROM knows WHERE source_id = 3",
        "SELECT * FROM reaches", [(1, 2), (1, 3), (2, 3)]),
    "a-cell-gets-its-prior-value-back": (
        [GOLD], "", "UPDATE person SET age = 39 WHERE id = 1",
        "SELECT id, tier FROM person", [(1, "basic"), (2, None), (3, None), (4, "gold")]),
    "a-stored-value-the-rule-agrees-with-stays-unowned": (
        [GOLD], "UPDATE person SET tier = 'gold' WHERE id = 4", "UPDATE person SET age = 20 WHERE id = 4",
        "SELECT id, tier FROM person", [(1, "gold"), (2, None), (3, None), (4, "gold")]),
    "an-entity-creation-skips-a-stored-identity": (
        [ADULTS], "INSERT INTO adult VALUES (1, 'Stored')", "UPDATE person SET age = 12 WHERE id IN (1, 3)",
        "SELECT * FROM adult", [(1, "Stored"), (4, "Dee")]),
    "owned-entities-take-new-values": (
        [ADULTS], "", "UPDATE person SET name = 'Cyd' WHERE id = 3",
        "SELECT * FROM adult", [(1, "Ann"), (3, "Cyd"), (4, "Dee")]),
}


@pytest.mark.parametrize("listed", [False, True], ids=["any-state", "listed"])
@pytest.mark.parametrize("case", sorted(REBUILD))
def test_rebuild_from_what_the_engine_owns(con, case, listed):
    texts, before, change, read, expected = REBUILD[case]
    if before:
        con.execute(before)
    register(con, *texts)
    evaluate(con, listed=listed)
    con.execute(change)
    evaluate(con, listed=listed)
    assert rows(con, read) == sorted(expected, key=repr)


OWNED = ['"__vesk_derived__T:reaches"', '"__vesk_derived__C:person.tier"', '"__vesk_derived__E:Adult"']


def test_a_first_run_told_no_provenance_table_exists_owns_what_any_run_owns(con):
    register(con, REACH_BASE, REACH_STEP, GOLD, ADULTS)
    con.execute("UPDATE person SET tier = 'gold' WHERE id = 4")  # agreed with: stays unowned
    evaluate(con)
    tables = ["reaches", "person", "adult"] + OWNED
    by_any = {t: rows(con, f"SELECT * FROM {t}") for t in tables}
    for t in OWNED:
        con.execute(f"DROP TABLE {t}")
    con.execute("DELETE FROM reaches")
    con.execute("DELETE FROM adult")
    con.execute("UPDATE person SET tier = CASE id WHEN 1 THEN 'basic' WHEN 4 THEN 'gold' END")
    first = statements(con, listed=True)
    # Nothing is owned yet: no owned row to delete, no cell to give back.
    assert not [sql for sql, _ in first if sql.startswith("DELETE") or "IF NOT EXISTS" in sql]
    evaluate(con, listed=True)
    assert {t: rows(con, f"SELECT * FROM {t}") for t in tables} == by_any
    # Once one table exists, the run is one for any state.
    assert statements(con, listed=True) == statements(con)


def test_a_first_run_given_a_wrong_listing_fails_rather_than_owning_nothing(con):
    register(con, REACH_BASE, GOLD)
    evaluate(con)
    owned = rows(con, 'SELECT * FROM "__vesk_derived__T:reaches"')
    con.execute("BEGIN")
    with pytest.raises(duckdb.CatalogException, match="already exists"):
        for sql, _ in [(item["statement"], item["kind"]) for item in
                       con.execute("SELECT vesk_evaluate_datalog_rules([])").fetchone()[0]]:
            con.execute(sql)
    con.execute("ROLLBACK")
    assert rows(con, 'SELECT * FROM "__vesk_derived__T:reaches"') == owned


def test_a_relation_no_registered_rule_writes_keeps_its_derived_rows(con):
    register(con, REACH_BASE, GOLD)
    evaluate(con)
    derived = rows(con, "SELECT * FROM reaches")
    con.execute("SELECT vesk_clear_catalog()")
    assert con.execute("SELECT count(*) FROM vesk_datalog_rules()").fetchone()[0] == 0
    # The provenance lives in the database and outlasts the catalog.
    assert rows(con, 'SELECT * FROM "__vesk_derived__T:reaches"') == derived
    con.execute(CATALOG)
    con.execute("DELETE FROM knows")
    register(con, GOLD)
    evaluate(con)
    assert rows(con, "SELECT * FROM reaches") == derived


def test_two_subtypes_writing_one_bridge_of_their_supertype_unite(engine_con):
    engine_con.execute("""
    CREATE TABLE worker (id BIGINT PRIMARY KEY, name VARCHAR);
    CREATE TABLE employee (id BIGINT PRIMARY KEY, name VARCHAR, grade INTEGER);
    CREATE TABLE contractor (id BIGINT PRIMARY KEY, name VARCHAR, agency VARCHAR);
    INSERT INTO employee VALUES (1, 'Eva', 3), (2, 'Eli', 1);
    INSERT INTO contractor VALUES (1, 'Cas', 'Acme'), (2, 'Cy', 'Bolt');
    CREATE TABLE marks (source_id BIGINT, label VARCHAR, PRIMARY KEY (source_id, label));
    SELECT vesk_register_concept(a, b, 'id', c) FROM (VALUES ('Worker', 'worker', ''),
      ('Employee', 'employee', 'Worker'), ('Contractor', 'contractor', 'Worker')) t(a, b, c);
    SELECT vesk_register_property(a, b, b) FROM (VALUES ('Worker', 'id'), ('Worker', 'name'), ('Employee', 'id'),
      ('Employee', 'name'), ('Employee', 'grade'), ('Contractor', 'id'), ('Contractor', 'name'),
      ('Contractor', 'agency')) t(a, b);
    SELECT vesk_register_relationship('Worker', 'mark', '', 'JV:marks:source_id:label');
    """)
    # Each subtype reaches the supertype's one value bridge: its two writers are one relation.
    senior = rule("senior", eq(col("mark", "e"), text("senior")),
                  query(op(">", col("grade", "e"), num(2)), src("e", "Employee")))
    agency = rule("agency", eq(col("mark", "c"), col("agency", "c")), query("", src("c", "Contractor")))
    register(engine_con, senior, agency)
    evaluate(engine_con)
    assert rows(engine_con, "SELECT * FROM marks") == [(1, "Acme"), (1, "senior"), (2, "Bolt")]
    engine_con.execute("UPDATE employee SET grade = 1")
    evaluate(engine_con)
    assert rows(engine_con, "SELECT * FROM marks") == [(1, "Acme"), (2, "Bolt")]


def test_a_variable_over_a_hierarchy_writes_each_entity_in_its_own_table(engine_con):
    engine_con.execute("""
    CREATE TABLE worker (id BIGINT PRIMARY KEY, senior BOOLEAN);
    CREATE TABLE employee (id BIGINT PRIMARY KEY, senior BOOLEAN);
    CREATE TABLE contractor (id BIGINT PRIMARY KEY, senior BOOLEAN);
    INSERT INTO worker VALUES (1, NULL), (3, NULL);
    INSERT INTO employee VALUES (1, NULL), (2, NULL);
    INSERT INTO contractor VALUES (2, NULL), (3, false);
    SELECT vesk_register_concept(a, lower(a), 'id', b) FROM (VALUES ('Worker', ''), ('Employee', 'Worker'),
      ('Contractor', 'Worker')) t(a, b);
    SELECT vesk_register_property(a, b, b) FROM (VALUES ('Worker', 'id'), ('Worker', 'senior'), ('Employee', 'id'),
      ('Employee', 'senior'), ('Contractor', 'id'), ('Contractor', 'senior')) t(a, b);
    """)
    register(engine_con, rule("senior", eq(col("senior", "w"), num("True")),
                              query(op(">", col("id", "w"), num(1)), src("w", "Worker"))))
    evaluate(engine_con)
    assert [rows(engine_con, f"SELECT * FROM {t}") for t in ("worker", "employee", "contractor")] == [
        [(1, None), (3, True)], [(1, None), (2, True)], [(2, True), (3, True)]]
    # Each table's cells no longer derived get their own prior values back.
    register(engine_con, rule("senior", eq(col("senior", "w"), num("True")),
                              query(op(">", col("id", "w"), num(2)), src("w", "Worker"))))
    evaluate(engine_con)
    assert [rows(engine_con, f"SELECT * FROM {t}") for t in ("worker", "employee", "contractor")] == [
        [(1, None), (3, True)], [(1, None), (2, None)], [(2, None), (3, True)]]


def test_an_aggregate_head_groups_bindings_per_head_entity(con):
    fan = rule("fan", eq(col("friends", "p"), agg("count", src("q", "Person"))), query(link("knows", "p", "q"), PQ))
    register(con, fan)
    evaluate(con)
    assert rows(con, "SELECT id, friends FROM person") == [(1, 1), (2, 1), (3, 2), (4, None)]


CONFLICTS = {
    # Two rules each giving the member its own maximum: the maxima combine.
    "shared-aggregate": ([rule("m1", eq(col("age", "p"), agg("max", col("id", "q"))), query(link("knows", "p", "q"), PQ)),
                          rule("m2", eq(col("age", "p"), agg("max", op("*", col("id", "q"), num(10)))),
                               query(link("knows", "q", "p"), PQ))],
                         [(1, 30), (2, 10), (3, 20), (4, 30)]),
    # A semiring left on a member no recursion reads: the head's own sum, then MIN across rules.
    "semiring-outside-recursion": ([rule("s1", eq(col("age", "p"), agg("sum", col("id", "q"))),
                                         query(link("knows", "p", "q"), PQ), TROPICAL),
                                    rule("s2", eq(col("age", "p"), num(2)), query("", P), TROPICAL)],
                                   [(1, 2), (2, 2), (3, 2), (4, 2)]),
}


@pytest.mark.parametrize("case", sorted(CONFLICTS))
def test_values_of_several_writers_combine(con, case):
    texts, expected = CONFLICTS[case]
    register(con, *texts)
    evaluate(con)
    assert rows(con, "SELECT id, age FROM person") == expected


def test_two_values_for_one_member_are_refused_and_nothing_changes(con):
    register(con, REACH_BASE, rule("tier_by_friend", eq(col("tier", "p"), col("name", "q")),
                                   query(link("reaches", "p", "q"), PQ)))
    before = {t: rows(con, f"SELECT * FROM {t}") for t in ("person", "reaches")}
    with pytest.raises(duckdb.Error, match=r"datalog rules give Person\.tier two values for 3"):
        evaluate(con)
    assert {t: rows(con, f"SELECT * FROM {t}") for t in ("person", "reaches")} == before
    assert con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__vesk%'").fetchone()[0] == 0


def test_a_run_inside_an_open_transaction_sees_its_rows_and_goes_with_its_rollback(con):
    register(con, REACH_BASE)
    evaluate(con)
    committed = rows(con, "SELECT * FROM reaches")
    con.execute("BEGIN")
    con.execute("INSERT INTO knows VALUES (4, 1)")
    evaluate(con, transaction=False)
    assert (4, 1) in rows(con, "SELECT * FROM reaches")
    con.execute("ROLLBACK")
    assert rows(con, "SELECT * FROM reaches") == committed
    assert rows(con, 'SELECT * FROM "__vesk_derived__T:reaches"') == committed


PROGRAM_REFUSALS = {
    "negation-inside-recursion": (
        [REACH_BASE, rule("unreached", link("reaches", "p", "q"),
                          query(link("knows", "p", "q") + negation(link("reaches", "q", "p")), PQ))],
        r"vesk: datalog rules are not stratifiable: rule 'unreached' reads Person\.reaches negated inside its own "
        r"recursive group"),
    "aggregate-inside-recursion-without-semiring": (
        [DIST_START.replace(TROPICAL, ""), DIST_STEP.replace(TROPICAL, "")],
        r"rule 'dist_step' reads Town\.dist in an aggregate without a semiring annotation inside its own recursive "
        r"group"),
    "writers-under-two-semirings": (
        [DIST_START, DIST_STEP.replace(TROPICAL, COUNTING)],
        r"datalog rules writing Town\.dist carry different semirings \('tropical' and 'counting'\)"),
    "entities-inside-recursion": (
        [rule("again", entity("Adult", id=col("id", "p"), name=col("name", "q")),
              query(link("knows", "p", "q"), src("p", "Adult") + src("q", "Adult")))],
        r"rule 'again' creates entities inside its own recursive group"),
}


@pytest.mark.parametrize("case", sorted(PROGRAM_REFUSALS))
def test_programs_without_an_evaluation_are_refused_when_evaluated(con, case):
    texts, message = PROGRAM_REFUSALS[case]
    con.execute("SELECT vesk_register_relationship('Adult', 'knows', 'Adult', 'JT:knows:source_id:target_id')")
    register(con, *texts)
    with pytest.raises(duckdb.Error, match=message):
        statements(con)
    assert con.execute("SELECT 1").fetchone() == (1,)


def amplify(factor, semiring):
    """dist(b) from dist(a) round the roads' cycle 1 -> 2 -> 3 -> 4 -> 1."""
    value = op("*", col("dist", "a"), num(factor))
    return rule("amplify", eq(col("dist", "b"), agg("sum", value) if semiring else op("+", col("dist", "a"), num(1))),
                query(link("road", "a", "b"), T), semiring)


SEED = DIST_START.replace(num("0.0"), num("1.0"))
# Each case: SQL before, the rules, the refusal. A limit found from the keys comes after at most one
# iteration more than the relation has keys (five towns), not at vesk_datalog_max_iterations.
LIMITS = {
    "a-cycle-improving-under-min": ("INSERT INTO road VALUES (2, 1, -6.0)", [DIST_START, DIST_STEP],
                                    r"Town\.dist under semiring 'tropical' still improves after (\d+) iterations, "
                                    r"more than it has keys: a cycle improves it without end "
                                    r"\(written by rule 'dist_step'\)"),
    "counting-round-a-cycle": ("", [SEED.replace(TROPICAL, COUNTING), amplify(1, COUNTING)],
                               r"Town\.dist under semiring 'counting' still grows after (\d+) iterations, more than it "
                               r"has keys: a cycle in its data grows it without end \(written by rule 'amplify'\)"),
    # Past the largest double before the keys run out: a value no test of movement tells apart.
    "counting-past-the-largest-double": ("", [SEED.replace(TROPICAL, COUNTING).replace(num("1.0"), num("1e300")),
                                              amplify("1e100", COUNTING)],
                                         r"Town\.dist under semiring 'counting' grows past the largest value of its "
                                         r"type after (\d+) iterations: a cycle in its data grows it without end "
                                         r"\(written by rule 'amplify'\)"),
    "a-convergent-sum-that-amplifies": ("", [SEED.replace(TROPICAL, REAL), amplify(2, REAL)],
                                        r"Town\.dist under semiring 'real' did not converge within 40 iterations "
                                        r"\(vesk_datalog_max_iterations\) \(written by rule 'amplify'\)"),
    # Without a semiring, values computed around a cycle are new values every time round.
    "computed-without-semiring": ("", [DIST_START.replace(TROPICAL, ""), amplify(1, "")],
                                  r"Town\.dist did not converge within 40 iterations \(vesk_datalog_max_iterations\) "
                                  r"\(written by rule 'amplify'\)"),
}


@pytest.mark.parametrize("case", sorted(LIMITS))
def test_recursion_limits_end_the_run_with_a_refusal(con, case):
    before, texts, message = LIMITS[case]
    if before:
        con.execute(before)
    con.execute("SET vesk_datalog_max_iterations = 40")
    con.execute("UPDATE town SET dist = 1 WHERE id = 5")
    register(con, *texts)
    with pytest.raises(duckdb.InvalidInputException, match=message) as raised:
        evaluate(con)
    found = re.search(message, str(raised.value))
    if found.groups():
        assert int(found.group(1)) <= 5 + 2
    assert rows(con, "SELECT id, dist FROM town WHERE dist IS NOT NULL") == [(5, 1.0)]
    assert con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__vesk_new%'").fetchone() == (0,)


@pytest.mark.parametrize("rules", [[REACH_BASE, REACH_STEP], [REACH_BASE]], ids=["recursive", "plain"])
def test_a_run_past_the_row_limit_raises(con, rules):
    con.execute("SET vesk_datalog_max_rows = 3")
    register(con, *rules)
    with pytest.raises(duckdb.Error, match=r"datalog rules derive more than 3 rows \(vesk_datalog_max_rows\)"):
        evaluate(con)
    assert rows(con, "SELECT * FROM reaches") == []


def test_a_magic_concept_bounds_what_the_rebuild_touches(con):
    register(con, REACH_BASE, REACH_STEP)
    evaluate(con)
    full = rows(con, "SELECT * FROM reaches")
    con.execute("CREATE TABLE magic_person_reaches_temp (id BIGINT)")
    con.execute("INSERT INTO magic_person_reaches_temp VALUES (2)")
    con.execute("SELECT vesk_register_concept('Magic_Person_reaches', 'magic_person_reaches_temp', 'id', '')")
    m = src("m", "Magic_Person_reaches")
    bound = eq(src("p", "Person"), src("m", "Magic_Person_reaches"))
    register(con, rule("reach_base", link("reaches", "p", "q"), query(link("knows", "p", "q") + bound, PQ + m)),
             rule("reach_step", link("reaches", "p", "r"),
                  query(link("reaches", "p", "q") + link("knows", "q", "r") + bound, PQR + m)))
    con.execute("DELETE FROM knows WHERE source_id = 3 AND target_id = 1")
    evaluate(con)
    # Person 2's rows are rebuilt; the others' stay as the full run left them.
    assert rows(con, "SELECT * FROM reaches WHERE source_id = 2") == [(2, 3), (2, 4)]
    assert rows(con, "SELECT * FROM reaches WHERE source_id <> 2") == [r for r in full if r[0] != 2]


TWO_VALUES = [REACH_BASE, rule("tier_by_friend", eq(col("tier", "p"), col("name", "q")),
                               query(link("reaches", "p", "q"), PQ))]


@pytest.mark.parametrize("texts, message", [
    (PROGRAM_REFUSALS["negation-inside-recursion"][0], "not stratifiable"),
    (TWO_VALUES, r"two values for 3"),
    (LIMITS["a-cycle-improving-under-min"][1], "still improves"),
    (LIMITS["counting-round-a-cycle"][1], "still grows"),
], ids=["program", "conflict", "min-limit", "sum-limit"])
def test_a_refusal_leaves_the_open_transaction_usable(con, texts, message):
    con.execute("INSERT INTO road VALUES (2, 1, -6.0)")
    register(con, *texts)
    con.execute("BEGIN")
    con.execute("INSERT INTO person VALUES (9, 'Kai', 5, NULL, NULL)")
    with pytest.raises(duckdb.Error, match=message):
        evaluate(con, transaction=False)
    con.execute("COMMIT")
    assert rows(con, "SELECT id FROM person WHERE id = 9") == [(9,)]
    assert con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__vesk_new%'").fetchone() == (0,)


def test_a_link_spelled_as_an_equality_runs_as_the_link(con):
    def closure(spell):
        return [rule("reach_base", link("reaches", "p", "q"), query(spell("knows", "p", "q"), PQ)),
                rule("reach_step", link("reaches", "p", "r"),
                     query(spell("reaches", "p", "q") + spell("knows", "q", "r"), PQR))]

    def as_equality(member, source, target):
        return eq(col(member, source), src(target, "Person")) if source != "q" else \
            op("==", src(target, "Person"), col(member, source))

    register(con, *closure(link))
    called = statements(con)
    evaluate(con)
    expected = rows(con, "SELECT * FROM reaches")
    con.execute("DELETE FROM reaches")
    register(con, *closure(as_equality))
    assert statements(con) == called
    evaluate(con)
    assert rows(con, "SELECT * FROM reaches") == expected
    # An aggregate over the equality counts each bound entity once, as written.
    fan = rule("fan", eq(col("friends", "p"), agg("count", src("q", "Person"))), query(as_equality("knows", "p", "q"), PQ))
    register(con, fan)
    evaluate(con)
    assert rows(con, "SELECT id, friends FROM person") == [(1, 1), (2, 1), (3, 2), (4, None)]
