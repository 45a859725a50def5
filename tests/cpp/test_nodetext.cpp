/*
 * Pins the node text format, in which a tree is written as nested brackets holding a kind number,
 * a name, a value and child nodes. parse_node_text builds the Node tree or throws NodeTextError
 * with a byte offset, and write_node_text turns a tree into text or throws EngineError. The tests
 * go round that loop from literal texts, from trees made with the builder functions, from compile
 * cases loaded from a data file, and from seeded random input. Small helpers turn an expected
 * exception into a value, so that its message and offset can be compared.
 */
#include "example_catalog.hpp"
#include "vesk/common/error.hpp"
#include "vesk/nodetext/kinds.hpp"
#include "vesk/nodetext/node.hpp"
#include "vesk/nodetext/parse.hpp"
#include "vesk/nodetext/percent.hpp"
#include "vesk/nodetext/write.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>

using namespace vesk;
using namespace vesk::nodetext;

namespace {

std::vector<cases::CaseText> compile_cases() {
	const std::string path = VESK_TEST_DATA "/compile_case_node_texts.tsv";
	// A non-fatal check, since ASSERT macros cannot be used in a function that returns a value. A
	// missing file is reported by path and loading is still attempted.
	EXPECT_TRUE(std::ifstream(path)) << "missing " << path;
	return cases::case_texts(path);
}

// The parse error of `text`, failing the test when it parses or throws anything else.
NodeTextError parse_error(std::string_view text) {
	try {
		parse_node_text(text);
	} catch (const NodeTextError &e) {
		return e;
	} catch (const std::exception &e) {
		ADD_FAILURE() << "not a node text error: " << e.what();
		// A placeholder with offset 0 lets the caller's remaining checks run; the test is already
		// marked as failed.
		return NodeTextError("", 0, "");
	}
	ADD_FAILURE() << "parsed: " << text;
	return NodeTextError("", 0, "");
}

// Returns the message of the EngineError raised by writing. If the tree is written after all, the
// test fails and the result is empty; an exception of another type passes through to the test.
std::string write_error(const Node &root) {
	try {
		write_node_text(root);
	} catch (const EngineError &e) {
		return e.what();
	}
	ADD_FAILURE() << "written";
	return "";
}

bool contains(std::string_view text, std::string_view part) {
	return text.find(part) != std::string_view::npos;
}

// A chain of `depth` nested FUNCTION_CALL nodes.
std::string nested(size_t depth) {
	// Each level adds eight opening bytes and one ']', so nested(2) is "[6,NOT,,[6,NOT,,]]". The
	// nesting test relies on the eight bytes to compute an offset.
	std::string text;
	for (size_t i = 0; i < depth; ++i) {
		text += "[6,NOT,,";
	}
	return text + std::string(depth, ']');
}

} // namespace

TEST(NodeKinds, NamesAndQueryKinds) {
	EXPECT_EQ(kind_name(number(Kind::QUERY)), "QUERY");
	EXPECT_EQ(kind_name(0), "CONCEPT_SOURCE");
	EXPECT_EQ(kind_name(27), "NARY_CALL");
	EXPECT_EQ(kind_name(24), "RULE_SEMIRING");
	// 23 is a gap between named kinds; the others lie below or above the named range.
	for (int unnamed : {-1, 23, 28, 1000}) {
		EXPECT_FALSE(kind_name(unnamed)) << unnamed;
	}
	std::set<int> query;
	// Scanning past both ends makes a wrongly accepted -1 or 28 show up as an extra element, and
	// 18 to 24 must be absent as well.
	for (int k = -1; k <= 30; ++k) {
		if (is_query_kind(k)) {
			query.insert(k);
		}
	}
	std::set<int> expected;
	for (int k = 0; k <= 17; ++k) {
		expected.insert(k);
	}
	expected.insert({25, 26, 27});
	EXPECT_EQ(query, expected);
}

