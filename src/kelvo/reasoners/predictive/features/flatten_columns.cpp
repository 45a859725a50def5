// How a physical column becomes feature columns (its DESCRIBE type decides: lists become indicators,
// numeric lists are dropped), and which columns of a child a rollup aggregates: numeric columns,
// boolean-like rates and frequent-category shares, under an optional column budget.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/progress.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/reasoners/predictive/features/flatten.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string_view>

namespace kelvo::flatten {

namespace {

// Compared as prefixes of the upper-cased element type, so a parameterised type such as
// DECIMAL(10,2) is recognised by its first word.
constexpr std::array<std::string_view, 13> kNumericListElementPrefixes{
    "DOUBLE",   "FLOAT",   "REAL",    "DECIMAL",  "HUGEINT",   "BIGINT",  "INTEGER",
    "SMALLINT", "TINYINT", "UBIGINT", "UINTEGER", "USMALLINT", "UTINYINT"};
// Caps the indicator columns that one list column can turn into, since each value kept becomes a
// feature of its own.
constexpr long kMaxMultiCategoricalValues = 20;
// The first word of each pair is the true one. The words are in lower case because they are
// compared with values already passed through lower and trim.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kBooleanStringPairs{
    {{"t", "f"}, {"true", "false"}, {"yes", "no"}, {"y", "n"}}};
// Compared with the top value's share of the non-NULL rows, and the share must lie above it: 996
// equal values in 1000 make a column near constant, 995 do not.
constexpr double kNearConstantShareThreshold = 0.995;
// How many of a text column's first rows are read before the whole column, and how many values
// among them at most are counted one by one instead of grouping the column.
constexpr long long kSampleRows = 2048;
constexpr long kCountedValues = 8;
// The estimator mirrors its predictions onto the root under these names; as features they would
// nearly copy the label.
constexpr std::array<std::string_view, 3> kMirroredPredictionNames{"predictions_probs", "predictions_predicted_labels",
                                                                   "predictions_predicted_value"};

nb::object run_all(nb::handle model, const std::string &sql) {
	return fetch_all(model_con(model), sql);
}

nb::object run_one(nb::handle model, const std::string &sql) {
	return fetch_one(model_con(model), sql);
}

std::string upper_ascii(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
	return text;
}

// Ties in count go by the value's text, so every call over one state names the same values.
std::string top_values_order(const std::string &value, const std::string &count, long k) {
	return " ORDER BY " + count + " DESC, CAST(" + value + " AS VARCHAR) ASC LIMIT " + std::to_string(k);
}

// The length test comes first because size() - 2 would wrap around on a shorter text and compare
// would throw for a position past the end.
bool ends_with_list_brackets(const std::string &sql_type) {
	return sql_type.size() >= 2 && sql_type.compare(sql_type.size() - 2, 2, "[]") == 0;
}

// Expects a type that ends in the list brackets, which both callers test first, since the last two
// characters are cut off unseen. DECIMAL(10,2)[] becomes DECIMAL(10,2) and matches DECIMAL;
// INTEGER[][] becomes INTEGER[] and still counts as numeric.
bool numeric_element(const std::string &sql_type) {
	std::string element = upper_ascii(sql_type.substr(0, sql_type.size() - 2));
	for (std::string_view prefix : kNumericListElementPrefixes) {
		if (std::string_view(element).substr(0, prefix.size()) == prefix) {
			return true;
		}
	}
	return false;
}

bool is_multi_categorical_sql_type(const std::string &sql_type) {
	return ends_with_list_brackets(sql_type) && !numeric_element(sql_type);
}

bool is_embedding_sql_type(const std::string &sql_type) {
	return ends_with_list_brackets(sql_type) && numeric_element(sql_type);
}

// NULL elements are no category: an indicator tests for a value.
std::vector<nb::object> multi_categorical_top_values(nb::handle model, const std::string &table,
                                                     const std::string &column) {
	// The unnest gives one row per list element, so the ranking counts occurrences and not table
	// rows: a value that stands twice in one list counts twice. Empty and NULL lists add nothing.
	std::string sql = "SELECT v FROM " + quote_identifier(table) + ", unnest(" + quote_identifier(column) +
	                  ") AS u(v) WHERE v IS NOT NULL GROUP BY v" +
	                  top_values_order("v", "COUNT(*)", kMaxMultiCategoricalValues) + ";";
	std::vector<nb::object> out;
	for (nb::handle row : run_all(model, sql)) {
		out.push_back(nb::borrow(row[0]));
	}
	return out;
}

// The true spelling of the pair whose two words cover every normalised value.
std::optional<std::string> true_spelling(const std::set<std::string> &values) {
	// One word alone is enough to pick a pair: a column holding just "no" gives "yes" as its true
	// spelling, and its rate is then 0 throughout. "yes" together with "n" gives nothing, because
	// no single pair covers both. No values at all gives nothing too, so an all-NULL column is not
	// taken for a boolean.
	if (values.empty() || values.size() > 2) {
		return std::nullopt;
	}
	for (auto [yes, no] : kBooleanStringPairs) {
		if (std::all_of(values.begin(), values.end(), [&](const std::string &v) { return v == yes || v == no; })) {
			return std::string(yes);
		}
	}
	return std::nullopt;
}

// The text is kept beside the Python object because it serves both as the tie-break in the ranking
// and as the literal in the SQL comparison.
struct SeenValue {
	nb::object value;
	std::string text;
	long long count;
};
// The order the grouped probe gives: count, then the text, as DuckDB orders text by default.
bool by_count_then_text(const SeenValue &a, const SeenValue &b) {
	return a.count != b.count ? a.count > b.count : a.text < b.text;
}

// What the first rows of a text column show: up to three of their normalised spellings (three are
// as good as any more) and, when they hold few values or are the whole column, each value with its
// count, most frequent first. Fewer rows than asked for were the whole column.
struct TextSample {
	std::set<std::string> spellings;
	long long rows = 0;
	std::optional<std::vector<SeenValue>> values;
	bool whole() const {
		// A sample of exactly kSampleRows rows is not taken as whole, since the LIMIT may have cut
		// off further rows. The count covers non-NULL rows only, so a long table with few filled
		// cells can still be read whole.
		return rows < kSampleRows;
	}
};

TextSample sample_text_column(nb::handle model, const std::string &table, const std::string &column) {
	std::string q_col = quote_identifier(column), limit = std::to_string(kSampleRows);
	// The inner query takes up to 2048 non-NULL rows and the outer one reduces them to a single
	// row. The histogram comes back for fewer than 2048 rows or for at most 8 distinct values: 100
	// rows with 60 values give one, 2048 rows with 9 values give NULL. The LIMIT has no ORDER BY,
	// so a partial sample is only a hint that callers must confirm against the whole column.
	nb::object row =
	    run_one(model, "SELECT (list(DISTINCT lower(trim(CAST(v AS VARCHAR)))))[1:3], COUNT(*), CASE WHEN COUNT(*) < " +
		                   limit + " OR COUNT(DISTINCT v) <= " + std::to_string(kCountedValues) +
		                   " THEN histogram(v) END FROM (SELECT " + q_col + " AS v FROM " + quote_identifier(table) +
		                   " WHERE " + q_col + " IS NOT NULL LIMIT " + limit + ") AS s;");
	TextSample out;
	// The list aggregate gives NULL when it saw no rows, which leaves the set of spellings empty.
	if (!row[0].is_none()) {
		for (nb::handle w : row[0]) {
			out.spellings.insert(text_of(w));
		}
	}
	out.rows = nb::cast<long long>(row[1]);
	if (!row[2].is_none()) {
		auto &values = out.values.emplace();
		// The histogram arrives as a mapping from value to count, whose order says nothing about
		// frequency. The sort below makes the first k entries the k most frequent.
		for (nb::handle item : steal_checked(PyMapping_Items(row[2].ptr()))) {
			values.push_back({nb::borrow(item[0]), text_of(item[0]), nb::cast<long long>(item[1])});
		}
		std::sort(values.begin(), values.end(), by_count_then_text);
	}
	return out;
}

// Works in two steps so that most of the cost falls on likely columns. A sample that fits no pair
// settles the answer as no, but a fitting partial sample does not settle it as yes: if the sample
// shows "yes" and "no" and a later row holds "maybe", the full probe returns three spellings and
// the column is refused.
std::optional<std::string> boolean_true_value(nb::handle model, const std::string &table, const std::string &column,
                                              const TextSample &sample) {
	// Spellings of the first rows that no pair covers rule the whole column out.
	std::optional<std::string> yes = true_spelling(sample.spellings);
	if (!yes || sample.whole()) {
		return yes;
	}
	// Spellings are normalised over the distinct stored values only: one pass over the column, and
	// lower and trim once per value rather than once per row.
	std::string q_col = quote_identifier(column);
	std::string sql = "SELECT DISTINCT lower(trim(v)) FROM (SELECT DISTINCT " + q_col + " AS v FROM " +
	                  quote_identifier(table) + " WHERE " + q_col + " IS NOT NULL) AS d;";
	std::set<std::string> values;
	for (nb::handle row : run_all(model, sql)) {
		if (!row[0].is_none()) {
			values.insert(text_of(row[0]));
		}
	}
	return true_spelling(values);
}

std::optional<std::string> boolean_true_value_for_string_column(nb::handle model, const std::string &table,
                                                                const std::string &column,
                                                                const std::string &sql_type) {
	// Any other stored type is turned away before a statement is run.
	if (upper_ascii(sql_type) != "VARCHAR") {
		return std::nullopt;
	}
	return boolean_true_value(model, table, column, sample_text_column(model, table, column));
}

// The sample of each text column of one table, taken once for both text probes.
class TextSamples {
public:
	TextSamples(nb::handle model, std::string table) : model_(model), table_(std::move(table)) {
	}
	// Samples a column at its first request and returns the stored result afterwards, so the rate
	// and categorical selections judge the same rows. The reference stays valid while other
	// columns are added, because a std::map does not move its entries.
	const TextSample &of(const std::string &column) {
		auto it = by_column_.find(column);
		if (it == by_column_.end()) {
			it = by_column_.emplace(column, sample_text_column(model_, table_, column)).first;
		}
		return it->second;
	}

private:
	// A handle owns no reference, so the model has to outlive this object.
	nb::handle model_;
	std::string table_;
	std::map<std::string, TextSample> by_column_;
};

// Types are compared by object identity, which relies on each primitive type being one shared
// object.
bool is_type(nb::handle type, Primitive p) {
	return type.is(primitive_type(p));
}

bool is_numeric_type(nb::handle type) {
	return is_type(type, Primitive::Integer) || is_type(type, Primitive::Float);
}

bool is_mirrored_prediction(nb::handle name) {
	std::string text = text_of(name);
	return std::find(kMirroredPredictionNames.begin(), kMirroredPredictionNames.end(), text) !=
	       kMirroredPredictionNames.end();
}

// Goes by the declared type and runs no probe of its own. The primary key is left out even when it
// is a number, since it identifies a row and measures nothing.
std::vector<NumericColumn> numeric_agg_properties(nb::handle cpt) {
	std::string pk = pk_column(cpt);
	std::vector<NumericColumn> out;
	for (auto &[name, member] : own_scalar_properties(cpt)) {
		if (!is_numeric_type(member_target_type(member))) {
			continue;
		}
		std::string col = column_of(member);
		if (col != pk) {
			out.push_back({name, member, col});
		}
	}
	return out;
}

// One value of a column with its count and the column's non-NULL rows.
struct ValueCount {
	nb::object value;
	// The total is repeated in each row of one result and is the denominator of the share.
	long long count, total;
};

// The k most frequent values, as the share probes return them: kept only when all k reach the
// least share.
std::vector<CategoryShare> qualifying_shares(const std::vector<ValueCount> &rows, long k, double min_share) {
	// Short lists are refused as well as weak ones. With k = 3, a least share of 0.1 and counts of
	// 60, 30 and 5 in 100 rows, the third share is 0.05, two entries remain and the result is
	// empty. A column with only two distinct values also gives nothing for k = 3. The division
	// needs a total above zero, which holds because rows exist only where non-NULL values were
	// counted.
	std::vector<CategoryShare> qualifying;
	for (const ValueCount &r : rows) {
		double share = static_cast<double>(r.count) / static_cast<double>(r.total);
		if (share >= min_share) {
			qualifying.push_back({r.value, text_of(r.value), share});
		}
	}
	if (static_cast<long>(qualifying.size()) < k) {
		return {};
	}
	return qualifying;
}

// Both the declared type and the stored type must be text. A column the table does not have gets
// an empty type text and so fails the test.
bool is_plain_text_column(nb::handle member, const std::string &col, const std::string &pk, const ColumnTypes &types) {
	return col != pk && is_type(member_target_type(member), Primitive::String) &&
	       upper_ascii(types.type_of(col)) == "VARCHAR";
}

std::vector<RateColumn> rate_agg_properties(nb::handle model, nb::handle cpt, const ColumnTypes &types,
                                            TextSamples &samples) {
	std::string pk = pk_column(cpt), table = concept_table(cpt);
	std::vector<RateColumn> out;
	for (auto &[name, member] : own_scalar_properties(cpt)) {
		std::string col = column_of(member);
		if (col == pk) {
			continue;
		}
		nb::object type = member_target_type(member);
		if (is_type(type, Primitive::Boolean)) {
			// A Boolean column carries no true spelling, which tells rate_bool_expr_sql to cast
			// the column directly instead of comparing text.
			out.push_back({name, member, col, std::nullopt});
		} else if (is_type(type, Primitive::String)) {
			if (upper_ascii(types.type_of(col)) != "VARCHAR") {
				continue;
			}
			// The sample is fetched through the shared cache, so the categorical selection can use
			// it again for columns that turn out not to be boolean-like.
			if (auto yes = boolean_true_value(model, table, col, samples.of(col))) {
				out.push_back({name, member, col, yes});
			}
		}
	}
	return out;
}

// Keeps its samples for this one call. A caller that also selects categories should pass its own
// TextSamples to the other overload, or each text column is sampled twice.
std::vector<RateColumn> rate_agg_properties(nb::handle model, nb::handle cpt, const ColumnTypes &types) {
	TextSamples samples(model, concept_table(cpt));
	return rate_agg_properties(model, cpt, types, samples);
}

std::vector<RateColumn> rate_agg_properties(nb::handle model, nb::handle cpt) {
	return rate_agg_properties(model, cpt, column_sql_types(model, concept_table(cpt)));
}

struct Variability {
	bool near_constant;
	// The non-NULL share of all the table's rows, from 0 to 1.
	double coverage;
};

Variability column_variability_and_coverage(nb::handle model, const std::string &table, const std::string &col) {
	std::string q_table = quote_identifier(table), q_col = quote_identifier(col);
	// Fetches one row of four numbers: all rows, non-NULL rows, the count of the most frequent
	// value and the number of distinct values. The subquery returns no row when the column holds
	// no value, and COALESCE turns that into 0. For 1000 rows with 800 filled and 798 of them
	// equal, coverage is 0.8 and the top share is 0.9975, so the column is near constant.
	std::string sql = "\n        SELECT COUNT(*),\n               COUNT(" + q_col +
	                  "),\n               COALESCE((SELECT COUNT(*) FROM " + q_table + " WHERE " + q_col +
	                  " IS NOT NULL\n                         GROUP BY " + q_col +
	                  " ORDER BY COUNT(*) DESC LIMIT 1), 0),\n               COUNT(DISTINCT " + q_col +
	                  ")\n        FROM " + q_table + ";\n        ";
	nb::object row = run_one(model, sql);
	long long total = nb::cast<long long>(row[0]), not_null = nb::cast<long long>(row[1]);
	long long top = nb::cast<long long>(row[2]), distinct = nb::cast<long long>(row[3]);
	// An empty table or an all-NULL column ranks as constant with no coverage. Returning here also
	// keeps both divisions below from dividing by zero.
	if (total == 0 || not_null == 0) {
		return {true, 0.0};
	}
	double coverage = static_cast<double>(not_null) / static_cast<double>(total);
	bool near_constant =
	    distinct <= 1 || static_cast<double>(top) / static_cast<double>(not_null) > kNearConstantShareThreshold;
	return {near_constant, coverage};
}

std::vector<ValueCount> grouped_top_values(nb::handle model, const std::string &table, const std::string &col, long k) {
	// The share's denominator, the column's non-NULL rows, comes with the counts: one pass.
	std::string q_table = quote_identifier(table), q_col = quote_identifier(col);
	// The window sum runs over the groups before LIMIT cuts them, so the total includes values
	// that are not returned. Counts of 50, 30 and 20 with k = 2 give two rows, each with a total
	// of 100.
	std::string sql = "SELECT " + q_col + ", COUNT(*), SUM(COUNT(*)) OVER () FROM " + q_table + " WHERE " + q_col +
	                  " IS NOT NULL GROUP BY " + q_col + top_values_order(q_col, "COUNT(*)", k) + ";";
	std::vector<ValueCount> rows;
	for (nb::handle row : run_all(model, sql)) {
		rows.push_back({nb::borrow(row[0]), nb::cast<long long>(row[1]), nb::cast<long long>(row[2])});
	}
	return rows;
}

// A column whose first rows hold few values has those counted by comparison, in one pass without
// grouping. Their counts are the ranking when fewer rows hold none of them than the k-th holds:
// no other value can then reach the first k. Nothing when that does not hold.
std::optional<std::vector<ValueCount>> counted_top_values(nb::handle model, const std::string &table,
                                                          const std::string &col, long k,
                                                          const std::vector<SeenValue> &seen) {
	// Counts the sampled values over the whole column and checks whether an unseen value could
	// still rank among the first k. With k = 2, 10000 rows and counts of 6000, 2500 and 1000, 500
	// rows are left over; that is below 2500, so the ranking stands. With counts of 6000, 400 and
	// 100, 3500 rows are left and one unseen value could hold them all, so nothing is returned and
	// the caller groups the column.
	std::string q_col = quote_identifier(col), sql = "SELECT COUNT(" + q_col + ")";
	for (const SeenValue &v : seen) {
		sql += ", COUNT_IF(" + category_match_sql(q_col, v.text) + ")";
	}
	nb::object row = run_one(model, sql + " FROM " + quote_identifier(table) + ";");
	long long total = nb::cast<long long>(row[0]), rest = total;
	std::vector<SeenValue> counted = seen;
	// The copied entries still hold their sample counts, which are replaced here by counts over
	// the whole column. Entry i reads position i + 1 because position 0 holds the total, so the
	// select list must follow the order of the seen values.
	for (size_t i = 0; i < counted.size(); ++i) {
		counted[i].count = nb::cast<long long>(row[i + 1]);
		rest -= counted[i].count;
	}
	// Sorting has to come before the check, which reads the k-th largest count. That count must
	// exceed the rest and not just equal it, since an unseen value with an equal count could win
	// the tie by its text. With fewer than k values seen, one leftover row is enough to refuse,
	// because its value would belong in the list.
	std::sort(counted.begin(), counted.end(), by_count_then_text);
	// Counts that overlap (a collation that makes two values equal) leave no bound to go by.
	bool settled = rest >= 0 && (static_cast<long>(counted.size()) >= k ? counted[k - 1].count > rest : rest == 0);
	if (!settled) {
		return std::nullopt;
	}
	std::vector<ValueCount> rows;
	for (size_t i = 0; i < counted.size() && static_cast<long>(i) < k; ++i) {
		rows.push_back({counted[i].value, counted[i].count, total});
	}
	return rows;
}

std::vector<CategoryShare> top_category_shares(nb::handle model, const std::string &table, const std::string &col,
                                               long k, double min_share, const TextSample &sample) {
	std::vector<ValueCount> rows;
	// Tries the cheapest source first. A sample that covers the whole column needs no further
	// statement: its values are already sorted and its row count is the denominator.
	if (sample.values && sample.whole()) {
		for (const SeenValue &v : *sample.values) {
			if (static_cast<long>(rows.size()) == k) {
				break;
			}
			rows.push_back({v.value, v.count, sample.rows});
		}
	} else if (auto counted = sample.values ? counted_top_values(model, table, col, k, *sample.values) : std::nullopt) {
		rows = std::move(*counted);
	} else {
		// Reached when the sample held too many distinct values to count one by one, or when
		// counting them did not settle the ranking.
		rows = grouped_top_values(model, table, col, k);
	}
	return qualifying_shares(rows, k, min_share);
}

std::vector<CategoricalColumn> categorical_agg_properties(nb::handle model, nb::handle cpt,
                                                          std::optional<long> categorical_topk,
                                                          double min_category_share, const ColumnTypes &types,
                                                          const std::vector<RateColumn> &rates, TextSamples &samples) {
	// Without a top-k no categories are wanted, so the function returns before any column is
	// probed.
	if (!categorical_topk) {
		return {};
	}
	std::string pk = pk_column(cpt), table = concept_table(cpt);
	// Columns already chosen as rates are skipped, so a yes/no column does not appear a second
	// time as category shares.
	std::set<std::string> rate_names;
	for (const RateColumn &r : rates) {
		rate_names.insert(text_of(r.name));
	}
	std::vector<CategoricalColumn> out;
	for (auto &[name, member] : own_scalar_properties(cpt)) {
		std::string col = column_of(member);
		if (rate_names.count(text_of(name)) || !is_plain_text_column(member, col, pk, types)) {
			continue;
		}
		std::vector<CategoryShare> shares =
		    top_category_shares(model, table, col, *categorical_topk, min_category_share, samples.of(col));
		if (!shares.empty()) {
			out.push_back({name, member, col, std::move(shares)});
		}
	}
	return out;
}

nb::object optional_text(const std::optional<std::string> &text) {
	return text ? nb::object(py_text(*text)) : nb::none();
}

std::optional<std::string> true_value_from(nb::handle value) {
	return value.is_none() ? std::nullopt : std::optional<std::string>(text_of(value));
}

nb::list fragment_texts(const std::vector<Fragment> &fragments) {
	nb::list out;
	for (const Fragment &f : fragments) {
		out.append(py_text(f.text()));
	}
	return out;
}

template <class T>
nb::tuple text_tuple(const T &texts) {
	nb::list out;
	for (std::string_view t : texts) {
		// The length is passed along because a string_view does not promise a terminating zero.
		out.append(nb::str(t.data(), t.size()));
	}
	return nb::tuple(out);
}

} // namespace

