#pragma once
// The model's state: every field that the library's C++ reads or writes on a model, typed, in one
// place. Python sees each under the name other code and users have always used (`_schema_dirty`,
// `_pending_catalog_batch`, ...); arbitrary further attributes still go to the instance __dict__.
//
// Fields marked "absent until set" raise AttributeError on reading until something stores them,
// and `del` makes them absent again, as an attribute of an open object would.
#include "kelvo/common/core/python.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace kelvo {

struct Model {
	// -- set by the constructor, in its order --
	nb::object name;                // any value, normally text
	std::int64_t ref_counter = 0;   // behind every generated alias: next_ref_number()
	nb::object con;                 // the ConnectionProxy, or whatever was assigned; None until stored
	bool use_cpp_compiler = true;   // false: queries compile to SQL text and run that
	nb::object plan_cache;          // `_plan_cache`, a BoundedPlanCache
	bool extension_loaded = false;  // whether the engine loaded into `con`
	bool schema_dirty = true;       // `_schema_dirty`: the schema changed since the last full resync
	nb::object concepts;            // `_concepts`, a _DirtySetDict of name to Concept
	nb::object views, constraints;  // _DirtySetDicts of name to SQL text
	nb::object requirements;        // `_requirements`, a plain list
	nb::object pending_rules;       // `_pending_rules`, body-less rules not yet settled
	nb::object datalog_rules;       // a _DirtyAppendList of DatalogRule
	bool datalog_dirty = false;     // the rules must be evaluated before the next read
	nb::object extra_catalog_syncs; // `_extra_catalog_syncs`, callables run after each rebuild
	nb::object enum_base;           // `Enum`, the model's enumeration base class

	// -- flags other parts keep; each has the value its readers assume when never stored --
	bool datalog_data_dirty = true;    // `_datalog_data_dirty`: data under the rules changed
	bool marking_rule_only = false;    // `_marking_rule_only`: inside rule_only_change()
	bool deferring_evaluation = false; // `_deferring_evaluation`: inside deferred_evaluation()
	bool evaluating_datalog = false;   // `_evaluating_datalog`: rule evaluation is writing
	bool writing_solution = false;     // `_writing_solution` as a caller set it
	bool enable_magic_sets = false;    // a query binding identities may restrict its evaluation
	bool datalog_partial = false;      // `_datalog_partial`: a restricted run left other keys stale
	// The threads solving a problem of this model, each with its depth of nested solves: their
	// writes leave the rules clean, another thread's do not.
	std::unordered_map<std::thread::id, int> solving_threads;

	// `_writing_solution` as the calling thread sees it.
	bool writing_solution_here() const {
		return writing_solution || solving_threads.count(std::this_thread::get_id()) > 0;
	}
	// The threads training an estimator over this model, each with its depth of nested fits: their
	// queries skip the requirement check, another thread's do not.
	std::unordered_map<std::thread::id, int> fitting_threads;

	bool requirements_bypassed_here() const {
		return fitting_threads.count(std::this_thread::get_id()) > 0;
	}

	// -- absent until set --
	nb::object pending_catalog_batch;           // `_pending_catalog_batch`: the CatalogBatch waiting
	std::optional<std::int64_t> synced_epoch;   // `_catalog_synced_epoch`: epoch of the last clean resync
	nb::object fk_registration_failures;        // `_fk_registration_failures`: refused foreign keys
	nb::object fk_registration_report;          // `_fk_registration_report`: what register_fks found
	nb::object quiet_failures;                  // `_quiet_failures`: (statement, error) that ran quietly
	nb::object database_key;                    // `_vesk_database_key`: the resync lock's registry key
	nb::object anonymous_property_names;        // `_anonymous_property_names`: derived member names
	nb::object primitive_bridge_names;          // `_primitive_bridge_names`: value-bridge table claims
	std::optional<std::int64_t> df_counter;     // `_df_counter`: behind generated data-frame names
	std::optional<std::int64_t> range_counter;  // `_range_counter`: behind generated range tables
	std::optional<std::int64_t> unique_counter; // `_unique_counter`: behind uniqueness constraint names
	nb::object datalog_evaluated_rules;         // `_datalog_evaluated_rules`: the rules of the last run
	std::optional<std::string> rule_columns;    // the database's columns as the rules last bound them
	nb::object inferred_semirings;              // `_inferred_semirings`: member to the semiring inferred
	nb::object default_graph_owners;            // `_default_graph_owners`: "Node"/"Edge" to a weak
	                                            // reference to the graph whose default concept it is

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o : {&name,
		                      &con,
		                      &plan_cache,
		                      &concepts,
		                      &views,
		                      &constraints,
		                      &requirements,
		                      &pending_rules,
		                      &datalog_rules,
		                      &extra_catalog_syncs,
		                      &enum_base,
		                      &pending_catalog_batch,
		                      &fk_registration_failures,
		                      &fk_registration_report,
		                      &quiet_failures,
		                      &database_key,
		                      &anonymous_property_names,
		                      &primitive_bridge_names,
		                      &datalog_evaluated_rules,
		                      &inferred_semirings,
		                      &default_graph_owners}) {
			f(*o);
		}
	}
};

