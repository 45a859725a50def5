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
	// The query objects' nodes (language/query/).
	QueryColumnReference,
	UnionColumnReference,
	CaseChain,
	// The standard library's ranking and window nodes (language/std/).
	Rank,
	ValueWindow,
	Top,
	Cumsum,
	Cumulative,
	WindowAgg,
	LagLead,
	// A path walk's collections and column accessors (language/paths/). The walk variables themselves are
	// concept references and carry ConceptReference.
	PathTraversalNodes,
	PathTraversalNodeIndex,
	PathTraversalNodeAt,
	PathRelationshipFields,
	PathRelationshipFieldsIndex,
	PathRelationshipFieldsFieldIndex,
	PathRelationshipFieldsField,
	Other,
};

} // namespace kelvo
