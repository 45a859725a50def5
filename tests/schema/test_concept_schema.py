"""Concept tables and their catalog registration."""

import warnings

import pytest

from kelvo_duckdb import concept_schema as cs
from kelvo_duckdb import types as T
from standins import engine_catalog



def columns(model, table):
    return model.con.execute(
        "SELECT column_name, data_type, column_default FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
        [table],
    ).fetchall()


def primary_key(model, table):
    rows = model.con.execute(
        "SELECT constraint_column_names FROM duckdb_constraints() WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
        [table],
    ).fetchall()
    return [list(r[0]) for r in rows]


def catalog(model):
    return engine_catalog(model.con)["concepts"]


@pytest.mark.parametrize(
    "name, identity, cols, pk, keys",
    [
        ("Event", None, [("id", "VARCHAR")], ["id"], ["id"]),
        ("Customer", {"code": T.String}, [("code", "VARCHAR")], ["code"], ["code"]),
        (
            "Person",
            {"name": T.String, "age": T.Integer},
            [("name", "VARCHAR"), ("age", "BIGINT"), ("id", "VARCHAR")],
            ["name", "age"],
            ["name", "age"],
        ),
        ("Pair", {"id": T.String, "n": T.Integer}, [("id", "VARCHAR"), ("n", "BIGINT")], ["id", "n"], ["id", "n"]),
    ],
)
def test_table_layout_and_registration(model, name, identity, cols, pk, keys):
    c = model.Concept(name, identify_by=identity)
    table = name.lower()
    assert [(n, t) for n, t, _ in columns(model, table)] == cols
    assert primary_key(model, table) == [pk]
    entry = catalog(model)[name]
    assert (entry["table"], entry["keys"], entry["parents"]) == (table, keys, [])
    assert c._table_pre_existed is False


def test_identity_less_key_defaults_to_a_uuid(model):
    model.Concept("Event")
    (_, _, default), = columns(model, "event")
    assert "uuid()" in default
    model.con.execute('INSERT INTO event DEFAULT VALUES')
    (value,) = model.con.execute("SELECT id FROM event").fetchone()
    assert len(value) == 36


def test_composite_id_is_the_shared_composite_text(model):
    model.Concept("Person", identify_by={"name": T.String, "age": T.Integer})
    model.con.execute("INSERT INTO person VALUES ('a_b\\c', 7)")
    (generated,) = model.con.execute("SELECT id FROM person").fetchone()
    assert generated == "a\\_b\\\\c_7"


def test_parents_in_registration(model):
    a = model.Concept("Occurrence")
    b = model.Concept("Thing")
    model.Concept("Event", extends=[a, b])
    assert catalog(model)["Event"]["parents"] == ["Occurrence", "Thing"]


def test_registration_waits_for_the_next_statement(model):
    model.Concept("Customer", identify_by={"code": T.String})
    rows = model._pending_catalog_batch._rows["vesk_register_concept"]
    assert list(rows.values()) == [("Customer", "customer", "code", "")]
    assert "Customer" in catalog(model)
    assert not getattr(model, "_pending_catalog_batch", None)


@pytest.mark.parametrize(
    "target_identity, expected",
    [
        ({"iso": T.String}, "VARCHAR"),
        ({"n": T.Integer}, "BIGINT"),
        ({"a": T.Integer, "b": T.Integer}, "VARCHAR"),
    ],
)
def test_concept_typed_key_takes_the_referred_identity_type(model, target_identity, expected):
    target = model.Concept("Target", identify_by=target_identity)
    model.Concept("Holder", identify_by={"target": target})
    assert columns(model, "holder")[0][:2] == ("target", expected)
    assert cs._resolve_concept_identity_sql_type(target) == expected


def test_concept_typed_keys_are_followed_through_chains(model):
    a = model.Concept("A", identify_by={"n": T.Integer})
    b = model.Concept("B", identify_by={"a": a})
    c = model.Concept("C", identify_by={"b": b})
    assert cs._resolve_concept_identity_sql_type(c) == "BIGINT"


