"""The shop the flattening benchmark and its tests share: regions, customers, orders and items,
declared as concepts over tables that already hold their rows."""
from kelvo_duckdb import Boolean, Date, Float, Integer, String


def declare_shop(m):
    """Region (parent of Customer), Customer, Orders (child of Customer), Item (child of Orders)."""
    region = m.Concept("Region", identify_by={"id": Integer})
    m.Property(f"{region} has {String:name}")
    customer = m.Concept("Customer", identify_by={"id": Integer})
    m.Property(f"{customer} has {String:segment}")
    m.Property(f"{customer} signed up {Date:signup}")
    m.Property(f"{customer} is cut off {Date:cutoff}")
    m.Property(f"{customer} lives in {region:region}")
    orders = m.Concept("Orders", identify_by={"id": Integer})
    m.Property(f"{orders} placed by {customer:customer}")
    m.Property(f"{orders} worth {Float:amount}")
    m.Property(f"{orders} has {String:status}")
    m.Property(f"{orders} was {Boolean:returned}")
    m.Property(f"{orders} created {Date:created}")
    item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{item} of {orders:order}")
    m.Property(f"{item} costs {Float:price}")
    return {"Region": region, "Customer": customer, "Orders": orders, "Item": item}
