from kelvo_duckdb.reasoners.graph import Graph, GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy

__all__ = ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
