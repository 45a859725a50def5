// kelvo_duckdb.loader: load_facts, one load of plain facts as one transaction under the
// connection's statement lock. Entity rows of the first pass are written between the passes;
// links and member facts in the second.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/define/loaders.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/load/loader_helpers.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/schema/kind.hpp"
#include "kelvo/state/model_state.hpp"

namespace kelvo {

namespace {

// Writes a list of plain facts in two passes inside one transaction. The first pass hands entity
// creations and property definitions to their loaders together with two shared dicts, one from
// concept to driving frame and one from concept to collected rows. The batched insert then turns
// these into entity rows, so that the second pass, which writes relationship facts and property
// reference calls, runs against tables that already hold them. A database error in the second pass
// is given a message naming the fact, which is raised once the rollback is done.
constexpr const char *kModule = "kelvo_duckdb.loader";

// Sets the entry for this name in the concept reference's `_traversed_targets` to None, and
// `active_target` too when the instance dict already has that key. A reference without these
// attributes passes through unchanged.
void reset_traversal_cache(nb::handle prop_ref) {
	nb::object concept_ref = attr_or(prop_ref, "concept_ref", nb::none());
	nb::object name = attr_or(prop_ref, "_name", nb::none());
	if (!concept_ref.is_none() && !name.is_none()) {
		nb::object traversed = attr_opt(concept_ref, "_traversed_targets");
		if (traversed.is_valid()) {
			traversed[name] = nb::none();
		}
	}
	nb::object d = generic_attr_opt(prop_ref, "__dict__");
	if (d.is_valid() && nb::isinstance<nb::dict>(d) && nb::borrow<nb::dict>(d).contains("active_target")) {
		d["active_target"] = nb::none();
	}
}

bool is_relationship_fact(nb::handle fact) {
	return fact_class_named(fact, "RelationshipFact") || fact_class_named(fact, "RelationshipCall");
}

// "Person.age, fact 1 of the define, with 'old'": what a member or relationship fact writes.
std::string second_pass_place(nb::handle fact, size_t at) {
	std::string where = ", fact " + std::to_string(at) + " of the define";
	if (fact_class_named(fact, "RelationshipCall")) {
		return "the relationship " + repr_text(fact.attr("rel").attr("name")) + where;
	}
	if (fact_class_named(fact, "RelationshipFact")) {
		return "the relationship " + repr_text(fact.attr("relationship_name")) + where;
	}
	nb::object prop_ref = fact.attr("prop_ref");
	std::string head = concept_name_of(get_concept_class(prop_ref.attr("concept_ref"))) + "." +
	                   text_of(attr_or(prop_ref, "_name", nb::none())) + where;
	nb::object value = fact.attr("target");
	// Expressions, tuples and series are left out of the message, and only a plain value is shown
	// with its repr.
	bool plain = !nb::isinstance<BaseExpression>(value) && !nb::isinstance<nb::tuple>(value) && !is_series(value);
	return plain ? head + ", with " + repr_text(value) : head;
}

void run_passes(nb::handle model, nb::handle facts) {
	nb::dict concept_df, concept_literal_rows;
	LoadRun *run = LoadRun::current();
	size_t position = 0;
	for (nb::handle fact : facts) {
		if (run) {
			// The count includes facts this pass has no branch for, so it matches `at` in the
			// second pass: the third fact is 2 in both.
			run->set_fact(position++);
		}
		if (entity_creation_fields(fact)) {
			load_entity_creation(model, fact, concept_df, concept_literal_rows);
		} else if (schema_kind_of(fact) == SchemaKind::PropertyDefinition) {
			load_property_definition(model, fact, concept_df, concept_literal_rows);
		} else if (fact_class_named(fact, "PropertyFact")) {
			nb::object concept_obj = fact.attr("entity_creation").attr("_concept");
			nb::object w = wrapper_of(fact.attr("value"));
			if (w.is_valid()) {
				// Only the frame behind the value is recorded here; a later fact on the same
				// concept replaces it.
				concept_df[concept_obj] = w;
			}
		}
	}
	execute_concept_insertions(model, concept_df, concept_literal_rows);
	position = 0;
	for (nb::handle fact : facts) {
		size_t at = position++;
		try {
			if (is_relationship_fact(fact)) {
				load_relationship_fact(model, fact, concept_df, concept_literal_rows);
			} else if (kind_of(fact) == ExprKind::PropertyReferenceCall) {
				load_property_reference_call(model, fact, concept_df, concept_literal_rows);
				reset_traversal_cache(fact.attr("prop_ref"));
			}
		} catch (nb::python_error &e) {
			if (run && e.matches(module_attr("duckdb", "Error").ptr())) {
				std::string message =
				    second_pass_place(fact, at) + " could not be written (" + error_text(e) + "); nothing was loaded";
				// The lambda owns copies of the error and the message, because it runs after the
				// rollback, when this function's locals are gone.
				run->set_diagnosis([original = e, message] { raise_named(original, message); });
			}
			throw;
		}
	}
}

} // namespace

nb::object load_facts(nb::handle model, nb::handle rules) {
	// The rules are walked three times, once to declare and twice to load, so an iterator that can
	// be read only once must be turned into a list first.
	nb::list facts(rules);
	// Declarations run in autocommit: one that fails must not abort the load's transaction.
	declare_creation_fields(model, facts);
	run_atomic(model, [&] { run_passes(model, facts); });
	// Reached only when the transaction went through, since run_atomic passes exceptions on.
	model.attr("datalog_dirty") = true;
	return nb::none();
}

void bind_loader(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("load_facts", &load_facts, "model"_a, "rules"_a);
	m.def("_reset_traversal_cache", &reset_traversal_cache, "prop_ref"_a);
	m.def("get_concept_class", &get_concept_class, "ref_or_concept"_a.none());
}

} // namespace kelvo
