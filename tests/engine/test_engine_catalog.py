import json

import duckdb
import pytest
from standins import engine_catalog as catalog


def lit(value):
    """A SQL literal for the fixed test values below (NULL for None)."""
    return "NULL" if value is None else "'" + value.replace("'", "''") + "'"


def register_batch(con, function, rows):
    """Calls `function` once per row of a VALUES list, the way the library batches registrations."""
    width = len(rows[0])
    columns = ", ".join(f"c{i}" for i in range(width))
    values = ", ".join("(" + ", ".join(lit(v) for v in row) + ")" for row in rows)
    sql = f"SELECT {function}({columns}) FROM (VALUES {values}) v({columns})"
    return con.execute(sql).fetchall()


def open_engine(engine_path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    return con


FK_SQL = """
SELECT vesk_register_fk($ct, $cc, $pt, $pc,
    (SELECT count(*) FROM orders c
      WHERE c.customer_id IS NOT NULL
        AND NOT EXISTS (SELECT 1 FROM customers p WHERE p.id = c.customer_id)),
    (SELECT NOT is_nullable FROM duckdb_columns() WHERE table_name = $ct AND column_name = $cc))
"""
FK_ARGS = {"ct": "orders", "cc": "customer_id", "pt": "customers", "pc": "id"}


def make_orders(con, customer_id_type, order_customers):
    con.execute("CREATE TABLE customers (id INTEGER PRIMARY KEY)")
    con.execute("INSERT INTO customers VALUES (1), (2)")
    con.execute(f"CREATE TABLE orders (id INTEGER, customer_id {customer_id_type})")
    for i, customer in enumerate(order_customers):
        con.execute("INSERT INTO orders VALUES (?, ?)", [i, customer])


def concept_fields(cat):
    return {n: (c["registered"], c["table"], c["keys"], c["parents"]) for n, c in cat["concepts"].items()}


@pytest.mark.parametrize(
    "function, rows, read, expected",
    [
        (
            "vesk_register_concept",
            [("A", "ta", "id", ""), ("B", "tb", "k1,k2", "A,union all_7"), ("C", None, None, None)],
            concept_fields,
            {
                "A": (True, "ta", ["id"], []),
                "B": (True, "tb", ["k1", "k2"], ["A", "union all_7"]),
                "C": (True, None, None, None),
            },
        ),
        (
            "vesk_mark_concept_synthetic",
            [("S1",), ("S2",), ("S3",)],
            lambda cat: {n: (c["synthetic"], c["registered"]) for n, c in cat["concepts"].items()},
            {"S1": (True, False), "S2": (True, False), "S3": (True, False)},
        ),
        (
            "vesk_register_property",
            [("A", "p1", "c1"), ("A", "p2", None), ("B", "p1", "")],
            lambda cat: {n: c["properties"] for n, c in cat["concepts"].items()},
            {
                "A": [{"member": "p1", "column": "c1"}, {"member": "p2", "column": None}],
                "B": [{"member": "p1", "column": ""}],
            },
        ),
        (
            "vesk_register_relationship",
            [("A", "owner", "B", "FK:owner_id"), ("A", "tags", "", "JV:a_tags:a_id:tag"), ("B", "r", None, None)],
            lambda cat: {n: c["relationships"] for n, c in cat["concepts"].items()},
            {
                "A": {
                    "owner": {"target": "B", "mapping": "FK:owner_id", "storage": {"kind": "FK", "column": "owner_id"}},
                    "tags": {
                        "target": "",
                        "mapping": "JV:a_tags:a_id:tag",
                        "storage": {
                            "kind": "JV", "table": "a_tags", "source_key": "a_id", "target_key": "tag", "index": [],
                            "value_column": None, "source_qualified": False, "target_qualified": False,
                        },
                    },
                },
                "B": {"r": {"target": None, "mapping": None, "storage": None}},
            },
        ),
        (
            "vesk_register_relationship_property",
            [("owner", "unique"), ("owner", "required"), ("tags", "anything at all")],
            lambda cat: cat["relationship_properties"],
            {"owner": ["required", "unique"], "tags": ["anything at all"]},
        ),
        (
            "vesk_register_view",
            [("V1", "SELECT 1 AS id"), ("V2", None), ("V3", "SELECT 'x' AS id")],
            lambda cat: cat["views"],
            {"V1": "SELECT 1 AS id", "V2": None, "V3": "SELECT 'x' AS id"},
        ),
        (
            "vesk_register_constraint",
            [("k1", "x > 0"), ("k2", None), ("k3", "y = 'it''s'")],
            lambda cat: cat["constraints"],
            {"k1": "x > 0", "k2": None, "k3": "y = 'it''s'"},
        ),
    ],
)
def test_every_row_of_a_values_batch_is_registered(engine_con, function, rows, read, expected):
    assert register_batch(engine_con, function, rows) == [(True,)] * len(rows)
    assert read(catalog(engine_con)) == expected


def test_registration_crossing_chunk_boundaries_applies_every_row(engine_con):
    rows = engine_con.execute(
        "SELECT vesk_register_property('Wide', 'col_' || i, 'col_' || i) FROM range(5000) t(i)"
    ).fetchall()
    assert len(rows) == 5000
    members = [p["member"] for p in catalog(engine_con)["concepts"]["Wide"]["properties"]]
    assert sorted(members) == sorted(f"col_{i}" for i in range(5000))


@pytest.mark.parametrize(
    "calls, read, expected",
    [
        (
            [
                "vesk_register_concept('A', 't1', 'id', 'P')",
                "vesk_mark_concept_synthetic('A')",
                "vesk_register_property('A', 'x', 'x')",
                "vesk_register_concept('A', 't2', 'a,b', NULL)",
            ],
            lambda cat: concept_fields(cat)["A"] + (cat["concepts"]["A"]["synthetic"],),
            (True, "t2", ["a", "b"], None, True),
        ),
        (
            [
                "vesk_register_property('A', 'p1', 'c1')",
                "vesk_register_property('A', 'p2', 'c2')",
                "vesk_register_property('A', 'p3', 'c3')",
                "vesk_register_property('A', 'p1', 'new')",
                "vesk_register_property('A', 'p3', NULL)",
            ],
            lambda cat: [(p["member"], p["column"]) for p in cat["concepts"]["A"]["properties"]],
            [("p1", "new"), ("p2", "c2"), ("p3", None)],
        ),
        (
            [
                "vesk_register_relationship('A', 'r', 'B', 'FK:b_id')",
                "vesk_register_relationship('A', 'r', 'C', 'FKT:a_id')",
            ],
            lambda cat: cat["concepts"]["A"]["relationships"],
            {"r": {"target": "C", "mapping": "FKT:a_id", "storage": {"kind": "FKT", "column": "a_id"}}},
        ),
        (
            ["vesk_register_view('V', 'SELECT 1')", "vesk_register_view('V', 'SELECT 2')"],
            lambda cat: cat["views"],
            {"V": "SELECT 2"},
        ),
        (
            ["vesk_register_constraint('k', 'a')", "vesk_register_constraint('k', NULL)"],
            lambda cat: cat["constraints"],
            {"k": None},
        ),
        (
            [
                "vesk_register_fk('o', 'c', 'p1', 'id', 0, true)",
                "vesk_register_fk('o', 'c', 'p2', 'key', 0, false)",
                "vesk_register_fk('o', 'd', 'p1', 'id', 0, NULL)",
            ],
            lambda cat: [(f["child_column"], f["parent_table"], f["parent_column"], f["child_not_null"])
                         for f in cat["foreign_keys"]],
            [("c", "p2", "key", False), ("d", "p1", "id", None)],
        ),
    ],
)
def test_last_call_wins(engine_con, calls, read, expected):
    for call in calls:
        assert engine_con.execute("SELECT " + call).fetchall() == [(True,)]
    assert read(catalog(engine_con)) == expected


def test_last_row_of_one_batch_wins(engine_con):
    register_batch(engine_con, "vesk_register_concept", [("A", "first", "id", ""), ("A", "second", "k", "")])
    assert concept_fields(catalog(engine_con))["A"] == (True, "second", ["k"], [])


@pytest.mark.parametrize(
    "function, bad_row, fragment",
    [
        ("vesk_register_concept", (None, "t", "id", ""), "concept is NULL"),
        ("vesk_register_concept", ("A", "t", "a,,b", ""), 'invalid key columns for concept "A"'),
        ("vesk_register_concept", ("A", "t", "id", "P,"), 'invalid parent concepts for concept "A"'),
        ("vesk_mark_concept_synthetic", (None,), "concept is NULL"),
        ("vesk_register_property", ("A", None, "c"), "member is NULL"),
        ("vesk_register_relationship", (None, "m", "B", "FK:x"), "source concept is NULL"),
        ("vesk_register_relationship_property", ("r", None), "property is NULL"),
        ("vesk_register_view", (None, "SELECT 1"), "name is NULL"),
        ("vesk_register_constraint", (None, "x"), "name is NULL"),
        # a name that names nothing, however it is spelt
        ("vesk_register_concept", ("", "t", "id", ""), "concept is empty"),
        ("vesk_register_property", ("A", "", "c"), "member is empty"),
        ("vesk_register_relationship", ("A", "", "B", "FK:x"), "member is empty"),
        ("vesk_register_view", ("", "SELECT 1"), "name is empty"),
        # key columns and parents the engine could not resolve
        ("vesk_register_concept", ("A", "t", "id,code,id", ""), '"id" is named twice'),
        ("vesk_register_concept", ("A", "t", "id", "A"), "a concept cannot be its own parent"),
        ("vesk_register_concept", ("A", "t", "id", "P,A"), "a concept cannot be its own parent"),
    ],
)
def test_refused_row_is_an_error_and_its_batch_leaves_no_trace(engine_con, function, bad_row, fragment):
    good_row = tuple("ok" if v is None else v for v in bad_row[:1]) + ("ok",) * (len(bad_row) - 1)
    if function == "vesk_register_relationship":
        good_row = good_row[:3] + ("FK:ok",)
    if function == "vesk_register_concept":
        good_row = ("ok", "t", "id", "")
    before = catalog(engine_con)
    with pytest.raises(duckdb.InvalidInputException, match=fragment):
        register_batch(engine_con, function, [good_row, bad_row])
    assert catalog(engine_con) == before
    assert engine_con.execute("SELECT 42").fetchone() == (42,)


@pytest.mark.parametrize("order", [["A", "B", "C"], ["C", "B", "A"]])
def test_parents_that_lead_back_are_refused_in_any_order(engine_con, order):
    # A extends B extends C; C extending A closes the loop whichever arrives first
    parents = {"A": "B", "B": "C", "C": ""}
    for name in order:
        register_batch(engine_con, "vesk_register_concept", [(name, name.lower(), "id", parents[name])])
    before = catalog(engine_con)
    with pytest.raises(duckdb.InvalidInputException, match='concept "C": "A" already descends from it'):
        register_batch(engine_con, "vesk_register_concept", [("C", "c", "id", "A")])
    assert catalog(engine_con) == before


def test_a_deep_extends_chain_registers(engine_con):
    engine_con.execute("SELECT count(vesk_register_concept('C' || i, 't' || i, 'id', "
                       "CASE WHEN i = 0 THEN '' ELSE 'C' || (i - 1) END)) FROM range(3000) AS r(i)").fetchall()
    assert catalog(engine_con)["concepts"]["C2999"]["parents"] == ["C2998"]
    with pytest.raises(duckdb.InvalidInputException, match="already descends from it"):
        engine_con.execute("SELECT vesk_register_concept('C0', 't0', 'id', 'C2999')")


@pytest.mark.parametrize("threads", [1, 4])
def test_a_statement_over_many_chunks_registers_all_of_its_rows_or_none(engine_con, threads):
    engine_con.execute(f"SET threads = {threads}")
    engine_con.execute("SELECT vesk_register_concept('Keep', 'keep', 'id', '')")
    engine_con.execute("SELECT vesk_register_property('Keep', 'm0', 'old')")
    before = catalog(engine_con)
    # row 50,000 is refused, dozens of chunks after the first ones were applied; rows before it
    # touched a concept that already existed
    with pytest.raises(duckdb.InvalidInputException, match="member is empty"):
        engine_con.execute("SELECT count(vesk_register_property(CASE WHEN i % 7 = 0 THEN 'Keep' ELSE 'C' || i END, "
                           "CASE WHEN i = 50000 THEN '' ELSE 'm' || (i % 7) END, 'new')) "
                           "FROM range(60000) AS r(i)").fetchall()
    after = catalog(engine_con)
    # what was published meanwhile is taken back in a version of its own
    assert after.pop("version") > before.pop("version") and after == before
    # the same statement without the refused row registers every row, and a later one is unaffected
    engine_con.execute("SELECT count(vesk_register_property(CASE WHEN i % 7 = 0 THEN 'Keep' ELSE 'C' || i END, "
                       "'m' || (i % 7), 'new')) FROM range(60000) AS r(i)").fetchall()
    after = catalog(engine_con)["concepts"]
    assert len(after) == 1 + 60000 - len(range(0, 60000, 7))
    assert after["Keep"]["properties"] == [{"member": "m0", "column": "new"}]


def test_foreign_key_with_a_null_name_is_refused(engine_con):
    with pytest.raises(duckdb.InvalidInputException, match="vesk_register_fk: child column is NULL"):
        engine_con.execute("SELECT vesk_register_fk('o', NULL, 'p', 'id', 0, true)")
    assert catalog(engine_con)["foreign_keys"] == []


def test_clear_keeps_foreign_keys_and_drops_the_rest(engine_con):
    for call in [
        "vesk_register_concept('A', 'a', 'id', '')",
        "vesk_mark_concept_synthetic('S')",
        "vesk_register_property('A', 'p', 'p')",
        "vesk_register_relationship('A', 'r', 'B', 'FK:b')",
        "vesk_register_relationship_property('r', 'unique')",
        "vesk_register_view('A', 'SELECT 1 AS id')",
        "vesk_register_constraint('k', 'true')",
        "vesk_register_fk('a', 'b_id', 'b', 'id', 0, true)",
    ]:
        engine_con.execute("SELECT " + call)
    full = catalog(engine_con)
    assert full["concepts"]["A"]["view"] == "SELECT 1 AS id"

    assert engine_con.execute("SELECT vesk_clear_catalog()").fetchall() == [(True,)]
    cleared = catalog(engine_con)
    for section in ("concepts", "relationship_properties", "views", "constraints"):
        assert cleared[section] == {}, section
    assert cleared["foreign_keys"] == full["foreign_keys"] != []
    assert json.loads(engine_con.execute("SELECT vesk_get_constraints()").fetchone()[0]) == {}

    engine_con.execute("SELECT vesk_register_concept('A', 'again', 'id', '')")
    assert catalog(engine_con)["concepts"]["A"]["synthetic"] is False
    assert catalog(engine_con)["concepts"]["A"]["properties"] == []


@pytest.mark.parametrize(
    "orphans, count",
    [([1, 3, 3, 2, 7], 3), ([5, None, 2], 1)],
)
def test_foreign_key_with_orphans_is_refused(engine_con, orphans, count):
    make_orders(engine_con, "INTEGER", orphans)
    rows = "orphan row" if count == 1 else "orphan rows"
    expected = f'vesk: foreign key "orders"."customer_id" does not reference "customers"."id": {count} {rows}'
    with pytest.raises(duckdb.InvalidInputException) as error:
        engine_con.execute(FK_SQL, FK_ARGS)
    assert expected in str(error.value)
    assert catalog(engine_con)["foreign_keys"] == []


@pytest.mark.parametrize(
    "orphan_sql, fragment",
    [
        ("NULL", "orphan count is NULL"),
        ("(SELECT n FROM (SELECT 1::BIGINT AS n) WHERE false)", "orphan count is NULL"),
        ("-1", "negative orphan count -1"),
    ],
)
def test_foreign_key_without_a_usable_count_is_refused(engine_con, orphan_sql, fragment):
    with pytest.raises(duckdb.InvalidInputException, match=fragment) as error:
        engine_con.execute(f"SELECT vesk_register_fk('orders', 'customer_id', 'customers', 'id', {orphan_sql}, true)")
    assert '"orders"."customer_id"' in str(error.value)
    assert catalog(engine_con)["foreign_keys"] == []


@pytest.mark.parametrize("column_type, not_null", [("INTEGER NOT NULL", True), ("INTEGER", False)])
def test_foreign_key_records_the_child_not_null_flag(engine_con, column_type, not_null):
    make_orders(engine_con, column_type, [1, 2, 2])
    assert engine_con.execute(FK_SQL, FK_ARGS).fetchall() == [(True,)]
    assert catalog(engine_con)["foreign_keys"] == [
        {
            "child_table": "orders",
            "child_column": "customer_id",
            "parent_table": "customers",
            "parent_column": "id",
            "child_not_null": not_null,
        }
    ]


def test_four_argument_foreign_key_is_refused_with_the_supported_form(engine_con):
    with pytest.raises(duckdb.BinderException) as error:
        engine_con.execute("SELECT vesk_register_fk('orders', 'customer_id', 'customers', 'id')")
    message = str(error.value)
    assert "orphan_count" in message and "child_not_null" in message and "subquer" in message
    assert catalog(engine_con)["foreign_keys"] == []


def test_get_constraints_is_escaped_json_in_name_order(engine_con):
    constraints = {
        "zeta": 'x = \'say "hi"\'',
        "alpha": "path LIKE 'C:\\\\dir\\\\%'",
        "Mixed Case": "a <> 'line one\nline two\ttabbed'",
        "ünï": "label = '€'",
    }
    register_batch(engine_con, "vesk_register_constraint", list(constraints.items()))
    text = engine_con.execute("SELECT vesk_get_constraints()").fetchone()[0]
    parsed = json.loads(text)
    assert parsed == constraints
    assert list(parsed) == sorted(constraints, key=lambda k: k.encode())


def test_two_databases_keep_separate_catalogs(engine_path):
    a, b = open_engine(engine_path), open_engine(engine_path)
    try:
        a.execute("SELECT vesk_register_concept('OnlyA', 'ta', 'id', '')")
        a.execute("SELECT vesk_register_fk('c', 'p_id', 'p', 'id', 0, true)")
        b.execute("SELECT vesk_register_constraint('onlyB', 'true')")
        b.execute("SELECT vesk_clear_catalog()")
        cat_a, cat_b = catalog(a), catalog(b)
        assert list(cat_a["concepts"]) == ["OnlyA"]
        assert len(cat_a["foreign_keys"]) == 1
        assert cat_b["concepts"] == {} and cat_b["foreign_keys"] == [] and cat_b["constraints"] == {}
    finally:
        a.close()
        b.close()


def test_connections_of_one_database_share_the_catalog(engine_con):
    other = engine_con.cursor()
    other.execute("SELECT vesk_register_concept('Shared', 't', 'id', '')")
    assert "Shared" in catalog(engine_con)["concepts"]
    other.close()


def test_equal_registrations_give_identical_json_whatever_their_order(engine_path):
    calls = [
        "vesk_register_concept('B', 'tb', 'id', 'A')",
        "vesk_register_concept('A', 'ta', 'id', '')",
        "vesk_register_constraint('k2', 'y')",
        "vesk_register_constraint('k1', 'x')",
        "vesk_register_fk('t', 'z', 'p', 'id', 0, true)",
        "vesk_register_fk('t', 'a', 'p', 'id', 0, false)",
        "vesk_register_relationship('A', 'm2', 'B', 'FK:m2')",
        "vesk_register_relationship('A', 'm1', 'B', 'FK:m1')",
    ]
    texts = []
    for order in (calls, calls[::-1]):
        con = open_engine(engine_path)
        for call in order:
            con.execute("SELECT " + call)
        texts.append(con.execute("SELECT vesk_catalog_json()").fetchone()[0])
        con.close()
    assert texts[0] == texts[1]
    assert list(json.loads(texts[0])["concepts"]) == ["A", "B"]


def test_compile_flags_start_clear_on_every_connection(engine_con):
    engine_con.execute("SELECT vesk_register_concept('A', 'a', 'id', '')")
    connections = [engine_con, engine_con.cursor(), engine_con.cursor()]
    for con in connections:
        got = con.execute(
            "SELECT vesk_last_compile_was_contradiction(), vesk_asserted_key_compile_count(), vesk_has_onnxruntime()"
        ).fetchall()
        assert got == [(False, 0, True)]
    types = engine_con.execute(
        "SELECT typeof(vesk_last_compile_was_contradiction()), typeof(vesk_asserted_key_compile_count())"
    ).fetchone()
    assert types == ("BOOLEAN", "BIGINT")
    for con in connections[1:]:
        con.close()


def test_registrations_outlive_a_rolled_back_transaction(engine_con):
    engine_con.begin()
    engine_con.execute("SELECT vesk_register_view('V', 'SELECT 1')")
    engine_con.rollback()
    assert catalog(engine_con)["views"] == {"V": "SELECT 1"}


def storage_of(con, mapping):
    con.execute("SELECT vesk_register_relationship('Item', 'link', 'Other', ?)", [mapping])
    return catalog(con)["concepts"]["Item"]["relationships"]["link"]["storage"]


BRIDGE = {"kind": "JT", "table": "rel_item_link", "source_key": "source_id", "target_key": "target_id",
          "index": [], "value_column": None, "source_qualified": False, "target_qualified": False}


@pytest.mark.parametrize(
    "mapping, changes",
    [
        ("JT:rel_item_link:source_id:target_id", {}),
        ("JT:rel_item_link:source_id:target_id!a,b#w@-q", {"index": ["a", "b"], "value_column": "w", "target_qualified": True}),
        ("JT:rel_item_link:source_id:target_id#value@q-", {"value_column": "value", "source_qualified": True}),
        ("JT:rel_item_link:source_id:target_id@--", {}),
        ("JT:rel_item_link:source_id:target_id!field_1", {"index": ["field_1"]}),
        ("JV:rel_item_link:source_id:target_id!i", {"kind": "JV", "index": ["i"]}),
    ],
)
def test_bridge_mappings_are_read_into_their_parts(engine_con, mapping, changes):
    assert storage_of(engine_con, mapping) == {**BRIDGE, **changes}


@pytest.mark.parametrize(
    "mapping, reason",
    [
        ("XX:col", "unknown prefix"),
        ("fk:col", "unknown prefix"),
        ("FK:", "empty column"),
        ("FK:a#b", "contains '#'"),
        ("JT:t:s", "found 2 part"),
        ("JT:t:s:g:h", "found 4 part"),
        ("JT::s:g", "empty table"),
        ("JT:t:s:g!a,,b", "empty index column"),
        ("JT:t:s:g!", "empty index column"),
        ("JT:t:s:g@q", "flags must be two"),
        ("JT:t:s:g@qx", "flags must be two"),
        ("JT:t:s:g#", "empty value column"),
        ("JV:t:s:v#w", "takes no '#' or '@'"),
        ("JV:t:s:v@q-", "takes no '#' or '@'"),
    ],
)
def test_malformed_mappings_are_refused_quoting_the_text(engine_con, mapping, reason):
    with pytest.raises(duckdb.InvalidInputException) as info:
        engine_con.execute("SELECT vesk_register_relationship('Item', 'link', 'Other', ?)", [mapping])
    text = str(info.value)
    assert f'vesk: invalid mapping string for Item.link ("{mapping}"): ' in text
    assert reason in text
    assert "Item" not in catalog(engine_con)["concepts"]


def test_foreign_key_forms_keep_colons_in_their_column(engine_con):
    assert storage_of(engine_con, "FKT:owner_id") == {"kind": "FKT", "column": "owner_id"}
    assert storage_of(engine_con, "FK:odd:name") == {"kind": "FK", "column": "odd:name"}