@pytest.mark.parametrize(
    "subtypes, expected",
    [
        ([{"n": T.Integer}, {"m": T.Integer}], "BIGINT"),
        ([{"n": T.Integer}, {"s": T.String}], "VARCHAR"),
        ([], "VARCHAR"),
        ([{"n": T.Integer}, {"a": T.Integer, "b": T.Integer}], "BIGINT"),
    ],
)
def test_identity_less_concept_resolves_through_direct_subtypes(model, subtypes, expected):
    base = model.Concept("Base")
    for i, ident in enumerate(subtypes):
        model.Concept(f"Sub{i}", identify_by=ident, extends=[base])
    assert cs._resolve_concept_identity_sql_type(base) == expected


def test_a_cycle_of_concept_typed_identities_is_refused(model):
    a = model.Concept("A", identify_by={"n": T.Integer}, sync=False)
    b = model.Concept("B", identify_by={"a": a}, sync=False)
    a.identify_by = {"b": b}
    with pytest.raises(ValueError, match="A -> B -> A"):
        cs._resolve_concept_identity_sql_type(a)


def test_key_type_without_sql_type_is_varchar(model):
    class Opaque:
        name = "Opaque"

    # the identity member would refuse the unknown type name, so declaring refuses it before the table
    with pytest.raises(ValueError, match="Unrecognized primitive type name 'Opaque'"):
        model.Concept("Bag", identify_by={"k": Opaque()})
    assert columns(model, "bag") == [] and "Bag" not in model._concepts


def test_invalid_type_name_creates_nothing_and_queues_nothing(model):
    class Evil:
        name = "Evil"
        sql_type = "INTEGER); DROP TABLE x; --"

    with pytest.raises(ValueError, match="evilbag.k"):
        model.Concept("EvilBag", identify_by={"k": Evil()})
    assert columns(model, "evilbag") == []
    assert "EvilBag" not in model._concepts
    assert "EvilBag" not in catalog(model)


def test_registration_keys_follow_member_column_names(model):
    c = model.Concept("Customer", identify_by={"code": T.String})
    c.properties["code"].column_name = "customer_code"
    c._sync_schema()
    assert catalog(model)["Customer"]["keys"] == ["customer_code"]
    assert [n for n, _, _ in columns(model, "customer")] == ["code"]


def test_existing_table_is_adopted_untouched(model):
    model.con.execute("CREATE TABLE legacy (x INTEGER, code VARCHAR)")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = model.Concept("Legacy", identify_by={"code": T.String})
    assert c._table_pre_existed is True
    assert columns(model, "legacy") == [("x", "INTEGER", None), ("code", "VARCHAR", None)]
    assert primary_key(model, "legacy") == []
    assert catalog(model)["Legacy"]["keys"] == ["code"]


def test_resync_finds_the_table_it_created(model):
    c = model.Concept("Customer", identify_by={"code": T.String})
    assert c._table_pre_existed is False
    c._sync_schema()
    assert c._table_pre_existed is True


def test_probe_matches_the_name_without_regard_to_case(model):
    model.con.execute('CREATE TABLE "MixedCase" (id VARCHAR, extra INTEGER)')
    c = model.Concept("Mixed", table_name="mixedcase")
    assert c._table_pre_existed is True
    assert [n for n, _, _ in columns(model, "MixedCase")] == ["id", "extra"]


def test_probe_ignores_tables_in_other_schemas(model):
    model.con.execute("CREATE SCHEMA other")
    model.con.execute("CREATE TABLE other.thing (z INTEGER)")
    c = model.Concept("Thing")
    assert c._table_pre_existed is False
    main = model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = 'thing' AND schema_name = 'main'"
    ).fetchall()
    assert main == [("id",)]
    rows = model.con.execute(
        "SELECT schema_name FROM duckdb_tables() WHERE table_name = 'thing' ORDER BY schema_name"
    ).fetchall()
    assert rows == [("main",), ("other",)]


# DuckDB itself cannot SET a schema whose name holds a double quote
@pytest.mark.parametrize(
    "schema, switch", [("other", "USE {q}"), ("other", "SET schema = {l}"), ('we"ird', "USE {q}")])
