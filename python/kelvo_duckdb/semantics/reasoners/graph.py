import kelvo_duckdb.reasoners.graph as _source  # noqa: F401  (the names it offers come as the reasoner gets them)