TEST(Escape, EncodesAllButUnreservedBytesInUpperCase) {
	// Escaping works on bytes, not characters, so a two-byte UTF-8 letter becomes two escapes. '/'
	// stays bare while '+' does not, which is why 1e+16 appears as 1e%2B16.
	const std::pair<std::string, std::string> cases[] = {
	    {"a b", "a%20b"},         {"x,y", "x%2Cy"},         {"[a]", "%5Ba%5D"}, {"50%", "50%25"},
	    {"O'Brien", "O%27Brien"}, {"\xc3\xa9", "%C3%A9"},   {"a=b", "a%3Db"},   {"/x", "/x"},
	    {"\x01", "%01"},          {"A-z_0.9~", "A-z_0.9~"}, {"", ""},           {"1e+16", "1e%2B16"},
	};
	for (const auto &[text, escaped] : cases) {
		EXPECT_EQ(escape(text), escaped);
		EXPECT_EQ(percent_decode(escaped), text);
	}
}

TEST(NodeText, ReadsTheThreeFormsAndKeepsThem) {
	auto concept_source = parse_node_text("[0,p,Person[5,optional,true]]");
	EXPECT_EQ(concept_source,
	          attached(Kind::CONCEPT_SOURCE, "p", "Person", {Node(Kind::CONSTANT, "optional", "true")}));
	EXPECT_FALSE(concept_source.comma);

	// The value field ends where the first child's '[' begins, so here it is empty and the child
	// is attached directly, without a third comma.
	auto renamed = parse_node_text("[7,name,[1,full_name,p]]");
	EXPECT_EQ(renamed, attached(Kind::ALIAS, "name", "", {Node(Kind::COLUMN, "full_name", "p")}));

	// The third comma sets the comma flag even when no child follows. "[26,,,]" and "[26,,]" agree
	// in everything else, so equality has to include the flag.
	auto empty_list = parse_node_text("[26,,,]");
	EXPECT_TRUE(empty_list.comma);
	EXPECT_TRUE(empty_list.children.empty());
	EXPECT_NE(empty_list, parse_node_text("[26,,]")); // a leaf is not an empty comma-form node

	auto always_true = parse_node_text("[2,=,,[5,,1][5,,1]]");
	EXPECT_EQ(always_true, branch(Kind::OPERATION, token("="), "", {integer_leaf(1), integer_leaf(1)}));
	// The offset is the byte position of the node's '['. Equality ignores it: the two built leaves
	// above are identical, yet they match children read at offsets 6 and 12.
	EXPECT_EQ(always_true.children[1].offset, 12u);
	for (const char *text : {"[0,p,Person[5,optional,true]]", "[7,name,[1,full_name,p]]", "[26,,,]", "[26,,]",
	                         "[2,=,,[5,,1][5,,1]]", "[5,,1,]"}) {
		EXPECT_EQ(write_node_text(parse_node_text(text)), text);
	}
}

// A fixed token and its escaped spelling read as the same field; each writes back as it was read.
TEST(NodeText, DecodesOnceAndKeepsTheSpelling) {
	// Equality compares the decoded text and ignores the plain flag. The writer uses that flag to
	// choose between the raw and the escaped spelling, which is how both texts can be reproduced.
	auto fixed = parse_node_text("[2,=,,[5,,1][5,,1]]");
	auto escaped = parse_node_text("[2,%3D,,[5,,1][5,,1]]");
	EXPECT_EQ(fixed, escaped);
	EXPECT_TRUE(fixed.name.plain);
	EXPECT_FALSE(escaped.name.plain);
	EXPECT_EQ(write_node_text(escaped), "[2,%3D,,[5,,1][5,,1]]");

	// "%25" decodes to '%' and the "27" after it stays literal. A second decoding pass would turn
	// the result into a quote.
	EXPECT_EQ(parse_node_text("[5,,%2527]").value.text, "%27");
	EXPECT_EQ(parse_node_text("[5,,%c3%a9]").value.text, "\xc3\xa9");
	EXPECT_EQ(write_node_text(parse_node_text("[5,,%c3%a9]")), "[5,,%C3%A9]"); // lower-case hex is not canonical
	EXPECT_EQ(parse_node_text("[1,since,jt_p%01works_at]").value.text, "jt_p\x01works_at");

	// Raw quotes set the plain flag. Without it the writer would spell them %27 and the text would
	// change on its way through.
	auto limit = parse_node_text("[5,limit,'__VESK_PARAM_k__']");
	EXPECT_EQ(limit.value.text, "'__VESK_PARAM_k__'");
	EXPECT_TRUE(limit.value.plain);
	EXPECT_EQ(write_node_text(limit), "[5,limit,'__VESK_PARAM_k__']");
}

