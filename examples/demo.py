"""A first look at kelvo_duckdb: a model on an embedded DuckDB with the vesk engine loaded."""
import json

from kelvo_duckdb import Float, Integer, JoinTable, Model, String, concept_union
from kelvo_duckdb.std import aggregates as agg

model = Model("demo")
print("engine loaded:", model.extension_loaded)

# Concepts and their members become tables, columns and entries of the engine's catalog.
Customer = model.Concept("Customer", identify_by={"id": Integer})
model.Property(f"{Customer} has {String:name}")
Order = model.Concept("Order", identify_by={"id": Integer})
model.Property(f"{Order} totals {Integer:total}")
# An order's customer is a foreign-key column; the products on an order live in a bridge table.
model.Property(f"{Order} placed by {Customer:customer}")
Product = model.Concept("Product", identify_by={"sku": String})
model.Relationship(f"{Order} contains {Product} has {Float:quantity}", mapped_to=JoinTable("order_line", "order_id", "sku"))


class Status(model.Enum):
    OPEN = 1
    SHIPPED = 2


Supplier = model.Concept("Supplier", identify_by={"id": Integer})
Party = concept_union(Customer, Supplier, name="Party")

model.exec_sql("INSERT INTO customer VALUES (1, 'Ada'), (2, 'Grace')")
model.exec_sql('INSERT INTO "order" (id, total, customer_id) VALUES (10, 12, 1), (11, 3, 1), (12, 99, 2)')

catalog = json.loads(model.con.execute("SELECT vesk_catalog_json()").fetchone()[0])
for name, concept in catalog["concepts"].items():
    members = [p["member"] for p in concept["properties"]]
    links = {m: r["mapping"] for m, r in concept["relationships"].items()}
    print(f"concept {name}: table {concept['table']}, keys {concept['keys']}, members {members}, links {links}")
print("enumeration rows:", model.con.execute("SELECT * FROM status ORDER BY id").fetchall())
print("union members:", Party._union_members)

print("a member reference:", repr(Customer.name), "| a filter node:", Customer.name == "Ada")
rows = json.loads(model.exec_sql('SELECT count(*) AS orders, sum(total) AS spent FROM "order"'))
print("orders:", rows[0]["orders"], "spent:", rows[0]["spent"])

# Queries are expression trees: the library writes them as node text, the engine compiles that to
# SQL, and the rows come back as a data frame.
c, o = Customer.ref("c"), Order.ref("o")
big = model.where(o.customer == c, o.total > 10).select(c.name)
print("SQL:", big.to_sql())
spend = model.where(o.customer == c).select(c.name, agg.sum(o.total).per(c).alias("spent"),
                                              agg.count(o).per(c).alias("orders"))
print(spend.to_df().sort_values("name").to_string(index=False))

# A query reads inside the caller's own open transaction.
model.con.execute("BEGIN")
model.con.execute("INSERT INTO customer VALUES (3, 'Edsger')")
model.con.execute('INSERT INTO "order" (id, total, customer_id) VALUES (13, 40, 3)')
seen = sorted(big.to_df()["name"])
model.con.execute("ROLLBACK")
print("customers with an order over 10, inside the open transaction:", seen)
print("and after the rollback:", sorted(big.to_df()["name"]))
