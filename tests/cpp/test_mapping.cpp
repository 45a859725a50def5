/*
 * Pins the text form of catalog mappings from both ends: parse_mapping turns text into a Mapping
 * record, and format_mapping turns a record back into text or throws EngineError. Hand-written
 * cases cover reading, writing and refusal in turn. A final sweep then crosses awkward names and
 * compares the writer's verdict with the reader's. For that it needs a text even for records the
 * writer refuses, which joined supplies by concatenating the parts unchecked.
 */
#include "vesk/catalog/mapping.hpp"
#include "vesk/common/error.hpp"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::catalog;

TEST(Mapping, CutOrderIsFlagsThenValueThenIndex) {
	// The optional parts stand in the order '!' index, '#' value, '@' flags. The two flag
	// characters are source then target, so "q-" qualifies the source alone.
	auto m = parse_mapping("JT:t:s:g!i1,i2#v@q-");
	EXPECT_EQ(m.kind, Mapping::Kind::JT);
	EXPECT_EQ(m.table, "t");
	EXPECT_EQ(m.source_key, "s");
	EXPECT_EQ(m.target_key, "g");
	EXPECT_EQ(m.index, (std::vector<std::string>{"i1", "i2"}));
	EXPECT_EQ(m.value_column, std::optional<std::string>("v"));
	EXPECT_TRUE(m.source_qualified);
	EXPECT_FALSE(m.target_qualified);
}

TEST(Mapping, ForeignKeyPrefixesAreDistinguished) {
	// "FK" is also the start of "FKT", so the kind has to be matched up to the ':'; comparing two
	// letters would read this text as FK.
	EXPECT_EQ(parse_mapping("FKT:c").kind, Mapping::Kind::FKT);
	EXPECT_EQ(parse_mapping("FK:c").kind, Mapping::Kind::FK);
	EXPECT_EQ(parse_mapping("FKT:c").column, "c");
}

TEST(Mapping, NamesThatWouldMisSplitAreRefused) {
	// The first four put a separator inside a name or leave nothing after '#'. The last two have
	// an empty target key and an unknown kind.
	for (const char *bad : {"JT:t!x:s:g", "JT:t:s:g!a:b", "JV:t:s:v!a#", "FK:a@b", "JT:t:s:", "JQ:t:s:g"}) {
		EXPECT_THROW(parse_mapping(bad), EngineError) << bad;
	}
	// The length of 6 carries the view past the NUL. Built from the bare literal it would end at
	// "FK:a", which is a valid mapping.
	EXPECT_THROW(parse_mapping(std::string_view("FK:a\0b", 6)), EngineError);
}

namespace {

// Leaves the bridge fields at their defaults, because the writer refuses a foreign-key record that
// has a table or a qualified end.
Mapping fk(Mapping::Kind kind, std::string column) {
	Mapping m;
	m.kind = kind;
	m.column = std::move(column);
	return m;
}

// Checks nothing, so the refusal cases can build records with bad names, or JV records with a
// value column or flags.
Mapping bridge(Mapping::Kind kind, std::string table, std::string source, std::string target,
               std::vector<std::string> index = {}, std::optional<std::string> value = std::nullopt,
               bool source_qualified = false, bool target_qualified = false) {
	Mapping m;
	m.kind = kind;
	m.table = std::move(table);
	m.source_key = std::move(source);
	m.target_key = std::move(target);
	m.index = std::move(index);
	m.value_column = std::move(value);
	m.source_qualified = source_qualified;
	m.target_qualified = target_qualified;
	return m;
}

// What the library wrote before the one writer existed: the parts joined, nothing checked.
std::string joined(const Mapping &m) {
	if (m.kind == Mapping::Kind::FK || m.kind == Mapping::Kind::FKT) {
		return std::string(kind_name(m.kind)) + ":" + m.column;
	}
	std::string out = std::string(kind_name(m.kind)) + ":" + m.table + ":" + m.source_key + ":" + m.target_key;
	for (size_t i = 0; i < m.index.size(); ++i) {
		// A name holding a comma becomes ambiguous here: {"a,b"} and {"a", "b"} both give "!a,b".
		out += (i ? "," : "!") + m.index[i];
	}
	// An empty value column is dropped as if unset, though format_mapping refuses it. The text
	// then reads back with no value column, which is a different record.
	if (m.value_column && !m.value_column->empty()) {
		out += "#" + *m.value_column;
	}
	if (m.source_qualified || m.target_qualified) {
		out += std::string("@") + (m.source_qualified ? 'q' : '-') + (m.target_qualified ? 'q' : '-');
	}
	return out;
}

} // namespace

