// What a rule text may hold beyond what the compiler reads: every column it reads belongs to an
// alias the rule binds, and no aggregate stands inside another. The compiler takes an unknown
// alias for a table of that name and leaves nested aggregates to the database, so either would
// register and then fail every rule's evaluation.
#include "vesk/common/error.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/error.hpp"
#include "vesk/datalog/rule.hpp"
#include "vesk/nodetext/kinds.hpp"

#include "vesk/datalog/text.hpp"

#include <set>

namespace vesk::datalog {

namespace {

using nodetext::Kind;
using nodetext::Node;

bool is_aggregate(const Node &n) {
	return n.is(Kind::FUNCTION_CALL) && compile::Block::is_aggregate_name(lower(n.name.text));
}

class ShapeCheck {
public:
	explicit ShapeCheck(const RuleText &text) : text_(text) {
		collect_value_variables(text.body);
		for (const auto &h : text.heads) {
			collect_value_variables(h);
		}
	}

	void run() {
		std::vector<std::set<std::string>> scopes;
		query(text_.body, scopes, "body");
		for (size_t i = 0; i < text_.heads.size(); ++i) {
			where_ = "head " + std::to_string(i + 1);
			expr(text_.heads[i], scopes, nullptr);
		}
	}

private:
	[[noreturn]] void refuse(const std::string &what) const {
		throw EngineError("vesk: datalog rule '" + compile::shown(text_.name) + "' " + where_ + " " + what);
	}

	void collect_value_variables(const Node &root) {
		std::vector<const Node *> stack{&root};
		while (!stack.empty()) {
			const Node *n = stack.back();
			stack.pop_back();
			if (n->is(Kind::CONCEPT_SOURCE) && n->value.text == "Primitive") {
				value_variables_.insert(n->name.text);
			}
			for (const auto &c : n->children) {
				stack.push_back(&c);
			}
		}
	}

	bool bound(const std::string &alias, const std::vector<std::set<std::string>> &scopes) const {
		if (value_variables_.count(alias)) {
			return true;
		}
		for (const auto &s : scopes) {
			if (s.count(alias)) {
				return true;
			}
		}
		return false;
	}

	// A QUERY's sources are visible in it, but not inside the queries it embeds; the rule's body
	// keeps its scope open for the heads.
	void query(const Node &q, std::vector<std::set<std::string>> &scopes, const char *where) {
		if (q.is(Kind::SET_OPERATION)) {
			for (const auto &m : q.children) {
				if (m.is(Kind::QUERY) || m.is(Kind::SET_OPERATION)) {
					auto inner = scopes;
					query(m, inner, where);
				}
			}
			return;
		}
		std::set<std::string> names;
		for (const auto &section : q.children) {
			if (section.is(Kind::FROM_CONCEPTS) || section.is(Kind::CTES)) {
				for (const auto &entry : section.children) {
					names.insert(entry.name.text);
				}
			}
		}
		scopes.push_back(std::move(names));
		std::string outer = where_;
		where_ = where;
		for (const auto &section : q.children) {
			for (const auto &c : section.children) {
				if (section.is(Kind::CTES)) {
					continue; // SQL text, read by the compiler as it stands
				}
				if (section.is(Kind::FROM_CONCEPTS)) {
					for (const auto &nav : c.children) {
						expr(nav, scopes, nullptr);
					}
					continue;
				}
				expr(c, scopes, nullptr);
			}
		}
		where_ = outer;
	}

	// `aggregate`: the aggregate this expression stands inside, if any.
	void expr(const Node &n, const std::vector<std::set<std::string>> &scopes, const Node *aggregate) {
		if (n.is(Kind::QUERY) || n.is(Kind::SET_OPERATION)) {
			std::vector<std::set<std::string>> own; // an embedded query never reads the outer rows
			query(n, own, where_.c_str());
			return;
		}
		if (n.is(Kind::COLUMN)) {
			column(n, scopes);
		}
		bool algorithm = !n.children.empty() && n.children.back().is(Kind::OPTIONS);
		if ((n.is(Kind::RELATIONSHIP_CALL) || n.is(Kind::NARY_CALL)) && !algorithm && !bound(n.value.text, scopes)) {
			refuse("follows '" + compile::shown(n.name.text) + "' from '" + compile::shown(n.value.text) +
			       "', which names no source of the rule");
		}
		const Node *inside = aggregate;
		if (is_aggregate(n)) {
			if (aggregate) {
				refuse("nests aggregate '" + compile::shown(n.name.text) + "' inside aggregate '" +
				       compile::shown(aggregate->name.text) + "'; an aggregate takes values of single bindings");
			}
			inside = &n;
		}
		for (const auto &c : n.children) {
			// An aggregate's PER keys group its bindings; they are no argument of it.
			bool per = inside && inside == &n && c.is(Kind::GROUP_BY);
			expr(c, scopes, per ? aggregate : inside);
		}
	}

	void column(const Node &n, const std::vector<std::set<std::string>> &scopes) {
		const auto &alias = n.value.text;
		if (alias.empty() || bound(alias, scopes)) {
			return;
		}
		auto first = alias.find('\x01');
		if (first == std::string::npos) {
			refuse("reads '" + compile::shown(n.name.text) + "' of '" + compile::shown(alias) +
			       "', which names no source of the rule");
		}
		// A link's bridge alias, jt_<source> U+0001 <member> U+0001 <target>: both ends are sources.
		auto second = alias.find('\x01', first + 1);
		if (alias.rfind("jt_", 0) != 0 || second == std::string::npos) {
			refuse("reads '" + compile::shown(n.name.text) + "' of a malformed link alias");
		}
		for (const auto &end : {alias.substr(3, first - 3), alias.substr(second + 1)}) {
			if (!bound(end, scopes)) {
				refuse("reads the link '" + compile::shown(alias.substr(first + 1, second - first - 1)) + "' from '" +
				       compile::shown(end) + "', which names no source of the rule");
			}
		}
	}

	const RuleText &text_;
	std::set<std::string> value_variables_;
	std::string where_;
};

} // namespace

void check_rule_shape(const RuleText &text) {
	ShapeCheck(text).run();
}

} // namespace vesk::datalog
