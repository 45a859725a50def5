"""Graph algorithms over a model: who follows whom, as a directed graph whose edges a rule makes."""
import kelvo_duckdb as kd
from kelvo_duckdb import Integer, String

model = kd.Model()
Person = model.Concept("Person", identify_by={"pid": Integer})
model.Property(f"{Person} has {String:name}")
model.Relationship(f"{Person} follows {Person:followee}")
model.con.execute("INSERT INTO person VALUES (1, 'Ada'), (2, 'Bo'), (3, 'Cy'), (4, 'Di'), (5, 'Ed')")
follows = [(1, 2), (2, 3), (3, 1), (4, 1), (5, 4)]
model.define(*[Person.followee(Person.lookup(pid=a), Person.lookup(pid=b)) for a, b in follows])

g = kd.Graph(model, directed=True, weighted=False, node_concept=Person)
x, y = Person.ref("x"), Person.ref("y")
model.where(Person.followee(x, y)).define(g.Edge.new(src=x, dst=y))

print("-- edges:", int(g.num_edges().to_df().iloc[0, 0]))
rank = g.pagerank().to_df()
rank.columns = ["pid", "pagerank"]
print("-- PageRank")
print(rank.sort_values("pagerank", ascending=False).round(3).to_string(index=False))
degree = g.indegree().to_df()
degree.columns = ["pid", "followers"]
print("-- how many follow each")
print(degree.sort_values("pid").to_string(index=False))
