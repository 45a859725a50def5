#pragma once
// kelvo_duckdb.concept: Concept, the entity type of a model, and (in kelvo_duckdb.concept_helpers)
// its references, identity mapping and member lookup.
//
// Replacement points (looked up on kelvo_duckdb.concept at call time, because the expression tests
// stand a module of their own in):
//   Concept, ConceptReference  -- reached by the expression layer through its schema hooks
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/state/declaration_serial.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/common/state/read_only_run.hpp"
#include "kelvo/language/expr/base_expression.hpp"

#include <optional>
#include <string>

namespace kelvo {

// An entity type of a model; itself a node, the variable over all of its entities. The name,
// table and flags are typed. `identify_by` (a CallableDict), `extends` (the caller's own list)
// and `properties` (member name to member) stay Python containers: users and other subsystems
// change them in place. `partition_by` and `partitions` are stored unvalidated. The flags set by
// other subsystems are absent (AttributeError) until set; readers take absence as false.
struct Concept : BaseExpression {
	nb::object model;
	std::string concept_name;
	std::optional<std::string> table_name;
	nb::object identify_by, extends;
	bool identity_includes_type = false;
	nb::object partition_by, partitions, properties;
	bool synced = true;
	std::optional<bool> is_cte_backed, is_concept_union, table_pre_existed;
	// When it was declared (common/state/declaration_serial.hpp): a rollback forgets concepts declared inside.
	std::uint64_t declared_at = next_declaration_serial();
	// The read-only run that declared it (common/state/read_only_run.hpp), 0 for none: the run forgets it.
	std::uint64_t made_in_run = read_only_run();

	Concept() : BaseExpression(ExprKind::Concept) {
	}
	~Concept() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(model);
		f(identify_by);
		f(extends);
		f(partition_by);
		f(partitions);
		f(properties);
	}

	// The table's name; empty when it was set to None.
	const std::string &table() const {
		static const std::string none;
		return table_name ? *table_name : none;
	}
	bool cte_backed() const {
		return is_cte_backed.value_or(false);
	}
	bool concept_union() const {
		return is_concept_union.value_or(false);
	}
};

Concept *as_concept(nb::handle h);

// The declaration of a concept whose object is already constructed in place: what a subclass's
// own initialiser runs after constructing its fields. The arguments are the constructor's.
void declare_constructed_concept(Concept *raw, nb::object model, nb::object name, nb::object table_name,
                                 nb::object identify_by, nb::object extends, nb::object includes_type,
                                 nb::object partition_by, nb::object partitions, nb::object sync);

// One step of a walk over `extends`, held for the scope of that concept's level: parents appended
// after declaration can form a cycle, which ends the walk with a ValueError naming the concepts
// instead of recursing without bound. Each kind of walk (`walk`, compared by address) keeps its
// own path, since a member lookup may run other walks over the same concepts.
class ParentWalk {
public:
	ParentWalk(const char *walk, nb::handle cpt);
	~ParentWalk();
	ParentWalk(const ParentWalk &) = delete;
	ParentWalk &operator=(const ParentWalk &) = delete;

private:
	WalkGuard guard_;
};

// Readers that also accept the stand-in concepts tests build (plain objects carrying the same
// attribute names): our concepts answer from their fields, anything else by attribute.
std::string concept_name_text(nb::handle cpt);

// A CallableString of `value` bound to the reference `ref_obj`, as a reference's alias is.
nb::object callable_string_of(nb::handle value, nb::handle ref_obj);
// An instance of the Concept, or the ConceptReference, the module holds now; a new reference made
// by the latter.
bool is_concept_class_instance(nb::handle value);
bool is_concept_reference_class_instance(nb::handle value);
nb::object new_concept_reference(nb::handle cpt, nb::handle alias);
// The member table (a dict), or None when there is none.
nb::object concept_members(nb::handle cpt);
// A new list of the parents; empty when there are none.
nb::list concept_parents(nb::handle cpt);
bool concept_is_cte_backed(nb::handle cpt);

// Ordered identity keys (own, else the parents' merged), values through resolve_type_role.
nb::dict identity_scheme(nb::handle cpt);

