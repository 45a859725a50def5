// The running half of kelvo_duckdb.query: to_df and to_sql, each the cascade a query's shape calls
// for and then the query pipeline; records and printing, the set-operation filters, the GROUP BY
// hints, and the builders that reach other subsystems (pivot, define, require).
#include "kelvo/execution/run/query_run.hpp"
#include "kelvo/database/load/instants.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/held_context.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/subclass.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/compiler/canonical_key.hpp"
#include "kelvo/compile/sync/catalog_sync.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/execution/recommend/report.hpp"
#include "kelvo/execution/run/binders.hpp"
#include "kelvo/execution/run/postprocess.hpp"
#include "kelvo/execution/split/splits.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/rules/datalog/magic.hpp"
#include "kelvo/rules/datalog/registration.hpp"
#include "kelvo/rules/datalog/semiring.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.query";
constexpr const char *kDistinctLimitSplit = "kelvo_duckdb.query_topk_distinct_limit_split";
constexpr const char *kGroupByPhrase = "must appear in the GROUP BY clause";

// Requirement names number their query from here, once per query: an address is reused after
// collection, so two queries alive at different times could otherwise share names.
std::atomic<std::int64_t> requirement_serial{0};

nb::object json_loads(nb::handle text) {
	return module_attr("json", "loads")(text);
}

nb::object data_frame(nb::handle rows) {
	return module_attr("pandas", "DataFrame")(rows);
}

std::string class_name(nb::handle h) {
	return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(h.ptr()))).attr("__name__"));
}

// The walks below read children through the generic lookup only, and never below a concept or a
// variable: their attributes are the model's members, which may be named like any child.
bool is_leaf_variable(nb::handle node) {
	ExprKind k = kind_of(node);
	return k == ExprKind::Concept || k == ExprKind::ConceptReference;
}

nb::object child(nb::handle node, const char *name) {
	return generic_attr_opt(node, name);
}

bool is_sequence(nb::handle h) {
	return nb::isinstance<nb::list>(h) || nb::isinstance<nb::tuple>(h);
}

using Seen = std::unordered_set<PyObject *>;

// Whether `found` holds for a child reachable through left, right, expr, exprs, arg or args
// (lists in args looked into, tuples not). With the visited set the answer does not depend on
// the order the children are tried in.
template <class Found>
bool any_child(nb::handle node, Found &&found) {
	for (const char *name : {"left", "right", "expr", "arg"}) {
		nb::object c = child(node, name);
		if (c.is_valid() && found(c)) {
			return true;
		}
	}
	nb::object exprs = child(node, "exprs");
	if (exprs.is_valid() && is_sequence(exprs)) {
		for (nb::handle e : exprs) {
			if (found(e)) {
				return true;
			}
		}
	}
	nb::object args = child(node, "args");
	if (args.is_valid() && is_sequence(args)) {
		for (nb::handle a : args) {
			if (nb::isinstance<nb::list>(a)) {
				for (nb::handle item : a) {
					if (found(item)) {
						return true;
					}
				}
			} else if (found(a)) {
				return true;
			}
		}
	}
	return false;
}

// `_contains_aggregate` of the set-operation answer.
bool contains_aggregate(nb::handle node, Seen &seen) {
	if (!node.ptr() || node.is_none()) {
		return false;
	}
	if (is_aggregate_or_window_shaped(node)) {
		return true;
	}
	if (is_leaf_variable(node) || !seen.insert(node.ptr()).second) {
		return false;
	}
	WalkGuard guard("_contains_aggregate");
	return any_child(node, [&](nb::handle c) { return contains_aggregate(c, seen); });
}

constexpr int kAggregateDepth = 12;

// The shallowest depth each node was walked at: a node met again no deeper is not walked again.
using Depths = std::unordered_map<PyObject *, int>;

bool plain_leaf(nb::handle v) {
	return nb::isinstance<nb::str>(v) || nb::isinstance<nb::bytes>(v) || PyLong_Check(v.ptr()) ||
	       PyFloat_Check(v.ptr());
}

