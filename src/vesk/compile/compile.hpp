#pragma once
#include <string>
#include <string_view>

namespace vesk {

// Compiles a node text to DuckDB SQL. Throws EngineError for text it cannot compile.
//
// Until the query compiler lands only one fixed form is understood, used to prove that compiled
// tables run inside the caller's statement: "[test_scan,<percent-encoded table name>]".
std::string compile_node_text(std::string_view node_text);

} // namespace vesk
