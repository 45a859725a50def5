#include "vesk/common/sql_text.hpp"

namespace vesk {

namespace {
std::string quote_with(std::string_view text, char q) {
	std::string out;
	out.reserve(text.size() + 2);
	out.push_back(q);
	for (char c : text) {
		out.push_back(c);
		if (c == q) {
			out.push_back(q);
		}
	}
	out.push_back(q);
	return out;
}
} // namespace

std::string quote_identifier(std::string_view name) {
	return quote_with(name, '"');
}

std::string quote_literal(std::string_view text) {
	return quote_with(text, '\'');
}

std::string composite_identity(const std::vector<std::string> &parts) {
	std::string out = "CONCAT_WS('_'";
	for (const auto &p : parts) {
		out += ", replace(replace(CAST(" + p + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
	}
	return out + ")";
}

} // namespace vesk
