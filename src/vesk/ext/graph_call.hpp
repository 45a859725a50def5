#pragma once
// The two ends of a vesk_graph run that graph_run.cpp drives between them: the request a call's
// arguments make, and the list of rows its answer is written as.
#include "vesk/common/capi.hpp"
#include "vesk/ext/list_args.hpp"
#include "vesk/graph/node_keys.hpp"
#include "vesk/graph/run.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::graph_call {

// The algorithm and its options, which every form reads alike.
graph::Request request_head(duckdb_data_chunk input, idx_t row);
// The numbered form's request: nodes 1 .. nodes, edges and members between those numbers.
graph::Request request_of(duckdb_data_chunk input, idx_t row);
// A keyed argument's list, or none for a NULL of no type.
std::optional<ListArg> keyed_list(duckdb_vector v);
// A refusal of the run `r` asks for, naming its algorithm and edges.
[[noreturn]] void refuse(const graph::Request &r, const std::string &what);
// The keyed form's node keys: the kept ones, else those the statement lists in key order.
std::shared_ptr<const graph::NodeKeys> node_keys(duckdb_vector keys, const graph::Request &r, uint64_t key,
                                                 std::shared_ptr<const graph::NodeKeys> kept);
// Where each node's key stands in `listed`, by node number: the keys of `numbered` listed again in
// another order. Anything but each of its keys once is refused, as a kept graph that is gone.
std::vector<uint32_t> listed_positions(duckdb_vector listed, const graph::NodeKeys &numbered, uint64_t key,
                                       const graph::Request &r);
// The keyed form's edges and members, their ends found by key.
void read_keyed(duckdb_data_chunk input, const graph::NodeKeys &keys, uint64_t key, graph::Request &r);

// The answer's rows, one list per input row: node numbers from 1 (or positions from 1 in the
// statement's keys when `positions` gives them), a NULL list for a row without a result.
void write_rows(const std::vector<const graph::Result *> &results, duckdb_vector output,
                const std::vector<uint32_t> &positions = {});

} // namespace vesk::graph_call
