// Scalar variables: single values of a whole model, kept as columns of the one row of a hidden
// concept, so requirements and solvers treat them as ordinary properties.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/load/sql_text.hpp"

#include <string>

namespace kelvo {

nb::object declare_scalar_variable(nb::handle model, nb::handle rel) {
	const std::string table = nb::cast<std::string>(nb::str(model.attr("_SCALAR_TABLE")));
	nb::object concept_name = model.attr("_SCALAR_CONCEPT");
	const std::string quoted_table = quote_identifier(table);
	nb::object concepts = model.attr("_concepts");
	if (!nb::cast<bool>(concepts.attr("__contains__")(concept_name))) {
		nb::dict identity;
		identity["vesk_scalar_id"] = module_attr("kelvo_duckdb.types", "Integer");
		model.attr("Concept")(concept_name, "table_name"_a = table, "identify_by"_a = identity);
		// Only an empty table gets its row: a file opened again by a new model keeps exactly one.
		model.attr("con").attr("execute")("INSERT INTO " + quoted_table +
		                                  " (vesk_scalar_id) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM " + quoted_table +
		                                  ");");
	}
	nb::object name = rel.attr("name");
	const std::string var = nb::cast<std::string>(nb::str(name));
	nb::object target_type = rel.attr("target_type");
	nb::object sql_type = call_module_function("kelvo_duckdb.types", "resolve_sql_type", target_type);
	validate_sql_type_name(sql_type, table + "." + var);

	bool present = false;
	for (nb::handle row :
	     model.attr("con").attr("execute")("PRAGMA table_info(" + quoted_table + ")").attr("fetchall")()) {
		present = present || nb::cast<std::string>(nb::str(row[1])) == var;
	}
	if (!present) {
		model.attr("con").attr("execute")("ALTER TABLE " + quoted_table + " ADD COLUMN " + quote_identifier(var) + " " +
		                                  nb::cast<std::string>(nb::str(sql_type)) + ";");
	}
	nb::object type_name = nb::getattr(target_type, "name", nb::none());
	if (type_name.is_none() || !PyObject_IsTrue(type_name.ptr())) {
		type_name = nb::handle(target_type.type()).attr("__name__");
	}
	std::string reading = "{Concept:" + nb::cast<std::string>(nb::str(concept_name)) +
	                      "} has {Primitive:" + nb::cast<std::string>(nb::str(type_name)) + ":" + var + "}";
	nb::object prop = model.attr("Property")(reading);
	nb::object hidden = concepts[concept_name];
	nb::setattr(hidden, var.c_str(), prop);
	return hidden.attr(var.c_str());
}

} // namespace kelvo
