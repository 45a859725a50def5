from .predictive_transformer import PropertyTransformer  # noqa: F401
