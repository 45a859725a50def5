/*
 * Holds recently used graphs in a list ordered by use, and a bounded queue of tickets that carries
 * a lookup's outcome from check() to a later take(). After a miss, the key and fingerprint read
 * back from the ticket are what keep() needs to store the newly built graph. One mutex guards both
 * lists and the ticket counter, and graphs are shared by pointer, so evicting one leaves its other
 * holders unaffected.
 */
#include "vesk/graph/cache.hpp"

#include <algorithm>
#include <random>

namespace vesk::graph {

namespace {

uint64_t arcs(const Graph &g) {
	return g.out().ends.size() + (g.directed() ? g.in().ends.size() : 0) + g.edges().size();
}

uint64_t drawn_key() {
	std::random_device device;
	return static_cast<uint64_t>(device()) << 32 ^ device();
}

} // namespace

Cache::Cache() : print_key_(drawn_key()) {
}

int64_t Cache::check(const std::string &key, const std::optional<std::string> &fingerprint) {
	std::lock_guard<std::mutex> lock(mutex_);
	Ticket t{++next_, fingerprint.has_value(), key, fingerprint.value_or(""), nullptr, {}, nullptr};
	auto it = !fingerprint ? entries_.end() : std::find_if(entries_.begin(), entries_.end(), [&](const Entry &e) {
		return e.key == key && e.fingerprint == *fingerprint;
	});
	if (it != entries_.end()) {
		t.graph = it->graph;
		t.seen = it->graph;
		t.keys = it->keys;
		// The hit's fields are copied before this, because the rotation moves it to the front and
		// may leave `it` on another entry.
		std::rotate(entries_.begin(), it, it + 1);
	}
	const int64_t id = t.graph ? t.id : -t.id;
	tickets_.push_back(std::move(t));
	if (tickets_.size() > kTickets) {
		tickets_.pop_front();
	}
	return id;
}

Cache::Taken Cache::take(int64_t ticket) {
	std::lock_guard<std::mutex> lock(mutex_);
	const int64_t id = ticket < 0 ? -ticket : ticket;
	auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const Ticket &t) { return t.id == id; });
	Taken out;
	if (it == tickets_.end()) {
		return out;
	}
	out.key = it->key;
	out.fingerprint = it->fingerprint;
	if (ticket > 0) {
		// The first take moves the strong pointer out, so the ticket stops pinning the graph; a
		// later take finds it only while something else holds it.
		out.graph = it->graph ? std::move(it->graph) : it->seen.lock();
		it->graph = nullptr;
		out.keys = it->keys;
		out.known = out.graph != nullptr;
	} else {
		out.known = it->keeps;
	}
	return out;
}

void Cache::keep(const std::string &key, const std::string &fingerprint, std::shared_ptr<const Graph> graph,
                 std::shared_ptr<const NodeKeys> keys) {
	if (!graph || arcs(*graph) > kArcs) {
		return;
	}
	std::lock_guard<std::mutex> lock(mutex_);
	// A key's older versions are of no further use.
	entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry &e) { return e.key == key; }),
	               entries_.end());
	entries_.push_front({key, fingerprint, std::move(graph), std::move(keys)});
	uint64_t total = 0;
	size_t kept = 0;
	// Newest first, entries stay while the running total fits: with 15, 20 and 10 million arcs the
	// third makes 45 million, so two remain.
	for (; kept < entries_.size() && kept < kGraphs; ++kept) {
		total += arcs(*entries_[kept].graph);
		if (total > kArcs) {
			break;
		}
	}
	entries_.resize(std::max<size_t>(kept, 1));
}

} // namespace vesk::graph
