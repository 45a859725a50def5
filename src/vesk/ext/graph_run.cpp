// vesk_graph(algorithm, options, nodes, edges, sets): one graph algorithm over a graph that the
// caller's statement gathers, so it reads the caller's own transaction. Nodes are numbered 1 ..
// nodes by the caller; `edges` is a list of {a, b, w} between those numbers and `sets` a list of
// {kind, a}, kind 2 to 6 for the members of of, from_, to, between and full. It returns the
// result rows as a list of {n1, n2, n3, i, x, t}: node numbers in n1 .. n3 and a value in i
// (integer), x (real) or t (truth), the fields the algorithm does not fill NULL.
//
// A scalar over lists like vesk_rpq_walk (see there why no aggregate) that runs once per row.
// vesk_graph_diagnostics() returns the JSON of the last run whose diagnostic_info was set.
#include "vesk/common/error.hpp"
#include "vesk/ext/extension.hpp"
#include "vesk/ext/list_args.hpp"
#include "vesk/graph/run.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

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

graph::Request request_of(duckdb_data_chunk input, idx_t row) {
	auto arg = [&](idx_t i) { return duckdb_data_chunk_get_vector(input, i); };
	duckdb_vector name = arg(0), nodes = arg(2);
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
	if (!valid(duckdb_vector_get_validity(nodes), row)) {
		throw EngineError("vesk_graph: its argument 'nodes' is NULL");
	}
	const int64_t count = static_cast<const int64_t *>(duckdb_vector_get_data(nodes))[row];
	if (count < 0 || count >= static_cast<int64_t>(UINT32_MAX)) {
		throw EngineError("vesk_graph: a graph holds 0 to " + std::to_string(UINT32_MAX - 1) + " nodes, not " +
		                  std::to_string(count));
	}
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

// Field by field, so each field's validity is made writable once, and only where a NULL goes.
void write_rows(const std::vector<graph::Result> &results, duckdb_vector output) {
	idx_t total = 0;
	for (const auto &r : results) {
		total += r.rows;
	}
	ListOutput<6> out(output, total);
	uint64_t *validity[6] = {};
	auto nulls = [&](int field, idx_t from, idx_t count) {
		if (!validity[field]) {
			duckdb_vector_ensure_validity_writable(out.field[field]);
			validity[field] = duckdb_vector_get_validity(out.field[field]);
		}
		for (idx_t i = from; i < from + count; ++i) {
			duckdb_validity_set_row_invalid(validity[field], i);
		}
	};
	auto data = [&](int field) { return duckdb_vector_get_data(out.field[field]); };
	idx_t at = 0;
	for (idx_t row = 0; row < results.size(); ++row) {
		const auto &r = results[row];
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
			for (idx_t i = 0; i < r.rows; ++i) {
				to[i] = static_cast<int64_t>(r.nodes[k][i]) + 1;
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

void run_graph(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		DatabaseState &state = state_of(duckdb_scalar_function_get_extra_info(info));
		const idx_t rows = duckdb_data_chunk_get_size(input);
		std::vector<graph::Result> results;
		results.reserve(rows);
		for (idx_t row = 0; row < rows; ++row) {
			graph::Request request = request_of(input, row);
			const bool diagnose = request.options.flag("diagnostic_info");
			graph::Diagnostics diagnostics;
			results.push_back(graph::run(std::move(request), diagnose ? &diagnostics : nullptr));
			if (diagnose) {
				std::lock_guard<std::mutex> lock(state.mutex());
				state.set_graph_diagnostics(diagnostics.json());
			}
		}
		write_rows(results, output);
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

void run_diagnostics(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	DatabaseState &state = state_of(duckdb_scalar_function_get_extra_info(info));
	const idx_t rows = duckdb_data_chunk_get_size(input);
	std::string json;
	{
		std::lock_guard<std::mutex> lock(state.mutex());
		json = state.graph_diagnostics();
	}
	if (json.empty()) {
		duckdb_vector_ensure_validity_writable(output);
	}
	for (idx_t r = 0; r < rows; ++r) {
		if (json.empty()) {
			duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), r);
		} else {
			duckdb_vector_assign_string_element_len(output, r, json.data(), json.size());
		}
	}
}

} // namespace

bool register_graph_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                              const DatabaseStatePtr &state) {
	auto bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	auto varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	auto dbl = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
	auto tinyint = duckdb_create_logical_type(DUCKDB_TYPE_TINYINT);
	auto boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
	auto varchars = duckdb_create_list_type(varchar);
	duckdb_logical_type edge_fields[] = {bigint, bigint, dbl};
	const char *edge_names[] = {"a", "b", "w"};
	auto edge = duckdb_create_struct_type(edge_fields, edge_names, 3);
	auto edges = duckdb_create_list_type(edge);
	duckdb_logical_type set_fields[] = {tinyint, bigint};
	const char *set_names[] = {"kind", "a"};
	auto member = duckdb_create_struct_type(set_fields, set_names, 2);
	auto members = duckdb_create_list_type(member);
	duckdb_logical_type row_fields[] = {bigint, bigint, bigint, bigint, dbl, boolean};
	const char *row_names[] = {"n1", "n2", "n3", "i", "x", "t"};
	auto row = duckdb_create_struct_type(row_fields, row_names, 6);
	auto rows = duckdb_create_list_type(row);

	auto fn = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(fn, "vesk_graph");
	for (auto p : {varchar, varchars, bigint, edges, members}) {
		duckdb_scalar_function_add_parameter(fn, p);
	}
	duckdb_scalar_function_set_return_type(fn, rows);
	duckdb_scalar_function_set_function(fn, run_graph);
	// NULL arguments reach the function: a NULL list is an empty one, a NULL name or count is refused.
	duckdb_scalar_function_set_special_handling(fn);
	duckdb_scalar_function_set_extra_info(fn, new_state_handle(state), delete_state_handle);
	bool ok = duckdb_register_scalar_function(con, fn) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&fn);

	auto diag = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(diag, "vesk_graph_diagnostics");
	duckdb_scalar_function_set_return_type(diag, varchar);
	duckdb_scalar_function_set_volatile(diag);
	duckdb_scalar_function_set_function(diag, run_diagnostics);
	duckdb_scalar_function_set_extra_info(diag, new_state_handle(state), delete_state_handle);
	ok = ok && duckdb_register_scalar_function(con, diag) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&diag);

	for (auto *t :
	     {&bigint, &varchar, &dbl, &tinyint, &boolean, &varchars, &edge, &edges, &member, &members, &row, &rows}) {
		duckdb_destroy_logical_type(t);
	}
	if (!ok) {
		access->set_error(info, "vesk: could not register vesk_graph");
	}
	return ok;
}

} // namespace vesk
