// kelvo_duckdb.query_independent_aggregate_split: two or more ungrouped aggregates, one of them over
// an embedded query, side by side. Joined into one FROM clause the embedded query's rows would
// multiply the others', so each aggregate is a query of its own: running a query reads them as the
// uncorrelated scalar subqueries of one statement, and the result object stitches their one-row
// answers into one row.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/shared_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/execution/split/binders.hpp"
#include "kelvo/execution/split/split_support.hpp"
#include "kelvo/execution/split/splits.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.query_independent_aggregate_split";
// Both tree walks share this bound: a node at depth 12 is still read, one at depth 13 is not.
constexpr int kDepthLimit = 12;

// Lists and tuples, subclasses included; a string or a set counts as a single node and is not
// iterated.
bool is_sequence(nb::handle v) {
	return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
}

// The object's address as a Python int, the value CPython's id() gives. It identifies the object
// only while that object is alive.
nb::object identity(nb::handle h) {
	return nb::int_(reinterpret_cast<std::uintptr_t>(h.ptr()));
}

// A source: ("query", identity), ("concept", identity) or ("unknown", class name or "depth-limit").
using Source = std::pair<std::string, std::string>;
using Sources = std::set<Source>;

// Keys are held as text so that identities and class names fit one ordered set; the binding below
// turns identities back into ints.
Source source(const char *kind, nb::handle key) {
	return {kind, text_form(key)};
}

// A member of a node: ours by its typed field (nothing of a concept, a variable or a member
// reference beyond its variable, whose lookups resolve the model's declared members), a stand-in's
// by attribute, without attribute hooks. Invalid when the node has no such member.
nb::object child_of(nb::handle node, const char *name) {
	std::string_view n(name);
	switch (kind_of(node)) {
	case ExprKind::Aliased:
		return n == "expr" ? nb::object(nb::cast<AliasedExpression &>(node).expr) : nb::object();
	case ExprKind::Presence:
		return n == "expr" ? nb::object(nb::cast<PresenceExpression &>(node).expr) : nb::object();
	case ExprKind::Negated:
		return n == "expr" ? nb::object(nb::cast<NegatedExpression &>(node).expr) : nb::object();
	case ExprKind::Aggregate: {
		auto &a = nb::cast<AggregateExpression &>(node);
		// Callers pass the Python attribute names, so the underscored names map onto the typed
		// fields here.
		return n == "arg"        ? a.arg
		       : n == "_per"     ? nb::object(a.per)
		       : n == "_filters" ? nb::object(a.filters)
		                         : nb::object();
	}
	case ExprKind::Expression:
	case ExprKind::Exists: {
		auto &e = nb::cast<Expression &>(node);
		return n == "left" ? e.left : n == "right" ? e.right : nb::object();
	}
	case ExprKind::FunctionCall:
		return n == "args" ? nb::object(nb::cast<FunctionCallExpression &>(node).args) : nb::object();
	case ExprKind::RelationshipCall:
		return n == "args" ? nb::object(nb::cast<RelationshipCall &>(node).args) : nb::object();
	case ExprKind::Distinct:
		return n == "exprs" ? nb::object(nb::cast<DistinctExpression &>(node).exprs) : nb::object();
	case ExprKind::PropertyReference:
		return n == "concept_ref" ? nb::object(nb::cast<PropertyReference &>(node).concept_ref) : nb::object();
	case ExprKind::UnionColumnReference:
		return n == "union_query" ? nb::object(nb::cast<UnionColumnReference &>(node).union_query) : nb::object();
	case ExprKind::QueryColumnReference:
		return n == "query" ? nb::object(nb::cast<QueryColumnReference &>(node).query) : nb::object();
	case ExprKind::Concept:
	case ExprKind::ConceptReference:
		return {};
	case ExprKind::Other:
		// A sort key has no kind of its own and arrives as Other, so it is tried before the plain
		// attribute lookup.
		if (SortKey *k = as_sort_key(node)) {
			return n == "expr" ? k->expr : nb::object();
		}
		return generic_attr_opt(node, name);
	default:
		if (WindowNode *w = as_window_node(node)) {
			return n == "arg" ? w->arg : nb::object();
		}
		return {};
	}
}

