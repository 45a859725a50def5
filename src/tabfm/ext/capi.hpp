#pragma once
// The C extension API table, filled in by the entry point. Only ext/ includes this.
#include "duckdb_extension.h"

DUCKDB_EXTENSION_EXTERN
