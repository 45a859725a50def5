#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "vesk/catalog/catalog.hpp"
#include "vesk/compile/aliases.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/nodetext/node.hpp"

namespace vesk::compile {

// What one compile shares across its units (the query, its embedded queries, set members).
struct Context {
	Context(const catalog::Catalog &c, CompileRoad r) : catalog(c), road(r) {
	}
	const catalog::Catalog &catalog;
	CompileRoad road;
	AliasMaker aliases;
	size_t depth = 0;
	// A rule body's root QUERY: a concept variable it projects gives two columns, its concept's
	// name and its identity, so the rule's heads are written from the rows.
	const nodetext::Node *identity_root = nullptr;
	// The CTEs the units being compiled define, outermost first: a nested unit's statement sees its
	// enclosing ones, so one it would define again as they stand is read from there.
	std::vector<std::pair<std::string, std::string>> ctes;
};

// What a compiled unit gives its user.
struct Unit {
	std::string sql;
	// Output columns, or -1 when a star item leaves the count to the database.
	long columns = -1;
	bool contradiction = false;
};

} // namespace vesk::compile
