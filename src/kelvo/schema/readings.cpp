// Readings, bound into kelvo_duckdb.property, where the property declarations use them. The
// grammar is ASCII only, so scanning the UTF-8 text byte by byte finds what the host's regular
// expression finds in the str.
#include "kelvo/schema/readings.hpp"

#include "kelvo/core/fields.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"

#include <cstdint>
#include <cstdio>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.property";
// The grammar as a pattern, for code that wants to match readings itself.
constexpr const char *kPlaceholder = R"(\{(Concept|Primitive):([a-zA-Z0-9_.,()]+)(?::([a-zA-Z0-9_]+))?\})";

bool is_word(char c) {
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_name_char(char c) {
	return is_word(c) || c == '.' || c == ',' || c == '(' || c == ')';
}

// The placeholder opening at `i` (a "{"), with the position after it; nothing when none does.
// Neither class holds ":" or "}", so the pattern cannot backtrack into another match.
std::optional<Placeholder> placeholder_at(std::string_view text, size_t i, size_t &end) {
	size_t p = i + 1;
	bool is_concept;
	if (text.substr(p, 8) == "Concept:") {
		is_concept = true;
		p += 8;
	} else if (text.substr(p, 10) == "Primitive:") {
		is_concept = false;
		p += 10;
	} else {
		return std::nullopt;
	}
	size_t name_start = p;
	while (p < text.size() && is_name_char(text[p])) {
		++p;
	}
	if (p == name_start || p >= text.size()) {
		return std::nullopt;
	}
	Placeholder out{is_concept, std::string(text.substr(name_start, p - name_start)), std::nullopt};
	if (text[p] == ':') {
		size_t role_start = ++p;
		while (p < text.size() && is_word(text[p])) {
			++p;
		}
		if (p == role_start || p >= text.size() || text[p] != '}') {
			return std::nullopt;
		}
		out.role = std::string(text.substr(role_start, p - role_start));
	} else if (text[p] != '}') {
		return std::nullopt;
	}
	end = p + 1;
	return out;
}

std::string_view utf8_of(nb::handle text, std::string &holder) {
	holder = text_value(text, "fstring");
	return holder;
}

nb::list placeholders_list(nb::handle fstring) {
	std::string holder;
	nb::list out;
	for (const Placeholder &p : parse_placeholders(utf8_of(fstring, holder))) {
		nb::dict d;
		d["type"] = p.is_concept ? "Concept" : "Primitive";
		d["name"] = nb::str(p.name.data(), p.name.size());
		d["role"] = p.role ? nb::object(nb::str(p.role->data(), p.role->size())) : nb::none();
		out.append(d);
	}
	return out;
}

nb::tuple parse_fstring(nb::handle fstring) {
	std::string holder;
	nb::list bare_concepts, concept_roles, bare_types, type_roles;
	for (const Placeholder &p : parse_placeholders(utf8_of(fstring, holder))) {
		nb::str name(p.name.data(), p.name.size());
		if (!p.role) {
			(p.is_concept ? bare_concepts : bare_types).append(name);
		} else {
			(p.is_concept ? concept_roles : type_roles).append(nb::make_tuple(name, nb::str(p.role->c_str())));
		}
	}
	return nb::make_tuple(bare_concepts, concept_roles, bare_types, type_roles);
}

} // namespace

std::vector<Placeholder> parse_placeholders(std::string_view text) {
	std::vector<Placeholder> out;
	size_t i = 0;
	while ((i = text.find('{', i)) != std::string_view::npos) {
		size_t end = 0;
		if (std::optional<Placeholder> p = placeholder_at(text, i, end)) {
			out.push_back(std::move(*p));
			i = end;
		} else {
			++i;
		}
	}
	return out;
}

// Not the placeholder grammar: any brace pair of letters, digits, "_" and ":" goes, while a
// parameterised type name is left to be broken into words.
std::string infer_member_name(std::string_view text) {
	std::string blanked(text);
	for (size_t i = 0; (i = blanked.find('{', i)) != std::string::npos;) {
		size_t p = i + 1;
		while (p < blanked.size() && (is_word(blanked[p]) || blanked[p] == ':')) {
			++p;
		}
		if (p > i + 1 && p < blanked.size() && blanked[p] == '}') {
			blanked.replace(i, p + 1 - i, " ");
			i += 1;
		} else {
			++i;
		}
	}
	std::string out, word;
	auto flush = [&] {
		if (!word.empty()) {
			out += (out.empty() ? "" : "_") + word;
			word.clear();
		}
	};
	for (char c : blanked) {
		if (is_word(c)) {
			word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
		} else {
			flush();
		}
	}
	flush();
	return out;
}

std::string anonymous_member_name(nb::handle model, const char *prefix, const std::optional<std::string> &source,
                                  const std::string &reading) {
	std::uint32_t h = 2166136261u;
	for (unsigned char ch : reading) {
		h = (h ^ ch) * 16777619u;
	}
	char hex[9];
	std::snprintf(hex, sizeof hex, "%08x", h);
	std::string owner = source ? text_of(nb::str(source->c_str()).attr("lower")()) : "unbound";
	std::string base = std::string(prefix) + "_anon_" + owner + "_" + hex;
	nb::object seen = attr_or(model, "_anonymous_property_names", nb::none());
	if (seen.is_none()) {
		seen = nb::dict();
		nb::setattr(model, "_anonymous_property_names", seen);
	}
	nb::dict counts = nb::borrow<nb::dict>(seen);
	nb::str key(base.c_str());
	long n = counts.contains(key) ? nb::cast<long>(counts[key]) + 1 : 1;
	counts[key] = n;
	return n == 1 ? base : base + "_" + std::to_string(n);
}

void bind_readings(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("_PLACEHOLDER_RE") = nb::module_::import_("re").attr("compile")(kPlaceholder);
	m.def("parse_fstring_placeholders", &placeholders_list, "fstring"_a);
	m.def("parse_fstring", &parse_fstring, "fstring"_a);
	m.def(
	    "infer_name",
	    [](nb::handle fstring) {
		    std::string holder;
		    return infer_member_name(utf8_of(fstring, holder));
	    },
	    "fstring"_a);
}

} // namespace kelvo
