// What a read-only run of generated code leaves behind when it ends: nothing it declared. The
// concepts and members the library declared on the run's thread carry the run's mark; the run's end
// takes them out of the model and rebuilds the engine's catalog from what stays. What other threads
// declared meanwhile carries no mark and stays.
#include "kelvo/main/package/read_only_runs.hpp"

#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/sync/catalog_sync.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

namespace kelvo {

std::optional<Declared> declared(nb::handle decl) {
	if (Concept *c = as_concept(decl)) {
		return Declared{c->declared_at, c->made_in_run};
	}
	if (Property *p = as_property(decl)) {
		return Declared{p->declared_at, p->made_in_run};
	}
	if (Relationship *r = as_relationship(decl)) {
		return Declared{r->declared_at, r->made_in_run};
	}
	return std::nullopt;
}

namespace {

bool made_in(nb::handle decl, std::uint64_t mark) {
	std::optional<Declared> d = declared(decl);
	return d && d->run == mark;
}

} // namespace

nb::list forget_read_only_run(nb::handle model, std::uint64_t mark) {
	nb::list forgotten;
	Model *m = as_model(model);
	if (!m || mark == 0 || !m->concepts.is_valid() || m->concepts.is_none()) {
		return forgotten;
	}
	for (nb::handle item : nb::list(m->concepts.attr("items")())) {
		if (made_in(item[1], mark)) {
			m->concepts.attr("__delitem__")(item[0]);
			forgotten.append(item[0]);
		}
	}
	for (nb::handle item : nb::list(m->concepts.attr("items")())) {
		Concept *c = as_concept(item[1]);
		if (!c || !PyDict_Check(c->properties.ptr())) {
			continue;
		}
		for (nb::handle member : nb::list(nb::borrow<nb::dict>(c->properties).items())) {
			if (!made_in(member[1], mark)) {
				continue;
			}
			if (PyDict_DelItem(c->properties.ptr(), member[0].ptr()) != 0) {
				throw nb::python_error();
			}
			PyObject **own = _PyObject_GetDictPtr(item[1].ptr());
			if (own && *own && PyDict_Contains(*own, member[0].ptr()) == 1 &&
			    PyDict_DelItem(*own, member[0].ptr()) != 0) {
				throw nb::python_error();
			}
			forgotten.append(nb::str("{}.{}").attr("format")(item[0], member[0]));
		}
	}
	if (m->primitive_bridge_names.is_valid() && PyDict_Check(m->primitive_bridge_names.ptr())) {
		nb::dict claims = nb::borrow<nb::dict>(m->primitive_bridge_names);
		for (nb::handle claim : nb::list(claims.items())) {
			if (made_in(claim[1], mark)) {
				claims.attr("pop")(claim[0]);
			}
		}
	}
	if (nb::len(forgotten) > 0) {
		mark_schema_dirty(model);
		sync_catalog_to_cpp(model, true);
	}
	return forgotten;
}

} // namespace kelvo
