"""View recommendations: the cycle search, the join names, and the report, whose Option A SQL is
run here against a brute-force enumeration of the ring."""

import itertools

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import ForeignKey, JoinTable
from kelvo_duckdb import recommendation_engine as re_
from kelvo_duckdb import types as T

RULE = "=" * 42
EMPTY = [RULE, " Vesk Query Recommendation Engine", RULE, "", "Analyzed query variables:", "  (None found)", "",
         "  No heavy optimization recommendations found. The query join pattern is optimized.", "", RULE]


def test_a_query_without_filters_gives_the_ten_line_report(model):
    assert model.where().recommend_views().split("\n") == EMPTY


@pytest.mark.parametrize("adj, cycles", [
    ({}, []),
    ({"a": ["a", "b"], "b": ["a", "a"]}, []),
    ({"a": ["b", "c"], "b": ["a", "c"], "c": ["a", "b"]}, [["a", "b", "c"]]),
    ({"a": ["b", "d"], "b": ["a", "c"], "c": ["b", "d"], "d": ["a", "c"]}, [["a", "b", "c", "d"]]),
    ({"a": ["b", "c"], "b": ["a", "c", "d"], "c": ["a", "b", "d"], "d": ["b", "c"]},
     [["a", "b", "c"], ["b", "c", "d"], ["a", "b", "d", "c"]]),
    ({k: [n for n in "abcd" if n != k] for k in "abcd"},
     [["a", "b", "c"], ["a", "b", "c", "d"], ["b", "c", "d"], ["a", "b", "d"], ["a", "c", "d"]]),
    ({"a": ["b", "x"], "b": ["a", "x"]}, []),  # x is only a neighbour: it starts no walk
])
def test_cycles_are_found_once_per_node_set_in_discovery_order(adj, cycles):
    assert re_.find_cycles(adj) == cycles


@pytest.fixture
def ring(model):
    """Person knows Person (a declared bridge), Person leads Club (a foreign key on the club's
    table), Club founded by Person (a foreign-key member): a ring of three; and Person member of
    Club on the default bridge."""
    person = model.Concept("Person", identify_by={"pid": T.Integer})
    club = model.Concept("Club", identify_by={"kid": T.Integer})
    knows = model.Relationship(f"{person} knows {person:friend}", mapped_to=JoinTable("knows_tbl", "src", "dst"))
    leads = model.Relationship(f"{person} leads {club:led}", mapped_to=ForeignKey("leader_id"))
    member = model.Relationship(f"{person} member of {club:club}")
    model.Property(f"{club} founded by {person:founder}")
    people = range(1, 7)
    edges = {(a, b) for a in people for b in people if a != b and (a * 3 + b) % 4 == 0}
    # Clubs 1 to 3 close rings over the first edges; club 4 is founded and led off any edge.
    pairs = sorted(edges)[:3] + [(1, 1)]
    clubs = range(1, len(pairs) + 1)
    founders = {k: pairs[k - 1][0] for k in clubs}
    leaders = {k: pairs[k - 1][1] for k in clubs}
    con = model.con
    con.execute("INSERT INTO person SELECT range FROM range(1, 7)")
    con.execute("INSERT INTO club (kid, founder_id, leader_id) VALUES " +
                ", ".join(f"({k}, {founders[k]}, {leaders[k]})" for k in clubs))
    con.execute("INSERT INTO knows_tbl VALUES " + ", ".join(f"({a}, {b})" for a, b in sorted(edges)))
    rings = sorted((a, a) for (a, b) in edges for k in clubs if leaders[k] == b and founders[k] == a)
    return person, club, knows, leads, member, rings


def option_a_sql(report):
    lines = report.split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("  CREATE TABLE"))
    end = lines.index("  ;", start)
    return " ".join(line.strip() for line in lines[start + 1:end])


def test_a_ring_prints_sql_whose_rows_are_the_rings(model, ring):
    person, club, knows, leads, _, rings = ring
    a, b, c = person.ref(), person.ref(), club.ref()
    report = model.where(knows(a, b), leads(b, c), c.founder == a).select(a.pid).recommend_views()
    assert "\n[Recommendation 1] Join Graph Cycles Detected!\n\n  Found a join cycle: Person_1 (Person) -> " \
           "Person_2 (Person) -> Club_3 (Club) -> Person_1\n" in report
    assert ('  PersonPersonClubCycle = Relationship(\n      m, \n      "{Concept:Person} cycle {Concept:Club}",'
            in report)
    sql = option_a_sql(report)
    assert sql == ("SELECT t1.src AS PERSON1ID, t3.founder_id AS CLUB2ID FROM knows_tbl t1 JOIN club t2 ON t1.dst = "
                   "t2.leader_id JOIN club t3 ON t2.kid = t3.kid AND t3.founder_id = t1.src")
    assert rings and sorted(model.con.execute(sql).fetchall()) == rings
    assert re_._SELF_JOIN_NOTE.replace("{tables}", "club") in report  # two steps read the club table


