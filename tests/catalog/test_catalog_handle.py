import pytest

from kelvo_duckdb import Catalog
from kelvo_duckdb.compiler import catalog_sync
from kelvo_duckdb.model import Model


def epoch():
    return catalog_sync._SYNC_EPOCH[0]


def test_clear_empties_the_shared_catalog_and_bumps_the_epoch():
    m = Model()
    m.con.execute("SELECT vesk_register_constraint('c1', 'x > 0')")
    m.con.execute("SELECT vesk_register_concept('A', 'a', 'id', '')")
    cat = Catalog(m)
    assert cat.model is m and cat.get_constraints() == {"c1": "x > 0"}
    before = epoch()
    cat.clear()
    assert epoch() > before
    assert cat.get_constraints() == {}


def test_without_the_engine_nothing_raises():
    m = Model(require_extension=False)
    before = epoch()
    cat = Catalog(m)
    cat.clear()
    assert epoch() > before
    assert cat.get_constraints() == {}


def test_constraint_texts_round_trip_through_json():
    m = Model()
    m.con.execute("SELECT vesk_register_constraint(?, ?)", ["quote's \"name\"", "a <> 'b\\c'"])
    assert Catalog(m).get_constraints() == {"quote's \"name\"": "a <> 'b\\c'"}
