"""define's three outcomes (a view, a body-less rule, facts), the views' registration, and the
settling of body-less rules: computed properties against the UPDATE written by hand, standing
rules through the Datalog entry points, the flush's three modes and RuleResult."""

import types

import pytest

import kelvo_duckdb.compiler.catalog_sync as catalog_sync
import kelvo_duckdb.compiler.datalog_compiler as datalog
from kelvo_duckdb import types as T
from kelvo_duckdb.expression import AliasedExpression
from kelvo_duckdb.model_helpers import RuleBuilder
from kelvo_duckdb.model_requirements import RuleResult
from kelvo_duckdb.model_rules import _describe_rule_builder, _standing_rule_sources
from kelvo_duckdb.std import aggregates as agg


def rows(model, sql):
    return model.con.execute(sql).fetchall()


def raw(model, sql):
    """Read past the proxy, which would settle pending rules first."""
    return model.con._con.execute(sql).fetchall()


@pytest.fixture
def shop(model):
    order = model.Concept("Order", identify_by={"id": T.Integer})
    model.Property(f"{order} has {T.Float:price}")
    model.Property(f"{order} has {T.Integer:qty}")
    model.Property(f"{order} has {T.Float:total}", column_name="total_col")
    model.Property(f"{order} has {T.Integer:flag}")
    customer = model.Concept("Customer", identify_by={"cid": T.Integer})
    model.Property(f"{customer} has {T.Float:budget}")
    model.where().define(order.new(id=1, price=2.0, qty=3), order.new(id=2, price=1.5, qty=2),
                         order.new(id=3, price=4.0, qty=5), customer.new(cid=1, budget=10.0))
    return types.SimpleNamespace(order=order, customer=customer)


# -- classification ------------------------------------------------------------------------------

def test_facts_are_written_at_once(model, shop):
    o = shop.order
    assert model.define() is model
    assert model.define(o.new(id=9, price=1.0)) is model
    assert raw(model, "SELECT id, price FROM \"order\" WHERE id = 9") == [(9, 1.0)]
    assert model._pending_rules == []


@pytest.mark.parametrize("make", [
    lambda s: [s.order.total(s.order.price * 2)],
    lambda s: [s.order.new(id=7, price=1.0), s.customer.new(cid=2, budget=s.order.price)],
    lambda s: [s.order.flag == 3],
], ids=["member-call", "creation-reading-another-concept-with-a-fact", "equation"])
def test_a_rule_shaped_consequence_makes_the_whole_call_one_pending_rule(model, shop, make):
    consequences = make(shop)
    builder = model.define(*consequences)
    assert isinstance(builder, RuleBuilder) and builder.model is model
    assert builder.consequences == tuple(consequences) and model._pending_rules == [builder]
    assert raw(model, "SELECT count(*) FROM \"order\"") == [(3,)]


def test_where_without_filters_writes_at_once(model, shop):
    o = shop.order
    builder = model.define(o.flag(o.lookup(id=2), 5))
    assert builder.where() is model and model._pending_rules == []
    assert raw(model, "SELECT id, flag FROM \"order\" ORDER BY id") == [(1, None), (2, 5), (3, None)]


def test_where_with_filters_makes_the_builder_a_rule_over_them(model, shop):
    o = shop.order
    builder = model.define(o.flag(o, 1))
    builder.where(o.price > 1.8)
    assert model._pending_rules == []
    [rule] = list(model.datalog_rules)
    assert len(rule.query.filters) == 1
    got = model.select(o.id, o.flag).to_df().sort_values("id")
    assert got["flag"].tolist()[0] == 1 and got["flag"].isna().tolist() == [False, True, False]


@pytest.mark.parametrize("make, label", [
    (lambda s: (s.order.total(s.order.price),), "Order.total"),
    (lambda s: (s.order.ref().flag(1),), "Order.flag"),
    (lambda s: (s.order.new(id=1),), None),
    (lambda s: (), "builder"),
])
def test_rule_labels(model, shop, make, label):
    builder = RuleBuilder(model, make(shop))
    text = _describe_rule_builder(builder)
    if label is None:
        assert text == str(builder.consequences[0])
    elif label == "builder":
        assert text == repr(builder)
    else:
        assert text == label


# -- views ---------------------------------------------------------------------------------------

