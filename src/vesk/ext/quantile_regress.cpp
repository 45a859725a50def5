// vesk_onnx_quantile_regress(path, features, targets): a table macro (its DDL from
// vesk_macro_ddl(), created by the library on its own connection, since the engine keeps none)
// over the aggregate vesk_quantile_fit(path, id, label, x). The macro runs both queries inside the
// caller's statement and pairs targets with features on `id`, never by position: DuckDB orders
// neither side inside another statement. Rows with a label are the context; every other row gets
// 999 quantiles of the standardised ridge fit (see infer/ridge_quantiles.hpp).
//
// As with vesk_gnn_infer, every row of a call goes to one state (ext/heap_states.hpp).
#include "vesk/common/error.hpp"
#include "vesk/ext/extension.hpp"
#include "vesk/ext/heap_states.hpp"
#include "vesk/ext/list_args.hpp"
#include "vesk/infer/ridge_quantiles.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

namespace {

constexpr const char *kName = "vesk_onnx_quantile_regress";

// The ONNX graph of this function needs weights the library cannot fetch, so the path is only
// checked to be text; the quantiles come from the ridge model.
constexpr const char *kMacro =
    "CREATE OR REPLACE TEMP MACRO vesk_onnx_quantile_regress(path, features, targets) AS TABLE "
    "SELECT r.id, r.quantiles FROM (SELECT unnest(vesk_quantile_fit(path, f.__vesk_id, t.__vesk_label, "
    "f.__vesk_x)) AS r FROM (SELECT id AS __vesk_id, struct_pack(__vesk_pad := NULL::DOUBLE, "
    "*COLUMNS(c -> c <> 'id')) AS __vesk_x FROM (SELECT id, COLUMNS(c -> c <> 'id')::DOUBLE FROM query(features))) "
    "AS f LEFT JOIN (SELECT q.__vesk_tid, q.__vesk_label::DOUBLE AS __vesk_label FROM query(targets) AS "
    "q(__vesk_tid, __vesk_label)) AS t ON t.__vesk_tid = f.__vesk_id) ORDER BY r.id";

// One entry per gathered row in `ids`, `labels` and `null_feature`, while `values` holds
// `names.size()` entries per row, so all four must grow together. With two features, row 3 sits in
// `values[6]` and `values[7]`. An empty label marks a row to predict.
struct State {
	bool described = false;
	std::vector<std::string> names; // the features, the pad excluded
	std::vector<int64_t> ids;
	std::vector<std::optional<double>> labels;
	std::vector<double> values;            // row-major over `names`
	std::vector<std::string> null_feature; // per row: the first NULL feature, or empty

