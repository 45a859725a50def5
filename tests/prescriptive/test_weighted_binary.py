"""Decision variables over a weighted-binary property: a domain concept over its bridge table, the
requested pairs computed into a scratch table by a rule, and the refusals that leave the bridge as
it was. Where a test needs settling to fail, or to derive other pairs than the rule asks for, a
stand-in settles the model's pending rules instead of the rule engine."""
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.reasoners.prescriptive import Problem, ProblemVariable
from prescriptive_standins import status_row, variable_row


@pytest.fixture
def stocking(model):
    Shop = model.Concept("Shop", identify_by={"sid": T.Integer})
    Item = model.Concept("Item", identify_by={"code": T.String})
    Shop.stock = model.Property(f"{Shop} to {Item} has {T.Float:qty}", mapped_to=JoinTable("stock", "shop_id",
                                                                                           "item_id"))
    model.define(Shop.new(sid=1), Shop.new(sid=2), Item.new(code="a"), Item.new(code="b_c"))
    model.flush_and_evaluate()
    return Shop, Item


def settle_with(model, shops="SELECT sid FROM shop", fail=None):
    """Stands in for the rule engine: each domain's scratch table gets the pairs of these shops."""
    def flush_and_evaluate():
        if fail:
            raise fail
        model._pending_rules.clear()
        for (table,) in model.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name ILIKE "
                                          "'variable%domain_pairs'").fetchall():
            model.con.execute(f'DELETE FROM "{table}"')
            model.con.execute(f'INSERT INTO "{table}" SELECT s.sid, i.code FROM ({shops}) s, item i')
    model.flush_and_evaluate = flush_and_evaluate


def bridge(model):
    return model.con.execute("SELECT shop_id, item_id, qty FROM stock ORDER BY ALL").fetchall()


def test_the_domain_is_the_whole_bridge(model, stocking):
    Shop, Item = stocking
    p = Problem(model)
    family = p.solve_for(Shop.stock(Item, 0.0))
    assert isinstance(family, ProblemVariable) and family.name == "Variable_1" and family.where is None
    domain = family.base_concept
    assert (domain.name, domain.table_name, list(domain.identify_by)) == ("Variable_1_domain", "stock",
                                                                          ["shop_id", "item_id"])
    assert domain.identify_by["shop_id"] is Shop and domain.identify_by["item_id"] is Item
    assert family.prop_ref.name == "value" and family.prop_ref.prop_obj.column_name == "qty"
    assert family.var_type == "cont" and p._weighted_binary_var_props == {id(Shop.stock.prop_obj): True}
    pairs = model._concepts["Variable_1_pairs"]
    assert pairs.table_name == "Variable_1_domain_pairs"
    assert bridge(model) == [(1, "a", None), (1, "b_c", None), (2, "a", None), (2, "b_c", None)]


def test_one_use_per_problem_and_a_new_problem_draws_the_next_number(model, stocking):
    Shop, Item = stocking
    p = Problem(model)
    p.solve_for(Shop.stock(Item, 0.0))
    with pytest.raises(ValueError) as info:
        p.solve_for(Shop.stock(Item, 0.0), type="int")
    assert str(info.value) == ("Variables already defined for 'stock'. Each weighted-binary property can only be used "
                               "once in solve_for().")
    again = Problem(model).solve_for(Shop.stock(Item, 0.0))
    assert again.name == "Variable_2" and again.base_concept.name == "Variable_2_domain"


def test_a_property_without_its_bridge_is_refused_before_the_draw(model, stocking):
    Shop, Item = stocking
    Shop.stock.prop_obj.mapped_to = None
    p = Problem(model)
    with pytest.raises(TypeError) as info:
        p.solve_for(Shop.stock(Item, 0.0))
    assert str(info.value) == ("solve_for received `stock(...)`, a weighted-binary property with no JoinTable mapping "
                               "synced yet -- attach it to a concept (e.g. `Concept.stock = ...`) before calling "
                               "solve_for on it.")
    assert p._next_var_name() == "Variable_1"


def test_a_failing_rule_then_a_retry(model, stocking):
    Shop, Item = stocking
    settle_with(model, fail=ZeroDivisionError("the other rule"))
    p = Problem(model)
    with pytest.raises(ValueError) as info:
        p.solve_for(Shop.stock(Item, 0.0))
    assert str(info.value).splitlines() == [
        "solve_for('stock') could not build its domain: settling the model's pending rules failed, and the failing "
        "rule may have nothing to do with this call.",
        "  ZeroDivisionError: the other rule",
        "The domain table was NOT built, so solving now would optimize over an empty domain and report OPTIMAL. Fix "
        "the rule above and call solve_for again."]
    assert isinstance(info.value.__cause__, ZeroDivisionError)
    assert p.variables == [] and p._weighted_binary_var_props == {} and bridge(model) == []
    settle_with(model)
    assert p.solve_for(Shop.stock(Item, 0.0)).name == "Variable_2" and len(bridge(model)) == 4


