// kelvo_duckdb.std.blob, .bitstring, .enum_module, .geometry and .system: plain builders.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/std/binders.hpp"
#include "kelvo/language/std/builder_table.hpp"

namespace kelvo {

namespace {

using R = BuildRule;

// The empty second field makes the node carry the builder's own name, so hex(b) becomes a call of
// hex with b. The token utf8 stands for the text "utf-8": decode(b) passes b and "utf-8". The
// binding keeps pointers to these rows, so the array must have static storage, as a constexpr
// array at namespace scope does.
constexpr BuilderRow kBlob[] = {
    {"encode", "", "string_expr", R::Plain, "The text encoded as a binary value in UTF-8."},
    {"decode", "", "blob_expr encoding=utf8", R::Plain, "The binary value decoded into text with the encoding."},
    {"base64", "", "blob_expr", R::Plain, "The binary value as base64 text."},
    {"from_base64", "", "string_expr", R::Plain, "The binary value that a base64 text stands for."},
    {"hex", "", "blob_expr", R::Plain, "The binary value as hexadecimal text."},
    {"unhex", "", "string_expr", R::Plain, "The binary value that a hexadecimal text stands for."},
};

// Arguments go into the node unchanged, with no shift between the two ways of counting: a bit
// found at position 4 by bit_position is index 3 for get_bit and set_bit.
constexpr BuilderRow kBitstring[] = {
    {"bit_count", "", "integer_expr", R::Plain, "The number of set bits of an integer or a bit string."},
    {"bit_position", "", "substring_expr bitstring_expr", R::Plain,
	 "The 1-based position of the first occurrence of the substring in the bit string."},
    {"get_bit", "", "bitstring_expr index_expr", R::Plain, "The bit at a 0-based index."},
    {"set_bit", "", "bitstring_expr index_expr state_expr", R::Plain,
	 "The bit string with the bit at a 0-based index set to the state (0 or 1)."},
};

// Parameter names become the Python signature, so callers may write enum_code(enum_val=x), and
// renaming a parameter breaks them.
constexpr BuilderRow kEnum[] = {
    {"enum_range", "", "enum_val", R::Plain, "All values of the enum type."},
    {"enum_first", "", "enum_val", R::Plain, "The first value of the enum type."},
    {"enum_last", "", "enum_val", R::Plain, "The last value of the enum type."},
    {"enum_code", "", "enum_val", R::Plain, "The internal code (index) of an enum member."},
};

// Arguments keep the order of the parameter text. That matters for st_contains, where swapping
// geom1 and geom2 asks the opposite question.
constexpr BuilderRow kGeometry[] = {
    {"st_point", "", "x_expr y_expr", R::Plain, "A two-dimensional point made from its coordinates."},
    {"st_distance", "", "geom1 geom2", R::Plain, "The two-dimensional Cartesian distance between the geometries."},
    {"st_area", "", "geom_expr", R::Plain, "The Cartesian area of the geometry."},
    {"st_intersects", "", "geom1 geom2", R::Plain, "True when the two geometries intersect."},
    {"st_centroid", "", "geom_expr", R::Plain, "The centroid of the geometry."},
    {"st_asgeojson", "", "geom_expr", R::Plain, "The geometry as GeoJSON."},
    {"st_astext", "", "geom_expr", R::Plain, "The geometry as Well-Known Text (WKT)."},
    {"st_boundary", "", "geom_expr", R::Plain, "The boundary of the geometry."},
    {"st_buffer", "", "geom_expr distance", R::Plain, "All points within the distance of the geometry."},
    {"st_contains", "", "geom1 geom2", R::Plain, "True when geom1 completely contains geom2."},
    {"st_equals", "", "geom1 geom2", R::Plain, "True when the two geometries have the same spatial structure."},
    {"st_x", "", "geom_expr", R::Plain, "The X coordinate of a point."},
    {"st_y", "", "geom_expr", R::Plain, "The Y coordinate of a point."},
};

// Empty parameter text gives a function without parameters and a node without arguments. Calling
// version() therefore returns an expression for a query to evaluate, not the version text itself.
constexpr BuilderRow kSystem[] = {
    {"current_query", "", "", R::Plain, "The SQL text of the query being executed."},
    {"current_schema", "", "", R::Plain, "The name of the current schema."},
    {"current_user", "", "", R::Plain, "The name of the current database user."},
    {"version", "", "", R::Plain, "The version text of the DuckDB engine."},
    {"txid_current", "", "", R::Plain, "The identifier of the current transaction."},
};

} // namespace

void bind_binary(nb::module_ &) {
	// The span does not own its rows; it only views the arrays above.
	struct Module {
		const char *name;
		std::span<const BuilderRow> rows;
	};
	// Each table is bound in full before the next, so this order fixes the indexes that the
	// functions carry. Those indexes are looked up only within the running process, so reordering
	// the modules changes no result.
	for (Module m : {Module{"kelvo_duckdb.std.blob", kBlob}, Module{"kelvo_duckdb.std.bitstring", kBitstring},
	                 Module{"kelvo_duckdb.std.geometry", kGeometry}, Module{"kelvo_duckdb.std.enum_module", kEnum},
	                 Module{"kelvo_duckdb.std.system", kSystem}}) {
		nb::module_ module = submodule(m.name);
		bind_builder_rows(module, m.rows);
	}
}

} // namespace kelvo
