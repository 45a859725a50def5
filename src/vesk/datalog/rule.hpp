#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk/catalog/catalog.hpp"
#include "vesk/datalog/relations.hpp"
#include "vesk/datalog/rule_text.hpp"
#include "vesk/nodetext/node.hpp"

namespace vesk::datalog {

// How a rule reads a relation: plainly, under a negation, or inside an aggregate. A relation read
// otherwise than plainly must be complete before the rule runs.
enum class ReadKind { Plain, Negated, Aggregate };

struct Read {
	std::string path;                 // "<Concept>.<member>", through the concept it was reached by
	std::vector<std::string> storage; // the keys of the relations stored behind it (one per branch)
	ReadKind kind = ReadKind::Plain;
};

// Rows one head gives a relation: each column's SQL over the binding row's columns (absent ones
// are NULL), and for a head variable over a hierarchy, the condition that picks this branch's rows.
struct Target {
	size_t relation = 0;
	std::map<std::string, std::string> values;
	std::optional<std::string> route;
	std::optional<std::string> aggregate; // the head value's aggregate, lower case
	bool one_per_key = false;             // grouped by the head's entities alone: one row per key
	// The binding query's projection that computes the head's value, when one does.
	std::optional<size_t> value_projection;
};

// One rule, resolved against a catalog: the query whose rows are its bindings (heads' values
// projected over the body), what those rows write, and what it reads.
struct Rule {
	std::string name;
	std::optional<Semiring> semiring;
	nodetext::Node query;             // QUERY node; each row is one binding
	std::vector<std::string> columns; // its output columns, as the wrapper names them
	std::vector<Target> targets;
	std::vector<std::string> writes; // relation paths
	std::vector<Read> reads;
	std::vector<Relation> magic; // the entities of the magic concepts its body joins
	bool creates_entities = false;
	// A head's value is computed (arithmetic, a function, an aggregate), not read or written as a
	// constant: a recursion through it can make new values without end.
	bool computes_values = false;
};

// The alias the binding query's rows are read under.
inline constexpr char kBindingAlias[] = "__vesk_b";

// Resolves a rule's heads and body against `catalog`, adding the relations it writes to
// `relations`. Throws EngineError naming the rule for what cannot be evaluated: a head whose alias
// the body does not bind, a head on a computed member or a bridge alias, a member the catalog does
// not know, a parameter marker, a query or an unknown node as a head.
Rule resolve_rule(const catalog::Catalog &catalog, const RuleText &text, Relations &relations);

// Throws EngineError naming the rule for what no evaluation of it can compile, whatever the
// catalog: a column or link of an alias the rule binds nowhere, an aggregate inside an aggregate.
void check_rule_shape(const RuleText &text);

// The rule's reads, for its dependency rows and the order of evaluation.
std::vector<Read> rule_reads(const catalog::Catalog &catalog, const RuleText &text);

// Each relation path a rule reads and, through the relations stored behind it, their keys.
std::vector<std::string> storage_keys(const catalog::Catalog &catalog, const std::string &concept_name,
                                      const std::string &member);

} // namespace vesk::datalog
