/*
 * Checks one rule completely before storing it: the text is read, its heads and body are resolved,
 * the body is compiled and any probe types are judged. Each of these steps can reject the rule by
 * throwing, so rules_ is searched and written only after the last of them.
 */
#include "vesk/datalog/registry.hpp"

#include "vesk/common/error.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/compile/error.hpp"
#include "vesk/datalog/probe.hpp"

#include <algorithm>

namespace vesk::datalog {

void RuleRegistry::add(const std::string &name, const std::string &text, const catalog::Catalog &catalog,
                       const std::vector<std::string> *probe_types) {
	RegisteredRule entry{name, text, read_rule_text(name, text), {}, {}};
	Relations relations;
	Rule rule = resolve_rule(catalog, entry.parsed, relations);
	try {
		if (!rule.targets.empty()) { // a rule without heads derives nothing to compile for
			compile_rule_query(rule.query, catalog);
		}
	} catch (const EngineError &e) {
		// Only compile errors gain this prefix; those from reading, resolving or the probe check
		// pass through unchanged.
		throw EngineError("vesk: datalog rule '" + compile::shown(name) +
		                  "' has a body that does not compile: " + e.what());
	}
	if (probe_types) {
		check_probe_types(catalog, entry.parsed, *probe_types);
	}
	entry.writes = rule.writes;
	// Several reads can share a path; the first mention fixes its place in the list.
	for (const auto &r : rule.reads) {
		if (std::find(entry.reads.begin(), entry.reads.end(), r.path) == entry.reads.end()) {
			entry.reads.push_back(r.path);
		}
	}
	auto known = std::find_if(rules_.begin(), rules_.end(), [&](const RegisteredRule &r) { return r.name == name; });
	if (known != rules_.end()) {
		*known = std::move(entry);
	} else {
		rules_.push_back(std::move(entry));
	}
}

} // namespace vesk::datalog
