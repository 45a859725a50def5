#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/nodetext/node.hpp"

namespace vesk::datalog {

// The algebra a recursive relation is evaluated under, as a rule's annotation carries it. Only the
// addition is read: alternative derivations of one head key combine with it; a head's value is
// evaluated as written, never rebuilt from the multiplication.
struct Semiring {
	enum class Add { Min, Max, Sum, Or };
	std::string name; // as received, in lower case
	Add add = Add::Min;
	std::string add_text; // the addition as received
	std::string mult;
	std::string weight;
	// The SQL literal of the neutral element, checked to be one; a value equal to it is no fact.
	std::optional<std::string> zero;
	std::optional<int64_t> p_stable;
	bool absorptive = false;

	bool operator==(const Semiring &) const = default;
};

// One registered rule as its text gives it: heads in order, the body QUERY, the annotation.
struct RuleText {
	std::string name;
	std::vector<nodetext::Node> heads;
	nodetext::Node body;
	std::optional<Semiring> semiring;
};

// Reads a rule text: "[22,<name>,," heads, the body (kind 9), an optional annotation (kind 24)
// "]". Throws EngineError naming the rule and what is wrong: malformed node text, another root
// kind, a name other than `registered_name`, no body where it must stand, an annotation that is
// not the one shape, a zero literal that is no literal of the neutral element.
RuleText read_rule_text(std::string_view registered_name, std::string_view text);

// What the library writes into a rule's annotation, each field as its semiring gives it.
struct SemiringAnnotation {
	std::string name, add, mult, weight, zero, p_stable;
	bool absorptive = false;
};

// The rule text read_rule_text reads: "[22," the escaped name ",," the heads' node texts, the body's,
// the annotation when there is one, "]". The semiring's fields are escaped as node text escapes a
// field; its name is written in lower case.
std::string write_rule_text(std::string_view name, std::string_view heads, std::string_view body,
                            const std::optional<SemiringAnnotation> &semiring);

// Whether `text` is one of the literals a neutral element is written as: a decimal number, TRUE,
// FALSE, or 'Infinity'::DOUBLE and '-Infinity'::DOUBLE.
bool is_zero_literal(std::string_view text);

} // namespace vesk::datalog
