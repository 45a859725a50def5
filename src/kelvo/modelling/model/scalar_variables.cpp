// Scalar variables: the hidden one-row table `vesk_scalar` and its concept `VeskScalar`, one
// column and one member per variable.
#include "kelvo/modelling/model/scalar_variables.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/modelling/model/model.hpp"

#include <string>

namespace kelvo {

nb::object declare_scalar_variable(nb::handle model, nb::handle rel) {
	// One declaration: its reads and their fetches under the connection's statement lock.
	StatementHold hold(model_con(model));
	// Class attributes of the model, read through it as any declaration would.
	const std::string table = text_of(model.attr("_SCALAR_TABLE"));
	nb::object concept_name = model.attr("_SCALAR_CONCEPT");
	const std::string quoted_table = quote_identifier(table);
	nb::object concepts = model_concepts(model);
	auto execute = [&](const std::string &sql) { return model_con(model).attr("execute")(sql); };
	if (!truthy(concepts.attr("__contains__")(concept_name))) {
		nb::dict identity;
		identity["vesk_scalar_id"] = primitive_type(Primitive::Integer);
		model.attr("Concept")(concept_name, "table_name"_a = table, "identify_by"_a = identity);
		// Only an empty table gets its row: a file opened again by a new model keeps exactly one.
		execute("INSERT INTO " + quoted_table + " (vesk_scalar_id) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM " +
		        quoted_table + ");");
	}
	nb::object name = rel.attr("name");
	const std::string var = text_of(name);
	nb::object target_type = rel.attr("target_type");
	nb::object sql_type = resolve_sql_type(target_type);
	validate_sql_type_name(sql_type, table + "." + var);

	bool present = false;
	for (nb::handle row : execute(table_columns_sql(table)).attr("fetchall")()) {
		present = present || text_of(row[1]) == var;
	}
	if (!present) {
		execute("ALTER TABLE " + quoted_table + " ADD COLUMN " + quote_identifier(var) + " " + text_of(sql_type) + ";");
	}
	Type *type = as_type(target_type);
	nb::object type_name = type ? type->name.get() : attr_or(target_type, "name", nb::none());
	if (type_name.is_none() || !truthy(type_name)) {
		type_name = nb::handle(target_type.type()).attr("__name__");
	}
	std::string reading =
	    "{Concept:" + text_of(concept_name) + "} has {Primitive:" + text_of(type_name) + ":" + var + "}";
	nb::object prop = model.attr("Property")(reading);
	nb::object hidden = concepts[concept_name];
	nb::setattr(hidden, var.c_str(), prop);
	return hidden.attr(var.c_str());
}

} // namespace kelvo
