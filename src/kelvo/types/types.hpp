#pragma once
// kelvo_duckdb.types: the primitive value types and the resolvers of loose type names.
#include "kelvo/core/gc.hpp"
#include "kelvo/core/python.hpp"

namespace kelvo {

struct Type {
	nb::object name;
	nb::object sql_type;

	~Type() {
		release_fields(*this);
	}
	template <class F>
	void for_each_ref(F &&f) {
		f(name);
		f(sql_type);
	}
};

Type *as_type(nb::handle h);

// The module's type of that name (String, Float, Boolean, ...), as it stands now.
nb::object primitive_type(const char *name);

// The mapping of primitive type names to their types, as the module holds it now.
nb::object primitive_type_names();

// A Type for a primitive type name (ValueError naming the valid ones otherwise).
nb::object resolve_primitive_type_name(nb::handle name);
// The SQL type text of a Type, a "Number.size(p,s)" text or a type name; `default_` for None.
nb::object resolve_sql_type(nb::handle target_type, nb::handle default_);
// The mapping of primitive type names to their types, as the module holds it now.
nb::object primitive_type_names();

// A Type for a primitive type name or a "Number.size(p,s)" text; any other value unchanged.
nb::object resolve_type_role(nb::handle value);

} // namespace kelvo
