// vesk_rpq_walk: an aggregate over the caller's rows, one per edge (a -> b under a label) and one
// per start (a, NULL, NULL), so the caller's statement supplies the graph and the engine never
// runs SQL of its own. Keys arrive numbered as BIGINT; the caller maps them back.
#include "vesk/ext/extension.hpp"
#include "vesk/paths/search.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

namespace {

struct Accumulated {
	struct Row {
		int64_t a, b;
		int label; // into `labels`
	};
	std::vector<Row> edges;
	std::vector<int64_t> starts;
	std::vector<std::string> labels;
	std::map<std::string, int, std::less<>> label_ids;
	bool has_call = false;
	std::string pattern, selector, restrictor;
	int64_t k = 0;
	bool details = true;

	int label(std::string_view l) {
		auto it = label_ids.find(l);
		if (it != label_ids.end()) {
			return it->second;
		}
		labels.emplace_back(l);
		label_ids.emplace(std::string(l), static_cast<int>(labels.size()) - 1);
		return static_cast<int>(labels.size()) - 1;
	}
};

struct WalkState {
	Accumulated *acc;
};

idx_t state_size(duckdb_function_info) {
	return sizeof(WalkState);
}

void state_init(duckdb_function_info, duckdb_aggregate_state state) {
	reinterpret_cast<WalkState *>(state)->acc = nullptr;
}

void state_destroy(duckdb_aggregate_state *states, idx_t count) {
	for (idx_t i = 0; i < count; ++i) {
		auto *s = reinterpret_cast<WalkState *>(states[i]);
		delete s->acc;
		s->acc = nullptr;
	}
}

Accumulated &acc_of(duckdb_aggregate_state state) {
	auto *s = reinterpret_cast<WalkState *>(state);
	if (!s->acc) {
		s->acc = new Accumulated();
	}
	return *s->acc;
}

struct Column {
	duckdb_vector vector;
	void *data;
	uint64_t *validity;
	bool valid(idx_t row) const {
		return !validity || duckdb_validity_row_is_valid(validity, row);
	}
	int64_t bigint(idx_t row) const {
		return static_cast<const int64_t *>(data)[row];
	}
	std::string_view text(idx_t row) const {
		auto *s = static_cast<duckdb_string_t *>(data) + row;
		return std::string_view(duckdb_string_t_data(s), duckdb_string_t_length(*s));
	}
	bool boolean(idx_t row) const {
		return static_cast<const bool *>(data)[row];
	}
};

void update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) {
	idx_t n = duckdb_data_chunk_get_size(input);
	Column c[8];
	for (idx_t i = 0; i < 8; ++i) {
		auto v = duckdb_data_chunk_get_vector(input, i);
		c[i] = {v, duckdb_vector_get_data(v), duckdb_vector_get_validity(v)};
	}
	for (idx_t row = 0; row < n; ++row) {
		auto &acc = acc_of(states[row]);
		if (!acc.has_call && c[3].valid(row)) {
			acc.has_call = true;
			acc.pattern = std::string(c[3].text(row));
			acc.selector = c[4].valid(row) ? std::string(c[4].text(row)) : "";
			acc.k = c[5].valid(row) ? c[5].bigint(row) : 0;
			acc.restrictor = c[6].valid(row) ? std::string(c[6].text(row)) : "";
			acc.details = !c[7].valid(row) || c[7].boolean(row);
		}
		if (!c[0].valid(row)) {
			continue;
		}
		if (!c[1].valid(row) || !c[2].valid(row)) {
			acc.starts.push_back(c[0].bigint(row));
			continue;
		}
		acc.edges.push_back({c[0].bigint(row), c[1].bigint(row), acc.label(c[2].text(row))});
	}
}

void combine(duckdb_function_info, duckdb_aggregate_state *source, duckdb_aggregate_state *target, idx_t count) {
	for (idx_t i = 0; i < count; ++i) {
		auto *src = reinterpret_cast<WalkState *>(source[i])->acc;
		if (!src) {
			continue;
		}
		auto &dst = acc_of(target[i]);
		if (!dst.has_call && src->has_call) {
			dst.has_call = true;
			dst.pattern = src->pattern;
			dst.selector = src->selector;
			dst.k = src->k;
			dst.restrictor = src->restrictor;
			dst.details = src->details;
		}
		for (const auto &e : src->edges) {
			dst.edges.push_back({e.a, e.b, dst.label(src->labels[e.label])});
		}
		dst.starts.insert(dst.starts.end(), src->starts.begin(), src->starts.end());
	}
}

