import pytest

from kelvo_duckdb import concept_helpers as ch
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def shop():
    m = Model()
    order = m.Concept("Order", identify_by={"oid": Integer})
    customer = m.Concept("Customer", identify_by={"cid": Integer})
    store = m.Concept("Store", identify_by={"sid": Integer})
    address = m.Concept("Address", identify_by={"adid": Integer})
    region = m.Concept("Region", identify_by={"rid": Integer})
    m.Property(f"{order} has {customer:customer}")
    m.Property(f"{order} has {store:store}")
    m.Property(f"{order} has {Integer:amount}")
    m.Property(f"{customer} has {address:address}")
    m.Property(f"{store} has {address:address}")
    m.Property(f"{address} has {String:city}")
    m.Property(f"{region} has {String:city}")
    return m, order


def test_worked_example_message(shop):
    m, order = shop
    with pytest.raises(AttributeError) as info:
        order.city
    assert str(info.value) == (
        "Order has no property 'city'.\n\nReachable from Order:\n"
        "    Order.customer.address.city    (Address)\n"
        "    Order.store.address.city       (Address)\n\n"
        "Also defined on, but not reachable from Order: Region"
    )


def test_siblings_and_paths(shop):
    m, order = shop
    assert ch.find_sibling_property_concepts(m, order, "city") == ["Address", "Region"]
    assert ch.find_sibling_property_concepts(m, order, "id") == []
    assert ch.find_reachable_property_paths(m, "Order", "city") == [["customer", "address"], ["store", "address"]]
    assert ch.find_reachable_property_paths(m, "Order", "city", 1) == []
    assert ch._walk_to_target_concept_name(m, "Order", ["customer", "nope"]) == "Customer"
    assert ch.describe_property_reachability(m, "Order", "city", []) == ""
    assert ch.describe_property_reachability(m, "Nowhere", "city", ["Address"]) == (
        "\n\nNot reachable from Nowhere (within 3 hops). Defined on: Address")


def test_cte_backed_concepts_give_no_help(shop):
    m, order = shop
    m.concept_index["Region"]._is_cte_backed = True
    assert ch.find_sibling_property_concepts(m, order, "city") == ["Address"]
    order._is_cte_backed = True
    assert ch.find_sibling_property_concepts(m, order, "city") == []


def test_undeclared_everywhere_keeps_the_plain_message(shop):
    _, order = shop
    with pytest.raises(AttributeError, match=r"^Order has no property 'zzz'\. Undeclared properties are not auto-created"):
        order.zzz
