/*
 * Connects the fact-writing code to the database loader through a table of function pointers, then
 * runs the area's binders in a fixed sequence on the same root module.
 */
#include "kelvo/modelling/define/bind.hpp"

#include "kelvo/database/load/loader_hooks.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/loaders.hpp"

namespace kelvo {

void bind_define(nb::module_ &root) {
	// The hooks are matched by position, so their order must follow the fields of LoaderHooks.
	install_hooks(LoaderHooks{&load_entity_creation, &load_property_definition, &load_relationship_fact,
	                          &load_property_reference_call});
	bind_concept_insertions(root);
	bind_loader_entity(root);
	bind_loader_property(root);
	bind_loader_relation(root);
	bind_loader(root);
	bind_model_rules(root);
	bind_query_define_entity(root);
	bind_query_define_property(root);
	bind_query_define_relationship(root);
	bind_query_define_guardrail(root);
	bind_query_define(root);
}

} // namespace kelvo
