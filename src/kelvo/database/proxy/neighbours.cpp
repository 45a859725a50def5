/*
 * Turns an enumerator into the function its Python module holds under that name at the time, and
 * leaves calling it to the caller.
 */
#include "kelvo/database/proxy/neighbours.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/module_attr.hpp"

namespace kelvo::neighbours {

nb::object replacement(Replacement which) {
	constexpr const char *kColumnCache = "kelvo_duckdb.column_cache";
	switch (which) {
	case Replacement::note_column_added:
		return module_attr(kColumnCache, "note_column_added");
	case Replacement::invalidate_table:
		return module_attr(kColumnCache, "invalidate");
	case Replacement::invalidate_all:
		return module_attr(kColumnCache, "invalidate_all");
	case Replacement::get_columns:
		return module_attr(kColumnCache, "get_columns");
	}
	// Reached only by a value outside the enumeration, since each enumerator returns above.
	raise_error(PyExc_SystemError, "unknown replacement point");
}

} // namespace kelvo::neighbours
