// Edited rule texts through the incremental views: every one must be read and kept current or be
// refused with an engine error. The edits insert SQL's own pieces (parentheses, joins, unions,
// derived tables, quotes, literals), drop and repeat spans, and wrap the text in derived tables
// or its conditions in parentheses, now and then thousands deep; each text that reads becomes a
// Boolean and a tropical view, and rows of its tables are added and removed. Run under the
// sanitizer build too, where a crash, an overflow or undefined behaviour ends the run.
// VESK_FUZZ_RULES sets the count; VESK_FUZZ_SEED moves the seed.
#include "vesk/common/error.hpp"
#include "vesk/fivm/rule_sql.hpp"
#include "vesk/fivm/views.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vesk::fivm;

const std::vector<std::string> kRules = {
    // The compiler's join shapes through bridge tables.
    R"(SELECT "x"."id" AS "x_id", "z"."id" AS "z_id" FROM "node" AS "x" CROSS JOIN "node" AS "y" INNER JOIN "edge" )"
    R"(AS "_vk_j1" ON (("_vk_j1"."source_id" = "x"."id") AND ("_vk_j1"."target_id" = "y"."id")) CROSS JOIN "node" )"
    R"(AS "z" INNER JOIN "v" AS "_vk_j2" ON (("_vk_j2"."source_id" = "y"."id") AND ("_vk_j2"."target_id" = "z"."id")))",
    R"(SELECT "x"."id" AS "x_id", "y"."id" AS "y_id" FROM "node" AS "x" CROSS JOIN "node" AS "y" INNER JOIN "edge" )"
    R"(AS "_vk_j1" ON (("_vk_j1"."source_id" = "x"."id") AND ("_vk_j1"."target_id" = "y"."id")))",
    "SELECT e.target_id FROM v AS p JOIN edge AS e ON e.source_id = p.source_id",
    "SELECT t.a, concat('n', u.b) FROM (SELECT a FROM e UNION SELECT a FROM f) AS t CROSS JOIN g AS u "
    "WHERE t.a = u.a AND u.b > 2 UNION ALL SELECT a, b FROM h WHERE ((a = 1)) AND b IS NOT NULL",
    "SELECT a, b FROM e WHERE a <> 'x''y' AND b >= -1.5e3 AND 3 < a",
    "SELECT w.a, w.b FROM (SELECT e.a, f.b FROM e JOIN f ON e.b = f.a) AS w(a, b) WHERE w.a = true",
};

const std::vector<std::string> kPieces = {
    "(",
    ")",
    ",",
    ".",
    "=",
    "<>",
    "'",
    "\"",
    " AND ",
    " OR ",
    " UNION ",
    " UNION ALL SELECT a, b FROM e",
    " AS t",
    "SELECT a FROM (",
    ") AS t",
    " CROSS JOIN e",
    " JOIN f ON e.a = f.a",
    " WHERE ",
    " IS NOT NULL",
    "concat('x', a)",
    "1e999",
    "-",
    "*",
    " GROUP BY a",
    " FROM ",
    " SELECT ",
    "e.a",
    "p.source_id",
    "NULL",
    "\x80",
    ";",
    "::INT",
    "((",
};

std::string mutate(std::string text, std::mt19937_64 &rng) {
	for (int e = 0, edits = 1 + int(rng() % 3); e < edits; ++e) {
		const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
		switch (rng() % 7) {
		case 0:
		case 1:
			text.insert(at, kPieces[rng() % kPieces.size()]);
			break;
		case 2:
			if (!text.empty()) {
				text.erase(at, 1 + rng() % 8);
			}
			break;
		case 3: { // a span repeated: nesting grows
			const std::string span = text.substr(at, 1 + rng() % 24);
			const int times = rng() % 32 ? 2 + int(rng() % 4) : 200 + int(rng() % 1200);
			for (int k = 0; k < times && text.size() < (1u << 20); ++k) {
				text.insert(at, span);
			}
			break;
		}
		case 4: { // the whole text as a derived table, once, just within the nesting bound or past it
			const size_t times = rng() % 32 ? 1 : (rng() % 2 ? 90 + rng() % 10 : 100 + rng() % 20000);
			std::string open, close;
			for (size_t k = 0; k < times; ++k) {
				open += "SELECT t.a FROM (";
				close += ") AS t";
			}
			text = open + text + close;
			break;
		}
		case 5: { // the conditions in parentheses
			const size_t where = text.find(" WHERE ");
			if (where != std::string::npos) {
				const int times = rng() % 32 ? 1 + int(rng() % 3) : 500 + int(rng() % 20000);
				std::string open(size_t(times), '('), close(size_t(times), ')');
				text = text.substr(0, where + 7) + open + text.substr(where + 7) + close;
			}
			break;
		}
		default:
			if (!text.empty()) {
				text[at % text.size()] = kPieces[rng() % kPieces.size()][0];
			}
		}
	}
	return text;
}

