// vesk_add_edge(table, from_col, to_col, from_value, to_value): the loaders' notice that a table
// gained edges. The engine keeps no edges here: a graph over the table is rebuilt from the table
// once its version moved, so differing key spellings in the notices never leave it wrong.
// vesk_debug_edge_count(table) and vesk_debug_edge_version(table) read the notices back.
#include "vesk/ext/extension.hpp"

#include <map>
#include <string>

namespace vesk {

namespace {

// Does not look at validity, so callers check valid_at for the row first.
std::string text_at(duckdb_vector v, idx_t row) {
	auto *data = static_cast<duckdb_string_t *>(duckdb_vector_get_data(v));
	return {duckdb_string_t_data(&data[row]), duckdb_string_t_length(data[row])};
}

bool valid_at(duckdb_vector v, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(v);
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

// Only the table name is used. The other four arguments are merely checked for NULL: a row with a
// NULL in any of the five returns NULL and is not counted.
void run_add_edge(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	DatabaseState &state = state_of(duckdb_scalar_function_get_extra_info(info));
	idx_t rows = duckdb_data_chunk_get_size(input);
	duckdb_vector cols[5];
	for (idx_t c = 0; c < 5; ++c) {
		cols[c] = duckdb_data_chunk_get_vector(input, c);
	}
	auto *out = static_cast<bool *>(duckdb_vector_get_data(output));
	// The output may come without a validity mask, and marking a row NULL needs one.
	duckdb_vector_ensure_validity_writable(output);
	uint64_t *out_validity = duckdb_vector_get_validity(output);
	// Counting per table first keeps the locked part short: 2048 rows for one table become a
	// single note_edges call with 2048.
	std::map<std::string, uint64_t> counts;
	for (idx_t r = 0; r < rows; ++r) {
		bool complete = true;
		for (auto col : cols) {
			complete = complete && valid_at(col, r);
		}
		if (!complete) {
			duckdb_validity_set_row_invalid(out_validity, r);
			continue;
		}
		out[r] = true;
		++counts[text_at(cols[0], r)];
	}
	// A chunk whose rows all held a NULL has nothing to report and does not take the lock.
	if (counts.empty()) {
		return;
	}
	// Once per chunk: worker threads of one statement meet only here.
	std::lock_guard<std::mutex> lock(state.mutex());
	for (auto &[table, n] : counts) {
		state.note_edges(table, n);
	}
}

// One body for both debug functions; the template argument picks at compile time whether the
// version or the edge count is returned.
template <bool Version>
void run_edge_notice(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	DatabaseState &state = state_of(duckdb_scalar_function_get_extra_info(info));
	idx_t rows = duckdb_data_chunk_get_size(input);
	duckdb_vector table = duckdb_data_chunk_get_vector(input, 0);
	auto *out = static_cast<int64_t *>(duckdb_vector_get_data(output));
	// Held across the whole chunk, so its rows all see the same notices.
	std::lock_guard<std::mutex> lock(state.mutex());
	for (idx_t r = 0; r < rows; ++r) {
		// A NULL table name gives the number from a default EdgeNotice, not a NULL result.
		DatabaseState::EdgeNotice n =
		    valid_at(table, r) ? state.edge_notice(text_at(table, r)) : DatabaseState::EdgeNotice{};
		out[r] = static_cast<int64_t>(Version ? n.version : n.edges);
	}
}

bool register_function(duckdb_connection con, const char *name, idx_t params, duckdb_type result,
                       duckdb_scalar_function_t run, const DatabaseStatePtr &state) {
	auto f = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(f, name);
	auto varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	for (idx_t i = 0; i < params; ++i) {
		duckdb_scalar_function_add_parameter(f, varchar);
	}
	duckdb_destroy_logical_type(&varchar);
	auto ret = duckdb_create_logical_type(result);
	duckdb_scalar_function_set_return_type(f, ret);
	duckdb_destroy_logical_type(&ret);
	// Without this DuckDB could evaluate a call with constant arguments once and reuse the result.
	// Edges would then be noted once instead of per row, and the debug functions could return an
	// old number.
	duckdb_scalar_function_set_volatile(f);
	// Lets NULL arguments reach the callbacks, which handle them themselves; run_edge_notice
	// answers them with a number.
	duckdb_scalar_function_set_special_handling(f);
	duckdb_scalar_function_set_function(f, run);
	// The function gets its own handle to the state, which DuckDB frees through
	// delete_state_handle.
	duckdb_scalar_function_set_extra_info(f, new_state_handle(state), delete_state_handle);
	bool ok = duckdb_register_scalar_function(con, f) == DuckDBSuccess;
	// Registration keeps its own copy, so the local function is destroyed whether it worked or
	// not.
	duckdb_destroy_scalar_function(&f);
	return ok;
}

} // namespace

bool register_edge_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                             const DatabaseStatePtr &state) {
	// The two debug functions read what vesk_add_edge notes, through the one state that all three
	// share.
	bool ok = register_function(con, "vesk_add_edge", 5, DUCKDB_TYPE_BOOLEAN, run_add_edge, state) &&
	          register_function(con, "vesk_debug_edge_count", 1, DUCKDB_TYPE_BIGINT, run_edge_notice<false>, state) &&
	          register_function(con, "vesk_debug_edge_version", 1, DUCKDB_TYPE_BIGINT, run_edge_notice<true>, state);
	if (!ok) {
		access->set_error(info, "vesk: could not register the edge functions");
	}
	return ok;
}

} // namespace vesk
