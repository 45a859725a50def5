// The two ends of a vesk_graph run: the request a call's arguments make, in the numbered form and
// in the keyed one, and the list of rows its answer is written as.
#include "vesk/ext/graph_call.hpp"

#include "vesk/common/error.hpp"
#include "vesk/ext/graph_values.hpp"
#include "vesk/graph/pool.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::graph_call {

namespace {

std::string text_at(duckdb_vector v, idx_t row) {
	return std::string(text_of(static_cast<const duckdb_string_t *>(duckdb_vector_get_data(v)), row));
}

// A node number from 1 as the index from 0; nullopt for one that names no node.
bool node_index(int64_t number, uint32_t nodes, uint32_t &out) {
	if (number < 1 || number > static_cast<int64_t>(nodes)) {
		return false;
	}
	out = static_cast<uint32_t>(number - 1);
	return true;
}

void check_node_count(uint64_t count) {
	if (count >= UINT32_MAX) {
		throw EngineError("vesk_graph: a graph holds 0 to " + std::to_string(UINT32_MAX - 1) + " nodes, not " +
		                  std::to_string(count));
	}
}

} // namespace

// The algorithm and its options, which every form reads alike.
graph::Request request_head(duckdb_data_chunk input, idx_t row) {
	auto arg = [&](idx_t i) { return duckdb_data_chunk_get_vector(input, i); };
	duckdb_vector name = arg(0);
	if (!valid(duckdb_vector_get_validity(name), row)) {
		throw EngineError("vesk_graph: its argument 'algorithm' is NULL");
	}
	graph::Request r;
	const std::string algorithm = text_at(name, row);
	r.algorithm = graph::find_algorithm(algorithm);
	if (!r.algorithm) {
		throw EngineError("vesk_graph: unknown algorithm '" + algorithm.substr(0, 80) + "'");
	}
	const ListArg options(arg(1));
	std::vector<std::string> texts;
	const auto oe = options.at(row);
	for (idx_t i = oe.offset; i < oe.offset + oe.length; ++i) {
		if (options.present(i)) {
			texts.push_back(text_at(options.child, i));
		}
	}
	r.options = graph::read_options(*r.algorithm, texts);
	return r;
}

graph::Request request_of(duckdb_data_chunk input, idx_t row) {
	auto arg = [&](idx_t i) { return duckdb_data_chunk_get_vector(input, i); };
	graph::Request r = request_head(input, row);
	duckdb_vector nodes = arg(2);
	if (!valid(duckdb_vector_get_validity(nodes), row)) {
		throw EngineError("vesk_graph: its argument 'nodes' is NULL");
	}
	const int64_t count = static_cast<const int64_t *>(duckdb_vector_get_data(nodes))[row];
	if (count < 0) {
		throw EngineError("vesk_graph: a graph holds 0 to " + std::to_string(UINT32_MAX - 1) + " nodes, not " +
		                  std::to_string(count));
	}
	check_node_count(static_cast<uint64_t>(count));
	r.nodes = static_cast<uint32_t>(count);
	const ListArg edges(arg(3));
	const Values a(duckdb_struct_vector_get_child(edges.child, 0)), b(duckdb_struct_vector_get_child(edges.child, 1)),
	    w(duckdb_struct_vector_get_child(edges.child, 2));
	const auto ee = edges.at(row);
	r.edges.reserve(ee.length);
	for (idx_t i = ee.offset; i < ee.offset + ee.length; ++i) {
		graph::Edge e;
		// An edge with an end that is unknown or no node is no edge of the graph.
		if (!edges.present(i) || !a.present(i) || !b.present(i) || !node_index(a.get<int64_t>(i), r.nodes, e.a) ||
		    !node_index(b.get<int64_t>(i), r.nodes, e.b)) {
			continue;
		}
		if (r.options.weighted) {
			if (!w.present(i)) {
				throw EngineError(graph::missing_weight_message(*r.algorithm, r.options.edge_concept));
			}
			e.w = w.get<double>(i);
		}
		r.edges.push_back(e);
	}
	const ListArg sets(arg(4));
	const Values kind(duckdb_struct_vector_get_child(sets.child, 0)),
	    node(duckdb_struct_vector_get_child(sets.child, 1));
	const auto se = sets.at(row);
	for (idx_t i = se.offset; i < se.offset + se.length; ++i) {
		uint32_t v;
		if (!sets.present(i) || !kind.present(i) || !node.present(i) || !node_index(node.get<int64_t>(i), r.nodes, v)) {
			continue;
		}
		const int k = kind.get<int8_t>(i) - 2;
		if (k >= 0 && k < graph::kNodeSets) {
			r.sets[k].push_back(v);
		}
	}
	return r;
}

