#pragma once
// The node-text serializer's inside: the modelling language's objects lowered into the engine
// core's plain Node tree (vesk/nodetext/node.hpp), which the core's writer turns into text. Each
// family of rules lives in its own file; this header is how they call each other.
//
// Walkers find our objects by kind tag and read their typed fields and instance dictionaries
// only: no attribute probe on a node, no `==` between nodes and no truth test of one.
#include "kelvo/common/core/python.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "vesk/nodetext/node.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvo {

namespace nt = vesk::nodetext;

// Aggregate nodes by identity.
using AggIds = std::unordered_set<const PyObject *>;

// What one serialisation passes down: the innermost query's scalar-aggregate marks, and whether
// the text is a plan-cache key (node_text.hpp), where a long list is written as its digest.
struct OrderedVarSet;

struct Lowering {
	const AggIds *scalar = nullptr;
	bool key_form = false;
	// The variables the query's walks and path queries bind (Sources::rpq_bound) while its FROM
	// list is lowered.
	const OrderedVarSet *walk_bound = nullptr;
};

// -- leaves ---------------------------------------------------------------------------------------

// A plain value (an integer, a float, a text, a truth value, a decimal) as its CONSTANT leaf;
// nullopt for any other value. A text that is exactly a parameter marker is refused.
std::optional<nt::Node> plain_value_leaf(nb::handle value);
// The LIST node of a list, tuple, set or frozen set; in a key, a long list of integers or texts is
// one leaf holding the digest of its members.
nt::Node list_leaf(Lowering &cx, nb::handle value);
// The unquoted leaf of a host value's text form; TypeError for an object of the library's own.
nt::Node text_form_leaf(nb::handle value);

// A text field escaped on writing; a plain one written as it stands.
inline nt::Field escaped(std::string text) {
	return nt::Field(std::move(text));
}
inline nt::Node leaf(nt::Kind kind, nt::Field name, nt::Field value) {
	return nt::Node(kind, std::move(name), std::move(value));
}
// "[5,,text]" with the value escaped.
inline nt::Node value_leaf(std::string text) {
	return nt::Node(nt::Kind::CONSTANT, "", escaped(std::move(text)));
}

// -- dispatch (serialize_node.cpp) ----------------------------------------------------------------

// The node of `value`; nullopt for None, which writes no node.
std::optional<nt::Node> lower(Lowering &cx, nb::handle value);
// Appends the node of `value`, when it has one.
void lower_into(Lowering &cx, nb::handle value, std::vector<nt::Node> &out);
// The nodes of each item of a sequence, in order.
void lower_each(Lowering &cx, nb::handle items, std::vector<nt::Node> &out);
// The alias a rule writes for a variable: a reference's own `alias`, else get_alias.
std::string variable_alias(nb::handle value);

// -- families -------------------------------------------------------------------------------------

// member_nodes.cpp: member references, member calls, relationship calls, solved values.
std::optional<nt::Node> lower_member_reference(Lowering &cx, nb::handle ref);
// A member reference whose member is computed: it lowers to its definition, which names no column.
bool is_computed_member_reference(nb::handle ref);
std::optional<nt::Node> lower_property_call(Lowering &cx, nb::handle call);
std::optional<nt::Node> lower_relationship_call(Lowering &cx, nb::handle call);
// `x.rel == y` over a relationship between two concepts kept in a bridge (or in a key column on
// the target's table), both sides plain variables: the link node `rel(x, y)` writes, which means
// the same where it stands as a conjunct of a filter; nullopt for anything else.
std::optional<nt::Node> lower_link_equality(nb::handle equality);
nt::Node lower_values_read(Lowering &cx, nb::handle values);

// operator_nodes.cpp: operators, negation, presence, alias; the presence rewrite of a filter.
nt::Node lower_operation(Lowering &cx, nb::handle expression);
nt::Node lower_negation(Lowering &cx, nb::handle negation);
nt::Node lower_presence(Lowering &cx, nb::handle presence);
nt::Node lower_alias(Lowering &cx, nb::handle aliased);
nb::object apply_presence_semantics(nb::handle node);

// aggregate_nodes.cpp: aggregates, function calls, distinct, case chains.
nt::Node lower_aggregate(Lowering &cx, nb::handle aggregate);
nt::Node lower_function_call(Lowering &cx, nb::handle call);
nt::Node lower_distinct(Lowering &cx, nb::handle distinct);
nt::Node lower_case_chain(Lowering &cx, nb::handle chain);

// window_node_text.cpp: ranks, value windows, top-k, running and broadcast aggregates, lag/lead.
nt::Node lower_window(Lowering &cx, nb::handle window);
// A top-k's limit in a plain field: an integer's digits or the quoted parameter marker; nullopt
// for any other value, which is escaped instead.
std::optional<std::string> plain_limit(nb::handle limit);
// "[6,sort_key_<direction>,,expr]" for one sort term, with the class's default direction.
nt::Node sort_term(Lowering &cx, nb::handle term, const char *default_direction);

// reference_nodes.cpp: value variables, frames, frame columns, path accessors, embedded queries.
std::optional<nt::Node> lower_reference(Lowering &cx, nb::handle value);

// rpq_marker.cpp and graph_algorithm_node.cpp: the two markers.
nt::Node rpq_marker(Lowering &cx, nb::handle result);
nt::Node graph_algorithm_node(Lowering &cx, nb::handle call);

// serialize_query.cpp: a whole query or set operation.
nt::Node lower_query(Lowering &cx, nb::handle query);

// The text of a tree through the core's writer; its refusal becomes a ValueError.
std::string write_text(const nt::Node &root);

} // namespace kelvo
