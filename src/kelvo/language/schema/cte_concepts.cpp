// Concepts over a query's rows: embedded queries, set operations read as concepts, the splits.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/schema/registration_rows.hpp"

namespace kelvo {

nb::object declare_cte_concept(nb::handle model, nb::handle name, const std::vector<nb::object> &columns) {
	bool was_dirty = state_flag(model, &Model::schema_dirty, "_schema_dirty", true);
	// Looked up at each call, as every declaration of a concept is: tests stand their own in.
	nb::object cpt =
	    module_attr("kelvo_duckdb.concept", "Concept")(model, name, "table_name"_a = name, "sync"_a = false);
	nb::setattr(cpt, "_is_cte_backed", nb::bool_(true));
	nb::object property_class = module_attr("kelvo_duckdb.property", "Property");
	nb::object properties = cpt.attr("properties");
	nb::dict added;
	std::string head = "{Concept:" + text_of(name) + "} has ";
	for (const nb::object &column : columns) {
		nb::object prop = property_class(model, nb::str((head + text_of(column)).c_str()), "column_name"_a = column,
		                                 "short_name"_a = column, "sync"_a = false);
		properties[column] = prop;
		added[column] = prop;
	}
	register_cte_concept(model, cpt, added);
	set_state_flag(model, &Model::schema_dirty, "_schema_dirty", was_dirty);
	return cpt;
}

} // namespace kelvo