std::string ColumnTypes::type_of(const std::string &column) const {
	// Searches in order and compares names exactly, case included. The empty result for an unknown
	// column matches neither the list test nor the VARCHAR test.
	for (const auto &[name, type] : entries) {
		if (name == column) {
			return type;
		}
	}
	return "";
}

ColumnTypes column_sql_types(nb::handle model, const std::string &table) {
	ColumnTypes out;
	for (nb::handle row : run_all(model, "DESCRIBE " + quote_identifier(table) + ";")) {
		out.entries.emplace_back(text_of(row[0]), text_of(row[1]));
	}
	return out;
}

void TableTypes::prefetch(const std::vector<std::string> &tables) {
	std::vector<std::string> wanted;
	for (const std::string &t : tables) {
		// Skips tables already read as well as names repeated in the request, so each table is
		// described once in the statement.
		if (!by_table_.count(t) && std::find(wanted.begin(), wanted.end(), t) == wanted.end()) {
			wanted.push_back(t);
		}
	}
	// With nothing to read, the statement built below would have no SELECT at all.
	if (wanted.empty()) {
		return;
	}
	// Entries are looked up by name, so the order rows come back in does not matter.
	std::string sql;
	for (size_t i = 0; i < wanted.size(); ++i) {
		// Each branch carries its table's index as a literal, which is how the combined rows find
		// their way back. With two tables, rows that start with 0 go to the first and rows that
		// start with 1 to the second.
		sql += (i ? " UNION ALL " : "") + std::string("SELECT ") + std::to_string(i) +
		       ", column_name, column_type FROM (DESCRIBE " + quote_identifier(wanted[i]) + ")";
	}
	std::vector<ColumnTypes> read(wanted.size());
	for (nb::handle row : run_all(model_, sql + ";")) {
		read[nb::cast<size_t>(row[0])].entries.emplace_back(text_of(row[1]), text_of(row[2]));
	}
	for (size_t i = 0; i < wanted.size(); ++i) {
		by_table_.emplace(wanted[i], std::move(read[i]));
	}
}

