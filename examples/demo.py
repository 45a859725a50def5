"""A first look at kelvo_duckdb: a model on an embedded DuckDB with the vesk engine loaded."""
import json

from kelvo_duckdb import Integer, Model, String

model = Model("demo")
print("engine loaded:", model.extension_loaded)

# Concepts and their members become tables, columns and entries of the engine's catalog.
Customer = model.Concept("Customer", identify_by={"id": Integer})
model.Property(f"{Customer} has {String:name}")
Order = model.Concept("Order", identify_by={"id": Integer})
model.Property(f"{Order} totals {Integer:total}")

model.exec_sql("INSERT INTO customer VALUES (1, 'Ada'), (2, 'Grace')")
model.exec_sql('INSERT INTO "order" VALUES (10, 12), (11, 3), (12, 99)')

catalog = json.loads(model.con.execute("SELECT vesk_catalog_json()").fetchone()[0])
for name, concept in catalog["concepts"].items():
    members = [p["member"] for p in concept["properties"]]
    print(f"concept {name}: table {concept['table']}, keys {concept['keys']}, members {members}")

print("a member reference:", repr(Customer.name), "| a filter node:", Customer.name == "Ada")
rows = json.loads(model.exec_sql('SELECT count(*) AS orders, sum(total) AS spent FROM "order"'))
print("orders:", rows[0]["orders"], "spent:", rows[0]["spent"])

# A compiled-query table reads inside the caller's own open transaction.
model.con.execute("BEGIN")
model.con.execute("INSERT INTO customer VALUES (3, 'Edsger')")
seen = model.con.execute('SELECT count(*) FROM "vesk_query_[test_scan,customer]"').fetchone()[0]
model.con.execute("ROLLBACK")
print("customers seen inside the open transaction:", seen)
