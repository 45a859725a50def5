#pragma once
#include <string>

#include "vesk/nodetext/node.hpp"

namespace vesk::nodetext {

// The canonical node text of `root`: fields percent-encoded by `escape` unless plain, each node
// in its own child form. Throws EngineError, naming the node's path, for a tree that no text
// reads back as: a negative kind, a field holding NUL or invalid UTF-8, a plain field holding
// ",", "[", "]" or "%", or more nodes, nesting or bytes than one text may have.
std::string write_node_text(const Node &root);

} // namespace vesk::nodetext