void collect_aggregates(nb::handle node, nb::handle found, int depth, Depths &depths) {
	if (!node.ptr() || node.is_none() || depth > kAggregateDepth || is_leaf_variable(node)) {
		return;
	}
	auto [at, fresh] = depths.try_emplace(node.ptr(), depth);
	if (!fresh) {
		if (at->second <= depth) {
			return;
		}
		at->second = depth;
	}
	if (kind_of(node) == ExprKind::Aggregate) {
		found.attr("add")(node);
	}
	for (const char *name : {"left", "right", "arg", "expr", "value", "_expr"}) {
		nb::object c = child(node, name);
		if (c.is_valid() && !c.is_none() && !plain_leaf(c)) {
			collect_aggregates(c, found, depth + 1, depths);
		}
	}
}

nb::object ordered_var_set_class() {
	return submodule(kModule).attr("_OrderedVarSetLike");
}

nb::object window_form_hint(nb::handle query) {
	nb::object projections = generic_attr_opt(query, "projections");
	if (!projections.is_valid() || projections.is_none()) {
		return nb::none();
	}
	for (nb::handle projection : projections) {
		nb::object found = ordered_var_set_class()();
		Depths depths;
		collect_aggregates(projection, found, 0, depths);
		for (nb::handle agg : found) {
			if (kind_of(agg) != ExprKind::Aggregate) {
				continue;
			}
			auto &a = nb::cast<AggregateExpression &>(agg);
			if (nb::len(a.per) == 0) {
				continue;
			}
			std::string f = a.func.is_none() ? "" : nb::cast<std::string>(str_of(a.func).attr("lower")());
			if (f == "min" || f == "count" || f == "sum" || f == "avg" || f == "max") {
				return nb::str((f + "_over").c_str());
			}
		}
	}
	return nb::none();
}

// The column DuckDB names in its GROUP BY refusal: `column "x" must appear ...`.
std::optional<std::string> refused_column(const std::string &message) {
	const std::string lead = "column \"";
	auto at = message.find(lead);
	if (at == std::string::npos) {
		return std::nullopt;
	}
	auto end = message.find('"', at + lead.size());
	if (end == std::string::npos) {
		return std::nullopt;
	}
	return message.substr(at + lead.size(), end - at - lead.size());
}

// DuckDB's remedies (group by it, or ANY_VALUE) change what the query means, and so would a window
// form, which keeps a row per joined row: the hint says what the language offers instead.
nb::object augment_group_by_error(nb::handle query, nb::handle exc) {
	std::string message = text_of(exc);
	if (message.find(kGroupByPhrase) == std::string::npos) {
		return nb::borrow(exc);
	}
	auto column = refused_column(message);
	const std::string named = column ? "\"" + *column + "\"" : std::string("a selected column");
	std::string text = message + "\n\n" +
	                   "Both of those suggestions come from SQL, and neither is what this query means. In a query "
	                   "that aggregates, each selected column either groups the result or is aggregated, and " +
	                   named +
	                   " does neither here. Make it group the result (name it among rollup(...)'s dimensions, or "
	                   "in the .per(...) of the aggregates beside it), or aggregate it (count(...), min(...), "
	                   "string_join(...)).";
	nb::object rebuilt;
	try {
		rebuilt = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())))(nb::str(text.c_str()));
	} catch (nb::python_error &) {
		// A class that cannot be built from one text: the caught exception stands as it is.
		return nb::borrow(exc);
	}
	return rebuilt;
}

// Raises what `_augment_group_by_error` makes of the caught failure, its cause cleared and the
// caught one's context suppressed.
[[noreturn]] void raise_augmented(nb::handle query, nb::python_error &caught) {
	nb::object exc = augment_group_by_error(query, caught.value());
	nb::setattr(exc, "__cause__", nb::none());
	nb::setattr(exc, "__suppress_context__", nb::bool_(true));
	PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
	throw nb::python_error();
}

