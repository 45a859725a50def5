from .predictive import GNN  # noqa: F401
from .predictive_transformer import PropertyTransformer  # noqa: F401