// The returned reference remains valid while more tables are added, since std::map entries stay
// where they are. It ends with this object.
const ColumnTypes &TableTypes::of(const std::string &table) {
	auto it = by_table_.find(table);
	if (it == by_table_.end()) {
		it = by_table_.emplace(table, column_sql_types(model_, table)).first;
	}
	return it->second;
}

std::string Fragment::text() const {
	return expr + " AS " + quote_identifier(name);
}

std::vector<Fragment> emit_column_sql(nb::handle model, const std::string &table, const std::string &alias,
                                      const std::string &col, const std::string &out_prefix,
                                      const std::string &sql_type) {
	std::string ref = quote_identifier(alias) + "." + quote_identifier(col);
	std::string out_name = out_prefix + col;
	// A list of categories becomes one 0/1 column per frequent value. A column tags holding red
	// and blue, with an empty prefix, gives tags_is_red and tags_is_blue, each testing
	// list_contains on the row's list. A column whose lists hold no values gives no fragments.
	if (is_multi_categorical_sql_type(sql_type)) {
		std::vector<Fragment> out;
		for (const nb::object &value : multi_categorical_top_values(model, table, col)) {
			std::string text = text_of(value);
			out.push_back({"list_contains(" + ref + ", " + sql_string_literal(text) + ")::INTEGER",
			               out_name + "_is_" + text, ""});
		}
		return out;
	}
	if (is_embedding_sql_type(sql_type)) {
		// Level 1 is the public function's own interpreter frame; level 2 the user's line that called it.
		py_warn("predictive_flatten: column '" + col + "' on '" + table + "' is an embedding (" + sql_type +
		            ") -- pruned from TabICL's feature set (no dimensionality-reduction support yet).",
		        PyExc_UserWarning, 2);
		return {};
	}
	// Any other type passes through unchanged as a single column under its prefixed name.
	return {{ref, out_name, ""}};
}

