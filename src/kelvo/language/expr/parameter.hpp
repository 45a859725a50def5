#pragma once
#include "kelvo/language/expr/base_expression.hpp"

#include <string>

namespace kelvo {

// A named query parameter. The name passed the identifier pattern, so it is text by the time the
// node exists.
struct Parameter : BaseExpression {
	std::string name;

	explicit Parameter(std::string n) : BaseExpression(ExprKind::Parameter), name(std::move(n)) {
	}
};

// The parameter behind `h` (subclasses included), or nullptr for anything else.
Parameter *as_parameter(nb::handle h);

} // namespace kelvo
