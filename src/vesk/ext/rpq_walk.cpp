// vesk_rpq_walk(edges, starts, pattern, selector, k, restrictor, details): the paths of one graph,
// each argument a value of the caller's row. The edges come as one list of (from, to, label) and
// the starts as a list, both gathered by the caller's statement with list(), so the engine never
// runs SQL of its own. Keys arrive numbered as BIGINT; the caller maps them back.
//
// It is a scalar function, not an aggregate: the C API hands an aggregate's update one state per
// row in some call shapes and a single one in others (a window over all rows, an aggregate's own
// ORDER BY) without saying which, so no aggregate of the C API can read its states safely. A
// scalar over lists has no such shapes: DuckDB's own list() serves windows, orderings, DISTINCT
// and FILTER, and the walk runs once per row it is given.
#include "vesk/ext/extension.hpp"
#include "vesk/ext/list_args.hpp"
#include "vesk/paths/search.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk {

namespace {

// A scalar argument; a NULL one is refused naming it.
struct ScalarArg {
	const char *name;
	const void *data;
	const uint64_t *validity;

	ScalarArg(const char *n, duckdb_vector v)
	    : name(n), data(duckdb_vector_get_data(v)), validity(duckdb_vector_get_validity(v)) {
	}
	void require(idx_t row) const {
		if (!valid(validity, row)) {
			throw EngineError(std::string("vesk_rpq_walk: its argument '") + name + "' is NULL");
		}
	}
	std::string_view text(idx_t row) const {
		require(row);
		return text_of(static_cast<const duckdb_string_t *>(data), row);
	}
	int64_t bigint(idx_t row) const {
		require(row);
		return static_cast<const int64_t *>(data)[row];
	}
	bool boolean(idx_t row) const {
		require(row);
		return static_cast<const bool *>(data)[row];
	}
};

struct Walk {
	paths::SearchResult found;
	std::shared_ptr<const paths::Automaton> automaton; // its labels name the hops
};

// One row's call: the edges whose labels the pattern names, its starts, and the search.
Walk walk_row(const ListArg &edges, const ListArg &starts, std::shared_ptr<const paths::Automaton> automaton,
              const paths::SearchRequest &request, idx_t row) {
	const Values from(duckdb_struct_vector_get_child(edges.child, 0)),
	    to(duckdb_struct_vector_get_child(edges.child, 1)), label(duckdb_struct_vector_get_child(edges.child, 2)),
	    start(starts.child);
	std::vector<paths::Edge> kept;
	const auto ee = edges.at(row);
	kept.reserve(ee.length);
	// Labels come in runs: each run is looked up once.
	std::unordered_map<std::string_view, int> labels;
	std::string_view last;
	int last_index = -1;
	bool looked_up = false;
	for (idx_t i = ee.offset; i < ee.offset + ee.length; ++i) {
		if (!edges.present(i) || !from.present(i) || !to.present(i) || !label.present(i)) {
			continue;
		}
		auto text = label.text(i);
		if (!looked_up || text != last) {
			auto [it, added] = labels.try_emplace(text, 0);
			if (added) {
				it->second = automaton->label_index(text);
			}
			last = text;
			last_index = it->second;
			looked_up = true;
		}
		if (last_index >= 0) {
			kept.push_back({from.bigint(i), to.bigint(i), last_index});
		}
	}
	std::vector<int64_t> start_keys;
	const auto es = starts.at(row);
	for (idx_t i = es.offset; i < es.offset + es.length; ++i) {
		if (start.present(i)) {
			start_keys.push_back(start.bigint(i));
		}
	}
	paths::Graph graph(std::move(kept), automaton->labels.size(), start_keys);
	Walk w;
	w.found = paths::search(graph, *automaton, start_keys, request);
	w.automaton = std::move(automaton);
	return w;
}

// Rows [from, from + count) of v made NULL, a word at a time where whole words are covered.
void set_null(duckdb_vector v, idx_t from, idx_t count) {
	if (count == 0) {
		return;
	}
	duckdb_vector_ensure_validity_writable(v);
	uint64_t *mask = duckdb_vector_get_validity(v);
	idx_t row = from, end = from + count;
	for (; row < end && row % 64; ++row) {
		duckdb_validity_set_row_invalid(mask, row);
	}
	for (; row + 64 <= end; row += 64) {
		mask[row / 64] = 0;
	}
	for (; row < end; ++row) {
		duckdb_validity_set_row_invalid(mask, row);
	}
}

// Each row's paths into the result's list, one struct a path.
void write_rows(const std::vector<Walk> &walks, duckdb_vector result) {
	idx_t rows = 0, nodes = 0, hops = 0;
	for (const auto &w : walks) {
		rows += w.found.size();
		for (const auto &part : w.found.parts) {
			nodes += part.nodes.size();
			hops += part.labels.size();
		}
	}
	ListOutput<8> out(result, rows);
	duckdb_list_entry *entries = out.entries;
	duckdb_vector *f = out.field;
	duckdb_vector node_child = duckdb_list_vector_get_child(f[4]);
	duckdb_vector label_child = duckdb_list_vector_get_child(f[5]);
	duckdb_list_vector_reserve(f[4], nodes);
	duckdb_list_vector_set_size(f[4], nodes);
	duckdb_list_vector_reserve(f[5], hops);
	duckdb_list_vector_set_size(f[5], hops);
	int64_t *cols[8];
	for (int i : {0, 1, 2, 3, 6, 7}) {
		cols[i] = static_cast<int64_t *>(duckdb_vector_get_data(f[i]));
	}
	auto *node_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(f[4]));
	auto *label_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(f[5]));
	auto *node_data = static_cast<int64_t *>(duckdb_vector_get_data(node_child));
	idx_t at = 0, node_at = 0, label_at = 0;
	for (idx_t i = 0; i < walks.size(); ++i) {
		const idx_t first = at;
		int64_t path_id = 0;
		const auto &found = walks[i].found;
		for (const auto &slice : found.slices) {
			const auto &p = found.parts[slice.part];
			const idx_t n = slice.end - slice.begin;
			if (n == 0) {
				continue;
			}
			for (idx_t r = 0; r < n; ++r) {
				cols[0][at + r] = ++path_id;
			}
			std::copy_n(p.length.begin() + slice.begin, n, cols[1] + at);
			std::copy_n(p.src.begin() + slice.begin, n, cols[2] + at);
			std::copy_n(p.dst.begin() + slice.begin, n, cols[3] + at);
			if (p.detailed) {
				size_t n0 = slice.begin ? p.node_end[slice.begin - 1] : 0;
				size_t l0 = slice.begin ? p.label_end[slice.begin - 1] : 0;
				const size_t n_end = p.node_end[slice.end - 1], l_end = p.label_end[slice.end - 1];
				std::copy(p.nodes.begin() + n0, p.nodes.begin() + n_end, node_data + node_at);
				for (size_t h = l0; h < l_end; ++h) {
					const auto &text = walks[i].automaton->labels[p.labels[h]];
					duckdb_vector_assign_string_element_len(label_child, label_at + h - l0, text.data(), text.size());
				}
				for (idx_t r = 0; r < n; ++r) {
					const size_t ne = p.node_end[slice.begin + r], le = p.label_end[slice.begin + r];
					if (ne == n0) {
						set_null(f[4], at + r, 1);
						set_null(f[5], at + r, 1);
					} else {
						node_entries[at + r] = {node_at, ne - n0};
						label_entries[at + r] = {label_at, le - l0};
					}
					node_at += ne - n0;
					label_at += le - l0;
					n0 = ne;
					l0 = le;
				}
			} else {
				set_null(f[4], at, n);
				set_null(f[5], at, n);
			}
			if (p.grouped) {
				std::copy_n(p.group.begin() + slice.begin, n, cols[6] + at);
				std::copy_n(p.rank.begin() + slice.begin, n, cols[7] + at);
			} else {
				set_null(f[6], at, n);
				set_null(f[7], at, n);
			}
			at += n;
		}
		entries[i] = {first, at - first};
	}
}

