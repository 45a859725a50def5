#pragma once
#include <cstdint>

namespace kelvo {

// What a node is, for walkers that dispatch without probing Python attributes. Classes bound
// in other files take their tag from here, so the list covers the whole family.
enum class ExprKind : std::uint8_t {
	Base,
	Expression,
	Exists,
	Aliased,
	Presence,
	Distinct,
	Negated,
	FunctionCall,
	PropertyReferenceCall,
	RelationshipCall,
	PropertyReference,
	Concept,
	ConceptReference,
	Aggregate,
	Parameter,
	PrimitiveReference,
	DataColumnReference,
	Other,
};

} // namespace kelvo
