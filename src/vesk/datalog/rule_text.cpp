/*
 * Converts a datalog rule between its stored node text and the parsed parts the engine works with.
 * Writing joins the heads, the body and an optional semiring annotation as children of one rule
 * node, in that order. Reading parses the text, checks the rule node and takes the children apart
 * from the end: annotation, then body, with whatever precedes them as heads. Errors found while
 * reading are raised under the registered name.
 */
#include "vesk/datalog/rule_text.hpp"

#include "vesk/common/error.hpp"
#include "vesk/compile/error.hpp"
#include "vesk/datalog/text.hpp"
#include "vesk/nodetext/kinds.hpp"
#include "vesk/nodetext/parse.hpp"
#include "vesk/nodetext/percent.hpp"

namespace vesk::datalog {

namespace {

using nodetext::Kind;
using nodetext::Node;

[[noreturn]] void refuse(std::string_view rule, const std::string &what) {
	throw EngineError("vesk: datalog rule '" + compile::shown(rule) + "': " + what);
}

// The annotation's four entries: the multiplication with its weight member, then the neutral
// element, the stability bound and the absorption flag, each a CONSTANT named for what it holds.
Semiring read_semiring(std::string_view rule, const Node &n) {
	Semiring s;
	s.name = lower(n.name.text);
	s.add_text = n.value.text;
	auto add = upper(n.value.text);
	// Matched without regard to case, with + standing for SUM. The spelling as written stays in
	// add_text.
	if (add == "MIN") {
		s.add = Semiring::Add::Min;
	} else if (add == "MAX") {
		s.add = Semiring::Add::Max;
	} else if (add == "SUM" || add == "+") {
		s.add = Semiring::Add::Sum;
	} else if (add == "OR") {
		s.add = Semiring::Add::Or;
	} else {
		refuse(rule, "semiring '" + compile::shown(s.name) + "' adds with '" + compile::shown(n.value.text) +
		                 "'; the engine combines derivations with MIN, MAX, SUM or OR");
	}
	static constexpr const char *kEntries[] = {"zero_literal", "p_stable", "absorptive"};
	const auto &ch = n.children;
	// The count is tested first and `shape` guards the loop, so no child is read that is not
	// there.
	bool shape = ch.size() == 4 && ch[0].is(Kind::FUNCTION_CALL) && ch[0].children.empty();
	for (size_t i = 1; shape && i < 4; ++i) {
		shape = ch[i].is(Kind::CONSTANT) && ch[i].name.text == kEntries[i - 1];
	}
	if (!shape) {
		refuse(rule, "the semiring annotation must hold the multiplication, zero_literal, p_stable and "
		             "absorptive, in that order");
	}
	s.mult = ch[0].name.text;
	s.weight = ch[0].value.text;
	// An empty zero literal is allowed and leaves the field at its default, as an empty p_stable
	// does below.
	if (!ch[1].value.text.empty()) {
		if (!is_zero_literal(ch[1].value.text)) {
			refuse(rule, "zero literal '" + compile::shown(ch[1].value.text) +
			                 "' is not a number, TRUE, FALSE, 'Infinity'::DOUBLE or '-Infinity'::DOUBLE");
		}
		s.zero = ch[1].value.text;
	}
	const auto &p = ch[2].value.text;
	if (!p.empty()) {
		// The largest long long has 19 digits, so a limit of 18 keeps std::stoll from overflowing.
		// A sign is refused because it is not a digit.
		if (p.size() > 18 || p.find_first_not_of("0123456789") != std::string::npos) {
			refuse(rule, "p_stable '" + compile::shown(p) + "' is not a non-negative integer");
		}
		s.p_stable = std::stoll(p);
	}
	const auto &a = ch[3].value.text;
	if (a != "0" && a != "1") {
		refuse(rule, "absorptive is '" + compile::shown(a) + "', not 0 or 1");
	}
	s.absorptive = a == "1";
	return s;
}

} // namespace

// TRUE and FALSE may be in any case, but the two infinities must be spelled exactly as here.
bool is_zero_literal(std::string_view text) {
	auto u = upper(text);
	if (u == "TRUE" || u == "FALSE" || text == "'Infinity'::DOUBLE" || text == "'-Infinity'::DOUBLE") {
		return true;
	}
	// -?digits(.digits)?([eE][+-]?digits)?
	size_t i = 0;
	// Moves i past a run of digits and tells whether there was at least one.
	auto digits = [&] {
		size_t start = i;
		while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
			++i;
		}
		return i > start;
	};
	if (i < text.size() && text[i] == '-') {
		++i;
	}
	if (!digits()) {
		return false;
	}
	// The comma steps over the point before digits are required, so "1.5" goes on and "1." is
	// refused.
	if (i < text.size() && text[i] == '.' && (++i, !digits())) {
		return false;
	}
	if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
		++i;
		if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
			++i;
		}
		if (!digits()) {
			return false;
		}
	}
	// Anything left over refuses the text: "1.5x" stops at position 3 of 4, while "-1.5e+3" is
	// read to its end.
	return i == text.size();
}

// `heads` and `body` go in unchanged, so they must already be node text; the name and the
// annotation's texts are escaped here.
std::string write_rule_text(std::string_view name, std::string_view heads, std::string_view body,
                            const std::optional<SemiringAnnotation> &semiring) {
	std::string out = "[22," + escape(name) + ",,";
	out += heads;
	out += body;
	if (semiring) {
		const SemiringAnnotation &s = *semiring;
		out += "[24," + escape(lower(s.name)) + "," + escape(s.add) + ",[6," + escape(s.mult) + "," + escape(s.weight) +
		       "][5,zero_literal," + escape(s.zero) + "][5,p_stable," + escape(s.p_stable) + "][5,absorptive," +
		       (s.absorptive ? "1" : "0") + "]]";
	}
	return out + "]";
}

RuleText read_rule_text(std::string_view registered_name, std::string_view text) {
	Node root;
	try {
		root = nodetext::parse_node_text(text);
	} catch (const EngineError &e) {
		// Raises the parser's error again with the rule's name, which the parser is not given.
		refuse(registered_name, e.what());
	}
	if (!root.is(Kind::RULE)) {
		refuse(registered_name, "a rule text is a RULE node (kind 22), not kind " + std::to_string(root.kind));
	}
	if (root.name.text != registered_name) {
		refuse(registered_name, "the rule text names the rule '" + compile::shown(root.name.text) + "'");
	}
	if (!root.value.text.empty()) {
		refuse(registered_name, "the second field of a rule text is empty");
	}
	RuleText out;
	out.name = root.name.text;
	auto &ch = root.children;
	// Counts the children still to be assigned; dropping the annotation makes the body the last of
	// them.
	size_t end = ch.size();
	if (end > 0 && ch[end - 1].is(Kind::RULE_SEMIRING)) {
		out.semiring = read_semiring(registered_name, ch[end - 1]);
		--end;
	}
	if (end == 0 || !ch[end - 1].is(Kind::QUERY)) {
		refuse(registered_name, out.semiring ? "the child before the semiring annotation must be the body QUERY"
		                                     : "the last child must be the body QUERY (or a semiring annotation "
		                                       "after it)");
	}
	out.body = std::move(ch[end - 1]);
	// At least the body remains here, so these are the children before it, in their written order.
	// A rule without heads gives an empty list.
	for (size_t i = 0; i + 1 < end; ++i) {
		out.heads.push_back(std::move(ch[i]));
	}
	return out;
}

} // namespace vesk::datalog
