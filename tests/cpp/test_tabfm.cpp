// The stand-in tabular model's own math: encoding, context order and sampling, LightGBM's
// parameters and the class choice. Fits through LightGBM are checked from Python against
// lightgbm.train on the same encoding.
#include "refused_threads.hpp"
#include "tabfm/model/lightgbm.hpp"
#include "tabfm/model/model.hpp"
#include "tabfm/model/standin.hpp"
#include "vesk/common/threads.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <string>

using namespace tabfm;

namespace {

Predictor number(std::vector<double> train, std::vector<double> test) {
	Predictor p;
	p.name = "n";
	p.train = std::move(train);
	p.test = std::move(test);
	return p;
}

Predictor text(std::vector<std::optional<std::string>> train, std::vector<std::optional<std::string>> test) {
	Predictor p;
	p.name = "t";
	p.text = true;
	// Gathers one side on its own, so train and test each get their own dictionary and codes;
	// encode has to bring the two into one numbering.
	auto cells = [](const std::vector<std::optional<std::string>> &texts) {
		TextGatherer out;
		for (const auto &t : texts) {
			t ? out.add(*t) : out.add_null();
		}
		return out.cells;
	};
	p.train_text = cells(train);
	p.test_text = cells(test);
	return p;
}

} // namespace

// The codes come from sorting the texts of both sides together, column by column: the second
// column holds "a" and "b", giving 0 and 1, the third "B" and the two-byte letter, again 0 and 1.
// A code therefore has a meaning only within its column.
TEST(TabfmEncode, TextsAreCodedInByteOrderOverBothSidesAndNullsStayNaN) {
	const double nan = std::nan("");
	// "B" < "a" < "b" < "\xc3\xa9" in byte order; "b" appears only on the test side.
	std::vector<Predictor> ps = {number({1.5, nan}, {3.0}), text({"a", std::nullopt}, {"b"}),
	                             text({"\xc3\xa9", "B"}, {std::nullopt})};
	Matrix train, test;
	encode(ps, train, test);
	ASSERT_EQ(train.rows, 2u);
	ASSERT_EQ(train.cols, 3u);
	ASSERT_EQ(test.rows, 1u);
	EXPECT_EQ(train.at(0, 0), 1.5);
	EXPECT_TRUE(std::isnan(train.at(1, 0)));
	EXPECT_EQ(test.at(0, 0), 3.0);
	EXPECT_EQ(train.at(0, 1), 0.0); // "a"
	EXPECT_TRUE(std::isnan(train.at(1, 1)));
	EXPECT_EQ(test.at(0, 1), 1.0);  // "b"
	EXPECT_EQ(train.at(0, 2), 1.0); // the two-byte letter sorts after "B"
	EXPECT_EQ(train.at(1, 2), 0.0);
	EXPECT_TRUE(std::isnan(test.at(0, 2)));
}

TEST(TabfmEncode, GatherersThatMetTextsInOtherOrdersMergeIntoOneByteOrder) {
	// Each thread gathers its rows' texts in the order it meets them; merged, the codes still
	// follow byte order over both sides.
	TextGatherer first, second, test;
	for (const char *t : {"west", "east", "\xc3\xa9"}) {
		first.add(t);
	}
	first.add_null();
	for (const char *t : {"\xc3\xa9", "North", "west", "east"}) {
		second.add(t);
	}
	first.merge(std::move(second));
	test.add("zed");
	test.add("North");
	// The first gatherer met three texts and the second adds only "North", since its other three
	// are already known.
	ASSERT_EQ(first.cells.dictionary.size(), 4u); // each text once
	Predictor p;
	p.text = true;
	p.train_text = first.cells;
	p.test_text = test.cells;
	Matrix train, test_m;
	encode({p}, train, test_m);
	// "North" < "east" < "west" < "zed" < "\xc3\xa9"
	std::vector<double> got;
	for (size_t r = 0; r < train.rows; ++r) {
		got.push_back(train.at(r, 0));
	}
	// NaN equals nothing, itself included, so the null row is checked alone and then removed
	// before the vectors are compared. It sits at index 3, after the first gatherer's three texts
	// and before the second's rows, which shows that merge appends rows in order.
	EXPECT_TRUE(std::isnan(got[3]));
	got.erase(got.begin() + 3);
	// With North 0, east 1, west 2, zed 3 and the two-byte letter 4, the first gatherer's west,
	// east and letter read 2, 1, 4 and the second's rows 4, 0, 2, 1. Code 3 is missing here
	// because "zed" occurs only on the test side.
	EXPECT_EQ(got, (std::vector<double>{2, 1, 4, 4, 0, 2, 1}));
	EXPECT_EQ(test_m.at(0, 0), 3.0);
	EXPECT_EQ(test_m.at(1, 0), 0.0);
}

