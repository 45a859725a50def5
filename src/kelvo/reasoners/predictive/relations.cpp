// The relation reader every estimator shares. Our own declarations, references and queries
// answer from their typed fields; anything else (the stand-ins callers pass, query objects) by
// attribute, where only AttributeError counts as absent.
#include "kelvo/reasoners/predictive/relations.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"

#include <optional>

namespace kelvo::predictive {

namespace {

// A missing, None or empty identify_by all become an empty dict, so callers can take the length
// and iterate without a test.
nb::object identity_mapping(nb::handle cpt) {
	nb::object keys = as_concept(cpt) ? as_concept(cpt)->identify_by : attr_or(cpt, "identify_by", nb::none());
	if (!keys.is_valid() || keys.is_none() || !truthy(keys)) {
		return nb::dict();
	}
	return keys;
}

// The concept as a message names it: its name, else its `name`, else its text form.
std::string concept_name_for_message(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		if (!c->concept_name.empty()) {
			return c->concept_name;
		}
	} else if (nb::object own = attr_opt(cpt, "_concept_name"); own.is_valid() && truthy(own)) {
		return text_of(own);
	}
	nb::object name = attr_opt(cpt, "name");
	return name.is_valid() ? text_of(name) : text_of(cpt);
}

} // namespace

// On our own Query the projection is appended to the list in place, without a call through Python;
// any other query object goes through its select method, whose return value is dropped, so that
// method must change the object itself.
void add_projection(nb::handle query, nb::handle projection) {
	if (Query *q = as_query(query)) {
		nb::borrow<nb::list>(q->projections).append(projection);
	} else {
		query.attr("select")(projection);
	}
}
// Works as add_projection does, on the filters: a foreign query's where method must likewise
// change the object itself.
void add_filter(nb::handle query, nb::handle condition) {
	if (Query *q = as_query(query)) {
		nb::borrow<nb::list>(q->filters).append(condition);
	} else {
		query.attr("where")(condition);
	}
}

// The order of the projections matters: resolve_concept_name reads the first as the source, and
// get_target_property_name reads the second as the target.
nb::object select_query(nb::handle model, std::initializer_list<nb::handle> projections) {
	nb::object query = new_query(model);
	for (nb::handle p : projections) {
		add_projection(query, p);
	}
	return query;
}

// Tries the forms from most to least specific: an object with its own to_df, a concept, a concept
// reference, then a declaration, either direct or behind a property reference. A concept yields
// only its ids, while a concept reference yields every column of its table.
nb::object model_relation_frame(nb::handle model, nb::handle rel) {
	if (!rel.is_none()) {
		if (nb::object to_df = attr_opt(rel, "to_df"); to_df.is_valid()) {
			return to_df();
		}
	}
	if (as_concept(rel) || is_concept_class_instance(rel)) {
		nb::object var = rel.attr("ref")();
		return select_query(model, {var.attr("id")}).attr("to_df")();
	}
	if (ConceptReference *r = as_concept_reference(rel)) {
		return fetch_df(model_con(model), "SELECT * FROM " + quote_identifier(concept_table(r->cpt)));
	}
	nb::object decl = nb::borrow(rel);
	if (PropertyReference *p = as_property_reference(rel)) {
		decl = p->prop_obj;
	}
	// Something that is no declaration gives a frame made from None instead of an error.
	if (!is_declaration_like(decl)) {
		return arrays::new_frame(nb::none());
	}
	nb::object concepts = model_concepts(model);
	std::optional<std::string> source = member_source_concept_name(decl);
	// The aliases "src" and "tgt" differ so that a relation from a concept to itself still has two
	// separate variables.
	nb::object src = concept_variable(concepts[source ? nb::object(py_text(*source)) : nb::object(nb::none())], "src");
	if (nb::object bridge = attr_opt(decl, "primitive_bridge_mapping"); bridge.is_valid()) {
		nb::object text = bridge();
		if (!text.is_none() && truthy(text)) {
			std::string mapping = text_of(text);
			// Each search starts after the previous colon, and a missing colon carries npos
			// through to c, so one test covers all short forms. "x:orders_tag:order_id:tag" gives
			// a = 1, b = 12, c = 21 and reads "order_id" and "tag" from "orders_tag". The first
			// part is not used, and further colons stay in the value column.
			size_t a = mapping.find(':');
			size_t b = a == std::string::npos ? a : mapping.find(':', a + 1);
			size_t c = b == std::string::npos ? b : mapping.find(':', b + 1);
			if (c == std::string::npos) {
				raise_error(PyExc_ValueError, "the value bridge mapping " + repr_text(text) +
				                                  " is not kind:table:source_key:value_column");
			}
			std::string sql = "SELECT " + quote_identifier(mapping.substr(b + 1, c - b - 1)) + ", " +
			                  quote_identifier(mapping.substr(c + 1)) + " FROM " +
			                  quote_identifier(mapping.substr(a + 1, b - a - 1));
			return fetch_df(model_con(model), sql);
		}
	}
	nb::object name = py_text(member_name_text(decl));
	nb::object query;
	if (member_links_concepts(decl)) {
		std::optional<std::string> target = member_target_concept_name(decl);
		nb::object tgt =
		    concept_variable(concepts[target ? nb::object(py_text(*target)) : nb::object(nb::none())], "tgt");
		query = select_query(model, {src.attr("id"), tgt.attr("id")});
		// The comparison runs through Python because the operands' own == must build a query
		// condition, not a C++ truth value. A null result means a Python error is already set, so
		// it is rethrown as it stands.
		nb::object link = nb::steal(PyObject_RichCompare(nb::getattr(src, name).ptr(), tgt.ptr(), Py_EQ));
		if (!link.is_valid()) {
			throw nb::python_error();
		}
		add_filter(query, link);
	} else {
		query = select_query(model, {src.attr("id"), nb::getattr(src, name)});
	}
	return query.attr("to_df")();
}

