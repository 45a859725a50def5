// kelvo_duckdb.reasoners.predictive.predictive_logic_constraints: what a graph network's logic
// constraints read of the model. The truth functions themselves are the compilers'.
#include "kelvo/reasoners/predictive/gnn/logic_constraints.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/gnn/graph_data.hpp"
#include "kelvo/reasoners/predictive/gnn/logic_numpy.hpp"
#include "kelvo/reasoners/predictive/register.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <vector>

namespace kelvo::gnn {

using namespace arrays;

namespace {

// The concept a variable ranges over: a reference's concept, or the concept itself.
Concept *concept_of(nb::handle variable) {
	if (ConceptReference *ref = as_concept_reference(variable)) {
		return as_concept(ref->cpt);
	}
	return as_concept(variable);
}

// Concepts are compared by name, not by object identity; a value that is neither a reference nor a
// concept gives false.
bool of_concept(nb::handle variable, const std::string &name) {
	Concept *c = concept_of(variable);
	return c != nullptr && c->concept_name == name;
}

// Collects what an expression mentions into two sets supplied by the caller. It keeps a reference
// to the concept name and an unowned handle to the property name, so a walker must not outlive
// either.
class MentionWalk {
public:
	MentionWalk(const std::string &target_concept, nb::handle target_prop, nb::set props, nb::set vars)
	    : target_concept_(target_concept), target_prop_(target_prop), props_(props), vars_(vars) {
	}

	// Recursive descent that unwraps containers and wrappers until it meets a member, a variable
	// or a plain expression. None is accepted because optional parts are passed in unchecked.
	void walk(nb::handle e) {
		if (e.is_none()) {
			return;
		}
		if (nb::isinstance<nb::list>(e) || nb::isinstance<nb::tuple>(e)) {
			for (nb::handle item : e) {
				walk(item);
			}
			return;
		}
		// Of a query only the filters are read, and all of them count, the joining ones as well as
		// the last.
		if (Query *q = as_query(e)) {
			for (const nb::object &f : items_of(q->filters)) {
				walk(f);
			}
			return;
		}
		switch (kind_of(e)) {
		case ExprKind::Negated:
			walk(nb::cast<NegatedExpression &>(e).expr);
			return;
		case ExprKind::Presence:
			walk(nb::cast<PresenceExpression &>(e).expr);
			return;
		case ExprKind::Aliased:
			walk(nb::cast<AliasedExpression &>(e).expr);
			return;
		case ExprKind::PropertyReferenceCall: {
			auto &call = nb::cast<PropertyReferenceCall &>(e);
			// Both sides of the call count: the property being called and the value it is set
			// against.
			walk(call.prop_ref);
			walk(call.target);
			return;
		}
		case ExprKind::RelationshipCall:
			walk(nb::cast<RelationshipCall &>(e).args);
			return;
		default:
			break;
		}
		if (PropertyReference *ref = as_property_reference(e)) {
			member(*ref);
			return;
		}
		if (as_concept_reference(e) || as_concept(e)) {
			// A bare variable of the training concept counts even when no member is read through
			// it.
			if (of_concept(e, target_concept_)) {
				vars_.add(e);
			}
			return;
		}
		// Whatever matches no test, such as a literal, ends the recursion and adds nothing.
		if (nb::isinstance<Expression>(e)) {
			auto &x = nb::cast<Expression &>(e);
			walk(x.left);
			walk(x.right);
		}
	}

private:
	// Only members read through the training concept's variables count; the walk does not go on
	// into the variable, so a member reached from another concept adds nothing.
	void member(PropertyReference &ref) {
		if (ref.concept_ref.is_none() || !of_concept(ref.concept_ref, target_concept_)) {
			return;
		}
		vars_.add(ref.concept_ref);
		// A member that is a relationship leaves its variable in the set but adds no property
		// name.
		if (!ref.prop_obj.is_none() && as_relationship(ref.prop_obj)) {
			return;
		}
		// The target property is kept out of `props`, though its variable was added above. With
		// target property `risk`, a condition on `age` and `risk` of one variable yields the
		// property `age` and that variable.
		if (!ref.name.equal(target_prop_)) {
			props_.add(ref.name);
		}
	}

