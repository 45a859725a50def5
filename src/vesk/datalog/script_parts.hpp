#pragma once
// The pieces of an evaluation script, shared by script.cpp (the order of the run), recursion.cpp
// (a recursive component's WITH RECURSIVE), reading.cpp (how a component's own relations are read
// while it recurses) and writes.cpp (the new derived sets and the write-back).
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vesk/catalog/catalog.hpp"
#include "vesk/datalog/relations.hpp"
#include "vesk/datalog/rule.hpp"
#include "vesk/datalog/strata.hpp"
#include "vesk/nodetext/node.hpp"

namespace vesk::datalog {

struct Program {
	const catalog::Catalog &catalog;
	Relations relations;
	std::vector<Rule> rules;
	std::vector<Stratum> strata;
	// No provenance table exists yet: the engine owns nothing, so no stored row or cell is derived,
	// none needs its prior value back, and each provenance table is made with what the run writes.
	bool fresh = false;
};

// Names of the run's own objects: the new derived set of a relation, a recursive component's rows.
std::string new_set(size_t relation);
inline constexpr char kStratumTable[] = "__vesk_stratum";
inline constexpr char kWorkTable[] = "__vesk_w";
// The working table of a run that counts no iterations (no cycle can improve a value).
inline constexpr char kSettledTable[] = "__vesk_ws";

// A setting's value as the running connection has it.
std::string setting(const char *name);
// The SQL text literal of a message.
std::string message(const std::string &text);

// The rows `target` gives its relation from the rows of `binding_sql` (the rule's compiled
// binding query), as the relation's columns; keys never unknown, a column's value never unknown.
std::string target_rows(const Program &p, const Rule &rule, const Target &target, const std::string &binding_sql);

// The relation's rows nobody derived: stored rows it does not own, and prior values of cells it
// overwrote, as the relation's columns.
std::string base_rows(const Program &p, const Relation &r);

// A refusal is no error raised inside a statement, which would abort the transaction the run is in
// (the caller's own, when one is open), but a message in the column kRefusal of the rows it
// concerns: the new sets carry it, and the component's check reads it back before anything is
// written.
inline constexpr char kRefusal[] = "__vesk_refusal";
// The column of a new set that tells a row whose key is stored already (not for a column's set).
inline constexpr char kStored[] = "__vesk_stored";

// ---- writes.cpp
std::vector<std::string> provenance_tables(const Program &p);
// CREATE TEMP TABLE of relation `rel`'s new derived set from `derived` (its rows, possibly several
// per key, with their kRefusal column): one row per key, values combined by the semiring, the
// writers' shared aggregate, or else one of them with the conflict as the row's refusal. In a
// recursive component a stored value yields to a derived one.
std::string resolved_set(const Program &p, const Stratum &s, size_t rel, const std::string &derived, bool recursive);
std::vector<std::string> write_back(const Program &p, size_t rel);
// One row, one column: the first refusal of the component's new sets, or the row limit's, or NULL.
std::string stratum_check(const Program &p, const Stratum &s);

// ---- reading.cpp
// The concepts of a QUERY's own sources, by alias.
using Aliases = std::map<std::string, std::string>;
Aliases aliases_of(const nodetext::Node &query);
// A link's bridge alias, jt_<source> U+0001 <member> U+0001 <target>: its source alias and member.
std::optional<std::pair<std::string, std::string>> bridge_alias(const std::string &alias);

// How the rules of a recursive component read the component's own relations: each such read of a
// rule's binding query is renamed to a member of its own, registered in a copy of the catalog to
// read a named relation of the same statement, the last iteration's new rows or all rows so far.
class StratumReads {
public:
	// `work`: the name of the recursion's working table.
	StratumReads(const Program &p, const Stratum &s, bool keyed, const std::string &work = kWorkTable);
	size_t occurrences(size_t rule) const;
	// The rule's binding query with its k-th read of the component taking the last iteration's rows
	// when delta[k], else all rows so far.
	nodetext::Node term(size_t rule, const std::vector<bool> &delta) const;
	const catalog::Catalog &catalog() const {
		return catalog_;
	}
	// The named relation of local relation j: "d" (last iteration) or "a" (all so far).
	static std::string relation_name(size_t j, char which);

private:
	struct Occurrence {
		std::vector<size_t> address; // child positions from the query's root
		enum class Field { Name, BridgeAlias } field = Field::Name;
		size_t number = 0;
	};
	void collect(size_t rule, const nodetext::Node &query);
	void register_reader(size_t number, const std::string &concept_name, const std::string &member);
	std::string storage_relation(const Relation &r);

	const Program &program_;
	const Stratum &stratum_;
	bool keyed_;
	catalog::Catalog catalog_;
	std::vector<std::pair<std::string, std::string>> ctes_;                // name, SQL
	std::map<size_t, std::vector<Occurrence>> occurrences_;                // per rule
	std::map<std::string, std::string> storage_names_;                     // relation key -> its named relation
	std::map<std::pair<size_t, bool>, std::set<std::string>> read_tables_; // (read, delta) -> named relations
	size_t next_ = 0;
};

// ---- recursion.cpp
// A recursive component's WITH RECURSIVE: its working table (kWorkTable) has a tag column "t" (the
// relation's position in the component, from 1, or a limit's marker) when tagged_rows, one block of
// columns per relation, and for keyed runs "it" (which, untagged, marks a marker by its sign);
// `select` reads it.
std::string recursive_query(const Program &p, const Stratum &s, const std::string &select);
// Whether the working table's rows carry a tag: one relation needs none, and a column fewer in
// every row is work saved on every iteration.
bool tagged_rows(const Stratum &s);
// Whether the component's recursion is keyed (USING KEY), which may end it with a limit's marker.
bool keyed_recursion(const Program &p, const Stratum &s);
// The rows of local relation j in `table` (the working table or the component's), as its columns.
std::string stratum_rows(const Program &p, const Stratum &s, size_t j, const std::string &table);

} // namespace vesk::datalog
