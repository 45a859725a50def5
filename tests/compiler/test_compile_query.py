"""The compiler driver over a real engine: the plan cache's key, hits that issue no statement, the
counter reads that keep data-dependent plans out, the SQL-text strip and the aggregate probe."""

import hashlib
import types

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.compiler import compile_query
from kelvo_duckdb.compiler import main as driver
from kelvo_duckdb.compiler.alias_canon import canonical_plan_cache_key, canonical_signature
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.expression import AliasedExpression
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import UnionQuery
from kelvo_duckdb.std import aggregates as agg

@pytest.fixture
def person(model):
    p = model.Concept("Person")
    model.Property(f"{p} has {T.Integer:age}")
    model.Property(f"{p} has {T.String:name}")
    return p


class Recording:
    """A connection that records every statement and may answer some itself."""

    def __init__(self, con, answers=None):
        self._con, self.statements, self.answers = con, [], dict(answers or {})

    def execute(self, sql, *params):
        self.statements.append(sql)
        for needle, answer in self.answers.items():
            if needle in sql:
                value = answer() if callable(answer) else answer
                if isinstance(value, Exception):
                    raise value
                return types.SimpleNamespace(fetchone=lambda v=value: v)
        return self._con.execute(sql, *params)

    def __getattr__(self, name):
        return getattr(self._con, name)


def build(model, person, value=30, alias=None):
    p = person.ref(alias) if alias else person.ref()
    return model.where(p.age > value).select(p.name)


def key(q):
    return canonical_plan_cache_key(q, serialize_query)


def test_keys(model, person):
    a, b = build(model, person), build(model, person)
    assert a.filters[0].left.concept_ref.alias != b.filters[0].left.concept_ref.alias
    assert key(a) == key(b) == canonical_signature(a, serialize_query) and key(a).startswith("c\0")
    assert "__veskck0" in key(a)
    assert key(build(model, person, 31)) != key(a)
    named = build(model, person, alias="p")
    assert key(named) == "r\0" + serialize_query(named)
    guarded = build(model, person, alias="__veskck7")
    assert key(guarded) == "r\0" + serialize_query(guarded)


def test_set_operation_keys_and_alias_objects_put_back(model, person):
    a, b, c = (build(model, person, v, alias="p") for v in (1, 2, 3))
    inner = UnionQuery([a, b], "UNION")
    outer = UnionQuery([inner, c], "UNION ALL")
    refs = [q.filters[0].left.concept_ref for q in (a, b, c)]
    before = [r.alias for r in refs] + [inner.alias, outer.alias]
    seen = []

    def recording(q):
        seen.append((q, str(inner.alias)))
        return serialize_query(q)

    k = canonical_plan_cache_key(outer, recording)
    parts = k.split("\0")
    assert parts[0] == "c" and len(parts) == 4
    inner_sig, outer_sig = parts[2], parts[3]
    assert inner_sig == serialize_query(inner) and outer_sig == serialize_query(outer)
    digest = hashlib.blake2b(inner_sig.encode(), digest_size=16).hexdigest()
    # the inner operation is signed first and carries its digest alias when the outer one is
    assert [q for q, _ in seen] == [inner, outer, outer] and seen[1][1] == "__veskcku" + digest
    after = [r.alias for r in refs] + [inner.alias, outer.alias]
    assert all(x is y for x, y in zip(before, after))

    def failing(q):
        raise ValueError("refused")

    auto = build(model, person)
    alias = auto.filters[0].left.concept_ref.alias
    with pytest.raises(ValueError, match="refused"):
        canonical_plan_cache_key(auto, failing)
    assert auto.filters[0].left.concept_ref.alias is alias


def test_a_hit_issues_no_statement_and_restores_the_flags(model, person):
    q1 = build(model, person)
    sql = compile_query(q1)
    assert sql.startswith("SELECT") and '"name"' in sql
    entry = model._plan_cache[key(q1)]
    entry["is_unsolvable"] = "from the entry"
    recording = Recording(model.con)
    model.con = recording
    q2 = build(model, person)
    assert compile_query(q2) == sql
    assert recording.statements == [] and q2.is_unsolvable == "from the entry"


def test_a_miss_runs_the_engine_statements_in_order(model, person):
    compile_query(build(model, person, 1))  # settles the catalog
    recording = Recording(model.con)
    model.con = recording
    compile_query(build(model, person, 2))
    engine = [s for s in recording.statements if "vesk_" in s]
    assert engine == [
        "SELECT vesk_asserted_key_compile_count()", "SELECT vesk_compile_ast(?)",
        "SELECT vesk_last_compile_was_contradiction()", "SELECT vesk_asserted_key_compile_count()",
    ]


@pytest.mark.parametrize(
    "answers",
    [
        {"vesk_asserted_key_compile_count": ValueError("no such function")},
        {"vesk_asserted_key_compile_count": None},
        {"vesk_asserted_key_compile_count": ("SELECT not a number",)},
        {"vesk_asserted_key_compile_count": iter([(0,), (1,)]).__next__},
    ],
    ids=["missing", "no-row", "other-row", "moved"],
)
def test_counters_that_cannot_be_trusted_record_nothing(model, person, answers):
    q = build(model, person)
    model._plan_cache.setdefault(key(q), {})["sql"] = "from the execution path"
    model._plan_cache[key(q)] = model._plan_cache[key(q)]
    model._schema_dirty = False
    recording = Recording(model.con, answers)
    model.con = recording
    assert compile_query(q).startswith("SELECT")
    assert key(q) not in model._plan_cache


