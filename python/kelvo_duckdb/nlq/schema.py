"""The model's schema as prompt text: the names generated code may use, in declaration order,
which reads like the model's own source."""

import inspect

from ..reasoners.graph import Graph

__all__ = ["serialize_model_schema"]

# Every public method of Graph is an algorithm a query can call, in the class's own order.
_GRAPH_ALGORITHM_METHODS = tuple(name for name, value in vars(Graph).items()
                                 if not name.startswith("_") and inspect.isroutine(value))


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