// A keyed argument's list, or none for a NULL of no type.
std::optional<ListArg> keyed_list(duckdb_vector v) {
	duckdb_logical_type t = duckdb_vector_get_column_type(v);
	const bool list = duckdb_get_type_id(t) == DUCKDB_TYPE_LIST;
	duckdb_destroy_logical_type(&t);
	return list ? std::optional<ListArg>(ListArg(v)) : std::nullopt;
}

// A refusal of the run `r` asks for, naming its algorithm and edges.
[[noreturn]] void refuse(const graph::Request &r, const std::string &what) {
	throw EngineError("vesk_graph: " + std::string(r.algorithm->name) + " over the edges of '" +
	                  r.options.edge_concept + "': " + what);
}

namespace {

// A list's values of a key type a hash reads, else a refusal naming the run.
ValueVector key_values(duckdb_vector values, const graph::Request &r) {
	ValueVector v(values);
	uint64_t none;
	if (!key_hashes(v, 0, 0, 0, &none)) {
		refuse(r, "its node keys are of a type it does not read");
	}
	return v;
}

// Rows of a long list are hashed and found in chunks of this many, on the run's threads.
constexpr size_t kKeyChunk = 16384;
constexpr size_t kPositionChunk = 1 << 18;

} // namespace

// The keyed form's node keys: the kept ones, else those the statement lists in key order.
std::shared_ptr<const graph::NodeKeys> node_keys(duckdb_vector keys, const graph::Request &r, uint64_t key,
                                                 std::shared_ptr<const graph::NodeKeys> kept) {
	const std::optional<ListArg> list = keyed_list(keys);
	const auto entry = list ? list->at(0) : duckdb_list_entry{0, 0};
	check_node_count(entry.length);
	if (kept && kept->nodes() == entry.length) {
		return kept;
	}
	std::vector<uint64_t> hashes(entry.length);
	if (list) {
		key_hashes(key_values(list->child, r), entry.offset, entry.offset + entry.length, key, hashes.data());
	}
	auto made = std::make_shared<const graph::NodeKeys>(hashes);
	if (made->collided()) {
		refuse(r, "two node keys share a hash; run the statement again");
	}
	return made;
}

