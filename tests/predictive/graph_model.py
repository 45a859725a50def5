"""A small graph model for the predictive reasoner: people who know each other (the Knows edge
concept) and work at companies (a join table), and an estimator stand-in holding what graph data
preparation reads and fills."""
import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

# pid, age, team, score
PEOPLE = [(1, 30, "B", 1.5), (2, 41, "a", None), (3, 25, None, 2.0), (4, 37, "a", 0.5), (5, 52, "B", 3.0)]
COMPANIES = [("acme", 12), ("zeta", 3)]
KNOWS = [(10, 1, 2), (11, 2, 3), (12, 3, 1), (13, 4, 4), (14, 5, 1)]
WORKS_AT = [(1, "acme"), (2, "acme"), (4, "zeta")]

GRAPH_FIELDS = ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict")


class Estimator:
    """What graph data preparation and the ONNX road read of a graph-network estimator."""

    def __init__(self, graph, transformer, train_rel=None, val_rel=None, task_type="binary_classification"):
        self.graph, self.model = graph, graph.model
        self.property_transformer = transformer
        self.train_rel, self.val_rel = train_rel, val_rel
        self.task_type = task_type
        self.torch_model = self.pretrained_model = None
        self.gnn_name = f"gnn_{id(self)}"
        self.train_cname = None
        for field in GRAPH_FIELDS:
            setattr(self, field, {})


def declare(m, directed=True):
    person = m.Concept("Person", identify_by={"pid": T.Integer})
    person.age = m.Property(f"{person} has age {T.Integer:age}")
    person.team = m.Property(f"{person} has team {T.String:team}")
    person.score = m.Property(f"{person} has score {T.Float:score}")
    company = m.Concept("Company", identify_by={"cid": T.String})
    company.age = m.Property(f"{company} has age {T.Integer:age}")
    knows = m.Concept("Knows", identify_by={"kid": T.Integer})
    knows.src = m.Relationship(f"{knows} has src {person}")
    knows.dst = m.Relationship(f"{knows} has dst {person}")
    person.works_at = m.Relationship(f"{person} works at {company}")
    people = {pid: person.new(pid=pid, age=age, team=team, score=score) for pid, age, team, score in PEOPLE}
    companies = {cid: company.new(cid=cid, age=age) for cid, age in COMPANIES}
    m.define(*people.values(), *companies.values())
    for kid, a, b in KNOWS:
        m.define(knows.new(kid=kid, src=people[a], dst=people[b]))
    for pid, cid in WORKS_AT:
        m.define(people[pid].works_at(companies[cid]))
    graph = Graph(m, directed=directed, weighted=False, node_concept=person, edge_concept=knows,
                  edge_src_relationship=knows.src, edge_dst_relationship=knows.dst)
    return person, company, knows, graph


def transformer(person, company):
    return PropertyTransformer(continuous=[person.score, company.age], integer=[person.age], category=[person.team])


def edge_pairs_sql(undirected):
    """The Knows edges by hand: person id pairs, both directions when undirected."""
    sql = ("SELECT s.target_id, d.target_id FROM knows k JOIN rel_knows_src_person s ON s.source_id = k.kid "
           "JOIN rel_knows_dst_person d ON d.source_id = k.kid")
    if undirected:
        sql = f"{sql} UNION ALL SELECT d.target_id, s.target_id FROM knows k JOIN rel_knows_src_person s " \
              "ON s.source_id = k.kid JOIN rel_knows_dst_person d ON d.source_id = k.kid"
    return sql


def new_model(name="graph"):
    return kd.Model(name)
