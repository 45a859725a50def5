import gc
import weakref

import duckdb
import pandas as pd
import pytest

import kelvo_duckdb.wrapper as wrapper_module
from kelvo_duckdb.expression import BaseExpression, Expression, NegatedExpression
from kelvo_duckdb.model import Model
from kelvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper, TableWrapper

from standins import Model as StandInModel
from standins import RecordingCon, Refused

NO_MODEL = "DataFrameWrapper.ref() requires the wrapper to know its model (create it via Model.data())"


@pytest.fixture
def frame():
    return pd.DataFrame({"id": [1, 2, 3], "name": ["ann", "bob", "cy"], "age": [31, 42, 27]})


@pytest.fixture
def model():
    m = Model()
    yield m
    m.con.close()


def write_table(model, table, df):
    model.con.register("__wrap_src", df)
    try:
        model.con.execute(f"CREATE TABLE {quote(table)} AS SELECT * FROM __wrap_src")
    finally:
        model.con.unregister("__wrap_src")


def quote(name):
    return '"' + name.replace('"', '""') + '"'


def rows(model, name):
    return model.con.execute(f"SELECT * FROM {quote(name)} ORDER BY 1").fetchall()


def object_kind(model, name):
    found = model.con.execute(
        "SELECT 'view' FROM duckdb_views() WHERE view_name = ? AND NOT internal "
        "UNION ALL SELECT 'table' FROM duckdb_tables() WHERE table_name = ?",
        [name, name],
    ).fetchall()
    return [kind for (kind,) in found]


@pytest.fixture
def people(model, frame):
    write_table(model, "people", frame)
    return DataFrameWrapper(frame, name="people", model=model)


def is_column(value, wrapper, name):
    return type(value) is DataColumnReference and value.wrapper is wrapper and value.name == name


# -- construction and fields ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, name, has_model",
    [
        ((), {}, "df", False),
        (("people",), {}, "people", False),
        ((), {"name": "people", "model": "M"}, "people", True),
    ],
)
def test_frame_wrapper_stores_fields_as_given(frame, args, kwargs, name, has_model):
    w = DataFrameWrapper(frame, *args, **kwargs)
    assert w.df is frame
    assert w._wrapper_name == name
    assert w._model == ("M" if has_model else None)


def test_name_is_a_column_when_the_frame_has_one(frame):
    w = DataFrameWrapper(frame, name="people")
    assert is_column(w.name, w, "name")
    assert w.name is not w.name  # a new reference at each read
    assert w._wrapper_name == "people"
    assert repr(w.name) == "people.name"


def test_name_is_the_wrapper_name_without_such_a_column():
    w = DataFrameWrapper(pd.DataFrame({"id": [1]}), name="ids")
    assert w.name == "ids"
    with pytest.raises(AttributeError):
        w.name = "other"


# -- columns --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "exclude, expected",
    [
        (None, ["id", "name", "age"]),
        ([], ["id", "name", "age"]),
        ((), ["id", "name", "age"]),
        (["id"], ["name", "age"]),
        ({"id", "age"}, ["name"]),
        (["id", "name", "age"], []),
    ],
)
def test_to_schema_maps_columns_in_frame_order(frame, exclude, expected):
    w = DataFrameWrapper(frame, name="people")
    schema = w.to_schema() if exclude is None else w.to_schema(exclude)
    assert type(schema) is dict and list(schema) == expected
    for label, ref in schema.items():
        assert is_column(ref, w, label)
    assert w.to_schema() is not w.to_schema()


@pytest.mark.parametrize("label", ["id", "age"])
def test_attribute_and_item_give_new_column_references(frame, label):
    w = DataFrameWrapper(frame, name="people")
    by_attr, by_item = getattr(w, label), w[label]
    assert is_column(by_attr, w, label) and is_column(by_item, w, label)
    assert by_attr is not by_item


def test_item_access_reaches_labels_attributes_cannot():
    df = pd.DataFrame({"first name": [1], 3: [2], "df": [3], "ref": [4], "to_schema": [5]})
    w = DataFrameWrapper(df, name="odd")
    for label in ["first name", 3, "df", "ref", "to_schema"]:
        assert is_column(w[label], w, label)
    # The wrapper's own attributes are found before columns.
    assert w.df is df and callable(w.ref) and callable(w.to_schema)
    assert repr(w[3]) == "odd.3"


