#pragma once
// kelvo_duckdb.compiler.ast_serializer_graph: the graph-algorithm call's node, its own field
// encoder and the result columns of each algorithm.
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// The encoder's input: the empty text for a value that tests false, else its field text.
std::string graph_field_text(nb::handle value);
// `escape` of the graph module: escape of graph_field_text.
nb::object graph_escape(nb::handle value);
// ALGO_COLUMNS: algorithm name to the tuple of its result columns, from the engine's table.
nb::dict algo_columns();

} // namespace kelvo
