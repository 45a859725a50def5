// kelvo_duckdb.std.list, .map, .struct, .json and .union: the builders of the nested types.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/std/binders.hpp"
#include "kelvo/language/std/builder_table.hpp"

namespace kelvo {

namespace {

using R = BuildRule;

// Argument order is part of each row and differs between neighbours: list_append takes the list
// first, list_prepend the element first, as DuckDB's functions of these names do. Positions count
// from 1, so 20 in [10, 20, 20] is at position 2. DuckDB's vector functions of the last four names
// require both lists to have the same length.
constexpr BuilderRow kList[] = {
    {"list_value", "", "*args", R::Plain, "A list of the arguments."},
    {"list_append", "", "list_expr element", R::Plain, "The list with the element appended."},
    {"list_prepend", "", "element list_expr", R::Plain, "The list with the element put in front."},
    {"list_concat", "", "list1 list2", R::Plain, "The two lists concatenated."},
    {"list_slice", "", "list_expr start end", R::Plain, "The part of the list from the start to the end index."},
    {"list_sort", "", "list_expr", R::Plain, "The list sorted."},
    {"list_distinct", "", "list_expr", R::Plain, "The list without duplicate elements."},
    {"list_filter", "", "list_expr lambda_expr", R::Plain,
	 "The elements that the lambda keeps (a lambda text such as \"x -> x > 1\")."},
    {"list_contains", "", "list_expr element", R::Plain, "Whether the list contains the element."},
    {"list_position", "", "list_expr element", R::Plain, "The 1-based index of the element's first occurrence."},
    {"list_reverse", "", "list_expr", R::Plain, "The list in reverse order."},
    {"list_transform", "", "list_expr lambda_expr", R::Plain, "Every element mapped through the lambda."},
    {"list_reduce", "", "list_expr lambda_expr", R::Plain, "The elements folded to one value by the lambda."},
    {"list_dot_product", "", "list1 list2", R::Plain, "The dot product of two numeric vectors."},
    {"list_inner_product", "", "list1 list2", R::Plain, "The inner product of two numeric vectors."},
    {"list_cosine_similarity", "", "list1 list2", R::Plain, "The cosine similarity of two numeric vectors."},
    {"list_distance", "", "list1 list2", R::Plain, "The Euclidean (L2) distance between two numeric vectors."},
};

// map pairs its two lists by position: keys ['a', 'b'] with values [1, 2] store 1 under 'a' and 2
// under 'b'. DuckDB wants both lists equally long and rejects duplicate or NULL keys. map_entries
// and map_from_entries are inverses through a list of key-value structs.
constexpr BuilderRow kMap[] = {
    {"map", "", "keys_expr values_expr", R::Plain, "A map built from a list of keys and a list of values."},
    {"map_keys", "", "map_expr", R::Plain, "The list of the map's keys."},
    {"map_values", "", "map_expr", R::Plain, "The list of the map's values."},
    {"map_from_entries", "", "entries_list_expr", R::Plain, "A map built from a list of key-value structs."},
    {"map_entries", "", "map_expr", R::Plain, "The list of the map's entries as key-value structs."},
    {"element_at", "", "map_expr key_expr", R::Plain, "The value stored under the key."},
    {"cardinality", "", "map_or_list_expr", R::Plain, "The number of entries of a map or elements of a list."},
};

// `**kwargs` makes the keyword the field name: struct_pack(a=1, b=2) has the fields a and b, and
// struct_extract with the key 'a' reads back 1.
constexpr BuilderRow kStruct[] = {
    {"struct_pack", "", "**kwargs", R::Plain, "A struct with one field per keyword."},
    {"struct_extract", "", "struct_expr key", R::Plain, "The value of the field that the key names."},
};

// The two extract rows differ in the quotes: for {"a": "x"} and the path $.a the first yields the
// JSON value "x" with its quotes, the second the bare text x. json_object takes its keys as
// keywords, so a key that is no Python identifier has to come in through an unpacked dict.
constexpr BuilderRow kJson[] = {
    {"json_extract", "", "json_expr path", R::Plain, "The JSON element at the path."},
    {"json_extract_string", "", "json_expr path", R::Plain, "The JSON element at the path, as text."},
    {"json_array", "", "*args", R::Plain, "A JSON array of the arguments."},
    {"json_object", "", "**kwargs", R::Plain, "A JSON object of the key-value pairs."},
    {"json_valid", "", "json_expr", R::Plain, "Whether the text is valid JSON."},
    {"json_type", "", "json_expr", R::Plain, "The type of the JSON root element."},
    {"json_structure", "", "json_expr", R::Plain, "The structure (schema) of the JSON value."},
    {"json_keys", "", "json_expr", R::Plain, "The list of keys at the root of the JSON object."},
};

// union_value has a rule of its own because it takes exactly one keyword, which names the active
// member. union_value(num=2) has the tag num, and extracting num gives 2; DuckDB gives NULL for a
// member that is not the active one.
constexpr BuilderRow kUnion[] = {
    {"union_value", "", "**kwargs", R::UnionValue, "A tagged union whose active member is the one keyword."},
    {"union_extract", "", "union_expr member", R::Plain, "The value of the named member."},
    {"union_tag", "", "union_expr", R::Plain, "The name (tag) of the active member."},
};

} // namespace

// One loop serves five submodules, each with its own table. A table that is missing from the
// loop's list is not bound, even though it compiles.
void bind_nested(nb::module_ &) {
	// Pairs a module name with its rows. The span carries the length, which lets tables of
	// different sizes, 17 rows for lists and 2 for structs, share one element type; it owns
	// nothing and relies on the static storage of the tables.
	struct Module {
		const char *name;
		std::span<const BuilderRow> rows;
	};
	// The names are full dotted paths and become the import paths, so each must stay next to the
	// table that belongs to it.
	for (Module m : {Module{"kelvo_duckdb.std.list", kList}, Module{"kelvo_duckdb.std.struct", kStruct},
	                 Module{"kelvo_duckdb.std.json", kJson}, Module{"kelvo_duckdb.std.map", kMap},
	                 Module{"kelvo_duckdb.std.union", kUnion}}) {
		nb::module_ module = submodule(m.name);
		// The rows are passed on as a view, so no table is copied.
		bind_builder_rows(module, m.rows);
	}
}

} // namespace kelvo
