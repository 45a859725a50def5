#pragma once
// The grounding of a problem text: one SELECT whose rows are the problem's numbers, built from query
// trees compiled by the one compiler, so nothing of the text is spliced into SQL. Columns
// part TINYINT, name VARCHAR, key VARCHAR, i BIGINT, j BIGINT, lo DOUBLE, hi DOUBLE, a DOUBLE:
//   0 a variable: family, instance key, column j, type i (0 cont, 1 int, 2 bin), bounds (NULL: none)
//   1 a constraint row: constraint, instance key, row i, bounds lo <= row <= hi (NULL: none)
//   2 a coefficient: row i, column j, a (one per term; the reader sums those of one pair)
//   3 the objective: name is its sense; a coefficient per term and column j (the reader sums those
//     of one column), and one row with j NULL holding its constant; absent without an objective
//   4 a special constraint's member: name the constraint, key its kind (sos1, sos2,
//     all_different), i its set, j the column, a the member's position in key order
//   5 a refusal: name its message, "vesk problem error: ..." naming the construct and the key
// The rows come in no order. A refusal is a row, never an error of the statement, so that reading
// it leaves the reader's transaction as it was; the rows beside a refusal mean nothing.
#include <optional>
#include <string>
#include <string_view>

#include "vesk/catalog/catalog.hpp"

namespace vesk::problem {

struct Grounding {
	std::string sql;
	// Set when the text itself is refused: the statement's one row is then this refusal.
	std::optional<std::string> refusal;
};

Grounding ground_problem(std::string_view problem_text, const catalog::Catalog &catalog);

// The statement alone.
std::string compile_problem(std::string_view problem_text, const catalog::Catalog &catalog);

} // namespace vesk::problem
