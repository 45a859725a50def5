from kelvo_duckdb.concept import Concept, ConceptReference  # noqa: F401
from kelvo_duckdb.expression import PropertyReference  # noqa: F401
from kelvo_duckdb.property import Property  # noqa: F401
from kelvo_duckdb.relationship import Relationship  # noqa: F401
from kelvo_duckdb._inspect import ModelSchema, schema, fields, _SENTINEL, to_concept  # noqa: F401