// Adds to `out` what the tree under `node` reads. The walk ends at a query or concept and never
// enters an embedded query, so that query's own sources don't appear. None adds nothing.
void collect_outer_sources(nb::handle node, Sources &out, int depth) {
	if (node.is_none()) {
		return;
	}
	WalkGuard guard(" while collecting a query's sources");
	// Tested before the depth limit, so a list is always opened, though it still costs a level.
	// From an aggregate at depth 0, its `_filters` list is at 1, a filter in it at 2 and that
	// filter's left side at 3.
	if (is_sequence(node)) {
		for (const nb::object &item : items_of(node)) {
			collect_outer_sources(item, out, depth + 1);
		}
		return;
	}
	// Cutting the walk short leaves a mark instead of silence: an "unknown" entry makes
	// filters_read_only_one_embedded_query answer false, so a tree too deep to read is not split.
	if (depth > kDepthLimit) {
		out.insert({"unknown", "depth-limit"});
		return;
	}
	auto visit = [&](nb::handle child) { collect_outer_sources(child, out, depth + 1); };
	auto visit_field = [&](const char *name) {
		nb::object v = child_of(node, name);
		if (v.is_valid()) {
			visit(v);
		}
	};
	std::string name = own_class_name(node);
	if (name == "UnionQuery" || name == "Query") {
		out.insert(source("query", identity(node)));
	} else if (name == "UnionColumnReference" || name == "QueryColumnReference") {
		// The first letter is enough to tell the two class names apart here. The source is the
		// query behind the column, so two columns of one query collapse into one entry.
		nb::object embedded = child_of(node, name[0] == 'U' ? "union_query" : "query");
		if (embedded.is_valid()) {
			out.insert(source("query", identity(embedded)));
		}
	} else if (name == "Concept" || name == "ConceptReference") {
		out.insert(source("concept", identity(node)));
	} else if (name == "PropertyReference") {
		visit_field("concept_ref");
	} else if (name == "AggregateExpression") {
		visit_field("arg");
		visit_field("_per");
		visit_field("_filters");
	} else if (name == "AliasedExpression" || name == "PresenceExpression" || name == "NegatedExpression") {
		visit_field("expr");
	} else if (name == "DistinctExpression") {
		visit_field("exprs");
	} else if (name == "FunctionCallExpression") {
		visit_field("args");
	} else if (name == "Expression" || name == "ExistsExpression") {
		visit_field("left");
		visit_field("right");
	} else if (nb::isinstance<BaseExpression>(node)) {
		out.insert({"unknown", name});
	}
}

// Depth-first search that stops at the first embedded query. A node seen before answers false,
// which loses nothing: had its first visit found a query, the search would already have ended.
// Past the depth limit the answer is also false, which leads to no split.
bool reads_embedded(nb::handle node, int depth, std::unordered_set<const PyObject *> &visited) {
	if (node.is_none() || depth > kDepthLimit || !visited.insert(node.ptr()).second) {
		return false;
	}
	if (as_query(node) || as_union_query(node) || kind_of(node) == ExprKind::UnionColumnReference) {
		return true;
	}
	WalkGuard guard(" while looking for an embedded query");
	// Each name is tried on every node; child_of returns an invalid object where the kind has no
	// such member, so no switch on the kind is needed.
	for (const char *name : {"expr", "arg", "left", "right"}) {
		nb::object child = child_of(node, name);
		if (child.is_valid() && reads_embedded(child, depth + 1, visited)) {
			return true;
		}
	}
	for (const char *name : {"args", "exprs"}) {
		nb::object items = child_of(node, name);
		if (items.is_valid() && is_sequence(items)) {
			for (const nb::object &item : items_of(items)) {
				if (reads_embedded(item, depth + 1, visited)) {
					return true;
				}
			}
		}
	}
	return false;
}

// The visited set is new for each projection, so a subtree shared by two projections is examined
// for both.
bool reads_embedded_query(nb::handle projection) {
	std::unordered_set<const PyObject *> visited;
	return reads_embedded(unwrap_alias(projection), 0, visited);
}

