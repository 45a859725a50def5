"""Library work inside the caller's own transaction: it never aborts it, so the caller's COMMIT
keeps what it wrote, and a rollback takes the declarations made inside it back out of the model
and the engine's catalog."""

import pytest

import kelvo_duckdb.catalog_batch as cb
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String
from standins import engine_catalog


@pytest.fixture
def model():
    m = Model("tx")
    yield m
    m.con.close()


def rows(model, table):
    return model.con.execute(f"SELECT * FROM {table} ORDER BY ALL").fetchall()


def columns(model, table):
    return [r[0] for r in model.con.execute(f"DESCRIBE {table}").fetchall()]


def foreign_keys(model):
    return [(f["child_table"], f["child_column"]) for f in engine_catalog(model.con)["foreign_keys"]]


BEGIN = {
    "statement": lambda m: m.con.execute("BEGIN TRANSACTION"),
    "method": lambda m: m.con.begin(),
}
COMMIT = {
    "statement": lambda m: m.con.execute("COMMIT"),
    "method": lambda m: m.con.commit(),
}
ROLLBACK = {
    "statement": lambda m: m.con.execute("ROLLBACK"),
    "method": lambda m: m.con.rollback(),
}


# -- nothing the library does aborts the caller's transaction ------------------------------------


@pytest.mark.parametrize("spelling", ["statement", "method"])
def test_a_foreign_key_over_orphans_never_turns_the_commit_into_a_rollback(model, spelling):
    model.con.execute("CREATE TABLE book (bid BIGINT, author_id BIGINT NOT NULL)")
    model.con.execute("INSERT INTO book VALUES (10, 99)")  # an orphan: the key will be refused
    author = model.Concept("Author", identify_by={"aid": Integer})
    book = model.Concept("Book", identify_by={"bid": Integer})
    BEGIN[spelling](model)
    model.con.execute("INSERT INTO author VALUES (2)")
    model.Property(f"{book} has {author:author}")
    model.con.execute("INSERT INTO author VALUES (3)")
    COMMIT[spelling](model)
    assert rows(model, "author") == [(2,), (3,)]
    # judged after the commit, on the committed data: refused, recorded, never sent
    assert [e["params"] for e in model._fk_registration_failures] == [("book", "author_id", "author", "aid")]
    assert "does not reference" in model._fk_registration_failures[0]["error"]
    assert foreign_keys(model) == []


def test_a_foreign_key_declared_inside_a_transaction_is_registered_after_its_commit(model):
    author = model.Concept("Author", identify_by={"aid": Integer})
    book = model.Concept("Book", identify_by={"bid": Integer})
    model.con.execute("BEGIN")
    model.Property(f"{book} has {author:author}")
    model.con.execute("INSERT INTO author VALUES (1)")
    model.con.execute("INSERT INTO book VALUES (10, 1)")
    assert foreign_keys(model) == []  # held back while the data may still roll back
    model.con.execute("COMMIT")
    assert foreign_keys(model) == [("book", "author_id")]


