// kelvo_duckdb.union_query: the set operation's running half, over its first member's model.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/held_context.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/rewrite/rewrites.hpp"
#include "kelvo/compile/sync/catalog_sync.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/database/load/instants.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/execution/pipeline/model_hooks.hpp"
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/execution/run/binders.hpp"
#include "kelvo/execution/run/postprocess.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/registration_rows.hpp"

#include <set>
#include <string>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.union_query";

// Taking nb::args lets a call with any number of positional arguments reach this ValueError
// instead of failing on a signature mismatch.
[[noreturn]] void refuse_select(nb::handle, nb::args) {
	raise_error(PyExc_ValueError,
	            "UnionQuery.select(...) (calling .select() directly on a union()/concat()/intersect()/except_() "
	            "result) is not supported -- it's silently ignored by the compiler, not applied. Index into the union "
	            "instead and select that: where(...).select(u[0].alias('col'), ...) or model.select(u[0].alias('col'), "
	            "...), which already works for subsetting, reordering, and computing over the combined result.");
}

nb::object to_sql(nb::handle self) {
	// The connection's statement lock is held until the SQL text is built. pivot reaches this lock
	// too, through positional_table_sql.
	HeldContext statements(connection_lock(model_of(self)));
	return compile_query(self, false);
}

// The set operation's rows as the table its column references read: named by its alias, with the
// columns col_0, col_1, ... whatever names its own SQL gives them.
std::string positional_table_sql(nb::handle self) {
	// The first member alone decides the width. With two projected columns the text becomes SELECT
	// * FROM (...) AS "set_rows"("col_0", "col_1"), so columns are matched by position and never
	// by name.
	nb::object first = nb::list(self.attr("queries"))[0];
	std::size_t width = nb::len(module_attr("kelvo_duckdb.compiler.utils", "get_projection_columns")(first));
	std::string columns;
	for (std::size_t i = 0; i < width; ++i) {
		columns += (i ? ", " : "") + quote_identifier("col_" + std::to_string(i));
	}
	return "SELECT * FROM (" + text_of(to_sql(self)) + ") AS " + quote_identifier("set_rows") + "(" + columns + ")";
}

// Builds a new query over the same model and runs nothing itself. The three indexes go through the
// union's own indexing, so what the pivot receives are column references of the union.
nb::object pivot(nb::handle self, nb::handle index_idx, nb::handle columns_idx, nb::handle values_idx,
                 nb::handle column_values, nb::handle agg_func) {
	nb::object query = new_query(model_of(self));
	query =
	    query.attr("pivot")("index"_a = self[index_idx], "columns"_a = self[columns_idx], "values"_a = self[values_idx],
		                    "column_values"_a = column_values, "agg_func"_a = agg_func);
	nb::dict ctes;
	// The key has to be the union's alias, because the column references passed to the pivot read
	// from a table of that name. The SQL is compiled here, so the returned query carries fixed
	// text.
	ctes[self.attr("alias")] = nb::str(positional_table_sql(self).c_str());
	nb::setattr(query, "_graph_ctes", ctes);
	return query;
}

// Expects the caller to hold the connection lock, as to_df does. Requirements are checked before
// anything is compiled or executed, so a failed check that raises leaves the set operation unread.
nb::object to_df_locked(nb::handle self, nb::handle params) {
	model_hooks().check_requirements(model_of(self));
	nb::object sql = compile_query(self, false);
	nb::object model = model_of(self);
	nb::object con = model.attr("con");
	if (!params.is_none()) {
		return drop_internal_columns(frame_of_result(con, con.attr("execute")(sql, params_in_utc(params))));
	}
	if (!needs_python_postprocess(self)) {
		return drop_internal_columns(frame_of_result(con, con.attr("execute")(sql)));
	}
	// Ranks are finished on the fetched frame, as a single query's are: no rows through JSON text.
	return post_process_frame(self, frame_of_result(con, con.attr("execute")(sql)));
}

