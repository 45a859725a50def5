"""Rules: a management chain derived by a recursive rule, and a rule with stratified negation."""
import kelvo_duckdb as kd
from kelvo_duckdb import Integer, String
from kelvo_duckdb.std import aggregates as agg

model = kd.Model()
Employee = model.Concept("Employee", identify_by={"eid": Integer})
model.Property(f"{Employee} has {String:name}")
model.Relationship(f"{Employee} reports to {Employee:boss}")
model.Relationship(f"{Employee} works under {Employee:chief}")  # derived by the rules below
model.Relationship(f"{Employee} leads {Employee:top}")  # a chief who reports to no one

model.con.execute("INSERT INTO employee VALUES (1, 'Ada'), (2, 'Bo'), (3, 'Cy'), (4, 'Di'), (5, 'Ed')")
model.define(*[Employee.boss(Employee.lookup(eid=e), Employee.lookup(eid=b)) for e, b in [(2, 1), (3, 2), (4, 2), (5, 4)]])

e, m, b = Employee.ref("e"), Employee.ref("m"), Employee.ref("b")
model.where(Employee.boss(e, b)).define(Employee.chief(e, b))
model.where(Employee.chief(e, m), Employee.boss(m, b)).define(Employee.chief(e, b))  # recursion
model.where(Employee.chief(e, b), agg.not_exists(Employee.boss(b, m))).define(Employee.top(e, b))  # negation

chain = model.where(Employee.chief(e, b)).select(e.name.alias("employee"), b.name.alias("works_under")).to_df()
print("-- everyone each employee works under")
print(chain.sort_values(["employee", "works_under"]).to_string(index=False))
top = model.where(Employee.top(e, b)).select(e.name.alias("employee"), b.name.alias("top")).to_df()
print("-- the top of each chain")
print(top.sort_values("employee").to_string(index=False))
