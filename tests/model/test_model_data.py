import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.wrapper import DataFrameWrapper


@pytest.fixture
def model():
    return Model(require_extension=False)


def frames_registered(model):
    return model.con.execute("SELECT view_name FROM duckdb_views() WHERE temporary AND NOT internal").fetchall()


def rows(model, name):
    return model.con.execute(f'SELECT * FROM "{name}" ORDER BY ALL').fetchall()


def test_data_frames_get_numbered_tables(model):
    first = model.data(pd.DataFrame({"a": [2, 1]}))
    assert isinstance(first, DataFrameWrapper) and first._wrapper_name == "df_1"
    alias = first.ref()
    second = model.data(pd.DataFrame({"b": ["x"]}))
    assert (alias._wrapper_name, second._wrapper_name) == ("df_2", "df_3")
    assert rows(model, "df_1") == [(1,), (2,)] and rows(model, "df_3") == [("x",)]
    tables = {r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
    assert {"df_1", "df_3"} <= tables


@pytest.mark.parametrize("leftover", ["CREATE VIEW df_1 AS SELECT 'old' AS v", "CREATE TABLE DF_1 AS SELECT 'old' AS v",
                                      "CREATE TABLE df_1 AS SELECT 'old' AS v; CREATE VIEW df_2 AS SELECT 'old' AS v"])
def test_data_passes_over_a_name_held_by_another_object(model, leftover):
    model.con.execute(leftover)
    taken = leftover.count("CREATE")
    frame = pd.DataFrame({"v": ["new"]})
    w = model.data(frame)
    name = f"df_{taken + 1}"
    assert w.df is frame and w._wrapper_name == name and model._df_counter == taken + 1
    assert rows(model, name) == [("new",)]
    assert all(rows(model, f"df_{n}") == [("old",)] for n in range(1, taken + 1))


def test_data_and_ranges_leave_no_frame_registered(model):
    w = model.data(pd.DataFrame({"v": [1, 2]}))
    model.range(3)
    # the table is the source: writes reach it and reads see them, no frame stands in front of it
    model.con.execute(f"INSERT INTO {w._wrapper_name} VALUES (3)")
    assert rows(model, w._wrapper_name) == [(1,), (2,), (3,)]
    assert frames_registered(model) == []


def test_table_reads_a_table_and_keeps_it_intact(model):
    model.con.execute("CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR)")
    model.con.execute("INSERT INTO people VALUES (1, 'Ada'), (2, 'Grace')")
    w = model.Table("people")
    assert w._wrapper_name == "people" and list(w.df["name"]) == ["Ada", "Grace"]
    constraints = model.con.execute(
        "SELECT constraint_type FROM duckdb_constraints() WHERE table_name = 'people'").fetchall()
    assert ("PRIMARY KEY",) in constraints  # the source was not replaced by a copy


def test_a_table_read_by_its_own_name_stays_writable_and_live(model):
    model.con.execute("CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR)")
    model.con.execute("INSERT INTO people VALUES (1, 'Ada')")
    w = model.Table("people")
    assert frames_registered(model) == []
    model.con.execute("INSERT INTO people VALUES (2, 'Grace')")
    model.con.execute("UPDATE people SET name = 'Ada L.' WHERE id = 1")
    model.con.execute("DELETE FROM people WHERE id = 2")
    model.con.execute("ALTER TABLE people ADD COLUMN born INTEGER")
    assert rows(model, "people") == [(1, "Ada L.", None)]
    assert list(w.df["name"]) == ["Ada"]  # the wrapper's frame is the snapshot it was given


def test_table_from_another_schema(model):
    model.con.execute('CREATE SCHEMA "s x"')
    model.con.execute('CREATE TABLE "s x".items AS SELECT 1 AS n')
    w = model.Table("s x.items")
    assert w._wrapper_name == "items" and rows(model, "items") == [(1,)]
    assert frames_registered(model) == []
    model.con.execute("INSERT INTO items VALUES (2)")  # the copy is a table of its own
    assert rows(model, "items") == [(1,), (2,)]


def test_table_refuses_to_overwrite_an_unrelated_table(model):
    model.con.execute("CREATE SCHEMA other")
    model.con.execute("CREATE TABLE other.items AS SELECT 1 AS n")
    model.con.execute("CREATE TABLE items AS SELECT 'keep' AS v")
    with pytest.raises(ValueError, match="would replace the table"):
        model.Table("other.items")
    assert rows(model, "items") == [("keep",)]


def test_missing_table_is_duckdbs_error(model):
    import duckdb

    with pytest.raises(duckdb.CatalogException):
        model.Table("nowhere")


@pytest.mark.parametrize(
    "bounds, values",
    [((5,), [0, 1, 2, 3, 4]), ((2, 5), [2, 3, 4]), ((0, 10, 3), [0, 3, 6, 9]), ((5, 0, -2), [5, 3, 1]),
     ((5, 2), []), ((2.9,), [0, 1]), ((-2.9, 1), [-2, -1, 0])],
)
def test_integer_ranges(model, bounds, values):
    w = model.range(*bounds)
    assert w._wrapper_name == "vesk_range_1" and list(w.df["range"]) == values


def test_a_range_passes_over_a_name_held_by_another_object(model):
    model.con.execute("CREATE VIEW vesk_range_1 AS SELECT 'theirs' AS v")
    w = model.range(2)
    assert w._wrapper_name == "vesk_range_2" and model._range_counter == 2
    assert rows(model, "vesk_range_1") == [("theirs",)] and rows(model, "vesk_range_2") == [(0,), (1,)]


@pytest.mark.parametrize("bounds", [(), (1, 2, 3, 4)])
def test_range_takes_one_to_three_bounds(model, bounds):
    with pytest.raises(ValueError, match=r"^range\(\) takes 1 to 3 integer arguments"):
        model.range(*bounds)
    assert not hasattr(model, "_range_counter")

