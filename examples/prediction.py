"""Prediction: which customers will churn, by the tabular estimator over the customers' own columns,
with the labeled customers as its context."""
import numpy as np
import pandas as pd

import kelvo_duckdb as kd
from kelvo_duckdb import Float, Integer, String
from kelvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL

model = kd.Model()
model.con.execute("SET threads = 1")  # a few dozen rows need one thread
rng = np.random.default_rng(7)
n = 60
tenure = rng.integers(1, 60, n)
customers = pd.DataFrame({"id": np.arange(1, n + 1), "tenure": tenure, "spend": rng.normal(50, 20, n).round(2),
                          "plan": rng.choice(["basic", "pro"], n), "churned": (tenure < 20).astype(float)})
truth = customers["churned"].copy()
customers.loc[40:, "churned"] = None  # the last 20 are to be predicted
model.con.execute("CREATE TABLE customer (id INTEGER, tenure INTEGER, spend DOUBLE, plan VARCHAR, churned INTEGER)")
model.con.execute("INSERT INTO customer SELECT * FROM customers")
Customer = model.Concept("Customer", identify_by={"id": Integer})
model.Property(f"{Customer} has {Integer:tenure}")
model.Property(f"{Customer} has {Float:spend}")
model.Property(f"{Customer} has {String:plan}")
model.Property(f"{Customer} has {Integer:churned}")

c = Customer.ref("c")
TabICL(model, train=model.select(c.id, c.churned)).predict()
predicted = model.where(c.id > 40).select(c.id, c.tenure, c.predictions_probs.alias("p_churn")).to_df()
predicted = predicted.sort_values("id")
hits = ((predicted["p_churn"] > 0.5).astype(float).to_numpy() == truth[40:].to_numpy()).sum()
print(f"-- {hits} of {len(predicted)} unlabeled customers predicted right")
print("-- the five most likely to churn")
print(predicted.sort_values(["p_churn", "id"], ascending=[False, True]).head(5).round(3).to_string(index=False))