@pytest.mark.parametrize(
    "access, label, error",
    [
        (lambda w: w.missing, "missing", AttributeError),
        (lambda w: getattr(w, "no such"), "no such", AttributeError),
        (lambda w: w["missing"], "missing", KeyError),
        (lambda w: w[0], "0", KeyError),
    ],
)
def test_missing_columns_are_refused(frame, access, label, error):
    w = DataFrameWrapper(frame, name="people")
    with pytest.raises(error) as info:
        access(w)
    assert type(info.value) is error
    assert info.value.args == ("DataFrame has no column '" + label + "'",)


def test_probing_a_missing_attribute_answers_absent(frame):
    w = DataFrameWrapper(frame, name="people")
    assert not hasattr(w, "missing") and hasattr(w, "age")


# -- the column node ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, left, op, right",
    [
        (lambda c: c > 30, "col", ">", 30),
        (lambda c: 30 < c, "col", ">", 30),
        (lambda c: c == "ann", "col", "=", "ann"),
        (lambda c: None != c, "col", "!=", None),
        (lambda c: 10 - c, 10, "-", "col"),
        (lambda c: c * 2, "col", "*", 2),
        (lambda c: c.isin([1, 2]), "col", "in", [1, 2]),
        (lambda c: c & True, "col", "&", True),
    ],
)
def test_operators_build_nodes_on_columns(frame, build, left, op, right):
    col = DataFrameWrapper(frame, name="people").age
    node = build(col)
    assert type(node) is Expression and node.op == op
    assert (node.left is col) if left == "col" else (node.left == left)
    assert (node.right is col) if right == "col" else (node.right == right)


def test_column_is_a_node_without_truth_or_value_equality(frame):
    w = DataFrameWrapper(frame, name="people")
    a, b = w.age, w.age
    assert isinstance(a, BaseExpression)
    assert (a == a) is True and (a != a) is False
    assert type(a == b) is Expression  # two handles on one column are still two nodes
    assert len({a, b}) == 2 and hash(a) == id(a)
    with pytest.raises(TypeError, match="don't support Python's `and`/`or`/`not`"):
        bool(a > 1)
    with pytest.raises(TypeError, match="~ binds tighter"):
        ~a
    assert type(~(a > 1)) is NegatedExpression


class NamedOnly:
    name = "plain"


@pytest.mark.parametrize(
    "source, label, text",
    [
        (DataFrameWrapper(None, name="people"), "age", "people.age"),
        (TableWrapper("main.orders"), "amount", "main.orders.amount"),
        (NamedOnly(), "x", "plain.x"),
        (object(), "x", ".x"),
        (None, 7, ".7"),
    ],
)
def test_column_text_names_its_source(source, label, text):
    assert repr(DataColumnReference(source, label)) == text
    assert repr(DataColumnReference(source, label) + 1) == "(" + text + " + 1)"


def test_column_text_of_a_wrapper_not_yet_initialised_is_unnamed():
    for cls in (DataFrameWrapper, TableWrapper):
        bare = cls.__new__(cls)
        assert repr(DataColumnReference(bare, "x")) == ".x"
    with pytest.raises(AttributeError):
        DataFrameWrapper.__new__(DataFrameWrapper).age


@pytest.mark.parametrize("make", [lambda: DataFrameWrapper(None, name="same"), lambda: TableWrapper("same")])
def test_wrappers_compare_and_hash_by_identity(make):
    a, b = make(), make()
    assert a == a and a != b and not (a == b)
    assert hash(a) == hash(a) and len({a, b}) == 2


def test_self_referencing_column_text_is_a_recursion_error_not_a_crash():
    col = DataColumnReference(None, "x")
    col.name = col
    with pytest.raises(RecursionError):
        repr(col)


# -- ref ------------------------------------------------------------------------------------------


def test_ref_makes_numbered_views_over_the_first_table(model, people, frame):
    model._df_counter = 2
    first, second = people.ref(), people.ref()
    assert (first._wrapper_name, second._wrapper_name) == ("df_3", "df_4")
    assert model._df_counter == 4
    for made in (first, second):
        assert type(made) is DataFrameWrapper and made.df is frame and made._model is model
        assert object_kind(model, made._wrapper_name) == ["view"]
        assert rows(model, made._wrapper_name) == rows(model, "people")
    views = dict(model.con.execute("SELECT view_name, sql FROM duckdb_views() WHERE NOT internal").fetchall())
    assert "FROM people" in views["df_3"] and "FROM people" in views["df_4"]


def test_ref_counts_from_an_absent_counter(model, people):
    assert not hasattr(model, "_df_counter")
    assert people.ref()._wrapper_name == "df_1" and model._df_counter == 1


def test_ref_of_a_ref_selects_from_the_view(model, people):
    second = people.ref().ref()
    assert second._wrapper_name == "df_2"
    assert rows(model, "df_2") == rows(model, "people")


