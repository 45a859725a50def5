// The prediction companion's shared pieces: the mirrored members a source concept carries and the
// relation a prediction call returns, which answers member lookups through the companion.
#include "kelvo/predictive/prediction_shape.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/fields.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/expr/property_reference.hpp"
#include "kelvo/predictive/register.hpp"
#include "kelvo/proxy/transactions.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/schema/property.hpp"

namespace kelvo::predictive {

namespace {

// Builds the Python objects that tie a source concept to its predictions. new_prediction_relation
// calls the bound class, whose constructor declares the relationship first and stores the
// companion afterwards. From then on, attribute lookups that ordinary resolution cannot answer,
// and all indexing, pass through companion() to the stored variable. Registering the mirrored
// properties is independent of that relation and works on the source concept alone.
nb::str py_text(const std::string &s) {
	return nb::str(s.data(), s.size());
}

// The fallback applies only to an absent keyword; an explicit None is returned as None. Leaving
// out column_name therefore gives "id", while passing None does not.
nb::object keyword(const nb::kwargs &kwargs, const char *name, nb::handle fallback) {
	return kwargs.contains(name) ? nb::object(kwargs[name]) : nb::borrow(fallback);
}

void prediction_relation_init(GNNPredictionRelation *raw, nb::object model, nb::object fstring,
                              nb::object companion_ref, nb::kwargs kwargs) {
	LibraryWork work(model_con(model), "the declaration of a relationship");
	// nanobind hands __init__ raw storage, so the C++ object has to be constructed in place before
	// the declaration can fill it.
	new (raw) GNNPredictionRelation();
	declare_constructed_relationship(raw, model, std::move(fstring), keyword(kwargs, "mapped_to", nb::none()),
	                                 nb::bool_(false), keyword(kwargs, "inverse", nb::none()), nb::none(),
	                                 nb::bool_(false));
	// Until this assignment companion() raises AttributeError, so lookups made during the
	// declaration are not forwarded.
	raw->companion_ref = std::move(companion_ref);
	raw->column_name = optional_text_value(keyword(kwargs, "column_name", nb::str("id")), "column_name");
	work.done();
}

// The companion's variable; before the constructor has set it, the relation has nothing to forward
// to and `name` is missing as on any object.
nb::object companion(nb::handle self, const char *name) {
	GNNPredictionRelation *r = as_prediction_relation(self);
	if (!r || !r->companion_ref.is_valid()) {
		raise_error(PyExc_AttributeError,
		            std::string("'GNNPredictionRelation' object has no attribute '") + name + "'");
	}
	return r->companion_ref;
}

} // namespace

GNNPredictionRelation *as_prediction_relation(nb::handle h) {
	// The type test comes before inst_ready, which expects a nanobind instance. An instance whose
	// __init__ has not constructed it also gives null, since its fields are not yet readable.
	if (!h.ptr() || !nb::isinstance<GNNPredictionRelation>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<GNNPredictionRelation>(h);
}

void register_concept_predictions_properties(nb::handle model, nb::handle src_concept) {
	nb::object members = src_concept.attr("properties");
	std::string source_name = concept_name_text(src_concept);
	for (auto [member, type] : kMirroredMembers) {
		nb::str name(member);
		// A member that already exists is left as it is, with neither its property nor its
		// attribute replaced.
		if (contains(members, name)) {
			continue;
		}
		// For a source named Customer the first reading is "{Concept:Customer} has
		// {Primitive:Float:predictions_probs}".
		std::string reading = "{Concept:" + source_name + "} has {Primitive:" + type + ":" + member + "}";
		nb::object prop = nb::type<Property>()(model, py_text(reading));
		nb::setattr(prop, "name", name);
		// The property itself goes into the mapping, while the attribute set next holds a
		// reference bound to the source concept.
		members[name] = prop;
		nb::setattr(src_concept, name, new_property_reference(src_concept, name, prop));
	}
}

nb::object companion_foreign_key(const std::string &column) {
	nb::object fk = nb::type<ForeignKey>()(py_text(column));
	as_foreign_key(fk)->shares_identity = true;
	return fk;
}

nb::object new_prediction_relation(nb::handle model, const std::string &fstring, nb::handle companion_ref,
                                   nb::handle mapped_to, const std::string &column_name) {
	// Calling the Python type runs prediction_relation_init, where these two keywords arrive in
	// kwargs. No inverse is passed, so it is None.
	return nb::type<GNNPredictionRelation>()(model, py_text(fstring), companion_ref,
	                                         "column_name"_a = py_text(column_name), "mapped_to"_a = mapped_to);
}

void bind_prediction_shape(nb::module_ &m) {
	m.def("_register_concept_predictions_properties", &register_concept_predictions_properties, "model"_a.none(),
	      "src_concept"_a.none());
	nb::class_<GNNPredictionRelation, Relationship> cls(m, "GNNPredictionRelation",
	                                                    nb::type_slots(gc_slots<GNNPredictionRelation>()));
	cls.def("__init__", &prediction_relation_init, "model"_a.none(), "fstring"_a.none(), "concept"_a.none(),
	        "kwargs"_a);
	cls.def_prop_rw(
	    "concept", [](nb::handle self) { return companion(self, "concept"); },
	    [](GNNPredictionRelation &r, nb::handle value) { r.companion_ref = nb::borrow(value); },
	    nb::arg("value").none());
	cls.def(
	       "__getattr__",
	       [](nb::handle self, nb::str name) { return nb::getattr(companion(self, name.c_str()), name); }, "name"_a)
	    .def(
	        "__getitem__", [](nb::handle self, nb::handle key) { return companion(self, "concept")[key]; },
	        "key"_a.none());
}

} // namespace kelvo::predictive

namespace kelvo {

void register_predictive_prediction_shape() {
	nb::module_ m = submodule(predictive::kPredictiveModule);
	predictive::bind_prediction_shape(m);
}

} // namespace kelvo