nb::object con_of(nb::handle model) {
	return model.attr("con");
}

nb::object split_topk_distinct_limit(nb::handle query) {
	return module_attr(kDistinctLimitSplit, "split_topk_distinct_limit_query")(query);
}

nb::object build_union_filter_recombination(nb::handle query) {
	nb::list filters = nb::list(query.attr("filters"));
	Py_ssize_t position = -1;
	nb::object set_operation;
	for (Py_ssize_t i = 0; i < (Py_ssize_t)nb::len(filters); ++i) {
		if (class_name(filters[i]) == "UnionQuery") {
			position = i;
			set_operation = filters[i];
			break;
		}
	}
	if (position < 0) {
		return nb::none();
	}
	nb::object clone = module_attr("kelvo_duckdb.compiler.ast_clone", "clone_query");
	nb::list copies;
	for (nb::handle member : set_operation.attr("queries")) {
		nb::object member_filters = generic_attr_opt(member, "filters");
		if (!member_filters.is_valid()) {
			raise_error(
			    PyExc_NotImplementedError,
			    "where(...) with a set operation (union()/intersect()/except_()) as a filter, where one of that "
			    "set operation's OWN members is itself another set operation (e.g. where(union(qA, except_(qB, "
			    "qC)))), is not supported yet -- flatten the nested set operation into its own top-level query "
			    "first.");
		}
		nb::object copy = clone(query);
		nb::object copy_filters = copy.attr("filters");
		copy_filters.attr("pop")(position);
		copy_filters.attr("extend")(member_filters);
		copies.append(copy);
	}
	return module_attr(kModule, "UnionQuery")(copies, "set_op"_a = set_operation.attr("set_op"));
}

// The columns a count or sum over a set operation reads: its leading arguments, then its argument.
nb::object primitive_columns(nb::handle query) {
	nb::list projections = nb::list(query.attr("projections"));
	if (nb::len(projections) != 1) {
		return nb::object();
	}
	nb::handle p = projections[0];
	if (class_name(p) != "AggregateExpression") {
		return nb::object();
	}
	auto &agg = nb::cast<AggregateExpression &>(p);
	std::string func = agg.func.is_none() ? "" : nb::cast<std::string>(str_of(agg.func).attr("lower")());
	if (func != "count" && func != "sum") {
		return nb::object();
	}
	nb::list columns;
	nb::object over = generic_attr_opt(p, "_over");
	if (over.is_valid() && !over.is_none()) {
		for (nb::handle o : over) {
			columns.append(o);
		}
	}
	if (!agg.arg.is_none()) {
		columns.append(agg.arg);
	}
	if (nb::len(columns) == 0) {
		return nb::object();
	}
	for (nb::handle c : columns) {
		if (class_name(c) != "PrimitiveReference") {
			return nb::object();
		}
	}
	return columns;
}

std::string var_name_sql(nb::handle primitive) {
	return quote_identifier(nb::cast<std::string>(str_of(primitive.attr("var_name"))));
}

