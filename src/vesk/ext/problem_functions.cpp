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
	auto function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, "vesk_compile_problem");
	auto varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_scalar_function_add_parameter(function, varchar);
	duckdb_scalar_function_set_return_type(function, varchar);
	duckdb_destroy_logical_type(&varchar);
	// Volatile: the catalog may change between two calls with the same text.
	duckdb_scalar_function_set_volatile(function);
	duckdb_scalar_function_set_special_handling(function);
	duckdb_scalar_function_set_function(function, run_compile_problem);
	duckdb_scalar_function_set_extra_info(function, new_state_handle(state), delete_state_handle);
	bool ok = duckdb_register_scalar_function(con, function) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&function);
	if (!ok) {
		access->set_error(info, "vesk: could not register vesk_compile_problem");
	}
	return ok;
}

} // namespace vesk
