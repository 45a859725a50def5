// kelvo_duckdb.compiler.utils: small tree functions shared by the compiler and the declaration
// code; pure, so callable from any thread.
#include "kelvo/compiler/compiler_utils.hpp"

#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/expr/property_reference.hpp"

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.compiler.utils";

// The concept whose key a query variable joins on: a member pointing at another concept joins on
// that concept's key, any other member on the key of the concept it is reached through.
nb::object key_owner(nb::handle var) {
	if (is_property_reference(var)) {
		nb::object decl = var.attr("prop_obj");
		nb::object via = var.attr("concept_ref");
		nb::object target = attr_or(decl, "target_concept_name", nb::none());
		if (!target.is_none() && truthy(target)) {
			nb::object model = via.is_none() ? nb::none() : attr_or(via, "model", nb::none());
			if (model.is_none() && !via.is_none()) {
				nb::object cpt = attr_or(via, "concept", nb::none());
				model = cpt.is_none() ? nb::none() : attr_or(cpt, "model", nb::none());
			}
			nb::object concepts = model.attr("_concepts");
			return concepts.attr("get")(target);
		}
		return is_concept_reference_object(via) ? nb::object(via.attr("concept")) : nb::borrow(via);
	}
	if (is_concept_reference_object(var)) {
		return var.attr("concept");
	}
	return nb::borrow(var);
}

} // namespace

nb::object get_pk_column(nb::handle var) {
	nb::object cpt = key_owner(var);
	nb::dict scheme = nb::borrow<nb::dict>(cpt.attr("get_identity_scheme")());
	nb::str id("id");
	if (nb::len(scheme) == 0 || (nb::len(scheme) > 1 && !scheme.contains(id))) {
		return id;
	}
	nb::object first = nb::iter(scheme).attr("__next__")();
	nb::object props = attr_or(cpt, "properties", nb::none());
	if (nb::isinstance<nb::dict>(props) && nb::borrow<nb::dict>(props).contains(first)) {
		nb::object column = attr_or(nb::borrow<nb::dict>(props)[first], "column_name", nb::none());
		return column.is_none() ? first : column;
	}
	return first;
}

void bind_compiler_utils(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("get_pk_column", &get_pk_column, "var"_a.none());
	submodule("kelvo_duckdb.compiler").attr("get_pk_column") = m.attr("get_pk_column");
}

} // namespace kelvo