def test_a_view_reads_what_its_sql_reads_and_compares_numerically(model, shop):
    o = shop.order
    big = model.Concept("Big", identify_by={"id": T.Integer})
    query = model.where(o.price > 1).select(AliasedExpression(o.id, "id"), AliasedExpression(o.price * o.qty, "amount"),
                                            o.price, o.qty + 1)
    assert model.define(big, query) is model
    # aliased and member projections become text members; an unnamed expression does not
    assert {"amount", "price"} <= set(big.properties) and len(big.properties) == 3
    assert all(p.target_type.name == "String" for n, p in big.properties.items() if n != "id")
    assert model.views["Big"].startswith("SELECT ") and "Big" in model.views
    got = model.where(big.amount > 9).select(big.id, big.amount).to_df()
    expected = rows(model, 'SELECT id, price * qty FROM "order" WHERE price > 1 AND price * qty > 9')
    assert sorted(got.itertuples(index=False, name=None)) == sorted(expected) == [(3, 20.0)]
    assert rows(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'big'") == [(0,)]
    assert rows(model, "SELECT current_setting('vesk_no_asserted_key_elimination')") == [(False,)]
    # a rebuild of the engine's catalog registers the view again
    model._schema_dirty = True
    assert len(model.where(big.amount > 0).select(big.id).to_df()) == 3


def test_a_view_is_never_put_in_place_of_a_table_that_holds_rows(model, shop):
    with pytest.raises(ValueError, match=r"^define\(Customer, query\) would make Customer a view, but its table "
                                         r"'customer' holds rows"):
        model.define(shop.customer, model.select(shop.order.id))
    assert rows(model, "SELECT cid, budget FROM customer") == [(1, 10.0)] and dict(model.views) == {}


def test_a_failed_view_compile_registers_nothing(model, shop):
    empty = model.Concept("Empty", identify_by={"id": T.Integer})
    other = model.Concept("Other", identify_by={"id": T.Integer})
    unrelated = model.select(AliasedExpression(shop.order.id, "a"), AliasedExpression(other.id, "b"))
    with pytest.raises(ValueError, match="nothing relates them"):
        model.define(empty, unrelated)
    assert dict(model.views) == {} and rows(model, "SELECT current_setting('vesk_no_asserted_key_elimination')") == [
        (False,)]
    assert rows(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'empty'") == [(1,)]


# -- computed properties -------------------------------------------------------------------------

def test_computed_values_match_the_hand_written_update(model, shop):
    o = shop.order
    model.define(o.total(o.price * o.qty))
    model.define(o.flag(7))
    model.flush_pending_rules()
    assert rows(model, 'SELECT id, total_col, flag FROM "order" ORDER BY id') == rows(
        model, 'SELECT id, price * qty, 7 FROM "order" ORDER BY id')
    # the definition serves rows written later; a value without variables records none
    assert o.total.prop_obj.definition is not None and o.flag.prop_obj.definition is None
    model.con.execute('INSERT INTO "order" (id, price, qty) VALUES (4, 10.0, 2)')
    got = model.where(o.id == 4).select(o.total).to_df()
    assert got.iloc[0, 0] == 20.0


def test_a_computed_value_is_keyed_on_every_identity_key(model):
    line = model.Concept("Line", identify_by={"a": T.Integer, "b": T.Integer})
    model.Property(f"{line} has {T.Integer:v}")
    model.Property(f"{line} has {T.Integer:w}")
    model.where().define(*[line.new(a=a, b=b, v=a * 10 + b) for a in (1, 2) for b in (1, 2)])
    model.define(line.w(line.v + line.a))
    model.flush_pending_rules()
    assert rows(model, "SELECT a, b, w FROM line ORDER BY a, b") == [(1, 1, 12), (1, 2, 13), (2, 1, 23), (2, 2, 24)]


def test_a_value_over_another_concept_is_refused_and_writes_nothing(model, shop):
    o, c = shop.order, shop.customer
    model.define(o.total(agg.sum(c.budget).per(c)))
    with pytest.raises(ValueError, match=r"^model.define\(total\(...\)\) with no .where\(...\) can't compute a value "
                                         r"that references a different concept"):
        model.flush_pending_rules()
    assert o.total.prop_obj.definition is None
    assert raw(model, 'SELECT count(total_col) FROM "order"') == [(0,)]


def test_a_value_of_another_shape_is_refused_naming_the_sql(model, shop, capsys):
    person = model.Concept("Person", identify_by={"id": T.Integer})
    model.Property(f"{person} has {T.Integer:age}")
    model.Property(f"{person} has {T.Integer:older}")
    model.Concept("Employee", extends=[person])
    model.define(person.older(person.age + 1))
    with pytest.raises(ValueError, match=r"^model.define\(older\(...\)\) with no .where\(...\) is written by one "
                                         r"UPDATE of the concept's own rows, but its value compiles to SQL of another "
                                         r"shape .*: SELECT "):
        model.flush_pending_rules()
    out = capsys.readouterr().out
    assert "\n--- ERROR COMPUTING PROPERTY DEFINITION ---\nProperty: older\nSQL: (not built)\nError: " in out


def test_a_value_for_one_looked_up_entity_is_a_load(model, shop):
    o = shop.order
    model.define(o.lookup(id=2).flag(8))
    model.flush_pending_rules()
    assert rows(model, 'SELECT id, flag FROM "order" ORDER BY id') == [(1, None), (2, 8), (3, None)]
    assert o.flag.prop_obj.definition is None


# -- standing rules ------------------------------------------------------------------------------

def test_standing_rule_sources(model):
    adult = model.Concept("Adult", identify_by={"id": T.Integer})
    model.Property(f"{adult} has {T.String:name}")
    person = model.Concept("Person", identify_by={"id": T.Integer})
    senior = model.Concept("Senior", identify_by={"id": T.Integer})
    model.Property(f"{senior} has {T.String:name}")
    model.Property(f"{senior} has {T.Integer:n}")
    assert _standing_rule_sources((senior.new(id=adult.id),)) == [adult]
    assert _standing_rule_sources((senior.new(id=adult.id, n=person, name=adult.name),)) == [adult, person]
    assert _standing_rule_sources((senior.new(id=1, name="x"),)) == []
    assert _standing_rule_sources((senior.new(id=senior.id),)) == []
    assert _standing_rule_sources((senior.new(id=adult.lookup(id=1)),)) == []
    assert _standing_rule_sources((senior.new(id=adult.id), senior.new(id=2))) == []


class StandInRule:
    def __init__(self, consequences, query):
        self.consequences, self.query = consequences, query


def test_a_standing_rule_is_registered_with_its_sources_as_the_body(model, monkeypatch):
    monkeypatch.setattr(datalog, "DatalogRule", StandInRule, raising=False)
    adult = model.Concept("Adult", identify_by={"id": T.Integer})
    senior = model.Concept("Senior", identify_by={"id": T.Integer})
    model.where().define(adult.new(id=1))
    creation = senior.new(id=adult.id)
    model.define(creation)
    model.datalog_dirty = False
    model.flush_pending_rules()
    [rule] = list(model.datalog_rules)
    assert rule.consequences == (creation,) and rule.query.filters == [adult]
    assert model.datalog_dirty and raw(model, "SELECT count(*) FROM senior") == [(0,)]


def test_a_standing_rule_follows_its_source(model):
    adult = model.Concept("Adult", identify_by={"id": T.Integer})
    senior = model.Concept("Senior", identify_by={"id": T.Integer})
    model.where().define(adult.new(id=1))
    model.define(senior.new(id=adult.id))
    assert rows(model, "SELECT id FROM senior") == [(1,)]
    model.con.execute("INSERT INTO adult VALUES (2)")
    model.con.execute("DELETE FROM adult WHERE id = 1")
    assert sorted(model.select(senior.id).to_df()["id"]) == [2]


# -- facts as rules ------------------------------------------------------------------------------

def test_define_facts_registers_each_consequence_as_a_rule_with_an_empty_body(model, shop, monkeypatch):
    monkeypatch.setattr(datalog, "DatalogRule", StandInRule, raising=False)
    o = shop.order
    first, second = o.flag(o.lookup(id=1), 4), o.new(id=8, price=2.0)
    model.datalog_dirty = False
    model._datalog_data_dirty = False
    assert model.define_facts(first, second) is model
    assert [(r.consequences, r.query.filters, r.query.model) for r in model.datalog_rules] == [
        ([first], [], model), ([second], [], model)]
    # a rule-only change: the rows come with the next evaluation, nothing is written now
    assert model.datalog_dirty is True and model._datalog_data_dirty is False
    assert raw(model, 'SELECT count(*) FROM "order" WHERE id = 8 OR flag = 4') == [(0,)]
    model.datalog_dirty = False
    assert model.define_facts() is model and list(model.datalog_rules) != [] and model.datalog_dirty is True


def test_define_facts_keeps_the_rules_before_a_failing_one(model, shop, monkeypatch):
    def rule(consequences, query):
        if consequences[0] == "bad":
            raise ValueError("not a consequence")
        return StandInRule(consequences, query)

    monkeypatch.setattr(datalog, "DatalogRule", rule, raising=False)
    model.datalog_dirty = False
    with pytest.raises(ValueError, match="^not a consequence$"):
        model.define_facts("good", "bad", "never")
    assert [r.consequences for r in model.datalog_rules] == [["good"]] and model.datalog_dirty is False


def test_facts_as_rules_are_united_with_the_derived_rows(model):
    adult = model.Concept("Adult", identify_by={"id": T.Integer})
    senior = model.Concept("Senior", identify_by={"id": T.Integer})
    model.where().define(adult.new(id=1))
    model.define(senior.new(id=adult.id))
    model.define_facts(senior.new(id=5))
    assert sorted(model.select(senior.id).to_df()["id"]) == [1, 5]
    model.con.execute("DELETE FROM adult")
    assert sorted(model.select(senior.id).to_df()["id"]) == [5]


# -- the flush and its modes ---------------------------------------------------------------------

@pytest.fixture
def three(model, shop):
    o, c = shop.order, shop.customer
    good = model.define(o.flag(1))
    bad = model.define(o.total(agg.sum(c.budget).per(c)))
    last = model.define(o.total(o.price))
    return good, bad, last


def test_raise_mode_puts_the_failing_and_unattempted_rules_back_in_front(model, shop, three):
    good, bad, last = three
    pending = model._pending_rules
    with pytest.raises(ValueError, match="references a different concept"):
        model.flush_pending_rules()
    assert model._pending_rules is pending and pending == [bad, last]
    later = model.define(shop.order.flag(2))
    assert pending == [bad, last, later]
    assert raw(model, 'SELECT DISTINCT flag FROM "order"') == [(1,)]


@pytest.mark.parametrize("mode, left", [("collect", "bad"), ("skip", None)])
def test_collect_and_skip(model, three, mode, left):
    good, bad, last = three
    results = model.flush_pending_rules(mode)
    assert [r.rule for r in results] == [good, bad, last] and [r.ok for r in results] == [True, False, True]
    assert results[1].description == "Order.total" and isinstance(results[1].error, ValueError)
    assert model._pending_rules == ([bad] if left else [])
    assert repr(results[0]) == "RuleResult('Order.flag', ok)"
    assert repr(results[1]).startswith("RuleResult('Order.total', FAILED: ValueError: model.define(total(...))")
    assert raw(model, 'SELECT DISTINCT flag, total_col = price FROM "order"') == [(1, True)]


def test_nothing_pending(model):
    assert model.flush_pending_rules() is None
    assert model.flush_pending_rules("collect") == [] and model.flush_pending_rules("skip") == []


def test_rule_results():
    r = RuleResult("rule", "Order.total", False)
    assert repr(r) == "RuleResult('Order.total', FAILED: NoneType: None)"
    assert repr(RuleResult("rule", "Order.total", False, ValueError("bad value"))) == (
        "RuleResult('Order.total', FAILED: ValueError: bad value)")
    with pytest.raises(AttributeError):
        r.extra = 1


def test_settling_evaluates_then_applies_the_rules_that_read_what_it_derived(model, shop, monkeypatch):
    """The rule engine stands in: its evaluation fills Customer, which a pending rule then reads."""
    c = shop.customer
    log = []

    def evaluate(m, query=None):
        log.append("evaluate")
        m._evaluating_datalog = True  # as the engine's evaluation: its own statements settle nothing
        try:
            if log.count("evaluate") == 1:
                m.con.execute("INSERT INTO customer (cid, budget) VALUES (2, 4.0)")
        finally:
            m._evaluating_datalog = False
        m.datalog_dirty = False

    monkeypatch.setattr(datalog, "evaluate_datalog_rules", evaluate)
    monkeypatch.setattr(catalog_sync, "sync_datalog_rules", lambda m: None)
    model.Property(f"{c} has {T.Float:double}")
    model.datalog_rules.append("stand-in rule")
    model.define(c.double(c.budget * 2))
    model.datalog_dirty = True
    model.flush_and_evaluate()
    # evaluated before the flush, and again after it (the flush's own statements may settle too)
    assert len(log) >= 2 and model.datalog_dirty is False and model._pending_rules == []
    assert raw(model, "SELECT cid, double FROM customer ORDER BY cid") == [(1, 20.0), (2, 8.0)]
