#pragma once
// The regular path query (kelvo_duckdb.rpq): selectors, restrictors and RpqQuery, the validated
// description that a path-query result variable reads when the serializer writes its marker. The
// check that start_where names only the start concept walks it with the compiler's variable walk,
// through the hook the compiler installs (language/paths/compiler_hooks.hpp).
#include "kelvo/common/core/python.hpp"

namespace kelvo {

struct RpqQuery {
	nb::object start_values, start_concept_name, start_concept_obj, start_where, start_pk_prop, model, pattern, end,
	    selector_name, k, restrictor;

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o : {&start_values, &start_concept_name, &start_concept_obj, &start_where, &start_pk_prop,
		                      &model, &pattern, &end, &selector_name, &k, &restrictor}) {
			f(*o);
		}
	}
};

// What the model's `rpq` returns; a None selector or restrictor stands for ANY_SHORTEST or WALK.
nb::object new_rpq_query(nb::handle model, nb::handle start, nb::handle pattern, nb::handle end, nb::handle selector,
                         nb::handle restrictor, nb::handle start_where);

// The query behind `h` (subclasses included), or nullptr for anything else.
RpqQuery *as_rpq_query(nb::handle h);

} // namespace kelvo
