#pragma once
#include "vesk/compile/context.hpp"
#include "vesk/nodetext/node.hpp"

namespace vesk::compile {

// Compiles a QUERY (kind 9) or SET_OPERATION (kind 17) node as one statement.
Unit compile_unit(Context &context, const nodetext::Node &node);

} // namespace vesk::compile
