#include "vesk/state/database_state.hpp"

namespace vesk {

Compiled DatabaseState::compile(std::string_view text, CompileRoad road) {
	catalog::SnapshotPtr snapshot;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		snapshot = catalog_.current();
		if (auto kept = compile_cache_.find(snapshot->version, road, text)) {
			return std::move(*kept);
		}
	}
	// Registrations may publish newer versions meanwhile; the entry is kept under the version it
	// was compiled against, which the cache drops once it has seen a newer one.
	Compiled compiled = compile_node_text(text, snapshot->catalog, road);
	std::lock_guard<std::mutex> lock(mutex_);
	compile_cache_.store(snapshot->version, road, text, compiled);
	return compiled;
}

} // namespace vesk