TEST(NodeText, RefusesMalformedTextAtTheOffendingByte) {
	// The offset counts bytes of the raw text. Truncated input reports the text's length, a bad
	// kind its first character, a bad escape its '%', and broken UTF-8 the start of the faulty
	// sequence, even when that is spelled with escapes: in "[5,,ab%C3]" it is 6.
	const struct {
		std::string text;
		const char *fragment;
		size_t offset;
	} cases[] = {
	    {"", "unexpected end of text", 0},
	    {"x", "expected '[' to open a node, found 'x'", 0},
	    {" [5,,1]", "expected '['", 0},
	    {"[9,,,", "unexpected end of text", 5},
	    {"[5,,1", "unexpected end of text", 5},
	    {"[5,a", "unexpected end of text", 4},
	    {"[9,,,[10,,,]", "unexpected end of text", 12},
	    {"[9,,,]x", "trailing text after the root node", 6},
	    {"[5,,1]]", "trailing text after the root node", 6},
	    {"[09,,]", "kind has a leading zero", 1},
	    {"[a,,]", "kind is not a decimal number: found 'a'", 1},
	    {"[-1,,]", "kind is not a decimal number", 1},
	    {"[,,]", "kind is not a decimal number: found ','", 1},
	    {"[1x,,]", "unexpected 'x' after the kind", 2},
	    {"[1]", "unexpected ']' after the kind", 2},
	    {"[1234567890,,]", "kind is out of range", 1},
	    {"[5,,%zz]", "invalid percent escape", 4},
	    {"[5,,%2]", "invalid percent escape", 4},
	    {"[5,%,]", "invalid percent escape", 3},
	    {"[5,,%00]", "NUL in the value field", 4},
	    {std::string("[5,a\0,]", 7), "NUL in the name field", 4},
	    {"[5,a[b,]", "'[' in a name field", 4},
	    {"[5,a]b,]", "']' in a name field", 4},
	    {"[5,,\xff]", "invalid UTF-8 in the value field", 4},
	    {"[5,,ab%C3]", "invalid UTF-8 in the value field", 6},
	    {"[5,,%ED%A0%80]", "invalid UTF-8", 4}, // a surrogate
	    {"[5,,\xc0\x80]", "invalid UTF-8", 4},  // an overlong NUL
	    {"[5,,1,x]", "unexpected 'x' where a child node or ']' must stand", 6},
	    {"[2,=,,[5,,1] [5,,1]]", "unexpected ' ' where a child node", 12},
	    {"[2,=,,[5,,1]\x01]", "unexpected byte \\x01", 12},
	};
	for (const auto &c : cases) {
		auto e = parse_error(c.text);
		EXPECT_TRUE(contains(e.what(), c.fragment)) << c.text << ": " << e.what();
		EXPECT_EQ(e.offset(), c.offset) << c.text << ": " << e.what();
		EXPECT_TRUE(contains(e.what(), "at offset " + std::to_string(c.offset))) << e.what();
	}
}

