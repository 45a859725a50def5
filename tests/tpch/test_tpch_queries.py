"""The 22 TPC-H queries written in the modelling language over the generator's data at scale factor
0.01, each checked against the generator's official answer on every road a query runs on."""
import pytest

from tpch_model import QUERIES, SHAPES, UNEXPRESSIBLE, bounded, disagreement, frame_rows, official_answer, tpch_model

# A query the engine plans as a cross product must fail here, not take the machine: memory is
# capped without spilling to disk, and a statement still running after this long is interrupted.
MEMORY_LIMIT = "2GB"
SECONDS = 120


@pytest.fixture(scope="module")
def tpch():
    declared = tpch_model(0.01)
    raw = declared.model.con._con
    raw.execute(f"SET memory_limit = '{MEMORY_LIMIT}'")
    raw.execute("SET threads = 2")
    raw.execute("SET temp_directory = ''")
    yield declared
    declared.model.con.close()


def runs(query, raw):
    """The query's frames on one road."""
    return {
        # A first run and a plan-cache hit.
        "to_df": lambda: [query.to_df(), query.to_df()],
        "to_df(params={})": lambda: [query.to_df(params={})],
        "to_sql": lambda: [raw.execute(query.to_sql()).df()],
    }


@pytest.mark.parametrize("road", list(runs(None, None)))
@pytest.mark.parametrize("n", sorted(QUERIES))
def test_query_gives_the_official_answer(tpch, n, road):
    raw = tpch.model.con._con
    header, answer = official_answer(raw, n)
    for frame in bounded(raw, runs(QUERIES[n](tpch), raw)[road], SECONDS):
        assert disagreement(frame.columns, frame_rows(frame), header, answer) is None


@pytest.mark.parametrize("road", list(runs(None, None)))
@pytest.mark.parametrize("name", sorted(SHAPES))
def test_another_shape_of_a_query_gives_its_official_answer(tpch, name, road):
    raw = tpch.model.con._con
    n, build = SHAPES[name]
    header, answer = official_answer(raw, n)
    for frame in bounded(raw, runs(build(tpch), raw)[road], SECONDS):
        assert disagreement(frame.columns, frame_rows(frame), header, answer) is None


def test_each_query_is_written_or_named_with_why():
    assert set(QUERIES) | set(UNEXPRESSIBLE) == set(range(1, 23))
    assert not set(QUERIES) & set(UNEXPRESSIBLE)
    assert all(isinstance(why, str) and why.strip() for why in UNEXPRESSIBLE.values())


def as_values(answer):
    """The answer's rows with its numbers read as numbers and NULL as None, as a frame gives them."""
    def value(text):
        if text == "":
            return None
        try:
            return int(text)
        except ValueError:
            try:
                return float(text)
            except ValueError:
                return text
    return [tuple(value(v) for v in row) for row in answer]


def changed(rows, i, j, value):
    rows = list(rows)
    rows[i] = rows[i][:j] + (value,) + rows[i][j + 1:]
    return rows


# Query 1's answer, changed in one way each; the comparison must see every change.
CHANGES = {
    "a sum off by a cent": lambda header, rows: (header, changed(rows, 0, 3, rows[0][3] + 0.01)),
    "an average off in its ninth place": lambda header, rows: (header, changed(rows, 1, 6, rows[1][6] + 1e-9)),
    "NULL for a value": lambda header, rows: (header, changed(rows, 2, 9, None)),
    "a text in another case": lambda header, rows: (header, changed(rows, 0, 0, "a")),
    "rows out of order": lambda header, rows: (header, rows[1:2] + rows[:1] + rows[2:]),
    "a row missing": lambda header, rows: (header, rows[:-1]),
    "a column renamed": lambda header, rows: (["flag"] + header[1:], rows),
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_the_comparison_sees_a_changed_answer(tpch, change):
    header, answer = official_answer(tpch.model.con._con, 1)
    assert disagreement(header, as_values(answer), header, answer) is None
    assert disagreement(*change(header, as_values(answer)), header, answer) is not None
