// vesk_compile_problem(problem_text): the SELECT that grounds a problem text against the current
// catalog. The library runs it in its own statement and solves the numbers; the engine keeps no
// connection, so it cannot run it itself.
#include "vesk/common/error.hpp"
#include "vesk/ext/extension.hpp"
#include "vesk/problem/ground.hpp"

#include <exception>
#include <string>

namespace vesk {

namespace {

void run_compile_problem(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto &state = state_of(duckdb_scalar_function_get_extra_info(info));
		auto texts = duckdb_data_chunk_get_vector(input, 0);
		auto *validity = duckdb_vector_get_validity(texts);
		auto *data = static_cast<duckdb_string_t *>(duckdb_vector_get_data(texts));
		auto rows = duckdb_data_chunk_get_size(input);
		auto snapshot = state.catalog_snapshot();
		for (idx_t i = 0; i < rows; ++i) {
			if (validity && !duckdb_validity_row_is_valid(validity, i)) {
				throw EngineError("vesk: vesk_compile_problem: the problem text is NULL");
			}
			std::string text(duckdb_string_t_data(&data[i]), duckdb_string_t_length(data[i]));
			auto sql = problem::compile_problem(text, snapshot->catalog);
			duckdb_vector_assign_string_element_len(output, i, sql.data(), sql.size());
		}
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

} // namespace

bool register_problem_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                                const DatabaseStatePtr &state) {
	auto varchar = [] { return duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR); };
	// Volatile (as every state scalar is): the catalog may change between two calls with the same text.
	bool ok = register_scalar(
	    con, make_state_scalar("vesk_compile_problem", {varchar()}, varchar(), run_compile_problem, state));
	if (!ok) {
		access->set_error(info, "vesk: could not register vesk_compile_problem");
	}
	return ok;
}

} // namespace vesk
