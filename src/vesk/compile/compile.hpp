#pragma once
#include <string>
#include <string_view>

#include "vesk/catalog/catalog.hpp"
#include "vesk/nodetext/node.hpp"

namespace vesk {

// Which road asked: the compile road keeps parameter markers for the library to bind; the direct
// road runs the text as it is, so a marker there has no value.
enum class CompileRoad { Compile, Direct };

struct Compiled {
	std::string sql;
	bool contradiction = false; // the query's own conditions can never hold
};

// Compiles one node text (a QUERY or SET_OPERATION node) against a catalog version into one
// DuckDB statement. Throws EngineError with the engine's message for anything it cannot compile;
// never returns partial text.
Compiled compile_node_text(std::string_view node_text, const catalog::Catalog &catalog, CompileRoad road);

// Compiles a rule body's QUERY node, built by the rule evaluation, on the compile road. Each
// projected concept variable gives two columns: its concept's name (the row's own concept for a
// variable over a hierarchy) and its identity as key() writes it. Throws EngineError.
Compiled compile_rule_query(const nodetext::Node &query, const catalog::Catalog &catalog);

} // namespace vesk
