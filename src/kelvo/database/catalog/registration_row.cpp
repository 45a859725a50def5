/*
 * Renders a registration as call-like text; the params tuple's own repr supplies the parentheses.
 */
#include "kelvo/database/catalog/registration_row.hpp"

#include "kelvo/common/core/interp.hpp"

namespace kelvo {

std::string RegistrationRow::text() const {
	return std::string(function()) + repr_text(params);
}

} // namespace kelvo
