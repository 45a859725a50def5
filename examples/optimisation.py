"""Optimisation: which items go into a knapsack, solved through HiGHS and written back to the model."""
import kelvo_duckdb as kd
from kelvo_duckdb import Float, Integer, String
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.std import aggregates as agg

model = kd.Model()
Item = model.Concept("Item", identify_by={"id": Integer})
model.Property(f"{Item} has {String:name}")
model.Property(f"{Item} weighs {Float:weight}")
model.Property(f"{Item} is worth {Float:value}")
model.Property(f"{Item} is packed {Float:pick}")
model.con.execute("INSERT INTO item (id, name, weight, value) VALUES (1, 'tent', 12, 24), (2, 'stove', 7, 13), "
                  "(3, 'rope', 11, 23), (4, 'lamp', 8, 15), (5, 'book', 9, 16)")

p = Problem(model)
p.solve_for(Item.pick, type="bin")  # one yes-or-no decision per item
p.satisfy(agg.sum(Item.weight * Item.pick) <= 26)
p.maximize(agg.sum(Item.value * Item.pick))
p.solve()

info = p.solve_info()
print("-- status:", info.termination_status, "| value:", info.objective_value)
i = Item.ref("i")
packed = model.where(i.pick == 1).select(i.name, i.weight, i.value).to_df()
print("-- packed")
print(packed.sort_values("name").to_string(index=False))
