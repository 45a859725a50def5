#pragma once
#include "kelvo/core/python.hpp"

#include <cstdint>

namespace kelvo {

// What a schema object is, for walkers that dispatch without probing Python attributes: the
// member declarations and their storage mappings. Concepts are expression nodes and carry
// ExprKind::Concept instead.
enum class SchemaKind : std::uint8_t {
	Property,
	Relationship,
	JoinTable,
	ForeignKey,
	PropertyDefinition,
	Other,
};

// The kind of `h` (subclasses included); SchemaKind::Other for anything that is not one of ours
// or not yet initialised.
SchemaKind schema_kind_of(nb::handle h);

// A member declaration: a Property or a Relationship.
inline bool is_member_declaration(nb::handle h) {
	SchemaKind k = schema_kind_of(h);
	return k == SchemaKind::Property || k == SchemaKind::Relationship;
}

} // namespace kelvo
