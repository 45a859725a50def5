// kelvo_duckdb.compiler.utils: small tree functions shared by the compiler and the declaration
// code; pure, so callable from any thread.

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/binders.hpp"
#include "kelvo/compile/compiler/ordered_var_set.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/language/paths/compiler_hooks.hpp"
#include "kelvo/language/schema/key_column.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.compiler.utils";

// A collector of the caller's own: anything with `add`.
struct CallingSink final : VariableSink {
	// The handle holds no reference, so the sink must not outlive the argument it was built from;
	// extract_into keeps it on the stack for one call.
	nb::handle collector;
	explicit CallingSink(nb::handle c) : collector(c) {
	}
	void add(nb::handle variable) override {
		collector.attr("add")(variable);
	}
};

// An OrderedVarSet is filled directly in C++. Any other collector goes through CallingSink, which
// calls its Python add method for each variable, so an error raised there ends the extraction.
void extract_into(nb::handle expr, nb::handle vars_set) {
	if (OrderedVarSet *own = as_ordered_var_set(vars_set)) {
		extract_variables(expr, *own);
		return;
	}
	CallingSink sink(vars_set);
	extract_variables(expr, sink);
}

} // namespace

void bind_compiler_utils(nb::module_ &) {
	// The path code gets the same entry point that Python sees as extract_variables, so both
	// accept either kind of collector.
	CompilerHooks hooks;
	hooks.extract_variables = &extract_into;
	install_hooks(hooks);

	nb::module_ m = submodule(kModule);
	m.def("get_pk_column", &get_pk_column, "var"_a.none());
	m.def("get_alias", &get_alias, "var"_a.none());
	m.def("is_aggregate_or_window_shaped", &is_aggregate_or_window_shaped, "node"_a.none());
	m.def("bind_definition", &bind_definition, "expr"_a.none(), "concept_ref"_a.none());
	m.def("extract_variables", &extract_into, "expr"_a.none(), "vars_set"_a.none());
	nb::module_ aggregates = nb::module_::import_("kelvo_duckdb.std.aggregates");
	// Being a tuple, this can be passed straight to isinstance. The attributes are read at bind
	// time, so a class that is not yet registered makes the import fail here.
	m.attr("_AGGREGATE_OR_WINDOW_CLASSES") = nb::make_tuple(
	    nb::module_::import_("kelvo_duckdb.aggregate_expression").attr("AggregateExpression"),
	    aggregates.attr("RankExpression"), aggregates.attr("TopExpression"), aggregates.attr("CumsumExpression"),
	    aggregates.attr("CumulativeExpression"), aggregates.attr("WindowAggExpression"),
	    aggregates.attr("LagLeadExpression"), aggregates.attr("ValueWindowExpression"));
	nb::module_ package = submodule("kelvo_duckdb.compiler");
	// The package offers the very same function objects, not second bindings of them.
	for (const char *name : {"get_pk_column", "get_alias"}) {
		package.attr(name) = m.attr(name);
	}
}

} // namespace kelvo
