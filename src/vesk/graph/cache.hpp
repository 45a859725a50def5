#pragma once
// The graphs of one database kept between statements. A statement names its graph by a key (what
// it gathers, and how the graph is shaped) and a fingerprint of the rows it would gather as its
// own transaction sees them: the row print of every relation read (graph/fingerprint.hpp).
// Any write, through whatever connection, moves the fingerprint for the statements that see it,
// so a kept graph is only ever reused over the rows it was built from.
//
// check() hands out a ticket: positive when a graph of that key and fingerprint is kept (the
// statement then skips its gathering), negative when not (it gathers, and the run keeps what it
// builds, unless the statement had no fingerprint to keep it under). The ticket holds a hit's
// graph until the run takes it, so evicting it meanwhile loses nothing. A graph is kept with its
// node keys (graph/node_keys.hpp), which the statement's members are then found by.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk/graph/graph.hpp"
#include "vesk/graph/node_keys.hpp"

namespace vesk::graph {

class Cache {
public:
	Cache();

	// `fingerprint` absent: the rows have no version (graph/fingerprint.hpp), so nothing is reused
	// or kept.
	int64_t check(const std::string &key, const std::optional<std::string> &fingerprint);
	// The key of this database's row prints.
	uint64_t print_key() const {
		return print_key_;
	}

	struct Taken {
		// false: no such ticket (handed out too long ago), or a miss with no fingerprint to keep under
		bool known = false;
		std::shared_ptr<const Graph> graph;   // a hit's graph
		std::shared_ptr<const NodeKeys> keys; // and its node keys, when kept with it
		std::string key, fingerprint;         // a miss's, for keep()
	};
	Taken take(int64_t ticket);
	void keep(const std::string &key, const std::string &fingerprint, std::shared_ptr<const Graph> graph,
	          std::shared_ptr<const NodeKeys> keys);

private:
	struct Entry {
		std::string key, fingerprint;
		std::shared_ptr<const Graph> graph;
		std::shared_ptr<const NodeKeys> keys;
	};
	struct Ticket {
		int64_t id = 0;
		bool keeps = true;
		std::string key, fingerprint;
		std::shared_ptr<const Graph> graph; // until taken
		std::weak_ptr<const Graph> seen;    // a second take's, while the graph lives
		std::shared_ptr<const NodeKeys> keys;
	};
	// Kept graphs, most recently used first.
	static constexpr size_t kGraphs = 4;
	// Arcs over all kept graphs, about 24 bytes each.
	static constexpr uint64_t kArcs = 40'000'000;
	static constexpr size_t kTickets = 256;

	const uint64_t print_key_;
	std::mutex mutex_;
	std::deque<Entry> entries_;
	std::deque<Ticket> tickets_;
	int64_t next_ = 0;
};

} // namespace vesk::graph