// The fan-out's statement under the one count or sum the query projects, so that to_df() runs
// what to_sql() shows; None where the query projects primitive columns only (the fan-out's own
// statement answers it).
nb::object union_filter_statement(nb::handle self, nb::handle uq) {
	nb::object columns = primitive_columns(self);
	if (!columns.is_valid()) {
		Seen seen;
		for (nb::handle projection : self.attr("projections")) {
			if (contains_aggregate(projection, seen)) {
				raise_error(
				    PyExc_NotImplementedError,
				    "union()/intersect()/except_() as a .where() filter combined with an aggregate projection "
				    "is only supported for a single count()/sum() over a raw primitive column (optionally with "
				    ".per()) -- per-branch aggregates of any other shape cannot be soundly recombined across a "
				    "set operation. Select raw primitive columns instead, or aggregate after materializing each "
				    "branch separately.");
			}
		}
		return nb::none();
	}
	for (nb::handle copy : uq.attr("queries")) {
		nb::setattr(copy, "projections", columns);
	}
	std::string inner = nb::cast<std::string>(uq.attr("to_sql")());
	auto &agg = nb::cast<AggregateExpression &>(nb::list(self.attr("projections"))[0]);
	std::string func = nb::cast<std::string>(str_of(agg.func).attr("lower")());
	std::string sql;
	if (func == "count") {
		sql = "SELECT count(*) AS count_val FROM (" + inner + ") AS sub";
	} else {
		std::string v = var_name_sql(agg.arg);
		std::string g;
		nb::list cols = nb::borrow<nb::list>(columns);
		for (size_t i = 0; i + 1 < nb::len(cols); ++i) {
			g += (i ? ", " : "") + var_name_sql(cols[i]);
		}
		if (g.empty()) {
			sql = "SELECT sum(" + v + ") AS " + v + " FROM (" + inner + ") AS sub";
		} else {
			sql = "SELECT " + g + ", sum(" + v + ") AS " + v + " FROM (" + inner + ") AS sub GROUP BY " + g;
		}
	}
	return nb::str(sql.c_str(), sql.size());
}

nb::object union_filter_frame(nb::handle self, nb::handle uq, nb::handle params) {
	nb::object text = union_filter_statement(self, uq);
	if (text.is_none()) {
		return uq.attr("to_df")(params);
	}
	nb::object model = model_of(self);
	if (!params.is_none()) {
		nb::object con = con_of(model);
		return frame_of_result(con, con.attr("execute")(text, params_in_utc(params)));
	}
	return data_frame(json_loads(model.attr("exec_sql")(text, "raise_on_error"_a = true)));
}

[[noreturn]] void refuse_missing_params() {
	raise_error(PyExc_ValueError, "Query has parameters, but no 'params' dict was passed to to_df().");
}

// The whole-query splits answer their own shapes by other means, or decline with None; the shape
// test spares a query the look-ups of splits that could not apply to it. The answer of the first
// split that takes the query, or an invalid object. Both frame roads try the same splits, so they
// give the same rows; `params` is None without parameters.
nb::object split_answer(nb::handle self, const QueryShape &shape, nb::handle params) {
	if (shape.set_operation_filter) {
		nb::object fan_out = build_union_filter_recombination(self);
		if (!fan_out.is_none()) {
			return self.attr("_to_df_union_filter_recombination")(fan_out, params);
		}
	}
	// Aggregates per one key over concepts nothing joins are no split's: the statement computes
	// each at its own grain, and its rows are the query's bindings, which a merge of one query per
	// cluster on the shown keys is not (it drops filters that read two clusters and keeps groups
	// that only some clusters have).
	if (shape.top_filter && shape.aggregate_projection) {
		nb::object outer = split_topk_aggregate_query(self);
		if (!outer.is_none()) {
			return params.is_none() ? outer.attr("to_df")() : outer.attr("to_df")(params);
		}
	}
	// The distinct splits' outer queries run as their SQL text where there are parameters: the
	// text orders and cuts the rows itself.
	auto distinct_answer = [&](nb::handle outer) -> nb::object {
		if (params.is_none()) {
			return outer.attr("to_df")();
		}
		return drop_internal_columns(fetch_df(con_of(model_of(self)), outer.attr("to_sql")(), params));
	};
	if (shape.top_filter && shape.distinct_projection) {
		nb::object outer = split_topk_distinct_query(self);
		if (!outer.is_none()) {
			return distinct_answer(outer);
		}
	}
	// Two or more aggregates side by side, and nothing less: the statement to_sql() shows.
	if (shape.aggregate_items >= 2) {
		nb::object statement = independent_aggregate_statement(self);
		if (!statement.is_none()) {
			settle_before_read(self, model_of(self));
			nb::object given = params.is_none() ? nb::object() : params_in_utc(params);
			return fetch_df(con_of(model_of(self)), statement, given);
		}
	}
	if (shape.distinct_top) {
		nb::object outer = split_topk_distinct_limit(self);
		if (!outer.is_none()) {
			return distinct_answer(outer);
		}
		raise_if_unrewritten_topk_distinct_limit(self);
	}
	return nb::object();
}

