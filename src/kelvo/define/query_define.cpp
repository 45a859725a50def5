// kelvo_duckdb.query_define: a define on a query without filters writes its consequences at once,
// all of them in one transaction, after the rule-conflict guard has passed every one.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/pyio.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/immediate.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/define/loaders.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/schema/concept.hpp"

namespace kelvo {

namespace {

// A relation without the flag counts as concept-to-concept.
bool concept_to_concept(nb::handle rel) {
	return truthy(attr_or(rel, "is_concept_to_concept", nb::bool_(true)));
}

void dispatch(nb::handle query, nb::handle cons) {
	bool is_prop_call = kind_of(cons) == ExprKind::PropertyReferenceCall;
	bool rel_call = fact_class_named(cons, "RelationshipCall");
	if (is_prop_call || (rel_call && !concept_to_concept(cons.attr("rel")))) {
		apply_property_or_primitive_relationship(query, cons);
	} else if (entity_creation_fields(cons)) {
		apply_entity_creation(query, cons);
	} else if (rel_call) {
		apply_relationship_call(query, cons);
	} else {
		py_print("WARNING: run_raw_define() got an unrecognized consequence type " +
		             repr_text(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(cons.ptr()))).attr("__name__")) +
		             "; skipping it (no insert/update applied for this consequence).",
		         Stream::Out, true);
	}
}

nb::object run_raw_define(nb::handle query, nb::args consequences) {
	nb::object model = query.attr("model");
	for (nb::handle cons : consequences) {
		check_no_conflicting_rule(model, cons);
	}
	// Declarations run in autocommit: one that fails must not abort the define's transaction.
	declare_creation_fields(model, consequences);
	run_atomic(model, [&] {
		for (nb::handle cons : consequences) {
			dispatch(query, cons);
		}
	});
	model.attr("datalog_dirty") = true;
	return model;
}

} // namespace

void bind_query_define(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.query_define");
	m.def("run_raw_define", &run_raw_define, "query"_a, "consequences"_a);
}

} // namespace kelvo
