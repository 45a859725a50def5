#pragma once
// A graph call's refusal that depends on the data reaches the library as data: the statement runs
// to its end (an error while it ran would abort the caller's transaction), and the engine keeps the
// refusal for the connection until the library takes it and raises it.
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// Whether the statement text (compiled SQL, or the compiled-query table that names a node text)
// may hold a graph call.
bool may_call_graph(nb::handle sql);

// After such a statement ran on `con`: raises duckdb's InvalidInputException with the refusal the
// engine kept, when there is one.
void raise_graph_refusal(nb::handle con);

} // namespace kelvo
