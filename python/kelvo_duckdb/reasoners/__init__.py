"""The reasoners: graph, predictive and prescriptive."""
