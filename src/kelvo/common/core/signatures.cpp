/*
 * Rebuilds an inspect.Signature from the text and default values nanobind keeps under
 * __nb_signature__. parameters_of splits the text into trimmed parameter strings;
 * compiled_signature then walks them in order, carrying the current kind along, and turns each
 * into an inspect.Parameter, apart from the bare markers / and *.
 */
#include "kelvo/common/core/signatures.hpp"

#include <nanobind/eval.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

namespace {

// The parameter list of "def name(params) -> result", split at its top-level commas.
std::vector<std::string> parameters_of(std::string_view text) {
	std::vector<std::string> out;
	auto open = text.find('(');
	if (open == std::string_view::npos) {
		return out;
	}
	// Commas inside brackets belong to an annotation: "(a: dict[str, int], b: int)" gives "a:
	// dict[str, int]" and "b: int". A closing bracket at depth 0 ends the list.
	int depth = 0;
	std::string current;
	for (size_t i = open + 1; i < text.size(); ++i) {
		char c = text[i];
		if (c == '(' || c == '[' || c == '{') {
			++depth;
		} else if (c == ')' || c == ']' || c == '}') {
			if (depth == 0) {
				break;
			}
			--depth;
		} else if (c == ',' && depth == 0) {
			out.push_back(current);
			current.clear();
			continue;
		}
		current.push_back(c);
	}
	if (current.find_first_not_of(' ') != std::string::npos) {
		out.push_back(current);
	}
	for (auto &p : out) {
		p.erase(0, p.find_first_not_of(' '));
		p.erase(p.find_last_not_of(' ') + 1);
	}
	return out;
}

} // namespace

nb::object compiled_signature(nb::handle function) {
	nb::object declared = nb::steal(PyObject_GetAttrString(function.ptr(), "__nb_signature__"));
	if (!declared.is_valid()) {
		// The failed lookup left a Python exception set, which must not outlive a normal return.
		PyErr_Clear();
		return {};
	}
	if (!PyTuple_Check(declared.ptr()) || nb::len(declared) == 0) {
		return {};
	}
	nb::object first = declared[0];
	std::string text = nb::cast<std::string>(first[0]);
	nb::object defaults = first[2];
	nb::module_ inspect = nb::module_::import_("inspect");
	nb::object parameter = inspect.attr("Parameter");
	nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
	nb::list made;
	for (const std::string &p : parameters_of(text)) {
		if (p == "/") {
			// Everything before it is positional only.
			nb::list before;
			// Parameter objects are immutable, so the list is rebuilt from changed copies.
			for (nb::handle m : made) {
				before.append(m.attr("replace")("kind"_a = parameter.attr("POSITIONAL_ONLY")));
			}
			made = before;
			continue;
		}
		if (p == "*") {
			kind = parameter.attr("KEYWORD_ONLY");
			continue;
		}
		// Cuts at the first colon or equals sign: "x: int = 1" and "x=1" both give "x".
		std::string name = p.substr(0, p.find_first_of(":="));
		name.erase(name.find_last_not_of(' ') + 1);
		nb::object this_kind = kind;
		if (name.rfind("**", 0) == 0) {
			this_kind = parameter.attr("VAR_KEYWORD");
			name = name.substr(2);
		} else if (name.rfind('*', 0) == 0) {
			this_kind = parameter.attr("VAR_POSITIONAL");
			name = name.substr(1);
			// Parameters after *args can be passed by keyword only; this one keeps its own kind
			// through this_kind.
			kind = parameter.attr("KEYWORD_ONLY");
		}
		nb::object dflt = parameter.attr("empty");
		auto eq = p.find('=');
		if (eq != std::string::npos) {
			// A backslash and a number point into the stored defaults: "b: int = \1" takes
			// defaults[1]. Without a backslash, the text after the equals sign is evaluated as
			// Python.
			auto mark = p.find('\\', eq);
			if (mark != std::string::npos && !defaults.is_none()) {
				size_t index = std::stoul(p.substr(mark + 1));
				if (index < nb::len(defaults)) {
					dflt = defaults[index];
				}
			} else {
				std::string shown = p.substr(eq + 1);
				shown.erase(0, shown.find_first_not_of(' '));
				dflt = nb::eval(nb::str(shown.c_str()));
			}
		}
		made.append(parameter(nb::str(name.c_str()), this_kind, "default"_a = dflt));
	}
	return inspect.attr("Signature")(made);
}

} // namespace kelvo