	const std::string &target_concept_;
	nb::handle target_prop_;
	nb::set props_, vars_;
};

// Node id (as text) to node index, for one concept of `node_to_idx`; empty when it has none.
std::unordered_map<std::string, int64_t> index_map(nb::handle node_to_idx, nb::handle concept_name) {
	std::unordered_map<std::string, int64_t> out;
	for (const auto &[id, idx] : mapping_items(mapping_get(node_to_idx, concept_name))) {
		// Ids are matched as text, so both sides of a lookup must go through text_form. When two
		// ids have the same text, emplace keeps the first index.
		out.emplace(text_form(id), nb::cast<int64_t>(idx));
	}
	return out;
}

size_t row_count(nb::handle frame) {
	return nb::len(frame);
}

// A number written as text, as the whole text (spaces around it aside); none for anything else.
std::optional<double> parsed_number(std::string text) {
	size_t first = text.find_first_not_of(" \t\n\r\f\v");
	size_t last = text.find_last_not_of(" \t\n\r\f\v");
	// Blank text is no number. The test for x is there because strtod would read 0x10 as 16; it
	// looks for the lower-case letter only, which is enough for static_number, as that lowers the
	// text first.
	if (first == std::string::npos || text.find('x') != std::string::npos) {
		return std::nullopt;
	}
	text = text.substr(first, last - first + 1);
	char *end = nullptr;
	double value = std::strtod(text.c_str(), &end);
	// strtod stops at the first character it cannot use, so a number counts only if it reached the
	// end: "12" gives 12, while "12a" gives none.
	if (end != text.c_str() + text.size()) {
		return std::nullopt;
	}
	return value;
}

// One static value as a number: booleans and the texts true and false (any case) as 1 and 0,
// numbers as themselves, numeric text parsed; anything else, and NaN, is 0.
double static_number(nb::handle value) {
	double number = 0.0;
	if (value.is_none()) {
		return 0.0;
	}
	// Python's bool is a subclass of int and would pass the integer test as well, so it is handled
	// first.
	if (PyBool_Check(value.ptr())) {
		number = value.is(Py_True) ? 1.0 : 0.0;
	} else if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
		number = nb::cast<double>(value);
	} else {
		std::string text = lower_ascii(text_form(value));
		// "TRUE" becomes 1, " 3.5 " becomes 3.5 and "n/a" becomes 0.
		number = text == "true" ? 1.0 : text == "false" ? 0.0 : parsed_number(text).value_or(0.0);
	}
	// Catches a NaN that came as a float as well as one parsed from the text "nan". Infinities
	// pass through.
	return std::isnan(number) ? 0.0 : number;
}

// Takes off one outer negation only: not A gives A, and a double negation keeps its inner one. A
// filter without negation comes back as it is.
nb::object without_negation(nb::handle filter) {
	if (kind_of(filter) == ExprKind::Negated) {
		return nb::cast<NegatedExpression &>(filter).expr;
	}
	return nb::borrow(filter);
}

// The variables the join filters reach, of any concept, each once, in the order the walk meets them.
struct JoinVariables : VariableSink {
	std::vector<nb::object> all;
	void add(nb::handle v) override {
		// Duplicates are found by object identity. The order matters, because position i here
		// becomes column i of the join's result in `ground`.
		for (const nb::object &seen : all) {
			if (seen.is(v)) {
				return;
			}
		}
		all.push_back(nb::borrow(v));
	}
};

// Whether the condition reads a member through a variable of another concept that has index
// lists: those index that concept's nodes, which no vector of the training concept lines up with.
bool reads_other_concept(nb::handle e, const std::string &target_concept, nb::handle var_to_indices) {
	// A member leaf is decided here without further descent. It counts only if its variable
	// belongs to another concept and its key has an entry in the index lists.
	if (std::optional<MemberLeaf> leaf = member_leaf(e)) {
		return !leaf->concept_ref.is_none() && !of_concept(leaf->concept_ref, target_concept) && !leaf->key.is_none() &&
		       contains(var_to_indices, leaf->key);
	}
	switch (kind_of(e)) {
	case ExprKind::Negated:
		return reads_other_concept(nb::cast<NegatedExpression &>(e).expr, target_concept, var_to_indices);
	case ExprKind::Aliased:
		return reads_other_concept(nb::cast<AliasedExpression &>(e).expr, target_concept, var_to_indices);
	default:
		break;
	}
	if (nb::isinstance<Expression>(e)) {
		auto &x = nb::cast<Expression &>(e);
		return reads_other_concept(x.left, target_concept, var_to_indices) ||
		       reads_other_concept(x.right, target_concept, var_to_indices);
	}
	return false;
}

// Runs the join given by the earlier filters, translates each returned id into a node index, and
// returns the last filter's condition together with one index list per variable. An empty result
// means that the constraint has nothing to apply to.
std::optional<std::pair<nb::object, nb::object>> ground(nb::handle model, nb::handle name, nb::handle condition,
                                                        nb::handle violation_query, const std::string &target_concept,
                                                        nb::handle node_to_idx) {
	// The violation query takes precedence here, whereas the single-variable case in
	// condition_and_indices prefers the condition.
	nb::handle v_query = violation_query.is_none() ? condition : violation_query;
	Query *query = as_query(v_query);
	if (query == nullptr) {
		raise_error(PyExc_ValueError,
		            text_form(name) +
		                ": a logic constraint over several variables is given as a query whose earlier filters "
		                "join them and whose last filter is the condition (model.where(<join>, ..., <condition>)), "
		                "not as a bare expression");
	}
	std::vector<nb::object> filters = items_of(query->filters);
	if (filters.empty()) {
		return std::nullopt;
	}
	nb::list join_filters;
	JoinVariables vars;
	// Stops before the last filter, which is the condition and not part of the join. A query with
	// a single filter therefore finds no variables and returns nothing below.
	for (size_t i = 0; i + 1 < filters.size(); ++i) {
		join_filters.append(filters[i]);
		extract_variables(filters[i], vars);
	}
	if (vars.all.empty()) {
		return std::nullopt;
	}
	// Stays invalid if the guarded block throws, which the is_valid test after it relies on.
	nb::object frame;
	guard_ordinary(
	    [&] {
		    nb::object join = new_query(model, join_filters);
		    nb::list ids;
		    for (const nb::object &v : vars.all) {
			    // Ids are selected in the order of `vars.all`, so that column i of the frame
			    // belongs to variable i.
			    ids.append(v.attr("id"));
		    }
		    frame = join.attr("select")(*ids).attr("to_df")();
	    },
	    // A join that cannot be built or run grounds nothing, and the constraint yields no term.
	    [](nb::python_error &) {});
	if (!frame.is_valid() || row_count(frame) == 0) {
		return std::nullopt;
	}
	size_t rows = row_count(frame);
	std::vector<std::vector<int64_t>> indices(vars.all.size());
	// One flag per row, shared by all variables: a single id without a node rules out the whole
	// row. With three rows and one unknown id in the second, the flags end as true, false, true.
	std::vector<bool> bound(rows, true);
	for (size_t i = 0; i < vars.all.size(); ++i) {
		Concept *c = concept_of(vars.all[i]);
		std::unordered_map<std::string, int64_t> map;
		// For a variable without a concept the map stays empty, so no row can be bound and the
		// function returns nothing.
		if (c != nullptr) {
			map = index_map(node_to_idx, nb::str(c->concept_name.c_str(), c->concept_name.size()));
		}
		nb::list ids = frame_column(frame, i);
		indices[i].assign(rows, -1);
		for (size_t r = 0; r < rows; ++r) {
			auto found = map.find(text_form(ids[r]));
			if (found == map.end()) {
				bound[r] = false;
			} else {
				indices[i][r] = found->second;
			}
		}
	}
	// A binding stands only when every variable's node is in the graph.
	nb::dict var_to_indices;
	bool any = false;
	for (size_t r = 0; r < rows; ++r) {
		any = any || bound[r];
	}
	if (!any) {
		return std::nullopt;
	}
	for (size_t i = 0; i < vars.all.size(); ++i) {
		nb::object key = variable_key(vars.all[i]);
		// A variable without a key gets no list, but its ids have already taken part in deciding
		// which rows stand.
		if (key.is_none()) {
			continue;
		}
		nb::list kept;
		for (size_t r = 0; r < rows; ++r) {
			// The same rows are dropped for each variable, so entry k of every list comes from the
			// same join row. The -1 placeholders sit only in dropped rows and are not copied.
			if (bound[r]) {
				kept.append(indices[i][r]);
			}
		}
		var_to_indices[key] = kept;
	}
	nb::object actual = without_negation(filters.back());
	if (reads_other_concept(actual, target_concept, var_to_indices)) {
		return std::nullopt;
	}
	return std::make_pair(actual, nb::object(var_to_indices));
}

} // namespace