std::vector<std::pair<nb::object, nb::object>> own_scalar_properties(nb::handle cpt) {
	// A member over the column that holds one of the concept's links is that link read as a value:
	// another entity's key, no measure of this one (of a child, the root's own key again).
	std::set<std::string> link_columns;
	// Links can only be looked up through the concept's model. Without one the set stays empty and
	// no member is dropped on account of its column.
	if (Concept *c = as_concept(cpt); c && c->model.is_valid() && !c->model.is_none()) {
		for (const Edge &edge : parent_edges(c->model, cpt)) {
			link_columns.insert(edge.fk_column);
		}
	}
	std::vector<std::pair<nb::object, nb::object>> out;
	for (auto &item : concept_member_items(cpt)) {
		if (!member_links_concepts(item.second) && !is_mirrored_prediction(item.first) &&
		    !link_columns.count(column_of(item.second))) {
			out.push_back(item);
		}
	}
	return out;
}

// Gives 1 or 0 per row, and NULL stays NULL in both forms. The text form applies the same lower
// and trim as the probes that found the true spelling, so a stored " Yes " counts as 1 for "yes";
// changing one side alone would make rows miss.
std::string rate_bool_expr_sql(const std::string &q_col, const std::optional<std::string> &true_value) {
	if (!true_value) {
		return "(" + q_col + ")::INTEGER";
	}
	return "(lower(trim(" + q_col + ")) = " + sql_string_literal(*true_value) + ")::INTEGER";
}

