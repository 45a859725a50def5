/*
 * Tests the catalog from single registrations up to published versions and their JSON form.
 * Changes go through CatalogVersions::update, which hands a catalog to a callback and publishes
 * the result as a new numbered snapshot; readers hold on to snapshots taken earlier. The
 * DatabaseState tests take the state's mutex before they touch its catalog or its connection and
 * thread records. The remaining tests work on a bare Catalog or on the text helpers, with no
 * versions involved.
 */
#include "vesk/catalog/catalog.hpp"
#include "vesk/catalog/json.hpp"
#include "vesk/catalog/snapshot.hpp"
#include "vesk/common/error.hpp"
#include "vesk/state/database_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <string>

using namespace vesk;
using namespace vesk::catalog;

namespace {

std::string json_string(std::string_view text) {
	std::string out;
	append_json_string(out, text);
	return out;
}

// Takes a plain function pointer, so only lambdas without captures can be passed. When nothing is
// thrown the result is empty, which fails the callers' comparisons; an exception of another type
// escapes and fails the test.
std::string error_of(void (*call)()) {
	try {
		call();
	} catch (const EngineError &e) {
		return e.what();
	}
	return "";
}

} // namespace

TEST(CatalogVersions, UpdatePublishesACopyAndLeavesTakenSnapshotsAlone) {
	CatalogVersions versions;
	auto before = versions.current();
	EXPECT_EQ(before->version, 0u);

	EXPECT_TRUE(versions.update([](Catalog &c) { c.register_concept("A", "a", "id", ""); }));
	auto after = versions.current();
	EXPECT_EQ(after->version, 1u);
	EXPECT_NE(before.get(), after.get());
	EXPECT_EQ(before->catalog.find_concept("A"), nullptr);
	ASSERT_NE(after->catalog.find_concept("A"), nullptr);

	// The second update replaces the table of the same concept, yet the snapshot taken after the
	// first one must still say "a".
	versions.update([](Catalog &c) { c.register_concept("A", "other", "id", ""); });
	EXPECT_EQ(*after->catalog.find_concept("A")->table, "a");
	EXPECT_EQ(*versions.current()->catalog.find_concept("A")->table, "other");
}

TEST(CatalogVersions, UnchangedCatalogKeepsItsVersion) {
	CatalogVersions versions;
	versions.update([](Catalog &c) { c.register_view("V", "SELECT 1"); });
	auto published = versions.current();
	// Registering an identical view leaves the catalog equal to the published one, so update
	// returns false. The pointer comparison below shows that the very same snapshot stays current,
	// not an equal copy.
	EXPECT_FALSE(versions.update([](Catalog &c) { c.register_view("V", "SELECT 1"); }));
	EXPECT_EQ(versions.current().get(), published.get());
	EXPECT_EQ(versions.current()->version, 1u);
}

TEST(CatalogVersions, ThrowingChangePublishesNothing) {
	CatalogVersions versions;
	EXPECT_THROW(versions.update([](Catalog &c) {
		c.register_concept("A", "a", "id", "");
		// The empty entry between the commas makes this call throw after A has already been
		// registered. The checks below prove that this half-done change is dropped as a whole.
		c.register_concept("B", "b", "x,,y", "");
	}),
	             EngineError);
	EXPECT_EQ(versions.current()->version, 0u);
	EXPECT_TRUE(versions.current()->catalog.concepts().empty());
}

TEST(CatalogVersions, UndoPutsBackWhatEachRunReplacedLatestFirst) {
	CatalogVersions versions;
	versions.update([](Catalog &c) {
		c.register_concept("A", "a", "id", "");
		c.register_property("A", "p", "old");
	});
	// A copy by value, kept to compare the whole catalog after the undo.
	Catalog original = versions.current()->catalog;
	UndoLog first, second;
	versions.update(
	    [](Catalog &c) {
		    c.register_property("A", "p", "mid");
		    c.register_view("V", "SELECT 1");
	    },
	    &first);
	auto held = versions.current(); // the next run must copy, not change what a reader holds
	versions.update(
	    [](Catalog &c) {
		    c.register_property("A", "p", "new");
		    c.register_property("A", "q", "q");
		    // Clearing in the middle of a run makes the log cover removals as well as
		    // replacements; the undo must bring A back and take B out again.
		    c.clear();
		    c.register_concept("B", "b", "id", "");
	    },
	    &second);
	EXPECT_EQ(*held->catalog.find_concept("A")->find_property("p")->column, "mid");
	// The logs go in latest first. The second log leads back to the state with "mid" and the first
	// from there to "old"; in the opposite order the older values would be overwritten by "mid".
	EXPECT_TRUE(versions.undo({&second, &first}));
	EXPECT_EQ(versions.current()->catalog, original);
	// One setup, two runs and the undo make four publications: an undo moves the version forward
	// and never reuses an old number.
	EXPECT_EQ(versions.current()->version, 4u);
}