// ValueError for member names that would overwrite a concept's structural fields.
void check_property_name_not_reserved(nb::handle name, const std::optional<std::string> &concept_name);
// ValueError for member names that are empty, hold NUL, begin with "_" or are taken by an
// attribute every concept has (a method such as `ref`); checked wherever a member enters a concept.
void check_member_name(nb::handle name, const std::optional<std::string> &concept_name);
// What a concept's declaration must pass before it issues anything (declaration_checks.cpp): its
// name, table name and identity keys carry no character a reading, an engine list, a mapping
// string or SQL text cannot, and every identity kind is a Type or a Concept. ValueError or
// TypeError naming the construct.
void check_concept_declaration(const std::string &name, const std::optional<std::string> &table_name,
                               nb::handle identify_by);

// Whether the live table has the column, names compared without regard to case, within the
// current schema and database; false when the table cannot be inspected.
bool real_column_exists(nb::handle model, const std::string &table_name, nb::handle column_name);

// Enters `member` under `name` in the concept's table and assigns its member reference to the
// concept's attribute (through the concept's assignment hook, which stores a reference as is).
void enter_member(nb::handle cpt, nb::handle name, nb::handle member);

// What a concept held under a member name before a declaration entered its own member there; a
// declaration that then fails puts it back, so the failed member is not kept.
class MemberSlot {
public:
	MemberSlot(nb::handle cpt, nb::handle name);
	void restore();

private:
	nb::object cpt_, name_, member_, attribute_; // invalid when absent
};

// enter_member, then `declare`; when `declare` fails, the concept gets back what it held.
template <class Declare>
void enter_member_then(nb::handle cpt, nb::handle name, nb::handle member, Declare &&declare) {
	MemberSlot before(cpt, name);
	enter_member(cpt, name, member);
	try {
		declare();
	} catch (...) {
		before.restore();
		throw;
	}
}

// What concept member lookups report for a name nobody declares (missing_member_help.cpp).
std::string missing_member_message(nb::handle concept_obj, const std::string &concept_name, const std::string &name);
nb::list find_sibling_property_concepts(nb::handle model, nb::handle requesting, nb::handle name);

// The concept and the field table (`_concept`, `_properties`) of an EntityCreation; nullopt for
// anything else. The query serializer writes a creation from these.
struct EntityCreationFields {
	nb::object concept_obj, properties;
};
std::optional<EntityCreationFields> entity_creation_fields(nb::handle h);
// Puts `fields` in place of an EntityCreation's field table.
void set_entity_creation_fields(nb::handle h, nb::object fields);
// The fields of the facts stated on a pending entity: a member value (PropertyFact) and a link
// (RelationshipFact); nullopt for anything else.
struct PropertyFactFields {
	nb::object entity_creation, property_name, value;
};
std::optional<PropertyFactFields> property_fact_fields(nb::handle h);
struct RelationshipFactFields {
	nb::object relationship_name, source, target;
};
std::optional<RelationshipFactFields> relationship_fact_fields(nb::handle h);

// Entity creation (entity_creation.cpp): `Concept.new` and the call form.
nb::object concept_new(nb::handle self, nb::args args, nb::kwargs kwargs);
// Concept._sync_schema: the schema marked dirty and the concept's table made to match.
void concept_sync_schema(nb::handle self);
// Concept.ref(alias): a new query variable over the concept, with an alias of its own when none is given.
nb::object concept_ref(nb::handle self, nb::handle alias);
// A member by name as `cpt.<name>` and `ref.<name>` read it when no attribute of that name is set:
// a reference of the concept's own member or a parent's, or the members every concept has;
// AttributeError naming the concept otherwise.
nb::object concept_member(nb::handle cpt, const std::string &name);
nb::object reference_member(nb::handle ref, const std::string &name);
nb::object concept_call(nb::handle self, nb::handle arg);

void bind_entity_creation(nb::module_ &helpers);
void bind_missing_member_help(nb::module_ &root);
void bind_concepts(nb::module_ &root);
void bind_concept_union(nb::module_ &root);

} // namespace kelvo