nb::object to_df_locked(nb::handle self, nb::handle params) {
	QueryObjects walk = prepare_walk(self);
	if (params.is_none() && walk.has_parameter) {
		refuse_missing_params();
	}
	QueryShape shape = shape_of(self);
	nb::object answer = split_answer(self, shape, params);
	if (answer.is_valid()) {
		return answer;
	}
	settle_before_read(self, model_of(self));
	nb::handle given = params.is_none() ? nb::handle() : params;
	FetchedFrame fetched = query_frame(self, walk, given, &raise_augmented);
	if (!shape.rank_projection && !shape.top_filter && !fetched.internal_columns) {
		return fetched.frame; // nothing to finish
	}
	// Ranks and top-k cuts are finished on the fetched frame: rows decoded one by one cost
	// several times the statement on a large result.
	return post_process_frame(self, fetched.frame, fetched.internal_columns);
}

// The statement lock of the model's connection for a scope: a proxy's, taken directly, or the
// lock a model over a raw connection is given.
class QueryStatements {
public:
	explicit QueryStatements(nb::handle model) : con_(model_con(model)), direct_(con_) {
		if (!statement_lock_of(con_)) {
			own_.emplace(connection_lock(model));
		}
	}

private:
	nb::object con_;
	StatementHold direct_;
	std::optional<HeldContext> own_;
};

// Only the statement lock for the whole call: the database's resync lock is the compile's, which
// the pipeline takes on a miss, and a hit runs SQL that no catalog change reaches.
nb::object to_df(nb::handle self, nb::handle params) {
	QueryStatements statements(model_of(self));
	if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(nb::type<Query>().ptr())) {
		return to_df_locked(self, params);
	}
	return self.attr("_to_df_locked")(params);
}

nb::object to_sql_locked(nb::handle self) {
	QueryShape shape = shape_of(self);
	if (shape.set_operation_filter) {
		nb::object fan_out = build_union_filter_recombination(self);
		if (!fan_out.is_none()) {
			nb::object statement = union_filter_statement(self, fan_out);
			return statement.is_none() ? fan_out.attr("to_sql")() : statement;
		}
	}
	nb::object rewritten = nb::none();
	if (shape.top_filter && shape.aggregate_projection) {
		rewritten = split_topk_aggregate_query(self);
	}
	if (rewritten.is_none() && shape.top_filter && shape.distinct_projection) {
		rewritten = split_topk_distinct_query(self);
	}
	if (rewritten.is_none() && shape.aggregate_items >= 2) {
		nb::object statement = independent_aggregate_statement(self);
		if (!statement.is_none()) {
			return statement;
		}
	}
	if (rewritten.is_none() && shape.distinct_top) {
		rewritten = split_topk_distinct_limit(self);
	}
	if (!rewritten.is_none()) {
		return rewritten.attr("to_sql")();
	}
	if (shape.distinct_top) {
		raise_if_unrewritten_topk_distinct_limit(self);
	}
	return compile_query(self, true);
}

nb::object to_sql(nb::handle self) {
	HeldContext statements(connection_lock(model_of(self)));
	return self.attr("_to_sql_locked")();
}

// The aggregate builders a pivot may name: std.aggregates' one-column aggregates, nothing else of
// the package (a name such as "Model" must never be called with a column).
bool is_aggregate_builder(const std::string &name) {
	static const std::unordered_set<std::string> builders{"approx_count_distinct",
	                                                      "avg",
	                                                      "count",
	                                                      "entropy",
	                                                      "max",
	                                                      "median",
	                                                      "min",
	                                                      "mode",
	                                                      "product",
	                                                      "stddev_pop",
	                                                      "stddev_samp",
	                                                      "string_join",
	                                                      "sum",
	                                                      "var_pop",
	                                                      "var_samp"};
	return builders.count(name) > 0;
}

