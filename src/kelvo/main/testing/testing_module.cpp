// kelvo_duckdb._testing: hooks through which the test suite exercises the runtime helpers.
// Not part of the public surface.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/frames.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/reentrant_lock.hpp"
#include "kelvo/common/core/subclass.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/main/testing/binders.hpp"
#include "vesk/graph/algorithms.hpp"

#include <string>

namespace kelvo {

namespace {

// A minimal tree node: what the expression nodes will be made of.
struct Chain {
	nb::object left;
	nb::object right;

	Chain(nb::object l, nb::object r) : left(std::move(l)), right(std::move(r)) {
	}
	// Hands both children to release_deferred instead of leaving them to the member destructors,
	// which would nest one destructor call inside another for each level of a deep chain.
	~Chain() {
		release_deferred(std::move(left));
		release_deferred(std::move(right));
	}
	// Visits each Python reference the node owns, for the garbage collector slots set where the
	// class is bound. An object field added to Chain has to be visited here too, or cycles through
	// it stay hidden from the collector.
	template <class F>
	void for_each_ref(F &&f) {
		f(left);
		f(right);
	}
};

// Declared ahead because the two formatting functions call each other.
std::string chain_text_of(nb::handle value);

// Builds the text from the leaves up, with parentheses around each node: Chain(1, Chain(2, 3))
// gives "(1 & (2 & 3))". The guard is taken once per nested node, so it follows the depth of the
// recursion.
std::string chain_text(const Chain &c) {
	RecursionGuard guard(" while formatting a chain");
	return "(" + chain_text_of(c.left) + " & " + chain_text_of(c.right) + ")";
}

// Nested chains are formatted directly in C++, while any other value goes through Python's repr,
// so the string a shows up with its quotes.
std::string chain_text_of(nb::handle value) {
	if (nb::isinstance<Chain>(value)) {
		return chain_text(nb::cast<const Chain &>(value));
	}
	return nb::cast<std::string>(nb::repr(value));
}

// Counts the nodes on the longest path down. Leaves add nothing: Chain(1, 2) has depth 1 and
// Chain(Chain(1, 2), 3) has depth 2.
int chain_depth(const Chain &c) {
	RecursionGuard guard(" while measuring a chain");
	int depth = 0;
	for (const nb::object *side : {&c.left, &c.right}) {
		// A side can hold a null pointer rather than None, so the pointer is tested before the
		// type is asked for.
		if (side->ptr() && nb::isinstance<Chain>(*side)) {
			depth = std::max(depth, chain_depth(nb::cast<const Chain &>(*side)));
		}
	}
	return depth + 1;
}

// Returns the new classes keyed by the name of their base. Each namespace is filled before
// make_subclass is called with it, and each method name is given twice: as the namespace key and
// as the function's own name.
nb::dict builtin_subclasses() {
	nb::dict out;
	nb::module_ collections = nb::module_::import_("collections");

	nb::dict str_ns;
	str_ns["kind"] = "text";
	str_ns["shout"] = subclass_method("shout", [](nb::handle self) { return text_of(self) + "!"; });
	out["str"] = make_subclass("KStr", nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)), str_ns,
	                           "kelvo_duckdb._testing");

	nb::dict dict_ns;
	// Iterating a dict yields its keys, so the builtin sorted returns a list of keys and leaves
	// the dict unchanged.
	dict_ns["sorted_keys"] = subclass_method(
	    "sorted_keys", [](nb::handle self) { return nb::module_::import_("builtins").attr("sorted")(self); });
	out["dict"] = make_subclass("KDict", nb::handle(reinterpret_cast<PyObject *>(&PyDict_Type)), dict_ns,
	                            "kelvo_duckdb._testing");

	nb::dict list_ns;
	list_ns["total"] =
	    subclass_method("total", [](nb::handle self) { return nb::module_::import_("builtins").attr("sum")(self); });
	out["list"] = make_subclass("KList", nb::handle(reinterpret_cast<PyObject *>(&PyList_Type)), list_ns,
	                            "kelvo_duckdb._testing");

	// These two bases are Python-level attributes of the collections module, so they are fetched
	// by name instead of through a C type object.
	for (const char *base : {"UserDict", "OrderedDict"}) {
		nb::dict ns;
		// On an empty mapping the builtin next raises StopIteration, which passes on to the
		// caller.
		ns["first_key"] = subclass_method(
		    "first_key", [](nb::handle self) { return nb::module_::import_("builtins").attr("next")(nb::iter(self)); });
		std::string name = std::string("K") + base;
		out[base] = make_subclass(name.c_str(), collections.attr(base), ns, "kelvo_duckdb._testing");
	}
	return out;
}

