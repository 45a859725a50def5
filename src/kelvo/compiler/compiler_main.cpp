// kelvo_duckdb.compiler.main: the compiler driver. A query's SQL comes from the engine's compile of
// its node text, made on a rewritten copy and recorded in the model's plan cache under the query's
// canonical key; a repeated query costs the key and one look-up.
//
// Replacement points (looked up at call time: the rewrites belong to the queries subsystem and
// tests replace them):
//   kelvo_duckdb.compiler.query_prepasses: inline_nested_queries,
//     rewrite_where_only_per_aggregate_filters_as_semijoin, run_unified_prepasses_post_unify
//   kelvo_duckdb.compiler.primitive_unification: unify_primitives
//   kelvo_duckdb.compiler.sql_postprocess: postprocess_sql
//   kelvo_duckdb.compiler.ast_serializer_query: serialize_query
#include "kelvo/compiler/ast_clone.hpp"
#include "kelvo/compiler/binders.hpp"
#include "kelvo/compiler/canonical_key.hpp"
#include "kelvo/compiler/node_lowering.hpp"
#include "kelvo/compiler/plan_cache.hpp"
#include "kelvo/compiler/tree_helpers.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/recursion.hpp"
#include "kelvo/core/statement_lock.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/expr/nodes.hpp"
#include "kelvo/query/query_objects.hpp"
#include "kelvo/state/model_state.hpp"
#include "kelvo/sync/catalog_sync.hpp"

#include <optional>
#include <regex>
#include <unordered_set>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.compiler.main";
constexpr const char *kPrepasses = "kelvo_duckdb.compiler.query_prepasses";
const char *const kFlags[] = {"is_contradiction", "_graph_ctes", "is_unsolvable"};

bool postprocess_only_alias(nb::handle alias) {
	static const std::regex pattern("^__(sort|group)_key_[0-9]+$");
	if (alias.is_none() || !PyUnicode_Check(alias.ptr())) {
		return false;
	}
	return std::regex_match(field_text(alias), pattern);
}

// Whether an aggregate- or window-shaped node lies under `node`. Presence is read without running
// attribute hooks (a member named `arg` or `left` must not count), and each node is entered once.
class AggregateProbe {
public:
	bool found(nb::handle node) {
		if (node.is_none() || !visited_.insert(node.ptr()).second) {
			return false;
		}
		if (is_aggregate_or_window_shaped(node)) {
			return true;
		}
		WalkGuard guard(" while looking for aggregates");
		for (const char *field : {"expr", "exprs", "arg", "args", "left", "right"}) {
			nb::object value = generic_attr_opt(node, field);
			if (!value.is_valid()) {
				continue;
			}
			std::string_view name(field);
			if (name == "exprs" || name == "args") {
				if (value.is_none()) {
					continue;
				}
				for (const nb::object &item : items_of(value)) {
					if (name == "args" && PyList_Check(item.ptr())) {
						for (const nb::object &inner : items_of(item)) {
							if (found(inner)) {
								return true;
							}
						}
					} else if (!PyTuple_Check(item.ptr()) && found(item)) {
						return true;
					}
				}
			} else if (found(value)) {
				return true;
			}
		}
		return false;
	}

private:
	std::unordered_set<const PyObject *> visited_;
};

bool contains_aggregate_or_window(nb::handle node) {
	return AggregateProbe().found(node);
}

void strip_postprocess_only_columns(nb::handle query) {
	if (UnionQuery *u = as_union_query(query)) {
		for (const nb::object &member : items_of(u->queries)) {
			strip_postprocess_only_columns(member);
		}
		return;
	}
	nb::object projections = query.attr("projections");
	nb::list kept;
	for (const nb::object &p : items_of(projections)) {
		if (kind_of(p) == ExprKind::Aliased) {
			auto &a = nb::cast<AliasedExpression &>(p);
			if (postprocess_only_alias(a.alias_name) && !contains_aggregate_or_window(a.expr)) {
				continue;
			}
		}
		kept.append(p);
	}
	nb::setattr(query, "projections", kept);
}

nb::object one_value(nb::handle con, const char *sql, nb::handle params = nb::handle()) {
	nb::object result = params.is_valid() ? con.attr("execute")(sql, params) : con.attr("execute")(sql);
	nb::object row = result.attr("fetchone")();
	if (row.is_none() || nb::len(row) == 0) {
		return nb::object();
	}
	return row[nb::int_(0)];
}

std::optional<nb::object> asserted_key_compile_count(nb::handle model) {
	std::optional<nb::object> count;
	guard_ordinary(
	    [&] {
		    nb::object value = one_value(model_con(model), "SELECT vesk_asserted_key_compile_count()");
		    if (value.is_valid() && !value.is_none()) {
			    count = nb::int_(value);
		    }
	    },
	    // A connection without the counter, or one that handed back another statement's row,
	    // counts as no value: the compile is then not recorded.
	    [](nb::python_error &) {});
	return count;
}

nb::object model_of(nb::handle query) {
	nb::object queries = generic_attr_opt(query, "queries");
	if (UnionQuery *u = as_union_query(query)) {
		queries = u->queries;
	}
	if (queries.is_valid() && !queries.is_none() && nb::len(queries) > 0) {
		return queries[nb::int_(0)].attr("model");
	}
	return query.attr("model");
}

