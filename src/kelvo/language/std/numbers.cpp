// kelvo_duckdb.std.numbers: hashing, casts, number parsing, the decimal readers and raw SQL.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/std/binders.hpp"
#include "kelvo/language/std/builder_table.hpp"

namespace kelvo {

namespace {

using R = BuildRule;

// The rows fall into two groups. The first works on values and SQL texts; the rows with a
// `number_concept` parameter read the size declared on a property instead. parse_decimal thus
// takes precision and scale as arguments while parse takes them from the property, and parse alone
// fills the second column. Precision counts all digits: DECIMAL(10, 2) has eight before the point
// and reaches 99999999.99.
constexpr BuilderRow kNumbers[] = {
    {"hash", "", "val", R::Plain, "A hash of the value."},
    {"cast", "", "val type_name", R::Plain, "The value cast to the named SQL type (a type name as text)."},
    {"try_cast", "", "val type_name", R::Plain, "The same cast, NULL instead of an error when the cast fails."},
    {"parse_uuid", "", "val", R::Plain, "A text parsed as a UUID, NULL on failure."},
    {"uuid_to_string", "", "val", R::Plain, "A UUID as its text form."},
    {"float", "", "val", R::Plain, "The value cast to a DOUBLE."},
    {"parse_float", "", "val", R::Plain, "A text parsed as a DOUBLE, NULL on failure."},
    {"parse_int64", "", "val", R::Plain, "A text parsed as a 64-bit integer, NULL on failure."},
    {"parse_int128", "", "val", R::Plain, "A text parsed as a 128-bit integer, NULL on failure."},
    {"decimal", "", "val precision scale", R::Plain, "The value cast to DECIMAL(precision, scale)."},
    {"parse_decimal", "", "val precision scale", R::Plain,
	 "A text parsed as DECIMAL(precision, scale), NULL on failure."},
    {"raw_source", "", "lang source", R::RawSource,
	 "The SQL fragment `source`, placed verbatim (in parentheses) into the compiled query; lang must be "
	 "\"sql\". The fragment is the query author's own text: it must never carry data supplied at run time."},
    {"_decimal_type_params", "", "number_concept", R::DecimalParams,
	 "The (precision, scale) of a property declared with Number.size(precision, scale)."},
    {"precision", "", "number_concept", R::Precision, "The declared precision (total digits) of the property."},
    {"scale", "", "number_concept", R::Scale, "The declared scale (digits after the point) of the property."},
    {"digits_to_bits", "", "num_digits", R::DigitsToBits, "The number of bits needed for that many decimal digits."},
    {"size", "", "number_concept", R::Size, "The bits needed for the property's declared precision."},
    {"is_number", "", "number_concept", R::IsNumber,
	 "True when the property is declared with Number.size(precision, scale)."},
    {"parse", "parse_decimal", "value number_concept", R::Parse,
	 "value parsed as a decimal of the property's precision and scale."},
};

} // namespace

// Binds the rows first, then publishes a separate list of names beside them.
void bind_numbers(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.std.numbers");
	bind_builder_rows(m, kNumbers);
	// The tuple is kept by hand and is not derived from kNumbers: float, raw_source and
	// _decimal_type_params are rows but are left out. A new or renamed public builder has to be
	// entered in both places. The entries are plain texts that are not looked up here, so a
	// misspelt one raises no error at this point.
	m.attr("PUBLIC_NAMES") = nb::make_tuple("hash", "cast", "try_cast", "parse_uuid", "uuid_to_string", "parse_float",
	                                        "parse_int64", "parse_int128", "decimal", "parse_decimal", "precision",
	                                        "scale", "digits_to_bits", "size", "is_number", "parse");
}

} // namespace kelvo