TEST(FormatMapping, WritesEachFormAndReadsBack) {
	using K = Mapping::Kind;
	const std::pair<Mapping, std::string> cases[] = {
	    {fk(K::FK, "owner_id"), "FK:owner_id"},
	    {fk(K::FKT, "owner_id"), "FKT:owner_id"},
	    {fk(K::FK, "T:x"), "FK:T:x"}, // a foreign-key column may hold ':' and is not read as "FKT:"
	    {fk(K::FK, "a b,c"), "FK:a b,c"},
	    {bridge(K::JT, "t", "s", "g"), "JT:t:s:g"},
	    {bridge(K::JT, "t", "s", "g", {"a", "b"}, "w", false, true), "JT:t:s:g!a,b#w@-q"},
	    {bridge(K::JT, "t", "s", "g", {}, std::nullopt, true, false), "JT:t:s:g@q-"},
	    {bridge(K::JT, "t", "s", "g", {}, std::nullopt, true, true), "JT:t:s:g@qq"},
	    {bridge(K::JT, "t", "s", "g", {"i"}, "v,w"), "JT:t:s:g!i#v,w"},
	    {bridge(K::JT, "my table", "src id", "tgt,id"), "JT:my table:src id:tgt,id"},
	    {bridge(K::JV, "tags", "item", "tag"), "JV:tags:item:tag"},
	    {bridge(K::JV, "tags", "item", "tag", {"pos", "slot"}), "JV:tags:item:tag!pos,slot"},
	    {bridge(K::JT, "\xc3\xa9t\xc3\xa9", "s", "g"), "JT:\xc3\xa9t\xc3\xa9:s:g"},
	};
	for (const auto &[record, text] : cases) {
		EXPECT_EQ(format_mapping(record), text);
		EXPECT_EQ(parse_mapping(text), record) << text;
		EXPECT_EQ(format_mapping(parse_mapping(text)), text);
	}
	// "@--" reads as no flags; the writer leaves the part out.
	EXPECT_EQ(format_mapping(parse_mapping("JT:t:s:g!i@--")), "JT:t:s:g!i");
}

TEST(FormatMapping, RefusesWhatNoTextReadsAs) {
	using K = Mapping::Kind;
	const std::pair<Mapping, const char *> cases[] = {
	    {fk(K::FK, ""), "empty column"},
	    {fk(K::FKT, "a#b"), "contains '#'"},
	    {fk(K::FK, std::string("a\0b", 3)), "column \"a"}, // the reason shows the name up to its NUL
	    {[] {
		     auto m = fk(K::FK, "c");
		     m.table = "t";
		     return m;
	     }(),
		 "has no bridge table"},
	    {[] {
		     auto m = fk(K::FKT, "c");
		     m.target_qualified = true;
		     return m;
	     }(),
		 "has no qualified ends"},
	    {[] {
		     auto m = bridge(K::JT, "t", "s", "g");
		     m.column = "c";
		     return m;
	     }(),
		 "has no foreign-key column"},
	    {bridge(K::JT, "t:x", "s", "g"), "table \"t:x\" contains ':'"},
	    {bridge(K::JT, "t", "", "g"), "empty source key"},
	    {bridge(K::JT, "t", "s", "g@"), "target key \"g@\" contains '@'"},
	    {bridge(K::JT, "t", "s", "g", {"a,b"}), "index column \"a,b\" contains ','"},
	    {bridge(K::JT, "t", "s", "g", {""}), "empty index column"},
	    {bridge(K::JT, "t", "s", "g", {}, ""), "empty value column"},
	    {bridge(K::JT, "t", "s", "g", {}, "v!"), "contains '!'"},
	    {bridge(K::JV, "t", "s", "v", {}, "w"), "has no value column"},
	    {bridge(K::JV, "t", "s", "v", {}, std::nullopt, true), "has no qualified ends"},
	};
	for (const auto &[record, fragment] : cases) {
		// The catch block needs the message, to check that the record was refused for the expected
		// reason and not for another one.
		try {
			format_mapping(record);
			ADD_FAILURE() << "accepted " << joined(record);
		} catch (const EngineError &e) {
			EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
		}
	}
}

// Over every record built from a few awkward names: the writer refuses exactly the records whose
// joined parts parsing refuses or reads as something else, and what it writes reads back.
TEST(FormatMapping, SweepAgreesWithTheReader) {
	using K = Mapping::Kind;
	const std::string names[] = {"a", "", "b:c", "x,y", "h#", "@", std::string("n\0", 2), "FKT:z"};
	const std::string sources[] = {"s", "", "p!q"};
	const std::vector<std::string> indexes[] = {{}, {"i"}, {"i", "j"}, {"a,b"}, {""}, {"i:"}};
	const std::optional<std::string> values[] = {std::nullopt, "v", ""};
	size_t written = 0, refused = 0;
	auto check = [&](const Mapping &m) {
		std::optional<std::string> text;
		try {
			text = format_mapping(m);
		} catch (const EngineError &) {
		}
		// A written text must read back as the same record. A refusal is justified if the joined
		// text makes parse_mapping throw or gives a different record, so an EngineError in the
		// second try block counts as agreement.
		if (text) {
			++written;
			EXPECT_EQ(parse_mapping(*text), m) << *text;
			return;
		}
		++refused;
		try {
			EXPECT_NE(parse_mapping(joined(m)), m) << "refused, yet " << joined(m) << " reads back";
		} catch (const EngineError &) {
		}
	};
	for (auto kind : {K::FK, K::FKT}) {
		for (const auto &n : names) {
			check(fk(kind, n));
		}
	}
	for (auto kind : {K::JT, K::JV}) {
		for (const auto &t : names) {
			for (const auto &s : sources) {
				for (const auto &g : names) {
					for (const auto &index : indexes) {
						for (const auto &value : values) {
							// Bit 0 qualifies the source and bit 1 the target, so 0, 1 and 3 mean
							// neither, source and both. Target alone is covered by the "@-q" case
							// above.
							for (int flags : {0, 1, 3}) {
								check(bridge(kind, t, s, g, index, value, flags & 1, flags & 2));
							}
						}
					}
				}
			}
		}
	}
	// Without these floors, a writer that refused nearly everything could pass the sweep with the
	// read-back check hardly run.
	EXPECT_GT(written, 50u);
	EXPECT_GT(refused, 100u);
}