@pytest.mark.parametrize("existing", ["TABLE", "VIEW", "TEMP TABLE", "frame"])
@pytest.mark.parametrize("spelled", ["df_1", "DF_1"])
def test_ref_passes_over_a_generated_name_another_object_holds(model, people, existing, spelled):
    if existing == "frame":
        model.con.register(spelled, pd.DataFrame({"x": [42]}))
    else:
        model.con.execute(f'CREATE {existing} "{spelled}" AS SELECT 42 AS x')
    made = people.ref()
    assert made._wrapper_name == "df_2" and model._df_counter == 2
    assert rows(model, spelled) == [(42,)]  # the caller's object is kept as it was
    assert object_kind(model, "df_2") == ["view"] and rows(model, "df_2") == rows(model, "people")


@pytest.mark.parametrize(
    "table, alias",
    [
        ("people", "friends"),
        ('we"ird', 'al"ias'),
        ("people", 'x"; DROP TABLE people; --'),
        ("it's", "sp ace.dot"),
    ],
)
def test_ref_with_an_alias_quotes_every_name_and_leaves_the_counter(model, frame, table, alias):
    write_table(model, table, frame)
    made = DataFrameWrapper(frame, name=table, model=model).ref(alias)
    assert made._wrapper_name == alias and made.df is frame
    assert object_kind(model, alias) == ["view"]
    assert object_kind(model, table) == ["table"]
    assert rows(model, alias) == rows(model, table)
    assert not hasattr(model, "_df_counter")


def test_ref_with_an_alias_never_replaces_an_existing_object(model, people):
    model.con.execute("CREATE TABLE kept AS SELECT 1 AS x")
    with pytest.raises(duckdb.Error):
        people.ref("kept")
    assert object_kind(model, "kept") == ["table"] and rows(model, "kept") == [(1,)]


def test_ref_without_a_model_is_refused(frame):
    w = DataFrameWrapper(frame, name="people")
    with pytest.raises(ValueError) as info:
        w.ref()
    assert str(info.value) == NO_MODEL
    with pytest.raises(ValueError, match=r"requires the wrapper to know its model"):
        w.ref("named")


def test_a_failing_create_view_raises_and_keeps_the_counter_advanced(model, frame):
    ghost = DataFrameWrapper(frame, name="no_such_table", model=model)
    with pytest.raises(duckdb.CatalogException):
        ghost.ref()
    assert model._df_counter == 1
    assert object_kind(model, "df_1") == []


def test_a_wrapper_that_cannot_be_made_leaves_no_view(model, people, monkeypatch):
    class Boom(Exception):
        pass

    def refuse(*args, **kwargs):
        raise Boom("no wrapper")

    monkeypatch.setattr(wrapper_module, "DataFrameWrapper", refuse)
    with pytest.raises(Boom):
        people.ref()
    with pytest.raises(Boom):
        people.ref("named")
    assert object_kind(model, "df_1") == [] and object_kind(model, "named") == []
    assert model._df_counter == 1


def test_a_view_that_cannot_be_dropped_after_a_refused_wrapper_is_recorded(monkeypatch):
    class Boom(Exception):
        pass

    real = duckdb.connect()
    real.execute("CREATE TABLE people AS SELECT 1 AS id")
    con = RecordingCon(real, refuse={"DROP VIEW": Refused("locked")})
    stand_in = StandInModel(con)
    source = DataFrameWrapper(None, name="people", model=stand_in)

    def refuse(*args, **kwargs):
        raise Boom("no wrapper")

    monkeypatch.setattr(wrapper_module, "DataFrameWrapper", refuse)
    with pytest.raises(Boom):
        source.ref("named")
    assert stand_in._quiet_failures == [('DROP VIEW IF EXISTS "named"', "locked")]
    assert real.execute("SELECT * FROM named").fetchall() == [(1,)]
    real.close()


@pytest.mark.parametrize("taken", [[], ["df_7"], ["df_7", "df_8"]])
def test_ref_statements_in_order_and_no_drop(taken):
    real = duckdb.connect()
    real.execute('CREATE TABLE "pe""ople" AS SELECT 1 AS id')
    for name in taken:
        real.execute(f"CREATE TABLE {name} AS SELECT 'theirs' AS v")
    con = RecordingCon(real)
    stand_in = StandInModel(con)
    stand_in._df_counter = 6
    made = DataFrameWrapper(None, name='pe"ople', model=stand_in).ref()
    name = f"df_{7 + len(taken)}"
    assert made._wrapper_name == name and made._model is stand_in and stand_in._df_counter == 7 + len(taken)
    # one look-up per number drawn, then the view; nothing is dropped
    assert len(con.statements) == len(taken) + 2 and not any(s.startswith("DROP") for s in con.statements)
    assert con.statements[-1] == f'CREATE VIEW "{name}" AS SELECT * FROM "pe""ople"'
    assert real.execute(f"SELECT * FROM {name}").fetchall() == [(1,)]
    for kept in taken:
        assert real.execute(f"SELECT * FROM {kept}").fetchall() == [("theirs",)]
    real.close()