// The aggregate must be the whole projection apart from its alias: `sum(x)` passes, `sum(x) + 1`
// is an Expression and fails. A non-empty `per` gives one value per group, so it fails too.
bool is_scalar_aggregate(nb::handle projection) {
	nb::object inner = unwrap_alias(projection);
	return kind_of(inner) == ExprKind::Aggregate && nb::len(nb::cast<AggregateExpression &>(inner).per) == 0;
}

// Projections and filters feed one set, so they must all read the same single query. One aggregate
// over a concept beside one over a query gives two entries, and the answer is false.
bool filters_read_only_one_embedded_query(nb::handle query) {
	Query &q = nb::cast<Query &>(query);
	Sources sources;
	for (const nb::object &p : items_of(q.projections)) {
		collect_outer_sources(unwrap_alias(p), sources, 0);
	}
	for (const nb::object &f : items_of(q.filters)) {
		collect_outer_sources(f, sources, 0);
	}
	return sources.size() == 1 && sources.begin()->first == "query";
}

// Holds the query without running it; the aggregates run when to_dict or to_df is called.
struct IndependentAggregateResult {
	nb::object query;

	// Reports the Python references held here to the garbage collector slots. A new nb::object
	// member must be passed to `f` as well, or cycles through it go unseen.
	template <class F>
	void for_each_ref(F &&f) {
		f(query);
	}
};

// Returns None for a query of any other shape, otherwise the result object. Every projection must
// be a scalar aggregate, and at least one must read an embedded query.
nb::object split_independent_scalar_aggregates(nb::handle query) {
	Query &q = query_of(query, "split_independent_scalar_aggregates");
	// The flag is set on the per-projection queries built below, so they are not split again.
	if (query_flag(query, "_independent_aggregate_split") || has_grouping(query)) {
		return nb::none();
	}
	std::vector<nb::object> projections = items_of(q.projections);
	if (projections.size() < 2) {
		return nb::none();
	}
	// Each per-projection query repeats all the filters, so a filtered query is split only when
	// everything in it reads one embedded query.
	if (nb::len(q.filters) > 0 && !filters_read_only_one_embedded_query(query)) {
		return nb::none();
	}
	for (const nb::object &p : projections) {
		if (!is_scalar_aggregate(p)) {
			return nb::none();
		}
	}
	for (const nb::object &p : projections) {
		if (reads_embedded_query(p)) {
			return nb::type<IndependentAggregateResult>()(query);
		}
	}
	return nb::none();
}

// The first name of `name`, `name`_1, `name`_2, ... that the row does not hold yet.
nb::object free_name(nb::dict &row, nb::handle name) {
	if (!row.contains(name)) {
		return nb::borrow(name);
	}
	// Suffixes already used by real names are skipped: with `total_1` and `total` taken, another
	// `total` becomes `total_2`. The row is finite, so the loop ends.
	for (int i = 1;; ++i) {
		nb::object candidate = nb::str("{}_{}").format(name, i);
		if (!row.contains(candidate)) {
			return candidate;
		}
	}
}

// Runs one query per projection, in projection order, and returns a list holding a single dict. If
// one of them fails its checks, the error leaves no partial row.
nb::list result_to_dict(IndependentAggregateResult &self) {
	Query &q = nb::cast<Query &>(self.query);
	nb::dict row;
	nb::tuple filters = nb::tuple(q.filters);
	for (const nb::object &projection : items_of(q.projections)) {
		nb::object sub = q.model.attr("where")(*filters).attr("select")(projection);
		// Set before to_dict() runs the query, since the split check reads it first.
		nb::setattr(sub, "_independent_aggregate_split", nb::bool_(true));
		nb::list records = nb::list(sub.attr("to_dict")());
		if (nb::len(records) == 0) {
			raise_error(PyExc_ValueError, "an aggregate projection returned no rows when run on its own; this shape "
			                              "cannot be stitched (see query_independent_aggregate_split)");
		}
		nb::dict record = nb::borrow<nb::dict>(records[0]);
		// Also guards the dereference of record.begin() below, which needs an entry to exist.
		if (nb::len(record) != 1) {
			raise_error(PyExc_ValueError, "expected exactly one column from a single-projection aggregate query, got " +
			                                  repr_text(nb::list(record.keys())));
		}
		auto [name, value] = *record.begin();
		// Without free_name, two projections of the same name would overwrite each other and the
		// row would lose a column.
		row[free_name(row, name)] = value;
	}
	nb::list out;
	out.append(row);
	return out;
}

