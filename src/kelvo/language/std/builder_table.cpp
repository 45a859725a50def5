/*
 * Turns tables of builder rows into ordinary Python functions. bind_builder_rows writes one def
 * per row, runs them all in a single exec, then attaches docs and defaults and puts the functions
 * into the module. Each def only hands its row's index and its arguments to build, which finds the
 * row in a process-wide list and follows its rule: make a SQL call node, compute a value at once,
 * or go through other functions of the module. The index is the only link between a function and
 * its row, so entries of that list must not be moved or removed.
 */
#include "kelvo/language/std/builder_table.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/std/zoned_text.hpp"

#include <nanobind/eval.h>

#include <string>
#include <vector>

namespace kelvo {

namespace {

// The row is pointed to, not copied, so tables passed in must live as long as the process. The
// module name lets a rule find sibling functions when it is called.
struct BoundRow {
	const BuilderRow *row;
	std::string module;
};

// Rows stay for the life of the process: the functions made from them hold their index.
std::vector<BoundRow> &bound_rows() {
	static std::vector<BoundRow> rows;
	return rows;
}

struct Param {
	std::string name;
	std::string_view dflt; // empty: required
};

// "blob_expr encoding=utf8" gives blob_expr with no default and encoding with the default token
// utf8. Words must be separated by exactly one blank, since a second one would yield a parameter
// with an empty name. Empty text gives no parameters.
std::vector<Param> parse_params(std::string_view text) {
	std::vector<Param> out;
	while (!text.empty()) {
		size_t end = text.find(' ');
		std::string_view word = text.substr(0, end);
		text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
		size_t eq = word.find('=');
		out.push_back({std::string(word.substr(0, eq)), eq == std::string_view::npos ? "" : word.substr(eq + 1)});
	}
	return out;
}

// Defaults are tokens, not Python literals. A token without a branch here throws while the module
// is being bound, so a new one must be added here first.
nb::object default_value(std::string_view d) {
	if (d == "none") {
		return nb::none();
	}
	if (d == "0") {
		return nb::int_(0);
	}
	if (d == "1") {
		return nb::int_(1);
	}
	if (d == "blank") {
		return nb::str(" ");
	}
	if (d == "tol") {
		return nb::float_(1e-09);
	}
	if (d == "utf8") {
		return nb::str("utf-8");
	}
	if (d == "utc") {
		return nb::str("UTC");
	}
	throw std::logic_error("unknown builder default " + std::string(d));
}

// The length is passed because a string_view need not end in a null byte.
nb::object call_node(std::string_view sql, nb::list args) {
	return make_node(new FunctionCallExpression(nb::str(sql.data(), sql.size()), std::move(args)));
}

// Looked up on every call, so a function replaced in the Python module is the one used.
nb::object module_attr(const std::string &module, const char *name) {
	return nb::module_::import_(module.c_str()).attr(name);
}

// Takes over a new reference, and null means that a Python error is already set. A borrowed
// reference passed here would be released once too often.
nb::object steal_or_throw(PyObject *o) {
	if (!o) {
		throw nb::python_error();
	}
	return nb::steal(o);
}

nb::object divide(nb::handle a, nb::handle b) {
	return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// Uses Python's format(): 7 with "04d" gives "0007", while a text value raises because the d code
// needs an integer.
nb::object formatted(nb::handle value, const char *spec) {
	return steal_or_throw(PyObject_Format(value.ptr(), nb::str(spec).ptr()));
}

// The member behind a reference: ours by field, a stand-in's by attribute.
nb::object prop_obj_of(nb::handle expr) {
	if (PropertyReference *ref = as_property_reference(expr)) {
		return ref->prop_obj;
	}
	return attr_or(expr, "prop_obj", nb::none());
}

nb::object value_type_name(nb::handle expr) {
	nb::object prop = prop_obj_of(expr);
	if (prop.is_none()) {
		return nb::none();
	}
	auto name = member_value_type_name(prop);
	return name ? name->name : nb::none();
}

// Only members typed Date or DateTime are cast. Anything else, including a value with no member
// behind it, comes back as the same object.
nb::object date_like_cast(nb::handle expr) {
	nb::object type_name = value_type_name(expr);
	if (text_is(type_name, "Date") || text_is(type_name, "DateTime")) {
		return module_attr("kelvo_duckdb.std.numbers", "cast")(expr, "VARCHAR");
	}
	return nb::borrow(expr);
}

// A member typed "Number.size(10, 2)" gives the tuple (10, 2) of Python ints. Both failures raise
// ValueError, which the IsNumber rule relies on.
nb::object decimal_type_params(nb::handle number_concept) {
	nb::object type_name = value_type_name(number_concept);
	if (type_name.is_none() || !truthy(type_name)) {
		raise_error(PyExc_ValueError, "precision()/scale()/size()/is_number() require a property reference declared "
		                              "via Number.size(precision, scale)");
	}
	static const char *kPattern = "Number\\.size\\((\\d+),\\s*(\\d+)\\)";
	nb::object found = nb::module_::import_("re").attr("match")(kPattern, type_name);
	if (found.is_none()) {
		raise_error(PyExc_ValueError,
		            "Expected a Number.size(precision, scale)-typed property, got type " + repr_text(type_name));
	}
	nb::object as_int = nb::module_::import_("builtins").attr("int");
	return nb::make_tuple(as_int(found.attr("group")(1)), as_int(found.attr("group")(2)));
}

// Rounds up, so that no digit is lost: 10 digits give 33.2 and so 34 bits.
nb::object digits_to_bits(nb::handle digits) {
	nb::object product = steal_or_throw(PyNumber_Multiply(digits.ptr(), nb::float_(3.321928094887362).ptr()));
	return nb::module_::import_("math").attr("ceil")(product);
}

nb::object date_text(nb::handle year, nb::handle month, nb::handle day) {
	return formatted(year, "04d") + nb::str("-") + formatted(month, "02d") + nb::str("-") + formatted(day, "02d");
}

nb::object build(size_t id, nb::handle payload) {
	const BoundRow &bound = bound_rows().at(id);
	const BuilderRow &row = *bound.row;
	std::string_view sql = row.sql.empty() ? row.name : row.sql;
	// Only functions declared with **kwargs send a dict; the others send a tuple in parameter
	// order.
	if (PyDict_Check(payload.ptr())) {
		nb::dict kwargs = nb::borrow<nb::dict>(payload);
		if (row.rule == BuildRule::UnionValue && kwargs.size() != 1) {
			raise_error(PyExc_ValueError, "union_value() takes exactly one keyword argument (member=value), got " +
			                                  std::to_string(kwargs.size()));
		}
		nb::list args;
		// Names and values alternate in call order: f(a=1, b=2) passes "a", 1, "b", 2.
		for (auto [key, value] : kwargs) {
			args.append(key);
			args.append(value);
		}
		return call_node(sql, std::move(args));
	}
	nb::tuple a = nb::borrow<nb::tuple>(payload);
	switch (row.rule) {
	case BuildRule::Plain:
	case BuildRule::UnionValue:
		return call_node(sql, nb::list(a));
	case BuildRule::DropTrailingNone: {
		nb::list args(a);
		// age(t) arrives as (t, None) and becomes a call with t alone. An explicit None counts as
		// left out, and only the last position is looked at.
		if (a.size() > 0 && a[a.size() - 1].is_none()) {
			args.attr("pop")();
		}
		return call_node(sql, std::move(args));
	}
	case BuildRule::DateLikeCast: {
		nb::list args;
		args.append(date_like_cast(a[0]));
		for (size_t i = 1; i < a.size(); ++i) {
			args.append(a[i]);
		}
		return call_node(sql, std::move(args));
	}
	case BuildRule::DateLikeCastValue:
		return date_like_cast(a[0]);
	case BuildRule::Acot: {
		// Python operators do the arithmetic, so this works for plain numbers and for expressions
		// that overload them.
		nb::object half_pi = divide(module_attr(bound.module, "pi")(), nb::int_(2));
		return steal_or_throw(PyNumber_Subtract(half_pi.ptr(), module_attr(bound.module, "atan")(a[0]).ptr()));
	}
	case BuildRule::Coth:
		return divide(nb::int_(1), module_attr(bound.module, "tanh")(a[0]));
	case BuildRule::Acoth:
		return module_attr(bound.module, "atanh")(divide(nb::int_(1), a[0]));
	case BuildRule::RawSource: {
		if (!text_is(str_of(a[0]).attr("lower")(), "sql")) {
			raise_error(PyExc_ValueError, "raw_source(): vesk only understands lang=\"sql\", got " + repr_text(a[0]));
		}
		nb::list args;
		args.append(a[1]);
		return call_node(sql, std::move(args));
	}
	case BuildRule::DateText:
		return date_text(a[0], a[1], a[2]);
	case BuildRule::DateTimeText: {
		// datetime(2024, 1, 5) gives 2024-01-05T00:00:00Z as zoned text. A tz such as Europe/Paris
		// is appended too, but the result stays plain text.
		nb::object zone = text_is(a[6], "UTC") ? nb::str("Z") : str_of(a[6]);
		nb::object text = date_text(a[0], a[1], a[2]) + nb::str("T") + formatted(a[3], "02d") + nb::str(":") +
		                  formatted(a[4], "02d") + nb::str(":") + formatted(a[5], "02d") + zone;
		return is_zone_designator(zone) ? zoned_text(text) : text;
	}
	case BuildRule::DecimalParams:
		return decimal_type_params(a[0]);
	case BuildRule::Precision:
		return decimal_type_params(a[0])[0];
	case BuildRule::Scale:
		return decimal_type_params(a[0])[1];
	case BuildRule::DigitsToBits:
		return digits_to_bits(a[0]);
	case BuildRule::Size:
		return module_attr(bound.module, "digits_to_bits")(module_attr(bound.module, "precision")(a[0]));
	case BuildRule::IsNumber:
		try {
			decimal_type_params(a[0]);
			return nb::bool_(true);
		} catch (nb::python_error &e) {
			// Only ValueError means "not a number"; other errors reach the caller.
			if (!e.matches(PyExc_ValueError)) {
				throw;
			}
			return nb::bool_(false);
		}
	case BuildRule::Parse: {
		// The second argument supplies the type and the first is the value to parse. The SQL name
		// is fixed here, so the row's own is not used.
		nb::object pair = decimal_type_params(a[1]);
		nb::list args;
		args.append(a[0]);
		args.append(pair[0]);
		args.append(pair[1]);
		return call_node("parse_decimal", std::move(args));
	}
	}
	throw std::logic_error("unhandled builder rule");
}

} // namespace

void bind_builder_rows(nb::module_ &module, std::span<const BuilderRow> rows) {
	module.attr("FunctionCallExpression") = nb::type<FunctionCallExpression>();
	std::string module_name = nb::cast<std::string>(module.attr("__name__"));
	nb::dict scope;
	// Functions defined by exec take their __module__ from this entry.
	scope["__name__"] = module_name;
	scope["__builtins__"] = nb::module_::import_("builtins");
	scope["_build"] = nb::cpp_function([](size_t id, nb::handle payload) { return build(id, payload); });
	std::string code;
	std::vector<nb::object> defaults;
	for (const BuilderRow &row : rows) {
		// Read before the push, so it is the position the row is about to get.
		size_t id = bound_rows().size();
		bound_rows().push_back({&row, module_name});
		std::vector<Param> params = parse_params(row.params);
		std::string name(row.name), header, payload;
		nb::list dflts;
		if (params.size() == 1 && params[0].name == "*args") {
			header = "*args";
			payload = "args";
		} else if (params.size() == 1 && params[0].name == "**kwargs") {
			header = "**kwargs";
			payload = "kwargs";
		} else {
			for (const Param &p : params) {
				// None is only a placeholder that makes the parameter optional; the real default
				// objects are attached after the exec. Python requires optional parameters to come
				// after required ones.
				header += (header.empty() ? "" : ", ") + p.name + (p.dflt.empty() ? "" : "=None");
				payload += p.name + ", ";
				if (!p.dflt.empty()) {
					dflts.append(default_value(p.dflt));
				}
			}
			// The trailing comma makes a single parameter a tuple, as in (val, ), and no
			// parameters give ().
			payload = "(" + payload + ")";
		}
		code += "def " + name + "(" + header + "):\n    return _build(" + std::to_string(id) + ", " + payload + ")\n";
		defaults.push_back(nb::tuple(dflts));
	}
	nb::exec(nb::str(code.c_str(), code.size()), scope);
	for (size_t i = 0; i < rows.size(); ++i) {
		std::string name(rows[i].name);
		nb::object fn = scope[name.c_str()];
		fn.attr("__doc__") = nb::str(rows[i].doc.data(), rows[i].doc.size());
		if (nb::len(defaults[i]) > 0) {
			// Python matches __defaults__ to the last parameters, and there is one value for each
			// placeholder, so they line up.
			fn.attr("__defaults__") = defaults[i];
		}
		module.attr(name.c_str()) = fn;
	}
}

} // namespace kelvo
