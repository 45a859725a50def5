#pragma once
// kelvo_duckdb.compiler.datalog_magic: Magic Sets. A query that binds the identities of a
// relation's entities to literals has that relation evaluated only for the entities that can
// influence them: a magic table of identities, seeded with the literals and grown along the rule
// bodies' links to a fixed point, a magic concept over it, and a join of each writer's head to it.
// The engine then rebuilds only the rows of those entities.
#include "kelvo/common/core/python.hpp"

#include <vector>

namespace kelvo {

struct RuleGraph;

// What one evaluation's Magic Sets made, filled as each object is made so that the clean-up sees
// partial work: table names, concept names, and (rule, filter) pairs; and the model's rule list as
// it was, when a relation's writers were replaced for the run (invalid otherwise).
struct MagicRecord {
	nb::list tables, concepts, filters;
	nb::object rules;
};

// Whether a query's evaluation may restrict relations: Magic Sets are switched on, and the model has
// no requirements and no body-less rules, whose settling reads every entity's rows.
bool may_restrict(nb::handle model);

// Restricts the component's relations that `bound` (concept name to literals) seeds; true when a
// restriction was put in place. Shapes the restriction would get wrong are left alone: a relation
// of a concept without descendants whose writers write it on a variable of the concept, whose
// bodies' links are bridges between the concept and itself, and whose reads of it are on
// variables the links reach from the head.
// `may_factor`: a relation whose recursive writers only pass it on along one link may have its
// writers replaced for the run by ones that derive the bound entity's rows alone (the record keeps
// the rule list to put back).
bool apply_magic_sets(nb::handle model, const std::vector<nb::object> &props, const std::vector<nb::object> &rules,
                      nb::handle bound, MagicRecord &record, bool may_factor);

// The seeds of the component for `query` (concept name to literals), empty when the rewrite must
// not run: the component is one relation that nothing else depends on, and the query reads it
// only through variables whose identity it binds to literals.
nb::dict magic_seeds(nb::handle query, const RuleGraph &g, const std::vector<size_t> &component);

// Takes the filters out of the rule bodies, the concepts out of the model and drops the tables;
// each of the three steps runs whatever the one before it did.
void cleanup_magic_sets(nb::handle model, nb::handle tables, nb::handle concepts, nb::handle filters);

} // namespace kelvo
