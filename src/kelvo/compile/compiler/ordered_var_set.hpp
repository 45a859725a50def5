#pragma once
// _OrderedVarSet of kelvo_duckdb.compiler.ast_serializer_query: the insertion-ordered set in which
// the query serializer collects variables, grouping keys and sources, keyed by `_dedup_key`.
#include "kelvo/common/core/gc.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"

#include <vector>

namespace kelvo {

// The key of an item: what the item's class supplies through a class-level `_dedup_key`, else the
// item's identity. Looked up on the class, never on the item: reading an attribute of some items
// (a member reference) runs a member lookup.
nb::object dedup_key(nb::handle item);

// `_d` maps each key to the first item added under it, in order of first insertion.
struct OrderedVarSet final : VariableSink {
	nb::dict d;

	void add(nb::handle item) override;
	void update(nb::handle items);
	bool contains(nb::handle item) const;
	size_t size() const {
		return nb::len(d);
	}
	std::vector<nb::object> items() const;

	template <class F>
	void for_each_ref(F &&f) {
		nb::object &held = d;
		f(held);
	}
};

OrderedVarSet *as_ordered_var_set(nb::handle h);

} // namespace kelvo