TEST(TabfmEncode, AGathererKeepsEachTextOnceWhateverItsLengthAndHowManyThereAre) {
	// Short texts and long ones are looked up apart; texts that differ only in length or in a
	// trailing NUL byte, and a thousand distinct ones, stay distinct.
	TextGatherer g;
	// The texts with a NUL byte are built with an explicit length, since a plain literal would be
	// cut at the NUL and turn into a duplicate of "" or "a".
	std::vector<std::string> texts = {"",
	                                  std::string(1, '\0'),
	                                  "a",
	                                  std::string("a\0", 2),
	                                  "123456789012345",
	                                  "1234567890123456",
	                                  "12345678901234567890",
	                                  "\xc3\xa9"};
	for (int i = 0; i < 1000; ++i) {
		texts.push_back("t" + std::to_string(i) + (i % 3 ? "" : "-with-a-long-tail"));
	}
	// The second round meets only known texts: it must leave the dictionary at 1008 entries while
	// the codes grow to 2016.
	for (int round = 0; round < 2; ++round) {
		for (const std::string &t : texts) {
			g.add(t);
		}
	}
	ASSERT_EQ(g.cells.dictionary, texts);
	ASSERT_EQ(g.cells.codes.size(), 2 * texts.size());
	for (size_t i = 0; i < texts.size(); ++i) {
		// A gatherer numbers texts in the order it first meets them, not in byte order; sorting is
		// left to encode.
		EXPECT_EQ(g.cells.codes[i], static_cast<int32_t>(i));
		EXPECT_EQ(g.cells.codes[texts.size() + i], static_cast<int32_t>(i));
	}
}

TEST(TabfmContext, OrderFollowsRowIdsElseRowsWithNaNLast) {
	const double nan = std::nan("");
	Matrix train{4, 2, {2, 1, nan, 0, 1, 5, 1, nan}};
	const std::vector<double> labels = {0, 1, 0, 1};
	// Ids sorted upwards are 10, 20, 30, 40, which belong to rows 1, 3, 0 and 2; the cells play no
	// part.
	EXPECT_EQ(context_order(train, labels, std::vector<double>{30, 10, 40, 20}), (std::vector<size_t>{1, 3, 0, 2}));
	// Without ids: rows compared cell by cell, NaN after every number.
	EXPECT_EQ(context_order(train, labels, std::nullopt), (std::vector<size_t>{2, 3, 0, 1}));
}

TEST(TabfmContext, SamplingIsASeededPrefixOfOneShuffle) {
	uint64_t state = 0;
	EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFULL); // the generator's published first value
	std::vector<size_t> order(50);
	std::iota(order.begin(), order.end(), size_t{0});
	// A limit above the 50 rows returns them all, yet still shuffled: the set proves that no row
	// is lost or repeated.
	const auto all = sample_context(order, 7, 1000);
	EXPECT_EQ(std::set<size_t>(all.begin(), all.end()).size(), 50u);
	EXPECT_NE(all, order);
	const auto ten = sample_context(order, 7, 10);
	// Raising the limit under the same seed must only add rows after those already chosen, never
	// swap them.
	EXPECT_EQ(ten, std::vector<size_t>(all.begin(), all.begin() + 10));
	EXPECT_NE(sample_context(order, 8, 10), ten);
}

TEST(TabfmParameters, ObjectiveAndLeafSizeFollowTheTaskAndContext) {
	FitOptions o;
	o.classes = 2;
	o.seed = 42;
	o.threads = 3;
	// The three contexts of 5, 150 and 5000 rows expect leaf sizes 1, 15 and 20, which fits a
	// tenth of the rows held between 1 and 20.
	const std::string binary = lightgbm_parameters(o, 5);
	// rfind with position 0 can match only at the start, so this also pins the order of the
	// leading parameters.
	EXPECT_EQ(binary.rfind("objective=binary learning_rate=0.1 num_leaves=31 min_data_in_leaf=1 ", 0), 0u);
	EXPECT_NE(binary.find(" num_threads=3 seed=42 verbosity=-1"), std::string::npos);
	EXPECT_NE(binary.find("feature_pre_filter=false deterministic=true force_col_wise=true"), std::string::npos);
	o.classes = 4;
	EXPECT_NE(lightgbm_parameters(o, 150).find("objective=multiclass num_class=4 "), std::string::npos);
	EXPECT_NE(lightgbm_parameters(o, 150).find("min_data_in_leaf=15 "), std::string::npos);
	// classes is still 4 here, so the match also shows that regression writes no num_class after
	// its objective.
	o.task = Task::Regression;
	EXPECT_NE(lightgbm_parameters(o, 5000).find("objective=regression learning_rate"), std::string::npos);
	EXPECT_NE(lightgbm_parameters(o, 5000).find("min_data_in_leaf=20 "), std::string::npos);
}