def test_probe_follows_a_change_of_schema(model, schema, switch):
    q, l = '"' + schema.replace('"', '""') + '"', "'" + schema + "'"
    model.Concept("Before")  # a probe in main first: nothing of it may outlive the switch
    model.con.execute(f"CREATE SCHEMA {q}")
    model.con.execute(f"CREATE TABLE {q}.held (id VARCHAR)")
    model.con.execute("CREATE TABLE main.fresh (id VARCHAR)")
    model.con.execute(switch.format(q=q, l=l))
    assert model.Concept("Held")._table_pre_existed is True
    assert model.Concept("Fresh")._table_pre_existed is False
    assert model.con.execute(
        "SELECT schema_name FROM duckdb_tables() WHERE table_name = 'fresh' ORDER BY schema_name").fetchall() == [
            ("main",), (schema,)]
    assert not getattr(model, "_quiet_failures", [])


BROWNFIELD = (
    "vesk: concept 'B' is declared over the pre-existing table 'bf_b' with an identify_by type that disagrees with "
    "the real column: {detail}. Comparisons still work (DuckDB casts across types), but the model's idea of the "
    "key's type is what propagates to generated identity columns and to any concept keyed on this one, so the two "
    "will stay out of step. Declare the type the column actually has, or change the column."
)


@pytest.mark.parametrize(
    "ddl, identity, detail",
    [
        ("a VARCHAR, v INTEGER", {"a": T.Integer}, "'a' declared BIGINT but column 'a' is VARCHAR"),
        (
            "a VARCHAR, b DOUBLE",
            {"a": T.Integer, "b": T.String},
            "'a' declared BIGINT but column 'a' is VARCHAR; 'b' declared VARCHAR but column 'b' is DOUBLE",
        ),
        ("A VARCHAR", {"a": T.Integer}, "'a' declared BIGINT but column 'a' is VARCHAR"),
        ("a INTEGER", {"a": T.Integer}, None),
        ("a VARCHAR(50)", {"a": T.String}, None),
        ("a STRUCT(x INTEGER)", {"a": T.Integer}, None),
    ],
)
def test_brownfield_identity_type_check(model, ddl, identity, detail):
    model.con.execute(f"CREATE TABLE bf_b ({ddl})")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.Concept("B", table_name="bf_b", identify_by=identity)
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert texts == ([BROWNFIELD.format(detail=detail)] if detail else [])
    # attributed to the line that declared the concept
    assert all(w.filename == __file__ for w in caught if issubclass(w.category, UserWarning))