// The Model behind `h`, or nullptr for anything else (a stand-in, a half-built instance).
Model *as_model(nb::handle h);

// The model's connection: `con` of a Model, else the object's own `con` attribute (loaders and
// tests hand in plain objects that carry only a connection); None when there is none.
nb::object model_con(nb::handle model);

// The model's concept registry (`_concepts`, name to Concept), or None when it has none.
nb::object model_concepts(nb::handle model);
// The values of a concept table (a dict, or the model's dirty-marking UserDict, read through its own
// dict: a walk over every concept then costs no Python call per concept).
nb::list table_values(nb::handle table);

// The `datalog_dirty` setter: true outside a rule_only_change() block also marks the data under
// the rules as changed.
void set_datalog_dirty(Model &m, bool value);

// Sets the schema-dirty flag; on something that is not a Model, through its attribute.
void mark_schema_dirty(nb::handle model);

// An object field of the model that may be absent: invalid when absent. On something that is not a
// Model (a stand-in that carries only what a caller needs) the attribute of the same Python name.
nb::object state_get(nb::handle model, nb::object Model::*field, const char *name);
void state_set(nb::handle model, nb::object Model::*field, const char *name, nb::handle value);
// Makes the field absent; nothing happens when it already is.
void state_clear(nb::handle model, nb::object Model::*field, const char *name);
// The field as reading the attribute gives it: AttributeError when absent.
nb::object state_attr(nb::handle model, nb::object Model::*field, const char *name);
// The field, `fallback` when absent.
nb::object state_or(nb::handle model, nb::object Model::*field, const char *name, nb::handle fallback);
// A flag of the model; on something that is not a Model, the truth of its attribute, `absent`
// when it has none.
bool state_flag(nb::handle model, bool Model::*field, const char *name, bool absent);
void set_state_flag(nb::handle model, bool Model::*field, const char *name, bool value);

// Counts the calling thread into one of the model's per-thread depth maps, or out again (the
// entry goes when its depth reaches 0).
void enter_here(std::unordered_map<std::thread::id, int> &threads);
void leave_here(std::unordered_map<std::thread::id, int> &threads);

// Requirements skipped for the calling thread while this lives. On something that is not a
// Model, its `_bypass_requirements` set and the old value put back.
class RequirementsBypass {
public:
	explicit RequirementsBypass(nb::handle model);
	~RequirementsBypass();
	RequirementsBypass(const RequirementsBypass &) = delete;
	RequirementsBypass &operator=(const RequirementsBypass &) = delete;

private:
	nb::object model_, old_;
};

// Raises `ref_counter` by one and returns the new value: the number of the next generated alias.
std::int64_t next_ref_number(nb::handle model);

// A counter behind generated names (`_df_counter`, `_range_counter`, `_unique_counter`): its value,
// 0 when never stored, and storing the number taken.
std::int64_t counter(nb::handle model, std::optional<std::int64_t> Model::*field, const char *name);
void set_counter(nb::handle model, std::optional<std::int64_t> Model::*field, const char *name, std::int64_t n);

// Records a statement that declaration ran quietly and that failed, for inspection afterwards.
void record_quiet_failure(nb::handle model, const std::string &statement, const std::string &error);

void bind_model_state(nb::class_<Model> &cls);

// The bound class, for the areas that add their own methods to it in their binders, which run
// after the model area's.
nb::class_<Model> model_class();

} // namespace kelvo
