// Names and kinds a declaration is refused for before it issues anything: what the readings, the
// engine's lists and mapping strings or SQL text cannot carry, and member names that would
// replace a concept's own attributes.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/types/types.hpp"

#include <string>
#include <string_view>

namespace kelvo {

namespace {

std::string quoted(std::string_view text) {
	return repr_text(nb::str(text.data(), text.size()));
}

// "<subject> holds ',', which <why>", the subject naming the construct and the name. The subject
// is written only for a refusal: most names pass.
template <class Subject>
void refuse_chars(const Subject &subject, std::string_view name, std::string_view chars, const char *why) {
	for (char c : chars) {
		if (name.find(c) != std::string_view::npos) {
			std::string shown = c == '\0' ? std::string("a NUL character") : "'" + std::string(1, c) + "'";
			raise_error(PyExc_ValueError, subject() + " holds " + shown + ", which " + why);
		}
	}
}

constexpr std::string_view kNul("\0", 1);
constexpr const char *kNoSqlText = "no SQL text can carry";
constexpr const char *kLists = "the engine's key and parent lists use as their separator";
constexpr const char *kReadings = "a reading uses to mark a concept or a type";
constexpr const char *kMappings = "the engine's mapping strings use as their separator";

template <class Subject>
void check_name_text(const Subject &subject, std::string_view name) {
	if (name.empty()) {
		raise_error(PyExc_ValueError, subject() + " is empty");
	}
	refuse_chars(subject, name, kNul, kNoSqlText);
}

// What every concept answers by name (its methods and fields); a member of the same name would
// shadow it on that concept. `name` is a member name by design: a concept's `name` reads the
// member first.
bool is_concept_attribute(const std::string &name) {
	static PyObject *names = [] {
		nb::set out;
		for (nb::handle n : nb::module_::import_("builtins").attr("dir")(nb::type<Concept>())) {
			std::string text = nb::cast<std::string>(n);
			if (text[0] != '_' && text != "name") {
				out.add(n);
			}
		}
		return nb::frozenset(out).release().ptr();
	}();
	return PySet_Contains(names, nb::str(name.data(), name.size()).ptr()) == 1;
}

} // namespace

void check_member_name(nb::handle name, const std::optional<std::string> &concept_name) {
	if (!nb::isinstance<nb::str>(name)) {
		return;
	}
	std::string text = nb::cast<std::string>(name);
	auto where = [&] {
		return concept_name && !concept_name->empty() ? " on " + quoted(*concept_name) : std::string();
	};
	check_name_text([&] { return "member name " + quoted(text) + where(); }, text);
	if (text[0] == '_') {
		raise_error(PyExc_ValueError, "member name " + quoted(text) + where() +
		                                  " begins with '_', which marks a concept's own attributes: attribute "
		                                  "access would never reach the member. Use a name without the leading '_', "
		                                  "with column_name=" +
		                                  quoted(text) + " to keep the real column name.");
	}
	if (is_concept_attribute(text)) {
		raise_error(PyExc_ValueError, "member name " + quoted(text) + where() + " is taken by Concept." + text +
		                                  ", which every concept has -- the member would replace it on the concept. "
		                                  "Use a different member name, e.g. " +
		                                  text + "_, with column_name=" + quoted(text) +
		                                  " to keep the real column name.");
	}
}

void check_concept_declaration(const std::string &name, const std::optional<std::string> &table_name,
                               nb::handle identify_by) {
	auto subject = [&] { return "concept name " + quoted(name); };
	check_name_text(subject, name);
	refuse_chars(subject, name, ",", kLists);
	refuse_chars(subject, name, "{}", kReadings);
	if (table_name) {
		check_name_text([&] { return "table name " + quoted(*table_name) + " of concept " + quoted(name); },
		                *table_name);
	}
	if (!truthy(identify_by)) {
		return;
	}
	nb::object items = identify_by.attr("items")();
	for (nb::handle item : items) {
		nb::handle key = item[0], kind = item[1];
		if (!nb::isinstance<nb::str>(key)) {
			raise_error(PyExc_TypeError,
			            "identify_by key of concept " + quoted(name) + " must be a str, got " +
			                text_of(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(key.ptr()))).attr("__name__")) +
			                " " + repr_text(key));
		}
		std::string k = nb::cast<std::string>(key);
		auto key_subject = [&] { return "identify_by key " + quoted(k) + " of concept " + quoted(name); };
		check_name_text(key_subject, k);
		refuse_chars(key_subject, k, ",", kLists);
		refuse_chars(key_subject, k, ":", kMappings);
		refuse_chars(key_subject, k, "{}", kReadings);
		check_property_name_not_reserved(key, name);
		check_member_name(key, name);
		if (as_concept(kind)) {
			continue;
		}
		auto kind_of = [&] { return "identify_by value of key " + quoted(k) + " on concept " + quoted(name); };
		if (PyUnicode_Check(kind.ptr())) {
			raise_error(PyExc_TypeError, kind_of() + " is the text " + repr_text(kind) +
			                                 ": pass the Type itself (Integer, String, Number.size(10, 2), ...) "
			                                 "or a Concept");
		}
		if (PyType_Check(kind.ptr())) {
			raise_error(PyExc_TypeError, kind_of() + " is the Python type " + text_of(kind.attr("__qualname__")) +
			                                 ": pass one of the library's Types (Integer, String, ...) or a Concept");
		}
		// The identity member reads its type back from the type's name, so a name it cannot read
		// back is refused here, before the table is made, as the member would refuse it after.
		nb::object type_name, sql_type;
		if (Type *t = as_type(kind)) {
			type_name = t->name.get();
			sql_type = t->sql_type.get();
		} else if (nb::hasattr(kind, "name")) {
			type_name = kind.attr("name"); // a stand-in type
			sql_type = attr_or(kind, "sql_type", nb::none());
		} else {
			raise_error(PyExc_TypeError, kind_of() + " must be a Type or a Concept, got " + repr_text(kind));
		}
		if (!sql_type.is_none()) {
			validate_sql_type_name(sql_type, table_name.value_or(name) + "." + k);
		}
		resolve_sql_type(type_name);
	}
}

} // namespace kelvo
