#pragma once
// kelvo_duckdb.property: Property, the declaration of a single-valued member, and its two record
// classes ForeignKey and PropertyDefinition.
//
// Replacement points (looked up on kelvo_duckdb.property at call time, because the expression
// tests stand their own in, or take the module away):
//   raise_if_extra_index_roles_called, raise_if_index_role_in_target_position,
//   raise_if_weighted_binary_call_omits_value  -- reached from member references through
//   call_arity_checks
// The callers in this area call the functions below directly.
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/python.hpp"
#include "kelvo/common/state/declaration_serial.hpp"
#include "kelvo/common/state/read_only_run.hpp"
#include "kelvo/language/schema/kind.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// The explicit mapping of a member onto one foreign-key column.
struct ForeignKey {
	std::optional<std::string> column_name;
	// The column is also the holder's own identity: each holder row stands for the one entity it
	// references (a table of derived rows keyed like the entities), so the identity guard lets it be.
	// Set only by library code that builds such tables.
	bool shares_identity = false;

	template <class F>
	void for_each_ref(F &&) {
	}
};

// The value of a computed or static property in a definition; both fields are user values.
struct PropertyDefinition {
	nb::object prop_ref, value;

	template <class F>
	void for_each_ref(F &&f) {
		f(prop_ref);
		f(value);
	}
};

// A single-valued member. `mapped_to` holds None, a ForeignKey or a JoinTable (or whatever a
// caller assigned, which the storage sync refuses); `target_type` a Type or a "Number.size(" text;
// `inverse` and `definition` are user values. `_completed_sync_signature` lives in __dict__,
// absent until the first completed sync.
struct Property {
	nb::object model;
	std::string fstring;
	std::optional<std::string> column_name;
	bool custom_column_name = false;
	nb::object mapped_to;
	bool custom_mapping = false;
	bool required = false;
	nb::object inverse;
	std::string name;
	bool has_explicit_name = false;
	std::optional<std::string> source_concept_name, target_concept_name;
	nb::object target_type;
	bool is_concept_to_concept = false;
	nb::object definition;
	std::vector<ConceptRole> concepts_and_roles;
	std::vector<TypedRole> extra_primitive_roles;
	std::optional<std::string> placeholder_name;
	// When it was declared (common/state/declaration_serial.hpp): a rollback forgets members declared inside.
	std::uint64_t declared_at = next_declaration_serial();
	// The read-only run that declared it (common/state/read_only_run.hpp), 0 for none: the run forgets it.
	std::uint64_t made_in_run = read_only_run();

	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o : {&model, &mapped_to, &inverse, &target_type, &definition}) {
			f(*o);
		}
	}
};

// The object behind `h` when it is one of these classes (subclasses included), else nullptr.
Property *as_property(nb::handle h);
ForeignKey *as_foreign_key(nb::handle h);
PropertyDefinition *as_property_definition(nb::handle h);

// Property(model, reading, column_name=..., short_name=..., sync=...), as Python calls it.
nb::object new_property(nb::handle model, const std::string &reading, nb::handle column_name = nb::none(),
                        nb::handle short_name = nb::none(), bool sync = true);
nb::object new_foreign_key(const std::string &column_name);

// Property._sync_schema: the member's storage for `owner`, once per signature; None unless this
// call completed it.
nb::object property_sync_schema(nb::handle self, nb::handle owner);

// Whether the member's table has the column (the connection's column cache).
bool property_column_exists(Property &p, nb::handle table, nb::handle column);

// The arity checks of the direct and dotted call forms of weighted and indexed members; `prop`
// is a Property or a Relationship.
void raise_if_extra_index_roles_called(nb::handle prop, long arg_count, long expected, const std::string &spelling);
void raise_if_index_role_in_target_position(nb::handle prop, nb::handle args);
void raise_if_weighted_binary_call_omits_value(nb::handle prop, nb::handle args, const std::string &spelling);

// The three arity checks of a member reference's direct call with `n` arguments, as the module
// holds them now; nothing is checked when the module cannot be imported (no declaration of its
// kind can exist then).
void call_arity_checks(nb::handle decl, nb::handle args, size_t n, const char *spelling);

// The call form and operators of the Property class.
void add_property_call_forms(nb::handle cls);

void bind_property(nb::module_ &root);

} // namespace kelvo
