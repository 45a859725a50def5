/*
 * Classifies a schema object by trying the typed classes in a fixed order; the first that accepts
 * it decides, and Other remains when none does.
 */
#include "kelvo/language/schema/kind.hpp"

#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

namespace kelvo {

SchemaKind schema_kind_of(nb::handle h) {
	if (as_property(h)) {
		return SchemaKind::Property;
	}
	if (as_relationship(h)) {
		return SchemaKind::Relationship;
	}
	if (as_join_table(h)) {
		return SchemaKind::JoinTable;
	}
	if (as_foreign_key(h)) {
		return SchemaKind::ForeignKey;
	}
	if (as_property_definition(h)) {
		return SchemaKind::PropertyDefinition;
	}
	return SchemaKind::Other;
}

} // namespace kelvo
