"""Links through the engine, on both roads: a relationship of three concept roles read with every
participant, participants its storage has no column for, and a foreign key whose store entry
names the target's column."""
import importlib.util
import os

import pytest

HERE = os.path.dirname(__file__)


def _load_checker():
    found = importlib.util.spec_from_file_location("links_case_check", os.path.join(HERE, "compile_cases", "check.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


check = _load_checker()

# {Supplier} supplies {Part} to {Project}: the part's key is the bridge's field_1, as text. Part
# and project keys overlap, so a text that takes the part for the target still finds rows.
# A local supplier (a subtype, keys of its own) keeps its triples in a bridge of its own.
SUPPLIES = """
CREATE TABLE supplier (id BIGINT PRIMARY KEY, name VARCHAR);
INSERT INTO supplier VALUES (1, 'Acme'), (2, 'Bolt Co'), (3, 'Cogs');
CREATE TABLE local_supplier (id BIGINT PRIMARY KEY, name VARCHAR);
INSERT INTO local_supplier VALUES (1, 'Dock');
CREATE TABLE part (id BIGINT PRIMARY KEY, name VARCHAR);
INSERT INTO part VALUES (1, 'bolt'), (2, 'nut');
CREATE TABLE project (id BIGINT PRIMARY KEY, name VARCHAR);
INSERT INTO project VALUES (1, 'Apollo'), (2, 'Gemini');
CREATE TABLE rel_supplier_supplies_project (source_id BIGINT, field_1 VARCHAR, target_id BIGINT,
  PRIMARY KEY (source_id, field_1, target_id));
INSERT INTO rel_supplier_supplies_project VALUES (1, '1', 1), (1, '2', 2), (2, '2', 1);
CREATE TABLE rel_local_supplies_project (source_id BIGINT, field_1 VARCHAR, target_id BIGINT,
  PRIMARY KEY (source_id, field_1, target_id));
INSERT INTO rel_local_supplies_project VALUES (1, '1', 2);
SELECT vesk_register_concept(a0, a1, a2, a3) FROM (VALUES
  ('Supplier', 'supplier', 'id', ''), ('LocalSupplier', 'local_supplier', 'id', 'Supplier'),
  ('Part', 'part', 'id', ''), ('Project', 'project', 'id', '')) AS t(a0, a1, a2, a3);
SELECT vesk_register_property(a0, a1, a2) FROM (VALUES
  ('Supplier', 'id', 'id'), ('Supplier', 'name', 'name'), ('LocalSupplier', 'id', 'id'),
  ('LocalSupplier', 'name', 'name'), ('Part', 'id', 'id'), ('Part', 'name', 'name'),
  ('Project', 'id', 'id'), ('Project', 'name', 'name')) AS t(a0, a1, a2);
SELECT vesk_register_relationship(a0, a1, a2, a3) FROM (VALUES
  ('Supplier', 'supplies', 'Project', 'JT:rel_supplier_supplies_project:source_id:target_id'),
  ('LocalSupplier', 'supplies', 'Project', 'JT:rel_local_supplies_project:source_id:target_id')) AS t(a0, a1, a2, a3);
"""


def q(projections, filters, sources="[0,s,Supplier][0,p,Part][0,j,Project]"):
    return f"[9,,,[10,,,{projections}][11,,,{filters}][12,,,][13,,,{sources}][15,,,]]"


def name_is(alias, text):
    return f"[2,%3D,,[1,name,{alias}][5,,%27{text.replace(' ', '%20')}%27]]"


SUPPLIES_ALL = "[14,supplies,s,[5,,p][5,,j]]"
PART_AS_TARGET = "[14,supplies,s,[5,,p]]"  # the old reading: the second argument as the target
MIDDLE_DROPPED = "[14,supplies,s,[5,,j]]"

# (name, projections, filters, rows of the full reading, texts in place of the link that miss the part)
SUPPLY_QUERIES = [
    ("every triple", "[1,name,s][1,name,p][1,name,j]", "{link}",
     [["Acme", "bolt", "Apollo"], ["Acme", "nut", "Gemini"], ["Bolt Co", "nut", "Apollo"], ["Dock", "bolt", "Gemini"]],
     [PART_AS_TARGET, MIDDLE_DROPPED]),
    ("the projects Acme sends bolts to", "[1,name,j]", name_is("s", "Acme") + name_is("p", "bolt") + "{link}",
     [["Apollo"]], [PART_AS_TARGET, MIDDLE_DROPPED]),
    ("who sends no nut to Apollo", "[1,name,s]", name_is("p", "nut") + name_is("j", "Apollo") + "[6,NOT,,{link}]",
     [["Acme"], ["Cogs"], ["Dock"]], [MIDDLE_DROPPED]),
    ("where each supplier sends nuts, if anywhere", "[1,name,s][1,name,j]",
     name_is("p", "nut") + "{optional}",
     [["Acme", "Gemini"], ["Bolt Co", "Apollo"], ["Cogs", None], ["Dock", None]], [MIDDLE_DROPPED]),
]


@pytest.fixture(scope="module")
def supplies(engine_path):
    import duckdb

    c = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    c.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    c.execute(SUPPLIES)
    yield c
    c.close()


def _text(filters, link):
    optional = link[:-1] + "[5,optional,true]]"
    return filters.format(link=link, optional=optional)


@pytest.mark.parametrize("name,projections,filters,rows,wrong", SUPPLY_QUERIES, ids=[c[0] for c in SUPPLY_QUERIES])
def test_every_participant_of_a_three_role_link_is_bound(supplies, name, projections, filters, rows, wrong):
    case = {"name": name, "node_text": q(projections, _text(filters, SUPPLIES_ALL)), "rows": rows, "columns": None}
    assert check.run_engine_case(supplies, case) == []
    # The fixture tells the readings apart: a text that loses the part gives other rows.
    for other in wrong:
        _, got = check.fetch(supplies, "SELECT * FROM " + check.query_table(q(projections, _text(filters, other))))
        assert not check.same_rows(rows, got, False), other


@pytest.mark.parametrize("filters,participant", [
    ("[14,supplies,s,[5,,p][5,,x][5,,j]]", "x"),
    ("[14,supplies,s,[5,,p][5,,x][5,,j][5,optional,true]]", "x"),
    ("[6,NOT,,[14,supplies,s,[5,,x][5,,p][5,,j]]]", "p"),
])
def test_a_participant_without_a_column_is_refused(supplies, filters, participant):
    text = q("[1,name,s]", filters, "[0,s,Supplier][0,p,Part][0,j,Project][0,x,Part]")
    case = {
        "name": filters,
        "node_text": text,
        "error_contains": f"relationship 'supplies' has no column for participant '{participant}'",
        "error_offset": text.index(f"[5,,{participant}]", text.index("[14,")),
    }
    assert check.run_engine_case(supplies, case) == []


# Persons name their employer by the company's code, not its key; the foreign-key store says so.
# The codes are the keys swapped, so a comparison with the key finds rows, the wrong ones.
EMPLOYER_CODE = """
CREATE TABLE company (id BIGINT PRIMARY KEY, code VARCHAR UNIQUE, name VARCHAR, country VARCHAR);
INSERT INTO company VALUES (1, '2', 'Acme', 'US'), (2, '1', 'Bolt', 'DE'), (3, '30', 'Core', 'US');
CREATE TABLE person (id BIGINT PRIMARY KEY, name VARCHAR, employer_code VARCHAR);
INSERT INTO person VALUES (1, 'Ann', '1'), (2, 'Bob', '2'), (3, 'Cid', '30'), (4, 'Dee', NULL), (5, 'Eve', '2');
SELECT vesk_register_concept(a0, a1, a2, a3) FROM (VALUES
  ('Company', 'company', 'id', ''), ('Person', 'person', 'id', '')) AS t(a0, a1, a2, a3);
SELECT vesk_register_property(a0, a1, a2) FROM (VALUES
  ('Company', 'id', 'id'), ('Company', 'code', 'code'), ('Company', 'name', 'name'), ('Company', 'country', 'country'),
  ('Person', 'id', 'id'), ('Person', 'name', 'name')) AS t(a0, a1, a2);
SELECT vesk_register_relationship('Person', 'employer', 'Company', 'FK:employer_code');
SELECT vesk_register_fk('person', 'employer_code', 'company', 'code', (SELECT count(*) FROM "person" AS c WHERE c."employer_code" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "company" AS p WHERE p."code" = c."employer_code")), (SELECT bool_and("notnull") FROM pragma_table_info('"person"') WHERE name = 'employer_code'));
"""

EMPLOYS = "[2,%3D,,[1,employer,p][0,c,Company]]"
PC, NAVIGATED = "[0,p,Person][0,c,Company]", "[0,p,Person][0,c,Company[1,employer,p]]"
EMPLOYED = [["Ann", "Bolt"], ["Bob", "Acme"], ["Cid", "Core"], ["Eve", "Acme"]]

# (name, node text, rows)
EMPLOYER_QUERIES = [
    ("navigation", q("[1,name,p][1,name,c]", "", NAVIGATED), EMPLOYED),
    ("optional navigation",
     q("[1,name,p][1,name,c]", "", "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"),
     EMPLOYED + [["Dee", None]]),
    ("link", q("[1,name,p][1,name,c]", "[14,employer,p,[5,,c]]", PC), EMPLOYED),
    ("equality", q("[1,name,p][1,name,c]", EMPLOYS, PC), EMPLOYED),
    ("mirrored equality", q("[1,name,p][1,name,c]", "[2,%3D,,[0,c,Company][1,employer,p]]", PC), EMPLOYED),
    ("no employer in the US",
     q("[1,name,p]", "[6,NOT,,[3,%26,," + EMPLOYS + "[2,%3D,,[1,country,c][5,,%27US%27]]]]", PC),
     [["Ann"], ["Dee"]]),
    ("persons per company",
     "[9,,,[10,,,[1,name,c][6,count,,[0,p,Person][12,,,[0,c,Company]]]][11,,," + EMPLOYS
     + "][12,,,[0,c,Company]][13,,," + PC + "][15,,,]]",
     [["Acme", 2], ["Bolt", 1], ["Core", 1]]),
]


@pytest.fixture(scope="module")
def employer_code(engine_path):
    import duckdb

    c = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    c.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    c.execute(EMPLOYER_CODE)
    yield c
    c.close()


def test_the_fixture_tells_the_key_from_the_code(employer_code):
    by_key = employer_code.execute(
        "SELECT p.name, c.name FROM person p JOIN company c ON c.id = p.employer_code").fetchall()
    assert not check.same_rows(EMPLOYED, [list(r) for r in by_key], False)


@pytest.mark.parametrize("name,text,rows", EMPLOYER_QUERIES, ids=[c[0] for c in EMPLOYER_QUERIES])
def test_a_foreign_key_compares_with_the_column_its_store_entry_names(employer_code, name, text, rows):
    assert check.run_engine_case(employer_code, {"name": name, "node_text": text, "rows": rows, "columns": None}) == []