TEST(NodeText, ErrorsNameThePathOfTheNodeBeingRead) {
	// The number in brackets is a node's position among its parent's children, so the second
	// column is COLUMN[1]. Offset 23 is the '%' of its value.
	auto e = parse_error("[9,,,[10,,,[1,a,p][1,b,%zz]]]");
	EXPECT_EQ(std::string(e.what()),
	          "vesk compile error: invalid percent escape (at offset 23, path QUERY/PROJECTIONS[0]/COLUMN[1])");
	// Kind 23 has no name, so the path shows its number. The stray 'x' comes after the child has
	// closed, so the path ends at the parent.
	EXPECT_TRUE(contains(parse_error("[9,,,[23,,,[5,,1]x]]").what(), "path QUERY/23[0])"));
	// No node has been opened yet, so the message has no path part.
	EXPECT_EQ(std::string(parse_error("").what()), "vesk compile error: unexpected end of text (at offset 0)");
}

TEST(NodeText, NestingIsBoundedWithoutRecursion) {
	auto deepest = parse_node_text(nested(kMaxNesting));
	EXPECT_EQ(write_node_text(deepest), nested(kMaxNesting));
	// Copying, comparing and overwriting each have to visit the whole depth, so none of them may
	// use a stack frame per level.
	Node copy = deepest;
	EXPECT_EQ(copy, deepest);
	copy = Node(Kind::CONSTANT, "", "1");
	EXPECT_NE(copy, deepest);

	auto e = parse_error(nested(kMaxNesting + 1));
	EXPECT_TRUE(contains(e.what(), "nesting deeper than 10000")) << e.what();
	// At eight bytes a level, the '[' of the first level past the limit stands at kMaxNesting * 8,
	// which is byte 80000 for a limit of 10000.
	EXPECT_EQ(e.offset(), kMaxNesting * 8);

	// The writer refuses what the reader would, and trees far deeper than that still go away.
	Node chain(Kind::CONSTANT, "", "1");
	// Builds from the inside out: each pass makes the old chain the single operand of a new node.
	// Elements of an initializer list are const and would be copied on every pass, making the work
	// quadratic in the depth.
	for (size_t i = 0; i < 20 * kMaxNesting; ++i) {
		std::vector<Node> operand;
		operand.push_back(std::move(chain)); // moved, not copied through an initializer list
		chain = branch(Kind::FUNCTION_CALL, token("NOT"), "", std::move(operand));
	}
	EXPECT_TRUE(contains(write_error(chain), "nesting deeper than 10000"));
}

TEST(NodeText, WriterRefusesWhatWouldNotReadBack) {
	// token() makes a field plain, so it is written without escaping and cannot hold a byte that
	// the grammar uses. The last case checks that the writer reports a path too, with the negative
	// kind standing in for a name.
	const std::pair<Node, const char *> cases[] = {
	    {Node(-1, "", ""), "negative kind -1"},
	    {Node(Kind::CONSTANT, token("a,b"), ""), "plain name field \"a,b\" holds ','"},
	    {Node(Kind::CONSTANT, "", token("50%")), "holds '%'"},
	    {Node(Kind::CONSTANT, "", token("x]")), "holds ']'"},
	    {Node(Kind::CONSTANT, "", std::string("a\0b", 3)), "the value field holds NUL"},
	    {Node(Kind::CONSTANT, "\xff", ""), "the name field is not valid UTF-8"},
	    {branch(Kind::QUERY, "", "",
		        {branch(Kind::FILTERS, "", "", {Node(Kind::CONSTANT, "", "1"), Node(-5, "", "")})}),
		 "negative kind -5 (path QUERY/FILTERS[0]/-5[1])"},
	};
	for (const auto &[node, fragment] : cases) {
		auto message = write_error(node);
		EXPECT_TRUE(contains(message, fragment)) << message;
	}
}

