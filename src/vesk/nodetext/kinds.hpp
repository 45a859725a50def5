#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk::nodetext {

// The node kinds, shared by the writer of node text (the library's serializer) and its reader
// (the engine's compiler). The names are the ones error messages and paths show.
enum class Kind : int {
	CONCEPT_SOURCE = 0,
	COLUMN = 1,
	OPERATION = 2,
	CONJUNCTION = 3,
	DISJUNCTION = 4,
	CONSTANT = 5,
	FUNCTION_CALL = 6,
	ALIAS = 7,
	POSTFIX_OP = 8,
	QUERY = 9,
	PROJECTIONS = 10,
	FILTERS = 11,
	GROUP_BY = 12,
	FROM_CONCEPTS = 13,
	RELATIONSHIP_CALL = 14, // also a graph-algorithm call: its last child is an OPTIONS node
	CTES = 15,
	OPTIONS = 16, // also the marker of a regular path query, named kRpqMarkerName
	SET_OPERATION = 17,
	// Optimisation problem and rule text, written in the same grammar but never part of a query.
	PROBLEM = 18,
	PROBLEM_VARIABLES = 19,
	PROBLEM_CONSTRAINTS = 20,
	PROBLEM_OBJECTIVES = 21,
	RULE = 22,
	// 23 is written by nothing.
	RULE_SEMIRING = 24,
	ENTITY_CREATION = 25,
	LIST = 26,
	NARY_CALL = 27,
};

constexpr int number(Kind kind) {
	return static_cast<int>(kind);
}

// The kind's name, or nullopt for a number that names no kind (23, above 27, negative).
std::optional<std::string_view> kind_name(int kind);

// Kinds that may stand in query text: 0 to 17 and 25 to 27.
bool is_query_kind(int kind);

// The sections of a QUERY node, in the one order they stand in; OPTIONS only when it has entries.
inline constexpr Kind kQuerySections[] = {Kind::PROJECTIONS,   Kind::FILTERS, Kind::GROUP_BY,
                                          Kind::FROM_CONCEPTS, Kind::CTES,    Kind::OPTIONS};

// The value field of a SET_OPERATION node is one of these.
inline constexpr std::string_view kSetOperators[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};

// Name of the OPTIONS node that marks a regular-path-query walk.
inline constexpr std::string_view kRpqMarkerName = "__vesk_rpq__";

// A CONSTANT's value "'__VESK_PARAM_<name>__'" is a parameter marker; the fix-up of compiled SQL
// replaces it by the named parameter.
inline constexpr std::string_view kParameterMarkerPrefix = "'__VESK_PARAM_";
inline constexpr std::string_view kParameterMarkerSuffix = "__'";

// Limits of one text, checked by the reader and the writer alike.
inline constexpr size_t kMaxTextBytes = size_t(64) << 20;
inline constexpr size_t kMaxNodes = 2'000'000;
inline constexpr size_t kMaxNesting = 10'000;

} // namespace vesk::nodetext
