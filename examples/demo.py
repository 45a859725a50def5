"""Open an embedded DuckDB, load the vesk engine shipped with kelvo_duckdb and use it."""
import os

import duckdb
import kelvo_duckdb

engine = os.path.join(os.path.dirname(kelvo_duckdb._kelvo.__file__), "vesk.duckdb_extension")
con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
con.execute("LOAD '" + engine.replace("'", "''") + "'")
print("engine:", engine)
print("enable_vesk_join =", con.execute("SELECT current_setting('enable_vesk_join')").fetchone()[0])
con.execute("SET enable_vesk_join = false")
print("after SET:", con.execute("SELECT current_setting('enable_vesk_join')").fetchone()[0])
con.execute("CREATE TABLE items AS SELECT range AS id, 'item ' || range AS label FROM range(3)")
print(con.execute('SELECT * FROM "vesk_query_[test_scan,items]"').df())
