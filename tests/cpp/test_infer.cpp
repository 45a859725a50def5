// Native inference: the word hash, text tokenising, the JSON and ONNX readers, each operator,
// the feature rebuild and the predictions of one call.
#include "onnx_writer.hpp"
#include "refused_threads.hpp"
#include "vesk/infer/features.hpp"
#include "vesk/infer/gnn_inference.hpp"
#include "vesk/infer/interpreter.hpp"
#include "vesk/infer/json_value.hpp"
#include "vesk/infer/ops.hpp"
#include "vesk/infer/parallel.hpp"
#include "vesk/infer/word_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

using namespace vesk::infer;
using namespace onnx_writer;

namespace {

// --- Tensors and nodes for operator tests -------------------------------------------------

template <class T>
Tensor make(DType t, Shape s, std::vector<T> v) {
	// T must be the C++ type that t stands for, because the elements go in as raw bytes with no
	// conversion.
	Tensor x(t, std::move(s));
	EXPECT_EQ(x.size(), v.size());
	copy_bytes(x.bytes.data(), v.data(), v.size() * sizeof(T));
	return x;
}
Tensor floats(Shape s, std::vector<float> v) {
	return make<float>(DType::Float, std::move(s), std::move(v));
}
Tensor longs(Shape s, std::vector<int64_t> v) {
	return make<int64_t>(DType::Int64, std::move(s), std::move(v));
}
template <class T>
std::vector<T> values(const Tensor &t) {
	// Copies the elements out, so the result outlives the tensor, as in calls that pass run1's
	// temporary. T has to match the tensor's dtype here too.
	return std::vector<T>(t.data<T>(), t.data<T>() + t.size());
}

Node op(const std::string &type, std::vector<Attribute> attrs = {}) {
	Node n;
	n.op_type = type;
	n.attributes = std::move(attrs);
	return n;
}
Attribute iattr(const std::string &name, int64_t v) {
	Attribute a;
	a.name = name;
	// The numbers in type are ONNX's attribute types: 1 a float, 2 an integer, 3 a string and,
	// further down, 4 a tensor. Each goes with the one member that carries the value.
	a.type = 2;
	a.i = v;
	return a;
}
Attribute fattr(const std::string &name, float v) {
	Attribute a;
	a.name = name;
	a.type = 1;
	a.f = v;
	return a;
}
Attribute sattr(const std::string &name, const std::string &v) {
	Attribute a;
	a.name = name;
	a.type = 3;
	a.s = v;
	return a;
}

Tensor run1(const Node &n, std::vector<const Tensor *> in) {
	// Hands back the first output alone. DynamicQuantizeLinear, whose three outputs matter, is
	// called through run_operator directly in its worked example.
	auto out = run_operator(n, in);
	EXPECT_FALSE(out.empty());
	return std::move(out[0]);
}

void expect_error(const std::function<void()> &f, const std::string &part) {
	// Passes when f throws an EngineError whose message contains part, so a test can pin the
	// telling words and leave the rest free. An exception of another type is not caught here and
	// fails the test in GoogleTest.
	try {
		f();
		ADD_FAILURE() << "no error; expected one containing: " << part;
	} catch (const vesk::EngineError &e) {
		EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
	}
}

} // namespace

// --- Word hash and text ---------------------------------------------------------------------

TEST(WordHash, WorkedValues) {
	// The hash starts at 5381 and does h * 33 + byte: 177670 after 'a', 5863208 after 'b',
	// 193485963 after 'c'. Modulo 16 that leaves bucket 11.
	EXPECT_EQ(djb2_hash_word("abc"), 193485963);
	EXPECT_EQ(text_hash_bucket("abc", 16), 11);
	// The running value wraps at 32 bits and is read as signed, so a longer word can come out
	// negative.
	EXPECT_EQ(djb2_hash_word("abcdef"), -246887558);
	// The bucket is the non-negative remainder: 246887558 leaves 6 modulo 16, so its negative
	// lands in 16 - 6 = 10. Dropping the sign first would give 6 and move the word to another
	// column.
	EXPECT_EQ(text_hash_bucket("abcdef", 16), 10);
	// With no bytes to mix in, the starting value itself comes back.
	EXPECT_EQ(djb2_hash_word(""), 5381);
	// 0xc3 counts as -61 and 0xa9 as -87: 5381 * 33 - 61 = 177512, then 177512 * 33 - 87 =
	// 5857809. Unsigned bytes would give a different hash for text outside ASCII.
	EXPECT_EQ(djb2_hash_word("\xc3\xa9"), 5857809); // é: its bytes read as signed
}

