#pragma once
// Reading the LIST arguments of the engine's scalars over gathered lists (vesk_rpq_walk,
// vesk_graph): a row's list entry, its elements' validity, and the values of a child vector.
#include "vesk/common/capi.hpp"

#include <cstdint>
#include <string_view>

namespace vesk {

inline bool valid(const uint64_t *validity, idx_t row) {
	return !validity || duckdb_validity_row_is_valid(const_cast<uint64_t *>(validity), row);
}

inline std::string_view text_of(const duckdb_string_t *data, idx_t row) {
	auto *s = const_cast<duckdb_string_t *>(data + row);
	return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
}

// A LIST argument: the row's entry, and the values of its child, or of a field of its child.
struct ListArg {
	const duckdb_list_entry *entries;
	const uint64_t *validity;
	const uint64_t *element_validity;
	duckdb_vector child;

	explicit ListArg(duckdb_vector v)
	    : entries(static_cast<const duckdb_list_entry *>(duckdb_vector_get_data(v))),
	      validity(duckdb_vector_get_validity(v)), child(duckdb_list_vector_get_child(v)) {
		element_validity = duckdb_vector_get_validity(child);
	}
	// A NULL list is an empty one: list() of no rows is NULL.
	duckdb_list_entry at(idx_t row) const {
		return valid(validity, row) ? entries[row] : duckdb_list_entry{0, 0};
	}
	bool present(idx_t i) const {
		return valid(element_validity, i);
	}
};

// The values of one vector: a list's child, or a field of a list's struct child.
struct Values {
	const void *data;
	const uint64_t *validity;

	explicit Values(duckdb_vector v) : data(duckdb_vector_get_data(v)), validity(duckdb_vector_get_validity(v)) {
	}
	bool present(idx_t i) const {
		return valid(validity, i);
	}
	template <class T>
	T get(idx_t i) const {
		return static_cast<const T *>(data)[i];
	}
	int64_t bigint(idx_t i) const {
		return get<int64_t>(i);
	}
	std::string_view text(idx_t i) const {
		return text_of(static_cast<const duckdb_string_t *>(data), i);
	}
};

// A LIST(STRUCT) result sized to `rows` elements in all: each row's entry and the struct's fields.
template <int Fields>
struct ListOutput {
	duckdb_list_entry *entries;
	duckdb_vector field[Fields];

	ListOutput(duckdb_vector v, idx_t rows) : entries(static_cast<duckdb_list_entry *>(duckdb_vector_get_data(v))) {
		duckdb_vector child = duckdb_list_vector_get_child(v);
		duckdb_list_vector_reserve(v, rows);
		duckdb_list_vector_set_size(v, rows);
		for (int i = 0; i < Fields; ++i) {
			field[i] = duckdb_struct_vector_get_child(child, i);
		}
	}
};

} // namespace vesk
