#pragma once
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/state/model_state.hpp"

#include <string>

namespace kelvo {

// An entity type of a model; itself a node, the variable over all of its entities. Fields that
// walkers read are members; whatever else other code keeps on a concept lives in its __dict__.
struct Concept : BaseExpression {
	nb::object model, concept_name, table_name, identify_by, extends, identity_includes_type, partition_by, partitions,
	    properties, synced;

	Concept() : BaseExpression(ExprKind::Concept) {
	}
	~Concept() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(model);
		f(concept_name);
		f(table_name);
		f(identify_by);
		f(extends);
		f(identity_includes_type);
		f(partition_by);
		f(partitions);
		f(properties);
		f(synced);
	}
};

Concept *as_concept(nb::handle h);

// The concept's name as text, for messages and registration rows.
std::string concept_name_text(nb::handle cpt);

// Ordered identity keys (own, else the parents' merged), values through resolve_type_role.
nb::dict identity_scheme(nb::handle cpt);

// ValueError for member names that would overwrite a concept's structural fields.
void check_property_name_not_reserved(nb::handle name, nb::handle concept_name);

// Whether the live table has the column, names compared without regard to case, within the
// current schema and database; false when the table cannot be inspected.
bool real_column_exists(nb::handle model, nb::handle table_name, nb::handle column_name);

// A member name that no role gave and no words could make: derived from the owner and the reading
// (with a counter for repeats), so a program run twice finds its own columns and tables again.
nb::object anonymous_member_name(nb::handle model, const char *prefix, nb::handle source, nb::handle fstring);

// The concept, concept-schema and property modules; bind_concepts wires all three.
void bind_concepts(nb::module_ &root);
void bind_concept_schema(nb::module_ &root);
void bind_property(nb::module_ &root);

} // namespace kelvo