def test_pairs_outside_the_request_are_refused_and_nothing_written(model, stocking):
    Shop, Item = stocking
    model.con.execute("INSERT INTO stock VALUES (2, 'a', 7.0), (2, 'b_c', 8.0), (1, 'a', 1.0)")
    settle_with(model, shops="SELECT 1 AS sid")
    with pytest.raises(ValueError) as info:
        Problem(model).solve_for(Shop.stock(Item, 0.0))
    assert str(info.value).splitlines() == [
        "solve_for('stock') would take 2 row(s) already in 'stock' as decision variables and overwrite them: they lie "
        "outside the (source, target) pairs this call asks for, and the variable's domain is the whole bridge table.",
        "Either widen `where=` so those pairs are part of the problem, or remove them from 'stock' first. Nothing has "
        "been written."]
    assert bridge(model) == [(1, "a", 1.0), (2, "a", 7.0), (2, "b_c", 8.0)]


def test_a_bridge_without_a_key_over_the_pair_is_refused(model):
    model.con.execute("CREATE TABLE stock (shop_id BIGINT, item_id VARCHAR, qty DOUBLE)")
    Shop = model.Concept("Shop", identify_by={"sid": T.Integer})
    Item = model.Concept("Item", identify_by={"code": T.String})
    Shop.stock = model.Property(f"{Shop} to {Item} has {T.Float:qty}", mapped_to=JoinTable("stock", "shop_id",
                                                                                           "item_id"))
    model.define(Shop.new(sid=1), Item.new(code="a"))
    model.flush_and_evaluate()
    settle_with(model)
    with pytest.raises(ValueError) as info:
        Problem(model).solve_for(Shop.stock(Item, 0.0))
    lines = str(info.value).splitlines()
    assert lines[0] == "solve_for('stock') could not add its domain rows to bridge table 'stock'."
    assert lines[1].startswith("  ") and ": " in lines[1]
    assert lines[2] == (
        "solve_for needs that table to carry a UNIQUE or PRIMARY KEY over (shop_id, item_id) -- it upserts on that "
        "key -- and to have no other NOT NULL column without a default, since it writes only those two columns and "
        "the value column. A table vesk created from JoinTable('stock', 'shop_id', 'item_id') already has that shape. "
        "Nothing has been written.")
    assert info.value.__cause__ is not None and bridge(model) == []


def test_filters_and_a_lookup_narrow_the_domain_and_the_solve_writes_the_bridge(model, stocking, solver):
    Shop, Item = stocking
    p = Problem(model)
    family = p.solve_for(Shop.stock(Item.lookup(code="b_c"), 0.0), where=[Shop.sid == 1])
    assert bridge(model) == [(1, "b_c", None)]
    solver.rows = [variable_row(family, "1_b\\_c", 4.0), status_row("OPTIMAL", 4.0)]
    p.solve()
    assert bridge(model) == [(1, "b_c", 4.0)] and family.solved_values == {"1_b\\_c": 4.0}


def test_a_filter_that_leaves_out_a_stored_pair_is_refused(model, stocking):
    Shop, Item = stocking
    model.con.execute("INSERT INTO stock VALUES (2, 'a', 7.0)")
    with pytest.raises(ValueError, match=r"would take 1 row\(s\) already in 'stock'"):
        Problem(model).solve_for(Shop.stock(Item, 0.0), where=[Shop.sid == 1])
    assert bridge(model) == [(2, "a", 7.0)]


def test_a_domain_whose_scratch_table_is_taken_is_refused_and_the_bridge_kept(model, stocking):
    Shop, Item = stocking
    p = Problem(model)
    assert p._next_var_name() == "Variable_1"
    model.con.execute("CREATE TABLE variable_2_domain_pairs (kept INTEGER); INSERT INTO variable_2_domain_pairs "
                      "VALUES (7)")
    with pytest.raises(ValueError, match="^A decision-variable domain name 'Variable_2' would take the table "
                                         "'variable_2_domain_pairs', which already exists"):
        p.solve_for(Shop.stock(Item, 0.0))
    assert bridge(model) == [] and p.variables == []
    assert model.con.execute("SELECT * FROM variable_2_domain_pairs").fetchall() == [(7,)]


def test_a_filter_on_one_end_still_pairs_it_with_every_row_of_the_other(model, stocking):
    Shop, Item = stocking
    Problem(model).solve_for(Shop.stock(Item, 0.0), where=[Shop.sid == 1])
    assert sorted(row[:2] for row in bridge(model)) == [(1, "a"), (1, "b_c")]