paths::SearchResult run(Accumulated &acc, std::vector<std::string> &hop_labels) {
	if (!acc.has_call) {
		return {};
	}
	auto automaton = paths::compile_pattern(acc.pattern);
	auto selector = paths::parse_selector(acc.selector);
	if (!selector) {
		throw EngineError("vesk_rpq_walk: unknown selector '" + acc.selector + "'");
	}
	auto restrictor = paths::parse_restrictor(acc.restrictor);
	if (!restrictor) {
		throw EngineError("vesk_rpq_walk: unknown restrictor '" + acc.restrictor + "'");
	}
	if (paths::takes_k(*selector) && acc.k < 1) {
		throw EngineError(std::string("vesk_rpq_walk: selector ") + paths::selector_name(*selector) +
		                  " needs k >= 1, got " + std::to_string(acc.k));
	}
	hop_labels = automaton.labels;
	std::vector<int> to_pattern(acc.labels.size());
	for (size_t i = 0; i < acc.labels.size(); ++i) {
		to_pattern[i] = automaton.label_index(acc.labels[i]);
	}
	std::vector<paths::Edge> edges;
	edges.reserve(acc.edges.size());
	for (const auto &e : acc.edges) {
		if (to_pattern[e.label] >= 0) {
			edges.push_back({e.a, e.b, to_pattern[e.label]});
		}
	}
	acc.edges.clear();
	acc.edges.shrink_to_fit();
	paths::Graph graph(std::move(edges), automaton.labels.size(), acc.starts);
	paths::SearchRequest request;
	request.selector = *selector;
	request.restrictor = *restrictor;
	request.k = acc.k;
	request.details = acc.details;
	return paths::search(graph, automaton, acc.starts, request);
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

void finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) {
	try {
		std::vector<paths::SearchResult> found(count);
		std::vector<std::vector<std::string>> labels(count);
		idx_t rows = 0, nodes = 0, hops = 0;
		for (idx_t i = 0; i < count; ++i) {
			auto *acc = reinterpret_cast<WalkState *>(source[i])->acc;
			if (!acc) {
				continue;
			}
			found[i] = run(*acc, labels[i]);
			rows += found[i].size();
			for (const auto &part : found[i].parts) {
				nodes += part.nodes.size();
				hops += part.labels.size();
			}
		}
		auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(result));
		duckdb_vector child = duckdb_list_vector_get_child(result);
		idx_t base = duckdb_list_vector_get_size(result);
		duckdb_list_vector_reserve(result, base + rows);
		duckdb_list_vector_set_size(result, base + rows);
		duckdb_vector f[8];
		for (idx_t i = 0; i < 8; ++i) {
			f[i] = duckdb_struct_vector_get_child(child, i);
		}
		duckdb_vector node_child = duckdb_list_vector_get_child(f[4]);
		duckdb_vector label_child = duckdb_list_vector_get_child(f[5]);
		idx_t node_base = duckdb_list_vector_get_size(f[4]);
		idx_t label_base = duckdb_list_vector_get_size(f[5]);
		duckdb_list_vector_reserve(f[4], node_base + nodes);
		duckdb_list_vector_set_size(f[4], node_base + nodes);
		duckdb_list_vector_reserve(f[5], label_base + hops);
		duckdb_list_vector_set_size(f[5], label_base + hops);
		int64_t *cols[8];
		for (int i : {0, 1, 2, 3, 6, 7}) {
			cols[i] = static_cast<int64_t *>(duckdb_vector_get_data(f[i]));
		}
		auto *node_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(f[4]));
		auto *label_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(f[5]));
		auto *node_data = static_cast<int64_t *>(duckdb_vector_get_data(node_child));
		idx_t at = base, node_at = node_base, label_at = label_base;
		int64_t path_id = 0;
		for (idx_t i = 0; i < count; ++i) {
			const idx_t first = at;
			for (const auto &slice : found[i].slices) {
				const auto &p = found[i].parts[slice.part];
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
						const auto &text = labels[i][p.labels[h]];
						duckdb_vector_assign_string_element_len(label_child, label_at + h - l0, text.data(),
						                                        text.size());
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
			entries[offset + i] = {first, at - first};
		}
	} catch (const std::exception &e) {
		duckdb_aggregate_function_set_error(info, e.what());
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

	auto fn = duckdb_create_aggregate_function();
	duckdb_aggregate_function_set_name(fn, "vesk_rpq_walk");
	duckdb_logical_type params[] = {bigint, bigint, varchar, varchar, varchar, bigint, varchar, boolean};
	for (auto p : params) {
		duckdb_aggregate_function_add_parameter(fn, p);
	}
	duckdb_aggregate_function_set_return_type(fn, rows);
	duckdb_aggregate_function_set_functions(fn, state_size, state_init, update, combine, finalize);
	duckdb_aggregate_function_set_destructor(fn, state_destroy);
	// Start rows carry NULL ends; they must reach the update.
	duckdb_aggregate_function_set_special_handling(fn);
	bool ok = duckdb_register_aggregate_function(con, fn) == DuckDBSuccess;
	duckdb_destroy_aggregate_function(&fn);
	for (auto *t : {&bigint, &varchar, &boolean, &bigints, &varchars, &row, &rows}) {
		duckdb_destroy_logical_type(t);
	}
	if (!ok) {
		access->set_error(info, "vesk: could not register vesk_rpq_walk");
	}
	return ok;
}

} // namespace vesk
