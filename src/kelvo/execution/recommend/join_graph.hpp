#pragma once
// A query's join graph for the recommendation report: its concept variables by alias, the joins
// between them, the cycles of that graph and the SQL names of each join. Pure reads of the model's
// objects; nothing here touches a database.
#include "kelvo/common/core/python.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvo {

// Aliases to their ConceptReference, in first-occurrence order; a later reference under an alias
// replaces the value and keeps the position.
class ConceptVars {
public:
	void put(const std::string &alias, nb::object ref);
	// The reference under `alias`; KeyError when there is none.
	nb::handle at(const std::string &alias) const;
	bool contains(const std::string &alias) const;
	const std::vector<std::pair<std::string, nb::object>> &entries() const {
		return entries_;
	}

private:
	std::vector<std::pair<std::string, nb::object>> entries_;
	std::unordered_map<std::string, std::size_t> index_;
};

// The undirected join graph: nodes in insertion order, each node's neighbours in the order they
// were first joined, a pair joined twice being one neighbour.
class JoinGraph {
public:
	void add_node(const std::string &alias);
	// Joins two existing nodes both ways; KeyError for an alias that is no node.
	void join(const std::string &a, const std::string &b);
	// A node with exactly these neighbours, for a graph given whole.
	void set_neighbours(const std::string &alias, std::vector<std::string> neighbours);
	const std::vector<std::string> &nodes() const {
		return nodes_;
	}
	// The neighbours of `alias`; none for an alias that is no node.
	const std::vector<std::string> &neighbours(const std::string &alias) const;
	// Whether every join was entered both ways (not so for a graph given whole).
	bool symmetric() const {
		return symmetric_;
	}

private:
	bool symmetric_ = true;
	std::vector<std::string> nodes_;
	std::unordered_map<std::string, std::vector<std::string>> adjacent_;
};

struct RelationshipEntry {
	std::string source, target;
	nb::object rel; // the called Relationship or Property
};

struct PropertyEntry {
	std::string owner, target, property;
};

// One join as a table of edges: the column holding the start's key and the one holding the
// end's. A bridge's rows and a foreign key's rows (the source's own key beside the target's) read
// alike, so consecutive steps join end column to start column.
struct JoinStep {
	std::string table, source_column, target_column;
};

struct CycleSearch {
	std::vector<std::vector<std::string>> cycles;
	bool stopped = false; // a bound was reached before every path was followed
};

// Every simple cycle of three or more nodes, once per node set, in discovery order. The search
// follows every simple path from every node, so it is bounded: at most `max_extensions` path
// steps and `max_cycles` cycles.
CycleSearch find_cycles(const JoinGraph &graph, std::size_t max_extensions = 10000, std::size_t max_cycles = 50);

// The concept variables an expression tree names, walked by exact class name, into `vars`.
void collect_concept_refs(nb::handle expr, ConceptVars &vars);

// The alias a variable or a member reference stands on; nullopt for anything else.
std::optional<std::string> alias_of_variable(nb::handle value);
// The declared name of the concept a variable ranges over (never a member called `name`).
std::string variable_concept_name(nb::handle ref);
nb::object variable_concept(nb::handle ref);
// A concept's table name (its name in lower case when unset).
std::string concept_table(nb::handle cpt);

std::string get_pk(nb::handle cpt);
std::string default_rel_join_table_name(nb::handle rel);
JoinStep get_rel_join_info(nb::handle rel);
JoinStep get_join_step_info(const std::string &u, const std::string &v, const ConceptVars &vars,
                            const std::vector<RelationshipEntry> &relationships,
                            const std::vector<PropertyEntry> &properties);
// A member's column: the declared column, or the member's name when that is empty or unset.
std::string member_column(nb::handle cpt, const std::string &member);
// Whether the concept has a member of that name.
bool has_member(nb::handle cpt, const std::string &member);

// The "Option B" lines of a recommendation, or the note that replaces them when `tables` names
// one table twice (compared without case).
std::vector<std::string> incremental_view_option(const std::string &view_name, const std::string &select_sql,
                                                 const std::vector<std::string> &tables);
extern const char *const kSelfJoinNote;

} // namespace kelvo
