/*
 * Builds and registers DuckDB functions for the rest of the extension and starts it when DuckDB
 * loads it. The entry point creates one DatabaseState and passes it to the registrations that need
 * it; make_state_scalar puts a heap-allocated handle to it into a function's extra info, and
 * callbacks get back to the state with state_of. The helpers use up what they are given: logical
 * types are destroyed once added to a function, and functions once registered, whether or not that
 * succeeded.
 */
#include "vesk/ext/extension.hpp"

namespace vesk {

// Each call makes a separate shared_ptr on the heap, so each function can free its own without
// regard to the others.
DatabaseStatePtr *new_state_handle(const DatabaseStatePtr &state) {
	return new DatabaseStatePtr(state);
}

void delete_state_handle(void *handle) {
	delete static_cast<DatabaseStatePtr *>(handle);
}

// Expects a pointer made by new_state_handle. The reference is good only while some handle keeps
// the state alive.
DatabaseState &state_of(void *handle) {
	return **static_cast<DatabaseStatePtr *>(handle);
}

// Takes over the parameter and result types, so the caller must not use or destroy them
// afterwards. The returned function still has to go to register_scalar or register_scalar_set,
// which destroy it.
duckdb_scalar_function make_state_scalar(const char *name, std::vector<duckdb_logical_type> parameters,
                                         duckdb_logical_type result, duckdb_scalar_function_t run,
                                         const DatabaseStatePtr &state, duckdb_scalar_function_bind_t bind) {
	auto function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, name);
	for (auto &p : parameters) {
		duckdb_scalar_function_add_parameter(function, p);
		duckdb_destroy_logical_type(&p);
	}
	duckdb_scalar_function_set_return_type(function, result);
	duckdb_destroy_logical_type(&result);
	// Keeps DuckDB from folding or reusing calls, whose results depend on state that changes
	// between them.
	duckdb_scalar_function_set_volatile(function);
	// NULL arguments are passed to the callback instead of making the result NULL right away, so
	// each callback has to check for them.
	duckdb_scalar_function_set_special_handling(function);
	duckdb_scalar_function_set_function(function, run);
	if (bind) {
		duckdb_scalar_function_set_bind(function, bind);
	}
	duckdb_scalar_function_set_extra_info(function, new_state_handle(state), delete_state_handle);
	return function;
}

// Returns 0 when the thread count is not known: without a context, without the option, or when its
// value is not positive. Callers have to treat 0 as no answer, not as a count.
int64_t configured_threads(duckdb_client_context context) {
	if (!context) {
		return 0;
	}
	duckdb_config_option_scope scope;
	duckdb_value threads = duckdb_client_context_get_config_option(context, "threads", &scope);
	if (!threads) {
		return 0;
	}
	const int64_t count = duckdb_get_int64(threads);
	duckdb_destroy_value(&threads);
	return count > 0 ? count : 0;
}

bool register_scalar(duckdb_connection con, duckdb_scalar_function function) {
	auto rc = duckdb_register_scalar_function(con, function);
	duckdb_destroy_scalar_function(&function);
	return rc == DuckDBSuccess;
}

bool register_scalar_set(duckdb_connection con, const char *name, std::vector<duckdb_scalar_function> overloads) {
	auto set = duckdb_create_scalar_function_set(name);
	bool ok = true;
	for (auto &f : overloads) {
		// After a failure the remaining overloads are no longer added, but the loop goes on so
		// that each of them is still destroyed.
		ok = ok && duckdb_add_scalar_function_to_set(set, f) == DuckDBSuccess;
		duckdb_destroy_scalar_function(&f);
	}
	ok = ok && duckdb_register_scalar_function_set(con, set) == DuckDBSuccess;
	duckdb_destroy_scalar_function_set(&set);
	return ok;
}

// The parameter types are destroyed here although decl is const, so a declaration can be
// registered only once.
bool register_table_function(duckdb_connection con, const TableFunctionDecl &decl) {
	auto function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, decl.name);
	for (auto p : decl.parameters) {
		duckdb_table_function_add_parameter(function, p);
		duckdb_destroy_logical_type(&p);
	}
	// From here the function carries the extra info together with its deleter, and the caller must
	// not free it.
	duckdb_table_function_set_extra_info(function, decl.extra_info, decl.delete_extra_info);
	duckdb_table_function_set_bind(function, decl.bind);
	duckdb_table_function_set_init(function, decl.init);
	duckdb_table_function_set_function(function, decl.run);
	auto rc = duckdb_register_table_function(con, function);
	duckdb_destroy_table_function(&function);
	return rc == DuckDBSuccess;
}

} // namespace vesk

// The state lives as long as the last callback of this database that holds a handle to it.
DUCKDB_EXTENSION_ENTRYPOINT(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access) {
	auto state = std::make_shared<vesk::DatabaseState>();
	// The chain stops at the first group that returns false, and the load then fails. The datalog
	// and edge groups set the error text themselves before returning false.
	return vesk::register_settings(con, info, access) && vesk::register_query_tables(con, info, access, state) &&
	       vesk::register_catalog_functions(con, info, access, state) &&
	       vesk::register_datalog_functions(con, info, access, state) &&
	       vesk::register_problem_functions(con, info, access, state) &&
	       vesk::register_fivm_functions(con, info, access, state) &&
	       vesk::register_value_functions(con, info, access) &&
	       vesk::register_edge_functions(con, info, access, state) && vesk::register_rpq_walk(con, info, access) &&
	       vesk::register_graph_functions(con, info, access, state) && vesk::register_gnn_infer(con, info, access) &&
	       vesk::register_quantile_regress(con, info, access);
}