std::string category_match_sql(const std::string &q_col, const std::string &value_text) {
	// Compares the stored text as it is, without lower or trim, because the values come from the
	// column unnormalised. The parentheses make a cast added after them apply to the whole
	// comparison and not just to the literal.
	return "(" + q_col + " = " + sql_string_literal(value_text) + ")";
}

std::string category_share_expr_sql(const std::string &q_col, const std::string &value_text) {
	return category_match_sql(q_col, value_text) + "::INTEGER";
}

namespace {

std::pair<std::vector<NumericColumn>, std::vector<RateColumn>> apply_budget(nb::handle model, nb::handle child,
                                                                            std::vector<NumericColumn> numeric,
                                                                            std::vector<RateColumn> rate,
                                                                            std::optional<long> max_columns) {
	// The variability probes run only when the columns exceed the budget, as each costs a
	// statement over the child's table.
	if (!max_columns || static_cast<long>(numeric.size() + rate.size()) <= *max_columns) {
		return {std::move(numeric), std::move(rate)};
	}
	struct Scored {
		// Position in the numeric columns followed by the rate columns. With 3 numeric and 2 rate
		// columns, index 4 is the second rate column.
		size_t pool_index;
		Variability v;
	};
	std::string table = concept_table(child);
	std::vector<Scored> scored;
	for (size_t i = 0; i < numeric.size() + rate.size(); ++i) {
		const std::string &col = i < numeric.size() ? numeric[i].column : rate[i - numeric.size()].column;
		scored.push_back({i, column_variability_and_coverage(model, table, col)});
	}
	// Constant columns are fully populated and would win on coverage alone: they compete only when
	// nothing varies.
	std::vector<Scored> survivors;
	std::copy_if(scored.begin(), scored.end(), std::back_inserter(survivors),
	             [](const Scored &s) { return !s.v.near_constant; });
	// Constant columns return only when nothing else is left. They do not fill up a budget: with
	// room for 3 and only 2 varying columns, 2 are kept.
	if (survivors.empty()) {
		survivors = scored;
	}
	// The sort is stable, so columns of equal coverage keep their order, with numeric columns
	// ahead of rates. The choice among ties is therefore the same on each run over the same data.
	std::stable_sort(survivors.begin(), survivors.end(),
	                 [](const Scored &a, const Scored &b) { return a.v.coverage > b.v.coverage; });
	// Marks the winners instead of emitting them in ranked order, so the result keeps the original
	// column order. With a budget of 2 and coverages of 0.5, 1.0 and 0.9, the second and third
	// columns are kept, in that order.
	std::vector<bool> kept(scored.size(), false);
	for (size_t i = 0; i < survivors.size() && static_cast<long>(i) < *max_columns; ++i) {
		kept[survivors[i].pool_index] = true;
	}
	std::pair<std::vector<NumericColumn>, std::vector<RateColumn>> out;
	for (size_t i = 0; i < numeric.size(); ++i) {
		if (kept[i]) {
			out.first.push_back(std::move(numeric[i]));
		}
	}
	for (size_t i = 0; i < rate.size(); ++i) {
		if (kept[numeric.size() + i]) {
			out.second.push_back(std::move(rate[i]));
		}
	}
	return out;
}

} // namespace

