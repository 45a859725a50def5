// kelvo_duckdb.std.math: the numeric builders. acot, coth and acoth compose other builders of the
// module, looked up by name when they run.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/std/binders.hpp"
#include "kelvo/language/std/builder_table.hpp"

namespace kelvo {

namespace {

using R = BuildRule;

// Each row holds the Python name, a second text left empty throughout this table, the parameter
// names parted by spaces, the build rule and the doc text. `base exponent` therefore declares two
// parameters and an empty text, as for pi, none; `*args` takes a variable number and `tol=tol`
// carries a default. acot, coth and acoth find the builders they need by name, so renaming or
// removing a row can break one of them when it runs, not when the module is bound. log and ln are
// both documented as natural logarithms; base 10 is log10.
constexpr BuilderRow kMath[] = {
    {"clip", "", "val min_val max_val", R::Plain, "val limited to the range [min_val, max_val]."},
    {"round", "", "val precision", R::Plain, "val rounded to precision decimal places."},
    {"floor", "", "val", R::Plain, "Largest integer less than or equal to val."},
    {"ceil", "", "val", R::Plain, "Smallest integer greater than or equal to val."},
    {"abs", "", "val", R::Plain, "Absolute value."},
    {"sqrt", "", "val", R::Plain, "Square root."},
    {"pow", "", "base exponent", R::Plain, "base raised to the power of exponent."},
    {"exp", "", "val", R::Plain, "e raised to the power of val."},
    {"sin", "", "val", R::Plain, "Sine of val in radians."},
    {"cos", "", "val", R::Plain, "Cosine of val in radians."},
    {"tan", "", "val", R::Plain, "Tangent of val in radians."},
    {"asin", "", "val", R::Plain, "Arcsine, in radians."},
    {"acos", "", "val", R::Plain, "Arccosine, in radians."},
    {"atan", "", "val", R::Plain, "Arctangent, in radians."},
    {"sinh", "", "val", R::Plain, "Hyperbolic sine."},
    {"cosh", "", "val", R::Plain, "Hyperbolic cosine."},
    {"tanh", "", "val", R::Plain, "Hyperbolic tangent."},
    {"factorial", "", "val", R::Plain, "Factorial of an integer."},
    {"isnan", "", "val", R::Plain, "True when val is NaN."},
    {"isinf", "", "val", R::Plain, "True when val is positive or negative infinity."},
    {"log", "", "val", R::Plain, "Natural logarithm."},
    {"maximum", "", "a b", R::Plain, "The larger of a and b."},
    {"minimum", "", "a b", R::Plain, "The smaller of a and b."},
    {"modulo", "", "a b", R::Plain, "Remainder of a divided by b."},
    {"coalesce", "", "*args", R::Plain,
	 "First argument that is not NULL, NULL when all are. The form for a default of a compound value: `|` "
	 "after an arithmetic node compiles as a logical OR, a coalesce call always as coalesce."},
    {"haversine", "", "lat1 lon1 lat2 lon2", R::Plain,
	 "Great-circle distance in kilometres between two latitude/longitude points (haversine formula)."},
    {"isclose", "", "a b tol=tol", R::Plain, "True when a and b lie within tol of each other."},
    {"ln", "", "val", R::Plain, "Natural logarithm."},
    {"log10", "", "val", R::Plain, "Base-10 logarithm."},
    {"log2", "", "val", R::Plain, "Base-2 logarithm."},
    {"radians", "", "degrees", R::Plain, "The angle converted from degrees to radians."},
    {"degrees", "", "radians", R::Plain, "The angle converted from radians to degrees."},
    {"pi", "", "", R::Plain, "The number pi."},
    {"sign", "", "val", R::Plain, "-1, 0 or 1 by the sign of val."},
    {"acosh", "", "val", R::Plain, "Inverse hyperbolic cosine."},
    {"asinh", "", "val", R::Plain, "Inverse hyperbolic sine."},
    {"atanh", "", "val", R::Plain, "Inverse hyperbolic tangent."},
    {"random", "", "", R::Plain, "Pseudo-random value in [0.0, 1.0)."},
    {"cbrt", "", "val", R::Plain, "Cube root."},
    {"cot", "", "val", R::Plain, "Cotangent."},
    {"acot", "", "val", R::Acot, "Arccotangent, continuous over (0, pi)."},
    {"coth", "", "val", R::Coth, "Hyperbolic cotangent."},
    {"acoth", "", "val", R::Acoth, "Inverse hyperbolic cotangent, defined where abs(val) exceeds 1."},
    {"gamma", "", "val", R::Plain, "Gamma function."},
    {"lgamma", "", "val", R::Plain, "Logarithm of the absolute value of the gamma function."},
    {"urand", "", "", R::Plain, "Uniformly distributed pseudo-random double in [0.0, 1.0)."},
    {"bitwise_and", "", "expr1 expr2", R::Plain, "Bitwise AND of two integers."},
    {"bitwise_or", "", "expr1 expr2", R::Plain, "Bitwise OR of two integers."},
    {"bitwise_xor", "", "expr1 expr2", R::Plain, "Bitwise exclusive OR of two integers."},
    {"bitwise_not", "", "expr", R::Plain, "Bitwise NOT of an integer."},
    {"bitwise_shift_left", "", "expr shift", R::Plain, "expr shifted left by shift bits."},
    {"bitwise_shift_right", "", "expr shift", R::Plain, "expr shifted right by shift bits."},
    {"least", "", "*args", R::Plain, "Smallest of the arguments."},
    {"greatest", "", "*args", R::Plain, "Largest of the arguments."},
};

} // namespace

// The module argument stays unnamed because the target is fetched by its full dotted name. The
// promised range of acot is worth keeping in mind when its rule changes: acot(-1) is 3*pi/4, about
// 2.356, whereas atan(1/val) would give -pi/4, about -0.785, and jump at zero. acoth has real
// values just outside [-1, 1], for example acoth(2) = ln(3)/2, about 0.549.
void bind_math(nb::module_ &) {
	// The same dotted name is what Python code imports, so changing it here moves every math
	// builder to another module path.
	nb::module_ m = submodule("kelvo_duckdb.std.math");
	// kMath has static storage, so the names and doc texts its rows point to stay valid after this
	// function returns. A new Plain builder needs a row in the table and no further line here.
	bind_builder_rows(m, kMath);
}

} // namespace kelvo