def test_a_required_member_over_null_rows_is_refused_without_aborting(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.con.execute("INSERT INTO person VALUES (1)")
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO person VALUES (2)")
    with pytest.raises(ValueError) as info:
        model.Property(f"{person} has {String:email}", required=True)
    text = str(info.value)
    assert text.startswith("person.email was declared required=True, but it could not be made NOT NULL: NOT NULL "
                           "constraint failed: person.email holds NULL in 2 row(s)")
    assert text.endswith("fix the rows that have no value for it.")
    model.con.execute("INSERT INTO person VALUES (3, 'c@x')")  # the transaction is still usable
    model.con.execute("COMMIT")
    assert rows(model, "person") == [(1, None), (2, None), (3, "c@x")]


def test_registrations_inside_a_transaction_go_where_a_refusal_aborts_nothing(model):
    model.Concept("A", identify_by={"k": Integer})
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO a VALUES (1)")
    # a row the engine refuses, as a registration of a malformed member would be
    cb.queue(model, "vesk_register_relationship", ("A", "bad", "B", "XX:not-a-mapping"))
    model.con.execute("INSERT INTO a VALUES (2)")
    model.con.execute("COMMIT")
    assert rows(model, "a") == [(1,), (2,)]
    assert any("vesk_register_relationship" in statement for statement, _ in model._quiet_failures)


def test_library_work_that_still_aborts_the_transaction_says_so(model, monkeypatch):
    model.con.execute("BEGIN")
    model.con.execute("CREATE TABLE kept (v INTEGER)")

    def failing_queue(m, fn, params):  # a registration step that fails at run time, swallowed
        m.con.execute("SELECT error('refused at run time')")

    monkeypatch.setattr(cb, "queue", failing_queue)
    with pytest.raises(RuntimeError) as info:
        model.Concept("Doomed", identify_by={"k": Integer})
    assert str(info.value) == (
        "vesk: the declaration of a concept failed inside the caller's open transaction. The caller's transaction "
        "was aborted: DuckDB refuses every further statement in it and turns its COMMIT into a rollback. ROLLBACK, "
        "then retry.")
    monkeypatch.undo()
    model.con.execute("ROLLBACK")
    # the concept's table went with the transaction, and so did the concept
    assert "Doomed" not in model._concepts
    model.Concept("Doomed", identify_by={"k": Integer})
    assert columns(model, "doomed") == ["k"]


# -- a rollback takes the declarations made inside it back -----------------------------------------


@pytest.mark.parametrize("spelling", ["statement", "method"])
def test_a_rolled_back_concept_is_forgotten_and_declared_afresh(model, spelling):
    kept = model.Concept("Kept", identify_by={"k": Integer})
    BEGIN[spelling](model)
    model.Property(f"{kept} has {String:note}")
    gone = model.Concept("Gone", identify_by={"g": Integer})
    model.Property(f"{gone} has {String:label}")
    assert "Gone" in engine_catalog(model.con)["concepts"]
    ROLLBACK[spelling](model)
    assert "Gone" not in model._concepts and "note" not in kept.properties
    catalog = engine_catalog(model.con)["concepts"]
    assert "Gone" not in catalog and [p["member"] for p in catalog["Kept"]["properties"]] == ["k"]
    again = model.Concept("Gone", identify_by={"g": Integer})
    model.Property(f"{again} has {String:label}")
    model.Property(f"{kept} has {String:note}")
    assert again is not gone and columns(model, "gone") == ["g", "label"] and columns(model, "kept") == ["k", "note"]
    assert [p["member"] for p in engine_catalog(model.con)["concepts"]["Gone"]["properties"]] == ["g", "label"]


def test_a_foreign_key_queued_inside_a_rolled_back_transaction_never_reaches_the_engine(model):
    author = model.Concept("Author", identify_by={"aid": Integer})
    book = model.Concept("Book", identify_by={"bid": Integer})
    model.con.execute("BEGIN")
    model.Property(f"{book} has {author:author}")
    model.con.execute("ROLLBACK")
    model.con.execute("SELECT 1")  # a statement that would flush what is still queued
    assert foreign_keys(model) == [] and "author" not in book.properties


@pytest.mark.parametrize("spelling", ["statement", "method"])
def test_a_commit_of_an_aborted_transaction_says_it_rolled_back(model, spelling):
    import duckdb

    model.con.execute("BEGIN")
    model.Concept("Gone", identify_by={"g": Integer})
    model.con.execute("INSERT INTO gone VALUES (1)")
    with pytest.raises(duckdb.Error):
        model.con.execute("SELECT error('the caller aborts it')")
    with pytest.raises(duckdb.TransactionException, match="rolled it back instead, and none of its writes were kept"):
        COMMIT[spelling](model)  # DuckDB rolls back, and the commit never looks as if it kept anything
    assert "Gone" not in model._concepts and "Gone" not in engine_catalog(model.con)["concepts"]
    model.con.execute("SELECT 1")  # the connection goes on, outside any transaction


def test_a_committed_transaction_keeps_its_declarations(model):
    model.con.execute("BEGIN; CREATE TABLE t (v INTEGER)")
    model.Concept("Stays", identify_by={"s": Integer})
    model.con.execute("INSERT INTO t VALUES (1); COMMIT")
    assert "Stays" in model._concepts and "Stays" in engine_catalog(model.con)["concepts"]
    assert columns(model, "stays") == ["s"]


def test_a_transaction_that_ended_unseen_is_taken_as_committed(model):
    author = model.Concept("Author", identify_by={"aid": Integer})
    book = model.Concept("Book", identify_by={"bid": Integer})
    model.con.execute("BEGIN")
    model.Property(f"{book} has {author:author}")
    model.con._con.commit()  # past the proxy
    with pytest.raises(Exception, match="no transaction is active"):
        model.con.execute("ROLLBACK")
    # nothing the database still holds is forgotten, and the held key goes out
    assert "author" in book.properties and columns(model, "book") == ["bid", "author_id"]
    assert foreign_keys(model) == [("book", "author_id")]


def test_a_second_model_on_the_connection_sees_the_same_transaction():
    first = Model("first")
    second = Model("second", connection=first.con._con)
    try:
        first.con.execute("BEGIN")
        made = second.Concept("Made", identify_by={"m": Integer})
        first.con.execute("ROLLBACK")
        assert "Made" not in second._concepts
        assert second.Concept("Made", identify_by={"m": Integer}) is not made
        assert columns(second, "made") == ["m"]
    finally:
        first.con.close()


def test_a_concept_whose_table_was_dropped_is_made_again_when_declared(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property(f"{person} has {String:name}")
    model.con.execute("DROP TABLE person")
    assert model.Concept("Person") is person
    assert columns(model, "person") == ["pid", "name"]