TEST(DatabaseState, ClearKeepsForeignKeysAndPublishesANewVersion) {
	DatabaseState state;
	std::lock_guard<std::mutex> lock(state.mutex());
	state.catalog().update([](Catalog &c) {
		c.register_concept("A", "a", "id", "");
		c.register_constraint("k", "x > 0");
		c.register_foreign_key({"o", "c"}, {"p", "id"}, true);
	});
	auto before = state.catalog().current();
	// Concepts and constraints go, while the foreign key survives. The snapshot taken before still
	// lists its concept, and the version rises by exactly one, so the clearing is a single
	// publication.
	state.clear_catalog();
	const auto &cleared = state.catalog().current()->catalog;
	EXPECT_TRUE(cleared.concepts().empty());
	EXPECT_TRUE(cleared.constraints().empty());
	EXPECT_EQ(cleared.foreign_keys().size(), 1u);
	EXPECT_EQ(before->catalog.concepts().size(), 1u);
	EXPECT_EQ(state.catalog().current()->version, before->version + 1);
}

TEST(Catalog, AForeignKeyReadInItsParentsTypeNamesAPlainType) {
	Catalog c;
	c.register_foreign_key({"o", "c"}, {"p", "id"}, true, std::string("DECIMAL(10,2)"));
	EXPECT_EQ(c.foreign_keys().at({"o", "c"}).read_as, std::string("DECIMAL(10,2)"));
	EXPECT_TRUE(catalog_json(Snapshot{1, c}).find("\"child_not_null\":true,\"read_as\":\"DECIMAL(10,2)\"") !=
	            std::string::npos);
	// The type has to parse as a type name, so text that closes a parenthesis and starts another
	// statement, or leaves a quote open, is refused.
	for (const char *type : {"", "INT); DROP TABLE p; --", "VARCHAR\""}) {
		EXPECT_THROW(c.register_foreign_key({"o", "c"}, {"p", "id"}, true, std::string(type)), EngineError) << type;
	}
	// The refused calls used the same child column as the accepted one, so this also shows that a
	// failed registration leaves the earlier entry untouched.
	EXPECT_EQ(c.foreign_keys().at({"o", "c"}).read_as, std::string("DECIMAL(10,2)"));
}

TEST(DatabaseState, ConnectionStateIsKeyedByIdAndReadingAddsNothing) {
	DatabaseState state;
	std::lock_guard<std::mutex> lock(state.mutex());
	// connection() gives a reference that can be written through, whereas connection_or_default()
	// only reads and answers with defaults for an id it does not know, such as 8 below.
	state.connection(7).asserted_key_compile_count = 2;
	state.record_for_connection(7, true);
	EXPECT_EQ(state.connection_or_default(7).asserted_key_compile_count, 2);
	EXPECT_TRUE(state.connection_or_default(7).compile.contradiction);
	EXPECT_EQ(state.connection_or_default(8).asserted_key_compile_count, 0);
	EXPECT_FALSE(state.connection_or_default(8).compile.contradiction);
	EXPECT_EQ(state.connection(8).asserted_key_compile_count, 0); // still fresh: the read above stored nothing
}

TEST(DatabaseState, TheLatestOfTheConnectionAndThreadRecordsWins) {
	DatabaseState state;
	std::lock_guard<std::mutex> lock(state.mutex());
	auto me = std::this_thread::get_id();
	// With neither a connection record nor a thread record the answer is false.
	EXPECT_FALSE(state.last_contradiction(1, me));
	state.record_for_connection(1, true);
	EXPECT_TRUE(state.last_contradiction(1, me));
	// Both records now exist and disagree: true for the connection, false for the thread. The one
	// written last decides, and the next connection record turns the answer back to true.
	state.record_for_thread(me, false); // a later compile on the direct road
	EXPECT_FALSE(state.last_contradiction(1, me));
	state.record_for_connection(1, true);
	EXPECT_TRUE(state.last_contradiction(1, me));
	// A default-constructed thread id belongs to no running thread, so neither record matches.
	EXPECT_FALSE(state.last_contradiction(2, std::thread::id())); // another connection, another thread
}