void extract_properties_and_variables(nb::handle expr, const std::string &target_concept_name,
                                      nb::handle target_prop_name, nb::set props, nb::set vars_set) {
	MentionWalk(target_concept_name, target_prop_name, props, vars_set).walk(expr);
}

// Reads one property from the concept's table into a float32 vector whose positions are node
// indices, so the table's row order does not matter.
nb::object load_static_property_values(nb::handle model, nb::handle concept_name, nb::handle prop_name,
                                       nb::handle node_to_idx) {
	nb::object concept_obj = model_concepts(model)[concept_name];
	std::string pk = predictive::gnn_pk_column(concept_obj);
	Concept *c = as_concept(concept_obj);
	if (c == nullptr) {
		raise_error(PyExc_TypeError, "the model's concept " + text_form(concept_name) + " is not a Concept");
	}
	// The key is selected first and the property second; the column numbers 0 and 1 used further
	// down depend on that. Quoting lets names with spaces or reserved words through.
	std::string sql = "SELECT " + quote_identifier(pk) + ", " + quote_identifier(field_text(prop_name)) + " FROM " +
	                  quote_identifier(c->table());
	nb::object frame;
	guard_ordinary([&] { frame = fetch_df(model_con(model), nb::str(sql.c_str(), sql.size())); },
	               // A property without a column of its own reads as zeros.
	               [](nb::python_error &) {});
	std::unordered_map<std::string, int64_t> map = index_map(node_to_idx, concept_name);
	float *data = nullptr;
	// The vector has one entry per distinct id text, and `data` points into its buffer, which
	// `values` and `out` keep alive.
	F32Array values = new_f32({map.size()}, data);
	nb::object out = nb::cast(values);
	if (!frame.is_valid() || row_count(frame) == 0) {
		return out;
	}
	nb::list ids = frame_column(frame, 0);
	nb::list numbers = frame_column(frame, 1);
	for (size_t r = 0; r < ids.size(); ++r) {
		auto found = map.find(text_form(ids[r]));
		// Table rows whose id is not a node of the graph are skipped.
		if (found == map.end()) {
			continue;
		}
		// Indices must lie between 0 and the node count minus one, because the write below is
		// unchecked. With 3 nodes, an index of 3 or -1 raises an error.
		if (found->second < 0 || static_cast<size_t>(found->second) >= map.size()) {
			raise_error(PyExc_IndexError, "node index " + std::to_string(found->second) + " of " +
			                                  text_form(concept_name) + " is outside its " +
			                                  std::to_string(map.size()) + " nodes");
		}
		// If an id occurs in several rows, the last one read wins.
		data[found->second] = static_cast<float>(static_number(numbers[r]));
	}
	return out;
}

