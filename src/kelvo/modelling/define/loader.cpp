// kelvo_duckdb.loader: load_facts, one load of plain facts as one unit of writes under the
// connection's statement lock. Entity rows of the first pass are written between the passes;
// links and member facts in the second.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/loader_helpers.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/member_reference.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/load_run.hpp"
#include "kelvo/modelling/define/loaders.hpp"

#include <unordered_set>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.loader";

bool is_relationship_fact(nb::handle fact) {
	return relationship_call(fact) || relationship_fact_fields(fact);
}

// Both passes share the two dicts: the first collects into them, the insertion step works from
// them, and the link loaders of the second receive them as well.
void run_passes(nb::handle model, nb::handle facts) {
	nb::dict concept_df, concept_literal_rows;
	LoadRun *run = LoadRun::current();
	size_t position = 0;
	for (nb::handle fact : facts) {
		if (run) {
			// The count covers facts this pass does not handle too, so a fact has the same place
			// in both passes.
			run->set_fact(position++);
		}
		if (entity_creation_fields(fact)) {
			load_entity_creation(model, fact, concept_df, concept_literal_rows);
		} else if (as_property_definition(fact)) {
			load_property_definition(model, fact, concept_df, concept_literal_rows);
		} else if (auto f = property_fact_fields(fact)) {
			// Nothing is written for such a fact here. If it creates its entity and its value
			// comes from a wrapper, that wrapper is entered as the concept's source, replacing an
			// entry already there.
			auto created = entity_creation_fields(f->entity_creation);
			nb::object w = wrapper_of(f->value);
			if (created && w.is_valid()) {
				concept_df[created->concept_obj] = w;
			}
		}
	}
	// Has to stand between the loops: the links of the second pass refer to entities written here.
	execute_concept_insertions(model, concept_df, concept_literal_rows);
	position = 0;
	for (nb::handle fact : facts) {
		size_t at = position++;
		if (run) {
			run->set_fact(at);
		}
		if (is_relationship_fact(fact)) {
			load_relationship_fact(model, fact, concept_df, concept_literal_rows);
		} else if (PropertyReferenceCall *call = member_call(fact)) {
			load_property_reference_call(model, fact, concept_df, concept_literal_rows);
			reset_traversal_cache(call->prop_ref);
		}
	}
}

// The entities a fact creates inside its fields (a new entity given as a link's value) are facts
// of the load too, loaded before the fact that links to them.
void add_with_nested(nb::handle fact, nb::list &out, std::unordered_set<PyObject *> &seen) {
	// Marking a fact before going into its fields lists it once and ends the recursion if it is
	// reached again through itself.
	if (!seen.insert(fact.ptr()).second) {
		return;
	}
	if (auto created = entity_creation_fields(fact)) {
		for (auto [k, v] : nb::borrow<nb::dict>(created->properties)) {
			if (entity_creation_fields(v)) {
				add_with_nested(v, out, seen);
			}
		}
	}
	// Appending after the recursion puts inner entities first: A.new(friend=B.new(...)) gives B,
	// then A.
	out.append(fact);
}

} // namespace

// Works in two sweeps because declarations are made before run_atomic starts and so have no undo
// record. A refusal of the last fact must therefore come before the first declaration.
void check_and_declare(nb::handle model, nb::handle facts) {
	for (nb::handle fact : facts) {
		if (auto fields = entity_creation_fields(fact)) {
			std::string head = concept_name_of(fields->concept_obj) + ".new(";
			for (auto [k, v] : nb::borrow<nb::dict>(fields->properties)) {
				// Tuples are passed over by this check; only plain values are judged.
				if (!PyTuple_Check(v.ptr())) {
					refuse_untyped_value(v, head + text_of(k) + "=...)");
				}
			}
		} else if (PropertyDefinition *d = as_property_definition(fact)) {
			if (!PyTuple_Check(d->value.ptr())) {
				refuse_untyped_value(d->value, "the property definition");
			}
		} else if (auto f = property_fact_fields(fact)) {
			nb::object owner = concept_behind(f->entity_creation);
			// The owner only improves the message: "Person.age(...)" when the concept is known,
			// "age(...)" when it is not.
			refuse_untyped_value(f->value, (owner.is_valid() ? concept_name_of(owner) + "." : std::string()) +
			                                   text_of(f->property_name) + "(...)");
		} else if (PropertyReferenceCall *call = member_call(fact)) {
			PropertyReference *ref = member_reference(call->prop_ref);
			nb::object target = call->target;
			// For a pair, the second item is the value to judge; a tuple of another length is left
			// alone below.
			if (PyTuple_Check(target.ptr()) && nb::len(target) == 2) {
				target = target[1];
			}
			// Without a member reference the owner stays invalid, and the test below then keeps
			// ref from being read while null.
			nb::object owner = ref ? concept_behind(ref->concept_ref) : nb::object();
			if (!PyTuple_Check(target.ptr()) && owner.is_valid()) {
				refuse_untyped_value(target, concept_name_of(owner) + "." + text_of(ref->name_) + "(...)");
			}
		} else if (RelationshipCall *call = relationship_call(fact)) {
			for (nb::handle a : call->args) {
				refuse_untyped_value(a, "the relationship " + repr_text(py_text(member_name_text(call->rel))));
			}
		}
	}
	// Declarations come after every refusal, and before the writes begin.
	for (nb::handle fact : facts) {
		if (auto fields = entity_creation_fields(fact)) {
			for (auto [k, v] : nb::borrow<nb::dict>(fields->properties)) {
				// A name the concept lacks becomes a String member, whatever type the given value
				// has.
				if (concept_member(fields->concept_obj, k).is_none()) {
					declare_text_member(model, fields->concept_obj, k);
				}
			}
		}
	}
}

// A fact that is both listed and nested in another appears once, at the place where it is first
// reached.
nb::list with_nested_creations(nb::handle facts) {
	nb::list out;
	std::unordered_set<PyObject *> seen;
	for (nb::handle fact : facts) {
		add_with_nested(fact, out, seen);
	}
	return out;
}

nb::object load_facts(nb::handle model, nb::handle rules) {
	nb::list facts = with_nested_creations(rules);
	// Inside the caller's open transaction an interrupted statement would abort it: Ctrl-C stops the
	// define at a statement's end, its checks and declarations included.
	std::optional<HeldInterrupts> held;
	// Needed only inside the caller's transaction. run_atomic makes its own hold later, which
	// would not cover the checks and declarations.
	if (in_transaction(model_con(model))) {
		held.emplace(HeldInterrupts::Stop::between_statements);
	}
	check_and_declare(model, facts);
	run_atomic(model, [&] { run_passes(model, facts); });
	// Skipped when run_atomic throws, so a failed load does not mark the rules.
	mark_rules_dirty(model);
	if (held) {
		// Released after the mark, so a waiting interrupt cannot leave written facts without a new
		// evaluation of the rules.
		held->release();
	}
	return nb::none();
}

void bind_loader(nb::module_ &) {
	// The functions go into the named submodule, so the module passed in is not used.
	nb::module_ m = submodule(kModule);
	m.def("load_facts", &load_facts, "model"_a, "rules"_a);
	m.def("_reset_traversal_cache", &reset_traversal_cache, "prop_ref"_a);
	m.def("get_concept_class", &get_concept_class, "ref_or_concept"_a.none());
}

} // namespace kelvo
