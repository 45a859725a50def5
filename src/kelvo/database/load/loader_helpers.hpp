#pragma once
// kelvo_duckdb.loader_helpers: the loaders' small services beside the SQL text primitives
// (those are in sql_text.hpp, which every subsystem renders through).
// Its forwarders _load_entity_creation, _load_property_definition, _load_property_reference_call
// and _load_relationship_fact call the define area's loaders through the hooks that area installs
// (loader_hooks.hpp).
#include "kelvo/common/core/python.hpp"

#include <vector>

namespace kelvo {

// "<lhs> IS NULL" for a missing value, else "<lhs> = <literal>"; `lhs_sql` is already quoted.
std::string lookup_condition(nb::handle lhs_sql, nb::handle value);

// Runs a vesk_add_edge statement on the model's connection; a failure is printed as a warning.
// While a load runs on this thread (EdgeSyncDeferral) the statement waits for the load to end.
void sync_edge_cache(nb::handle model, nb::handle sql, nb::handle params);

// Holds back the edge-cache statements of one load: a failing statement would abort the load's
// transaction, and the edges of a load that rolls back must never be announced. `run` sends them
// once the writes are done; a deferral left without `run` drops them.
class EdgeSyncDeferral {
public:
	EdgeSyncDeferral();
	~EdgeSyncDeferral();
	EdgeSyncDeferral(const EdgeSyncDeferral &) = delete;
	EdgeSyncDeferral &operator=(const EdgeSyncDeferral &) = delete;
	void run(nb::handle model);

private:
	struct Pending {
		nb::object sql, params;
	};
	std::vector<Pending> pending_;
	EdgeSyncDeferral *outer_;
	friend void sync_edge_cache(nb::handle, nb::handle, nb::handle);
};

// Whether the table has an `id` column without a default, which an INSERT may fill.
bool has_writable_id_column(nb::handle model, nb::handle table_name);

// The concept behind an entity creation (`_concept`), a concept reference (`concept`) or a concept.
nb::object get_concept_class(nb::handle ref_or_concept);

} // namespace kelvo