nb::object to_df(nb::handle self, nb::handle params) {
	HeldContext statements(connection_lock(model_of(self)));
	// Called through the attribute, so a replacement set on the class or instance is honoured. The
	// lock spans the requirement check, the compilation and the fetch.
	return self.attr("_to_df_locked")(params);
}

// Declares the set operation as a concept whose properties are its column names, or returns one
// already declared under a matching alias. It may change the union's alias on the way.
nb::object to_concept(nb::handle self) {
	nb::object model = model_of(self);
	nb::object concepts = state_attr(model, &Model::concepts, "_concepts");
	nb::object alias = self.attr("alias");
	if (contains(concepts, alias)) {
		return concepts[alias];
	}
	// The names the set operation's own SQL gives its columns, so a query carrying that SQL as a
	// table finds every property.
	nb::object first = nb::list(self.attr("queries"))[0];
	nb::list names = nb::list(module_attr("kelvo_duckdb.compiler.utils", "get_projection_columns")(first));
	std::set<std::string> seen;
	for (nb::handle n : names) {
		// Names must be distinct because each becomes a property: for "id", "id" the second insert
		// reports false and the call raises before the alias is touched or a concept declared.
		if (!seen.insert(text_of(n)).second) {
			raise_error(PyExc_ValueError, "to_concept() needs distinct column names, but the set operation's columns "
			                              "repeat \"" +
			                                  text_of(n) +
			                                  "\" -- give each selected column its own name with .alias(...).");
		}
	}
	nb::object stable = stable_cte_alias(model, self, nb::str("to_concept"));
	if (!stable.is_none() && !stable.equal(alias)) {
		if (!contains(concepts, stable)) {
			// The union takes the stable alias before the declaration, so both go by one name and
			// a repeated call finds the concept in the lookup above.
			nb::setattr(self, "alias", stable);
			alias = stable;
		} else {
			nb::object existing = concepts[stable];
			bool cte_backed = truthy(attr_or(existing, "_is_cte_backed", nb::bool_(false)));
			nb::list have = nb::list(existing.attr("properties").attr("keys")());
			have.sort();
			nb::list want = nb::list(names);
			want.sort();
			// An existing concept is reused only if it is backed by a CTE and has the same
			// property names, in whatever order. Otherwise the union keeps its own alias and a
			// separate concept is declared under that.
			if (cte_backed && have.equal(want)) {
				nb::setattr(self, "alias", stable);
				return existing;
			}
		}
	}
	return declare_cte_concept(model, alias, items_of(names));
}

} // namespace

void bind_union_run(nb::module_ &) {
	// UnionQuery must already be registered with nanobind, since the methods are attached to its
	// existing type object; is_method makes them receive the instance as self.
	nb::handle cls = nb::type<UnionQuery>();
	auto def = [&](const char *name, auto &&fn, auto... extra) {
		nb::setattr(cls, name,
		            nb::cpp_function(std::forward<decltype(fn)>(fn), nb::is_method(), nb::name(name), extra...));
	};
	def("select", &refuse_select);
	def("pivot", &pivot, "index_idx"_a.none(), "columns_idx"_a.none(), "values_idx"_a.none(), "column_values"_a.none(),
	    "agg_func"_a.none() = "sum");
	def("to_df", &to_df, "params"_a.none() = nb::none());
	def("_to_df_locked", &to_df_locked, "params"_a.none() = nb::none());
	// Goes through the instance's to_df, which takes the lock and drops internal columns, then
	// turns that frame into records.
	def(
	    "to_dict", [](nb::handle self, nb::handle params) { return records_of(self.attr("to_df")(params)); },
	    "params"_a.none() = nb::none());
	def("to_sql", &to_sql);
	def("to_concept", &to_concept);
	nb::module_ m = submodule(kModule);
	nb::module_ query = submodule("kelvo_duckdb.query");
	// These are the same class objects as in kelvo_duckdb.query, which must hold both names before
	// this binder runs.
	m.attr("UnionQuery") = query.attr("UnionQuery");
	m.attr("UnionColumnReference") = query.attr("UnionColumnReference");
}

} // namespace kelvo