def test_an_entry_without_sql_is_completed_in_place(model, person):
    q = build(model, person)
    compile_query(build(model, person, 99))
    model._plan_cache.setdefault(key(q), {})["note"] = "kept"
    model._plan_cache[key(q)] = model._plan_cache[key(q)]
    sql = compile_query(q)
    assert model._plan_cache[key(q)] == {"note": "kept", "compiled_sql": sql, "is_contradiction": False,
                                         "_graph_ctes": {}, "is_unsolvable": False}


@pytest.mark.parametrize("answer", [None, (None,), ("",)])
def test_no_sql_from_the_engine_is_a_value_error(model, person, answer):
    q = build(model, person)
    model.con = Recording(model.con, {"vesk_compile_ast": answer})
    with pytest.raises(ValueError, match="compilation of the query tree failed"):
        compile_query(q)
    assert key(q) not in model._plan_cache


def test_a_node_text_the_engine_refuses_surfaces_its_message(model, person):
    with pytest.raises(Exception, match="the query selects nothing"):
        compile_query(model.select())
    assert len(model._plan_cache) == 0


def test_sql_text_strips_the_post_processing_columns(model, person):
    p = person.ref()
    q = model.where(agg.top(2, p.age)).select(p.name, AliasedExpression(p.age, "__sort_key_0"),
                                            AliasedExpression(agg.count(p.name), "__sort_key_1"))
    plain = compile_query(q)
    text = compile_query(q, for_sql_text=True)
    assert '"__sort_key_0"' in plain and '"__sort_key_0"' not in text and '"__sort_key_1"' in text
    assert ("for_sql_text", key(q)) in model._plan_cache and key(q) in model._plan_cache
    assert len(q.projections) == 3
    # Without such a column the SQL text and the plain compile are one entry.
    other = model.where(agg.top(2, p.age)).select(p.name)
    assert compile_query(other, for_sql_text=True) == compile_query(other)
    assert ("for_sql_text", key(other)) not in model._plan_cache


@pytest.mark.parametrize(
    "alias, stripped",
    [("__sort_key_0", True), ("__group_key_12", True), ("__sort_key_", False), ("__group_key_1a", False),
     (None, False), ("", False), ("x__sort_key_1", False)],
)
def test_strip_by_alias(model, person, alias, stripped):
    p = person.ref()
    q = model.where(p.age > 1).select(p.name, AliasedExpression(p.age, alias))
    driver._strip_postprocess_only_columns(q)
    assert len(q.projections) == (1 if stripped else 2)
    u = UnionQuery([q, model.where(p.age > 1).select(p.name, AliasedExpression(p.age, alias))])
    driver._strip_postprocess_only_columns(u)
    assert len(u.queries[1].projections) == (1 if stripped else 2)


def test_the_aggregate_probe(person):
    from kelvo_duckdb.expression import FunctionCallExpression

    p = person.ref()
    assert driver._contains_aggregate_or_window(None) is False
    assert driver._contains_aggregate_or_window(FunctionCallExpression("f", [[agg.count(p)]])) is True
    assert driver._contains_aggregate_or_window(FunctionCallExpression("f", [(agg.count(p),)])) is False
    assert driver._contains_aggregate_or_window(p.age + agg.sum(p.age)) is True
    assert driver._contains_aggregate_or_window(p.age + 1) is False
    assert driver._POSTPROCESS_ONLY_ALIAS_RE.pattern == r"^__(sort|group)_key_\d+$"


def test_a_dirty_model_clears_the_cache_first(model, person):
    model._plan_cache["stale"] = {"compiled_sql": "x"}
    model._schema_dirty = True
    compile_query(build(model, person))
    assert "stale" not in model._plan_cache


@pytest.fixture
def staff(model):
    s = model.Concept("Staff", identify_by={"sid": T.Integer})
    model.Property(f"{s} has {T.Integer:age}")
    model.Property(f"{s} has {T.String:name}")
    model.Property(f"{s} is in {T.String:team}")
    model.con.execute("INSERT INTO staff VALUES (1, 30, 'a', 'x'), (2, 40, 'b', 'x'), (3, 50, 'c', 'y'), "
                      "(4, 20, 'd', 'y')")
    return s


def test_a_parameter_is_a_named_marker_and_its_values_share_one_entry(model, staff):
    s = staff.ref()
    q = model.where(s.age > Parameter("a")).select(s.name)
    assert q.to_sql().endswith("> $a)") and "__VESK_PARAM" not in q.to_sql()
    assert sorted(q.to_df(params={"a": 30})["name"]) == ["b", "c"]
    compiled = model._plan_cache[key(q)]["compiled_sql"]
    recording = Recording(model.con)
    model.con = recording
    assert sorted(q.to_df(params={"a": 40})["name"]) == ["c"]
    assert not [st for st in recording.statements if "vesk_" in st]
    assert model._plan_cache[key(q)]["compiled_sql"] == compiled
    assert [k for k in model._plan_cache if not isinstance(k, tuple)] == [key(q)]


def test_a_top_k_per_group_takes_its_limit_from_params(model, staff):
    s = staff.ref()
    q = model.where(agg.top(Parameter("k"), s.age).per(s.team)).select(s.name)
    assert "<= $k" in q.to_sql()
    assert sorted(q.to_df(params={"k": 1})["name"]) == ["b", "c"]
    assert sorted(q.to_df(params={"k": 2})["name"]) == ["a", "b", "c", "d"]