def test_ref_passes_on_interrupts_from_the_name_look_up():
    real = duckdb.connect()
    con = RecordingCon(real, refuse={"SELECT count(*)": KeyboardInterrupt()})
    stand_in = StandInModel(con)
    with pytest.raises(KeyboardInterrupt):
        DataFrameWrapper(None, name="people", model=stand_in).ref()
    assert len(con.statements) == 1 and stand_in._df_counter == 1
    real.close()


# -- TableWrapper ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, alias",
    [("main.orders", "orders"), ("orders", "orders"), ("db.main.orders", "orders"), ("trailing.", "")],
)
def test_table_wrapper_alias_is_the_last_part(name, alias):
    t = TableWrapper(name)
    assert (t.name, t.alias) == (name, alias)


def test_table_wrapper_attributes_are_unchecked_columns():
    t = TableWrapper("main.orders")
    for label in ["amount", "not_a_column", "name_x", "alias2"]:
        assert is_column(getattr(t, label), t, label)
    for label in ["concept", "df", "_private", 5]:
        assert is_column(t[label], t, label)
    assert t.name == "main.orders" and t.alias == "orders"


def test_a_table_wrapper_is_neither_iterable_nor_a_container():
    # Every item of a table wrapper is a column, so the sequence protocol over __getitem__ never
    # ended: iterating or testing membership ran forever, growing memory.
    t = TableWrapper("main.orders")
    for iterate in (iter, list, tuple, sorted, lambda w: [c for c in w]):
        with pytest.raises(TypeError, match=r"^'TableWrapper' object is not iterable: a table's columns are read"):
            iterate(t)
    for item in (None, "amount", 5, t.amount, t):
        with pytest.raises(TypeError, match=r"^'TableWrapper' object does not support 'in': a table's columns"):
            item in t  # noqa: B015 - the test is the refusal
    assert is_column(t[0], t, 0)  # items stay columns


@pytest.mark.parametrize(
    "attribute",
    [
        "concept", "partitions", "partition_by", "table_name", "is_concept_to_concept", "properties",
        "identify_by", "get_identity_scheme", "df", "_private", "_", "__deepcopy__",
    ],
)
def test_table_wrapper_answers_probed_names_as_absent(attribute):
    t = TableWrapper("main.orders")
    with pytest.raises(AttributeError) as info:
        getattr(t, attribute)
    assert info.value.args == ("TableWrapper has no attribute '" + attribute + "'",)
    assert not hasattr(t, attribute)


# -- lifetime -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda: DataFrameWrapper(None, name="w"),
        lambda: TableWrapper("t"),
        lambda: DataColumnReference(None, "c"),
    ],
)
def test_cycles_through_wrappers_and_columns_are_collected(make):
    obj = make()
    column = DataColumnReference(obj, "c")
    obj.keep = column  # obj -> column -> obj
    if isinstance(obj, DataFrameWrapper):
        obj._model = obj
    watch = weakref.ref(column)
    del obj, column
    gc.collect()
    assert watch() is None


def test_ref_never_drops_its_own_source():
    import pandas as pd

    from kelvo_duckdb.model import Model
    from kelvo_duckdb.wrapper import DataFrameWrapper

    m = Model(require_extension=False)
    m.con.execute("CREATE TABLE DF_3 AS SELECT 1 AS x")
    w = DataFrameWrapper(pd.DataFrame({"x": [1]}), name="DF_3", model=m)
    m._df_counter = 2
    view = w.ref()
    assert view._wrapper_name == "df_4" and m._df_counter == 4
    assert m.con.execute("SELECT x FROM DF_3").fetchall() == [(1,)]
    assert m.con.execute("SELECT x FROM df_4").fetchall() == [(1,)]


@pytest.mark.parametrize("wrap", ["frame", "type"])
def test_very_deep_chains_of_plain_objects_are_released_without_crashing(wrap):
    from kelvo_duckdb.types import Type
    from kelvo_duckdb.wrapper import DataFrameWrapper

    make = {"frame": DataFrameWrapper, "type": lambda x: Type(x, "t")}[wrap]
    chain = 1
    for _ in range(300_000):
        chain = make(chain)
    del chain
