#include "kelvo/language/schema/key_column.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/model_access.hpp"

namespace kelvo {

namespace {

// The concept whose key a query variable joins on: a member pointing at another concept joins on
// that concept's key, any other member on the key of the concept it is reached through.
nb::object key_owner(nb::handle var) {
	if (is_property_reference(var)) {
		PropertyReference *ref = as_property_reference(var);
		nb::object decl = ref ? ref->prop_obj : nb::object(var.attr("prop_obj"));
		nb::object via = ref ? ref->concept_ref : nb::object(var.attr("concept_ref"));
		std::optional<std::string> target = member_target_concept_name(decl);
		if (target && !target->empty()) {
			nb::object model = via.is_none() ? nb::none() : attr_or(via, "model", nb::none());
			if (model.is_none() && !via.is_none()) {
				nb::object cpt = attr_or(via, "concept", nb::none());
				model = cpt.is_none() ? nb::none() : attr_or(cpt, "model", nb::none());
			}
			return model_concept_named(model, target);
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
	nb::dict scheme = identity_scheme(cpt);
	nb::str id("id");
	if (nb::len(scheme) == 0 || (nb::len(scheme) > 1 && !scheme.contains(id))) {
		return id;
	}
	nb::object first = nb::borrow(PyList_GET_ITEM(nb::list(scheme.keys()).ptr(), 0));
	return nb::str(identity_key_column(cpt, first).c_str());
}

} // namespace kelvo
