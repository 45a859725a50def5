// vesk_gnn_infer(model, transformer, layout, task, memory_limit, idx, id, num, cat, ts, txt, src,
// dst): native inference of an exported graph network over the rows of the caller's statement,
// node rows (src and dst NULL) and edge rows (idx NULL) in one input. It returns its refusal or
// one list of predictions: a refusal raised from the statement would abort the caller's open
// transaction, so the library reads it from the result and raises it on its own.
//
// An aggregate of the C API can read no state but the first of an update call safely (see
// ENGINE.md), so every row of a call goes to that state: the function serves one ungrouped
// call, the shape the library writes, and nothing else.
#include "vesk/common/error.hpp"
#include "vesk/ext/extension.hpp"
#include "vesk/ext/heap_states.hpp"
#include "vesk/infer/gnn_inference.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

namespace {

using infer::InferenceCall;
using infer::InferenceRows;

constexpr const char *kName = "vesk_gnn_infer";
constexpr int kCallCount = 5;
// The names used in messages, in the order of input columns 0 to 4. The array `kept` in check_call
// has to follow the same order, or a message would name the wrong argument.
constexpr const char *kCallArguments[kCallCount] = {"model", "transformer", "layout", "task", "memory_limit"};
constexpr const char *kOneCall = "; one call infers with one model, transformer, layout, task and memory limit";

// What one aggregate state gathers: the call's five arguments, the node and edge rows, and the
// first refusal. update fills it, merge joins two of them, and finalize runs the inference on the
// result. has_call is false until a row with all five arguments has been taken in.
struct State {
	bool has_call = false;
	InferenceCall call;
	InferenceRows rows;
	std::optional<std::string> error; // the first refusal; rows after it are not kept

	// A later refusal leaves the first message in place. The rows are dropped at once, as a
	// refused call makes no predictions and need not hold their memory.
	void refuse(const std::string &why) {
		if (!error) {
			error = why;
		}
		rows = InferenceRows();
	}

	// Joins another state into this one. A refusal on either side wins over the rows, this state's
	// own first. A state that saw no rows has no call to compare, so it neither conflicts nor
	// overwrites the arguments kept here.
	void merge(State &&from) {
		if (error) {
			return;
		}
		if (from.error) {
			error = std::move(from.error);
			rows = InferenceRows();
			return;
		}
		try {
			if (from.has_call && has_call &&
			    (from.call.model != call.model || from.call.transformer != call.transformer ||
			     from.call.layout != call.layout || from.call.task != call.task ||
			     from.call.memory_limit != call.memory_limit)) {
				throw EngineError(std::string(kName) + ": its first five arguments differ between rows" + kOneCall);
			}
			// With no call of its own, this state takes over the other's arguments; has_call is
			// copied, not set, so merging two empty states stays empty.
			if (!has_call) {
				call = std::move(from.call);
				has_call = from.has_call;
			}
			rows.merge(std::move(from.rows));
		} catch (const std::exception &e) {
			// Kept in the state instead of being raised, so that finalize can return it in the
			// error field.
			refuse(e.what());
		}
	}
};

using States = HeapStates<State>;

// The C function takes a pointer to a mutable mask though it only reads it, hence the cast. A null
// mask means that all rows are valid.
bool valid(const uint64_t *validity, idx_t row) {
	return !validity || duckdb_validity_row_is_valid(const_cast<uint64_t *>(validity), row);
}

// Looks up a vector's pointers once per chunk, so the row loop does not call the C API for them
// again. They belong to the chunk and must not be kept after the update call.
struct Column {
	duckdb_vector vector;
	const void *data;
	const uint64_t *validity;