TEST(NodeText, ValueLeaves) {
	// Text is quoted, with inner quotes doubled, before it is percent-escaped: O'Brien becomes
	// 'O''Brien' and then %27O%27%27Brien%27. Numbers and booleans stay unquoted, which keeps
	// integer 1 apart from text '1'.
	const std::pair<Node, std::string> cases[] = {
	    {parameter_leaf("p"), "[5,,%27__VESK_PARAM_p__%27]"},
	    {text_leaf("abc"), "[5,,%27abc%27]"},
	    {text_leaf("O'Brien"), "[5,,%27O%27%27Brien%27]"},
	    {text_leaf(""), "[5,,%27%27]"},
	    {integer_leaf(-3), "[5,,-3]"},
	    {integer_leaf(0), "[5,,0]"},
	    {boolean_leaf(true), "[5,,True]"},
	    {boolean_leaf(false), "[5,,False]"},
	    {float_leaf(1e16), "[5,,1e%2B16]"},
	    {constant_leaf("2024-01-02 03:04:05"), "[5,,2024-01-02%2003%3A04%3A05]"},
	    {list_node({}), "[26,,,]"},
	    {list_node({integer_leaf(1), list_node({text_leaf("a")})}), "[26,,,[5,,1][26,,,[5,,%27a%27]]]"},
	};
	for (const auto &[node, text] : cases) {
		EXPECT_EQ(write_node_text(node), text);
		EXPECT_EQ(parse_node_text(text), node) << text;
	}
	EXPECT_EQ(parameter_marker_name(parse_node_text("[5,,%27__VESK_PARAM_p__%27]").value.text), "p");
	// In order: an empty name, a name starting with a digit, missing quotes, ordinary text, a
	// space in the name, and a missing closing quote.
	for (const char *not_a_marker : {"'__VESK_PARAM___'", "'__VESK_PARAM_1a__'", "__VESK_PARAM_a__", "'x'",
	                                 "'__VESK_PARAM_a b__'", "'__VESK_PARAM_a__"}) {
		EXPECT_FALSE(parameter_marker_name(not_a_marker)) << not_a_marker;
	}
	// Names that the marker reader would not recognise are refused when the leaf is built.
	EXPECT_THROW(parameter_leaf("a b"), EngineError);
	EXPECT_THROW(parameter_leaf(""), EngineError);
}

TEST(NodeText, FloatTextIsTheShortestThatReadsBack) {
	// The cases on either side of each switch fix the notation: 0.0001 and 1e15 are written out,
	// while 1e-05 and 1e+16 use an exponent of at least two digits. A whole number written out
	// gets ".0", and negative zero keeps its sign.
	const std::pair<double, const char *> cases[] = {
	    {1.5, "1.5"},
	    {2.0, "2.0"},
	    {0.0001, "0.0001"},
	    {-0.0, "-0.0"},
	    {0.0, "0.0"},
	    {1e-05, "1e-05"},
	    {1.5e-07, "1.5e-07"},
	    {1e16, "1e+16"},
	    {1e15, "1000000000000000.0"},
	    {123456789012345.6, "123456789012345.6"},
	    {0.1, "0.1"},
	    {-2.5e-5, "-2.5e-05"},
	    {1e100, "1e+100"},
	    {5e-324, "5e-324"},
	    {1.7976931348623157e308, "1.7976931348623157e+308"},
	    {0.85, "0.85"},
	    {1e-06, "1e-06"},
	    {std::numeric_limits<double>::infinity(), "inf"},
	    {-std::numeric_limits<double>::infinity(), "-inf"},
	    {std::numeric_limits<double>::quiet_NaN(), "nan"},
	};
	for (const auto &[value, text] : cases) {
		EXPECT_EQ(float_text(value), text);
	}
}