def test_the_inequality_pattern_gets_its_rule_block(model):
    message = model.Concept("Message", identify_by={"mid": T.Integer})
    tag = model.Concept("Tag", identify_by={"tid": T.Integer})
    tags = model.Relationship(f"{message} tagged {tag:tag}", mapped_to=JoinTable("message_tags", "msg", "tg"))
    model.Property(f"{message} replies to {message:reply_to}")
    c, m, t1, t2 = message.ref("C"), message.ref("M"), tag.ref("T1"), tag.ref("T2")
    report = model.where(c.reply_to == m, tags(c, t1), tags(m, t2), t1 != t2).select(c.mid).recommend_views()
    lines = report.split("\n")
    at = lines.index("[Recommendation 1] Heavy Filter Inequality Pattern Detected!")
    assert lines[at + 1:at + 3] == ["  Query joins C (Message) and M (Message), both mapping to Tag through "
                                    "relationship joins,", "  and filters with tag inequality T1 != T2."]
    assert '      "{Concept:Message} shares_tag_with {Concept:Message}",' in lines
    assert "  JOIN message p2 ON p1.reply_to_id = p2.mid" in lines
    assert "  JOIN message_tags t2 ON t2.msg = p2.mid AND t2.tg = t1.tg" in lines
    note = re_._SELF_JOIN_NOTE.replace("{tables}", "message, message_tags")
    assert note in report and "Option B: Create" not in report
    assert report.count("[Recommendation") == 1 and report.endswith("\n\n" + RULE)


def test_a_concept_with_a_name_member_is_named_by_its_declaration(model):
    item = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{item} has {T.String:name}")
    assert "  - Var 'Item_1' of concept 'Item'" in model.where(item.ref().name == "x").recommend_views()


def test_a_clique_stops_the_cycle_search_with_a_note(model):
    node = model.Concept("Node", identify_by={"nid": T.Integer})
    link = model.Relationship(f"{node} links {node:other}")
    refs = [node.ref() for _ in range(12)]
    query = model.where(*[link(a, b) for a, b in itertools.combinations(refs, 2)])
    report = query.recommend_views()
    assert report.count("  Found a join cycle: ") == 50
    assert "\n  (cycle search stopped at 50 cycles)\n" in report
    assert "Option B (incremental view) is not available for this pattern: it joins rel_node_other_node" in report


def test_a_cycle_through_knows_is_named_as_friends(model):
    node = model.Concept("Node", identify_by={"nid": T.Integer})
    link = model.Relationship(f"{node} links {node:other}", mapped_to=JoinTable("links", "a", "b"))
    a, b, c, d = node.ref("knows_a"), node.ref("b"), node.ref("c"), node.ref("d")
    report = model.where(link(a, b), link(b, c), link(c, d), link(d, a)).recommend_views()
    assert "  FriendNodeOnNode = Relationship(" in report and 'JoinTable("friend_node_on_node",' in report
    assert "  JOIN links t4 ON t3.b = t4.a AND t4.b = t1.a" in report


def test_join_names_follow_the_mappings(model, ring):
    person, club, knows, leads, member, _ = ring
    a, b, c = person.ref("a"), person.ref("b"), club.ref("c")
    refs = re_.collect_concept_refs(c.founder == a)
    assert list(refs) == ["c", "a"] and re_.collect_concept_refs(None) == {}
    assert re_.get_join_step_info("c", "b", refs, [("b", "c", leads)], []) == ("club", "kid", "leader_id")
    rels = [("a", "b", knows), ("b", "c", member)]
    props = [("c", "a", "founder")]
    assert re_.get_join_step_info("b", "a", refs, rels, props) == ("knows_tbl", "dst", "src")
    assert re_.get_join_step_info("c", "b", refs, rels, props) == ("rel_person_club_club", "target_id", "source_id")
    assert re_.get_join_step_info("a", "c", refs, rels, props) == ("club", "founder_id", "kid")
    assert re_.get_join_step_info("a", "z", refs, rels, props) == ("unknown_join", "src_col", "tgt_col")
    assert re_.default_rel_join_table_name(knows) == "rel_person_friend_person"
    assert re_.get_rel_join_info(member) == ("rel_person_club_club", "source_id", "target_id")
    assert (re_.get_pk(person), re_.get_pk(model.Concept("Bare"))) == ("pid", "id")


@pytest.mark.parametrize("tables, note", [
    (["person", "knows", "Person"], "person"), (["b", "a", "b", "a"], "a, b"), ([], None), (["x", "y"], None),
])
def test_the_incremental_view_option_or_its_note(tables, note):
    lines = re_._incremental_view_option("v", "SELECT 'it''s'", tables)
    if note is None:
        assert lines == ["  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)",
                         "  SELECT vesk_create_incremental_view('v', 'SELECT ''it''''s''', 'natural');"]
    else:
        assert lines == [re_._SELF_JOIN_NOTE.replace("{tables}", note)]
