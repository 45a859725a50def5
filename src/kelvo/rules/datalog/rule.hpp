#pragma once
// kelvo_duckdb.compiler.datalog_rule: one `where(...).define(...)` rule, or one fact of
// `define_facts`, with what it writes and what it reads, worked out once when it is made.
#include "kelvo/common/core/python.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelvo {

inline constexpr const char *kRuleModule = "kelvo_duckdb.compiler.datalog_rule";
// Where evaluations, their groups and Magic Sets growth report their progress.
inline constexpr const char *kDatalogLogger = "kelvo_duckdb.datalog";

// `body_properties` holds (member, "normal" | "negated" | "aggregate") pairs and `head_properties`
// members, both Python sets: the graph, the stratification check and the bridges read them. A
// `name` a user gives the rule lives in the instance dictionary, absent until set.
struct DatalogRule {
	nb::object consequences, query, body_properties, head_properties;
	std::optional<std::string> head_aggregate, propagation_op;
	// Behind the rule's default name: given at construction, never reused in the process.
	std::uint64_t serial = 0;

	template <class F>
	void for_each_ref(F &&f) {
		f(consequences);
		f(query);
		f(body_properties);
		f(head_properties);
	}
};

DatalogRule *as_datalog_rule(nb::handle h);

// DatalogRule(consequences, query).
nb::object new_datalog_rule(nb::handle consequences, nb::handle query);

// The one name a rule goes by towards the engine, in narrowing and in magic aliases: its `name`
// when set, else "rule_" and its serial.
nb::object rule_name(nb::handle rule);
// The rule as warnings name it: its `name` when set, else its default text form.
std::string rule_label(nb::handle rule);
// The serial's decimal text.
std::string rule_serial_text(nb::handle rule);

// Whether the rule writes `member` a value it computes, without an aggregate, from a value it reads
// of a member `inside` holds: directly, or through a value variable a body call on such a member
// binds. Round a cycle of the data such a value is new every time.
bool carries_computed_value(nb::handle rule, nb::handle member, const std::function<bool(nb::handle)> &inside);

// The fields of a rule, or of a stand-in carrying them.
nb::object rule_head_properties(nb::handle rule);
nb::object rule_body_properties(nb::handle rule);
nb::object rule_consequences(nb::handle rule);
nb::object rule_query(nb::handle rule);
// (head_aggregate, propagation_op), each None when absent.
nb::object rule_aggregate_pair(nb::handle rule);

} // namespace kelvo