nb::object plan_cache_of(nb::handle model) {
	nb::object cache = state_get(model, &Model::plan_cache, "_plan_cache");
	if (!cache.is_valid()) {
		cache = new_plan_cache();
		state_set(model, &Model::plan_cache, "_plan_cache", cache);
	}
	return cache;
}

bool schema_clean(nb::handle model) {
	if (truthy(attr_or(model, "_schema_dirty", nb::bool_(true)))) {
		return false;
	}
	nb::object epoch = attr_or(model, "_catalog_synced_epoch", nb::int_(-1));
	return !epoch.is_none() && epoch.equal(nb::int_(current_sync_epoch()));
}

void copy_flags(nb::handle from, nb::handle to) {
	for (const char *flag : kFlags) {
		nb::object value = generic_attr_opt(from, flag);
		if (value.is_valid()) {
			nb::setattr(to, flag, value);
		}
	}
}

nb::object compile_query(nb::handle query, bool for_sql_text) {
	nb::object model = model_of(query);
	nb::object cache = plan_cache_of(model);
	// Held from the names to the record, so no other thread's statement falls between the compile
	// and the reads that belong to it, and the canonical aliases are seen by no one else.
	StatementHold hold(model_con(model));
	canonicalize_traversal_vars(query);
	bool clean = schema_clean(model);
	if (!clean) {
		cache.attr("clear")();
	}
	nb::object serializer = module_attr("kelvo_duckdb.compiler.ast_serializer_query", "serialize_query");
	nb::object key = canonical_plan_cache_key(query, serializer);
	if (for_sql_text) {
		key = nb::make_tuple("for_sql_text", key);
	}
	if (clean) {
		nb::object entry = cache.attr("get")(key);
		if (!entry.is_none() && contains(entry, nb::str("compiled_sql"))) {
			for (const char *flag : kFlags) {
				if (contains(entry, nb::str(flag))) {
					nb::setattr(query, flag, entry[flag]);
				}
			}
			return entry["compiled_sql"];
		}
	}
	std::optional<nb::object> before = asserted_key_compile_count(model);
	nb::object copy = clone_query(query, nb::none());
	module_attr(kPrepasses, "inline_nested_queries")(copy);
	module_attr(kPrepasses, "rewrite_where_only_per_aggregate_filters_as_semijoin")(copy);
	module_attr("kelvo_duckdb.compiler.primitive_unification", "unify_primitives")(copy);
	module_attr(kPrepasses, "run_unified_prepasses_post_unify")(copy);
	if (for_sql_text) {
		strip_postprocess_only_columns(copy);
	}
	model = model_of(copy);
	sync_catalog_to_cpp(model, false);
	nb::object serialized = serializer(copy);
	nb::object con = model_con(model);
	nb::object res_sql = one_value(con, "SELECT vesk_compile_ast(?)", nb::make_tuple(serialized));
	if (!res_sql.is_valid() || !truthy(res_sql)) {
		raise_error(PyExc_ValueError, "the engine's compilation of the query tree failed: it returned no SQL");
	}
	nb::object contradiction = one_value(con, "SELECT vesk_last_compile_was_contradiction()");
	if (contradiction.is_valid() && truthy(contradiction)) {
		nb::setattr(query, "is_contradiction", nb::bool_(true));
	}
	std::optional<nb::object> after = asserted_key_compile_count(model);
	bool rested_on_asserted_key = !before || !after || !before->equal(*after);
	copy_flags(copy, query);
	nb::object compiled_sql = module_attr("kelvo_duckdb.compiler.sql_postprocess", "postprocess_sql")(res_sql);
	if (rested_on_asserted_key) {
		// Such a plan depends on the data while the cache is keyed on the tree; an entry already
		// under the key is exactly such a stale plan.
		cache.attr("pop")(key, nb::none());
		return compiled_sql;
	}
	nb::object entry = cache.attr("setdefault")(key, nb::dict());
	entry["compiled_sql"] = compiled_sql;
	for (const char *flag : kFlags) {
		nb::object value = generic_attr_opt(query, flag);
		if (value.is_valid()) {
			entry[flag] = value;
		}
	}
	// Stored again, so the cache charges what the entry now holds.
	cache[key] = entry;
	return compiled_sql;
}

} // namespace

void bind_compiler_main(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("_POSTPROCESS_ONLY_ALIAS_RE") = nb::module_::import_("re").attr("compile")(R"(^__(sort|group)_key_\d+$)");
	m.def("compile_query", &compile_query, "query"_a.none(), "for_sql_text"_a = false);
	m.def(
	    "_asserted_key_compile_count",
	    [](nb::handle model) -> nb::object {
		    std::optional<nb::object> n = asserted_key_compile_count(model);
		    return n ? *n : nb::none();
	    },
	    "model"_a.none());
	m.def("_strip_postprocess_only_columns", &strip_postprocess_only_columns, "query"_a.none());
	m.def("_contains_aggregate_or_window", &contains_aggregate_or_window, "node"_a.none());
	submodule("kelvo_duckdb.compiler").attr("compile_query") = m.attr("compile_query");
}

} // namespace kelvo