std::pair<std::vector<NumericColumn>, std::vector<RateColumn>>
budgeted_child_agg_properties(nb::handle model, nb::handle child, const ColumnTypes &types,
                              std::optional<long> max_columns) {
	return apply_budget(model, child, numeric_agg_properties(child), rate_agg_properties(model, child, types),
	                    max_columns);
}

ChildColumns child_columns(nb::handle model, nb::handle child, const ColumnTypes &types,
                           std::optional<long> max_columns, std::optional<long> categorical_topk,
                           double min_category_share) {
	// One run of the rate selection's probes: the budget takes its list, the categorical selection
	// leaves its columns out.
	Progress progress("kelvo_duckdb.reasoners.predictive",
	                  "flattening: probing the columns of " + concept_table(child));
	// Shared by the rate and categorical selections below, so each text column is sampled at most
	// once for this child.
	TextSamples samples(model, concept_table(child));
	std::vector<RateColumn> rates = rate_agg_properties(model, child, types, samples);
	ChildColumns out;
	// The rates are passed by copy because the categorical selection still needs the full list. A
	// boolean-like column dropped by the budget is thus still kept out of the categories and does
	// not come back in another form.
	std::tie(out.numeric, out.rate) = apply_budget(model, child, numeric_agg_properties(child), rates, max_columns);
	out.categorical =
	    categorical_agg_properties(model, child, categorical_topk, min_category_share, types, rates, samples);
	progress.end();
	return out;
}

