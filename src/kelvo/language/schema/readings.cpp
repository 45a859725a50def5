// Readings, bound into kelvo_duckdb.property, where the property declarations use them. Names and
// roles are identifiers as Python has them, in any script: the UTF-8 text is scanned byte by byte
// for the grammar's ASCII marks, and a character past ASCII is a word character when Python takes
// it inside an identifier, as the host's regular expression's \w finds it in the str.
#include "kelvo/language/schema/readings.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"

#include <cstdint>
#include <cstdio>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.property";
// The grammar as a pattern, for code that wants to match readings itself.
constexpr const char *kPlaceholder = R"(\{(Concept|Primitive):([\w.,()]+)(?::(\w+))?\})";

bool is_ascii_word(char c) {
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length in bytes of the UTF-8 sequence a lead byte opens; 0 for a byte no sequence starts with.
size_t sequence_length(unsigned char lead) {
	if (lead < 0x80) {
		return 1;
	}
	if ((lead & 0xE0) == 0xC0) {
		return 2;
	}
	if ((lead & 0xF0) == 0xE0) {
		return 3;
	}
	if ((lead & 0xF8) == 0xF0) {
		return 4;
	}
	return 0;
}

// The bytes of the word character at `p`: an ASCII letter, digit or "_", or a character past ASCII
// that Python takes inside an identifier; 0 for anything else.
size_t word_at(std::string_view text, size_t p) {
	auto lead = static_cast<unsigned char>(text[p]);
	if (lead < 0x80) {
		return is_ascii_word(text[p]) ? 1 : 0;
	}
	size_t n = sequence_length(lead);
	if (n == 0 || p + n > text.size()) {
		return 0;
	}
	std::string probe = "_" + std::string(text.substr(p, n));
	PyObject *str = PyUnicode_DecodeUTF8(probe.data(), static_cast<Py_ssize_t>(probe.size()), nullptr);
	if (!str) {
		PyErr_Clear();
		return 0;
	}
	int identifier = PyUnicode_IsIdentifier(str);
	Py_DECREF(str);
	return identifier == 1 ? n : 0;
}

size_t name_char_at(std::string_view text, size_t p) {
	char c = text[p];
	return (c == '.' || c == ',' || c == '(' || c == ')') ? 1 : word_at(text, p);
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
	while (p < text.size()) {
		size_t n = name_char_at(text, p);
		if (n == 0) {
			break;
		}
		p += n;
	}
	if (p == name_start || p >= text.size()) {
		return std::nullopt;
	}
	Placeholder out{is_concept, std::string(text.substr(name_start, p - name_start)), std::nullopt};
	if (text[p] == ':') {
		size_t role_start = ++p;
		while (p < text.size()) {
			size_t n = word_at(text, p);
			if (n == 0) {
				break;
			}
			p += n;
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

std::optional<std::string> unreadable_concept(std::string_view text) {
	for (size_t i = 0; (i = text.find("{Concept:", i)) != std::string_view::npos; ++i) {
		size_t end = 0;
		if (!placeholder_at(text, i, end)) {
			size_t start = i + 9;
			size_t stop = text.find('}', start);
			return std::string(
			    text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
		}
	}
	return std::nullopt;
}

void refuse_unreadable_concept(std::string_view reading) {
	if (std::optional<std::string> name = unreadable_concept(reading)) {
		raise_error(PyExc_ValueError,
		            "the reading " + text_of(nb::repr(nb::str(std::string(reading).c_str()))) + " names the concept " +
		                text_of(nb::repr(nb::str(name->c_str()))) +
		                ", which a reading cannot name: a concept whose members are declared by readings is named "
		                "with letters, digits and \"_\" (in any script), as a Python identifier is");
	}
}

// Not the placeholder grammar: any brace pair of letters, digits, "_" and ":" goes, while a
// parameterised type name is left to be broken into words.
std::string infer_member_name(std::string_view text) {
	std::string blanked(text);
	for (size_t i = 0; (i = blanked.find('{', i)) != std::string::npos;) {
		size_t p = i + 1;
		while (p < blanked.size()) {
			size_t n = blanked[p] == ':' ? 1 : word_at(blanked, p);
			if (n == 0) {
				break;
			}
			p += n;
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
	bool past_ascii = false;
	for (size_t p = 0; p < blanked.size();) {
		size_t n = word_at(blanked, p);
		if (n == 0) {
			flush();
			++p;
			continue;
		}
		char c = blanked[p];
		past_ascii = past_ascii || n > 1;
		word +=
		    n == 1 && c >= 'A' && c <= 'Z' ? std::string(1, static_cast<char>(c - 'A' + 'a')) : blanked.substr(p, n);
		p += n;
	}
	flush();
	// Letters past ASCII are lower-cased as Python lower-cases them.
	return past_ascii ? text_of(nb::str(out.c_str()).attr("lower")()) : out;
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
	nb::object seen = state_or(model, &Model::anonymous_property_names, "_anonymous_property_names", nb::none());
	if (seen.is_none()) {
		seen = nb::dict();
		state_set(model, &Model::anonymous_property_names, "_anonymous_property_names", seen);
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
