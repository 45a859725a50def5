// The schema area's modules, bound in one place.
#include "kelvo/language/schema/bind.hpp"

#include "kelvo/language/schema/composite_key.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/member_reference.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/property_schema.hpp"
#include "kelvo/language/schema/readings.hpp"
#include "kelvo/language/schema/relationship.hpp"

namespace kelvo {

void bind_schema(nb::module_ &root) {
	// First: answers the expression layer's questions and completes its member references.
	bind_member_references(root);
	bind_composite_key(root);
	// The reading grammar lives in kelvo_duckdb.property, which the Property class joins next.
	bind_readings(root);
	bind_property(root);
	// Offers ForeignKey beside the storage sync, so after the Property module.
	bind_property_schema(root);
	bind_concept_schema(root);
	bind_missing_member_help(root);
	// The concept helpers make members with Property.
	bind_concepts(root);
	bind_concept_union(root);
	// Re-exports the expression and property names, so last.
	bind_relationships(root);
}

} // namespace kelvo