// Trees built with the builders are the library's texts, character for character.
TEST(NodeText, BuiltQueriesWriteTheTextsTheLibraryHands) {
	// Builds the five sections in the order the text needs: kinds 10, 11, 12, 13 and 15. Empty
	// ones are still present, as "[12,,,]" and "[15,,,]", because a missing section would change
	// the text.
	auto sections = [](std::vector<Node> projections, std::vector<Node> filters, std::vector<Node> from) {
		return std::vector<Node>{branch(Kind::PROJECTIONS, "", "", std::move(projections)),
		                         branch(Kind::FILTERS, "", "", std::move(filters)), branch(Kind::GROUP_BY, "", "", {}),
		                         branch(Kind::FROM_CONCEPTS, "", "", std::move(from)), branch(Kind::CTES, "", "", {})};
	};
	auto query = branch(Kind::QUERY, "", "",
	                    sections({Node(Kind::COLUMN, "name", "p")}, {}, {Node(Kind::CONCEPT_SOURCE, "p", "Person")}));
	EXPECT_EQ(write_node_text(query), "[9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]");

	auto limited = branch(Kind::QUERY, "", "",
	                      sections({Node(Kind::COLUMN, "name", "p")},
	                               {branch(Kind::OPERATION, token("="), "", {integer_leaf(1), integer_leaf(1)})},
	                               {Node(Kind::CONCEPT_SOURCE, "p", "Person")}));
	// The options follow the CTE section as a sixth child. The limit wraps parameter_marker in
	// token(), so its quotes are written raw, unlike those of parameter_leaf, which come out as
	// %27.
	limited.children.push_back(
	    branch(Kind::OPTIONS, "", "",
		       {Node(Kind::CONSTANT, "limit", token(parameter_marker("k"))), Node(Kind::CONSTANT, "limit_kind", "top"),
		        branch(Kind::FUNCTION_CALL, "sort_key_DESC", "", {Node(Kind::COLUMN, "age", "p")})}));
	const std::string limited_text =
	    "[9,,,[10,,,[1,name,p]][11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,][16,,,[5,limit,'__VESK_PARAM_"
	    "k__'][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]]";
	EXPECT_EQ(write_node_text(limited), limited_text);
	EXPECT_EQ(parse_node_text(limited_text), limited);

	auto set_operation = branch(Kind::SET_OPERATION, "", std::string(kSetOperators[1]), {query, query});
	// The first 16 characters end right after the operator, whose space is escaped because the
	// value is not a plain token.
	EXPECT_EQ(write_node_text(set_operation).substr(0, 16), "[17,,UNION%20ALL");
	EXPECT_EQ(parse_node_text(write_node_text(set_operation)), set_operation);
}

// Graph-algorithm calls and path-query markers are ordinary nodes to the reader.
TEST(NodeText, GraphCallsAndMarkersReadAndWriteBack) {
	const std::string graph =
	    "[14,pagerank,p,[5,,s][16,pagerank,,[5,,node][5,,score][5,node_concept,Person][5,edge_concept,Follows][5,src_"
	    "concept,Person][5,dst_concept,Person][5,src_rel,src][5,dst_rel,dst][5,weight_rel,][5,directed,0][5,weighted,0]"
	    "[5,aggregator,][5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200][5,param_"
	    "diagnostic_info,0]]]";
	auto call = parse_node_text(graph);
	EXPECT_EQ(call.kind, number(Kind::RELATIONSHIP_CALL));
	EXPECT_EQ(call.children.back().kind, number(Kind::OPTIONS));
	// Options with an empty value, such as "[5,weight_rel,]", count as children like the others.
	EXPECT_EQ(call.children.back().children.size(), 16u);
	EXPECT_EQ(write_node_text(call), graph);

	// The empty option nodes are leaves, "[16,,]", and must not come back in the comma form
	// "[16,,,]". The backquotes around the value are escaped as %60.
	const std::string marker = "[16,__vesk_rpq__,%60follows%60,[5,,ANY_SHORTEST][5,,0][5,,WALK][16,,][16,,][5,,][5,,1]["
	                           "16,follows,Person,[5,,follows]]]";
	auto rpq = parse_node_text(marker);
	EXPECT_EQ(rpq.name.text, kRpqMarkerName);
	EXPECT_EQ(rpq.value.text, "`follows`");
	EXPECT_EQ(write_node_text(rpq), marker);
}

