// kelvo_duckdb.compiler.path_rewrite: where the edges of one relation are stored, for the writers
// that insert edge rows. A relationship is shared by its declaring concept and every subtype, so
// the concept whose rows are written picks its per-concept bridge.
#include "kelvo/compile/compiler/path_rewrite.hpp"
#include "kelvo/compile/compiler/binders.hpp"
#include "kelvo/compile/compiler/node_lowering.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <cctype>
#include <string>

namespace kelvo {

namespace {

// The length is passed along, so a zero byte inside the text does not cut it short.
nb::object text(const std::string &s) {
	return nb::str(s.c_str(), s.size());
}

nb::object join_table_fields(const JoinTable &jt) {
	return nb::make_tuple(text(jt.table_name), text(jt.source_key), text(jt.target_key));
}

} // namespace

nb::object resolve_edge_fields(nb::handle relation, nb::handle model, nb::handle concept_name) {
	if (Relationship *r = as_relationship(relation)) {
		// An empty concept name counts as no name, and the relationship's own mapping is used.
		bool named = !concept_name.is_none() && truthy(concept_name);
		nb::object mapping = named ? relationship_bridge_for(*r, concept_name) : r->mapped_to;
		if (JoinTable *jt = as_join_table(mapping)) {
			return join_table_fields(*jt);
		}
		// Without a join table the names follow a convention built from the declaration, and a
		// missing source is written as "None".
		std::string source = r->source_concept_name.value_or("None");
		if (!r->target_concept_name) {
			// Only the source is lower-cased: source "Person" and name "Tags" give table
			// "rel_person_Tags", with None for the target column.
			return nb::make_tuple(text("rel_" + lower_ascii(source) + "_" + text_form(r->name)), "source_id",
			                      nb::none());
		}
		return nb::make_tuple(text(default_bridge_table(source, text_form(r->name), *r->target_concept_name)),
		                      "source_id", "target_id");
	}
	if (Property *p = as_property(relation)) {
		if (JoinTable *jt = as_join_table(p->mapped_to)) {
			return join_table_fields(*jt);
		}
		nb::object target = p->target_concept_name ? text(*p->target_concept_name) : nb::object(nb::none());
		// A property without a join table keeps its edges in the source concept's own table. The
		// property's column there points at the target, so the target concept has to be looked up
		// for its key column.
		nb::object target_concept = model_concepts(model)[target];
		nb::object column = p->column_name ? text(*p->column_name) : nb::object(nb::none());
		return nb::make_tuple(text(lower_ascii(p->source_concept_name.value_or("None"))), column,
		                      get_pk_column(target_concept));
	}
	// A reference is unwrapped to its declaration and resolved again. The concept name goes along,
	// so a relationship behind the reference still picks the subtype's bridge.
	if (class_named(relation, "PropertyReference")) {
		return resolve_edge_fields(nb::cast<PropertyReference &>(relation).prop_obj, model, concept_name);
	}
	raise_error(PyExc_ValueError,
	            "Unsupported relation type for path traversal: " + text_form(relation.type().attr("__name__")));
}

void bind_path_rewrite(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.path_rewrite");
	m.def("resolve_edge_fields", &resolve_edge_fields, "relation"_a.none(), "model"_a.none(),
	      "concept_name"_a.none() = nb::none());
}

} // namespace kelvo
