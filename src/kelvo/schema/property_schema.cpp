// kelvo_duckdb.property_schema: the guards the property storage sync applies at fixed points.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/load/sql_text.hpp"

#include <string>

namespace kelvo {

namespace {

std::string text(nb::handle v) {
	return nb::cast<std::string>(nb::str(v));
}

std::string repr_of(nb::handle v) {
	return nb::cast<std::string>(nb::repr(v));
}

nb::list identity_columns(nb::handle concept_obj) {
	return nb::list(concept_obj.attr("get_identity_scheme")().attr("keys")());
}

} // namespace

// One column cannot hold a reference to a composite identity; named like one of its parts, a
// join on it would match every target row sharing that part.
void raise_if_single_column_fk_targets_composite_identity(nb::handle prop, nb::handle target, nb::handle col_name) {
	nb::list cols = identity_columns(target);
	if (nb::len(cols) <= 1) {
		return;
	}
	nb::object wanted = nb::str(col_name).attr("lower")();
	bool clash = false;
	for (nb::handle c : cols) {
		clash = clash || nb::str(c).attr("lower")().equal(wanted);
	}
	if (!clash) {
		return;
	}
	std::string concept_name = repr_of(target.attr("_concept_name"));
	raise_error(PyExc_ValueError,
	            "Property " + repr_of(prop.attr("name")) + " maps to column " + repr_of(col_name) + ", the same name as one of " +
	                concept_name + "'s OWN identity columns -- but " + concept_name + "'s identity is composite (" +
	                repr_of(cols) +
	                "), so a single column can't express a reference to it. Composite-key foreign key references aren't "
	                "supported yet -- reference the target through a separately-named column instead.");
}

// A new identity column on a table that already held rows would be NULL in every one of them.
void raise_if_phantom_identity_column(nb::handle prop, nb::handle identity_owner, nb::handle table_owner,
                                      nb::handle col_name) {
	if (!truthy(attr_or(table_owner, "_table_pre_existed", nb::bool_(false)))) {
		return;
	}
	nb::object scheme = identity_owner.attr("get_identity_scheme")();
	if (!nb::cast<bool>(scheme.attr("__contains__")(prop.attr("name")))) {
		return;
	}
	nb::object table = table_owner.attr("table_name");
	nb::list real;
	guard_ordinary(
	    [&] {
		    nb::object rows =
		        prop.attr("model").attr("con").attr("execute")("PRAGMA table_info(" + quote_identifier(text(table)) + ")").attr("fetchall")();
		    for (nb::handle r : rows) {
			    real.append(r[1]);
		    }
	    },
	    [&](nb::python_error &) { real = nb::list(); });
	nb::list close = nb::list(nb::module_::import_("difflib").attr("get_close_matches")(col_name, real, "n"_a = 1));
	std::string hint = nb::len(close) > 0 ? " -- did you mean " + repr_of(close[0]) + "?" : "";
	raise_error(PyExc_ValueError, "identify_by key " + repr_of(prop.attr("name")) + " on concept " +
	                                  repr_of(identity_owner.attr("_concept_name")) + " has no matching column " + repr_of(col_name) +
	                                  " on the existing table " + repr_of(table) + hint);
}

// required=True becomes a real constraint, or the declaration fails loudly: a model that silently
// lacks the guarantee it asked for is worse than an error.
void apply_required_not_null(nb::handle prop, nb::handle table_name, nb::handle col_name) {
	if (!truthy(attr_or(prop, "required", nb::bool_(false)))) {
		return;
	}
	std::string sql = "ALTER TABLE " + quote_identifier(text(table_name)) + " ALTER COLUMN " + quote_identifier(text(col_name)) +
	                  " SET NOT NULL;";
	try {
		prop.attr("model").attr("con").attr("execute")(sql);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		std::string detail = error_text(e);
		std::string hint = detail.find("NOT NULL") != std::string::npos
		                       ? " The usual cause is that the column already contains NULL rows -- declare the property "
		                         "before loading data, or fix the rows that have no value for it."
		                       : "";
		raise_from(e, PyExc_ValueError,
		           text(table_name) + "." + text(col_name) +
		               " was declared required=True, but it could not be made NOT NULL: " + detail + "." + hint);
	}
}

void bind_property_schema(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.property_schema");
	m.def("_raise_if_single_column_fk_targets_composite_identity", &raise_if_single_column_fk_targets_composite_identity,
	      "prop"_a, "target_concept"_a, "col_name"_a);
	m.def("_raise_if_phantom_identity_column", &raise_if_phantom_identity_column, "prop"_a, "identity_owner"_a,
	      "table_owner"_a, "col_name"_a);
	m.def("apply_required_not_null", &apply_required_not_null, "prop"_a, "table_name"_a, "col_name"_a);
}

} // namespace kelvo