// Every node text of the compile cases reads, apart from the four the reader itself refuses, and
// writes back to itself: the library writes nothing that is not canonical.
TEST(NodeText, CompileCasesReadAndWriteBack) {
	const std::set<std::string> lexical = {"error/unexpected-end", "error/trailing-text", "error/nul-byte",
	                                       "error/nesting-too-deep"};
	auto cases = compile_cases();
	ASSERT_GT(cases.size(), 150u);
	size_t read = 0;
	for (const auto &c : cases) {
		if (lexical.count(c.name)) {
			auto e = parse_error(c.text);
			EXPECT_TRUE(contains(e.what(), c.error)) << c.name << ": " << e.what();
			// The offset is compared where the data file gives one; the message is checked for all
			// four.
			if (c.offset) {
				EXPECT_EQ(e.offset(), *c.offset) << c.name;
			}
			continue;
		}
		try {
			auto tree = parse_node_text(c.text);
			EXPECT_EQ(write_node_text(tree), c.text) << c.name;
			++read;
		} catch (const EngineError &e) {
			ADD_FAILURE() << c.name << ": " << e.what();
		}
	}
	// Accounts for each case: if one of the four names were absent from the file, the sum would
	// exceed the number of cases.
	EXPECT_EQ(read + lexical.size(), cases.size());
}

namespace {

// Makes random trees that the writer must accept, so a refusal in the fuzz test is a failure. The
// constraints in kind() and field() keep that true and have to follow any change in what the
// writer refuses.
class TreeMaker {
public:
	// A seed repeats its trees with the same toolchain. The distribution's algorithm and the
	// evaluation order of constructor arguments are left open by the standard, so another compiler
	// may build different ones.
	explicit TreeMaker(uint32_t seed) : random_(seed) {
	}

	Node tree(int depth) {
		Node n(kind(), field(), field());
		// Up to three children per node, and none once depth reaches 0, so tree(4) has at most
		// five levels and 1 + 3 + 9 + 27 + 81 = 121 nodes.
		size_t count = depth > 0 ? pick(4) : 0;
		for (size_t i = 0; i < count; ++i) {
			n.children.push_back(tree(depth - 1));
		}
		// Both settings of the flag occur with and without children, so attached children,
		// comma-form lists, empty comma-form nodes and leaves are all produced.
		n.comma = !n.children.empty() ? pick(4) != 0 : pick(2) == 0;
		return n;
	}

private:
	size_t pick(size_t n) {
		// n must be at least 1, because 0 - 1 wraps round to the largest size_t.
		return std::uniform_int_distribution<size_t>(0, n - 1)(random_);
	}

