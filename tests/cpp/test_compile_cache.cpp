/*
 * Exercises the compile cache alone and then through DatabaseState. The first tests store and find
 * entries by version, road and text, and read size() and bytes() to see what was replaced, evicted
 * or refused. The later ones change the catalog under state.mutex() and check that compile()
 * follows the change, in one thread and then with six readers beside one writer. In all of them
 * compile() is called without holding that mutex, while catalog updates and looks into
 * compile_cache() take it.
 */
#include "vesk/common/error.hpp"
#include "vesk/state/compile_cache.hpp"
#include "vesk/state/database_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace vesk;

namespace {

Compiled sql(const std::string &text, bool contradiction = false) {
	return Compiled{text, contradiction};
}

// What one entry of `text` compiled to `out` is charged, measured on an empty cache.
size_t charge_of(const std::string &text, const std::string &out) {
	// Measuring a real store keeps the tests free of the cache's own formula for an entry's
	// overhead.
	CompileCache probe;
	probe.store(1, CompileRoad::Direct, text, sql(out));
	return probe.bytes();
}

} // namespace

TEST(CompileCache, AnEntryIsFoundOnlyUnderItsOwnVersionRoadAndText) {
	CompileCache cache;
	cache.store(3, CompileRoad::Direct, "[9,,,a]", sql("SELECT 1", true));
	auto hit = cache.find(3, CompileRoad::Direct, "[9,,,a]");
	ASSERT_TRUE(hit.has_value());
	EXPECT_EQ(hit->sql, "SELECT 1");
	EXPECT_TRUE(hit->contradiction);
	EXPECT_FALSE(cache.find(3, CompileRoad::Compile, "[9,,,a]"));
	EXPECT_FALSE(cache.find(3, CompileRoad::Direct, "[9,,,b]"));
	// One byte short of the stored text: a prefix is no match.
	EXPECT_FALSE(cache.find(3, CompileRoad::Direct, "[9,,,a"));
	// This miss leaves the entry in place, as the size of 1 below shows; only a find with a newer
	// version clears the cache.
	EXPECT_FALSE(cache.find(2, CompileRoad::Direct, "[9,,,a]")); // an older reader
	EXPECT_EQ(cache.size(), 1u);
	EXPECT_FALSE(cache.find(4, CompileRoad::Direct, "[9,,,a]")); // a newer catalog empties it
	EXPECT_EQ(cache.size(), 0u);
	EXPECT_EQ(cache.bytes(), 0u);
	EXPECT_EQ(cache.version(), 4u);
}

TEST(CompileCache, ACompileFinishedAgainstAnOlderVersionIsNotKept) {
	CompileCache cache;
	cache.store(5, CompileRoad::Direct, "t", sql("new"));
	cache.store(4, CompileRoad::Direct, "t", sql("old"));
	EXPECT_EQ(cache.find(5, CompileRoad::Direct, "t")->sql, "new");
	// Nothing is stored under "u" yet, so this store is refused for its version alone and not
	// because a better entry exists.
	cache.store(4, CompileRoad::Direct, "u", sql("old"));
	EXPECT_FALSE(cache.find(4, CompileRoad::Direct, "u"));
	EXPECT_FALSE(cache.find(5, CompileRoad::Direct, "u"));
	cache.store(6, CompileRoad::Direct, "u", sql("newer")); // a newer store drops the rest
	EXPECT_FALSE(cache.find(6, CompileRoad::Direct, "t"));
	EXPECT_EQ(cache.find(6, CompileRoad::Direct, "u")->sql, "newer");
	EXPECT_EQ(cache.size(), 1u);
}

TEST(CompileCache, StoringATextAgainReplacesItsEntryAndItsCharge) {
	CompileCache cache;
	cache.store(1, CompileRoad::Direct, "t", sql("first"));
	// Were the first charge not given back, bytes() would be the sum of both entries.
	cache.store(1, CompileRoad::Direct, "t", sql("the second"));
	EXPECT_EQ(cache.size(), 1u);
	EXPECT_EQ(cache.bytes(), charge_of("t", "the second"));
	EXPECT_EQ(cache.find(1, CompileRoad::Direct, "t")->sql, "the second");
}

TEST(CompileCache, TheLeastRecentlyUsedEntryGoesFirstAndAnOversizedOneIsNeverKept) {
	// The texts a, b and c and their outputs have equal lengths, so each entry costs exactly `one`
	// and the budget of 2 * one holds two of them.
	size_t one = charge_of("a", "xxxx");
	CompileCache cache(2 * one);
	cache.store(1, CompileRoad::Direct, "a", sql("xxxx"));
	cache.store(1, CompileRoad::Direct, "b", sql("xxxx"));
	ASSERT_TRUE(cache.find(1, CompileRoad::Direct, "a")); // now b is the oldest use
	cache.store(1, CompileRoad::Direct, "c", sql("xxxx"));
	EXPECT_TRUE(cache.find(1, CompileRoad::Direct, "a"));
	EXPECT_FALSE(cache.find(1, CompileRoad::Direct, "b"));
	EXPECT_TRUE(cache.find(1, CompileRoad::Direct, "c"));
	EXPECT_EQ(cache.bytes(), 2 * one);
	// The output alone is as long as the whole budget, so with its key the entry can't fit even in
	// an empty cache.
	cache.store(1, CompileRoad::Direct, "big", sql(std::string(2 * one, 'x')));
	EXPECT_FALSE(cache.find(1, CompileRoad::Direct, "big"));
	EXPECT_EQ(cache.size(), 2u); // refusing it evicted nothing
	EXPECT_LE(cache.bytes(), 2 * one);
}

