import sys
import types

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String
from standins import engine_catalog


@pytest.fixture
def books():
    m = Model()
    author = m.Concept("Author", identify_by={"aid": Integer})
    book = m.Concept("Book", identify_by={"bid": Integer})
    m.Property(f"{book} has {author:author}")
    return m, author, book


def test_nullable_or_missing_child_column_is_reported(books):
    m, _, _ = books
    m.register_fks()
    assert m._fk_registration_report == {
        "discovered": 1, "registered": 0, "rejected_nullable_child": ["book.author_id"],
        "rejected_parent_not_unique": [], "rejected_error": [],
    }


def test_a_not_null_child_with_valid_data_registers(books):
    import json

    m, _, _ = books
    m.con.execute("ALTER TABLE book ALTER COLUMN author_id SET NOT NULL")
    m.con.execute("INSERT INTO author VALUES (1)")
    m.con.execute("INSERT INTO book VALUES (10, 1)")
    m._plan_cache["stale"] = {}
    m.register_fks()
    assert m._fk_registration_report["registered"] == 1
    fks = engine_catalog(m.con)["foreign_keys"]
    assert [(f["child_table"], f["child_column"], f["parent_table"], f["parent_column"], f["child_not_null"]) for f in fks] == [
        ("book", "author_id", "author", "aid", True)]
    assert len(m._plan_cache) == 0


def test_orphans_are_refused_by_the_engine(books):
    m, _, _ = books
    m.con.execute("ALTER TABLE book ALTER COLUMN author_id SET NOT NULL")
    m.con.execute("INSERT INTO book VALUES (10, 99)")
    m.register_fks()
    report = m._fk_registration_report
    assert report["registered"] == 0 and len(report["rejected_error"]) == 1
    assert report["rejected_error"][0].startswith("book.author_id -> author.aid: ")
    assert "does not reference" in report["rejected_error"][0]


def test_parent_without_a_single_column_key_warns():
    m = Model()
    pair = m.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    item = m.Concept("Item", identify_by={"iid": Integer})
    m.Property(f"{item} has {pair:pair}")
    with pytest.warns(RuntimeWarning, match=r"^vesk: discovered 1 foreign key\(s\) and registered none") as rec:
        m.register_fks()
    assert "['item.pair_id -> pair.id']" in str(rec[0].message)
    assert rec[0].filename == __file__
    assert m._fk_registration_report["rejected_parent_not_unique"] == ["item.pair_id -> pair.id"]


def test_bridge_relationships_give_one_candidate_per_end(monkeypatch):
    m = Model()
    a = m.Concept("A", identify_by={"aid": Integer})
    b = m.Concept("B", identify_by={"bid": Integer})
    m.con.execute("CREATE TABLE rel_a_b (src BIGINT NOT NULL, tgt BIGINT NOT NULL)")

    rel_mod = types.ModuleType("kelvo_duckdb.relationship")

    class Relationship:
        pass

    class JoinTable:
        def __init__(self, table_name, source_key, target_key):
            self.table_name, self.source_key, self.target_key = table_name, source_key, target_key

    rel_mod.Relationship, rel_mod.JoinTable = Relationship, JoinTable
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.relationship", rel_mod)
    link = Relationship()
    link.mapped_to = JoinTable("rel_a_b", "src", "tgt")
    link.source_concept_name, link.target_concept_name = "A", "B"
    a.properties["link"] = link
    m.register_fks()
    assert m._fk_registration_report["discovered"] == 2
    assert m._fk_registration_report["registered"] == 2


def test_no_concept_valued_members_and_no_connection():
    m = Model()
    m.Concept("Solo", identify_by={"sid": Integer})
    m.register_fks()
    assert m._fk_registration_report["discovered"] == 0
    bare = Model(require_extension=False)
    bare.con = None
    bare.register_fks()
    assert not hasattr(bare, "_fk_registration_report")


def test_the_parent_key_is_the_column_joins_name():
    m = Model()
    author = m.Concept("Author", identify_by={"Aid": Integer})
    m.Property(f"{author} has {Integer:Aid}", column_name="aid_col")
    book = m.Concept("Book", identify_by={"bid": Integer})
    m.Property(f"{book} has {author:author}")
    m.con.execute("ALTER TABLE book ALTER COLUMN author_id SET NOT NULL")
    with pytest.warns(RuntimeWarning):
        m.register_fks()
    assert m._fk_registration_report["rejected_parent_not_unique"] == ["book.author_id -> author.aid_col"]


@pytest.mark.parametrize("table", ["my.book", 'odd"book', "Book Items"])
def test_the_child_column_is_read_from_the_named_table_however_it_is_spelt(table):
    m = Model()
    author = m.Concept("Author", identify_by={"aid": Integer})
    book = m.Concept("Book", identify_by={"bid": Integer}, table_name=table)
    m.Property(f"{book} has {author:author}")
    quoted = '"' + table.replace('"', '""') + '"'
    # a decoy the unquoted name would read: schema "my", table "book", whose column is nullable
    m.con.execute('CREATE SCHEMA my; CREATE TABLE my.book (bid BIGINT, author_id BIGINT)')
    m.con.execute(f"ALTER TABLE {quoted} ALTER COLUMN author_id SET NOT NULL")
    m.con.execute("INSERT INTO author VALUES (1)")
    m.con.execute(f"INSERT INTO {quoted} VALUES (10, 1)")
    m.register_fks()
    assert m._fk_registration_report["registered"] == 1, m._fk_registration_report
    assert [(f["child_table"], f["child_not_null"]) for f in engine_catalog(m.con)["foreign_keys"]] == [(table, True)]