TEST(TextWords, LowersAndSplitsAsTheHostDoes) {
	using W = std::vector<std::string>;
	EXPECT_EQ(text_words("Abc abc"), (W{"abc", "abc"}));
	EXPECT_EQ(text_words(""), W{});
	EXPECT_EQ(text_words(" \t\n\x1c "), W{}); // \x1c is white space to str.split
	// The literal is cut in two because B is a hexadecimal digit: written in one piece, the
	// compiler would read it as part of the \x80 escape. The no-break space case below is cut for
	// the same reason.
	EXPECT_EQ(text_words("a\xe3\x80\x80"
	                     "B"),
	          (W{"a", "b"})); // U+3000 ideographic space
	EXPECT_EQ(text_words("a\xc2\xa0"
	                     "b"),
	          (W{"a", "b"}));                                           // U+00A0 no-break space
	EXPECT_EQ(text_words("\xc3\x89t\xc3\xa9"), W{"\xc3\xa9t\xc3\xa9"}); // Été
	EXPECT_EQ(text_words("\xc4\xb0"), W{"i\xcc\x87"});                  // İ lowers to two code points
	// Capital sigma: final after a letter with none following, else medial.
	EXPECT_EQ(text_words("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), W{"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"});
	EXPECT_EQ(text_words("\xce\xa3\xce\x91"), W{"\xcf\x83\xce\xb1"});
	EXPECT_EQ(text_words("\xce\xa3"), W{"\xcf\x83"});
}

// --- JSON ---------------------------------------------------------------------------------

TEST(Json, ReadsTheHostEncodersTokens) {
	const auto v = parse_json(R"({"a": [NaN, Infinity, -Infinity, -1.5e2, 7], "s": "\ud83d\ude00\u00e9\"\\", )"
	                          R"("t": true, "f": false, "n": null, "o": {}})",
	                          "test");
	const auto &a = v.member("a")->items;
	// Asserted, not merely expected, since the lines below index up to a[4].
	ASSERT_EQ(a.size(), 5u);
	EXPECT_TRUE(std::isnan(a[0].number));
	EXPECT_EQ(a[1].number, std::numeric_limits<double>::infinity());
	EXPECT_EQ(a[2].number, -std::numeric_limits<double>::infinity());
	EXPECT_EQ(a[3].number, -150.0);
	EXPECT_EQ(a[4].number, 7.0);
	EXPECT_EQ(v.member("s")->text, "\xf0\x9f\x98\x80\xc3\xa9\"\\");
	EXPECT_TRUE(v.member("t")->boolean);
	EXPECT_FALSE(v.member("f")->boolean);
	EXPECT_EQ(v.member("n")->kind, JsonValue::Kind::Null);
	EXPECT_EQ(v.member("o")->kind, JsonValue::Kind::Object);
	// An absent key gives a null pointer, not an error, so callers must test the result before
	// following it.
	EXPECT_EQ(v.member("missing"), nullptr);
}

TEST(Json, RefusesMalformedText) {
	// In order: an object left open, a trailing comma, a missing colon, a string left open, text
	// after the value, a cut literal, an unknown escape and a malformed number.
	for (const char *bad : {"{", "[1,]", "{\"a\" 1}", "\"abc", "[1] 2", "nul", "\"\\x\"", "[01x]"}) {
		// The second argument is the name the message gives to the text, which tells a user which
		// input was malformed.
		expect_error([&] { parse_json(bad, "transformer"); }, "the transformer is not valid JSON");
	}
}

TEST(Layout, WritesWhatItReads) {
	// The quote in the concept name and the two-byte letter in a property name make the round trip
	// depend on escaping in the writer matching the reader.
	Layout l{"Per\"son", {"age", "h\xc3\xb6he"}, {"kind"}, {"born"}, {"note", "bio"}};
	const Layout back = read_layout(write_layout(l));
	EXPECT_EQ(back.concept_name, l.concept_name);
	EXPECT_EQ(back.numeric, l.numeric);
	EXPECT_EQ(back.category, l.category);
	EXPECT_EQ(back.datetime, l.datetime);
	EXPECT_EQ(back.text, l.text);
	expect_error([] { read_layout("{\"numeric\": []}"); }, "naming its concept");
}

// --- Feature rebuild ------------------------------------------------------------------------

namespace {

// Entries are keyed by concept and property, so Q.kind must not leak into the codes of P.kind. The
// property age is listed as both category and continuous, which the overwriting test below relies
// on.
const char *kTransformer = R"({"category": ["kind", "age"], "continuous": ["age"], "datetime": ["born"], )"
                           R"("integer": [], "text": ["note"], )"
                           R"("category_maps": {"P.kind": {"B": 0, "a": 1, "missing": 2}, "Q.kind": {"z": 0}}, )"
                           R"("continuous_stats": {"P.age": [10.0, 2.0], "P.size": [1.0, 0.5]}, )"
                           R"("text_dims": {"P.note": 16}})";

std::vector<float> rebuild_row(const FeatureRebuild &f, std::vector<double> num,
                               std::vector<std::optional<std::string>> cat, std::vector<std::optional<int64_t>> ts,
                               std::vector<std::string> txt) {
	// Filled with -1 beforehand, so a column that row() left unwritten shows up instead of passing
	// for a real zero.
	std::vector<float> out(f.width(), -1.0f);
	// RawValues carries bare pointers into the argument vectors. Each list must follow the order
	// of its names in the layout, as no names travel with the values.
	f.row(RawValues{num.data(), cat.data(), ts.data(), txt.data()}, out.data());
	return out;
}

// One day in microseconds, the unit in which timestamps reach the rebuild.
constexpr int64_t kDay = 86400000000LL;

} // namespace

TEST(FeatureRebuild, EqualsTheTransformersColumns) {
	// The property raw has no entry in continuous_stats, which exercises the path for numbers that
	// are not scaled.
	Layout l{"P", {"age", "size", "raw"}, {"kind"}, {"born"}, {"note"}};
	FeatureRebuild f(kTransformer, l);
	// Columns come in the string order of their keys, not in layout order. That is why note_dim_10
	// stands before note_dim_2, and why a date spreads over four columns between age and kind.
	std::vector<std::string> keys{"age", "born_day", "born_dayofweek", "born_month", "born_year", "kind"};
	for (const char *d : {"0", "1", "10", "11", "12", "13", "14", "15", "2", "3", "4", "5", "6", "7", "8", "9"}) {
		keys.push_back(std::string("note_dim_") + d);
	}
	keys.push_back("raw");
	keys.push_back("size");
	EXPECT_EQ(f.keys(), keys);
	// 2010-01-01 was a Friday: 14610 days after the epoch.
	auto row = rebuild_row(f, {14.0, 2.0, 5.5}, {std::string("a")}, {14610 * kDay}, {"Abc abc"});
	EXPECT_FLOAT_EQ(row[0], 2.0f);        // (14 - 10) / 2
	// Day and month count from zero before they are divided, by 31 and 12, so the first of January
	// gives 0 in both.
	EXPECT_FLOAT_EQ(row[1], 0.0f);        // day
	// Monday is day 0, which makes Friday 4.
	EXPECT_FLOAT_EQ(row[2], 4.0f / 7.0f); // Friday
	EXPECT_FLOAT_EQ(row[3], 0.0f);        // month
	EXPECT_FLOAT_EQ(row[4], 1.0f);        // (2010 - 2000) / 10
	EXPECT_FLOAT_EQ(row[5], 1.0f);        // "a"
	for (int d = 0; d < 16; ++d) {
		// Looks the column up by key, because the bucket number is not the offset: note_dim_11 is
		// fourth in string order, so bucket 11 is column 9. Both words lower to "abc" and hash to
		// bucket 11, giving a count of 2 there and 0 in the other fifteen.
		const size_t col =
		    6 + size_t(std::find(keys.begin() + 6, keys.end(), "note_dim_" + std::to_string(d)) - (keys.begin() + 6));
		EXPECT_FLOAT_EQ(row[col], d == 11 ? 2.0f : 0.0f) << d;
	}
	EXPECT_FLOAT_EQ(row[22], 5.5f); // no statistics: passes through
	EXPECT_FLOAT_EQ(row[23], 2.0f); // (2 - 1) / 0.5

	// NULLs: category "missing", not-a-time the fill values, text empty; an unseen category 0.
	row = rebuild_row(f, {10.0, 1.0, 0.0}, {std::nullopt}, {std::nullopt}, {""});
	// A NULL category takes the code fitted for the "missing" entry, here 2, where an unseen value
	// takes 0.
	EXPECT_FLOAT_EQ(row[5], 2.0f);
	EXPECT_FLOAT_EQ(row[4], 0.0f);
	EXPECT_FLOAT_EQ(row[2], 0.0f);
	// One day before the epoch is 1969-12-31. Negative timestamps must round down to whole days
	// and still give a valid month, day and weekday.
	row = rebuild_row(f, {10.0, 1.0, 0.0}, {std::string("never")}, {-kDay}, {""});
	EXPECT_FLOAT_EQ(row[5], 0.0f);
	// The year is not clamped: (1969 - 2000) / 10 = -3.1.
	EXPECT_FLOAT_EQ(row[4], -3.1f);         // 1969
	EXPECT_FLOAT_EQ(row[3], 11.0f / 12.0f); // December
	EXPECT_FLOAT_EQ(row[1], 30.0f / 31.0f); // the 31st
	EXPECT_FLOAT_EQ(row[2], 2.0f / 7.0f);   // a Wednesday
}

TEST(FeatureRebuild, LaterKeysOverwriteAndNothingGivesOneZeroColumn) {
	// age is numeric and category: the category codes win, as the transformer's later loop does.
	FeatureRebuild both(kTransformer, Layout{"P", {"age"}, {"age"}, {}, {}});
	// Both roles write to the same key, so there is one column, not two.
	EXPECT_EQ(both.keys(), std::vector<std::string>{"age"});
	// The number alone would give (14 - 10) / 2 = 2. The result is 0 because the category code is
	// written last, and "x" is unseen.
	EXPECT_FLOAT_EQ(rebuild_row(both, {14.0}, {std::string("x")}, {}, {})[0], 0.0f);

	// P.unfitted has no entry in text_dims, so it yields no column at all. The rebuild then falls
	// back to a single zero column, which keeps the matrix at a width of 1.
	FeatureRebuild none(kTransformer, Layout{"P", {}, {}, {}, {"unfitted"}});
	EXPECT_EQ(none.width(), 1u);
	EXPECT_FLOAT_EQ(rebuild_row(none, {}, {}, {}, {"text"})[0], 0.0f);
}

TEST(FeatureRebuild, RefusesEmbeddedText) {
	const char *embedded = R"({"text_dims": {"P.note": 384}})";
	// The constructor refuses, before a row is built. A width of 384 is not filled with word
	// counts as the fitted width of 16 is, and the message gives the width.
	expect_error([&] { FeatureRebuild(embedded, Layout{"P", {}, {}, {}, {"note"}}); }, "width 384");
	expect_error([] { FeatureRebuild("[]", Layout{"P", {}, {}, {}, {}}); }, "must be a JSON object");
}

// --- Operators --------------------------------------------------------------------------------

TEST(Operators, ArithmeticBroadcasts) {
	// Shapes are aligned from the last axis: row repeats for both rows of a, and col repeats along
	// each row.
	const Tensor a = floats({2, 3}, {1, 2, 3, 4, 5, 6}), row = floats({3}, {10, 20, 30}), col = floats({2, 1}, {2, 4});
	EXPECT_EQ(values<float>(run1(op("Add"), {&a, &row})), (std::vector<float>{11, 22, 33, 14, 25, 36}));
	EXPECT_EQ(values<float>(run1(op("Sub"), {&a, &row})), (std::vector<float>{-9, -18, -27, -6, -15, -24}));
	// Neither input has the result's shape: {2, 1} and {3} both stretch to {2, 3}.
	EXPECT_EQ(values<float>(run1(op("Mul"), {&col, &row})), (std::vector<float>{20, 40, 60, 40, 80, 120}));
	EXPECT_EQ(values<float>(run1(op("Div"), {&a, &col})), (std::vector<float>{0.5, 1, 1.5, 1, 1.25, 1.5}));
	// Two inputs of rank 0 must give a result of rank 0, not one of shape {1}.
	const Tensor s = floats({}, {2}), t = floats({}, {3});
	const Tensor st = run1(op("Mul"), {&s, &t});
	EXPECT_TRUE(st.shape.empty());
	EXPECT_EQ(values<float>(st), std::vector<float>{6});
	const Tensor i = longs({3}, {7, -7, 9}), two = longs({1}, {2}), zero = longs({1}, {0});
	// Integer division truncates towards zero, so -7 / 2 is -3; rounding down would give -4.
	EXPECT_EQ(values<int64_t>(run1(op("Div"), {&i, &two})), (std::vector<int64_t>{3, -3, 4}));
	expect_error([&] { run1(op("Div"), {&i, &zero}); }, "integer division by zero");
	// Mixed element types are refused, not promoted: a is float and i is int64.
	expect_error([&] { run1(op("Add"), {&a, &i}); }, "differ");
	const Tensor bad = floats({2}, {1, 2});
	// The last axes are 3 and 2, and neither is 1, so nothing can be stretched.
	expect_error([&] { run1(op("Add"), {&a, &bad}); }, "do not broadcast");
}

TEST(Operators, MaxAndRelu) {
	// Max takes any number of inputs, and b broadcasts over the other two. A NaN must win over the
	// numbers, which a plain a > b ? a : b does not ensure, as comparisons with NaN are false.
	const Tensor a = floats({3}, {1, -5, NAN}), b = floats({1}, {0}), c = floats({3}, {2, -7, 0});
	const auto m = values<float>(run1(op("Max"), {&a, &b, &c}));
	EXPECT_EQ(m[0], 2);
	EXPECT_EQ(m[1], 0);
	EXPECT_TRUE(std::isnan(m[2]));
	// The comparison below treats -0.0 and 0 as equal, so the sign of a zero result is not pinned.
	const Tensor r = floats({4}, {-1, 0, 2.5, -0.0f});
	EXPECT_EQ(values<float>(run1(op("Relu"), {&r})), (std::vector<float>{0, 0, 2.5, 0}));
}

TEST(Operators, GemmAgainstBruteForce) {
	// The seed is fixed, so a failure repeats with the same matrices.
	std::mt19937 rng(7);
	std::uniform_real_distribution<float> u(-1, 1);
	// Three different sizes, so a mix-up of rows, columns and the inner length cannot cancel out.
	const int64_t m = 37, k = 5, n = 3;
	std::vector<float> av(static_cast<size_t>(m * k)), bv(static_cast<size_t>(n * k)), cv(static_cast<size_t>(n));
	for (auto *v : {&av, &bv, &cv}) {
		for (auto &x : *v) {
			x = u(rng);
		}
	}
	const Tensor a = floats({m, k}, av), bt = floats({n, k}, bv), c = floats({n}, cv);
	// B is handed over as [n, k] and transB turns it round. C has n elements and is added to each
	// of the m rows.
	const Tensor out = run1(op("Gemm", {iattr("transB", 1), fattr("alpha", 2.0f), fattr("beta", 0.5f)}), {&a, &bt, &c});
	ASSERT_EQ(out.shape, (Shape{m, n}));
	for (int64_t i = 0; i < m; ++i) {
		for (int64_t j = 0; j < n; ++j) {
			double want = 0;
			for (int64_t q = 0; q < k; ++q) {
				// The reference sums in double; the tolerance below leaves room for the operator's
				// float rounding.
				want += double(av[size_t(i * k + q)]) * bv[size_t(j * k + q)];
			}
			want = 2 * want + 0.5 * cv[size_t(j)];
			EXPECT_NEAR(out.data<float>()[i * n + j], want, 1e-5);
		}
	}
	// transA: A given as [k, m].
	const Tensor at = floats({2, 1}, {3, 4}), b = floats({2, 2}, {1, 2, 3, 4});
	// A becomes the row [3, 4], so the results are 3 * 1 + 4 * 3 = 15 and 3 * 2 + 4 * 4 = 22.
	EXPECT_EQ(values<float>(run1(op("Gemm", {iattr("transA", 1)}), {&at, &b})), (std::vector<float>{15, 22}));
	// The inner sizes are 5 and 2.
	expect_error([&] { run1(op("Gemm"), {&a, &b}); }, "do not multiply");
}

TEST(Operators, GatherRowsAndColumns) {
	// A negative index counts from the end: -3 on an axis of 3 is row 0.
	const Tensor data = floats({3, 2}, {1, 2, 3, 4, 5, 6}), idx = longs({2}, {2, -3});
	Tensor rows = run1(op("Gather"), {&data, &idx});
	EXPECT_EQ(rows.shape, (Shape{2, 2}));
	EXPECT_EQ(values<float>(rows), (std::vector<float>{5, 6, 1, 2}));
	// A scalar index removes the axis it picks from, so {3, 2} becomes {3} and not {3, 1}.
	const Tensor one = longs({}, {1});
	Tensor col = run1(op("Gather", {iattr("axis", 1)}), {&data, &one});
	EXPECT_EQ(col.shape, (Shape{3}));
	EXPECT_EQ(values<float>(col), (std::vector<float>{2, 4, 6}));
	const Tensor far = longs({1}, {3});
	expect_error([&] { run1(op("Gather"), {&data, &far}); }, "index 3 is outside an axis of 3");
}

TEST(Operators, ShapeOperators) {
	const Tensor data = floats({2, 3}, {1, 2, 3, 4, 5, 6});
	// In a Reshape target, 0 copies the input's dimension at that place and -1 takes whatever is
	// left: {0, -1} gives {2, 3} and {3, -1} gives {3, 2}.
	const Tensor to = longs({2}, {0, -1}), to32 = longs({2}, {3, -1}), four = longs({1}, {4});
	EXPECT_EQ(run1(op("Reshape"), {&data, &to32}).shape, (Shape{3, 2}));
	EXPECT_EQ(run1(op("Reshape"), {&data, &to}).shape, (Shape{2, 3}));
	expect_error([&] { run1(op("Reshape"), {&data, &four}); }, "does not fit 6 elements");

	const Tensor col = floats({2, 1}, {7, 8}), s23 = longs({2}, {2, 3}), s411 = longs({3}, {4, 1, 1});
	const Tensor wide = run1(op("Expand"), {&col, &s23});
	EXPECT_EQ(values<float>(wide), (std::vector<float>{7, 7, 7, 8, 8, 8}));
	// Expand broadcasts both ways: the target's 1 in the middle does not shrink the input's 2, so
	// {2, 1} with {4, 1, 1} gives {4, 2, 1}.
	EXPECT_EQ(run1(op("Expand"), {&col, &s411}).shape, (Shape{4, 2, 1}));

	EXPECT_EQ(values<int64_t>(run1(op("Shape"), {&data})), (std::vector<int64_t>{2, 3}));
	// start and end slice the list of dimensions. A start of -1 keeps the last one, an end of 1
	// keeps the first.
	EXPECT_EQ(values<int64_t>(run1(op("Shape", {iattr("start", -1)}), {&data})), (std::vector<int64_t>{3}));
	EXPECT_EQ(values<int64_t>(run1(op("Shape", {iattr("end", 1)}), {&data})), (std::vector<int64_t>{2}));

	Attribute fill;
	fill.name = "value";
	fill.type = 4;
	// The attribute's tensor sets both the fill value and the element type. Without it the result
	// is float zeros, as checked at the end of this group.
	fill.t = longs({1}, {5});
	const Tensor s22 = longs({2}, {2, 2}), s2 = longs({1}, {2});
	const Tensor c = run1(op("ConstantOfShape", {fill}), {&s22});
	EXPECT_EQ(c.dtype, DType::Int64);
	EXPECT_EQ(values<int64_t>(c), (std::vector<int64_t>{5, 5, 5, 5}));
	EXPECT_EQ(values<float>(run1(op("ConstantOfShape"), {&s2})), (std::vector<float>{0, 0}));

	const Tensor x = floats({2, 1}, {1, 2}), y = floats({2, 2}, {3, 4, 5, 6}), empty = floats({2, 0}, {});
	// Joining on the last axis goes row by row: 1 then 3, 4, and 2 then 5, 6. The input of width 0
	// adds nothing but must still be accepted.
	EXPECT_EQ(values<float>(run1(op("Concat", {iattr("axis", -1)}), {&x, &empty, &y})),
	          (std::vector<float>{1, 3, 4, 2, 5, 6}));
	EXPECT_EQ(values<float>(run1(op("Concat", {iattr("axis", 0)}), {&x, &x})), (std::vector<float>{1, 2, 1, 2}));
	// On axis 0 the other dimensions have to agree, and here they are 1 and 2.
	expect_error([&] { run1(op("Concat", {iattr("axis", 0)}), {&x, &y}); }, "do not concatenate");
}

TEST(Operators, ScatterElementsAdds) {
	// Messages into rows, a repeated target adding up, as the network's sum aggregation does.
	const Tensor data = floats({3, 2}, {0, 0, 0, 0, 1, 1});
	// Each pair repeats one row number, so whole update rows go to rows 2, 0, 2 and -1, which is
	// row 2 again. Its first column becomes 1 + 1 + 5 + 7 = 14 and its second 1 + 2 + 6 + 8 = 17.
	const Tensor idx = longs({4, 2}, {2, 2, 0, 0, 2, 2, -1, -1});
	const Tensor upd = floats({4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
	const Node add = op("ScatterElements", {sattr("reduction", "add")});
	EXPECT_EQ(values<float>(run1(add, {&data, &idx, &upd})), (std::vector<float>{3, 4, 0, 0, 14, 17}));
	// Along the last axis of a rank-2 tensor (the general road).
	const Tensor idx1 = longs({2, 2}, {1, 1, 0, 1}), upd1 = floats({2, 2}, {1, 2, 3, 4});
	const Tensor d1 = floats({2, 2}, {0, 0, 0, 0});
	EXPECT_EQ(
	    values<float>(run1(op("ScatterElements", {sattr("reduction", "add"), iattr("axis", 1)}), {&d1, &idx1, &upd1})),
	    (std::vector<float>{0, 3, 3, 4}));
	// Without the attribute the reduction is 'none', ONNX's default, which is refused rather than
	// treated as a sum.
	expect_error([&] { run1(op("ScatterElements"), {&data, &idx, &upd}); }, "reduction 'none'");
	const Tensor far = longs({1, 2}, {3, 0}), one = floats({1, 2}, {1, 1});
	expect_error([&] { run1(add, {&data, &far, &one}); }, "index 3 is outside an axis of 3");
}

TEST(Operators, CastTruncatesAndSaturates) {
	const Tensor f = floats({5}, {2.7f, -2.7f, NAN, 1e30f, -1e30f});
	// Type 7 is INT64. C++ leaves the conversion of NaN and out-of-range floats undefined, so the
	// cast has to settle them itself: NaN to 0, the rest to the nearest limit.
	const auto i = values<int64_t>(run1(op("Cast", {iattr("to", 7)}), {&f}));
	EXPECT_EQ(
	    i, (std::vector<int64_t>{2, -2, 0, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}));
	const Tensor n = make<int32_t>(DType::Int32, {2}, {-3, 4});
	EXPECT_EQ(values<float>(run1(op("Cast", {iattr("to", 1)}), {&n})), (std::vector<float>{-3, 4}));
	// Type 9 is BOOL, where a value other than zero is true, NaN included.
	const auto b = values<uint8_t>(run1(op("Cast", {iattr("to", 9)}), {&f}));
	EXPECT_EQ(b, (std::vector<uint8_t>{1, 1, 1, 1, 1}));
	expect_error([&] { run1(op("Cast", {iattr("to", 10)}), {&f}); }, "FLOAT16");
	// A model's BOOL data may hold any byte: all but 0 are true.
	const Tensor flags = make<uint8_t>(DType::Bool, {3}, {0, 1, 3});
	EXPECT_EQ(values<float>(run1(op("Cast", {iattr("to", 1)}), {&flags})), (std::vector<float>{0, 1, 1}));
	// Even a cast from BOOL to BOOL rewrites the bytes, so 3 comes out as 1.
	EXPECT_EQ(values<uint8_t>(run1(op("Cast", {iattr("to", 9)}), {&flags})), (std::vector<uint8_t>{0, 1, 1}));
}

TEST(Operators, DynamicQuantizeLinearWorkedExample) {
	// The values span -3 to 2, so the scale is 5 / 255 and the zero point 3 / scale = 153. For
	// example 1.34 / scale is about 68.3, which rounds to 68 and becomes 221.
	const Tensor x = floats({6}, {0, 2, -3, -2.5f, 1.34f, 0.5f});
	auto out = run_operator(op("DynamicQuantizeLinear"), {&x});
	ASSERT_EQ(out.size(), 3u);
	EXPECT_EQ(values<uint8_t>(out[0]), (std::vector<uint8_t>{153, 255, 0, 26, 221, 179}));
	EXPECT_FLOAT_EQ(out[1].data<float>()[0], 5.0f / 255.0f);
	EXPECT_EQ(out[2].data<uint8_t>()[0], 153);
	// All zeros give a span of 0 and would make the scale 0; it is set to 1 so that dividing by it
	// stays defined.
	const Tensor zeros = floats({2}, {0, 0});
	out = run_operator(op("DynamicQuantizeLinear"), {&zeros});
	EXPECT_FLOAT_EQ(out[1].data<float>()[0], 1.0f);
	EXPECT_EQ(values<uint8_t>(out[0]), (std::vector<uint8_t>{0, 0}));
}

TEST(Operators, MatMulIntegerAgainstBruteForce) {
	std::mt19937 rng(3);
	const int64_t m = 9, k = 4, n = 3;
	std::vector<uint8_t> av(size_t(m * k));
	std::vector<int8_t> bv(size_t(k * n));
	for (auto &v : av) {
		v = uint8_t(rng() % 256);
	}
	for (auto &v : bv) {
		// Shifts 0..255 down to -128..127, so the whole int8 range takes part.
		v = int8_t(int(rng() % 256) - 128);
	}
	const Tensor a = make<uint8_t>(DType::Uint8, {m, k}, av), b = make<int8_t>(DType::Int8, {k, n}, bv);
	// A has one zero point for the whole matrix, B has one for each of its n columns.
	const Tensor azp = make<uint8_t>(DType::Uint8, {}, {131}), bzp = make<int8_t>(DType::Int8, {n}, {-2, 0, 5});
	const Tensor out = run1(op("MatMulInteger"), {&a, &b, &azp, &bzp});
	ASSERT_EQ(out.dtype, DType::Int32);
	const std::vector<int32_t> zb{-2, 0, 5};
	for (int64_t i = 0; i < m; ++i) {
		for (int64_t j = 0; j < n; ++j) {
			int32_t want = 0;
			for (int64_t q = 0; q < k; ++q) {
				// The zero points come off before multiplying. With four terms the sum stays far
				// below 32 bits, so the reference itself cannot overflow, and the comparison can
				// be exact.
				want += (int32_t(av[size_t(i * k + q)]) - 131) * (int32_t(bv[size_t(q * n + j)]) - zb[size_t(j)]);
			}
			EXPECT_EQ(out.data<int32_t>()[i * n + j], want);
		}
	}
	// A zero point must have the element type of its matrix: A is uint8 and this one is int8.
	const Tensor wrong = make<int8_t>(DType::Int8, {}, {1});
	expect_error([&] { run1(op("MatMulInteger"), {&a, &b, &wrong}); }, "a_zero_point");
}

// A scalar has no axis: every operator that takes one refuses it by name, and so does one that
// needs a rank the input does not have.
TEST(Operators, ScalarInputsAreRefusedByOperatorAndAxis) {
	const Tensor s = floats({}, {1}), i = longs({}, {0}), m = floats({2, 2}, {1, 2, 3, 4});
	const Node add = op("ScatterElements", {sattr("reduction", "add")});
	expect_error([&] { run1(op("Concat", {iattr("axis", 0)}), {&s, &s}); },
	             "operator Concat: axis 0 of a scalar, which has no axis");
	// One input would need no joining, but the axis is checked all the same.
	expect_error([&] { run1(op("Concat", {iattr("axis", -1)}), {&s}); }, "operator Concat: axis -1 of a scalar");
	expect_error([&] { run1(add, {&s, &i, &s}); }, "operator ScatterElements: axis 0 of a scalar");
	expect_error([&] { run1(op("Gather"), {&s, &i}); }, "operator Gather: data is a scalar");
	expect_error([&] { run1(op("Gemm"), {&s, &m}); }, "operator Gemm: A of shape [] is not a matrix");
	const Tensor q = make<uint8_t>(DType::Uint8, {}, {1}), qm = make<uint8_t>(DType::Uint8, {1, 1}, {1});
	expect_error([&] { run1(op("MatMulInteger"), {&q, &qm}); }, "operator MatMulInteger: shapes [] and [1, 1]");
	expect_error([&] { run1(op("Concat", {iattr("axis", 2)}), {&m}); }, "axis 2 is outside a tensor of rank 2");
	// What runs over a scalar still does.
	EXPECT_EQ(values<float>(run1(op("Relu"), {&s})), std::vector<float>{1});
	// A scalar has no dimensions, so its Shape is a list of no elements, itself of shape {0}.
	EXPECT_TRUE(run1(op("Shape"), {&s}).shape == Shape{0});
	// An empty target asks for rank 0, which holds exactly one element and so fits.
	const Tensor none = longs({0}, {});
	EXPECT_EQ(values<float>(run1(op("Reshape"), {&s, &none})), std::vector<float>{1});
	EXPECT_EQ(run1(op("DynamicQuantizeLinear"), {&s}).shape, Shape{});
}

// Integer results wrap as ONNX Runtime's do, where C++'s signed overflow is undefined.
TEST(Operators, IntegerArithmeticWraps) {
	constexpr int64_t top = std::numeric_limits<int64_t>::max(), bottom = std::numeric_limits<int64_t>::min();
	const Tensor a = longs({2}, {top, bottom}), one = longs({1}, {1}), minus = longs({1}, {-1}), two = longs({1}, {2});
	EXPECT_EQ(values<int64_t>(run1(op("Add"), {&a, &one})), (std::vector<int64_t>{bottom, bottom + 1}));
	EXPECT_EQ(values<int64_t>(run1(op("Sub"), {&a, &one})), (std::vector<int64_t>{top - 1, top}));
	// Twice the largest value is 2^64 - 2, which wraps to -2; twice the smallest is -2^64, which
	// wraps to 0.
	EXPECT_EQ(values<int64_t>(run1(op("Mul"), {&a, &two})), (std::vector<int64_t>{-2, 0}));
	// The smallest value divided by -1 has no int64 result and wraps to itself. It needs a case of
	// its own, since on x86 the division instruction traps.
	EXPECT_EQ(values<int64_t>(run1(op("Div"), {&a, &minus})), (std::vector<int64_t>{-top, bottom}));
	// Both updates hit element 0, so the sum steps past the top twice and ends one above the
	// bottom.
	const Tensor data = longs({2}, {top, 0}), idx = longs({2}, {0, 0}), upd = longs({2}, {1, 1});
	EXPECT_EQ(values<int64_t>(run1(op("ScatterElements", {sattr("reduction", "add")}), {&data, &idx, &upd})),
	          (std::vector<int64_t>{bottom + 1, 0}));
	// A row of 40,000 products of 255 by 127 passes 2^31: the sum wraps at 32 bits.
	const int64_t k = 40000;
	const Tensor qa = make<uint8_t>(DType::Uint8, {1, k}, std::vector<uint8_t>(size_t(k), 255));
	const Tensor qb = make<int8_t>(DType::Int8, {k, 1}, std::vector<int8_t>(size_t(k), 127));
	const int64_t exact = int64_t(k) * 255 * 127;
	EXPECT_EQ(values<int32_t>(run1(op("MatMulInteger"), {&qa, &qb}))[0], int32_t(uint32_t(uint64_t(exact))));
}

TEST(Operators, UnknownOperatorIsNamed) {
	const Tensor x = floats({1}, {1});
	expect_error([&] { run1(op("Softmax"), {&x}); }, "operator Softmax");
	EXPECT_FALSE(supported_operator("Loop"));
	EXPECT_TRUE(supported_operator("ScatterElements"));
}

// --- The ONNX reader and the interpreter ------------------------------------------------------

TEST(OnnxReader, ReadsAndRunsAModel) {
	const std::string bytes = bias_model({0.5f, -1.0f});
	const Model m = read_onnx_model(bytes);
	EXPECT_EQ(m.opset, 17);
	ASSERT_EQ(m.nodes.size(), 1u);
	EXPECT_EQ(m.nodes[0].op_type, "Add");
	// check_model tells the caller what the graph expects: the feature width and whether it also
	// needs the edges. This model does not, hence the nullopt passed to run_model.
	const Signature sig = check_model(m);
	EXPECT_EQ(sig.width, 2);
	EXPECT_FALSE(sig.takes_edge_index);
	const Tensor out = run_model(m, floats({2, 2}, {1, 2, 3, 4}), std::nullopt);
	EXPECT_EQ(values<float>(out), (std::vector<float>{1.5f, 1, 3.5f, 3}));
}

TEST(OnnxReader, ReadsTypedDataFieldsAndPackedAttributes) {
	// float_data packed, int64_data packed, and an attribute of ints.
	std::string t;
	// The fields are written by their ONNX numbers. For a tensor, 1 is a dimension, 2 the element
	// type, 4 the packed floats and 8 the name.
	field_varint(t, 1, 2);
	field_varint(t, 2, 1);
	field_bytes(t, 8, "w");
	std::string packed;
	for (float f : {1.5f, -2.0f}) {
		char b[4];
		std::memcpy(b, &f, 4);
		packed.append(b, 4);
	}
	field_bytes(t, 4, packed);
	std::string a;
	field_bytes(a, 1, "perm");
	std::string ints;
	varint(ints, 3);
	// Protobuf writes a negative integer sign-extended to 64 bits, so -1 takes ten bytes and must
	// be read back as signed.
	varint(ints, uint64_t(int64_t(-1)));
	field_bytes(a, 8, ints);
	// Field 2, the float, comes after field 8, the integers. The reader must take fields in
	// whatever order they arrive.
	field_float(a, 2, 0.25f);
	// The model is read but neither checked nor run, so an attribute that Relu has no use for does
	// no harm.
	const Model m = read_onnx_model(model_proto({node_proto("Relu", {"x"}, {"y"}, {a})}, {t},
	                                            {value_info("x", DType::Float, {-1, 2})},
	                                            {value_info("y", DType::Float, {-1, 2})}));
	EXPECT_EQ(values<float>(m.initializers.at("w")), (std::vector<float>{1.5f, -2.0f}));
	const Attribute *perm = m.nodes[0].attribute("perm");
	ASSERT_NE(perm, nullptr);
	EXPECT_EQ(perm->ints, (std::vector<int64_t>{3, -1}));
	EXPECT_FLOAT_EQ(perm->f, 0.25f);
}

TEST(OnnxReader, RefusesWhatItCannotRun) {
	const std::string good = bias_model({0.5f, -1.0f});
	// Every truncation of a valid model is refused with a message, never read past its end.
	for (size_t cut = 0; cut < good.size(); ++cut) {
		try {
			// Reading and checking both stand inside the try, because a cut between two fields can
			// leave well-formed protobuf, whose gaps show when the graph is checked.
			check_model(read_onnx_model(std::string_view(good).substr(0, cut)));
			ADD_FAILURE() << "a model cut at byte " << cut << " was read";
		} catch (const vesk::EngineError &e) {
			EXPECT_NE(std::string(e.what()).find("vesk_gnn_infer"), std::string::npos);
		}
	}
	// 0x0f is field 1 with wire type 7, which protobuf does not define.
	expect_error([] { read_onnx_model("\x0f\x01"); }, "not a valid ONNX file");
	// Raw data of the wrong size.
	expect_error(
	    [] {
		    read_onnx_model(
		        model_proto({}, {tensor_proto("b", DType::Float, {3}, raw_of(std::vector<float>{1, 2}))}, {}, {}));
	    },
	    "holds 8 bytes");
	// External data.
	// As the exporter writes it: the location entries, then the data location.
	std::string ext = tensor_proto("w", DType::Float, {1}, ""), entry;
	field_bytes(entry, 1, "location");
	field_bytes(entry, 2, "w.data");
	field_bytes(ext, 13, entry);
	// Field 14 is the data location, and 1 means external.
	field_varint(ext, 14, 1);
	expect_error([&] { read_onnx_model(model_proto({}, {ext}, {}, {})); }, "external data");
	// An element type outside the interpreter's.
	expect_error([] { read_onnx_model(model_proto({}, {tensor_proto("s", DType(8), {0}, "")}, {}, {})); }, "STRING");
	// An unknown operator, another domain, a subgraph.
	const auto x = value_info("x", DType::Float, {-1, 2}), y = value_info("y", DType::Float, {-1, 2});
	expect_error(
	    [&] { check_model(read_onnx_model(model_proto({node_proto("Softmax", {"x"}, {"y"})}, {}, {x}, {y}))); },
	    "the operator Softmax");
	std::string branch;
	field_bytes(branch, 1, "then_branch");
	// Field 6 holds a subgraph. Its presence is enough for the refusal, even when it is empty.
	field_bytes(branch, 6, "");
	expect_error(
	    [&] { check_model(read_onnx_model(model_proto({node_proto("Relu", {"x"}, {"y"}, {branch})}, {}, {x}, {y}))); },
	    "control flow");
	std::string custom = node_proto("Relu", {"x"}, {"y"});
	// Field 7 is the node's domain. It can be appended to the finished node, as protobuf does not
	// depend on field order. Relu is a supported name, so the refusal must come from the domain.
	field_bytes(custom, 7, "com.microsoft");
	expect_error([&] { check_model(read_onnx_model(model_proto({custom}, {}, {x}, {y}))); }, "com.microsoft:Relu");
	const auto other = value_info("mask", DType::Float, {-1});
	expect_error(
	    [&] { check_model(read_onnx_model(model_proto({node_proto("Relu", {"x"}, {"y"})}, {}, {x, other}, {y}))); },
	    "input 'mask'");
	expect_error([&] { check_model(read_onnx_model(model_proto({}, {}, {x}, {y}, 9))); }, "operator set 9");
}

TEST(Tensors, SizesAreBounded) {
	// 2^31 * 4 is 2^33 elements, refused from the shape alone.
	expect_error([] { Tensor(DType::Float, Shape{int64_t(1) << 31, 4}); }, "passes the engine's bound");
	expect_error([] { Tensor(DType::Float, Shape{-1}); }, "negative dimension");
	// No elements, but a dimension that sums and products of shapes would overflow.
	expect_error([] { Tensor(DType::Float, Shape{0, int64_t(1) << 62}); }, "passes the engine's bound");
	// allowzero makes a 0 in the target a real zero, not a copied dimension. Both sides then hold
	// no elements, so the counts agree and the bound on single dimensions has to refuse the shape.
	const Tensor empty = floats({0}, {}), huge = longs({2}, {int64_t(1) << 62, 0});
	expect_error([&] { run1(op("Reshape", {iattr("allowzero", 1)}), {&empty, &huge}); }, "passes the engine's bound");
	// 2^32 * 2^32 wraps to 0, the element count of the empty input.
	const Tensor wraps = longs({3}, {int64_t(1) << 32, int64_t(1) << 32, 0});
	expect_error([&] { run1(op("Reshape", {iattr("allowzero", 1)}), {&empty, &wraps}); },
	             "holds more elements than any tensor");
}

TEST(Tensors, ARunsBudgetRefusesBeforeAllocatingAndTakesBackWhatGoes) {
	RunBudget budget(1000);
	// A budget makes itself current when it is built, and tensors made from then on are charged to
	// it.
	EXPECT_EQ(RunBudget::current(), &budget);
	{
		Tensor a(DType::Float, Shape{100}); // 400 bytes
		EXPECT_EQ(budget.held(), 400u);
		// A copy takes a share of its own, while the move below hands over the existing one and
		// leaves the total alone.
		Tensor copy = a;
		EXPECT_EQ(budget.held(), 800u);
		Tensor moved = std::move(copy);
		EXPECT_EQ(budget.held(), 800u);
		// Sets the name that the next refusal puts in its message.
		budget.making("operator Add ('n1')");
		// 51 floats are 204 bytes, and 800 + 204 passes 1000 by 4.
		expect_error(
		    [] { Tensor(DType::Float, Shape{51}); },
		    "vesk_gnn_infer: operator Add ('n1') needs 204 more bytes of tensors beside the 800 it holds, past "
		    "its memory limit of 1000 bytes");
		// The refused tensor must leave no charge behind.
		EXPECT_EQ(budget.held(), 800u);
		// 25 doubles are 200 bytes and bring the total to exactly 1000: the limit itself may be
		// reached.
		Tensor small(DType::Double, Shape{25});
		EXPECT_EQ(budget.held(), 1000u);
		moved = Tensor(); // its share goes back
		EXPECT_EQ(budget.held(), 600u);
		// A float scalar takes 4 bytes: 600 rises to 604, then the old 400 goes back and leaves
		// 204. An assignment therefore needs room for both tensors for a moment.
		a = Tensor(DType::Float, Shape{}); // the new share is taken before the old one goes back
		EXPECT_EQ(budget.held(), 204u);
	}
	EXPECT_EQ(budget.held(), 0u);
	{
		// Budgets nest like a stack: the inner one is current during its life, and the outer one
		// returns when it goes.
		RunBudget inner(10);
		EXPECT_EQ(RunBudget::current(), &inner);
	}
	EXPECT_EQ(RunBudget::current(), &budget);
}

TEST(Tensors, MemoryAmountsReadAsDuckDBWritesThem) {
	EXPECT_EQ(read_memory_amount("953.6 MiB"), uint64_t(953.6 * 1048576));
	EXPECT_EQ(read_memory_amount("18.8 GiB"), uint64_t(18.8 * 1073741824.0));
	EXPECT_EQ(read_memory_amount("500 bytes"), 500u);
	// GB and kb are powers of ten, unlike GiB and MiB, and case does not matter.
	EXPECT_EQ(read_memory_amount("1GB"), 1000000000u);
	EXPECT_EQ(read_memory_amount(" 2kb "), 2000u);
	// 16384 PiB would be exactly 2^64, so this amount lies just inside what 64 bits can hold.
	EXPECT_EQ(read_memory_amount("16383.9 PiB"), uint64_t(16383.9 * 1125899906842624.0));
	EXPECT_EQ(read_memory_amount("7"), 7u);
	for (const char *bad : {"", "GiB", "1.2.3 MiB", "-1 GiB", "1 GiBs", "1 G", "0x10"}) {
		EXPECT_FALSE(read_memory_amount(bad).has_value()) << bad;
	}
	// The largest 64-bit amount comes back at least one lower, while a small limit is kept as it
	// is.
	EXPECT_LE(run_memory_bound(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max() - 1);
	EXPECT_EQ(run_memory_bound(4096), 4096u);
}

// --- One inference call -------------------------------------------------------------------------

namespace {

InferenceCall call_of(const std::string &model, const std::string &task, const std::string &memory = "1.0 GiB") {
	// No statistics are given, so a and b pass through unscaled. With a bias of zero the model's
	// two outputs for a node are then simply its a and b.
	return {model, R"({"continuous_stats": {}})", write_layout(Layout{"P", {"a", "b"}, {}, {}, {}}), task, memory};
}

void node(InferenceRows &rows, int64_t idx, const std::string &id, double a, double b) {
	rows.add_node(idx, id, {a, b}, {}, {}, {});
}

} // namespace

TEST(Inference, PredictsPerNodeInIndexOrder) {
	InferenceRows rows;
	node(rows, 2, "c", 0.0, 3.0);
	node(rows, 0, "a", 1.0, 0.0);
	InferenceRows more;
	node(more, 3, "d", -2.0, 4.0); // index 1 is missing: a deleted node's zero row
	// Rows gathered separately are joined before the run, and the result below comes in index
	// order whatever the order of adding.
	rows.merge(std::move(more));
	const auto out = rows.run(call_of(bias_model({0.0f, 0.0f}), "binary_classification"));
	// Four matrix rows but three predictions: the gap at index 1 is fed to the model and yields no
	// output.
	ASSERT_EQ(out.size(), 3u);
	EXPECT_EQ(out[0].id, "a");
	EXPECT_EQ(out[0].predicted_labels, 0);
	// The probability of class 1 from the outputs 1 and 0: e^0 / (e^1 + e^0) = 1 / (1 + e). Node a
	// gets label 0 because its first output is larger.
	EXPECT_NEAR(out[0].probs, 1.0 / (1.0 + std::exp(1.0)), 1e-12);
	EXPECT_EQ(out[1].id, "c");
	EXPECT_EQ(out[1].predicted_labels, 1);
	EXPECT_EQ(out[2].id, "d");
	EXPECT_EQ(out[2].predicted_value, 0.0);

	// The same rows can be run again. Regression reads the first output as the value, repeats it
	// as an integer label and sets the probability to 1.
	const auto reg = rows.run(call_of(bias_model({0.0f, 0.0f}), "regression"));
	EXPECT_EQ(reg[2].predicted_value, -2.0);
	EXPECT_EQ(reg[2].predicted_labels, -2);
	EXPECT_EQ(reg[2].probs, 1.0);
}

TEST(Inference, RefusesBadRows) {
	const std::string model = bias_model({0.0f, 0.0f});
	InferenceRows twice;
	node(twice, 1, "a", 0, 0);
	node(twice, 1, "b", 0, 0);
	expect_error([&] { twice.run(call_of(model, "regression")); },
	             "the index 1 is given to two node rows ('a' and 'b')");
	InferenceRows rows;
	node(rows, 0, "a", 0, 0);
	expect_error([&] { rows.run(call_of(model, "ranking")); }, "the task 'ranking'");
	expect_error([&] { rows.run(call_of(bias_model({0.0f, 0.0f, 0.0f}, 3), "regression")); },
	             "the model takes 3 features a node, but the transformer rebuilds 2 for P");
	InferenceRows narrow;
	// add_node takes this row, as it has no layout to compare with; the short list is found when
	// run gets one. The next row differs in length from the first, which add_node can see for
	// itself.
	narrow.add_node(0, "a", {1.0}, {}, {}, {});
	expect_error([&] { narrow.run(call_of(model, "regression")); }, "where the layout names 2");
	expect_error([&] { narrow.add_node(1, "b", {1.0, 2.0}, {}, {}, {}); }, "lists of different lengths");
	expect_error([&] { rows.run(call_of(model, "regression", "lots")); },
	             "its argument 'memory_limit' ('lots') is not an amount of memory");
}

// A model of a few bytes that asks for gigabytes: refused by the run's limit before anything of
// that size is allocated, naming the operator.
TEST(Inference, ARunStaysWithinItsMemoryLimit) {
	const auto x = value_info("x", DType::Float, {-1, 2});
	// 900000000 floats make 3600000000 bytes against a limit of about a thousand million. The
	// first node is refused, so the Adds that would multiply the demand are never reached.
	const std::string huge =
	    model_proto({node_proto("ConstantOfShape", {"n"}, {"c"}), node_proto("Add", {"c", "c"}, {"d"}),
		             node_proto("Add", {"d", "c"}, {"e"}, {}), node_proto("Gemm", {"x", "w"}, {"logits"})},
		            {tensor_proto("n", DType::Int64, {1}, raw_of(std::vector<int64_t>{900000000})),
		             tensor_proto("w", DType::Float, {2, 2}, raw_of(std::vector<float>{1, 0, 0, 1}))},
		            {x}, {value_info("logits", DType::Float, {-1, 2})});
	InferenceRows rows;
	node(rows, 0, "a", 1, 2);
	expect_error([&] { rows.run(call_of(huge, "regression", "953.6 MiB")); },
	             "vesk_gnn_infer: operator ConstantOfShape needs 3600000000 more bytes of tensors");
	// The feature matrix counts as well, and so does a declared initializer, checked against its data.
	InferenceRows far;
	// Rows are laid out by index, so one node at 2^24 needs 2^24 + 1 rows of two floats: 134217736
	// bytes.
	node(far, 1 << 24, "far", 1, 2);
	expect_error([&] { far.run(call_of(bias_model({0.0f, 0.0f}), "regression", "64 MiB")); },
	             "the feature matrix x needs 134217736 more bytes");
	// The shape claims 2 GiB with no data behind it. The message is about the missing bytes
	// although the limit is 1 KiB, so the data is checked before memory for the shape is asked
	// for.
	const std::string lying =
	    model_proto({node_proto("Gemm", {"x", "w"}, {"logits"})}, {tensor_proto("w", DType::Float, {1 << 28, 2}, "")},
		            {x}, {value_info("logits", DType::Float, {-1, 2})});
	expect_error([&] { rows.run(call_of(lying, "regression", "1 KiB")); }, "holds 0 bytes");
	// Within the limit the same rows run.
	EXPECT_EQ(rows.run(call_of(bias_model({0.0f, 0.0f}), "regression", "1 KiB")).size(), 1u);
}

// --- Threads the system refuses ---------------------------------------------------------------

TEST(Threads, WorkGoesOnWhenNoThreadStarts) {
	const size_t n = 1 << 20;
	// Plain integers are enough here, since slices must not overlap. The number of calls is shared
	// between slices and so is atomic.
	std::vector<int> seen(n, 0);
	std::atomic<size_t> calls{0};
	{
		// Thread starts fail for as long as this object lives, so the braces mark what runs
		// without new threads.
		RefusedThreads refused;
		std::vector<std::thread> probe;
		// Shows that the refusal is in force: start_threads returns how many threads it started
		// and does not throw.
		EXPECT_EQ(vesk::start_threads(probe, 3, [](unsigned) { return [] {}; }), 0u);
		parallel_for(n, 1, [&](size_t b, size_t e) {
			++calls;
			for (size_t i = b; i < e; ++i) {
				++seen[i];
			}
		});
		// A whole network too: scatters and products split over threads that never start.
		InferenceRows rows;
		for (int64_t i = 0; i < 3000; ++i) {
			rows.add_node(i, "n" + std::to_string(i), {double(i), 1.0}, {}, {}, {});
		}
		const auto out = rows.run(call_of(bias_model({0.5f, 0.0f}), "regression"));
		ASSERT_EQ(out.size(), 3000u);
		EXPECT_EQ(out[2999].predicted_value, 2999.5);
	}
	// Each element was visited exactly once, so the slices of threads that did not start were
	// neither dropped nor run twice.
	EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), std::ptrdiff_t(n));
	// The work is still split for the full number of threads, and the calling thread goes through
	// the slices itself.
	EXPECT_EQ(calls.load(), std::min<size_t>(vesk::thread_count(0), n));
	// A slice's error reaches the caller, from a started thread or the calling one.
	expect_error(
	    [] { parallel_for(1000, 1, [](size_t b, size_t) { throw vesk::EngineError("slice " + std::to_string(b)); }); },
	    "slice ");
}