// Peels one layer per call until a concept or declaration gives a name. Our own types are tested
// before any attribute is read, and an expression that leads nowhere gives None, not an error.
nb::object resolve_concept_name(nb::handle expr) {
	if (expr.is_none()) {
		return nb::none();
	}
	if (Concept *c = as_concept(expr)) {
		return py_text(c->concept_name);
	}
	if (is_declaration_like(expr)) {
		std::optional<std::string> source = member_source_concept_name(expr);
		return source ? nb::object(py_text(*source)) : nb::object(nb::none());
	}
	if (PropertyReference *p = as_property_reference(expr)) {
		return resolve_concept_name(p->concept_ref);
	}
	if (ConceptReference *r = as_concept_reference(expr)) {
		return resolve_concept_name(r->cpt);
	}
	if (Query *q = as_query(expr)) {
		// The first projection alone decides the concept; a query without projections has none.
		nb::object projections = q->projections;
		return truthy(projections) ? resolve_concept_name(projections[0]) : nb::object(nb::none());
	}
	// The first of the two attributes that exists settles the answer, even when it resolves to
	// None; the later fallbacks are then not tried.
	for (const char *name : {"concept_ref", "concept"}) {
		if (nb::object inner = attr_opt(expr, name); inner.is_valid()) {
			return resolve_concept_name(inner);
		}
	}
	if (nb::object source = attr_opt(expr, "source_concept_name"); source.is_valid()) {
		return source;
	}
	if (nb::object projections = attr_opt(expr, "projections"); projections.is_valid() && truthy(projections)) {
		return resolve_concept_name(projections[0]);
	}
	return nb::none();
}

nb::object get_target_property_name(nb::handle train_rel) {
	nb::object projections = attr_opt(train_rel, "projections");
	// The target is the second projection, after the source's id, so a relation with fewer than
	// two has no target name. A projection that wraps another in `expr` is opened one level before
	// its name is read.
	if (!projections.is_valid() || nb::len(projections) < 2) {
		return nb::none();
	}
	nb::object item = projections[nb::int_(1)];
	if (nb::object inner = attr_opt(item, "expr"); inner.is_valid()) {
		item = inner;
	}
	nb::object name = attr_opt(item, "name");
	return name.is_valid() ? name : nb::none();
}

// Returns an invalid object, not None, when the name is absent, empty or unknown or the model has
// no concepts, so callers must test is_valid before use.
nb::object concept_named(nb::handle model, const std::optional<std::string> &name) {
	nb::object concepts = model_concepts(model);
	if (!name || name->empty() || concepts.is_none()) {
		return nb::object();
	}
	nb::str key = py_text(*name);
	return contains(concepts, key) ? nb::object(concepts[key]) : nb::object();
}

nb::object concept_variable(nb::handle cpt, const char *alias) {
	// Tests the exact type, not isinstance, so that a subclass goes through its own `ref`, which
	// it may override.
	if (Py_TYPE(cpt.ptr()) == reinterpret_cast<PyTypeObject *>(nb::type<Concept>().ptr())) {
		return new_concept_reference(cpt, nb::str(alias));
	}
	return cpt.attr("ref")(alias);
}

std::string concept_table(nb::handle cpt) {
	return as_concept(cpt) ? as_concept(cpt)->table() : text_of(cpt.attr("table_name"));
}

// The reference points into the Python object, so it must not outlive `cpt`.
const Concept &declared_concept(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return *c;
	}
	raise_error(PyExc_TypeError, std::string("feature flattening takes a Concept, got ") + Py_TYPE(cpt.ptr())->tp_name +
	                                 ": " + repr_text(cpt));
}

std::string gnn_pk_column(nb::handle cpt) {
	nb::object keys = identity_mapping(cpt);
	if (nb::len(keys) > 1) {
		std::string names;
		for (nb::handle key : keys) {
			names += (names.empty() ? "'" : ", '") + text_of(key) + "'";
		}
		raise_error(PyExc_ValueError,
		            concept_name_for_message(cpt) + " has a composite primary key ([" + names +
		                "]) -- the GNN/predictive reasoner only supports a single-column primary key for a node "
		                "concept today. Use a concept with a single-column identify_by, or add a synthetic "
		                "single-column surrogate key, for GNN training/prediction.");
	}
	// At most one key is left here, so the loop returns it, and an empty mapping falls through to
	// "id". A concept identified by "order_id" gives "order_id"; one with two keys has already
	// raised above, with both names in the message.
	for (nb::handle key : keys) {
		return text_of(key);
	}
	return "id";
}

} // namespace kelvo::predictive
