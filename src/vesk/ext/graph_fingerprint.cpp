// vesk_graph_fingerprint(a [, b [, c]]): the row print (graph/fingerprint.hpp) of a relation a
// graph call gathers, "<rows>:<sum>", which the compiler's statement hands vesk_graph_cached as the
// version of what it reads. NULL when a column is of a type no print reads (nested ones), so that
// statement neither reuses nor keeps a graph. An ungrouped aggregate: every row goes to the first
// state. Reading the vectors here, not through hash(), is what makes a kept graph's check cheap.
#include "vesk/ext/extension.hpp"
#include "vesk/ext/list_args.hpp"
#include "vesk/graph/fingerprint.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace vesk {

namespace {

using graph::RowPrint;

// The bytes a value of the type takes in a vector; 0 for a text's, -2 for NULL's own type, -1 for
// a type no print reads.
int value_width(duckdb_vector v) {
	duckdb_logical_type t = duckdb_vector_get_column_type(v);
	duckdb_type id = duckdb_get_type_id(t);
	if (id == DUCKDB_TYPE_DECIMAL) {
		id = duckdb_decimal_internal_type(t);
	} else if (id == DUCKDB_TYPE_ENUM) {
		id = duckdb_enum_internal_type(t);
	}
	duckdb_destroy_logical_type(&t);
	switch (id) {
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_UTINYINT:
		return 1;
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_USMALLINT:
		return 2;
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DATE:
		return 4;
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
	case DUCKDB_TYPE_TIME:
	case DUCKDB_TYPE_TIME_TZ:
	case DUCKDB_TYPE_TIME_NS:
		return 8;
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_UUID:
	case DUCKDB_TYPE_INTERVAL:
		return 16;
	case DUCKDB_TYPE_VARCHAR:
	case DUCKDB_TYPE_BLOB:
	case DUCKDB_TYPE_BIT:
	case DUCKDB_TYPE_BIGNUM:
		return 0;
	case DUCKDB_TYPE_SQLNULL:
		return -2;
	default:
		return -1;
	}
}

template <size_t Width>
void fixed_hashes(const char *data, const uint64_t *validity, idx_t rows, uint64_t key, uint64_t *out) {
	for (idx_t r = 0; r < rows; ++r) {
		out[r] = valid(validity, r) ? graph::fixed_hash<Width>(data + r * Width, key) : graph::null_hash(key);
	}
}

// A short text is its 16 bytes as DuckDB keeps it inline, length first and zero-padded (which its
// own comparisons rely on); a longer one is hashed where it points.
uint64_t text_hash(const duckdb_string_t &s, uint64_t key) {
	const uint32_t length = s.value.inlined.length;
	if (length <= sizeof(s.value.inlined.inlined)) {
		return graph::fixed_hash<sizeof(duckdb_string_t)>(reinterpret_cast<const char *>(&s), key);
	}
	return graph::long_hash(s.value.pointer.ptr, length, key);
}

// Each row's hash of one column; false for a type no print reads.
bool column_hashes(duckdb_vector v, idx_t rows, uint64_t key, uint64_t *out) {
	const int width = value_width(v);
	const auto *data = static_cast<const char *>(duckdb_vector_get_data(v));
	const uint64_t *validity = duckdb_vector_get_validity(v);
	switch (width) {
	case 0: {
		const auto *texts = reinterpret_cast<const duckdb_string_t *>(data);
		for (idx_t r = 0; r < rows; ++r) {
			out[r] = valid(validity, r) ? text_hash(texts[r], key) : graph::null_hash(key);
		}
		return true;
	}
	case 1:
		fixed_hashes<1>(data, validity, rows, key, out);
		return true;
	case 2:
		fixed_hashes<2>(data, validity, rows, key, out);
		return true;
	case 4:
		fixed_hashes<4>(data, validity, rows, key, out);
		return true;
	case 8:
		fixed_hashes<8>(data, validity, rows, key, out);
		return true;
	case 16:
		fixed_hashes<16>(data, validity, rows, key, out);
		return true;
	case -2:
		std::fill(out, out + rows, graph::null_hash(key));
		return true;
	default:
		return false;
	}
}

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
	hashes.resize(rows * columns);
	for (idx_t c = 0; c < columns; ++c) {
		if (!column_hashes(duckdb_data_chunk_get_vector(input, c), rows, key, hashes.data() + c * rows)) {
			print.unreadable = true;
			return;
		}
	}
	uint64_t row[3];
	for (idx_t r = 0; r < rows; ++r) {
		for (idx_t c = 0; c < columns; ++c) {
			row[c] = hashes[c * rows + r];
		}
		print.add(row, columns, key);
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
