#pragma once
// The scalar builders of the function modules, one table row each. A row names the builder, the SQL
// name its node carries, its parameters and the one rule that differs from passing them on; the
// module's functions are made from the rows as ordinary interpreter functions, so their signatures,
// keyword rules and the TypeErrors of a bad call are the interpreter's own.
#include "kelvo/common/core/python.hpp"

#include <span>
#include <string_view>

namespace kelvo {

enum class BuildRule : unsigned char {
	Plain,             // the parameters, in order
	DropTrailingNone,  // the last parameter left out when it is None
	DateLikeCast,      // the first argument through the date-like cast
	DateLikeCastValue, // `_cast_date_like_to_varchar` itself: returns a value, not a node
	UnionValue,        // exactly one keyword
	Acot,              // pi() / 2 - atan(val), through the module's names at call time
	Coth,              // 1 / tanh(val)
	Acoth,             // atanh(1 / val)
	RawSource,         // `lang` checked and not passed
	DateText,          // an ISO date text, computed at once
	DateTimeText,      // an ISO date-time text, computed at once
	DecimalParams,     // (precision, scale) of a decimal-typed property
	Precision,
	Scale,
	DigitsToBits,
	Size,
	IsNumber,
	Parse, // parse_decimal(value, p, s) sized from the property
};

struct BuilderRow {
	std::string_view name;
	// The SQL name the node carries; empty when it is the builder's own.
	std::string_view sql;
	// Parameter names separated by blanks. "*args" takes any number by position only, "**kwargs"
	// keywords only; "name=D" gives a default, D one of none, 0, 1, blank, tol, utf8, utc.
	std::string_view params;
	BuildRule rule;
	std::string_view doc;
};

// Binds FunctionCallExpression and then the rows' functions, in row order, into `module`.
void bind_builder_rows(nb::module_ &module, std::span<const BuilderRow> rows);

} // namespace kelvo
