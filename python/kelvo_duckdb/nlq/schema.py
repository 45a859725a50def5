"""The model's schema as prompt text: the names generated code may use, in declaration order,
which reads like the model's own source."""

__all__ = ["serialize_model_schema"]

_GRAPH_ALGORITHM_METHODS = (
    "num_nodes", "num_edges", "neighbor", "inneighbor", "outneighbor", "common_neighbor", "degree", "indegree",
    "outdegree", "weighted_degree", "weighted_indegree", "weighted_outdegree", "degree_centrality",
    "eigenvector_centrality", "betweenness_centrality", "pagerank", "triangle", "unique_triangle", "num_triangles",
    "triangle_count", "local_clustering_coefficient", "average_clustering_coefficient", "reachable", "distance",
    "weakly_connected_component", "diameter_range", "is_connected", "is_acyclic", "jaccard_similarity",
    "cosine_similarity", "adamic_adar", "preferential_attachment", "infomap", "louvain", "label_propagation")


def serialize_model_schema(model, graphs=None):
    """The schema text of `model` and `graphs`; always ends in exactly one newline."""
    lines = []
    for concept in model.concepts:
        name = str(concept._concept_name)
        header = "Concept " + name
        if concept.identify_by:
            header += "  (identity: " + ", ".join(str(k) for k in concept.identify_by) + ")"
        lines.append(header)
        if not concept.properties:
            lines.append("    (no properties declared)")
        for member_name, member in concept.properties.items():
            line = "    " + name + "." + str(member_name) + " -> " + str(member.target)
            if member.is_concept_to_concept:
                line += "   (relationship)"
            lines.append(line)
        lines.append("")
    for gname, graph in (graphs or {}).items():
        gname = str(gname)
        lines.append("Graph " + gname + "  (" + ("directed" if graph.directed else "undirected") + ", " +
                     ("weighted" if graph.weighted else "unweighted") + "; nodes: " +
                     str(graph._node_concept._concept_name) + ", edges: " + str(graph._edge_concept._concept_name) +
                     ")")
        lines.append("    " + gname + ".Node.ref(...) / " + gname + ".Edge.ref(...) -- reference the concepts above")
        lines.append("    Call an algorithm like a relationship inside where(...), e.g. " + gname +
                     ".pagerank()(node_ref, score_ref). Available: " + ", ".join(_GRAPH_ALGORITHM_METHODS))
        lines.append("")
    if not lines:
        return "(this model declares no concepts)\n"
    return "\n".join(lines).rstrip() + "\n"