// Where each node's key stands in `listed`, by node number: the keys of `numbered` listed again in
// another order. Anything but each of its keys once is refused, as a kept graph that is gone.
std::vector<uint32_t> listed_positions(duckdb_vector listed, const graph::NodeKeys &numbered, uint64_t key,
                                       const graph::Request &r) {
	constexpr uint32_t kNone = UINT32_MAX;
	const std::optional<ListArg> list = keyed_list(listed);
	const auto entry = list ? list->at(0) : duckdb_list_entry{0, 0};
	auto refuse_keys = [&] { refuse(r, "its node keys are not those it was numbered by; run the statement again"); };
	if (entry.length != numbered.nodes()) {
		refuse_keys();
	}
	std::vector<uint32_t> positions(entry.length, kNone);
	if (!list) {
		return positions;
	}
	const ValueVector values = key_values(list->child, r);
	std::atomic<bool> repeated{false};
	graph::Pool pool(r.limits.threads);
	// A statement answered from a kept graph pays this alone: threads start only for lists long
	// enough to repay starting them.
	pool.run(entry.length, kPositionChunk, [&](size_t begin, size_t end, unsigned) {
		std::vector<uint64_t> hashes(end - begin);
		key_hashes(values, entry.offset + begin, entry.offset + end, key, hashes.data());
		for (size_t k = begin; k < end; ++k) {
			if (k + graph::NodeKeys::kAhead < end) {
				numbered.prefetch(hashes[k + graph::NodeKeys::kAhead - begin]);
			}
			const auto v = numbered.number(hashes[k - begin]);
			// Each number is some position's alone, so no two threads write one slot unless repeated.
			if (!v || std::atomic_ref<uint32_t>(positions[*v]).exchange(static_cast<uint32_t>(k)) != kNone) {
				repeated = true;
			}
		}
	});
	if (repeated) {
		refuse_keys();
	}
	return positions;
}

// The keyed form's edges and members, their ends found by key.
void read_keyed(duckdb_data_chunk input, const graph::NodeKeys &keys, uint64_t key, graph::Request &r) {
	r.nodes = keys.nodes();
	graph::Pool pool(r.limits.threads);
	constexpr uint32_t kNone = UINT32_MAX;
	if (const auto edges = keyed_list(duckdb_data_chunk_get_vector(input, 3))) {
		const ValueVector a = key_values(duckdb_struct_vector_get_child(edges->child, 0), r),
		                  b = key_values(duckdb_struct_vector_get_child(edges->child, 1), r);
		const Values w(duckdb_struct_vector_get_child(edges->child, 2));
		const auto entry = edges->at(0);
		std::vector<graph::Edge> found(entry.length, graph::Edge{kNone, kNone, 1});
		pool.run(entry.length, kKeyChunk, [&](size_t begin, size_t end, unsigned) {
			std::vector<uint64_t> from(end - begin), to(end - begin);
			key_hashes(a, entry.offset + begin, entry.offset + end, key, from.data());
			key_hashes(b, entry.offset + begin, entry.offset + end, key, to.data());
			for (size_t k = begin; k < end; ++k) {
				if (k + graph::NodeKeys::kAhead < end) {
					keys.prefetch(from[k + graph::NodeKeys::kAhead - begin]);
					keys.prefetch(to[k + graph::NodeKeys::kAhead - begin]);
				}
				const idx_t i = entry.offset + k;
				// An edge with an end that is unknown or no node is no edge of the graph.
				if (!edges->present(i) || !valid(a.validity, i) || !valid(b.validity, i)) {
					continue;
				}
				const auto s = keys.number(from[k - begin]), t = keys.number(to[k - begin]);
				if (!s || !t) {
					continue;
				}
				graph::Edge &e = found[k];
				e.a = *s;
				e.b = *t;
				if (r.options.weighted) {
					if (!w.present(i)) {
						throw EngineError(graph::missing_weight_message(*r.algorithm, r.options.edge_concept));
					}
					e.w = w.get<double>(i);
				}
			}
		});
		r.edges.reserve(found.size());
		for (const auto &e : found) {
			if (e.a != kNone) {
				r.edges.push_back(e);
			}
		}
	}
	if (const auto sets = keyed_list(duckdb_data_chunk_get_vector(input, 4))) {
		const Values kind(duckdb_struct_vector_get_child(sets->child, 0));
		const ValueVector node = key_values(duckdb_struct_vector_get_child(sets->child, 1), r);
		const auto entry = sets->at(0);
		std::vector<uint64_t> members(entry.length);
		key_hashes(node, entry.offset, entry.offset + entry.length, key, members.data());
		for (idx_t k = 0; k < entry.length; ++k) {
			const idx_t i = entry.offset + k;
			if (!sets->present(i) || !kind.present(i) || !valid(node.validity, i)) {
				continue;
			}
			const auto v = keys.number(members[k]);
			const int set = kind.get<int8_t>(i) - 2;
			if (v && set >= 0 && set < graph::kNodeSets) {
				r.sets[set].push_back(*v);
			}
		}
	}
}