	Column(duckdb_data_chunk chunk, idx_t col)
	    : vector(duckdb_data_chunk_get_vector(chunk, col)), data(duckdb_vector_get_data(vector)),
	      validity(duckdb_vector_get_validity(vector)) {
	}
	bool null(idx_t row) const {
		return !valid(validity, row);
	}
	std::string_view text(idx_t row) const {
		// Points at the slot in the vector, not at a copy: short strings lie inside the
		// duckdb_string_t, and the returned view would dangle if it pointed into a local one.
		auto *s = const_cast<duckdb_string_t *>(static_cast<const duckdb_string_t *>(data) + row);
		return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
	}
	// Also reads the items of the TIMESTAMP list, which DuckDB stores as 64-bit integers.
	int64_t bigint(idx_t row) const {
		return static_cast<const int64_t *>(data)[row];
	}
};

// A list argument's values for one row; a NULL list is empty.
struct ListColumn {
	const duckdb_list_entry *entries;
	const uint64_t *validity;
	Column child;

	// Starts with child on the list vector itself, takes the entries and the list's mask from
	// there, and only then turns child to the items. The two masks are separate: one marks NULL
	// lists, the other NULL items.
	ListColumn(duckdb_data_chunk chunk, idx_t col) : entries(nullptr), validity(nullptr), child(chunk, col) {
		duckdb_vector v = child.vector;
		entries = static_cast<const duckdb_list_entry *>(duckdb_vector_get_data(v));
		validity = duckdb_vector_get_validity(v);
		duckdb_vector c = duckdb_list_vector_get_child(v);
		child.vector = c;
		child.data = duckdb_vector_get_data(c);
		child.validity = duckdb_vector_get_validity(c);
	}
	duckdb_list_entry at(idx_t row) const {
		// The entry of a NULL list need not hold usable numbers, so it is replaced by {0, 0} and
		// the loops over it run no times.
		return valid(validity, row) ? entries[row] : duckdb_list_entry{0, 0};
	}
};

// Checks one row's call arguments against the state's, copying them on its first row. Rows that
// share the previous row's bytes (a constant argument) are not compared again.
void check_call(State &st, const Column (&cols)[kCallCount], idx_t row, const char *(&last)[kCallCount],
                size_t (&last_len)[kCallCount]) {
	std::string *kept[kCallCount] = {&st.call.model, &st.call.transformer, &st.call.layout, &st.call.task,
	                                 &st.call.memory_limit};
	for (int a = 0; a < kCallCount; ++a) {
		if (cols[a].null(row)) {
			throw EngineError(std::string(kName) + ": its argument '" + kCallArguments[a] + "' is NULL");
		}
		const auto v = cols[a].text(row);
		// Same address and length means same bytes, which spares comparing a large model on each
		// row. `last` starts empty in each update call, because addresses from an earlier chunk
		// may have been reused for other data.
		if (st.has_call && v.data() == last[a] && v.size() == last_len[a]) {
			continue;
		}
		if (!st.has_call) {
			kept[a]->assign(v);
		} else if (v != *kept[a]) {
			throw EngineError(std::string(kName) + ": its argument '" + kCallArguments[a] + "' differs between rows" +
			                  kOneCall);
		}
		last[a] = v.data();
		last_len[a] = v.size();
	}
	// Set only after all five arguments are copied. Were it set in the loop, the first row's
	// second argument would be compared with an empty string and refused.
	st.has_call = true;
}

// Reads each row as a node or an edge and adds it to the state. The column numbers follow the
// order of the add calls in register_gnn_infer: 0 to 4 the call, 5 and 6 idx and id, 7 to 10 the
// lists, 11 and 12 src and dst.
void update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) {
	States::update(info, input, states, [&](State *st, idx_t n) {
		const Column call[kCallCount] = {Column(input, 0), Column(input, 1), Column(input, 2), Column(input, 3),
		                                 Column(input, 4)};
		const Column idx(input, 5), id(input, 6), src(input, 11), dst(input, 12);
		const ListColumn num(input, 7), cat(input, 8), ts(input, 9), txt(input, 10);
		const char *last[kCallCount] = {};
		size_t last_len[kCallCount] = {};
		// These two are cleared and used again for each node to save allocations; category and
		// text are moved into add_node, so they are made anew.
		std::vector<double> numeric;
		std::vector<std::optional<int64_t>> datetime;
		for (idx_t row = 0; row < n; ++row) {
			// Comes before the split into nodes and edges, so edge rows too must carry the five
			// call arguments.
			check_call(*st, call, row, last, last_len);
			if (idx.null(row)) {
				// An edge row; one with a NULL end joins nothing.
				if (!src.null(row) && !dst.null(row)) {
					st->rows.add_edge(src.bigint(row), dst.bigint(row));
				}
				continue;
			}
			if (id.null(row)) {
				throw EngineError(std::string(kName) + ": the node row of index " + std::to_string(idx.bigint(row)) +
				                  " has no id");
			}
			numeric.clear();
			const auto en = num.at(row);
			for (idx_t i = en.offset; i < en.offset + en.length; ++i) {
				// A NULL item still takes its place, so later features keep their position: [1.5,
				// NULL, 2] is read as 1.5, 0, 2. NULL categories and timestamps stay missing, and
				// a NULL text becomes an empty one.
				numeric.push_back(num.child.null(i) ? 0.0 : static_cast<const double *>(num.child.data)[i]);
			}
			std::vector<std::optional<std::string>> category;
			const auto ec = cat.at(row);
			for (idx_t i = ec.offset; i < ec.offset + ec.length; ++i) {
				category.push_back(cat.child.null(i) ? std::nullopt
				                                     : std::optional<std::string>(std::string(cat.child.text(i))));
			}
			datetime.clear();
			const auto ed = ts.at(row);
			for (idx_t i = ed.offset; i < ed.offset + ed.length; ++i) {
				datetime.push_back(ts.child.null(i) ? std::nullopt : std::optional<int64_t>(ts.child.bigint(i)));
			}
			std::vector<std::string> text;
			const auto et = txt.at(row);
			for (idx_t i = et.offset; i < et.offset + et.length; ++i) {
				text.emplace_back(txt.child.null(i) ? std::string_view() : txt.child.text(i));
			}
			st->rows.add_node(idx.bigint(row), std::string(id.text(row)), numeric, std::move(category), datetime,
			                  std::move(text));
		}
	});
}