TEST(Catalog, ReRegistrationReplacesAndKeepsWhatBelongsToTheName) {
	Catalog c;
	// The property comes before its concept is registered; the later registration must fill in the
	// same entry rather than start a new one.
	c.register_property("A", "first", "f");
	c.mark_synthetic("A");
	c.register_concept("A", "t1", "id", "P");
	c.register_property("A", "second", std::nullopt);
	c.register_concept("A", "t2", "a,b", std::nullopt);
	// Registering "first" again changes its column to f2 but keeps its place ahead of "second". In
	// the same way the second concept registration replaces table, keys and parents, while the
	// synthetic mark and the properties stay.
	c.register_property("A", "first", "f2");

	const auto &a = *c.find_concept("A");
	EXPECT_TRUE(a.registered);
	EXPECT_TRUE(a.synthetic);
	EXPECT_EQ(*a.table, "t2");
	EXPECT_EQ(*a.keys, (std::vector<std::string>{"a", "b"}));
	EXPECT_FALSE(a.parents.has_value());
	ASSERT_EQ(a.properties.size(), 2u);
	EXPECT_EQ(a.properties[0].member, "first");
	EXPECT_EQ(*a.properties[0].column, "f2");
	EXPECT_EQ(a.properties[1].member, "second");
	EXPECT_FALSE(a.properties[1].column.has_value());
}

TEST(Catalog, SplitNamesKeepsBlanksAndRefusesEmptyEntries) {
	EXPECT_TRUE(split_names("", "keys").empty());
	// Only commas separate names. Blanks belong to the name, so the second entry keeps its leading
	// space.
	EXPECT_EQ(split_names("union all_7, b", "keys"), (std::vector<std::string>{"union all_7", " b"}));
	for (const char *bad : {",", "a,", ",a", "a,,b"}) {
		EXPECT_THROW(split_names(bad, "keys"), EngineError) << bad;
	}
}

TEST(Catalog, JoinNamesIsReadBackBySplitNamesAndRefusesWhatWouldNot) {
	for (const std::vector<std::string> &names :
	     std::vector<std::vector<std::string>>{{}, {"id"}, {"union all_7", " b"}, {"a", "b", "c"}}) {
		EXPECT_EQ(split_names(join_names(names, "keys"), "keys"), names);
	}
	EXPECT_EQ(join_names({"a", "b"}, "keys"), "a,b");
	// Names that would not survive the round trip are refused: "a,b" as one name would be read
	// back as two.
	for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{{""}, {"a", ""}, {"a,b"}}) {
		EXPECT_THROW(join_names(bad, "keys"), EngineError);
	}
}

TEST(Catalog, OrphanJudgement) {
	EXPECT_NO_THROW(require_no_orphans({"o", "c"}, {"p", "id"}, 0));
	// The message quotes table and column separately and ends with the count, so the whole text is
	// compared here.
	EXPECT_EQ(error_of([] { require_no_orphans({"orders", "customer_id"}, {"customers", "id"}, 3); }),
	          "vesk: foreign key \"orders\".\"customer_id\" does not reference \"customers\".\"id\": 3 orphan rows");
	EXPECT_NE(error_of([] { require_no_orphans({"o", "c"}, {"p", "id"}, 1); }).find(": 1 orphan row"),
	          std::string::npos);
	// A missing count is not taken as zero orphans; it is an error with a message of its own, as
	// is a negative count.
	EXPECT_NE(error_of([] { require_no_orphans({"o", "c"}, {"p", "id"}, std::nullopt); }).find("orphan count is NULL"),
	          std::string::npos);
	EXPECT_NE(error_of([] { require_no_orphans({"o", "c"}, {"p", "id"}, -1); }).find("negative"), std::string::npos);
}