TEST(TabfmPredict, TheFirstGreatestProbabilityIsTheClass) {
	// Classes 1 and 2 tie at 0.375, and the lower code wins.
	const Prediction p = classify_row({0.25, 0.375, 0.375});
	EXPECT_EQ(p.code, 1);
	EXPECT_EQ(p.score, 0.375);
	EXPECT_EQ(p.proba.size(), 3u);
}

TEST(TabfmPredict, OneClassNeedsNoFitAndAMissingLibraryAsksForTheExtra) {
	FitOptions o;
	o.classes = 1;
	Matrix context{2, 1, {0.0, 1.0}}, test{3, 1, {0.0, 1.0, 2.0}};
	const auto one = fit_predict(o, context, {0.0, 0.0}, test);
	ASSERT_EQ(one.size(), 3u);
	for (const auto &p : one) {
		EXPECT_EQ(p.code, 0);
		EXPECT_EQ(p.proba, std::vector<double>{1.0});
	}
	try {
		LightGbm::load("/nonexistent/lib_lightgbm.so");
		FAIL() << "a library that does not load must be refused";
	} catch (const std::runtime_error &e) {
		EXPECT_NE(std::string(e.what()).find("install kelvo_duckdb[tabular]"), std::string::npos);
	}
	// Without a column there is nothing to fit on, one class or more.
	for (size_t classes : {size_t(1), size_t(2)}) {
		// A single class needs no fit, yet it is refused as well, so the check for columns must
		// come before that shortcut.
		o.classes = classes;
		try {
			fit_predict(o, Matrix{2, 0, {}}, {0.0, 0.0}, Matrix{3, 0, {}});
			FAIL() << "a context without columns must be refused";
		} catch (const std::runtime_error &e) {
			EXPECT_EQ(std::string(e.what()), "no feature to fit on");
		}
	}
}

namespace {

// Returns the message of a runtime_error, or an empty text when nothing is thrown, so a call that
// wrongly succeeds fails the comparison with the expected message. Other exception types pass
// through.
std::string refusal(const std::function<void()> &f) {
	try {
		f();
	} catch (const std::runtime_error &e) {
		return e.what();
	}
	return "";
}

} // namespace

TEST(TabfmStandin, TheFirstPreparationFixesTheLibrary) {
	Standin standin;
	EXPECT_NE(refusal([&] { standin.library(""); }).find("tabfm_macro_ddl fixes it first"), std::string::npos);
	// No library to load: any enable_external_access will do, and the own model answers.
	standin.fix("", false);
	// Repeating the same library is accepted even though the access flag differs: only the path is
	// fixed.
	standin.fix("", true);
	EXPECT_EQ(standin.library(""), nullptr);
	EXPECT_EQ(refusal([&] { standin.fix("/tmp/probe.so", true); }),
	          "tabfm_macro_ddl: its argument 'lib' ('/tmp/probe.so') is not the LightGBM library the stand-in was "
	          "prepared with (''); the first preparation fixes it");
	EXPECT_EQ(refusal([&] { standin.library("/tmp/probe.so"); }),
	          "its argument 'lib' ('/tmp/probe.so') is not the LightGBM library the stand-in was prepared with ('')");

	Standin locked;
	EXPECT_EQ(refusal([&] { locked.fix("/tmp/probe.so", false); }),
	          "tabfm_macro_ddl: loading LightGBM from '/tmp/probe.so' is external access, which "
	          "enable_external_access = false forbids");
	EXPECT_NE(refusal([&] {
		          locked.fix("/nonexistent/lib_lightgbm.so", true);
	          }).find("tabfm_macro_ddl: could not load LightGBM from '/nonexistent/lib_lightgbm.so'"),
	          std::string::npos);
	// Neither refusal fixed anything.
	locked.fix("", true);
	// Had a refused path been kept, the fix just before would have thrown a mismatch.
	EXPECT_EQ(locked.library(""), nullptr);
}