	// Appends the other state's rows after this one's. An undescribed state has no rows, because
	// `update` describes a state before it pushes any. The names are not compared: both sides must
	// come from the same struct type, or the row stride of `values` would no longer fit.
	void merge(State &&o) {
		if (!o.described) {
			return;
		}
		// Taking the whole state also brings over the names and the `described` flag, which the
		// appends below leave alone.
		if (!described) {
			*this = std::move(o);
			return;
		}
		ids.insert(ids.end(), o.ids.begin(), o.ids.end());
		labels.insert(labels.end(), o.labels.begin(), o.labels.end());
		values.insert(values.end(), o.values.begin(), o.values.end());
		null_feature.insert(null_feature.end(), o.null_feature.begin(), o.null_feature.end());
	}
};

using States = HeapStates<State>;

// Takes the feature names from the type of the struct argument. That parameter is registered as
// ANY, so this is where a non-struct is refused.
void describe(State &st, duckdb_vector x) {
	duckdb_logical_type t = duckdb_vector_get_column_type(x);
	const bool is_struct = duckdb_get_type_id(t) == DUCKDB_TYPE_STRUCT;
	for (idx_t i = 0, n = is_struct ? duckdb_struct_type_child_count(t) : 0; i < n; ++i) {
		char *name = duckdb_struct_type_child_name(t, i);
		st.names.emplace_back(name);
		duckdb_free(name);
	}
	// Released before the check below, so the throw does not leak the type.
	duckdb_destroy_logical_type(&t);
	if (!is_struct || st.names.empty()) {
		throw EngineError(std::string(kName) + ": its features are no STRUCT of DOUBLE");
	}
	// The macro packs `__vesk_pad` as the first field. Dropping it means `names[c]` belongs to
	// struct child `c + 1`, the offset `update` reads with.
	st.names.erase(st.names.begin()); // the pad
	st.described = true;
}

// Copies each row of the chunk into the state, since the vectors are only valid during the call.
// Nothing is fitted until `finalize`, because the fit needs the context rows of every chunk.
void update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) {
	States::update(info, input, states, [&](State *st, idx_t n) {
		const Values path(duckdb_data_chunk_get_vector(input, 0));
		const Values id(duckdb_data_chunk_get_vector(input, 1));
		const Values label(duckdb_data_chunk_get_vector(input, 2));
		duckdb_vector x = duckdb_data_chunk_get_vector(input, 3);
		if (!st->described) {
			describe(*st, x);
		}
		std::vector<Values> fields;
		for (size_t c = 0; c < st->names.size(); ++c) {
			fields.emplace_back(duckdb_struct_vector_get_child(x, c + 1));
		}
		for (idx_t row = 0; row < n; ++row) {
			if (!path.present(row)) {
				throw EngineError(std::string(kName) + ": its model path is NULL");
			}
			if (!id.present(row)) {
				throw EngineError(std::string(kName) + ": a row of the features query has a NULL id");
			}
			st->ids.push_back(id.bigint(row));
			// A label is NULL when the LEFT JOIN found no target for the id or the target itself
			// is NULL; both make the row one to predict.
			st->labels.push_back(label.present(row) ? std::optional<double>(label.get<double>(row)) : std::nullopt);
			std::string null_name;
			for (size_t c = 0; c < fields.size(); ++c) {
				const bool present = fields[c].present(row);
				// Only the first NULL feature of a row is kept, which is enough for the error
				// raised in `answer`.
				if (!present && null_name.empty()) {
					null_name = st->names[c];
				}
				// The 0.0 only holds the place so the row keeps its full width; `answer` throws on
				// such a row before the number could reach the fit.
				st->values.push_back(present ? fields[c].get<double>(row) : 0.0);
			}
			st->null_feature.push_back(std::move(null_name));
		}
	});
}

struct Answer {
	std::vector<int64_t> ids;
	std::vector<std::vector<double>> quantiles;
};

// Splits the rows into labeled context and unlabeled queries, then fits once for the whole state.
// A NULL feature on either kind of row stops the call.
Answer answer(const State &st) {
	const size_t p = st.names.size();
	for (size_t r = 0; r < st.ids.size(); ++r) {
		if (!st.null_feature[r].empty()) {
			throw EngineError(std::string(kName) + ": feature '" + st.null_feature[r] + "' is NULL on the row of id " +
			                  std::to_string(st.ids[r]) + "; fill it first (handle_missing='mean' or 'indicator')");
		}
	}
	// Context and queries each in ascending id, so the folds do not depend on arrival order.
	std::vector<size_t> order(st.ids.size());
	std::iota(order.begin(), order.end(), size_t{0});
	// Sorts row numbers instead of the rows, leaving the parallel vectors in place: ids {7, 3, 5}
	// give the order {1, 2, 0}.
	std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return st.ids[a] < st.ids[b]; });
	infer::Rows context{0, p, {}}, queries{0, p, {}};
	std::vector<double> y;
	Answer out;
	for (size_t r : order) {
		infer::Rows &side = st.labels[r] ? context : queries;
		// Copies one row's features: with p = 3, row 2 is `values[6]` up to but not including
		// `values[9]`. The label or id is pushed in the same pass, so `y` lines up with the
		// context rows and `out.ids` with the query rows.
		side.data.insert(side.data.end(), st.values.begin() + r * p, st.values.begin() + (r + 1) * p);
		++side.rows;
		if (st.labels[r]) {
			y.push_back(*st.labels[r]);
		} else {
			out.ids.push_back(st.ids[r]);
		}
	}
	if (y.empty()) {
		throw EngineError(std::string(kName) + ": the targets query gives no labeled row of the features query");
	}
	out.quantiles = infer::ridge_quantiles(context, y, queries);
	return out;
}