namespace {

// Marks rows [from, from + count) invalid in a validity mask, a word at a time where it can.
void clear_bits(uint64_t *mask, idx_t from, idx_t count) {
	idx_t i = from;
	const idx_t end = from + count;
	for (; i < end && i % 64 != 0; ++i) {
		mask[i / 64] &= ~(uint64_t{1} << (i % 64));
	}
	for (; i + 64 <= end; i += 64) {
		mask[i / 64] = 0;
	}
	for (; i < end; ++i) {
		mask[i / 64] &= ~(uint64_t{1} << (i % 64));
	}
}

} // namespace

// Field by field, so each field's validity is made writable once, and only where a NULL goes. A
// row without a result is NULL. A node is written as its number from 1, or as its position from 1
// in the statement's keys when `positions` gives them.
void write_rows(const std::vector<const graph::Result *> &results, duckdb_vector output,
                const std::vector<uint32_t> &positions) {
	idx_t total = 0;
	for (const auto *r : results) {
		total += r ? r->rows : 0;
	}
	ListOutput<6> out(output, total);
	uint64_t *validity[6] = {};
	auto nulls = [&](int field, idx_t from, idx_t count) {
		if (!validity[field]) {
			duckdb_vector_ensure_validity_writable(out.field[field]);
			validity[field] = duckdb_vector_get_validity(out.field[field]);
		}
		clear_bits(validity[field], from, count);
	};
	auto data = [&](int field) { return duckdb_vector_get_data(out.field[field]); };
	uint64_t *row_validity = nullptr;
	idx_t at = 0;
	for (idx_t row = 0; row < results.size(); ++row) {
		if (!results[row]) {
			if (!row_validity) {
				duckdb_vector_ensure_validity_writable(output);
				row_validity = duckdb_vector_get_validity(output);
			}
			duckdb_validity_set_row_invalid(row_validity, row);
			out.entries[row] = {at, 0};
			continue;
		}
		const auto &r = *results[row];
		out.entries[row] = {at, r.rows};
		int node_columns = 0;
		bool with[3] = {};
		for (const auto &c : r.columns) {
			if (c.column == graph::Column::Node) {
				++node_columns;
			} else {
				with[static_cast<int>(c.column) - 1] = true;
			}
		}
		for (int k = 0; k < 3; ++k) {
			if (k >= node_columns) {
				nulls(k, at, r.rows);
				continue;
			}
			auto *to = static_cast<int64_t *>(data(k)) + at;
			const uint32_t *nodes = r.nodes[k].data();
			if (positions.empty()) {
				for (idx_t i = 0; i < r.rows; ++i) {
					to[i] = static_cast<int64_t>(nodes[i]) + 1;
				}
			} else {
				for (idx_t i = 0; i < r.rows; ++i) {
					to[i] = static_cast<int64_t>(positions[nodes[i]]) + 1;
				}
			}
		}
		if (with[0]) {
			std::copy(r.integers.begin(), r.integers.end(), static_cast<int64_t *>(data(3)) + at);
		} else {
			nulls(3, at, r.rows);
		}
		if (with[1]) {
			std::copy(r.reals.begin(), r.reals.end(), static_cast<double *>(data(4)) + at);
		} else {
			nulls(4, at, r.rows);
		}
		if (with[2]) {
			auto *to = static_cast<bool *>(data(5)) + at;
			for (idx_t i = 0; i < r.rows; ++i) {
				to[i] = r.truths[i] != 0;
			}
		} else {
			nulls(5, at, r.rows);
		}
		at += r.rows;
	}
}

} // namespace vesk::graph_call
