#pragma once
#include "vesk/catalog/snapshot.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/datalog/registry.hpp"
#include "vesk/fivm/views.hpp"
#include "vesk/graph/cache.hpp"
#include "vesk/state/compile_cache.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace vesk {

// What one compile left for vesk_last_compile_was_contradiction(), numbered so the latest wins.
struct CompileRecord {
	bool contradiction = false;
	uint64_t sequence = 0;
};

// What the engine remembers per client connection.
struct ConnectionState {
	CompileRecord compile;
	// Stays 0: the engine never removes a join on an asserted foreign key.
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

	// Caller holds mutex(). The compile road knows its connection; the direct road's replacement
	// scan gets no client context, so it records under the binding thread, the caller's own.
	void record_for_connection(uint64_t connection_id, bool contradiction) {
		connections_[connection_id].compile = {contradiction, ++sequence_};
	}
	void record_for_thread(std::thread::id thread, bool contradiction) {
		threads_[thread] = {contradiction, ++sequence_};
	}
	// Caller holds mutex(). The latest of the connection's and the thread's records.
	bool last_contradiction(uint64_t connection_id, std::thread::id thread) const {
		CompileRecord best = connection_or_default(connection_id).compile;
		auto it = threads_.find(thread);
		if (it != threads_.end() && it->second.sequence > best.sequence) {
			best = it->second;
		}
		return best.contradiction;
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
	// Takes the lock, though not across a compile. The SQL of `text` against the current catalog:
	// kept from an earlier compile against this very version, or compiled now and kept.
	Compiled compile(std::string_view text, CompileRoad road);
	// Caller holds mutex().
	const CompileCache &compile_cache() const {
		return compile_cache_;
	}

	// Caller holds mutex(). Everything vesk_clear_catalog() resets; foreign keys stay, and so do the
	// tables that record what rules derived, which live in the database.
	void clear_catalog() {
		catalog_.update([](catalog::Catalog &c) { c.clear(); });
		rules_.clear();
	}

	// Caller holds mutex(). The registered rules.
	datalog::RuleRegistry &rules() {
		return rules_;
	}

	// Caller holds mutex(). The incremental views: data, not catalog, so vesk_clear_catalog() keeps them.
	fivm::Views &views() {
		return views_;
	}

	// Caller holds mutex(). Edges announced for a table since the database began, and a version that
	// moves with every announcement: a graph built from the table is stale once the version moved.
	struct EdgeNotice {
		uint64_t edges = 0;
		uint64_t version = 0;
	};
	void note_edges(const std::string &table, uint64_t count) {
		EdgeNotice &n = edge_notices_[table];
		n.edges += count;
		++n.version;
	}
	EdgeNotice edge_notice(const std::string &table) const {
		auto it = edge_notices_.find(table);
		return it == edge_notices_.end() ? EdgeNotice{} : it->second;
	}

	// Caller holds mutex(). What the last graph run that asked for diagnostics reported, as JSON.
	void set_graph_diagnostics(std::string json) {
		graph_diagnostics_ = std::move(json);
	}
	const std::string &graph_diagnostics() const {
		return graph_diagnostics_;
	}

	// The graphs kept between statements; locks itself.
	graph::Cache &graph_cache() {
		return graph_cache_;
	}

	// Caller holds mutex(). The refusal of a connection's graph call that its statement reports as
	// data, kept until the caller takes it: the first of the statement's, cleared when the next
	// statement with such a call binds.
	void clear_graph_refusal(uint64_t connection_id) {
		graph_refusals_.erase(connection_id);
	}
	void note_graph_refusal(uint64_t connection_id, const std::string &refusal) {
		graph_refusals_.emplace(connection_id, refusal);
	}
	std::optional<std::string> take_graph_refusal(uint64_t connection_id) {
		auto it = graph_refusals_.find(connection_id);
		if (it == graph_refusals_.end()) {
			return std::nullopt;
		}
		std::string out = std::move(it->second);
		graph_refusals_.erase(it);
		return out;
	}

private:
	std::mutex mutex_;
	std::map<std::string, EdgeNotice> edge_notices_;
	std::string graph_diagnostics_;
	std::map<uint64_t, std::string> graph_refusals_;
	graph::Cache graph_cache_;
	std::map<uint64_t, ConnectionState> connections_;
	std::map<std::thread::id, CompileRecord> threads_;
	uint64_t sequence_ = 0;
	catalog::CatalogVersions catalog_;
	CompileCache compile_cache_;
	datalog::RuleRegistry rules_;
	fivm::Views views_;
};

using DatabaseStatePtr = std::shared_ptr<DatabaseState>;

} // namespace vesk