TEST(Json, EscapesQuotesBackslashesAndControlCharacters) {
	EXPECT_EQ(json_string("plain"), "\"plain\"");
	EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
	EXPECT_EQ(json_string("\n\t\r\b\f"), "\"\\n\\t\\r\\b\\f\"");
	EXPECT_EQ(json_string(std::string_view("\x01\x1f\0", 3)), "\"\\u0001\\u001f\\u0000\"");
	// Bytes from 0x7f up pass through unchanged, so UTF-8 text stays readable in the JSON.
	EXPECT_EQ(json_string("\xe2\x82\xac\x7f"), "\"\xe2\x82\xac\x7f\"");
}

TEST(Json, ConstraintsInNameOrder) {
	Catalog c;
	c.register_constraint("b", "y = 'it''s \"q\"'");
	c.register_constraint("a", std::nullopt);
	c.register_constraint("B", "z");
	// Names sort by byte value, which puts "B" before "a". A constraint without an expression is
	// written as null, and the doubled single quotes of SQL are left alone while double quotes are
	// escaped.
	EXPECT_EQ(constraints_json(c), "{\"B\":\"z\",\"a\":null,\"b\":\"y = 'it''s \\\"q\\\"'\"}");
	EXPECT_EQ(constraints_json(Catalog{}), "{}");
}

TEST(Json, WholeCatalogIsDeterministicAndOrdered) {
	Catalog c;
	c.register_relationship("Order", "placed_by", "Customer", "FK:customer_id");
	c.register_relationship("Order", "lines", "Line", "JT:order_lines:o:l");
	c.register_property("Order", "total", "amount");
	c.register_property("Order", "date", "");
	c.register_concept("Order", "orders", "id", "Doc,Base");
	c.register_view("Order", "SELECT 1");
	c.register_view("Lonely", std::nullopt);
	c.register_relationship_property("placed_by", "unique");
	c.register_relationship_property("placed_by", "required");
	c.register_foreign_key({"orders", "customer_id"}, {"customers", "id"}, std::nullopt);
	c.register_foreign_key({"lines", "order_id"}, {"orders", "id"}, true);
	Snapshot snapshot{3, c};
	// Relationships, relationship properties, views and foreign keys come out sorted, whatever the
	// order of registration: "lines" precedes "placed_by" although it was added second. Properties
	// keep registration order, so "total" stays before "date". A mapping such as
	// JT:order_lines:o:l appears both as its text and split into table, source key and target key.
	// Lonely has no concept and shows up only under the views. An unknown child_not_null is
	// written as null, while an unset read_as is left out altogether.
	EXPECT_EQ(catalog_json(snapshot),
	          "{\"version\":3,"
	          "\"concepts\":{\"Order\":{\"registered\":true,\"table\":\"orders\",\"keys\":[\"id\"],"
	          "\"parents\":[\"Doc\",\"Base\"],\"synthetic\":false,\"view\":\"SELECT 1\","
	          "\"properties\":[{\"member\":\"total\",\"column\":\"amount\"},{\"member\":\"date\",\"column\":\"\"}],"
	          "\"relationships\":{\"lines\":{\"target\":\"Line\",\"mapping\":\"JT:order_lines:o:l\","
	          "\"storage\":{\"kind\":\"JT\",\"table\":\"order_lines\",\"source_key\":\"o\",\"target_key\":\"l\","
	          "\"index\":[],\"value_column\":null,\"source_qualified\":false,\"target_qualified\":false}},"
	          "\"placed_by\":{\"target\":\"Customer\",\"mapping\":\"FK:customer_id\","
	          "\"storage\":{\"kind\":\"FK\",\"column\":\"customer_id\"}}}}},"
	          "\"relationship_properties\":{\"placed_by\":[\"required\",\"unique\"]},"
	          "\"views\":{\"Lonely\":null,\"Order\":\"SELECT 1\"},"
	          "\"constraints\":{},"
	          "\"foreign_keys\":[{\"child_table\":\"lines\",\"child_column\":\"order_id\",\"parent_table\":\"orders\","
	          "\"parent_column\":\"id\",\"child_not_null\":true},"
	          "{\"child_table\":\"orders\",\"child_column\":\"customer_id\",\"parent_table\":\"customers\","
	          "\"parent_column\":\"id\",\"child_not_null\":null}]}");
}