// Returns the condition to evaluate and the index lists for its variables. None in second place
// means that there are no lists and the condition covers every node; an empty optional means there
// is no condition to apply.
std::optional<std::pair<nb::object, nb::object>>
condition_and_indices(nb::handle model, nb::handle name, nb::handle condition, nb::handle violation_query,
                      bool relational, const std::string &target_concept_name, nb::handle node_to_idx) {
	if (relational) {
		return ground(model, name, condition, violation_query, target_concept_name, node_to_idx);
	}
	// Over one variable the condition reads every node: a query's earlier filters restrict nothing.
	nb::handle source = condition.is_none() ? violation_query : condition;
	if (Query *q = as_query(source)) {
		std::vector<nb::object> filters = items_of(q->filters);
		if (filters.empty()) {
			return std::nullopt;
		}
		// For a query with the filters A, B and not C, this returns C alone.
		return std::make_pair(without_negation(filters.back()), nb::object(nb::none()));
	}
	// A bare condition is returned as given, with any negation intact; only a query's last filter
	// is unwrapped.
	return std::make_pair(nb::borrow(condition), nb::object(nb::none()));
}

} // namespace kelvo::gnn

namespace kelvo {

// Binds the functions under their Python names. Arguments marked `.none()` are the ones for which
// Python may pass None.
void register_predictive_logic_constraints() {
	nb::module_ m = submodule("kelvo_duckdb.reasoners.predictive.predictive_logic_constraints");
	m.def("extract_properties_and_variables", &gnn::extract_properties_and_variables, "expr"_a.none(),
	      "target_concept_name"_a, "target_prop_name"_a, "props"_a, "vars_set"_a);
	m.def("load_static_property_values", &gnn::load_static_property_values, "model"_a, "concept_name"_a, "prop_name"_a,
	      "node_to_idx"_a);
	m.def("_condition_and_indices", &gnn::condition_and_indices, "model"_a, "name"_a, "condition"_a.none(),
	      "violation_query"_a.none(), "relational"_a, "target_concept_name"_a, "node_to_idx"_a);
	m.def(
	    "_member_leaf",
	    [](nb::handle expr) -> nb::object {
		    // Turns the leaf into a plain (name, key) tuple, or None when the expression is no
		    // member leaf; its concept reference is not passed on.
		    std::optional<gnn::MemberLeaf> leaf = gnn::member_leaf(expr);
		    return leaf ? nb::object(nb::make_tuple(leaf->name, leaf->key)) : nb::none();
	    },
	    "expr"_a.none());
}

} // namespace kelvo