nb::list numeric_list(const std::vector<NumericColumn> &cols) {
	nb::list out;
	for (const NumericColumn &c : cols) {
		// The column name is not part of the Python form; numeric_from derives it again from the
		// member.
		out.append(nb::make_tuple(c.name, c.member));
	}
	return out;
}

nb::list rate_list(const std::vector<RateColumn> &cols) {
	nb::list out;
	for (const RateColumn &c : cols) {
		out.append(nb::make_tuple(c.name, c.member, optional_text(c.true_value)));
	}
	return out;
}

nb::list categorical_list(const std::vector<CategoricalColumn> &cols) {
	nb::list out;
	for (const CategoricalColumn &c : cols) {
		nb::list shares;
		for (const CategoryShare &s : c.shares) {
			// Only the value and its share go out. The value's text is rebuilt by categorical_from
			// when the list comes back.
			shares.append(nb::make_tuple(s.value, s.share));
		}
		out.append(nb::make_tuple(c.name, c.member, shares));
	}
	return out;
}

std::vector<NumericColumn> numeric_from(nb::handle list) {
	std::vector<NumericColumn> out;
	// None is accepted as an empty list, here and in the two readers below.
	if (!list.is_none()) {
		for (nb::handle item : list) {
			out.push_back({nb::borrow(item[0]), nb::borrow(item[1]), column_of(item[1])});
		}
	}
	return out;
}

std::vector<RateColumn> rate_from(nb::handle list) {
	std::vector<RateColumn> out;
	if (!list.is_none()) {
		for (nb::handle item : list) {
			// The third item is the true spelling, where None stands for a Boolean column, as
			// rate_list writes it.
			out.push_back({nb::borrow(item[0]), nb::borrow(item[1]), column_of(item[1]), true_value_from(item[2])});
		}
	}
	return out;
}

std::vector<CategoricalColumn> categorical_from(nb::handle list) {
	std::vector<CategoricalColumn> out;
	if (!list.is_none()) {
		for (nb::handle item : list) {
			CategoricalColumn col{nb::borrow(item[0]), nb::borrow(item[1]), column_of(item[1]), {}};
			for (nb::handle pair : item[2]) {
				col.shares.push_back({nb::borrow(pair[0]), text_of(pair[0]), nb::cast<double>(pair[1])});
			}
			out.push_back(std::move(col));
		}
	}
	return out;
}