paths::SearchRequest request_of(const ScalarArg &selector, const ScalarArg &k, const ScalarArg &restrictor,
                                const ScalarArg &details, idx_t row) {
	paths::SearchRequest request;
	auto sel = selector.text(row);
	auto s = paths::parse_selector(sel);
	if (!s) {
		throw EngineError("vesk_rpq_walk: unknown selector '" + std::string(sel) + "'");
	}
	auto res = restrictor.text(row);
	auto r = paths::parse_restrictor(res);
	if (!r) {
		throw EngineError("vesk_rpq_walk: unknown restrictor '" + std::string(res) + "'");
	}
	request.selector = *s;
	request.restrictor = *r;
	request.k = k.bigint(row);
	request.details = details.boolean(row);
	if (paths::takes_k(*s) && request.k < 1) {
		throw EngineError(std::string("vesk_rpq_walk: selector ") + paths::selector_name(*s) + " needs k >= 1, got " +
		                  std::to_string(request.k));
	}
	return request;
}

// DuckDB's thread count, read when the call binds, for the search's threads.
void delete_threads(void *threads) {
	delete static_cast<int64_t *>(threads);
}
void *copy_threads(void *threads) {
	return new int64_t(*static_cast<int64_t *>(threads));
}

void bind_rpq_walk(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	auto *threads = new int64_t(configured_threads(context));
	if (context) {
		duckdb_destroy_client_context(&context);
	}
	duckdb_scalar_function_set_bind_data(info, threads, delete_threads);
	duckdb_scalar_function_set_bind_data_copy(info, copy_threads);
}