// The engine's table of graph algorithms as plain values, which the suite holds every reader
// against: one dict per entry, in the table's order.
nb::list graph_algorithms() {
	// Both name tables are indexed by the integer value of the engine's enumerators. Their order
	// has to follow the enumerations, and a new enumerator needs a name here, or the lookup reads
	// past the end.
	static constexpr const char *kColumns[] = {"node", "integer", "float", "boolean"};
	static constexpr const char *kKinds[] = {"real", "integer", "flag", "set"};
	nb::list out;
	for (const vesk::graph::Algorithm &a : vesk::graph::algorithms()) {
		nb::list columns, parameters;
		for (const vesk::graph::ResultColumn &c : a.columns) {
			columns.append(nb::make_tuple(c.name, kColumns[static_cast<int>(c.column)]));
		}
		for (const vesk::graph::Parameter &p : a.parameters) {
			parameters.append(nb::make_tuple(p.name, kKinds[static_cast<int>(p.kind)], p.fallback));
		}
		nb::dict entry;
		entry["name"] = a.name;
		// A missing summary is a null pointer, which must become None because a Python string
		// cannot be built from it. Both branches are cast to nb::object to give the conditional
		// one type.
		entry["summary"] = a.summary ? nb::object(nb::str(a.summary)) : nb::object(nb::none());
		entry["columns"] = columns;
		entry["parameters"] = parameters;
		// Function pointers mean nothing to Python, so only their presence is reported.
		entry["kernel"] = a.kernel != nullptr;
		entry["count"] = a.count != nullptr;
		entry["linear"] = a.linear;
		entry["one_source_linear"] = a.one_source_linear;
		entry["open_keywords"] = a.open_keywords;
		out.append(entry);
	}
	return out;
}

} // namespace

void bind_testing_module(nb::module_ &) {
	nb::module_ t = submodule("kelvo_duckdb._testing");

	t.def("raise_key_error", [](nb::handle key) { raise_key_error(key); }, "key"_a.none());
	// Returns None when the callable succeeds; a Python exception from it is handed to raise_from
	// as the cause of a ValueError.
	t.def("raise_chained", [](nb::callable fn) {
		try {
			fn();
		} catch (nb::python_error &e) {
			raise_from(e, PyExc_ValueError, "wrapped");
		}
	});
	// Returns "nothing" when the callable succeeds, or the exception's class name and text when
	// the handler runs, such as "KeyError: ...".
	t.def("guarded", [](nb::callable fn) {
		std::string caught = "nothing";
		guard_ordinary([&] { fn(); },
		               [&](nb::python_error &e) {
			               caught = nb::cast<std::string>(nb::handle(e.type()).attr("__name__")) + ": " + error_text(e);
		               });
		return caught;
	});
	t.def(
	    "emit",
	    [](const std::string &text, const std::string &stream, bool flush) {
		    // Any stream name other than "err" selects standard output.
		    py_print(text, stream == "err" ? Stream::Err : Stream::Out, flush);
	    },
	    "text"_a, "stream"_a = "out", "flush"_a = false);
	t.def("warn", [](const std::string &text) { py_warn(text); });
	t.def("caller_module", [] { return frame_module_name(0); });
	t.def("builtin_subclasses", &builtin_subclasses);
	// The call-time lookup itself, which replacement points rely on.
	t.def("call_through", [](const std::string &module, const std::string &name) {
		return call_module_function(module.c_str(), name.c_str());
	});

	// The reflected operator puts the other operand on the left, so 1 & chain keeps its written
	// order. Equality returns a module name instead of a truth value, which shows which frame the
	// lookup finds from inside an operator. The hash is the object's address, so two nodes with
	// equal sides still hash apart.
	nb::class_<Chain>(t, "Chain", nb::dynamic_attr(), nb::is_weak_referenceable(), nb::type_slots(gc_slots<Chain>()))
	    .def(nb::init<nb::object, nb::object>(), "left"_a.none(), "right"_a.none())
	    .def_rw("left", &Chain::left)
	    .def_rw("right", &Chain::right)
	    .def(
	        "__and__", [](nb::handle self, nb::object other) { return Chain(nb::borrow(self), other); },
	        "other"_a.none())
	    .def(
	        "__rand__", [](nb::handle self, nb::object other) { return Chain(other, nb::borrow(self)); },
	        "other"_a.none())
	    .def("__eq__", [](nb::handle, nb::handle) { return frame_module_name(0); })
	    .def("__hash__", [](nb::handle self) { return reinterpret_cast<intptr_t>(self.ptr()); })
	    .def("__repr__", [](const Chain &c) { return chain_text(c); })
	    .def("depth", &chain_depth);

	t.def("graph_algorithms", &graph_algorithms);

	// The lock class is only looked up here, so it must have been bound already.
	t.attr("ReentrantLock") = nb::type<ReentrantLock>();

	// Gives call_through a function to find by module and name: it returns "original" until a test
	// assigns something else to target.
	nb::module_ nested = submodule("kelvo_duckdb._testing.nested");
	nested.def("target", [] { return "original"; });
}

} // namespace kelvo
