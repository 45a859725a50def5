// What the whole-query splits share.
#include "kelvo/execution/split/split_support.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/registration_rows.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <unordered_set>

namespace kelvo {

namespace {

// The variables of a walk, by identity.
struct IdentitySink final : VariableSink {
	// The pointers are borrowed, so the set is good only while the query keeps its variables
	// alive.
	std::unordered_set<const PyObject *> ids;
	void add(nb::handle v) override {
		ids.insert(v.ptr());
	}
};

void collect_children(nb::handle node, nb::handle found);

// One level of nesting is opened: in args of [[a, b], c] all three are visited, but a list inside
// the inner list is handed on as a plain value and yields nothing.
void collect_items(nb::handle items, nb::handle found, bool lists_inside) {
	for (const nb::object &item : items_of(items)) {
		if (lists_inside && PyList_Check(item.ptr())) {
			collect_items(item, found, false);
		} else {
			collect_aggregates(item, found);
		}
	}
}

// A plain object standing in for a node: its children by attribute, without attribute hooks.
void collect_by_attribute(nb::handle node, nb::handle found) {
	// The order of the names sets the order in which aggregates are found.
	for (const char *name : {"expr", "exprs", "left", "right", "arg", "args"}) {
		nb::object value = generic_attr_opt(node, name);
		if (!value.is_valid() || value.is_none()) {
			continue;
		}
		std::string_view n(name);
		if (n == "exprs" || n == "args") {
			// A value under these two names that is neither list nor tuple is passed over, not
			// iterated.
			if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
				collect_items(value, found, n == "args");
			}
		} else {
			collect_aggregates(value, found);
		}
	}
}

// Recurses through collect_aggregates and not into itself, so each level gets the None test, the
// aggregate test and the stack guard.
void collect_children(nb::handle node, nb::handle found) {
	switch (kind_of(node)) {
	case ExprKind::Aliased:
		collect_aggregates(nb::cast<AliasedExpression &>(node).expr, found);
		return;
	case ExprKind::Presence:
		collect_aggregates(nb::cast<PresenceExpression &>(node).expr, found);
		return;
	case ExprKind::Negated:
		collect_aggregates(nb::cast<NegatedExpression &>(node).expr, found);
		return;
	case ExprKind::Distinct:
		collect_items(nb::cast<DistinctExpression &>(node).exprs, found, false);
		return;
	case ExprKind::Expression:
	case ExprKind::Exists: {
		auto &e = nb::cast<Expression &>(node);
		collect_aggregates(e.left, found);
		collect_aggregates(e.right, found);
		return;
	}
	case ExprKind::FunctionCall:
		collect_items(nb::cast<FunctionCallExpression &>(node).args, found, true);
		return;
	case ExprKind::RelationshipCall:
		collect_items(nb::cast<RelationshipCall &>(node).args, found, true);
		return;
	case ExprKind::Other:
		// Sort keys have no kind of their own and arrive as Other. Numbers and strings are leaves,
		// and skipping them saves six attribute reads for each literal.
		if (SortKey *k = as_sort_key(node)) {
			collect_aggregates(k->expr, found);
		} else if (!PyLong_Check(node.ptr()) && !PyFloat_Check(node.ptr()) && !PyUnicode_Check(node.ptr())) {
			collect_by_attribute(node, found);
		}
		return;
	default:
		// Window nodes read their argument; variables, members and values hold no aggregate.
		if (WindowNode *w = as_window_node(node)) {
			collect_aggregates(w->arg, found);
		}
		return;
	}
}

} // namespace

Query &query_of(nb::handle h, const char *split) {
	Query *q = as_query(h);
	if (!q) {
		raise_error(PyExc_TypeError, std::string(split) + " takes a Query, not " + own_class_name(h));
	}
	return *q;
}

nb::object query_field(nb::handle query, const char *name) {
	return dict_field_or_none(query, name);
}

// An absent field, a stored None and an empty list all read as unset. Truth testing can run Python
// code, and its exception passes to the caller.
bool query_flag(nb::handle query, const char *name) {
	nb::object v = query_field(query, name);
	return !v.is_none() && truthy(v);
}

bool has_grouping(nb::handle query) {
	return query_flag(query, "grouping") || query_flag(query, "_is_rollup");
}

// A distinct beside a second projection is not opened: the list comes back as it stands and
// was_distinct is false. The flag is written on every call, so its earlier value does not matter.
std::vector<nb::object> top_level_items(Query &q, bool &was_distinct) {
	std::vector<nb::object> projections = items_of(q.projections);
	was_distinct = projections.size() == 1 && kind_of(projections[0]) == ExprKind::Distinct;
	return was_distinct ? items_of(nb::cast<DistinctExpression &>(projections[0]).exprs) : projections;
}

nb::object unwrap_alias(nb::handle item) {
	return kind_of(item) == ExprKind::Aliased ? nb::object(nb::cast<AliasedExpression &>(item).expr) : nb::borrow(item);
}

// The builders here call the bound Python class, so what they return is an ordinary Python object
// owned through its reference count.
nb::object new_query(nb::handle model, const std::vector<nb::object> &filters) {
	return nb::type<Query>()(model, list_of(filters));
}

nb::object new_aliased(nb::handle expr, nb::handle alias_name) {
	return nb::type<AliasedExpression>()(expr, alias_name);
}

nb::object new_distinct(const std::vector<nb::object> &exprs) {
	return nb::type<DistinctExpression>()(list_of(exprs));
}

nb::object new_sort_key(nb::handle expr, nb::handle direction) {
	return nb::type<SortKey>()(expr, direction);
}

nb::object new_top(nb::handle limit, const std::vector<nb::object> &sort_keys, nb::handle kind) {
	return nb::type<TopExpression>()(limit, list_of(sort_keys), kind);
}

