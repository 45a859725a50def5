// The prediction companion's shared pieces: the mirrored members a source concept carries and the
// relation a prediction call returns, which answers member lookups through the companion.
#include "kelvo/reasoners/predictive/prediction_shape.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/reasoners/predictive/register.hpp"
#include "kelvo/reasoners/predictive/relations.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace kelvo::predictive {

namespace {

// The fallback stands in only for an absent keyword; a None passed explicitly is returned as None.
nb::object keyword(const nb::kwargs &kwargs, const char *name, nb::handle fallback) {
	return kwargs.contains(name) ? nb::object(kwargs[name]) : nb::borrow(fallback);
}

// nanobind hands __init__ raw memory, so the placement new must come before anything touches the
// fields. The companion is stored only after the relationship is declared; until then a forwarded
// lookup on the object raises AttributeError.
void prediction_relation_init(GNNPredictionRelation *raw, nb::object model, nb::object fstring,
                              nb::object companion_ref, nb::kwargs kwargs) {
	LibraryWork work(model_con(model), "the declaration of a relationship");
	new (raw) GNNPredictionRelation();
	declare_constructed_relationship(raw, model, std::move(fstring), keyword(kwargs, "mapped_to", nb::none()),
	                                 nb::bool_(false), keyword(kwargs, "inverse", nb::none()), nb::none(),
	                                 nb::bool_(false));
	raw->companion_ref = std::move(companion_ref);
	raw->column_name = optional_text_value(keyword(kwargs, "column_name", nb::str("id")), "column_name");
	work.done();
}

// The companion's variable; before the constructor has set it, the relation has nothing to forward
// to and `name` is missing as on any object.
nb::object companion(nb::handle self, const char *name) {
	GNNPredictionRelation *r = as_prediction_relation(self);
	// AttributeError matters here: it is the one error that hasattr and getattr with a default
	// read as "absent", so probing a half-built relation does not fail.
	if (!r || !r->companion_ref.is_valid()) {
		raise_error(PyExc_AttributeError,
		            std::string("'GNNPredictionRelation' object has no attribute '") + name + "'");
	}
	return r->companion_ref;
}

} // namespace

// Tests readiness before taking the pointer, since an instance whose __init__ has not finished may
// hold no constructed C++ object. Callers get null for that case just as for a foreign object.
GNNPredictionRelation *as_prediction_relation(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<GNNPredictionRelation>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<GNNPredictionRelation>(h);
}

namespace {

constexpr const char *kLabelMember = "predictions_predicted_labels";

// For source "Customer", type "Float" and member "predictions_probs" this gives
// "{Concept:Customer} has {Primitive:Float:predictions_probs}". own_mirrored_type parses this
// exact text, so the two must change together.
std::string mirrored_reading(const std::string &source_name, const std::string &type, const char *member) {
	return "{Concept:" + source_name + "} has {Primitive:" + type + ":" + member + "}";
}

// The declared type name of a member the mirroring declared itself, read back from its reading;
// nullopt for a member of any other making, which stays as it is.
std::optional<std::string> own_mirrored_type(nb::handle existing, const std::string &source_name, const char *member) {
	Property *p = as_property(existing);
	if (!p) {
		return std::nullopt;
	}
	std::string head = "{Concept:" + source_name + "} has {Primitive:";
	std::string tail = std::string(":") + member + "}";
	const std::string &f = p->fstring;
	// The length test comes first so that head and tail cannot overlap and the type between them
	// is not empty. For source "Customer", the reading "{Concept:Customer} has
	// {Primitive:Integer:predictions_predicted_labels}" leaves "Integer".
	if (f.size() <= head.size() + tail.size() || f.compare(0, head.size(), head) != 0 ||
	    f.compare(f.size() - tail.size(), tail.size(), tail) != 0) {
		return std::nullopt;
	}
	return f.substr(head.size(), f.size() - head.size() - tail.size());
}

// Registers the property in two places, the concept's member map and its Python attribute. Both
// are overwritten when a label member is declared anew, so that neither keeps the property of the
// old type.
void declare_mirrored(nb::handle model, nb::handle src_concept, const std::string &reading, const char *member) {
	nb::str name(member);
	nb::object prop = nb::type<Property>()(model, py_text(reading));
	nb::setattr(prop, "name", name);
	concept_members(src_concept)[name] = prop;
	nb::setattr(src_concept, name, new_property_reference(src_concept, name, prop));
}

// Both texts must be present because prepare_mirrored_members dereferences the name and the SQL
// type without a further test.
Type &primitive_of(nb::handle label_type) {
	Type *t = as_type(label_type);
	if (!t || !t->name.text() || !t->sql_type.text()) {
		raise_error(PyExc_TypeError,
		            "the label type of a prediction run is a primitive type, got " + repr_text(label_type) + ".");
	}
	return *t;
}

// Declares the mirrored members `src_concept` lacks, the label member as `label_name`; an own label
// member of another type is declared anew.
void register_mirrored(nb::handle model, nb::handle src_concept, const std::string &label_name) {
	nb::object members = concept_members(src_concept);
	std::string source_name = concept_name_text(src_concept);
	for (auto [member, type] : kMirroredMembers) {
		// Compared as std::string, since comparing the two const char pointers would compare
		// addresses.
		bool label = std::string(member) == kLabelMember;
		std::string wanted = label ? label_name : type;
		nb::str name(member);
		if (contains(members, name)) {
			// An existing member is kept if it is not the label, was not declared by the
			// mirroring, or already has the wanted type. Only an own label falls through: one
			// declared as "Integer" is redeclared when label_name is "String".
			std::optional<std::string> own = own_mirrored_type(members[name], source_name, member);
			if (!label || !own || *own == wanted) {
				continue;
			}
		}
		declare_mirrored(model, src_concept, mirrored_reading(source_name, wanted, member), member);
	}
}

std::string upper(std::string text) {
	// The unsigned char parameter is needed because toupper is undefined for negative char values,
	// which bytes outside ASCII can be.
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
	return text;
}

} // namespace

