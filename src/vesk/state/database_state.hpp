#pragma once
#include "vesk/catalog/snapshot.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace vesk {

// What the engine remembers per client connection.
struct ConnectionState {
	bool last_compile_was_contradiction = false;
	int64_t asserted_key_compile_count = 0;
};

// Everything the engine keeps for one database instance. Each LOAD into a new database makes a
// fresh one, so two databases never see each other's state.
class DatabaseState {
public:
	std::mutex &mutex() {
		return mutex_;
	}
	// Caller holds mutex().
	ConnectionState &connection(uint64_t connection_id) {
		return connections_[connection_id];
	}
	// Caller holds mutex(). Reading must not add an entry: connections come and go, and the engine
	// is never told when one closes.
	ConnectionState connection_or_default(uint64_t connection_id) const {
		auto it = connections_.find(connection_id);
		return it == connections_.end() ? ConnectionState{} : it->second;
	}

	// Caller holds mutex(). Registrations publish through this.
	catalog::CatalogVersions &catalog() {
		return catalog_;
	}
	// Takes the lock. A compile reads only the snapshot it took here, so registrations running
	// meanwhile never change it.
	catalog::SnapshotPtr catalog_snapshot() {
		std::lock_guard<std::mutex> lock(mutex_);
		return catalog_.current();
	}
	// Caller holds mutex(). Everything vesk_clear_catalog() resets; foreign keys stay.
	void clear_catalog() {
		catalog_.update([](catalog::Catalog &c) { c.clear(); });
		// Rule state belongs here too once the engine stores rules; there is none yet.
	}

private:
	std::mutex mutex_;
	std::map<uint64_t, ConnectionState> connections_;
	catalog::CatalogVersions catalog_;
};

using DatabaseStatePtr = std::shared_ptr<DatabaseState>;

} // namespace vesk