@pytest.mark.parametrize(
    "ddl, hint",
    [("other INTEGER", ""), ('"Date received" DATE', " -- did you mean 'Date received'?")],
)
def test_adopted_table_without_an_identity_column_is_refused(model, ddl, hint):
    model.con.execute(f"CREATE TABLE bf_b ({ddl})")
    key = "a" if hint == "" else "date_received"
    with pytest.raises(ValueError) as info:
        model.Concept("B", table_name="bf_b", identify_by={key: T.String})
    assert str(info.value) == (
        f"identify_by key '{key}' on concept 'B' has no matching column '{key}' on the existing table 'bf_b'{hint}")
    cols = [r[0] for r in model.con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'bf_b'").fetchall()]
    assert key not in cols  # no phantom column was added


def test_brownfield_warning_turned_error_is_passed_over_and_recorded(model):
    model.con.execute("CREATE TABLE bf_b (a VARCHAR)")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = model.Concept("B", table_name="bf_b", identify_by={"a": T.Integer})
    assert c._table_pre_existed is True
    (statement, error), = model._quiet_failures
    assert "bf_b" in statement and error.startswith("vesk: concept 'B'")
    assert "B" in catalog(model)


class FailingProbes:
    """A connection whose table probes fail; every other statement runs. It keeps what it is sent."""

    def __init__(self, real):
        self.real = real
        self.sent = []

    def execute(self, sql, *params):
        self.sent.append(sql)
        if "pragma_table_info" in sql or "information_schema.tables" in sql:
            raise RuntimeError("probe down")
        return self.real.execute(sql, *params)

    def __getattr__(self, name):
        return getattr(self.real, name)


# a plain name is probed by its table info, one the table-info function cannot spell by the listing;
# a table the declaration could make is not probed for at all
@pytest.mark.parametrize("existing", [False, True])
@pytest.mark.parametrize("table", ["customer", 'cus"tomer'])
def test_probe_failure_is_quiet_and_recorded(table, existing):
    import duckdb

    from kelvo_duckdb.model import Model

    con = FailingProbes(duckdb.connect(config={"allow_unsigned_extensions": "true"}))
    if existing:
        con.real.execute("CREATE TABLE " + '"' + table.replace('"', '""') + '" (code VARCHAR)')
    model = Model(connection=con)
    c = model.Concept("Customer", table_name=table, identify_by={"code": T.String})
    assert c._table_pre_existed is False
    probes = [s for s in con.sent if "pragma_table_info" in s or "information_schema.tables" in s]
    failures = [err for _, err in getattr(model, "_quiet_failures", []) if "probe down" in err]
    assert (bool(probes), bool(failures)) == (existing, existing)
    assert [n for n, _, _ in columns(model, table)] == ["code"]


def test_the_probe_is_not_answered_by_a_python_variable_of_that_name(model):
    import pandas as pd

    customer = pd.DataFrame({"other": [1]})  # what DuckDB would scan for FROM customer
    c = model.Concept("Customer", identify_by={"code": T.String})
    assert c._table_pre_existed is False and len(customer) == 1
    assert [n for n, _, _ in columns(model, "customer")] == ["code"]


def test_probing_a_missing_table_keeps_the_column_cache(model):
    from kelvo_duckdb import column_cache as cc

    model.Concept("Kept", identify_by={"code": T.String})
    assert cc._cache(model).get("kept") == ["code"]
    model.Concept("Fresh", identify_by={"code": T.String})
    assert cc._cache(model).get("kept") == ["code"]


@pytest.mark.parametrize("table", ["plain_t", "Mixed Case", 'has"quote', "dotted.name"])
def test_the_probe_finds_an_existing_table_of_any_name(model, table):
    quoted = '"' + table.replace('"', '""') + '"'
    model.con.execute(f"CREATE TABLE {quoted} (code VARCHAR, extra INTEGER)")
    c = model.Concept("Probed", table_name=table, identify_by={"code": T.String})
    assert c._table_pre_existed is True
    assert not getattr(model, "_quiet_failures", [])


@pytest.mark.parametrize("existing", [False, True])
def test_declaring_keeps_the_callers_transaction(model, existing):
    model.con.execute("CREATE TABLE kept (a INTEGER)")
    if existing:
        model.con.execute("CREATE TABLE fresh (code VARCHAR)")
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO kept VALUES (1)")
    c = model.Concept("Fresh", identify_by={"code": T.String})
    assert c._table_pre_existed is existing
    model.con.execute("INSERT INTO kept VALUES (2)")
    model.con.execute("COMMIT")
    assert model.con.execute("SELECT count(*) FROM kept").fetchone() == (2,)


@pytest.mark.parametrize(
    "text, family",
    [
        ("DECIMAL(10,2)", "fractional"),
        ("VARCHAR(50)", "string"),
        ("TIMESTAMP WITH TIME ZONE", "temporal"),
        (" bigint ", "integer"),
        ("INTEGER[]", "integer"),
        ("STRUCT(a INTEGER)", None),
        ("MAP(VARCHAR, INTEGER)", None),
        ("BLOB", "binary"),
        ("bool", "boolean"),
        ("", None),
        (None, None),
        ("(INTEGER", None),
    ],
)
def test_type_family(text, family):
    assert cs._type_family(text) == family


def test_type_families_are_disjoint():
    seen = set()
    for names in cs._TYPE_FAMILIES.values():
        assert not (seen & names)
        seen |= names
    assert len(seen) == 50


def test_decimal_identity_key(model):
    price = T.Number.size(10, 2)
    c = model.Concept("Item", identify_by={"price": price})
    assert columns(model, "item")[0][:2] == ("price", "DECIMAL(10,2)")
    member = c.properties["price"]
    assert member.fstring == "{Concept:Item} has {Primitive:Number.size(10,2):price}"
    assert member.target_type == "Number.size(10,2)"
    assert catalog(model)["Item"]["properties"] == [{"member": "price", "column": "price"}]