TEST(TabfmStandin, LoadingSetsThePassiveWaitPolicyUnlessOneIsSet) {
	const char *kept = std::getenv("OMP_WAIT_POLICY");
	// The value is copied because later setenv and unsetenv calls may invalidate the pointer from
	// getenv; afterwards kept only tells whether the variable was set.
	const std::string before = kept ? kept : "";
	unsetenv("OMP_WAIT_POLICY");
	// The load fails, but the policy must be set all the same, so no real library is needed for
	// this test.
	refusal([] { LightGbm::load("/nonexistent/lib_a.so"); });
	ASSERT_NE(std::getenv("OMP_WAIT_POLICY"), nullptr);
	EXPECT_EQ(std::string(std::getenv("OMP_WAIT_POLICY")), "PASSIVE");
	setenv("OMP_WAIT_POLICY", "ACTIVE", 1);
	refusal([] { LightGbm::load("/nonexistent/lib_b.so"); });
	EXPECT_EQ(std::string(std::getenv("OMP_WAIT_POLICY")), "ACTIVE");
	// The environment is shared by the whole process, so the earlier state is put back for later
	// tests, including the case of no variable at all.
	if (kept) {
		setenv("OMP_WAIT_POLICY", before.c_str(), 1);
	} else {
		unsetenv("OMP_WAIT_POLICY");
	}
}

TEST(TabfmThreads, AFitsThreadsFollowTheRequestTheCoresTheRowsAndTheSystem) {
	const auto cores = static_cast<int64_t>(vesk::machine_cores());
	EXPECT_EQ(fit_threads(100000, 10'000'000), cores);
	// A request of 0 stands for no limit of the caller's own and gives the same result as an
	// oversized one.
	EXPECT_EQ(fit_threads(0, 10'000'000), cores);
	EXPECT_EQ(fit_threads(8, 600), 1);
	EXPECT_EQ(fit_threads(8, 19'999), 1);
	// The step from 19'999 to 20'000 fits one thread for each full 10'000; min keeps the
	// expectation true on a machine with one core.
	EXPECT_EQ(fit_threads(8, 20'000), std::min<int64_t>(2, cores));
	EXPECT_EQ(fit_threads(1, 10'000'000), 1);
	// From here to the end of the scope the request that gave all cores above must fall back to 1,
	// so this object has to come after the other expectations.
	RefusedThreads refused;
	EXPECT_EQ(fit_threads(100000, 10'000'000), 1);
}

TEST(TabfmFallback, NaiveBayesSeparatesClassesAndAMissingCellCarriesOnlyThePriors) {
	const double nan = std::nan("");
	FitOptions o;
	o.classes = 3;
	// Class 2 is never in this context: its probability is zero.
	Matrix context{4, 1, {0.0, 0.2, 10.0, 10.2}}, test{3, 1, {0.1, 10.1, nan}};
	// The first two queries lie at the midpoints of classes 0 and 1. The third has no cell to
	// weigh, so the shares of the labels remain: 2/4, 2/4 and 0/4, and the tie goes to class 0.
	const auto out = fit_predict(o, context, {0, 0, 1, 1}, test);
	ASSERT_EQ(out.size(), 3u);
	EXPECT_EQ(out[0].code, 0);
	EXPECT_EQ(out[1].code, 1);
	EXPECT_GT(*out[0].score, 0.999);
	EXPECT_EQ(out[2].proba, (std::vector<double>{0.5, 0.5, 0.0}));
	EXPECT_EQ(out[2].code, 0);
	for (const auto &p : out) {
		EXPECT_DOUBLE_EQ(p.proba[0] + p.proba[1] + p.proba[2], 1.0);
	}
}

TEST(TabfmFallback, RegressionIsScaledRidgeWithMissingCellsAtTheContextMean) {
	const double nan = std::nan("");
	FitOptions o;
	o.task = Task::Regression;
	// y = 2x + 1 over x = 1..5 plus a row without x: the mean fills it, the ridge shrinks the slope.
	Matrix context{6, 1, {1, 2, 3, 4, 5, nan}}, test{2, 1, {6, nan}};
	const auto out = fit_predict(o, context, {3, 5, 7, 9, 11, 7}, test);
	ASSERT_EQ(out.size(), 2u);
	// The mean of x is 3 and that of the labels 42/6 = 7. A missing query cell is filled with 3,
	// where the slope adds nothing, so the answer is 7.
	EXPECT_NEAR(out[1].value, 7.0, 1e-12);
	// The unshrunk line would give 2 * 6 + 1 = 13 at x = 6; shrinking pulls the value towards 7
	// but must leave it above 11.
	EXPECT_GT(out[0].value, 11.0);
	EXPECT_LT(out[0].value, 13.0);
	EXPECT_FALSE(out[0].score.has_value());
	EXPECT_TRUE(out[0].proba.empty());
}
