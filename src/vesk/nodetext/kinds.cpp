/*
 * Turns a kind's number into its name and tells which kinds may stand in a query; kNames is
 * indexed by the number itself, so its entries must keep the enum's order, with an empty one
 * holding the place of an unnamed number.
 */
#include "vesk/nodetext/kinds.hpp"

#include <iterator>

namespace vesk::nodetext {

namespace {

constexpr std::string_view kNames[] = {
    "CONCEPT_SOURCE",
    "COLUMN",
    "OPERATION",
    "CONJUNCTION",
    "DISJUNCTION",
    "CONSTANT",
    "FUNCTION_CALL",
    "ALIAS",
    "POSTFIX_OP",
    "QUERY",
    "PROJECTIONS",
    "FILTERS",
    "GROUP_BY",
    "FROM_CONCEPTS",
    "RELATIONSHIP_CALL",
    "CTES",
    "OPTIONS",
    "SET_OPERATION",
    "PROBLEM",
    "PROBLEM_VARIABLES",
    "PROBLEM_CONSTRAINTS",
    "PROBLEM_OBJECTIVES",
    "RULE",
    "",
    "RULE_SEMIRING",
    "ENTITY_CREATION",
    "LIST",
    "NARY_CALL",
};
// Catches a missing or surplus name, but not two that are swapped.
static_assert(std::size(kNames) == number(Kind::NARY_CALL) + 1);

} // namespace

std::optional<std::string_view> kind_name(int kind) {
	if (kind < 0 || kind >= static_cast<int>(std::size(kNames)) || kNames[kind].empty()) {
		return std::nullopt;
	}
	return kNames[kind];
}

bool is_query_kind(int kind) {
	return (kind >= number(Kind::CONCEPT_SOURCE) && kind <= number(Kind::SET_OPERATION)) ||
	       (kind >= number(Kind::ENTITY_CREATION) && kind <= number(Kind::NARY_CALL));
}

} // namespace vesk::nodetext
