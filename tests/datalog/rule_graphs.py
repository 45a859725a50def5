"""Small graph models for the rule tests, and brute-force answers to check the engine against."""
from kelvo_duckdb import Float, Integer, Model, String


class Graph:
    """A Node concept with an edge relationship and derived relationships, on its own database."""

    def __init__(self, derived=("reach",)):
        self.model = Model("graph")
        self.Node = self.model.Concept("Node", identify_by={"id": Integer})
        self.model.Property(f"{self.Node} has {Float:dist}")
        self.model.Relationship(f"{self.Node} links to {self.Node:edge}")
        for name in derived:
            self.model.Relationship(f"{self.Node} relates to {self.Node:{name}}")
        self.x, self.y, self.z, self.w = (self.Node.ref(a) for a in "xyzw")

    def bridge(self, name):
        return self.Node.properties[name].bridge_for("Node").table_name

    def load(self, nodes, edges):
        con = self.model.con
        con.execute("INSERT INTO node (id) SELECT * FROM unnest(?)", [list(nodes)])
        if edges:
            con.execute(f"INSERT INTO {self.bridge('edge')} SELECT unnest(?), unnest(?)",
                        [[s for s, _ in edges], [t for _, t in edges]])

    def pairs(self, name):
        """The derived pairs as a query reads them."""
        a, b = self.Node.ref("a"), self.Node.ref("b")
        frame = self.model.where(getattr(a, name)(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
        return {(int(s), int(t)) for s, t in zip(frame["s"], frame["t"])}

    def stored(self, name):
        """The bridge's rows as they are, read past the model's connection (which would settle rules)."""
        return set(self.model.con._con.execute(f"SELECT * FROM {self.bridge(name)}").fetchall())


def road_model(required=False):
    """Towns joined by roads that carry a weight and a label; with `required`, every road has its ends."""
    m = Model("roads")
    town = m.Concept("Town", identify_by={"id": Integer})
    m.Property(f"{town} has {Float:dist}")
    road = m.Concept("Road", identify_by={"rid": Integer})
    m.Property(f"{road} from {town:frm}", required=required)
    m.Property(f"{road} to {town:dst}", required=required)
    m.Property(f"{road} has {Float:w}")
    m.Property(f"{road} has {String:label}")
    return m, town, road


def closure(edges):
    reach = set(edges)
    while True:
        more = {(a, d) for a, b in reach for c, d in edges if b == c} - reach
        if not more:
            return reach
        reach |= more


def random_graph(rng, nodes, edges):
    return sorted({(rng.randint(1, nodes), rng.randint(1, nodes)) for _ in range(edges)})
