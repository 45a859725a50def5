/*
 * Renders a registration as its function name followed by its parameters' repr.
 */
#include "kelvo/catalog/registration_row.hpp"

#include "kelvo/core/interp.hpp"

namespace kelvo {

std::string RegistrationRow::text() const {
	return std::string(function()) + repr_text(params);
}

} // namespace kelvo
