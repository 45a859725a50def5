"""A sample of the TPC-DS queries written in the modelling language, over the generator's data at
scale factor 0.01, each giving the rows of DuckDB running the official text. The sample covers the
forms the translations use: embedded queries joined on their columns, set operations grouped again,
rollups with ranks, windows over groups, existence tests and conditional aggregates."""
import pytest

from tpcds import disagreement, official_texts
from tpcds_model import KNOWN_WRONG, NOT_WRITTEN, QUERIES, UNEXPRESSIBLE, tpcds_model
from tpch_model import bounded as tpch_bounded

SAMPLE = [1, 2, 6, 12, 22, 27, 33, 36, 40, 46, 47, 69, 76, 77, 81, 86]
SECONDS = 60


@pytest.fixture(scope="module")
def tpcds():
    declared = tpcds_model(0.01)
    raw = declared.model.con._con
    raw.execute("SET memory_limit = '2GB'")
    raw.execute("SET threads = 2")
    raw.execute("SET temp_directory = ''")
    yield declared, official_texts(raw)
    declared.model.con.close()


@pytest.mark.parametrize("n", SAMPLE)
def test_translation_gives_the_official_rows(tpcds, n):
    declared, texts = tpcds
    raw = declared.model.con._con
    query = QUERIES[n](declared)
    theirs = tpch_bounded(raw, lambda: raw.execute(texts[n]).df(), SECONDS)
    assert len(theirs) > 0, "the sample should hold queries with rows at this scale factor"
    for ours in tpch_bounded(raw, lambda: [query.to_df(), query.to_df()], SECONDS):
        assert disagreement(ours, theirs) is None


def test_the_comparison_sees_a_changed_row(tpcds):
    declared, texts = tpcds
    raw = declared.model.con._con
    theirs = raw.execute(texts[22]).df()
    changed = theirs.copy()
    changed.iloc[3, 4] = changed.iloc[3, 4] * 1.001
    assert disagreement(changed, theirs) is not None
    assert disagreement(theirs.iloc[1:], theirs) is not None
    assert disagreement(theirs, theirs.iloc[::-1]) is None


def test_every_query_is_written_or_named_with_why():
    assert not set(QUERIES) & set(UNEXPRESSIBLE) and not set(QUERIES) & set(NOT_WRITTEN)
    assert not set(UNEXPRESSIBLE) & set(NOT_WRITTEN)
    assert set(QUERIES) | set(UNEXPRESSIBLE) | set(NOT_WRITTEN) == set(range(1, 100))
    assert set(KNOWN_WRONG) <= set(QUERIES)
    assert len(QUERIES) >= 80
    assert all(isinstance(why, str) and why.strip()
               for why in {**UNEXPRESSIBLE, **NOT_WRITTEN, **KNOWN_WRONG}.values())