// Works in two passes: it first runs the inference for each state, then writes the results. The
// list storage is sized from the total of all predictions, which is known only after the first
// pass.
void finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) {
	try {
		std::vector<std::vector<infer::Prediction>> all(count);
		std::vector<std::optional<std::string>> errors(count);
		idx_t total = 0;
		for (idx_t i = 0; i < count; ++i) {
			const State *st = States::slot(source[i]);
			// A state that is absent or saw no rows passes both branches and gives a NULL error
			// with an empty list.
			if (st && st->error) {
				errors[i] = st->error;
			} else if (st && st->has_call) {
				try {
					all[i] = st->rows.run(st->call);
				} catch (const std::exception &e) {
					// A failed inference becomes that row's error value, and its list stays empty,
					// so it adds nothing to the total.
					errors[i] = e.what();
				}
			}
			total += all[i].size();
		}
		duckdb_vector error = duckdb_struct_vector_get_child(result, 0);
		duckdb_vector_ensure_validity_writable(error);
		uint64_t *error_valid = duckdb_vector_get_validity(error);
		duckdb_vector predictions = duckdb_struct_vector_get_child(result, 1);
		auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(predictions));
		duckdb_vector child = duckdb_list_vector_get_child(predictions);
		// The child may already hold items from earlier results in this vector, so new ones go
		// after them. With a base of 10 and lists of 3 and 2, the size becomes 15 and the entries
		// {10, 3} and {13, 2}.
		const idx_t base = duckdb_list_vector_get_size(predictions);
		duckdb_list_vector_reserve(predictions, base + total);
		duckdb_list_vector_set_size(predictions, base + total);
		duckdb_vector f_id = duckdb_struct_vector_get_child(child, 0);
		// The data pointers are fetched after the reserve, which may move the child's storage;
		// earlier ones could point to freed memory.
		auto *f_probs = static_cast<double *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(child, 1)));
		auto *f_label = static_cast<int32_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(child, 2)));
		auto *f_value = static_cast<double *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(child, 3)));
		idx_t at = base;
		for (idx_t i = 0; i < count; ++i) {
			if (errors[i]) {
				duckdb_vector_assign_string_element_len(error, offset + i, errors[i]->data(), errors[i]->size());
			} else {
				// A NULL error is how the caller tells a successful call from a refused one.
				duckdb_validity_set_row_invalid(error_valid, offset + i);
			}
			entries[offset + i] = {at, all[i].size()};
			for (const auto &p : all[i]) {
				duckdb_vector_assign_string_element_len(f_id, at, p.id.data(), p.id.size());
				f_probs[at] = p.probs;
				f_label[at] = p.predicted_labels;
				f_value[at] = p.predicted_value;
				++at;
			}
		}
	} catch (const std::exception &e) {
		duckdb_aggregate_function_set_error(info, e.what());
	}
}

