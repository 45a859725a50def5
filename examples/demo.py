"""A first look at kelvo_duckdb: a model on an embedded DuckDB with the vesk engine loaded."""
import json

import kelvo_duckdb
from kelvo_duckdb import Model

model = Model("demo")
print("engine loaded:", model.extension_loaded)
print("enable_vesk_join =", model.con.execute("SELECT current_setting('enable_vesk_join')").fetchone()[0])

model.exec_sql("CREATE TABLE customers (id INTEGER PRIMARY KEY, name VARCHAR NOT NULL)")
model.exec_sql("CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL, total DECIMAL(8,2))")
model.exec_sql("INSERT INTO customers VALUES (1, 'Ada'), (2, 'Grace')")
model.exec_sql("INSERT INTO orders VALUES (10, 1, 12.50), (11, 1, 3.20), (12, 2, 99.00)")

rows = json.loads(model.exec_sql(
    "SELECT c.name, count(*) AS orders, sum(o.total) AS spent "
    "FROM customers c JOIN orders o ON o.customer_id = c.id GROUP BY c.name ORDER BY spent DESC"
))
print("spending per customer:")
for row in rows:
    print(f"  {row['name']:<6} {row['orders']} orders, {row['spent']:.2f}")

# The engine keeps a catalog of what the library registers.
model.con.execute("SELECT vesk_register_concept('Customer', 'customers', 'id', '')")
model.con.execute("SELECT vesk_register_property('Customer', 'name', 'name')")
catalog = json.loads(model.con.execute("SELECT vesk_catalog_json()").fetchone()[0])
for name, concept in catalog["concepts"].items():
    print(f"engine catalog: {name} over {concept['table']} keyed by {concept['keys']},",
          "properties", [p["member"] for p in concept["properties"]])

# A compiled-query table reads inside the caller's own transaction.
model.con.execute("BEGIN")
model.con.execute("INSERT INTO customers VALUES (3, 'Edsger')")
seen = model.con.execute('SELECT count(*) FROM "vesk_query_[test_scan,customers]"').fetchone()[0]
model.con.execute("ROLLBACK")
print("customers seen inside the open transaction:", seen)