// Declares on the model only and touches no table. Unlike register_mirrored it takes the label
// type from kMirroredMembers and leaves an existing label member as it is, whatever its type.
void register_concept_predictions_properties(nb::handle model, nb::handle src_concept) {
	nb::object members = concept_members(src_concept);
	std::string source_name = concept_name_text(src_concept);
	for (auto [member, type] : kMirroredMembers) {
		if (!contains(members, nb::str(member))) {
			declare_mirrored(model, src_concept, mirrored_reading(source_name, type, member), member);
		}
	}
}

std::string prepare_mirrored_members(nb::handle model, nb::handle src_concept, nb::handle label_type) {
	// Checked first, so a label type that is not a primitive raises before a member is declared or
	// a column altered.
	Type &label = primitive_of(label_type);
	register_mirrored(model, src_concept, *label.name.text());
	nb::object con = model_con(model);
	std::string table = declared_concept(src_concept).table();
	std::string q_table = quote_identifier(table);
	std::map<std::string, std::string> present;
	for (nb::handle info : fetch_all(con, table_columns_sql(table))) {
		// Names are lowered and types raised to upper case, so neither the spelling of a column
		// nor that of its type causes a needless ALTER.
		present[lower_text(text_of(info[nb::int_(1)]))] = upper(text_of(info[nb::int_(2)]));
	}
	const std::string &label_sql = *label.sql_type.text();
	// Only the label column has its type compared; the two DOUBLE columns are left alone once they
	// exist. With labels of type VARCHAR, a table that has an INTEGER label column and no
	// predictions_probs gets one ADD COLUMN and one SET DATA TYPE, and a second run changes
	// nothing.
	for (auto [column, sql_type] : {std::pair<const char *, std::string>{"predictions_probs", "DOUBLE"},
	                                {kLabelMember, label_sql},
	                                {"predictions_predicted_value", "DOUBLE"}}) {
		auto found = present.find(column);
		if (found == present.end()) {
			run_statement(con, "ALTER TABLE " + q_table + " ADD COLUMN " + column + " " + sql_type + ";");
		} else if (column == std::string(kLabelMember) && found->second != upper(sql_type)) {
			// The values of an earlier run's labels convert where they can.
			run_statement(con, "ALTER TABLE " + q_table + " ALTER COLUMN " + column + " SET DATA TYPE " + sql_type +
			                       " USING TRY_CAST(" + column + " AS " + sql_type + ");");
		}
	}
	return label_sql;
}

void check_predictions_member_free(nb::handle src_concept, const std::string &caller) {
	nb::object members = concept_members(src_concept);
	nb::str name("predictions");
	// The test is on the class alone, so a relation left by any estimator's run passes and may be
	// replaced.
	if (contains(members, name) && !as_prediction_relation(members[name])) {
		raise_error(PyExc_ValueError, caller + ": concept '" + concept_name_text(src_concept) +
		                                  "' has a member 'predictions' of its own, which the prediction relation "
		                                  "would replace; rename that member before predicting.");
	}
}

void check_companion_free(nb::handle model, const std::string &companion, const std::string &table,
                          const std::string &caller) {
	nb::object concepts = model_concepts(model);
	nb::str name = py_text(companion);
	if (concepts.is_none() || !contains(concepts, name)) {
		return;
	}
	nb::object held = concepts[name];
	// A name held as None counts as free, and must be let through here because declared_concept
	// raises a TypeError for anything that is not a Concept.
	if (held.is_none()) {
		return;
	}
	// A companion without a table reads as "": never this run's.
	if (declared_concept(held).table() != table) {
		raise_error(PyExc_ValueError, caller + ": the model has a concept " + repr_text(py_text(companion)) +
		                                  " of its own, which this run's companion concept would replace; rename "
		                                  "it, or give this run another name.");
	}
}

