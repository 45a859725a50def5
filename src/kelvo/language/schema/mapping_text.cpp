/*
 * Turns mapping records into the engine's text. The foreign-key form fills in a record and goes
 * through the general one, so an engine error becomes a ValueError for both.
 */
#include "kelvo/language/schema/mapping_text.hpp"

#include "kelvo/common/core/errors.hpp"
#include "vesk/common/error.hpp"

#include <utility>

namespace kelvo {

std::string mapping_text(const vesk::catalog::Mapping &mapping) {
	try {
		return vesk::catalog::format_mapping(mapping);
	} catch (const vesk::EngineError &e) {
		raise_error(PyExc_ValueError, e.what());
	}
}

std::string foreign_key_mapping_text(vesk::catalog::Mapping::Kind kind, std::string column) {
	vesk::catalog::Mapping mapping;
	mapping.kind = kind;
	mapping.column = std::move(column);
	return mapping_text(mapping);
}

} // namespace kelvo
