"""A relationship with three concept roles: its call names every participant, the engine binds the
middle one to the bridge's field_1, and a call with more arguments than the reading has roles is
refused instead of losing the rest."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.compiler.ast_serializer import serialize_node
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import Property
from kelvo_duckdb.relationship import Relationship

@pytest.fixture(scope="module")
def supply():
    m = Model("supply")
    supplier = m.Concept("Supplier", identify_by={"sid": T.Integer})
    supplier.name = Property(m, "{Concept:Supplier} has {Primitive:String:name}")
    part = m.Concept("Part", identify_by={"pid": T.Integer})
    part.name = Property(m, "{Concept:Part} has {Primitive:String:name}")
    job = m.Concept("Job", identify_by={"jid": T.Integer})
    job.name = Property(m, "{Concept:Job} has {Primitive:String:name}")
    supplies = Relationship(m, "{Concept:Supplier} supplies {Concept:Part} to {Concept:Job}", short_name="supplies")
    m.flush_and_evaluate()
    m.con.execute("INSERT INTO supplier VALUES (1, 'acme'), (2, 'bolt')")
    m.con.execute("INSERT INTO part VALUES (10, 'nut'), (11, 'gear')")
    m.con.execute("INSERT INTO job VALUES (100, 'bridge'), (101, 'tower')")
    # acme supplies nuts to the bridge and gears to the tower; bolt supplies gears to the bridge
    m.con.execute("INSERT INTO rel_supplier_supplies_job VALUES (1, '10', 100), (1, '11', 101), (2, '11', 100)")
    yield m, supplier, part, job, supplies
    m.con.close()


def rows(m, text):
    sql = m.con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()[0]
    return sorted(m.con.execute(sql).fetchall())


def nut_query(supply):
    m, supplier, part, job, supplies = supply
    s, p, j = supplier.ref("s"), part.ref("p"), job.ref("j")
    return m.where(supplies(s, p, j), p.name == "nut").select(s.name, j.name)


def test_every_participant_is_written(supply):
    _, supplier, part, job, supplies = supply
    s, p, j = supplier.ref("s"), part.ref("p"), job.ref("j")
    assert serialize_node(supplies(s, p, j)) == "[14,supplies,s,[5,,p][5,,j]]"
    assert serialize_node(supplies(s, p, j).optional()) == "[14,supplies,s,[5,,p][5,,j][5,optional,true]]"


def test_the_middle_participant_restricts_the_rows(supply):
    m = supply[0]
    text = serialize_query(nut_query(supply))
    assert rows(m, text) == [("acme", "bridge")]
    # the text that dropped the middle argument returns every supply, whatever its part
    dropped = text.replace("[5,,p][5,,j]", "[5,,j]")
    assert rows(m, dropped) == [("acme", "bridge"), ("acme", "tower"), ("bolt", "bridge")]


def test_a_call_with_an_argument_too_many_is_refused(supply):
    _, supplier, part, job, supplies = supply
    call = supplies(supplier.ref("s"), part.ref("p"), job.ref("j"), job.ref("x"))
    with pytest.raises(ValueError) as info:
        serialize_node(call)
    assert "'supplies'" in str(info.value) and "3 concepts" in str(info.value) and "gives 4" in str(info.value)


def test_the_middle_key_is_compared_as_text(supply):
    m = supply[0]
    m.con.execute("INSERT INTO rel_supplier_supplies_job VALUES (2, '010', 101)")
    try:
        assert rows(m, serialize_query(nut_query(supply))) == [("acme", "bridge")]
    finally:
        m.con.execute("DELETE FROM rel_supplier_supplies_job WHERE field_1 = '010'")


def link_query(link, sources):
    return f"[9,,,[10,,,[1,name,s]][11,,,{link}][12,,,][13,,,{sources}][15,,,]]"


def test_a_participant_past_the_bridges_columns_is_a_compile_error(supply):
    m = supply[0]
    text = link_query("[14,supplies,s,[5,,p][5,,x][5,,j]]", "[0,s,Supplier][0,p,Part][0,x,Part][0,j,Job]")
    with pytest.raises(Exception, match="vesk compile error: relationship 'supplies' has no column for participant 'x'"):
        m.con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()


def test_a_middle_participant_on_a_two_role_bridge_is_refused_when_bound(supply):
    # The catalog does not say whether a bridge has a middle column, so DuckDB's binder refuses it.
    m = supply[0]
    Relationship(m, "{Concept:Supplier} trusts {Concept:Supplier}", short_name="trusts")
    m.flush_and_evaluate()
    text = link_query("[14,trusts,s,[5,,t][5,,u]]", "[0,s,Supplier][0,t,Supplier][0,u,Supplier]")
    sql = m.con.execute("SELECT vesk_compile_ast(?)", [text]).fetchone()[0]
    with pytest.raises(Exception, match="field_1"):
        m.con.execute(sql).fetchall()