void name_prediction_relation(nb::handle rel, nb::handle src_concept) {
	rel.attr("bind_name")(src_concept, nb::str("predictions"));
	nb::setattr(rel, "is_concept_to_concept", nb::bool_(true));
}

void fill_key_columns(nb::handle con, const std::string &table,
                      const std::vector<std::pair<std::string, std::string>> &key_from_text) {
	// A key that is its own text column has nothing to fill: then the table's columns go unread.
	if (std::all_of(key_from_text.begin(), key_from_text.end(), [](const auto &k) { return k.first == k.second; })) {
		return;
	}
	std::map<std::string, std::string> types;
	for (nb::handle info : fetch_all(con, table_columns_sql(table))) {
		// Column names keep their case here, so a key must be spelled as the table spells it;
		// otherwise its pair is skipped below.
		types[text_of(info[nb::int_(1)])] = text_of(info[nb::int_(2)]);
	}
	std::string assignments;
	for (const auto &[key, source] : key_from_text) {
		auto type = types.find(key);
		if (key == source || type == types.end()) {
			continue;
		}
		// The type goes into the statement unquoted, so it has to pass as a type name first. The
		// pair ("id", "id_text") with a BIGINT key then adds "id" = TRY_CAST("id_text" AS BIGINT),
		// and all pairs share one UPDATE.
		validate_sql_type_name(py_text(type->second), "key column type");
		assignments += (assignments.empty() ? "" : ", ") + quote_identifier(key) + " = TRY_CAST(" +
		               quote_identifier(source) + " AS " + type->second + ")";
	}
	// With every pair skipped the SET list would be empty, which is not valid SQL.
	if (!assignments.empty()) {
		run_statement(con, "UPDATE " + quote_identifier(table) + " SET " + assignments + ";");
	}
}

nb::object companion_foreign_key(const std::string &column) {
	nb::object fk = nb::type<ForeignKey>()(py_text(column));
	// Set on the C++ object after construction, as the constructor call passes only the column.
	// The cast needs no null test because the object was just made from that class.
	as_foreign_key(fk)->shares_identity = true;
	return fk;
}

nb::object new_prediction_relation(nb::handle model, const std::string &fstring, nb::handle companion_ref,
                                   nb::handle mapped_to, const std::string &column_name) {
	// Calls the Python class, so the object is built by prediction_relation_init and gets its
	// companion the same way as one made from Python.
	return nb::type<GNNPredictionRelation>()(model, py_text(fstring), companion_ref,
	                                         "column_name"_a = py_text(column_name), "mapped_to"_a = mapped_to);
}

void bind_prediction_shape(nb::module_ &m) {
	m.def("_register_concept_predictions_properties", &register_concept_predictions_properties, "model"_a.none(),
	      "src_concept"_a.none());
	// The companion can lead back to the relation through the model's objects, so the type takes
	// part in cyclic garbage collection. A new Python reference in the struct must also be added
	// to its for_each_ref.
	nb::class_<GNNPredictionRelation, Relationship> cls(m, "GNNPredictionRelation",
	                                                    nb::type_slots(gc_slots<GNNPredictionRelation>()));
	cls.def("__init__", &prediction_relation_init, "model"_a.none(), "fstring"_a.none(), "concept"_a.none(),
	        "kwargs"_a);
	cls.def_prop_rw(
	    "concept", [](nb::handle self) { return companion(self, "concept"); },
	    [](GNNPredictionRelation &r, nb::handle value) { r.companion_ref = nb::borrow(value); },
	    nb::arg("value").none());
	// Python calls __getattr__ only after normal lookup has failed, so the relation's own members
	// win over the companion's. The companion is read from the C++ field and not through the
	// `concept` attribute, so a missing one raises instead of recursing. Indexing has no such
	// first step and goes straight to the companion.
	cls.def(
	       "__getattr__",
	       [](nb::handle self, nb::str name) { return nb::getattr(companion(self, name.c_str()), name); }, "name"_a)
	    .def(
	        "__getitem__", [](nb::handle self, nb::handle key) { return companion(self, "concept")[key]; },
	        "key"_a.none());
}

} // namespace kelvo::predictive

namespace kelvo {

// Has to run after Relationship is bound, because nanobind looks up the base class when the
// derived one is created.
void register_predictive_prediction_shape() {
	nb::module_ m = submodule(predictive::kPredictiveModule);
	predictive::bind_prediction_shape(m);
}

} // namespace kelvo
