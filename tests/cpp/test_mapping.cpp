#include "vesk/catalog/mapping.hpp"
#include "vesk/common/error.hpp"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::catalog;

TEST(Mapping, CutOrderIsFlagsThenValueThenIndex) {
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
	EXPECT_EQ(parse_mapping("FKT:c").kind, Mapping::Kind::FKT);
	EXPECT_EQ(parse_mapping("FK:c").kind, Mapping::Kind::FK);
	EXPECT_EQ(parse_mapping("FKT:c").column, "c");
}

TEST(Mapping, NamesThatWouldMisSplitAreRefused) {
	for (const char *bad : {"JT:t!x:s:g", "JT:t:s:g!a:b", "JV:t:s:v!a#", "FK:a@b", "JT:t:s:", "JQ:t:s:g"}) {
		EXPECT_THROW(parse_mapping(bad), EngineError) << bad;
	}
	EXPECT_THROW(parse_mapping(std::string_view("FK:a\0b", 6)), EngineError);
}