namespace {

constexpr const char *kSelectV = "[9,,,[10,,,[1,v,a]][11,,,][12,,,][13,,,[0,a,A]][15,,,]]";

// Concept A over table "a", its member v on the column named.
void register_a(DatabaseState &state, const std::string &column) {
	// Both registrations go through one update() and so publish one version, which the threaded
	// test relies on to match versions with column names.
	std::lock_guard<std::mutex> lock(state.mutex());
	state.catalog().update([&](catalog::Catalog &c) {
		c.register_concept("A", "a", "id", "");
		c.register_property("A", "v", column);
	});
}

uint64_t version_of(DatabaseState &state) {
	return state.catalog_snapshot()->version;
}

} // namespace

TEST(DatabaseState, ACompileFollowsEveryCatalogChange) {
	DatabaseState state;
	EXPECT_THROW(state.compile(kSelectV, CompileRoad::Direct), EngineError); // nothing registered
	register_a(state, "col_1");
	auto first = state.compile(kSelectV, CompileRoad::Direct);
	EXPECT_NE(first.sql.find("\"col_1\""), std::string::npos) << first.sql;
	// The same text again must be answered by the same entry: the size read next is still 1.
	EXPECT_EQ(state.compile(kSelectV, CompileRoad::Direct).sql, first.sql);
	{
		// The block ends the lock before register_a takes the same mutex; std::mutex can't be
		// locked twice by one thread.
		std::lock_guard<std::mutex> lock(state.mutex());
		EXPECT_EQ(state.compile_cache().size(), 1u);
	}
	register_a(state, "col_1"); // the same registration again leaves the version and the entry
	{
		std::lock_guard<std::mutex> lock(state.mutex());
		EXPECT_EQ(state.compile_cache().size(), 1u);
	}
	register_a(state, "col_2");
	auto second = state.compile(kSelectV, CompileRoad::Direct);
	EXPECT_NE(second.sql.find("\"col_2\""), std::string::npos) << second.sql;
	// Compiles afresh from the snapshot's catalog, past the cache, as the reference for what the
	// state answered.
	EXPECT_EQ(second.sql, compile_node_text(kSelectV, state.catalog_snapshot()->catalog, CompileRoad::Direct).sql);
	{
		std::lock_guard<std::mutex> lock(state.mutex());
		state.clear_catalog();
	}
	// The entry for col_2 was made under the earlier version and must not answer for an emptied
	// catalog.
	EXPECT_THROW(state.compile(kSelectV, CompileRoad::Direct), EngineError);
}

TEST(DatabaseState, ThreadsCompilingWhileTheCatalogChangesNeverSeeAnOlderVersion) {
	DatabaseState state;
	register_a(state, "col_0");
	constexpr int kChanges = 200;
	std::atomic<bool> done{false};
	std::atomic<int> stale{0};
	std::atomic<long> compiles{0};
	std::vector<std::thread> readers;
	for (int t = 0; t < 6; ++t) {
		readers.emplace_back([&] {
			while (!done.load()) {
				// Read before compiling: the catalog may move on in between, so a newer column is
				// fine and only an older one counts. With before = 5, col_4 gives 4 + 1 = 5 and
				// passes, col_3 gives 4 and is stale.
				uint64_t before = version_of(state);
				auto out = state.compile(kSelectV, CompileRoad::Direct);
				// Version n maps v to col_<n - 1>: the first registration published version 1.
				auto at = out.sql.find("\"col_");
				// at + 5 skips the quote and col_, and stol stops at the closing quote. A missing
				// column gives -1, which counts as stale for any published version.
				long column = at == std::string::npos ? -1 : std::stol(out.sql.substr(at + 5));
				if (column + 1 < static_cast<long>(before)) {
					++stale;
				}
				++compiles;
			}
		});
	}
	// Each change waits for a compile after the one before (the first for a first compile), so that
	// the readers compile while the catalog changes however the machine schedules the threads.
	for (int n = 1; n <= kChanges; ++n) {
		for (long seen = compiles.load(); compiles.load() == seen;) {
			std::this_thread::yield();
		}
		register_a(state, "col_" + std::to_string(n));
	}
	// The readers use `state` and the counters by reference, so they are stopped and joined before
	// the totals are read.
	done = true;
	for (auto &r : readers) {
		r.join();
	}
	EXPECT_EQ(stale.load(), 0);
	// Holds by construction, since each of the 200 changes waited for the counter to move.
	EXPECT_GE(compiles.load(), kChanges);
	auto last = state.compile(kSelectV, CompileRoad::Direct);
	EXPECT_NE(last.sql.find("\"col_" + std::to_string(kChanges) + "\""), std::string::npos) << last.sql;
}
