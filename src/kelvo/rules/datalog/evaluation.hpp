#pragma once
// kelvo_duckdb.compiler.datalog_compiler: the stages of one evaluation of a model's rules, and
// the evaluation drivers. A model stand-in needs only the flags and lists the stages read.
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <set>
#include <string>

namespace kelvo {

struct RuleGraph;

inline constexpr const char *kCompilerModule = "kelvo_duckdb.compiler.datalog_compiler";

// The semiring of each recursive relation from its writers' aggregate and operator, and the
// monotonicity checks of the data they read. `strict` refuses what no semiring covers (the
// stratification check); the preprocessing passes such a relation over. A semiring an earlier
// pass inferred goes again from a relation no longer recursive.
void infer_semirings(nb::handle model, const RuleGraph &g, bool strict);

// Whether a query on a clean model binds a concept that some rule names.
bool query_can_affect_rules(nb::handle model, nb::handle query);
// The storage a relation path stands for: "T:" + bridge, "C:" + table.column, or the path.
std::string physical_relation_key(nb::handle model, const std::string &path);
// The rules that must run after `new_names` were added; nullopt when every rule must.
std::optional<std::set<std::string>> affected_rule_names(nb::handle model, const std::set<std::string> &new_names,
                                                         const std::vector<std::string> &ordered_new_names);
// When only rules were added since the last evaluation: the model holds just the affected rules
// and the engine just theirs; the full list, to be put back. Invalid otherwise.
nb::object narrow_to_affected_rules(nb::handle model);

// Puts `rules` in place of the model's rule list, in its own container.
void refill_rules(nb::handle model, nb::handle rules);

// What a rule writes, for outcome records: "Concept.member" of each head, sorted.
std::string describe_datalog_rule(nb::handle rule);
// How refusals name a rule: "rule 'cutter'" for one a user named, else by what it writes and its
// place among the rules of `rules` that write the same ("rule 3 of Warehouse.served", counted from
// 1; a rule not among them is the next), or "rule 3 of the model" for one that writes no member.
std::string rule_reference(nb::handle rule, nb::handle rules);
// The same without "rule ", for a user's name as given: "3 of Warehouse.served", or the name.
std::string rule_place(nb::handle rule, nb::handle rules);
// `text` with every unnamed rule of `rules` the engine names by its registered name ('rule_12')
// named by reference instead.
std::string with_rule_references(std::string text, nb::handle rules);
// The rules refusals count places in: while an evaluation runs the list it started from, else the
// model's.
nb::object naming_rules(nb::handle model);

} // namespace kelvo
