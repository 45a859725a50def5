#include "vesk/compile/compile.hpp"

#include "vesk/common/error.hpp"
#include "vesk/common/sql_text.hpp"
#include "vesk/nodetext/percent.hpp"

namespace vesk {

std::string compile_node_text(std::string_view text) {
	constexpr std::string_view head = "[test_scan,";
	if (text.substr(0, head.size()) != head) {
		throw EngineError("vesk: cannot compile node text at byte 0: unknown node");
	}
	if (text.empty() || text.back() != ']') {
		throw EngineError("vesk: unterminated node at byte " + std::to_string(text.size()));
	}
	auto name = percent_decode(text.substr(head.size(), text.size() - head.size() - 1));
	if (name.empty()) {
		throw EngineError("vesk: empty table name at byte " + std::to_string(head.size()));
	}
	return "SELECT * FROM " + quote_identifier(name);
}

} // namespace vesk
