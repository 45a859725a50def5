#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "vesk/common/error.hpp"
#include "vesk/nodetext/node.hpp"

namespace vesk::nodetext {

// Malformed node text: "vesk compile error: <what> (at offset <n>, path <path>)", the offset of
// the offending byte and the path of the node being read (none before the root opens).
class NodeTextError : public EngineError {
public:
	NodeTextError(const std::string &what, size_t offset, const std::string &path);
	size_t offset() const {
		return offset_;
	}

private:
	size_t offset_;
};

// Reads one node text into its tree. Fields are cut first and percent-decoded once after; a
// decoded field is never read as syntax again. Both child forms are read for every kind, and any
// kind number: which kinds a text may hold is its compiler's business. Refuses with
// NodeTextError: an unexpected end or character, trailing text after the root node, a kind that
// is not a decimal without leading zero, a bad escape, a field that decodes to NUL or invalid
// UTF-8, "[" or "]" in a name, and texts past the limits of kinds.hpp. Never recurses.
Node parse_node_text(std::string_view text);

} // namespace vesk::nodetext
