#pragma once
#include <string>
#include <vector>

#include "vesk/catalog/catalog.hpp"
#include "vesk/datalog/rule.hpp"
#include "vesk/datalog/rule_text.hpp"

namespace vesk::datalog {

// A rule as registered: its text exactly as received, read, and what it writes and reads by
// relation path as the catalog of its registration resolved them.
struct RegisteredRule {
	std::string name;
	std::string text;
	RuleText parsed;
	std::vector<std::string> writes;
	std::vector<std::string> reads;
};

// The rules of one database, in registration order. Not synchronised: its owner serialises calls.
class RuleRegistry {
public:
	// Reads the rule, resolves its heads and compiles its body against `catalog`, so a rule that
	// cannot be evaluated fails now, alone; with `probe_types`, the column types the database
	// gave its probe (probe.hpp), judges them too. A name registered again replaces its rule in
	// place. Throws EngineError; nothing changes then.
	void add(const std::string &name, const std::string &text, const catalog::Catalog &catalog,
	         const std::vector<std::string> *probe_types = nullptr);
	void clear() {
		rules_.clear();
	}
	const std::vector<RegisteredRule> &rules() const {
		return rules_;
	}

private:
	std::vector<RegisteredRule> rules_;
};

} // namespace vesk::datalog