// Works in two passes: every state is fitted and its output counted first, then the nested lists
// are sized once and filled. A fit that throws therefore leaves the result vector untouched.
void finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) {
	try {
		std::vector<Answer> all(count);
		idx_t total = 0, values = 0;
		for (idx_t i = 0; i < count; ++i) {
			const State *st = States::slot(source[i]);
			// A slot without a described state keeps its default answer and becomes an empty list,
			// which unnest turns into no rows.
			if (st && st->described) {
				all[i] = answer(*st);
			}
			total += all[i].ids.size();
			for (const auto &q : all[i].quantiles) {
				values += q.size();
			}
		}
		auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(result));
		// Elements already in the child belong to result rows written earlier, so new ones go
		// after them.
		const idx_t base = duckdb_list_vector_get_size(result);
		duckdb_list_vector_reserve(result, base + total);
		duckdb_list_vector_set_size(result, base + total);
		duckdb_vector row = duckdb_list_vector_get_child(result);
		// Data pointers of the child vectors are fetched only after the reserve, which may
		// reallocate their buffers.
		auto *f_id = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(row, 0)));
		duckdb_vector lists = duckdb_struct_vector_get_child(row, 1);
		const idx_t list_base = duckdb_list_vector_get_size(lists);
		duckdb_list_vector_reserve(lists, list_base + values);
		duckdb_list_vector_set_size(lists, list_base + values);
		auto *list_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists));
		auto *list_values = static_cast<double *>(duckdb_vector_get_data(duckdb_list_vector_get_child(lists)));
		// `at` counts structs and `vat` counts quantiles. From zero, two query rows of 999
		// quantiles give list entries {0, 999} and {999, 999}, and the row's own entry is {0, 2}.
		idx_t at = base, vat = list_base;
		for (idx_t i = 0; i < count; ++i) {
			// `offset` shifts only the result row; `source` and `all` are indexed from zero.
			entries[offset + i] = {at, all[i].ids.size()};
			for (size_t r = 0; r < all[i].ids.size(); ++r) {
				f_id[at] = all[i].ids[r];
				list_entries[at] = {vat, all[i].quantiles[r].size()};
				for (double v : all[i].quantiles[r]) {
					list_values[vat++] = v;
				}
				++at;
			}
		}
	} catch (const std::exception &e) {
		duckdb_aggregate_function_set_error(info, e.what());
	}
}

duckdb_logical_type result_type() {
	return struct_list_type(
	    {{"id", duckdb_create_logical_type(DUCKDB_TYPE_BIGINT)}, {"quantiles", double_list_type()}});
}

// Returns the DDL statements as a list for each input row. With one statement and two rows the
// entries are {0, 1} and {1, 1}.
void run_macro_ddl(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	const idx_t n = duckdb_data_chunk_get_size(input);
	const std::string statements[] = {kMacro};
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	duckdb_list_vector_reserve(output, n * std::size(statements));
	duckdb_list_vector_set_size(output, n * std::size(statements));
	duckdb_vector child = duckdb_list_vector_get_child(output);
	idx_t at = 0;
	for (idx_t row = 0; row < n; ++row) {
		entries[row] = {at, std::size(statements)};
		for (const auto &s : statements) {
			duckdb_vector_assign_string_element_len(child, at++, s.data(), s.size());
		}
	}
}

} // namespace

bool register_quantile_regress(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access) {
	duckdb_aggregate_function f = duckdb_create_aggregate_function();
	duckdb_aggregate_function_set_name(f, "vesk_quantile_fit");
	// The order must match the vector indexes `update` reads, 0 to 3. ANY admits a struct with
	// whatever features the caller's query has.
	for (duckdb_type t : {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_DOUBLE, DUCKDB_TYPE_ANY}) {
		duckdb_logical_type lt = duckdb_create_logical_type(t);
		duckdb_aggregate_function_add_parameter(f, lt);
		duckdb_destroy_logical_type(&lt);
	}
	bool ok = States::register_aggregate(con, f, result_type(), update, finalize);

	duckdb_scalar_function ddl = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(ddl, "vesk_macro_ddl");
	duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_logical_type texts = duckdb_create_list_type(text);
	duckdb_scalar_function_set_return_type(ddl, texts);
	duckdb_destroy_logical_type(&texts);
	duckdb_destroy_logical_type(&text);
	duckdb_scalar_function_set_function(ddl, run_macro_ddl);
	// The call stands before `&& ok` so that this function is registered even when the aggregate
	// failed.
	ok = register_scalar(con, ddl) && ok;
	if (!ok) {
		access->set_error(info, "vesk: could not register function vesk_quantile_fit or vesk_macro_ddl");
	}
	return ok;
}

} // namespace vesk