// STRUCT(error VARCHAR, predictions STRUCT(id, probs, predicted_labels, predicted_value)[]).
duckdb_logical_type result_type() {
	auto type = [](duckdb_type t) { return duckdb_create_logical_type(t); };
	duckdb_logical_type members[2] = {type(DUCKDB_TYPE_VARCHAR),
	                                  struct_list_type({{"id", type(DUCKDB_TYPE_VARCHAR)},
	                                                    {"probs", type(DUCKDB_TYPE_DOUBLE)},
	                                                    {"predicted_labels", type(DUCKDB_TYPE_INTEGER)},
	                                                    {"predicted_value", type(DUCKDB_TYPE_DOUBLE)}})};
	const char *names[2] = {"error", "predictions"};
	duckdb_logical_type out = duckdb_create_struct_type(members, names, 2);
	duckdb_destroy_logical_type(&members[0]);
	duckdb_destroy_logical_type(&members[1]);
	return out;
}

} // namespace

// Declares the thirteen parameters and registers the aggregate with update and finalize; the load
// error is set when DuckDB refuses it.
bool register_gnn_infer(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access) {
	duckdb_aggregate_function f = duckdb_create_aggregate_function();
	duckdb_aggregate_function_set_name(f, kName);
	// The function keeps its own copy of a parameter type, so the local one is destroyed right
	// after it is added.
	auto add = [&](duckdb_type t) {
		duckdb_logical_type lt = duckdb_create_logical_type(t);
		duckdb_aggregate_function_add_parameter(f, lt);
		duckdb_destroy_logical_type(&lt);
	};
	auto add_list = [&](duckdb_type t) {
		duckdb_logical_type e = duckdb_create_logical_type(t);
		duckdb_logical_type lt = duckdb_create_list_type(e);
		duckdb_aggregate_function_add_parameter(f, lt);
		duckdb_destroy_logical_type(&lt);
		duckdb_destroy_logical_type(&e);
	};
	// The order of these calls fixes the column numbers that update reads, and the types fix how
	// it casts the data; a change here needs the same change there.
	add(DUCKDB_TYPE_BLOB);
	add(DUCKDB_TYPE_VARCHAR);
	add(DUCKDB_TYPE_VARCHAR);
	add(DUCKDB_TYPE_VARCHAR);
	add(DUCKDB_TYPE_VARCHAR);
	add(DUCKDB_TYPE_BIGINT);
	add(DUCKDB_TYPE_VARCHAR);
	add_list(DUCKDB_TYPE_DOUBLE);
	add_list(DUCKDB_TYPE_VARCHAR);
	add_list(DUCKDB_TYPE_TIMESTAMP);
	add_list(DUCKDB_TYPE_VARCHAR);
	add(DUCKDB_TYPE_BIGINT);
	add(DUCKDB_TYPE_BIGINT);
	const bool ok = States::register_aggregate(con, f, result_type(), update, finalize);
	if (!ok) {
		access->set_error(info, "vesk: could not register function vesk_gnn_infer");
	}
	return ok;
}

} // namespace vesk
