// vesk_graph_fingerprint(a [, b [, c]]): the row print (graph/fingerprint.hpp) of a relation a
// graph call gathers, "<rows>:<sum>", which the compiler's statement hands vesk_graph_cached as the
// version of what it reads. NULL when a column is of a type no print reads (nested ones), so that
// statement neither reuses nor keeps a graph. An ungrouped aggregate: every row goes to the first
// state. Reading the vectors here, not through hash(), is what makes a kept graph's check cheap.
#include "vesk/ext/extension.hpp"
#include "vesk/ext/graph_values.hpp"
#include "vesk/graph/fingerprint.hpp"

#include <new>
#include <vector>

namespace vesk {

namespace {

using graph::RowPrint;

RowPrint &print_of(duckdb_aggregate_state s) {
	return *reinterpret_cast<RowPrint *>(s);
}

idx_t state_size(duckdb_function_info) {
	return sizeof(RowPrint);
}

void init(duckdb_function_info, duckdb_aggregate_state s) {
	new (s) RowPrint();
}

void update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) {
	const idx_t rows = duckdb_data_chunk_get_size(input);
	RowPrint &print = print_of(states[0]);
	if (rows == 0 || print.unreadable) {
		return;
	}
	const uint64_t key = state_of(duckdb_aggregate_function_get_extra_info(info)).graph_cache().print_key();
	const idx_t columns = duckdb_data_chunk_get_column_count(input);
	thread_local std::vector<uint64_t> hashes;
	hashes.assign(rows, key);
	for (idx_t c = 0; c < columns; ++c) {
		if (!print_fold(ValueVector(duckdb_data_chunk_get_vector(input, c)), 0, rows, hashes.data())) {
			print.unreadable = true;
			return;
		}
	}
	for (const uint64_t h : hashes) {
		print.add(h);
	}
}

void combine(duckdb_function_info, duckdb_aggregate_state *source, duckdb_aggregate_state *target, idx_t count) {
	for (idx_t i = 0; i < count; ++i) {
		print_of(target[i]).merge(print_of(source[i]));
	}
}

void finalize(duckdb_function_info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count, idx_t offset) {
	for (idx_t i = 0; i < count; ++i) {
		const RowPrint &print = print_of(source[i]);
		if (print.unreadable) {
			duckdb_vector_ensure_validity_writable(result);
			duckdb_validity_set_row_invalid(duckdb_vector_get_validity(result), offset + i);
			continue;
		}
		const std::string text = print.text();
		duckdb_vector_assign_string_element_len(result, offset + i, text.data(), text.size());
	}
}

} // namespace

bool register_graph_fingerprint(duckdb_connection con, const DatabaseStatePtr &state) {
	auto set = duckdb_create_aggregate_function_set("vesk_graph_fingerprint");
	duckdb_logical_type any = duckdb_create_logical_type(DUCKDB_TYPE_ANY);
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	bool ok = true;
	for (int columns = 1; columns <= 3; ++columns) {
		auto f = duckdb_create_aggregate_function();
		duckdb_aggregate_function_set_name(f, "vesk_graph_fingerprint");
		for (int c = 0; c < columns; ++c) {
			duckdb_aggregate_function_add_parameter(f, any);
		}
		duckdb_aggregate_function_set_return_type(f, varchar);
		duckdb_aggregate_function_set_functions(f, state_size, init, update, combine, finalize);
		// A NULL is a value of the row, not a row to skip.
		duckdb_aggregate_function_set_special_handling(f);
		duckdb_aggregate_function_set_extra_info(f, new_state_handle(state), delete_state_handle);
		ok = ok && duckdb_add_aggregate_function_to_set(set, f) == DuckDBSuccess;
		duckdb_destroy_aggregate_function(&f);
	}
	ok = ok && duckdb_register_aggregate_function_set(con, set) == DuckDBSuccess;
	duckdb_destroy_aggregate_function_set(&set);
	duckdb_destroy_logical_type(&any);
	duckdb_destroy_logical_type(&varchar);
	return ok;
}

} // namespace vesk