	int kind() {
		// One kind in eight comes from a range that stops at nine digits, as the reader refuses
		// 1234567890 as out of range. The rest fall in 0 to 29, which includes unnamed numbers
		// such as 23.
		return pick(8) == 0 ? static_cast<int>(pick(1'000'000'000)) : static_cast<int>(pick(30));
	}

	// Valid UTF-8 without NUL, heavy on the bytes the grammar gives a meaning.
	Field field() {
		// Each piece is a complete character or plain ASCII, so any sequence of them is valid
		// UTF-8. The piece "%25" must come back as those three characters, not as a single '%'.
		static const std::string pieces[] = {",",
		                                     "[",
		                                     "]",
		                                     "%",
		                                     "%25",
		                                     "a",
		                                     "Z",
		                                     "0",
		                                     "_",
		                                     ".",
		                                     "/",
		                                     " ",
		                                     "=",
		                                     "'",
		                                     "\x01",
		                                     "\x7f",
		                                     "\xc3\xa9",
		                                     "\xe2\x82\xac",
		                                     "\xf0\x9f\x98\x80"};
		std::string text;
		for (size_t n = pick(6); n > 0; --n) {
			text += pieces[pick(std::size(pieces))];
		}
		// The writer refuses these four bytes in a plain field, so the flag is drawn at random
		// only when none occurs. The test has to come before the text is moved away.
		bool can_be_plain = text.find_first_of(",[]%") == std::string::npos;
		return Field(std::move(text), can_be_plain && pick(2) == 0);
	}

	std::mt19937 random_;
};

} // namespace

TEST(NodeTextFuzz, RandomTreesWriteAndReadBack) {
	TreeMaker maker(20240611);
	for (int i = 0; i < 3000; ++i) {
		Node tree = maker.tree(4);
		std::string text = write_node_text(tree);
		Node back = parse_node_text(text);
		ASSERT_EQ(back, tree) << text;
		// Equality ignores the plain flag, so comparing the texts as well is what reveals a
		// spelling lost in reading.
		ASSERT_EQ(write_node_text(back), text);
	}
}

// Mutated case texts and random bytes either read, and then write back to what reads the same, or
// are refused with an offset inside the text. Nothing else may come out.
TEST(NodeTextFuzz, MutatedTextsReadOrAreRefusedAtAnOffset) {
	std::mt19937 random(7);
	auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
	std::vector<std::string> seeds;
	for (const auto &c : compile_cases()) {
		if (c.text.size() < 2000) {
			seeds.push_back(c.text);
		}
	}
	ASSERT_FALSE(seeds.empty());
	// The NUL is added as a string of its own because a literal converted to std::string ends at
	// its first NUL. 0xff never occurs in UTF-8, and 0xc3 without a continuation byte is
	// incomplete.
	const std::string bytes = std::string("[],%0123456789aF") + std::string(1, '\0') + "\xff\xc3 ";
	size_t read = 0, refused = 0;
	for (int i = 0; i < 4000; ++i) {
		std::string text;
		// Every tenth round uses 0 to 39 random bytes; the others make one to three edits to a
		// seed, so that many texts stay close to the grammar.
		if (i % 10 == 0) {
			for (size_t n = pick(40); n > 0; --n) {
				text += bytes[pick(bytes.size())];
			}
		} else {
			text = seeds[pick(seeds.size())];
			// An erase or a cut can empty the text, and pick(0) has no valid range, so editing
			// stops there.
			for (size_t edits = 1 + pick(3); edits > 0 && !text.empty(); --edits) {
				size_t at = pick(text.size());
				switch (pick(4)) {
				case 0:
					text[at] = bytes[pick(bytes.size())];
					break;
				case 1:
					text.insert(at, 1, bytes[pick(bytes.size())]);
					break;
				case 2:
					// The count may reach past the end; erase removes what is left.
					text.erase(at, 1 + pick(5));
					break;
				default:
					text.resize(at);
				}
			}
		}
		try {
			Node tree = parse_node_text(text);
			// Trees are compared, not texts, because a mutated text can be readable without being
			// canonical, for example with lower-case hex in an escape.
			ASSERT_EQ(parse_node_text(write_node_text(tree)), tree) << text;
			++read;
		} catch (const NodeTextError &e) {
			// The offset may equal the size, since text that ends too early is reported at its
			// end. Exceptions of other types are not caught here and fail the test.
			ASSERT_LE(e.offset(), text.size()) << text;
			ASSERT_TRUE(contains(e.what(), "at offset " + std::to_string(e.offset()))) << e.what();
			++refused;
		}
	}
	// Guards against mutations that nearly all read or are nearly all refused, which would leave
	// one of the two branches almost untested.
	EXPECT_GT(read, 100u);
	EXPECT_GT(refused, 1000u);
}
