// Readings: the placeholder grammar every member declaration reads its reading with. Bound into
// kelvo_duckdb.property, where the property declarations use them.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/module_attr.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.property";
constexpr const char *kPlaceholder = R"(\{(Concept|Primitive):([a-zA-Z0-9_.,()]+)(?::([a-zA-Z0-9_]+))?\})";
// Not the placeholder grammar: it removes any brace pair of letters, digits, "_" and ":", but
// leaves a parameterised type name to be broken into words.
constexpr const char *kNameStrip = R"(\{[a-zA-Z0-9_:]+\})";

nb::list parse_fstring_placeholders(nb::handle fstring) {
	nb::list out;
	nb::object pattern = module_attr(kModule, "_PLACEHOLDER_RE");
	for (nb::handle m : pattern.attr("finditer")(fstring)) {
		nb::dict p;
		p["type"] = m.attr("group")(1);
		p["name"] = m.attr("group")(2);
		p["role"] = m.attr("group")(3);
		out.append(p);
	}
	return out;
}

nb::tuple parse_fstring(nb::handle fstring) {
	nb::list bare_concepts, concept_roles, bare_types, type_roles;
	for (nb::handle p : parse_fstring_placeholders(fstring)) {
		bool is_concept = nb::cast<std::string>(p["type"]) == "Concept";
		nb::object role = p["role"];
		if (role.is_none()) {
			(is_concept ? bare_concepts : bare_types).append(p["name"]);
		} else {
			(is_concept ? concept_roles : type_roles).append(nb::make_tuple(p["name"], role));
		}
	}
	return nb::make_tuple(bare_concepts, concept_roles, bare_types, type_roles);
}

nb::object infer_name(nb::handle fstring) {
	nb::module_ re = nb::module_::import_("re");
	nb::object text = re.attr("sub")(kNameStrip, " ", fstring);
	text = re.attr("sub")("[^a-zA-Z0-9_]", " ", text);
	return nb::str("_").attr("join")(text.attr("split")()).attr("lower")();
}

} // namespace

void bind_readings(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("_PLACEHOLDER_RE") = nb::module_::import_("re").attr("compile")(kPlaceholder);
	m.def("parse_fstring_placeholders", &parse_fstring_placeholders, "fstring"_a);
	m.def("parse_fstring", &parse_fstring, "fstring"_a);
	m.def("infer_name", &infer_name, "fstring"_a);
}

} // namespace kelvo