nb::object pivot(nb::handle self, nb::handle index, nb::handle columns, nb::handle values, nb::handle column_values,
                 nb::handle agg_func) {
	nb::list index_columns;
	if (nb::isinstance<nb::list>(index) || nb::isinstance<nb::tuple>(index)) {
		for (nb::handle i : index) {
			index_columns.append(i);
		}
	} else {
		index_columns.append(index);
	}
	std::string name = text_of(agg_func);
	nb::object builder;
	if (nb::isinstance<nb::str>(agg_func) && is_aggregate_builder(name)) {
		builder = module_attr("kelvo_duckdb.std.aggregates", name.c_str());
	}
	if (!builder.is_valid()) {
		raise_error(PyExc_ValueError, "Unknown aggregate function " + name);
	}
	nb::list items;
	if (nb::isinstance<nb::dict>(column_values)) {
		for (auto [k, v] : nb::borrow<nb::dict>(column_values)) {
			items.append(nb::make_tuple(k, v));
		}
	} else {
		for (nb::handle v : nb::iter(column_values)) {
			items.append(nb::make_tuple(v, str_of(v)));
		}
	}
	nb::list projections = index_columns;
	for (nb::handle item : items) {
		nb::object condition = nb::steal(PyObject_RichCompare(columns.ptr(), nb::object(item[0]).ptr(), Py_EQ));
		if (!condition.is_valid()) {
			throw nb::python_error();
		}
		projections.append(builder(values).attr("where")(condition).attr("alias")(item[1]));
	}
	return self.attr("select")(*nb::tuple(projections));
}

nb::object define(nb::handle self, nb::args consequences, nb::kwargs keywords) {
	refuse_keywords("define", keywords);
	Query &q = nb::cast<Query &>(self);
	if (nb::len(q.filters) == 0) {
		return self.attr("_run_raw_define")(*consequences);
	}
	nb::object rule =
	    module_attr("kelvo_duckdb.compiler.datalog_compiler", "DatalogRule")(nb::tuple(consequences), self);
	refuse_unregistrable_rule(q.model, rule);
	state_attr(q.model, &Model::datalog_rules, "datalog_rules").attr("append")(rule);
	HeldContext rule_only(q.model.attr("rule_only_change")());
	nb::setattr(q.model, "datalog_dirty", nb::bool_(true));
	return q.model;
}

std::int64_t requirement_number(nb::handle self) {
	nb::dict own = nb::borrow<nb::dict>(instance_dict(self));
	if (!own.contains("_requirement_serial")) {
		own["_requirement_serial"] = nb::int_(++requirement_serial);
	}
	return nb::cast<std::int64_t>(own["_requirement_serial"]);
}

nb::object require(nb::handle self, nb::args conditions, nb::handle name) {
	Query &q = nb::cast<Query &>(self);
	nb::list handles;
	std::size_t count = nb::len(conditions);
	for (std::size_t i = 0; i < count; ++i) {
		nb::object condition = conditions[i];
		nb::object requirement_name;
		if (name.is_none()) {
			requirement_name =
			    nb::str(("requirement_" + std::to_string(requirement_number(self)) + "_" + std::to_string(i)).c_str());
		} else if (count > 1) {
			requirement_name = nb::str((text_of(name) + "_" + std::to_string(i)).c_str());
		} else {
			requirement_name = nb::borrow(name);
		}
		nb::object violation = new_query(q.model, q.filters);
		violation.attr("where")(module_attr("kelvo_duckdb.expression", "NegatedExpression")(condition));
		nb::setattr(violation, "_original_condition", condition);
		handles.append(q.model.attr("require")(requirement_name, violation));
	}
	return count == 1 ? nb::object(handles[0]) : nb::object(handles);
}

