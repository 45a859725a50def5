#pragma once
// The state plumbing of an aggregate of the C API whose state is one heap object per slot. Some
// call shapes hand one state for all rows of an update call without saying so, so updates put
// every row into the first state (`first`) and a call serves one ungrouped aggregate.
#include "vesk/common/capi.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// State needs a default constructor and `merge(State &&)`, which may throw.
template <class State>
struct HeapStates {
	static State *&slot(duckdb_aggregate_state s) {
		return *reinterpret_cast<State **>(s);
	}
	static State &first(duckdb_aggregate_state *states) {
		State *&st = slot(states[0]);
		if (!st) {
			st = new State();
		}
		return *st;
	}
	// One update call: `rows(&state, count)` reads its rows into the first state; an empty call
	// reads nothing. A state that keeps its first refusal (`error`, `refuse(text)`) is handed no
	// rows after it, and the refusal stays with the state for finalize to answer; without one, it
	// is the call's error.
	template <class Rows>
	static void update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states,
	                   Rows &&rows) {
		State *st = nullptr;
		try {
			const idx_t n = duckdb_data_chunk_get_size(input);
			if (n == 0) {
				return;
			}
			st = &first(states);
			if constexpr (kKeepsRefusal) {
				if (st->error) {
					return;
				}
			}
			rows(st, n);
		} catch (const std::exception &e) {
			if constexpr (kKeepsRefusal) {
				if (st) {
					st->refuse(e.what());
					return;
				}
			}
			duckdb_aggregate_function_set_error(info, e.what());
		}
	}
	// Completes `f` (named, its parameters added) with its result, its own update and finalize
	// and this plumbing, registers it with NULLs reaching it and destroys both handles. True
	// when DuckDB took it.
	static bool register_aggregate(duckdb_connection con, duckdb_aggregate_function f, duckdb_logical_type result,
	                               duckdb_aggregate_update_t update, duckdb_aggregate_finalize_t finalize) {
		duckdb_aggregate_function_set_return_type(f, result);
		duckdb_destroy_logical_type(&result);
		duckdb_aggregate_function_set_functions(f, size, init, update, combine, finalize);
		duckdb_aggregate_function_set_destructor(f, destroy);
		duckdb_aggregate_function_set_special_handling(f);
		const bool ok = duckdb_register_aggregate_function(con, f) == DuckDBSuccess;
		duckdb_destroy_aggregate_function(&f);
		return ok;
	}

private:
	static constexpr bool kKeepsRefusal = requires(State &s) {
		s.error;
		s.refuse(std::string());
	};
	static idx_t size(duckdb_function_info) {
		return sizeof(State *);
	}
	static void init(duckdb_function_info, duckdb_aggregate_state s) {
		slot(s) = nullptr;
	}
	static void destroy(duckdb_aggregate_state *states, idx_t count) {
		for (idx_t i = 0; i < count; ++i) {
			delete slot(states[i]);
			slot(states[i]) = nullptr;
		}
	}
	static void combine(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_aggregate_state *target,
	                    idx_t count) {
		try {
			for (idx_t i = 0; i < count; ++i) {
				State *&from = slot(source[i]);
				State *&to = slot(target[i]);
				if (!from) {
					continue;
				}
				if (!to) {
					to = from;
				} else {
					to->merge(std::move(*from));
					delete from;
				}
				from = nullptr;
			}
		} catch (const std::exception &e) {
			duckdb_aggregate_function_set_error(info, e.what());
		}
	}
};

// LIST(STRUCT(...)), the result the aggregates return: one entry per answered row. Takes the
// member types and destroys them.
inline duckdb_logical_type struct_list_type(std::vector<std::pair<const char *, duckdb_logical_type>> members) {
	std::vector<const char *> names;
	std::vector<duckdb_logical_type> types;
	for (auto &[name, type] : members) {
		names.push_back(name);
		types.push_back(type);
	}
	duckdb_logical_type row = duckdb_create_struct_type(types.data(), names.data(), types.size());
	duckdb_logical_type list = duckdb_create_list_type(row);
	for (auto &t : types) {
		duckdb_destroy_logical_type(&t);
	}
	duckdb_destroy_logical_type(&row);
	return list;
}

// LIST(DOUBLE), for a member of such a struct.
inline duckdb_logical_type double_list_type() {
	duckdb_logical_type dbl = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
	duckdb_logical_type list = duckdb_create_list_type(dbl);
	duckdb_destroy_logical_type(&dbl);
	return list;
}

} // namespace vesk
