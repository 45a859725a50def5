/*
 * Turns a function-call node into SQL text. The work is a chain of name tests whose order matters:
 * negation and nameless carriers come first, aggregates and windows go to their own methods, names
 * with a special rendering follow, and what remains passes through under its own name if it is
 * plain and not denied. Arguments are mostly rendered by expr as values, not conditions, and put
 * together by a helper that also guards against names that look like aggregates. Lambda texts are
 * cut into tokens, checked and rebuilt before they join the SQL.
 */
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/carried_sql.hpp"
#include "vesk/compile/cast_type.hpp"
#include "vesk/compile/literal.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace vesk::compile {

namespace {

// The names are lower case because the caller lowers the name before the lookup. The array size
// must match the list: a size too large would leave empty entries, and the empty name would then
// pass as an aggregate.
constexpr std::array<std::string_view, 15> kAggregates = {
    "count",      "sum",      "min",     "max",    "avg",  "product", "stddev_samp",
    "stddev_pop", "var_samp", "var_pop", "median", "mode", "entropy", "approx_count_distinct",
    "string_join"};

// Names that only aggregate or window calls may use, and engine or session functions.
bool denied(std::string_view n) {
	// The lookup is exact and in lower case. Some of these names still work in queries, because
	// function_call handles them before it asks here: count goes to the aggregates and glob
	// becomes an operator. In a lambda body there is no such earlier step, so both are refused
	// there.
	static constexpr std::string_view kDenied[] = {"count",
	                                               "sum",
	                                               "min",
	                                               "max",
	                                               "avg",
	                                               "product",
	                                               "median",
	                                               "mode",
	                                               "entropy",
	                                               "approx_count_distinct",
	                                               "string_agg",
	                                               "list",
	                                               "array_agg",
	                                               "first",
	                                               "last",
	                                               "any_value",
	                                               "arg_min",
	                                               "arg_max",
	                                               "bool_and",
	                                               "bool_or",
	                                               "histogram",
	                                               "rank",
	                                               "dense_rank",
	                                               "row_number",
	                                               "percent_rank",
	                                               "cume_dist",
	                                               "ntile",
	                                               "lag",
	                                               "lead",
	                                               "first_value",
	                                               "last_value",
	                                               "nth_value",
	                                               "setseed",
	                                               "nextval",
	                                               "currval",
	                                               "query",
	                                               "query_table",
	                                               "string_join",
	                                               "stddev",
	                                               "variance",
	                                               "kurtosis",
	                                               "skewness",
	                                               "sem",
	                                               "mad",
	                                               "fsum",
	                                               "favg",
	                                               "sumkahan",
	                                               "kahan_sum",
	                                               "bit_and",
	                                               "bit_or",
	                                               "bit_xor",
	                                               "bitstring_agg",
	                                               "corr",
	                                               "covar_pop",
	                                               "covar_samp",
	                                               "regr_avgx",
	                                               "regr_avgy",
	                                               "regr_count",
	                                               "regr_intercept",
	                                               "regr_r2",
	                                               "regr_slope",
	                                               "regr_sxx",
	                                               "regr_sxy",
	                                               "regr_syy",
	                                               "count_star",
	                                               "arbitrary",
	                                               "max_by",
	                                               "min_by",
	                                               "argmax",
	                                               "argmin",
	                                               "geomean",
	                                               "geometric_mean",
	                                               "list_agg",
	                                               "group_concat",
	                                               "listagg",
	                                               "reservoir_quantile",
	                                               "approx_quantile",
	                                               "read_csv",
	                                               "read_parquet",
	                                               "read_json",
	                                               "glob",
	                                               "getenv",
	                                               "current_setting"};
	if (std::find(std::begin(kDenied), std::end(kDenied), n) != std::end(kDenied)) {
		return true;
	}
	// Prefixes cover whole families, such as quantile_cont or read_text. Bare stddev lacks the
	// underscore and so needs its own entry in the table. The vesk_ prefix keeps a query from
	// naming the helper functions directly; they are reached through branches such as soundex.
	return n.rfind("vesk_", 0) == 0 || n.rfind("stddev_", 0) == 0 || n.rfind("var_", 0) == 0 ||
	       n.rfind("quantile", 0) == 0 || n.rfind("read_", 0) == 0;
}

// DuckDB function names that end like an aggregate get a blank before "(", so the library's
// aggregate test, a plain substring test, does not mistake them for one.
std::string call(const std::string &name, const std::vector<std::string> &args) {
	// Upper-casing a copy makes the suffix test ignore case, while the name itself is written out
	// unchanged.
	std::string up = name;
	for (auto &c : up) {
		c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
	}
	bool trap = false;
	// Only the end of the name counts: list_sum ends in SUM and gives "list_sum (x)", while trim
	// gives "trim(x)". SQL reads both forms as calls.
	for (std::string_view end : {"COUNT", "SUM", "AVG", "MIN", "MAX", "ANY_VALUE", "ALL_DIFFERENT"}) {
		trap = trap || (up.size() >= end.size() && up.compare(up.size() - end.size(), end.size(), end) == 0);
	}
	std::string out = name + (trap ? " (" : "(");
	for (size_t i = 0; i < args.size(); ++i) {
		out += (i ? ", " : "") + args[i];
	}
	return out + ")";
}

// Accepts lower-case letters, digits and underscores, with no digit in front; empty fails. Among
// lambda tokens this singles out the words, since numbers start with a digit and string literals
// with a quote.
bool plain_name(std::string_view name) {
	return !name.empty() && !(name[0] >= '0' && name[0] <= '9') && std::all_of(name.begin(), name.end(), [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
	});
}

// A lambda text in one strict form -- "x -> e", "(a, b) -> e" or "lambda x: e", e built of the
// parameters, literals, operators, parentheses and calls of functions a query may call -- re-rendered
// token by token as "lambda x: e"; nullopt for anything else. The text is never spliced.
std::optional<std::string> render_lambda(std::string_view text) {
	std::vector<std::string> tokens;
	// Each round consumes at least one character or gives up, so the loop ends. Characters outside
	// the known token classes, such as a semicolon, a bracket or a double quote, reject the whole
	// text.
	for (size_t i = 0; i < text.size();) {
		char c = text[i];
		if (c == ' ' || c == '\t' || c == '\n') {
			++i;
		} else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
			size_t j = i;
			// The cast to unsigned char is needed because isalnum is undefined for negative
			// values, which bytes above 127 can be.
			while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) {
				++j;
			}
			// Words are lowered, so a parameter written X and its use as x are the same name in
			// the later checks.
			tokens.push_back(lower(text.substr(i, j - i)));
			i = j;
		} else if (c >= '0' && c <= '9') {
			size_t j = i;
			while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) {
				++j;
			}
			tokens.push_back(std::string(text.substr(i, j - i)));
			i = j;
		} else if (c == '\'') {
			std::string content;
			size_t j = i + 1;
			for (; j < text.size(); ++j) {
				// A doubled quote stands for one quote and does not end the literal: 'it''s'
				// yields the content it's, which text_literal then quotes anew.
				if (text[j] == '\'') {
					if (j + 1 < text.size() && text[j + 1] == '\'') {
						content += '\'';
						++j;
						continue;
					}
					break;
				}
				content += text[j];
			}
			// The text ran out before a closing quote was found.
			if (j >= text.size()) {
				return std::nullopt;
			}
			tokens.push_back(text_literal(content));
			i = j + 1;
		} else {
			// The two-character operators must come before the single ones. Otherwise "->" would
			// be read as "-" and ">", and no arrow would ever be found.
			static constexpr std::string_view kOps[] = {"->", "<=", ">=", "==", "!=", "<>", "+", "-", "*",
			                                            "/",  "%",  "<",  ">",  "=",  "(",  ")", ",", ":"};
			auto op = std::find_if(std::begin(kOps), std::end(kOps),
			                       [&](std::string_view o) { return text.substr(i, o.size()) == o; });
			if (op == std::end(kOps)) {
				return std::nullopt;
			}
			tokens.push_back(std::string(*op == "==" ? "=" : *op));
			i += op->size();
		}
	}
	// The parameters, then the body.
	std::vector<std::string> params;
	size_t at = 0;
	// Reads names separated by commas and then demands the closing token, leaving the cursor just
	// after it. On failure the cursor may have moved, which does no harm because the callers give
	// up at once.
	auto take_params = [&](std::string_view close) {
		while (at < tokens.size() && plain_name(tokens[at])) {
			params.push_back(tokens[at++]);
			if (at < tokens.size() && tokens[at] == ",") {
				++at;
			} else {
				break;
			}
		}
		if (at >= tokens.size() || tokens[at] != close) {
			return false;
		}
		++at;
		return true;
	};
	if (!tokens.empty() && tokens[0] == "lambda") {
		at = 1;
		if (!take_params(":")) {
			return std::nullopt;
		}
	} else if (!tokens.empty() && tokens[0] == "(") {
		at = 1;
		// The bounds test must come before the increment, as the text may end right after the
		// parenthesis.
		if (!take_params(")") || at >= tokens.size() || tokens[at++] != "->") {
			return std::nullopt;
		}
	} else if (!take_params("->") || params.size() != 1) {
		return std::nullopt;
	}
	// Catches an empty parameter list, as in "() -> e", and a text that stops before its body.
	if (params.empty() || at >= tokens.size()) {
		return std::nullopt;
	}
	static constexpr std::string_view kWords[] = {"and", "or", "not", "is", "null", "true", "false"};
	std::string body;
	int depth = 0;
	for (size_t i = at; i < tokens.size(); ++i) {
		const std::string &t = tokens[i];
		bool is_param = std::find(params.begin(), params.end(), t) != params.end();
		bool is_word = std::find(std::begin(kWords), std::end(kWords), t) != std::end(kWords);
		// A second arrow or colon would mean a nested lambda or a "::" cast, and neither belongs
		// to the accepted form.
		if (t == "->" || t == ":") {
			return std::nullopt;
		}
		if (plain_name(t) && !is_param && !is_word) {
			// A name that is neither a parameter nor a keyword must be a call of an allowed function.
			if (i + 1 >= tokens.size() || tokens[i + 1] != "(" || denied(t)) {
				return std::nullopt;
			}
		}
		depth += t == "(" ? 1 : t == ")" ? -1 : 0;
		// The depth may not drop below zero even for a moment. A text such as "x) + (x" balances
		// in the end, but its first parenthesis would close the call around the lambda.
		if (depth < 0) {
			return std::nullopt;
		}
		// The blanks between tokens matter: "x--1" becomes "x - - 1", so two minus signs cannot
		// join into the start of a SQL comment, nor can "/" and "*".
		body += (body.empty() ? "" : " ") + t;
	}
	if (depth != 0) {
		return std::nullopt;
	}
	std::string out = "lambda ";
	for (size_t i = 0; i < params.size(); ++i) {
		out += (i ? ", " : "") + params[i];
	}
	// For example, "(A, b) -> A==b" comes out as "lambda a, b: a = b".
	return out + ": " + body;
}

} // namespace

