/*
 * Converts between mapping strings and Mapping records in both directions. parse_mapping picks the
 * kind by prefix, cuts optional parts off the end and splits what is left, while format_mapping
 * writes the parts back in the same order. Both sides run names through check_name, so a separator
 * cannot hide inside a name and shift a cut. A change to the syntax or to a forbidden set has to
 * be made on both sides, or a written string no longer reads back as its record.
 */
#include "vesk/catalog/mapping.hpp"

#include "vesk/common/error.hpp"

namespace vesk::catalog {

namespace {

[[noreturn]] void refuse(const std::string &reason) {
	throw EngineError(reason);
}

// Sigils and separators inside a name would make the text read differently than it was meant.
void check_name(std::string_view name, std::string_view what, std::string_view forbidden) {
	if (name.empty()) {
		refuse("empty " + std::string(what));
	}
	for (char c : name) {
		// NUL is refused in every name, whatever the forbidden set. It is reported by word because
		// it has no visible form.
		if (c == '\0' || forbidden.find(c) != std::string_view::npos) {
			std::string shown = c == '\0' ? std::string("NUL") : std::string("'") + c + "'";
			refuse(std::string(what) + " \"" + std::string(name) + "\" contains " + shown);
		}
	}
}

constexpr std::string_view kBridgeForbidden = "!#@:";
// Leaves out ':' because the text after FK: or FKT: is never split, so FK:a:b is accepted and
// names the column "a:b".
constexpr std::string_view kColumnForbidden = "!#@";
// Written joined by ",", so a comma inside one would read as two columns.
constexpr std::string_view kIndexForbidden = "!#@:,";

// Keeps empty pieces, so "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers rely on this: check_name then refuses the empty name instead of it vanishing.
std::vector<std::string> split(std::string_view text, char sep) {
	std::vector<std::string> parts;
	size_t start = 0;
	while (true) {
		size_t at = text.find(sep, start);
		parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
		if (at == std::string_view::npos) {
			return parts;
		}
		start = at + 1;
	}
}

// Cuts `rest` at the first `sigil`; returns what followed it, or nullopt when it is absent.
std::optional<std::string> cut(std::string_view &rest, char sigil) {
	size_t at = rest.find(sigil);
	if (at == std::string_view::npos) {
		return std::nullopt;
	}
	// The tail must be copied before `rest` is shortened, since it lies beyond the new end. A
	// sigil with nothing after it yields "", not nullopt, so a trailing '!' is later refused as an
	// empty index column.
	std::string tail(rest.substr(at + 1));
	rest = rest.substr(0, at);
	return tail;
}

// m.kind must be set before this call, as it decides whether the third part is reported as a value
// column or a target key. Either way it is stored in target_key.
void read_base(Mapping &m, std::string_view base) {
	auto parts = split(base, ':');
	if (parts.size() != 3) {
		refuse("expected table:source:target, found " + std::to_string(parts.size()) + " part(s)");
	}
	const bool jv = m.kind == Mapping::Kind::JV;
	check_name(parts[0], "table", kBridgeForbidden);
	check_name(parts[1], "source key", kBridgeForbidden);
	check_name(parts[2], jv ? "value column" : "target key", kBridgeForbidden);
	m.table = parts[0];
	m.source_key = parts[1];
	m.target_key = parts[2];
}

void read_index(Mapping &m, const std::optional<std::string> &list) {
	if (!list) {
		return;
	}
	for (auto &name : split(*list, ',')) {
		// The comma needs no check here, because the split has already consumed each one;
		// write_mapping checks it through kIndexForbidden.
		check_name(name, "index column", kBridgeForbidden);
		m.index.push_back(name);
	}
}

void refuse_field(const Mapping &m, bool present, std::string_view field) {
	if (present) {
		refuse(std::string("a ") + kind_name(m.kind) + " mapping has no " + std::string(field));
	}
}

// A field that the kind does not have is refused rather than dropped, because the text would
// otherwise read back as a different record.
std::string write_mapping(const Mapping &m) {
	const bool foreign_key = m.kind == Mapping::Kind::FK || m.kind == Mapping::Kind::FKT;
	const bool value_bridge = m.kind == Mapping::Kind::JV;
	std::string out = std::string(kind_name(m.kind)) + ":";
	if (foreign_key) {
		refuse_field(m, !m.table.empty() || !m.source_key.empty() || !m.target_key.empty(), "bridge table or keys");
		refuse_field(m, !m.index.empty(), "index columns");
		refuse_field(m, m.value_column.has_value(), "value column");
		refuse_field(m, m.source_qualified || m.target_qualified, "qualified ends");
		check_name(m.column, "column", kColumnForbidden);
		return out + m.column;
	}
	refuse_field(m, !m.column.empty(), "foreign-key column");
	check_name(m.table, "table", kBridgeForbidden);
	check_name(m.source_key, "source key", kBridgeForbidden);
	check_name(m.target_key, value_bridge ? "value column" : "target key", kBridgeForbidden);
	out += m.table + ":" + m.source_key + ":" + m.target_key;
	for (size_t i = 0; i < m.index.size(); ++i) {
		check_name(m.index[i], "index column", kIndexForbidden);
		// The first column gets the '!' and later ones a comma, so columns a and b give "!a,b".
		out += (i ? "," : "!") + m.index[i];
	}
	if (value_bridge) {
		refuse_field(m, m.value_column.has_value(), "value column beside its value");
		refuse_field(m, m.source_qualified || m.target_qualified, "qualified ends");
		return out;
	}
	if (m.value_column) {
		check_name(*m.value_column, "value column", kBridgeForbidden);
		out += "#" + *m.value_column;
	}
	// Two unqualified ends write nothing. Parsing also accepts "@--", which yields the same record
	// as no flags, so such a text comes back shorter. A qualified source alone gives "@q-".
	if (m.source_qualified || m.target_qualified) {
		out += std::string("@") + (m.source_qualified ? 'q' : '-') + (m.target_qualified ? 'q' : '-');
	}
	return out;
}

} // namespace

// These names double as the prefixes write_mapping emits, so they must match what parse_mapping
// tests for.
const char *kind_name(Mapping::Kind kind) {
	switch (kind) {
	case Mapping::Kind::FK:
		return "FK";
	case Mapping::Kind::FKT:
		return "FKT";
	case Mapping::Kind::JT:
		return "JT";
	case Mapping::Kind::JV:
		return "JV";
	}
	return "?";
}

Mapping parse_mapping(std::string_view text) {
	Mapping m;
	auto starts = [&](std::string_view p) { return text.substr(0, p.size()) == p; };
	// "FKT:" must be tried before "FK:".
	if (starts("FKT:") || starts("FK:")) {
		m.kind = starts("FKT:") ? Mapping::Kind::FKT : Mapping::Kind::FK;
		// Skips the prefix, four characters for "FKT:" and three for "FK:".
		m.column = std::string(text.substr(m.kind == Mapping::Kind::FKT ? 4 : 3));
		check_name(m.column, "column", kColumnForbidden);
		return m;
	}
	if (starts("JV:")) {
		m.kind = Mapping::Kind::JV;
		std::string_view rest = text.substr(3);
		if (rest.find_first_of("#@") != std::string_view::npos) {
			refuse("a value bridge takes no '#' or '@' part");
		}
		auto index = cut(rest, '!');
		read_base(m, rest);
		read_index(m, index);
		return m;
	}
	if (!starts("JT:")) {
		refuse("unknown prefix (expected FK:, FKT:, JT: or JV:)");
	}
	m.kind = Mapping::Kind::JT;
	std::string_view rest = text.substr(3);
	// The order of the cuts is fixed: flags run to the end, then the value, then the index list.
	auto flags = cut(rest, '@');
	// For JT:t:a:b!i,j#v@q- the cuts yield flags "q-", value "v" and index "i,j", leaving "t:a:b"
	// as the base. Parts in another order fail: in "t:a:b#v!i" the value becomes "v!i", and its
	// '!' is refused.
	auto value = cut(rest, '#');
	auto index = cut(rest, '!');
	read_base(m, rest);
	read_index(m, index);
	if (value) {
		check_name(*value, "value column", kBridgeForbidden);
		m.value_column = *value;
	}
	if (flags) {
		auto flag_ok = [](char c) { return c == 'q' || c == '-'; };
		// The size test comes first so that the two character reads stay in bounds.
		if (flags->size() != 2 || !flag_ok((*flags)[0]) || !flag_ok((*flags)[1])) {
			refuse("flags must be two of 'q' or '-', found \"" + *flags + "\"");
		}
		m.source_qualified = (*flags)[0] == 'q';
		m.target_qualified = (*flags)[1] == 'q';
	}
	return m;
}

// Rethrows the bare reason with a prefix saying that the record, not a text, was at fault.
std::string format_mapping(const Mapping &mapping) {
	try {
		return write_mapping(mapping);
	} catch (const EngineError &e) {
		throw EngineError(std::string("vesk: no mapping string reads as this record: ") + e.what());
	}
}

} // namespace vesk::catalog