nb::object recommend_views(nb::handle self) {
	std::string report = recommend(self);
	return nb::str(report.data(), report.size());
}

void method(nb::handle cls, const char *name, nb::object fn) {
	nb::setattr(cls, name, fn);
}

} // namespace

void bind_query_run(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::dict ns;
	ns["__doc__"] = "A list that ignores repeats -- aggregate trees are walked more than once.";
	ns["add"] = subclass_method("add", [](nb::handle self, nb::handle item) {
		for (nb::handle present : self) {
			if (present.is(item)) {
				return;
			}
		}
		if (PyList_Append(self.ptr(), item.ptr()) != 0) {
			throw nb::python_error();
		}
	});
	m.attr("_OrderedVarSetLike") =
	    make_subclass("_OrderedVarSetLike", nb::handle((PyObject *)&PyList_Type), ns, kModule);
	m.def("_connection_lock", &connection_lock, "model"_a.none());
	m.def("_asserted_key_compile_count", &asserted_key_compile_count, "model"_a.none());
	m.def("_build_union_filter_recombination", &build_union_filter_recombination, "query"_a.none());
	m.def("_augment_group_by_error", &augment_group_by_error, "query"_a.none(), "exc"_a.none());
	m.def("_window_form_hint", &window_form_hint, "query"_a.none());
	m.def(
	    "_collect_aggregates",
	    [](nb::handle node, nb::handle found, int depth) {
		    Depths depths;
		    collect_aggregates(node, found, depth, depths);
	    },
	    "node"_a.none(), "found"_a.none(), "depth"_a = 0);

	nb::handle cls = nb::type<Query>();
	auto def = [&](const char *name, auto &&fn, auto... extra) {
		method(cls, name, nb::cpp_function(std::forward<decltype(fn)>(fn), nb::is_method(), nb::name(name), extra...));
	};
	def("to_df", &to_df, "params"_a.none() = nb::none(),
	    "Runs the query and gives its rows as a pandas DataFrame, one column per projection: "
	    "model.select(Person.name).to_df().");
	def("_to_df_locked", &to_df_locked, "params"_a.none() = nb::none());
	def("_to_df_union_filter_recombination", &union_filter_frame, "uq"_a.none(), "params"_a.none());
	def("to_sql", &to_sql, "The SQL the query compiles to, as text: print(model.select(Person.name).to_sql()).");
	def("_to_sql_locked", &to_sql_locked, "Returns the compiled SQL query string.");
	def(
	    "to_dict", [](nb::handle self, nb::handle params) { return records_of(self.attr("to_df")(params)); },
	    "params"_a.none() = nb::none(), "Materializes the query as a list of dictionaries.");
	def(
	    "inspect",
	    [](nb::handle self) {
		    nb::object frame = self.attr("to_df")();
		    py_print(text_of(frame.attr("to_string")("index"_a = false)));
		    return nb::borrow(self);
	    },
	    "Prints the query results as a formatted table to stdout.");
	def("pivot", &pivot, "index"_a.none(), "columns"_a.none(), "values"_a.none(), "column_values"_a.none(),
	    "agg_func"_a.none() = "sum",
	    "Runs the query and pivots its rows, one column per value of columns holding agg_func of values: "
	    "q.pivot(\"region\", \"year\", \"total\").");
	static const std::string define_doc =
	    std::string("Makes the query's bindings derive the given facts (a rule), applied before the next query: "
		            "model.where(p.age >= 18).define(Adult(p)).\n\n") +
	    kRecursionHelp;
	def("define", &define, nb::sig("def define(self, *consequences) -> object"), define_doc.c_str());
	def("require", &require, "conditions"_a, "name"_a.none() = nb::none(),
	    "Declares a requirement that holds for every binding of the query and returns it: model.where(o.total > "
	    "0).require(o.customer.as_bool()).");
	def("recommend_views", &recommend_views,
	    "A report (text) of views that would speed up this query's joins: print(q.recommend_views()).");
}

} // namespace kelvo
