// kelvo_duckdb.query_define: a define on a query without filters writes its consequences at once,
// all of them as one unit of writes, after the rule-conflict guard has passed every one.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/immediate.hpp"
#include "kelvo/modelling/define/load_run.hpp"
#include "kelvo/modelling/define/loaders.hpp"

namespace kelvo {

constexpr const char *kQueryDefine = "kelvo_duckdb.query_define";

namespace {

void dispatch(nb::handle query, nb::handle cons) {
	RelationshipCall *rel_call = relationship_call(cons);
	if (member_call(cons) || (rel_call && !member_links_concepts(rel_call->rel))) {
		apply_property_or_primitive_relationship(query, cons);
	} else if (entity_creation_fields(cons)) {
		apply_entity_creation(query, cons);
	} else if (rel_call) {
		apply_relationship_call(query, cons);
	} else {
		py_print("WARNING: run_raw_define() got an unrecognized consequence type " +
		             repr_text(nb::str(value_type_name(cons).c_str())) +
		             "; skipping it (no insert/update applied for this consequence).",
		         Stream::Out, true);
	}
}

nb::object run_raw_define(nb::handle query, nb::args given) {
	nb::object model = query_model(query);
	nb::list consequences = with_nested_creations(given);
	// Inside the caller's open transaction an interrupted statement would abort it: Ctrl-C stops the
	// define at a statement's end, its checks and declarations included.
	std::optional<HeldInterrupts> held;
	if (in_transaction(model_con(model))) {
		held.emplace(HeldInterrupts::Stop::between_statements);
	}
	for (nb::handle cons : consequences) {
		check_no_conflicting_rule(model, cons);
	}
	check_and_declare(model, consequences);
	run_atomic(model, [&] {
		for (nb::handle cons : consequences) {
			dispatch(query, cons);
		}
	});
	mark_rules_dirty(model);
	if (held) {
		held->release();
	}
	return model;
}

} // namespace

void bind_query_define(nb::module_ &) {
	nb::module_ m = submodule(kQueryDefine);
	m.def("run_raw_define", &run_raw_define, "query"_a, "consequences"_a);
	// A query's define without filters writes at once: the query's entry to it, which calls the
	// module's function as the module holds it then.
	nb::setattr(nb::type<Query>(), "_run_raw_define",
	            nb::cpp_function(
	                [](nb::handle self, nb::args consequences) {
		                return module_attr(kQueryDefine, "run_raw_define")(self, *consequences);
	                },
	                nb::is_method(), nb::name("_run_raw_define"), "consequences"_a));
}

} // namespace kelvo