// The name must already be in lower case, since the comparison is exact.
bool Block::is_aggregate_name(std::string_view n) {
	return std::find(kAggregates.begin(), kAggregates.end(), n) != kAggregates.end();
}

// Renders one call for the place described by pos, whose condition flag matters for negation. The
// first matching branch returns, so a name listed in denied can still be served by an earlier
// branch. Bad arguments are reported through fail, which names the node at fault.
std::string Block::function_call(const Node &node, Pos pos) {
	const auto &raw = node.name.text;
	const auto name = lower(raw);
	const auto &ch = node.children;
	// NOT is compared in its raw spelling, before lowering. As a condition it goes to negation; as
	// a value it is a plain NOT over its operand, which is itself rendered as a condition.
	if (raw == "NOT" && ch.size() == 1) {
		return pos.condition ? negation(node, pos) : "(NOT " + expr(ch[0], {pos.scope, true}) + ")";
	}
	if (raw.empty()) {
		// A carrier: its value under its conditions.
		const Node *value = nullptr;
		// Filters may stand before or after the value, and the conditions of several filter nodes
		// are gathered into one list.
		std::vector<std::string> conds;
		for (const auto &c : ch) {
			if (c.is(Kind::FILTERS)) {
				for (const auto &f : c.children) {
					conds.push_back(expr(f, {pos.scope, true}));
				}
			} else if (!value) {
				value = &c;
			} else {
				fail(c, "a carrier has one value");
			}
		}
		std::string v = value ? expr(*value, {pos.scope, false}) : "NULL";
		if (conds.empty()) {
			return v;
		}
		std::string when = conds.size() == 1 ? conds[0] : "(" + [&] {
			std::string s;
			for (size_t i = 0; i < conds.size(); ++i) {
				s += (i ? " AND " : "") + conds[i];
			}
			return s;
		}() + ")";
		// There is no ELSE, so the result is NULL whenever the conditions are not true. A value v
		// with conditions a and b gives CASE WHEN (a AND b) THEN v END.
		return "CASE WHEN " + when + " THEN " + v + " END";
	}
	// Aggregates and windows must be taken out before the final check, because denied refuses many
	// of their names.
	if (is_aggregate_name(name)) {
		return aggregate(node, pos);
	}
	if (is_window_name(name)) {
		return window(node, pos);
	}
	if (name == "distinct") {
		fail(node, "distinct stands only among the projections or as an aggregate's argument");
	}
	// These names are legal elsewhere as filters, so reaching this point means they were used as
	// ordinary values.
	if (name == "top" || name == "bottom" || name == "top_distinct" || name == "bottom_distinct") {
		if (name == "top_distinct" || name == "bottom_distinct") {
			fail(node, "limit kind '" + name + "' is not supported", "top-k");
		}
		fail(node, "a partitioned top-k stands only as a filter", "top-k");
	}
	// Arguments are values even when the call itself stands as a condition.
	Pos value{pos.scope, false};
	auto args = [&](size_t from = 0) {
		std::vector<std::string> out;
		for (size_t i = from; i < ch.size(); ++i) {
			out.push_back(expr(ch[i], value));
		}
		return out;
	};
	// Demands an exact argument count. Branches that index ch directly rely on it to stay within
	// bounds.
	auto need = [&](size_t n) {
		if (ch.size() != n) {
			fail(node, "function '" + shown(name) + "' takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s"),
			     "FUNCTION_CALL");
		}
	};
	// Returns the unquoted content of a text literal and fails for any other node, such as a
	// number or a column. Callers that put the result into SQL must quote or validate it again.
	auto text_arg = [&](const Node &n) -> std::string {
		auto lit = n.is(Kind::CONSTANT) ? read_literal(n.value.text) : std::nullopt;
		if (!lit || lit->kind != Literal::Class::Text) {
			fail(n, "function '" + shown(name) + "' needs a text literal here");
		}
		return lit->text;
	};
	if (name == "coalesce" || name == "least" || name == "greatest" || name == "maximum" || name == "minimum") {
		if (ch.empty()) {
			fail(node, "function '" + name + "' needs arguments");
		}
		// These compare the arguments within one row, unlike the max and min aggregates:
		// maximum(a, b) becomes greatest(a, b).
		std::string sql = name == "maximum" ? "greatest" : name == "minimum" ? "least" : name;
		return call(sql, args());
	}
	if (name == "strip") {
		return call("trim", args());
	}
	if (name == "join") {
		if (ch.empty()) {
			fail(node, "function 'join' needs a separator");
		}
		// The first argument is the separator; with nothing to join, the result is the empty text.
		if (ch.size() == 1) {
			return "''";
		}
		return call("concat_ws", args());
	}
	// As an operator glob only matches text. DuckDB's function of that name lists files, and
	// denied refuses it.
	if (name == "like" || name == "ilike" || name == "glob") {
		need(2);
		std::string op = name == "like" ? " LIKE " : name == "ilike" ? " ILIKE " : " GLOB ";
		return "(" + expr(ch[0], value) + op + expr(ch[1], value) + ")";
	}
	if (name == "startswith") {
		return call("starts_with", args());
	}
	if (name == "endswith") {
		return call("ends_with", args());
	}
	if (name == "regex_match" || name == "regex_search") {
		return call("regexp_matches", args());
	}
	if (name == "regex_match_anchored") {
		need(2);
		// The group makes the anchor apply to the whole pattern: a|b becomes ^(?:a|b), whereas
		// ^a|b would anchor only the first alternative. The pattern is put together by concat when
		// the query runs, since it may be any expression and not just a literal.
		return "regexp_matches(" + expr(ch[0], value) + ", concat('^(?:', " + expr(ch[1], value) + ", ')'))";
	}
	if (name == "regex_fullmatch") {
		return call("regexp_full_match", args());
	}
	if (name == "regex_findall") {
		return call("regexp_extract_all", args());
	}
	if (name == "regex_sub") {
		need(3);
		auto a = args();
		// Without the 'g' option DuckDB's regexp_replace changes only the first match.
		a.push_back("'g'");
		return call("regexp_replace", a);
	}
	if (name == "soundex") {
		need(1);
		return "vesk_soundex(" + expr(ch[0], value) + ")";
	}
	// DuckDB's element_at gives a one-element list; the library means the value.
	if (name == "element_at") {
		need(2);
		return call("map_extract_value", args());
	}
	// DuckDB's log is the base-10 logarithm, so the natural one has to be asked for as ln.
	if (name == "log") {
		return call("ln", args());
	}
	if (name == "modulo") {
		need(2);
		return "(" + expr(ch[0], value) + " % " + expr(ch[1], value) + ")";
	}
	if (name == "clip") {
		need(3);
		// The lower bound is applied last and so wins if the bounds cross. With x = 12 and bounds
		// 0 and 10, least gives 10 and greatest keeps 10; with x = 5 and bounds 8 and 3, the
		// result is 8.
		return "greatest(" + expr(ch[1], value) + ", least(" + expr(ch[0], value) + ", " + expr(ch[2], value) + "))";
	}
	if (name == "isclose") {
		need(3);
		// The tolerance is absolute and inclusive: 1.0 and 1.5 are close at 0.5.
		return "(abs((" + expr(ch[0], value) + " - " + expr(ch[1], value) + ")) <= " + expr(ch[2], value) + ")";
	}
	if (name == "haversine") {
		need(4);
		auto a = args();
		// The arguments are latitude and longitude of the first point, then of the second, in
		// degrees. With 6371.0 as the Earth's radius in kilometres, the points (0, 0) and (1, 0)
		// come out about 111.19 apart. Both latitudes appear twice in the text, so their
		// expressions are written out twice.
		const auto &lat1 = a[0], &lon1 = a[1], &lat2 = a[2], &lon2 = a[3];
		return "(2 * 6371.0 * asin(sqrt((pow(sin((radians((" + lat2 + " - " + lat1 + ")) / 2)), 2) + (cos(radians(" +
		       lat1 + ")) * cos(radians(" + lat2 + ")) * pow(sin((radians((" + lon2 + " - " + lon1 +
		       ")) / 2)), 2))))))";
	}
	if (name == "urand") {
		return "random()";
	}
	if (name == "bitwise_and" || name == "bitwise_or" || name == "bitwise_shift_left" ||
	    name == "bitwise_shift_right") {
		need(2);
		std::string op = name == "bitwise_and"          ? " & "
		                 : name == "bitwise_or"         ? " | "
		                 : name == "bitwise_shift_left" ? " << "
		                                                : " >> ";
		return "(" + expr(ch[0], value) + op + expr(ch[1], value) + ")";
	}
	if (name == "bitwise_xor") {
		return call("xor", args());
	}
	if (name == "bitwise_not") {
		need(1);
		return "(~" + expr(ch[0], value) + ")";
	}
	if (name == "cast" || name == "try_cast") {
		need(2);
		// The type must be a literal, because SQL has no place for a computed type. What enters
		// the SQL is the form canonical_type returns, not the text as the query wrote it.
		auto type = canonical_type(text_arg(ch[1]));
		if (!type) {
			fail(ch[1], "invalid type name '" + shown(ch[1].value.text) + "'");
		}
		return std::string(name == "cast" ? "CAST(" : "TRY_CAST(") + expr(ch[0], value) + " AS " + *type + ")";
	}
	struct Cast {
		std::string_view name, form, type;
	};
	// The parse_ names use TRY_CAST, so text that does not parse gives NULL: parse_float of 'abc'
	// is NULL. The other two use CAST, which raises an error when a value cannot be converted.
	static constexpr Cast kCasts[] = {{"parse_uuid", "TRY_CAST", "UUID"},    {"uuid_to_string", "CAST", "VARCHAR"},
	                                  {"float", "CAST", "DOUBLE"},           {"parse_float", "TRY_CAST", "DOUBLE"},
	                                  {"parse_int64", "TRY_CAST", "BIGINT"}, {"parse_int128", "TRY_CAST", "HUGEINT"}};
	for (const auto &c : kCasts) {
		if (name == c.name) {
			need(1);
			return std::string(c.form) + "(" + expr(ch[0], value) + " AS " + std::string(c.type) + ")";
		}
	}
	if (name == "decimal" || name == "parse_decimal") {
		need(3);
		auto p = ch[1].is(Kind::CONSTANT) ? ch[1].value.text : "";
		auto s = ch[2].is(Kind::CONSTANT) ? ch[2].value.text : "";
		// The order of the tests protects stoi: digits first, then at most two of them, and only
		// then the conversion, so it can neither throw nor overflow. Precision 10 with scale 2
		// passes, while precision 5 with scale 6 fails.
		if (!is_digits(p) || !is_digits(s) || p.size() > 2 || s.size() > 2 || std::stoi(p) < 1 || std::stoi(p) > 38 ||
		    std::stoi(s) > std::stoi(p)) {
			fail(node, "decimal precision and scale must be integers with 1 <= p <= 38 and 0 <= s <= p");
		}
		return std::string(name == "decimal" ? "CAST(" : "TRY_CAST(") + expr(ch[0], value) + " AS DECIMAL(" + p + ", " +
		       s + "))";
	}
	if (name == "raw_source") {
		need(1);
		CarriedSql carried;
		// The check fills carried and returns a description of the problem, which is empty on
		// success; carried is used only after that.
		auto problem = check_carried_sql(text_arg(ch[0]), CarriedSql::Use::Fragment, carried);
		if (!problem.empty()) {
			fail(node, "a raw SQL fragment " + problem);
		}
		if (carried.parameter && ctx.road == CompileRoad::Direct) {
			fail(node, "query parameter '" + shown(*carried.parameter) + "' needs a value: run the query with params");
		}
		// The parentheses keep the fragment a single operand, whatever operators surround it.
		return "(" + carried.sql + ")";
	}
	static constexpr std::string_view kDurations[] = {"days",         "hours", "minutes", "seconds", "milliseconds",
	                                                  "microseconds", "weeks", "months",  "years"};
	if (std::find(std::begin(kDurations), std::end(kDurations), name) != std::end(kDurations)) {
		return call("to_" + name, args());
	}
	// SQL writes these without parentheses, so they bypass the call helper.
	if (name == "current_date" || name == "current_time" || name == "current_user") {
		need(0);
		return name;
	}
	if (name == "struct_pack" || name == "union_value") {
		// Children alternate between name and value, so their number must be even and not zero;
		// union_value takes exactly one pair.
		if (ch.empty() || ch.size() % 2 != 0 || (name == "union_value" && ch.size() != 2)) {
			fail(node, "function '" + name + "' needs name and value pairs");
		}
		std::vector<std::string> a;
		for (size_t i = 0; i < ch.size(); i += 2) {
			// The field name becomes a quoted identifier here, whereas json_object below needs its
			// keys as text literals.
			a.push_back(quote_identifier(text_arg(ch[i])) + " := " + expr(ch[i + 1], value));
		}
		return call(name, a);
	}
	if (name == "json_object") {
		// No pairs at all is accepted here, unlike for struct_pack, and gives an empty object.
		if (ch.size() % 2 != 0) {
			fail(node, "function 'json_object' needs name and value pairs");
		}
		std::vector<std::string> a;
		for (size_t i = 0; i < ch.size(); i += 2) {
			a.push_back(text_literal(text_arg(ch[i])));
			a.push_back(expr(ch[i + 1], value));
		}
		return call(name, a);
	}
	if (name == "decode") {
		if (ch.size() == 2) {
			// A null constant as the encoding counts as none given. An accepted encoding is only
			// checked and then left out of the SQL, since DuckDB's decode takes no such argument
			// and reads UTF-8.
			bool null_arg = ch[1].is(Kind::CONSTANT) && (ch[1].value.text.empty() || ch[1].value.text == "null");
			auto enc = null_arg ? std::string() : lower(text_arg(ch[1]));
			if (!null_arg && enc != "utf-8" && enc != "utf8") {
				fail(node, "decode supports only the utf-8 encoding");
			}
		} else {
			need(1);
		}
		return "decode(" + expr(ch[0], value) + ")";
	}
	if (name == "cardinality") {
		need(1);
		const Node &x = ch[0];
		// The choice rests on the shape of the node alone, as no column types are consulted. A
		// list literal or a call such as list_sort(x) gets len, while a bare column goes to
		// vesk_cardinality even if it holds a list.
		bool list_shaped = x.is(Kind::LIST) ||
		                   (x.is(Kind::FUNCTION_CALL) &&
		                    (lower(x.name.text).rfind("list_", 0) == 0 || lower(x.name.text).rfind("array_", 0) == 0));
		return list_shaped ? "len(" + expr(x, value) + ")" : "vesk_cardinality(" + expr(x, value) + ")";
	}
	// Only a constant second argument is treated as lambda text; other nodes fall through to the
	// general call below. A third argument, such as a start value for list_reduce, is refused by
	// the count check.
	if ((name == "list_filter" || name == "list_transform" || name == "list_reduce") && ch.size() >= 2 &&
	    ch[1].is(Kind::CONSTANT)) {
		need(2);
		auto text = text_arg(ch[1]);
		auto lambda = render_lambda(text);
		if (!lambda) {
			fail(ch[1], "invalid lambda text '" + shown(text) +
			                "': write x -> e, (a, b) -> e or lambda x: e over the parameters, literals, operators and "
			                "function calls");
		}
		return call(name, {expr(ch[0], value), *lambda});
	}
	// The name goes into the SQL unquoted, so it may hold nothing but lower-case letters, digits
	// and underscores; a dot or a blank is refused. Whether such a function exists is left for
	// DuckDB to decide.
	bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
	             std::all_of(name.begin(), name.end(),
	                         [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
	if (!plain || denied(name)) {
		fail(node, "function '" + shown(name) + "' is not available in queries");
	}
	return call(name, args());
}

} // namespace vesk::compile
