from kelvo_duckdb.reasoners.prescriptive import *  # noqa: F401,F403
from kelvo_duckdb.reasoners.prescriptive import __all__  # noqa: F401
