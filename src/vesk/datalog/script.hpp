#pragma once
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vesk/catalog/catalog.hpp"
#include "vesk/datalog/registry.hpp"

namespace vesk::datalog {

// One statement of a run. A check returns one row of one column, NULL or the message of a refusal:
// the runner then raises it and runs nothing more but the clean-ups, which drop the run's own
// tables whatever happened before them. No statement of a run raises a refusal itself, so one
// never aborts the transaction it runs in.
struct Statement {
	enum class Kind { Run, Check, Cleanup };
	std::string sql;
	Kind kind = Kind::Run;
	bool operator==(const Statement &) const = default;
};

// The name of a kind as the run's listing shows it: "run", "check", "cleanup".
const char *kind_name(Statement::Kind kind);

// The statements of one run of every registered rule against `catalog`, to be run in order in one
// transaction. Per component of the relation graph, dependencies first, they compute the new
// derived set of each written relation into a temporary table, check it, and bring the stored
// relation to it: owned rows no longer derived are deleted, cells no longer derived get their
// prior value back, the rest is inserted or updated, and the provenance tables record what the
// engine owns. A relation no registered rule writes is not touched. A refused component has
// written nothing; those before it have. Throws EngineError for a program that has no evaluation
// (see stratify), or a rule the current catalog no longer resolves.
std::vector<Statement> evaluation_script(const catalog::Catalog &catalog, const std::vector<RegisteredRule> &rules);

// A run's statements for any state of the database, and those of a run before which none of the
// provenance tables the rules write exists: such a run owns nothing, so it deletes no owned row,
// gives no cell back and makes each provenance table with a plain CREATE, which fails should one
// exist after all. The caller lists the tables that exist in the transaction the run is in.
struct Evaluation {
	std::vector<Statement> any, fresh;
	std::vector<std::string> provenance; // the tables' names, sorted
	// `fresh` when no name of `provenance` is among `existing`, else `any`.
	const std::vector<Statement> &where(const std::set<std::string, std::less<>> &existing) const;
};
Evaluation evaluation(const catalog::Catalog &catalog, const std::vector<RegisteredRule> &rules);

// Where the engine records what it wrote into a relation, e.g. "__vesk_derived__T:rel_path".
std::string provenance_table_name(const std::string &relation_key);

} // namespace vesk::datalog
