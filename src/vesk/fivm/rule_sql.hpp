#pragma once
// The rules of an incremental view arrive as SQL text, read here and never run: each becomes a
// union of conjunctive queries over named relations.
#include <cstddef>
#include <string>
#include <vector>

namespace vesk::fivm {

// One column of a relation read by an atom, bound to a variable of its query.
struct AtomColumn {
	std::string column; // lower-cased
	int var = 0;
};

struct Atom {
	std::string relation; // lower-cased, unqualified
	std::vector<AtomColumn> columns;
};

// A condition on one variable against a literal.
struct Filter {
	enum Op { eq, ne, lt, le, gt, ge, not_null } op = eq;
	int var = 0;
	std::string literal;
	bool numeric = false; // the literal was written as a number
};

// An output column: a variable, a literal, or a literal prefix before a variable (`concat`).
struct Term {
	enum Kind { variable, constant, prefixed } kind = variable;
	int var = 0;
	std::string text; // the constant, or the prefix
};

struct Conjunctive {
	std::vector<Atom> atoms;
	std::vector<Filter> filters;
	std::vector<Term> head;
	int vars = 0;
};

// Reads `sql` as a select-project-join shape (a union of them, derived tables included) and
// returns its conjunctive queries, whose heads all have the same width. Throws EngineError
// "vesk: F-IVM view '<view>': rule SQL is not a select-project-join: <construct> at offset <n>".
std::vector<Conjunctive> read_rule_sql(const std::string &view, const std::string &sql);

} // namespace vesk::fivm
