#pragma once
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

private:
	std::mutex mutex_;
	std::map<uint64_t, ConnectionState> connections_;
};

using DatabaseStatePtr = std::shared_ptr<DatabaseState>;

} // namespace vesk
