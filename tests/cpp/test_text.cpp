/*
 * Checks SQL quoting, which doubles the enclosing quote character inside the text, and percent
 * decoding, which makes a single pass and throws EngineError on a cut-off or non-hex escape.
 */
#include "vesk/common/error.hpp"
#include "vesk/common/sql_text.hpp"
#include "vesk/nodetext/percent.hpp"

#include <gtest/gtest.h>

using namespace vesk;

TEST(SqlText, QuotesDoubleEmbeddedQuotes) {
	EXPECT_EQ(quote_identifier("plain"), "\"plain\"");
	EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
	EXPECT_EQ(quote_literal("it's"), "'it''s'");
	EXPECT_EQ(quote_literal(""), "''");
}

TEST(PercentDecode, DecodesOnceAndRejectsBadEscapes) {
	EXPECT_EQ(percent_decode("a%2Cb%5D"), "a,b]");
	EXPECT_EQ(percent_decode("%2525"), "%25"); // decoded exactly once
	EXPECT_EQ(percent_decode("%e2%82%ac"), "\xe2\x82\xac");
	for (const char *bad : {"%", "%2", "%zz", "ab%g1"}) {
		EXPECT_THROW(percent_decode(bad), EngineError) << bad;
	}
	try {
		percent_decode("ab%g1");
		FAIL();
	} catch (const EngineError &e) {
		// The offset counts from zero and points at the percent sign, after "ab".
		EXPECT_NE(std::string(e.what()).find("byte 2"), std::string::npos);
	}
}