// The list is new on each call, so changing it cannot alter a list of the caller's query; the
// items themselves are shared.
nb::list list_of(const std::vector<nb::object> &items) {
	nb::list out;
	for (const nb::object &i : items) {
		out.append(i);
	}
	return out;
}

// An aggregate is appended and not entered, and one reached twice is appended twice. The guard
// comes after both early returns, so it is taken just for nodes that are descended into, and a
// tree that is too deep ends in RecursionError.
void collect_aggregates(nb::handle node, nb::handle found) {
	if (node.is_none()) {
		return;
	}
	if (kind_of(node) == ExprKind::Aggregate) {
		found.attr("append")(node);
		return;
	}
	WalkGuard guard(" while collecting a query's aggregates");
	collect_children(node, found);
}

nb::object first_ungrouped_top(Query &q, std::initializer_list<const char *> kinds) {
	for (const nb::object &f : items_of(q.filters)) {
		if (kind_of(f) != ExprKind::Top) {
			continue;
		}
		auto &top = nb::cast<TopExpression &>(f);
		bool kind = false;
		for (const char *k : kinds) {
			kind = kind || text_is(top.top_kind, k);
		}
		// A grouped filter does not end the search: with a grouped top followed by an ungrouped
		// one of the same kind, the second is returned.
		if (kind && (top.grouping.is_none() || !truthy(top.grouping))) {
			return f;
		}
	}
	return {};
}

nb::object sort_key_expr(nb::handle key) {
	SortKey *k = as_sort_key(key);
	return k ? k->expr : nb::borrow(key);
}

// A SortKey whose direction is None gives a valid None, so callers must test is_valid to recognise
// a bare key.
nb::object sort_key_direction(nb::handle key) {
	SortKey *k = as_sort_key(key);
	return k ? k->direction : nb::object();
}

bool other_filters_read_only(Query &q, nb::handle top, const std::vector<nb::object> &items) {
	IdentitySink output;
	for (const nb::object &e : items) {
		extract_variables(e, output);
	}
	for (const nb::object &key : items_of(nb::cast<TopExpression &>(top).sort_keys)) {
		extract_variables(sort_key_expr(key), output);
	}
	for (const nb::object &f : items_of(q.filters)) {
		if (f.is(top)) {
			continue;
		}
		IdentitySink reads;
		extract_variables(f, reads);
		for (const PyObject *v : reads.ids) {
			if (!output.ids.count(v)) {
				return false;
			}
		}
	}
	return true;
}

InnerRows inner_rows(nb::handle model, const char *prefix, nb::handle inner, const std::vector<nb::object> &columns,
                     const std::vector<nb::object> &reads) {
	// The number is drawn before the registry is consulted, so a call that reuses a concept leaves
	// this name unused.
	std::string name = prefix + std::to_string(next_ref_number(model));
	nb::object inner_ctes = query_field(inner, "_graph_ctes");
	InnerRows out;
	if (!inner_ctes.is_none()) {
		// The entries are copied into a new dictionary, so adding this concept's SQL further down
		// leaves the inner query's own CTEs unchanged.
		out.graph_ctes.update(inner_ctes);
	}
	nb::object sql = inner.attr("to_sql")();
	bool copies = false;
	std::vector<std::string> select;
	// Here reads must be empty or as long as columns. Columns c0, c1 with reads c0, c0 select c0
	// and c0 AS c1; if each column reads itself, the SQL stays unwrapped.
	for (size_t k = 0; k < reads.size(); ++k) {
		std::string column = quote_identifier(field_text(columns[k])), held = quote_identifier(field_text(reads[k]));
		copies = copies || held != column;
		select.push_back(held == column ? column : held + " AS " + column);
	}
	if (copies) {
		sql = nb::str(("SELECT " + join_sql(select, ", ") + " FROM (" + text_of(sql) + ") AS \"_vk_cut\"").c_str());
	}

	nb::list key_columns = list_of(columns);
	// The key takes the SQL after any wrapping, so different copies give different concepts. The
	// columns go in as a tuple because a list cannot be hashed.
	nb::object key = nb::make_tuple(prefix, sql, nb::tuple(key_columns));
	nb::dict own = instance_dict(model);
	if (!own.contains("_split_concept_registry")) {
		own["_split_concept_registry"] = nb::dict();
	}
	// This is a reference to the model's own dictionary, not a copy, so the entry written below is
	// there for the next call on the same model.
	nb::dict registry = own["_split_concept_registry"];
	nb::object concepts = model_concepts(model);
	nb::object known = mapping_get(registry, key);
	nb::object cpt;
	// A concept that a rollback forgot, or that was replaced under its name, is made anew.
	if (!known.is_none() && !concepts.is_none() && contains(concepts, known)) {
		nb::object candidate = concepts[known];
		// List equality also compares order: a concept with the same members in another order is
		// not reused.
		if (concept_is_cte_backed(candidate) &&
		    nb::list(candidate.attr("properties").attr("keys")()).equal(key_columns)) {
			cpt = candidate;
		}
	}
	if (!cpt.is_valid()) {
		nb::str concept_name(name.c_str(), name.size());
		cpt = declare_cte_concept(model, concept_name, columns);
		// Recorded after the declaration has succeeded, so a failure leaves no entry for a concept
		// that was not made. A stale entry under the key is overwritten.
		registry[key] = concept_name;
	}
	out.concept_obj = cpt;
	// The table name comes from the concept and not from the name drawn above, since a reused
	// concept still has its earlier one.
	out.graph_ctes[cpt.attr("table_name")] = sql;
	out.ref = cpt.attr("ref")();
	return out;
}

} // namespace kelvo
