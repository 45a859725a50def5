"""Small graph models for the rule tests, and brute-force answers to check the engine against."""
import heapq
import random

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


def warehouse_model(warehouses=24, routes=63, seed=1):
    """Warehouses joined by routes of a length in km: a ring through every warehouse, so the routes
    hold cycles, and further routes drawn at random. Gives the model, the two concepts and the
    lengths by (from, to)."""
    rng = random.Random(seed)
    m = Model("logistics")
    warehouse = m.Concept("Warehouse", identify_by={"id": Integer})
    route = m.Concept("Route", identify_by={"rid": Integer})
    m.Property(f"{route} from {warehouse:src}")
    m.Property(f"{route} to {warehouse:dst}")
    m.Property(f"{route} has {Float:km}")
    lengths = {(i, i % warehouses + 1): float(rng.randint(1, 30)) for i in range(1, warehouses + 1)}
    while len(lengths) < routes:
        s, t = rng.randint(1, warehouses), rng.randint(1, warehouses)
        if s != t:
            lengths[(s, t)] = float(rng.randint(1, 30))
    m.con.execute("INSERT INTO warehouse (id) SELECT range FROM range(1, ?)", [warehouses + 1])
    rows = [(i, s, t, w) for i, ((s, t), w) in enumerate(sorted(lengths.items()))]
    m.con.execute("INSERT INTO route SELECT unnest(?), unnest(?), unnest(?), unnest(?)",
                  [[r[k] for r in rows] for k in range(4)])
    return m, warehouse, route, lengths


def shortest_routes(lengths):
    """The least length of a route of one or more legs from each warehouse to each it reaches, itself
    included when a cycle leads back: Dijkstra from each start's own legs."""
    legs = {}
    for (s, t), w in lengths.items():
        legs.setdefault(s, []).append((t, w))
    out = {}
    for start in legs:
        best, heap = {}, [(w, t) for t, w in legs[start]]
        heapq.heapify(heap)
        while heap:
            d, u = heapq.heappop(heap)
            if u in best:
                continue
            best[u] = d
            for t, w in legs.get(u, ()):
                if t not in best:
                    heapq.heappush(heap, (d + w, t))
        out.update({(start, t): d for t, d in best.items()})
    return out
