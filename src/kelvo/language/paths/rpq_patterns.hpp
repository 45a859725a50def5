#pragma once
// The path-pattern language (kelvo_duckdb.rpq) and the single-relationship repeat of path walks
// (kelvo_duckdb.path), as member declarations and references build them.
#include "kelvo/common/core/python.hpp"

#include <optional>

namespace kelvo {

// Label(relationship, label): the one-hop atom; `label` None takes the relationship's name.
nb::object make_label(nb::handle relationship, nb::handle label);
// star / plus / opt of a pattern or of anything that makes a label atom.
nb::object make_repeat(nb::handle operand, long min_hops, std::optional<long> max_hops);
// RepeatPattern(relation, min_hops, max_hops).
nb::object make_repeat_pattern(nb::handle relation, nb::handle min_hops, nb::handle max_hops);
// _as_pattern: a pattern unchanged, a relationship (or a reference over one) as its atom, else
// TypeError.
nb::object as_pattern(nb::handle operand);

// The fields of a RepeatPattern (subclasses included); nullopt for anything else.
struct RepeatPatternFields {
	nb::object relation, min_hops, max_hops;
};
std::optional<RepeatPatternFields> repeat_pattern_fields(nb::handle h);

} // namespace kelvo