// Keeps a view of the rule current while rows of its tables come and go; each change is taken
// or refused, and a refused one leaves the view as it was.
void exercise(const std::string &rule, const std::vector<Conjunctive> &queries, std::mt19937_64 &rng) {
	std::set<std::string> tables;
	for (const auto &q : queries) {
		for (const auto &a : q.atoms) {
			tables.insert(a.relation);
		}
	}
	std::string columns;
	for (size_t i = 0; i < queries.front().head.size(); ++i) {
		columns += (i ? ", \"c" : "\"c") + std::to_string(i) + "\" BIGINT";
	}
	static const char *kTypes[] = {"BIGINT", "VARCHAR", "DOUBLE", "BOOLEAN"};
	for (const char *semiring : {"boolean", "tropical"}) {
		Views views;
		try {
			views.create("v", semiring == std::string("boolean") ? columns : "\"source_id\" BIGINT", rule, semiring);
		} catch (const vesk::EngineError &) {
			continue;
		}
		for (const auto &t : tables) {
			std::string layout;
			for (const char *c : {"a", "b", "id", "source_id", "target_id"}) {
				layout += (layout.empty() ? "\"" : ", \"") + std::string(c) + "\" " + kTypes[rng() % 4];
			}
			views.register_table(t, layout);
		}
		for (int step = 0; step < 12; ++step) {
			auto t = tables.begin();
			std::advance(t, long(rng() % tables.size()));
			Row row;
			for (int c = 0; c < 5; ++c) {
				row.push_back(rng() % 6 ? Value(std::to_string(rng() % 4)) : std::nullopt);
			}
			const bool boolean = semiring == std::string("boolean");
			const Value payload = boolean ? Value("true") : Value(std::to_string(int(rng() % 5) - 1));
			try {
				views.propagate("v", *t, rng() % 4 ? 1 : -1, row, payload, rng() % 2, 1000);
				if (!boolean && rng() % 3 == 0) {
					views.propagate("v", "v", 1, {Value(std::to_string(rng() % 4))}, Value("0"), false, 1000);
				}
			} catch (const vesk::EngineError &) {
			}
		}
		views.contents("v");
	}
}

} // namespace

int main() {
	long rules = 10'000;
	if (const char *n = std::getenv("VESK_FUZZ_RULES")) {
		rules = std::atol(n);
	}
	uint64_t seed = 20250302;
	if (const char *s = std::getenv("VESK_FUZZ_SEED")) {
		seed = std::strtoull(s, nullptr, 10);
	}
	std::mt19937_64 rng(seed);
	long read = 0, refused = 0;
	const auto start = std::chrono::steady_clock::now();
	for (long i = 0; i < rules; ++i) {
		const std::string text = mutate(kRules[rng() % kRules.size()], rng);
		try {
			const auto queries = read_rule_sql("v", text);
			++read;
			exercise(text, queries, rng);
		} catch (const vesk::EngineError &) {
			++refused;
		} catch (const std::exception &e) {
			std::fprintf(stderr, "rule %ld: not an engine error: %s\n%s\n", i, e.what(), text.substr(0, 2000).c_str());
			return 1;
		}
	}
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::printf("%ld rule texts in %.1f s: %ld read, %ld refused\n", rules, seconds, read, refused);
	return 0;
}