void run_rpq_walk(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		const auto *threads = static_cast<const int64_t *>(duckdb_scalar_function_get_bind_data(info));
		const idx_t rows = duckdb_data_chunk_get_size(input);
		auto arg = [&](idx_t i) { return duckdb_data_chunk_get_vector(input, i); };
		const ListArg edges(arg(0)), starts(arg(1));
		const ScalarArg pattern("pattern", arg(2)), selector("selector", arg(3)), k("k", arg(4)),
		    restrictor("restrictor", arg(5)), details("details", arg(6));
		std::vector<Walk> walks;
		walks.reserve(rows);
		std::shared_ptr<const paths::Automaton> automaton;
		std::string automaton_of;
		// The bounds hold over the rows of the call too: what it returns is held at once.
		paths::Spent spent;
		for (idx_t row = 0; row < rows; ++row) {
			auto text = pattern.text(row);
			auto request = request_of(selector, k, restrictor, details, row);
			request.threads = threads ? static_cast<unsigned>(std::min<int64_t>(*threads, 1 << 16)) : 0;
			if (!automaton || text != automaton_of) {
				try {
					automaton = std::make_shared<const paths::Automaton>(paths::compile_pattern(text));
				} catch (const paths::PatternError &e) {
					throw EngineError(std::string("vesk_rpq_walk: pattern: ") + e.what());
				}
				automaton_of = std::string(text);
			}
			request.spent = spent;
			walks.push_back(walk_row(edges, starts, automaton, request, row));
			spent = walks.back().found.spent;
		}
		write_rows(walks, output);
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

} // namespace

bool register_rpq_walk(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access) {
	auto bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	auto varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	auto boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
	auto bigints = duckdb_create_list_type(bigint);
	auto varchars = duckdb_create_list_type(varchar);
	duckdb_logical_type members[] = {bigint, bigint, bigint, bigint, bigints, varchars, bigint, bigint};
	const char *names[] = {"path_id", "length", "src", "dst", "nodes", "labels", "group_num", "rank_num"};
	auto row = duckdb_create_struct_type(members, names, 8);
	auto rows = duckdb_create_list_type(row);

	duckdb_logical_type edge_fields[] = {bigint, bigint, varchar};
	const char *edge_names[] = {"from", "to", "label"};
	auto edge = duckdb_create_struct_type(edge_fields, edge_names, 3);
	auto edge_list = duckdb_create_list_type(edge);

	auto fn = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(fn, "vesk_rpq_walk");
	duckdb_logical_type params[] = {edge_list, bigints, varchar, varchar, bigint, varchar, boolean};
	for (auto p : params) {
		duckdb_scalar_function_add_parameter(fn, p);
	}
	duckdb_scalar_function_set_return_type(fn, rows);
	duckdb_scalar_function_set_bind(fn, bind_rpq_walk);
	duckdb_scalar_function_set_function(fn, run_rpq_walk);
	// NULL arguments reach the function: a NULL list is an empty one, a NULL setting is refused.
	duckdb_scalar_function_set_special_handling(fn);
	bool ok = duckdb_register_scalar_function(con, fn) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&fn);
	for (auto *t : {&bigint, &varchar, &boolean, &bigints, &varchars, &row, &rows, &edge, &edge_list}) {
		duckdb_destroy_logical_type(t);
	}
	if (!ok) {
		access->set_error(info, "vesk: could not register vesk_rpq_walk");
	}
	return ok;
}

} // namespace vesk