// The split as one statement: each projection's own query a scalar subquery under the name its
// statement gives it (a repeat suffixed as a stitched row names it), so to_df() runs the statement
// to_sql() shows. An aggregate without grouping has one row, so each subquery has one value.
nb::object stitched_statement(nb::handle query) {
	Query &q = nb::cast<Query &>(query);
	nb::tuple filters = nb::tuple(q.filters);
	// Used as a set of names; it is a dict because free_name takes one.
	nb::dict taken;
	std::string select;
	for (const nb::object &projection : items_of(q.projections)) {
		nb::object sub = q.model.attr("where")(*filters).attr("select")(projection);
		nb::setattr(sub, "_independent_aggregate_split", nb::bool_(true));
		std::string sql = text_of(sub.attr("to_sql")());
		std::vector<nb::object> columns = items_of(get_projection_columns(sub));
		if (columns.size() != 1) {
			raise_error(PyExc_ValueError, "expected exactly one column from a single-projection aggregate query, got " +
			                                  repr_text(list_of(columns)));
		}
		nb::object name = free_name(taken, columns[0]);
		taken[name] = nb::bool_(true);
		// Two projections build up as `SELECT (first) AS "a"` and then `, (second) AS "b"`, so the
		// text is a complete statement after every pass.
		select += (select.empty() ? "SELECT (" : ", (") + sql + ") AS " + quote_identifier(field_text(name));
	}
	return nb::str(select.c_str(), select.size());
}

} // namespace

nb::object independent_aggregate_split(nb::handle query) {
	return split_independent_scalar_aggregates(query);
}

// Runs the same shape check, keeping only its verdict; None tells the caller that no stitched
// statement applies.
nb::object independent_aggregate_statement(nb::handle query) {
	if (split_independent_scalar_aggregates(query).is_none()) {
		return nb::none();
	}
	return stitched_statement(query);
}

void bind_independent_aggregate_split(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::class_<IndependentAggregateResult>(m, "_IndependentAggregateResult",
	                                       nb::type_slots(gc_slots<IndependentAggregateResult>()))
	    .def(
	        "__init__",
	        [](IndependentAggregateResult *self, nb::object query) { new (self) IndependentAggregateResult{query}; },
	        "query"_a.none())
	    .def_rw("query", &IndependentAggregateResult::query, nb::arg("value").none())
	    .def("to_dict", &result_to_dict)
	    .def("to_df",
		     [](IndependentAggregateResult &self) { return module_attr("pandas", "DataFrame")(result_to_dict(self)); });
	m.def("split_independent_scalar_aggregates", &split_independent_scalar_aggregates, "query"_a.none());
	m.def("_unwrap", &unwrap_alias, "projection"_a.none());
	m.def("_is_scalar_aggregate", &is_scalar_aggregate, "projection"_a.none());
	m.def("_reads_embedded_query", &reads_embedded_query, "projection"_a.none());
	m.def("_filters_read_only_one_embedded_query", &filters_read_only_one_embedded_query, "query"_a.none());
	m.def(
	    "_collect_outer_sources",
	    [](nb::handle node, nb::handle out, int depth) {
		    // Gathered in a C++ set first, then copied into the caller's `out`, which only needs
		    // an `add` method.
		    Sources found;
		    collect_outer_sources(node, found, depth);
		    for (const Source &s : found) {
			    // Identities go back to ints so they compare equal to Python's id(): ("query",
			    // "4096") is added as ("query", 4096). Unknown entries keep their text.
			    bool by_identity = s.first != "unknown";
			    nb::object key =
			        by_identity ? nb::object(nb::int_(nb::str(s.second.c_str()))) : nb::str(s.second.c_str());
			    out.attr("add")(nb::make_tuple(s.first.c_str(), key));
		    }
	    },
	    "node"_a.none(), "out"_a.none(), "depth"_a = 0);
}

} // namespace kelvo