void bind_flatten_columns(nb::module_ &m) {
	// These attributes are copies of the constants above. The code here reads the constants, so
	// assigning to an attribute from Python does not change what is selected.
	nb::setattr(m, "_NUMERIC_LIST_ELEMENT_PREFIXES", text_tuple(kNumericListElementPrefixes));
	nb::setattr(m, "_MAX_MULTI_CATEGORICAL_VALUES", nb::cast(kMaxMultiCategoricalValues));
	nb::list pairs;
	for (auto [yes, no] : kBooleanStringPairs) {
		pairs.append(nb::make_tuple(nb::str(yes.data(), yes.size()), nb::str(no.data(), no.size())));
	}
	nb::setattr(m, "_BOOLEAN_STRING_PAIRS", nb::tuple(pairs));
	nb::setattr(m, "_NUMERIC_TYPES",
	            nb::make_tuple(primitive_type(Primitive::Integer), primitive_type(Primitive::Float)));
	nb::setattr(m, "_NEAR_CONSTANT_SHARE_THRESHOLD", nb::cast(kNearConstantShareThreshold));

	m.def(
	    "_column_sql_types",
	    [](nb::handle model, const std::string &table) {
		    nb::dict out;
		    // A Python dict keeps insertion order, so the columns come out in the table's own
		    // order.
		    for (const auto &[name, type] : column_sql_types(model, table).entries) {
			    out[py_text(name)] = py_text(type);
		    }
		    return out;
	    },
	    "model"_a, "table_name"_a);
	m.def("_is_multi_categorical_sql_type", &is_multi_categorical_sql_type, "sql_type"_a);
	m.def("_is_embedding_sql_type", &is_embedding_sql_type, "sql_type"_a);
	m.def(
	    "_multi_categorical_top_values",
	    [](nb::handle model, const std::string &table, const std::string &column) {
		    nb::list out;
		    for (const nb::object &v : multi_categorical_top_values(model, table, column)) {
			    out.append(v);
		    }
		    return out;
	    },
	    "model"_a, "table_name"_a, "column_name"_a);
	m.def(
	    "_boolean_true_value_for_string_column",
	    [](nb::handle model, const std::string &table, const std::string &column, const std::string &sql_type) {
		    return optional_text(boolean_true_value_for_string_column(model, table, column, sql_type));
	    },
	    "model"_a, "table_name"_a, "column_name"_a, "sql_type"_a);
	m.def(
	    "_emit_column_sql",
	    [](nb::handle model, const std::string &table, const std::string &alias, const std::string &col,
		   const std::string &out_prefix, const std::string &sql_type) {
		    return fragment_texts(emit_column_sql(model, table, alias, col, out_prefix, sql_type));
	    },
	    "model"_a, "table_name"_a, "sql_alias"_a, "col"_a, "out_prefix"_a, "sql_type"_a);
	m.def("_sql_string_literal", [](nb::handle value) { return sql_string_literal(text_of(value)); }, "value"_a.none());

	m.def(
	    "_own_scalar_properties",
	    [](nb::handle cpt) {
		    nb::list out;
		    for (auto &[name, member] : own_scalar_properties(cpt)) {
			    out.append(nb::make_tuple(name, member));
		    }
		    return out;
	    },
	    "concept"_a);
	m.def(
	    "_numeric_agg_properties", [](nb::handle cpt) { return numeric_list(numeric_agg_properties(cpt)); },
	    "concept"_a);
	m.def(
	    "_rate_agg_properties",
	    [](nb::handle model, nb::handle cpt) { return rate_list(rate_agg_properties(model, cpt)); }, "model"_a,
	    "concept"_a);
	m.def(
	    "_rate_bool_expr_sql",
	    [](const std::string &q_col, nb::handle true_value) {
		    return rate_bool_expr_sql(q_col, true_value_from(true_value));
	    },
	    "q_col"_a, "true_value"_a.none());
	m.def(
	    "_category_share_expr_sql",
	    [](const std::string &q_col, nb::handle value) { return category_share_expr_sql(q_col, text_of(value)); },
	    "q_col"_a, "value"_a.none());
	m.def(
	    "_column_variability_and_coverage",
	    [](nb::handle model, const std::string &table, const std::string &col) {
		    Variability v = column_variability_and_coverage(model, table, col);
		    return nb::make_tuple(v.near_constant, v.coverage);
	    },
	    "model"_a, "table_name"_a, "col"_a);
	m.def(
	    "_budgeted_child_agg_properties",
	    [](nb::handle model, nb::handle child, std::optional<long> max_columns) {
		    // Describes the child's table afresh, since a call from Python has no type map to
		    // share.
		    auto [numeric, rate] =
		        budgeted_child_agg_properties(model, child, column_sql_types(model, concept_table(child)), max_columns);
		    return nb::make_tuple(numeric_list(numeric), rate_list(rate));
	    },
	    "model"_a, "child_concept"_a, "max_columns"_a.none());
	m.def(
	    "_top_category_shares",
	    [](nb::handle model, const std::string &table, const std::string &column, long k, double min_share) {
		    nb::list out;
		    for (const CategoryShare &s :
			     top_category_shares(model, table, column, k, min_share, sample_text_column(model, table, column))) {
			    out.append(nb::make_tuple(s.value, s.share));
		    }
		    return out;
	    },
	    "model"_a, "table_name"_a, "column_name"_a, "k"_a, "min_category_share"_a);
	m.def(
	    "_categorical_agg_properties",
	    [](nb::handle model, nb::handle cpt, std::optional<long> categorical_topk, double min_category_share) {
		    // Returns before the DESCRIBE and the rate probes, whose results would not be used.
		    if (!categorical_topk) {
			    return nb::list();
		    }
		    ColumnTypes types = column_sql_types(model, concept_table(cpt));
		    TextSamples samples(model, concept_table(cpt));
		    // The rates are worked out here only so that their columns can be left out of the
		    // categories.
		    std::vector<RateColumn> rates = rate_agg_properties(model, cpt, types, samples);
		    return categorical_list(
		        categorical_agg_properties(model, cpt, categorical_topk, min_category_share, types, rates, samples));
	    },
	    "model"_a, "concept"_a, "categorical_topk"_a.none(), "min_category_share"_a);
}

} // namespace kelvo::flatten
