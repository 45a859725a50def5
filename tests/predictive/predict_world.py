"""Two communities of people who know each other, with the companies they work at: labels follow
the communities, so a graph network can learn them, and a regression target that is negative in
one community."""
import datetime as dt

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

COMMUNITY = {pid: 0 if pid <= 8 else 1 for pid in range(1, 17)}
# pid, age, team, joined, bio, label, target, fold
PEOPLE = [
    (pid, 20 + 3 * pid, "red" if c == 0 else "blue", dt.date(2020, 1, pid), f"likes {'cats' if c else 'dogs'}", c,
     (-4.0 - pid / 4) if c == 0 else (6.0 + pid / 4), "val" if pid % 4 == 0 else "train")
    for pid, c in COMMUNITY.items()
]
# Rings inside each community, a chord in each, and one bridge between them.
KNOWS = [(a, a % 8 + 1) for a in range(1, 9)] + [(a, (a - 8) % 8 + 9) for a in range(9, 17)]
KNOWS += [(1, 5), (9, 13), (4, 12)]
COMPANIES = [("acme", 5), ("zeta", 40)]
WORKS_AT = [(1, "acme"), (2, "acme"), (9, "zeta")]


def declare(m):
    person = m.Concept("Person", identify_by={"pid": T.Integer})
    person.age = m.Property(f"{person} has age {T.Integer:age}")
    person.team = m.Property(f"{person} has team {T.String:team}")
    person.joined = m.Property(f"{person} has joined {T.Date:joined}")
    person.bio = m.Property(f"{person} has bio {T.String:bio}")
    person.label = m.Property(f"{person} has label {T.Integer:label}")
    person.target = m.Property(f"{person} has target {T.Float:target}")
    person.fold = m.Property(f"{person} has fold {T.String:fold}")
    company = m.Concept("Company", identify_by={"cid": T.String})
    company.size = m.Property(f"{company} has size {T.Integer:size}")
    knows = m.Concept("Knows", identify_by={"kid": T.Integer})
    knows.src = m.Relationship(f"{knows} has src {person}")
    knows.dst = m.Relationship(f"{knows} has dst {person}")
    person.works_at = m.Relationship(f"{person} works at {company}")
    fields = ("pid", "age", "team", "joined", "bio", "label", "target", "fold")
    people = {row[0]: person.new(**dict(zip(fields, row))) for row in PEOPLE}
    companies = {cid: company.new(cid=cid, size=size) for cid, size in COMPANIES}
    m.define(*people.values(), *companies.values())
    for kid, (a, b) in enumerate(KNOWS, start=100):
        m.define(knows.new(kid=kid, src=people[a], dst=people[b]))
    for pid, cid in WORKS_AT:
        m.define(people[pid].works_at(companies[cid]))
    graph = Graph(m, directed=False, weighted=False, node_concept=person, edge_concept=knows,
                  edge_src_relationship=knows.src, edge_dst_relationship=knows.dst)
    return person, company, knows, graph


def transformer(person, company):
    return PropertyTransformer(continuous=[company.size], integer=[person.age], category=[person.team],
                               datetime=[person.joined], text=[person.bio])


def splits(m, person, target="label"):
    value = getattr(person, target)
    train = m.select(person.pid, value).where(person.fold == "train")
    val = m.select(person.pid, value).where(person.fold == "val")
    return train, val
