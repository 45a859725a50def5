// kelvo_duckdb.relationship: multi-valued members declared from readings (links between
// concepts, weighted and indexed links, values, unary flags), their call form, operators and
// path-pattern builders. Storage is in relationship_storage.cpp, key formats in relationship_keys.cpp.
#include "kelvo/language/schema/relationship.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/subclass.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/paths/rpq_patterns.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_reference.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/readings.hpp"
#include "kelvo/language/schema/registry_index.hpp"
#include "kelvo/language/types/types.hpp"

#include <cstdint>

namespace kelvo {

namespace {

// The RelationshipName class, made once at bind time and held by its module.
PyObject *relationship_name_type = nullptr;

// -- declaration --------------------------------------------------------------------------------

// The value placeholder and the index roles of a reading's primitive placeholders.
struct ValueChoice {
	// Points into the vector of parsed placeholders, so a ValueChoice may not outlive that vector.
	const Placeholder *value;
	// The named primitives before the value, in reading order; each later becomes an index column
	// or an index argument.
	std::vector<TypedRole> extra_roles;
};

// The last primitive with a role is the value and the named ones before it are index roles. With
// Date as day and Float as price, the value is price and extra_roles holds day. If none has a
// role, the first primitive is the value; if some have, those without one are left out. The list
// must not be empty, since front() is taken when nothing is named; both callers test for that
// first.
ValueChoice choose_value(const std::vector<const Placeholder *> &primitives) {
	std::vector<const Placeholder *> named;
	for (const Placeholder *p : primitives) {
		if (p->role && !p->role->empty()) {
			named.push_back(p);
		}
	}
	ValueChoice out{named.empty() ? primitives.front() : named.back(), {}};
	// Written as i + 1 < size rather than i < size - 1, because size is unsigned and would wrap
	// around when no primitive is named.
	for (size_t i = 0; i + 1 < named.size(); ++i) {
		out.extra_roles.push_back({named[i]->name, *named[i]->role});
	}
	return out;
}

// The model's concept table, or None.
nb::object concept_table(nb::handle model) {
	return model_concepts(model);
}

// None stands for three cases alike: the model has no concept table, the reading names no such
// concept, or the table does not hold it. Callers need only one test.
nb::object concept_in(nb::handle table, const std::optional<std::string> &name) {
	if (table.is_none() || !name) {
		return nb::none();
	}
	return table.attr("get")(py_text(*name));
}

// Passes a plain str on purpose, so that set_relationship_name wraps it in a RelationshipName and
// updates name_text with it.
void set_name_text(nb::handle self, const std::string &text) {
	set_relationship_name(self, py_text(text));
}

} // namespace

// Parses the reading, settles the name, sorts the member into link, weighted link, value or flag,
// and only then enters it on its source concept. The name steps run from the most to the least
// specific, and each later one fills in only what is still unnamed, except short_name and a
// value's role, which replace what is there.
void declare_constructed_relationship(Relationship *raw, nb::object model, nb::object fstring, nb::object mapped_to,
                                      nb::object required, nb::object inverse, nb::object short_name,
                                      nb::object fk_on_source) {
	nb::handle self = nb::find(raw);
	// nanobind counts an instance as ready only once its __init__ has returned. The code below
	// already reaches this object through self, as set_relationship_name does, so it has to be
	// marked by hand first.
	nb::inst_mark_ready(self);
	Relationship &r = *raw;
	r.model = model;
	r.fstring = text_value(fstring, "fstring");
	r.mapped_to = mapped_to;
	r.custom_mapping = !mapped_to.is_none();
	r.required = truthy(required);
	r.inverse = inverse;
	r.fk_on_source = truthy(fk_on_source);
	// A default nb::object is a null handle, not None. Setting None gives readers of the name a
	// real Python object before any name is chosen.
	r.name = nb::none();

	// The two pointer lists below point into this vector, so it must stay in scope and unchanged
	// until the value has been chosen.
	std::vector<Placeholder> placeholders = parse_placeholders(r.fstring);
	std::vector<const Placeholder *> concepts, primitives;
	for (const Placeholder &p : placeholders) {
		if (p.is_concept) {
			concepts.push_back(&p);
			r.concepts_and_roles.push_back({p.name, p.role});
		} else {
			primitives.push_back(&p);
		}
	}
	// A lambda, so the reading is searched for a name only when no role or short name supplies
	// one.
	auto inferred = [&] { return infer_member_name(r.fstring); };
	// The first concept of the reading is the source and, given at least two, the last is the
	// target. Concepts in between, as in a three-way link, are kept only in concepts_and_roles.
	if (!concepts.empty()) {
		r.source_concept_name = concepts.front()->name;
	}
	if (concepts.size() > 1) {
		r.target_concept_name = concepts.back()->name;
		// Without a short name, the target's role names the link: a reading from Person to Person
		// with the role friend on the second gives a member called friend. Without a role, the
		// name is inferred from the reading's text.
		if (!nonempty(short_name)) {
			const std::optional<std::string> &role = concepts.back()->role;
			set_name_text(self, role && !role->empty() ? *role : inferred());
		}
	}
	if (r.target_concept_name) {
		// Decided from the concept table as it is at this moment. A target that is not in it comes
		// back as None and is treated as an ordinary, non-union one.
		nb::object target = concept_in(concept_table(model), r.target_concept_name);
		Concept *c = as_concept(target);
		bool is_union = c ? c->concept_union()
		                  : !target.is_none() && truthy(attr_or(target, "_is_concept_union", nb::bool_(false)));
		if (is_union) {
			r.is_union_typed = true;
			// Overrides the fk_on_source argument: a union-typed link has the flag set even when
			// the caller passed False.
			r.fk_on_source = true;
			nb::setattr(self, "_union_members", attr_or(target, "_union_members", nb::none()));
		}
	}
	// Any short name other than None replaces the name set above. An empty one leaves the member
	// unnamed, so the next step infers a name.
	if (!short_name.is_none()) {
		set_relationship_name(self, short_name);
	}
	if (!r.named()) {
		set_name_text(self, inferred());
	}
	// Last resort for a reading from which no name can be inferred: one is made from the source
	// concept and the reading itself.
	if (!r.named()) {
		set_name_text(self, anonymous_member_name(model, "rel", r.source_concept_name, r.fstring));
	}
	r.properties = nb::dict();
	r.target_type = nb::none();
	// No second concept means a value or a flag. Such a member keeps its data in a column named
	// after itself, which is why column_name is set here and must follow each later rename.
	if (!r.target_concept_name) {
		r.is_concept_to_concept = false;
		r.column_name = r.name_text;
		r.is_primitive_valued = !primitives.empty();
		if (!primitives.empty()) {
			ValueChoice choice = choose_value(primitives);
			r.extra_primitive_roles = std::move(choice.extra_roles);
			r.target_type = resolve_primitive_type_name(py_text(choice.value->name));
			// A role on the value placeholder beats the name chosen so far, short_name included,
			// and the column takes it too. A String value with the role nickname gives a member
			// and a column both called nickname.
			if (choice.value->role && !choice.value->role->empty()) {
				set_name_text(self, *choice.value->role);
				r.column_name = r.name_text;
			}
		} else {
			// A reading with one concept and no primitive, such as one saying that a person is
			// active, is a unary flag and so holds true or false.
			r.target_type = primitive_type(Primitive::Boolean);
		}
	} else if (concepts.size() == 2 && !primitives.empty()) {
		// Exactly two concepts plus a primitive make a weighted link. An Integer with the role
		// score gives value_type Integer and value_column_name score; without a role the column is
		// called value. With three or more concepts both fields stay unset.
		ValueChoice choice = choose_value(primitives);
		r.extra_primitive_roles = std::move(choice.extra_roles);
		r.value_type = choice.value->name;
		r.value_column_name =
		    choice.value->role && !choice.value->role->empty() ? *choice.value->role : std::string("value");
	}

	nb::object table = concept_table(model);
	// Without a source concept, a name or a concept table there is nowhere to enter the member, so
	// the object stays declared but unattached. bind_name can still attach it later.
	if (!r.source_concept_name || r.source_concept_name->empty() || !r.named() || table.is_none()) {
		return;
	}
	nb::object source = concept_in(table, r.source_concept_name);
	if (source.is_none()) {
		return;
	}
	// Only a bound Concept supplies its name here. For another kind of source the checks below get
	// no name, or an empty text.
	std::optional<std::string> source_name =
	    as_concept(source) ? std::optional<std::string>(concept_name_text(source)) : std::nullopt;
	// Both checks run before the member is entered and its storage made, so a refused name leaves
	// the concept's members as they were.
	check_property_name_not_reserved(r.name, source_name);
	check_declaration_names(r, source_name.value_or(""), r.name_or_empty());
	enter_member_then(source, r.name, self, [&] { relationship_sync_schema(self, source); });
}

namespace {

void relationship_init(Relationship *raw, nb::object model, nb::object fstring, nb::object mapped_to,
                       nb::object required, nb::object inverse, nb::object short_name, nb::object fk_on_source) {
	// __init__ receives raw memory, so the fields must be constructed in place before the
	// declaration assigns to them.
	new (raw) Relationship();
	declare_constructed_relationship(raw, std::move(model), std::move(fstring), std::move(mapped_to),
	                                 std::move(required), std::move(inverse), std::move(short_name),
	                                 std::move(fk_on_source));
}

// Moves the relationship to a new attribute name on its concept: checks the name, drops a value
// member's old entries, enters it under the new name and syncs the storage. If the sync throws,
// the entry under the new name is undone, a renamed value member goes back to its old name, and
// the error is passed on.
void bind_name(nb::handle self, nb::handle source, nb::handle name) {
	Relationship &r = rel_of(self);
	Concept *c = as_concept(source);
	std::optional<std::string> concept_name =
	    c ? std::optional<std::string>(c->concept_name) : [&]() -> std::optional<std::string> {
		nb::object n = attr_or(source, "_concept_name", nb::none());
		return n.is_none() ? std::nullopt : std::optional<std::string>(text_of(n));
	}();
	// Both checks come before the first change, so a refused name needs no undoing.
	check_property_name_not_reserved(name, concept_name);
	check_declaration_names(r, concept_name.value_or(""), nb::isinstance<nb::str>(name) ? text_of(name) : "");
	// Holds its own reference, because the next line replaces r.name while the old object is still
	// needed to remove the old entries and to restore the name after a failure.
	nb::object previous = r.name;
	set_relationship_name(self, name);
	r.source_concept_name = concept_name;
	// A value member was already entered under the name from its declaration, often its role.
	// Declared as nickname and then assigned to nick, it must lose the entry nickname or it would
	// be listed twice. The identity test spares another member that has since taken the old name.
	if (r.is_primitive_valued && nonempty(previous) && !previous.equal(name)) {
		nb::object props = concept_members(source);
		if (!props.is_none() && nb::borrow<nb::dict>(props).contains(previous) &&
		    nb::handle(props[previous]).is(self)) {
			PyDict_DelItem(props.ptr(), previous.ptr());
		}
		// Looks in the concept's own __dict__, not through attribute lookup, and deletes the entry
		// only if it is a property reference. Anything else stored under the old name stays.
		nb::object own = nb::getattr(source, "__dict__", nb::none());
		if (nb::isinstance<nb::dict>(own) && nb::borrow<nb::dict>(own).contains(previous) &&
		    is_property_reference(nb::borrow<nb::dict>(own)[previous])) {
			nb::delattr(source, previous);
		}
	}
	bool renamed = r.is_primitive_valued && nonempty(previous) && !previous.equal(name);
	// Must be taken before enter_member overwrites the slot: it remembers what the concept had
	// under the new name, so that restore() can put it back.
	MemberSlot before(source, r.name);
	enter_member(source, r.name, self);
	// The column of a value or flag is named after the member, so it changes before the sync,
	// which works on the storage under the new name. Links have no such column.
	if (!r.target_concept_name) {
		r.column_name = r.name_text;
	}
	try {
		relationship_sync_schema(self, source);
	} catch (...) {
		before.restore();
		// A refused rename (its rows could not move) leaves the member under its old name, where
		// its rows still are.
		if (renamed) {
			// The name and the column go back first, because enter_member below takes its key from
			// r.name. It has to be entered again since its old entry was deleted above.
			set_relationship_name(self, previous);
			if (!r.target_concept_name) {
				r.column_name = r.name_text;
			}
			enter_member(source, r.name, self);
		}
		throw;
	}
}

// -- call form ----------------------------------------------------------------------------------

nb::object relationship_call(nb::handle self, nb::args args) {
	// Both endpoints given and the value left out would bind the pairs to the wrong columns.
	raise_if_weighted_binary_call_omits_value(self, args, "direct call form Rel(source, target, value)");
	Relationship &r = rel_of(self);
	size_t n = r.extra_primitive_roles.size();
	// A value member indexed by n roles takes a source, n index values and the value. Indexed by
	// day and hour, it takes 2 + 2 = 4 arguments. Links are not counted here, only values.
	if (n > 0 && !r.is_concept_to_concept && nb::len(args) != n + 2) {
		std::string texts;
		for (const TypedRole &role : r.extra_primitive_roles) {
			texts += (texts.empty() ? "" : ", ") + role.role;
		}
		raise_error(PyExc_TypeError, "'" + text_of_value(r.name) + "' is indexed by " + texts + ", so it takes " +
		                                 std::to_string(n + 2) + " arguments (source, " + std::to_string(n) +
		                                 " index value(s), value); " + std::to_string(nb::len(args)) + " were given");
	}
	// Comes after the count check, so the error reports the number of arguments the caller wrote.
	nb::object resolved = resolve_navigated_endpoints(self, args);
	return make_node(new RelationshipCall(nb::borrow(self), std::move(resolved)));
}

// -- path-pattern builders ----------------------------------------------------------------------

void reject_union_typed_rpq(nb::handle self, const std::string &method) {
	// The flag is set at declaration when the target is a concept union. The path builders below
	// call this before they make a pattern.
	if (rel_of(self).is_union_typed) {
		raise_error(PyExc_NotImplementedError,
		            "'" + text_of_value(rel_of(self).name) + "'." + method +
		                "() -- RPQ traversal through a concept_union(...)-typed relationship is not supported yet");
	}
}

// A missing max_hops means an exact count, so repeat(3) is the range 3 to 3, while repeat(2, 4)
// keeps both bounds.
nb::object repeat(nb::handle self, nb::handle min_hops, nb::handle max_hops) {
	// Called through the Python attribute rather than directly, so a subclass that overrides the
	// check is respected.
	self.attr("_reject_union_typed_rpq")("repeat");
	nb::object hi = max_hops.is_none() ? nb::borrow(min_hops) : nb::borrow(max_hops);
	nb::int_ zero(0);
	// Refuses repeat(0) and repeat(0, 0), which both come out as 0 to 0. repeat(0, 4) passes,
	// because its upper bound is not zero.
	if (min_hops.equal(zero) && hi.equal(zero)) {
		raise_error(PyExc_ValueError, ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for '0 "
		                              "or more' or .repeat(0, N) for a bounded range");
	}
	return make_repeat_pattern(self, min_hops, hi);
}

// The name may be None: the >> operators call label() without one to turn a bare relationship into
// a pattern step.
nb::object label(nb::handle self, nb::handle name) {
	self.attr("_reject_union_typed_rpq")("label");
	return make_label(self, name);
}

// A negative Hi stands for no upper bound, so star is 0 and up, plus is 1 and up, and opt is 0 to
// 1. Method is the name shown if a union-typed link is refused.
template <const char *Method, long Lo, long Hi>
nb::object repeat_builder(nb::handle self) {
	self.attr("_reject_union_typed_rpq")(Method);
	return make_repeat(self, Lo, Hi < 0 ? std::nullopt : std::optional<long>(Hi));
}
// Named arrays, because a string literal cannot be a template argument. The operator texts further
// down are declared this way for the same reason.
constexpr char kStar[] = "star";
constexpr char kPlus[] = "plus";
constexpr char kOpt[] = "opt";

// -- operators ----------------------------------------------------------------------------------

// Frame 0 is the code that applied the operator: the operator itself runs as C++, no frame.
nb::object equality(nb::handle self, nb::handle other, bool equal) {
	// Two member declarations compare by identity when the caller is internal code or both are the
	// same object; otherwise == and != build a query expression. Library code can therefore test
	// members with ==, while a user's comparison of two different members becomes a condition. For
	// self != self, the identity is true and equal is false, so the result is False.
	if (is_member_declaration(other)) {
		if (caller_is_internal(0) || other.is(self)) {
			return nb::bool_(other.is(self) == equal);
		}
	}
	return new_expression(self, equal ? "==" : "!=", other);
}

template <const char *Op>
nb::object binary(nb::handle self, nb::handle other) {
	return new_expression(self, Op, other);
}
// Serves the case where the relationship is the right operand: 5 - rel calls rel.__rsub__(5), so
// the operands are swapped back to give 5 - rel. For subtraction the order changes the result.
template <const char *Op>
nb::object reflected(nb::handle self, nb::handle other) {
	return new_expression(other, Op, self);
}
constexpr char kLt[] = "<", kLe[] = "<=", kGt[] = ">", kGe[] = ">=", kAdd[] = "+", kSub[] = "-", kMul[] = "*",
               kDiv[] = "/";

// -- RelationshipName ---------------------------------------------------------------------------

nb::object make_relationship_name() {
	nb::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
	nb::dict ns;
	// Python turns __new__ into a static method by itself only when it is a plain Python function.
	// This one is a nanobind function, so it is wrapped explicitly; otherwise cls would not arrive
	// as the first argument.
	ns["__new__"] = nb::module_::import_("builtins")
	                    .attr("staticmethod")(nb::cpp_function(
	                        [str_type](nb::handle cls, nb::handle value, nb::handle relationship) {
		                        // Calling str.__new__ with cls gives an instance of the subclass,
		                        // whose __dict__ can hold the link back to the relationship.
		                        nb::object text = str_type.attr("__new__")(cls, value);
		                        nb::setattr(text, "_relationship", relationship);
		                        return text;
	                        },
	                        "cls"_a, "value"_a.none(), "relationship"_a.none() = nb::none()));
	// Only reached for what a string lacks: most often `.alias` meant for a concept's `name`.
	ns["__getattr__"] = subclass_method("__getattr__", [](nb::handle self, const std::string &attr) -> nb::object {
		// Python and its libraries probe objects for underscore names, so these get a short
		// AttributeError instead of the long hint meant for people.
		if (!attr.empty() && attr[0] == '_') {
			raise_error(PyExc_AttributeError, attr);
		}
		// Reads __dict__ directly, so a name without a stored relationship yields None here and
		// gets the ordinary error below instead of failing on _relationship.
		nb::dict own = nb::borrow<nb::dict>(nb::getattr(self, "__dict__"));
		nb::object rel = own.contains("_relationship") ? nb::object(own["_relationship"]) : nb::none();
		std::optional<std::string> cpt;
		if (Relationship *owner = as_relationship(rel)) {
			// The hint names the source concept, or the target when there is no source. With
			// neither, the ordinary missing-attribute message is raised.
			cpt = owner->source_concept_name && !owner->source_concept_name->empty() ? owner->source_concept_name
			                                                                         : owner->target_concept_name;
		}
		if (!cpt || cpt->empty()) {
			raise_error(PyExc_AttributeError, "'RelationshipName' object has no attribute '" + attr + "'");
		}
		std::string r = text_of_value(self), c = *cpt;
		raise_error(PyExc_AttributeError,
		            "'" + r + ".name' is the relationship's OWN name (the string '" + r + "'), so it has no '." + attr +
		                "' -- it is not " + c +
		                "'s 'name' property, which is the usual intent. A Relationship has no projectable properties "
		                "of its own; bind the concept to a reference and project from that instead:\n    customer = " +
		                c + ".ref()\n    ....where(" + r + "(customer)).select(customer.name.alias('customer'))");
	});
	return make_subclass("RelationshipName", str_type, ns, kRelationshipModule);
}

// Lets a relationship be put into another reading's f-string: knows formats as {Concept:knows},
// and with the format spec friend as {Concept:knows:friend}.
nb::object format_relationship(nb::handle self, const std::string &spec) {
	std::string text = "{Concept:" + text_of_value(rel_of(self).name);
	if (!spec.empty()) {
		text += ":" + spec;
	}
	return nb::str((text + "}").c_str());
}

// Raises AttributeError while nothing has been recorded, so Python code can use hasattr or a
// getattr default. Once recorded, each half of the pair can still be None, meaning that this flag
// was not stated.
nb::object stated_of(JoinTable &j) {
	if (!j.stated_qualification) {
		PyErr_SetString(PyExc_AttributeError, "_stated_qualification");
		throw nb::python_error();
	}
	return nb::make_tuple(optional_flag(j.stated_qualification->first), optional_flag(j.stated_qualification->second));
}

void bind_join_table(nb::module_ &m) {
	nb::class_<JoinTable> cls(m, "JoinTable", "A bridge (join) table a many-to-many member is mapped onto.",
	                          nb::dynamic_attr(), nb::type_slots(gc_slots<JoinTable>()));
	cls.def(
	    "__init__",
	    [](JoinTable *j, nb::handle table, nb::handle src, nb::handle tgt, nb::handle src_q, nb::handle tgt_q,
		   nb::handle index_keys) {
		    // Filled by position, so the values must stay in the order of JoinTable's fields.
		    // Qualification flags left as None stay unset, to be derived later, and the last field
		    // starts without a recorded statement. None or an empty index_keys gives an empty
		    // list.
		    new (j)
		        JoinTable{text_value(table, "table_name"),
				          text_value(src, "source_key"),
				          text_value(tgt, "target_key"),
				          truthy(index_keys) ? text_list_value(index_keys, "index_keys") : std::vector<std::string>(),
				          optional_flag_value(src_q),
				          optional_flag_value(tgt_q),
				          std::nullopt};
	    },
	    "table_name"_a.none(), "source_key"_a.none(), "target_key"_a.none(), "source_qualified"_a.none() = nb::none(),
	    "target_qualified"_a.none() = nb::none(), "index_keys"_a.none() = nb::none());
	text_field(cls, "table_name", &JoinTable::table_name);
	text_field(cls, "source_key", &JoinTable::source_key);
	text_field(cls, "target_key", &JoinTable::target_key);
	cls.def_prop_rw(
	    "index_keys", [](JoinTable &j) { return text_list(j.index_keys); },
	    [](JoinTable &j, nb::handle v) { j.index_keys = text_list_value(v, "index_keys"); }, nb::arg("value").none());
	// The lambdas capture the member pointer by value, because they outlive the loop; a reference
	// to the loop variable would dangle.
	for (auto [name, member] : {std::pair{"source_qualified", &JoinTable::source_qualified},
	                            std::pair{"target_qualified", &JoinTable::target_qualified}}) {
		cls.def_prop_rw(
		    name, [member](JoinTable &j) { return optional_flag(j.*member); },
		    [member](JoinTable &j, nb::handle v) { j.*member = optional_flag_value(v); }, nb::arg("value").none());
	}
	cls.def_prop_rw("_stated_qualification", &stated_of, [](JoinTable &j, nb::handle v) {
		// Accepts whatever iterable Python can turn into a tuple, then insists on exactly two
		// entries, the source flag and the target flag.
		nb::object seq = nb::tuple(v);
		if (nb::len(seq) != 2) {
			raise_error(PyExc_TypeError, "_stated_qualification must be a pair");
		}
		j.stated_qualification = std::pair{optional_flag_value(seq[0]), optional_flag_value(seq[1])};
	});
}

// Names other modules import from here rather than from their own modules.
void reexport(nb::module_ &m) {
	struct From {
		const char *module, *name;
	};
	// Only the first entry spells out From: it fixes the list's element type, and the bare braces
	// after it convert to that.
	for (From f : {From{"kelvo_duckdb.expression", "BaseExpression"},
	               {"kelvo_duckdb.expression", "AliasedExpression"},
	               {"kelvo_duckdb.expression", "PresenceExpression"},
	               {"kelvo_duckdb.expression", "DistinctExpression"},
	               {"kelvo_duckdb.expression", "NegatedExpression"},
	               {"kelvo_duckdb.expression", "FunctionCallExpression"},
	               {"kelvo_duckdb.expression", "PropertyReferenceCall"},
	               {"kelvo_duckdb.expression", "RelationshipCall"},
	               {"kelvo_duckdb.expression", "PropertyReference"},
	               {"kelvo_duckdb.expression", "Expression"},
	               {"kelvo_duckdb.expression", "caller_is_internal_ast_code"},
	               {"kelvo_duckdb.property", "ForeignKey"},
	               {"kelvo_duckdb.property", "parse_fstring"},
	               {"kelvo_duckdb.property", "infer_name"},
	               {"kelvo_duckdb.property", "Property"},
	               {"kelvo_duckdb.property", "PropertyDefinition"},
	               {"kelvo_duckdb.catalog_batch", "queue"}}) {
		// Copies the current object when the modules are bound, so the source modules must already
		// hold these names at that point, and a later reassignment there does not show up here.
		m.attr(f.name) = module_attr(f.module, f.name);
	}
}

} // namespace

Relationship *as_relationship(nb::handle h) {
	return bound_instance<Relationship>(h);
}

JoinTable *as_join_table(nb::handle h) {
	return bound_instance<JoinTable>(h);
}

void set_relationship_name(nb::handle self, nb::handle value) {
	Relationship &r = rel_of(self);
	// The exact type test excludes subclasses, so an existing RelationshipName is stored as it is
	// and not wrapped again. That lets bind_name put back the very same name object after a failed
	// rename.
	if (Py_IS_TYPE(value.ptr(), &PyUnicode_Type)) {
		r.name = nb::handle(relationship_name_type)(value, self);
	} else {
		r.name = nb::borrow(value);
	}
	if (r.name.is_none()) {
		r.name_text.reset();
	} else {
		r.name_text = text_of(r.name);
	}
}

nb::object new_join_table(std::string table, std::string source_key, std::string target_key,
                          std::optional<bool> source_qualified, std::optional<bool> target_qualified,
                          std::vector<std::string> index_keys) {
	auto *j = new JoinTable{std::move(table), std::move(source_key), std::move(target_key), std::move(index_keys),
	                        source_qualified, target_qualified,      std::nullopt};
	// Python takes over the allocation and deletes it with the wrapper, so callers hold only the
	// returned object.
	return nb::cast(j, nb::rv_policy::take_ownership);
}

void bind_relationships(nb::module_ &) {
	nb::module_ m = submodule(kRelationshipModule);
	reexport(m);
	m.attr("RelationshipName") = make_relationship_name();
	// A borrowed pointer: the temporary gives up its reference at once and the module attribute
	// keeps the class alive. It must be set before the first relationship gets a str name, because
	// set_relationship_name calls it.
	relationship_name_type = nb::object(m.attr("RelationshipName")).ptr();
	bind_join_table(m);
	bind_relationship_keys(m);

	nb::class_<Relationship> cls(m, "Relationship", "A multi-valued member of a concept, declared from its reading.",
	                             nb::dynamic_attr(), nb::is_weak_referenceable(),
	                             nb::type_slots(gc_slots<Relationship>()));
	cls.def(
	    "__init__",
	    [](Relationship *raw, nb::object model, nb::object fstring, nb::object mapped_to, nb::object required,
		   nb::object inverse, nb::object short_name, nb::object fk_on_source) {
		    // The whole declaration under the connection's statement lock, as a concept's.
		    LibraryWork work(model_con(model), "the declaration of a relationship");
		    // model is moved from here on, so the connection had to be read from it before this
		    // call.
		    relationship_init(raw, std::move(model), std::move(fstring), std::move(mapped_to), std::move(required),
			                  std::move(inverse), std::move(short_name), std::move(fk_on_source));
		    // Reached only when the declaration did not throw, which is how LibraryWork can tell a
		    // finished declaration from a failed one.
		    work.done();
	    },
	    "model"_a.none(), "fstring"_a.none(), "mapped_to"_a.none() = nb::none(), "required"_a.none() = false,
	    "inverse"_a.none() = nb::none(), "short_name"_a.none() = nb::none(), "fk_on_source"_a.none() = false);
	open_field(cls, "model", &Relationship::model);
	text_field(cls, "fstring", &Relationship::fstring);
	open_field(cls, "mapped_to", &Relationship::mapped_to);
	flag_field(cls, "_custom_mapping", &Relationship::custom_mapping);
	flag_field(cls, "required", &Relationship::required);
	open_field(cls, "inverse", &Relationship::inverse);
	flag_field(cls, "fk_on_source", &Relationship::fk_on_source);
	// The setter takes the Python handle, because the new RelationshipName must refer back to this
	// object. Assigning name changes only the name and its text mirror; the concept's entries and
	// the column stay, and moving those is the job of bind_name.
	cls.def_prop_rw(
	    "name", [](Relationship &r) { return r.name; },
	    [](nb::handle self, nb::handle value) { set_relationship_name(self, value); }, nb::arg("value").none());
	optional_text_field(cls, "source_concept_name", &Relationship::source_concept_name);
	noted_link_fields<Relationship>(cls);
	flag_field(cls, "is_primitive_valued", &Relationship::is_primitive_valued);
	optional_text_field(cls, "value_type", &Relationship::value_type);
	optional_text_field(cls, "value_column_name", &Relationship::value_column_name);
	cls.def_prop_rw(
	    "extra_primitive_roles", [](Relationship &r) { return typed_roles_list(r.extra_primitive_roles); },
	    [](Relationship &r, nb::handle v) { r.extra_primitive_roles = typed_roles_value(v, "extra_primitive_roles"); },
	    nb::arg("value").none());
	cls.def_prop_rw(
	    "concepts_and_roles", [](Relationship &r) { return concept_roles_list(r.concepts_and_roles); },
	    [](Relationship &r, nb::handle v) { r.concepts_and_roles = concept_roles_value(v, "concepts_and_roles"); },
	    nb::arg("value").none());
	flag_field(cls, "_is_union_typed", &Relationship::is_union_typed);
	open_field(cls, "properties", &Relationship::properties);
	open_field(cls, "target_type", &Relationship::target_type);
	cls.def_prop_rw(
	    "column_name",
	    [](Relationship &r) {
		    // Links between concepts have no such column and raise AttributeError, so hasattr
		    // tells them apart from values and flags.
		    if (!r.column_name) {
			    PyErr_SetString(PyExc_AttributeError, "column_name");
			    throw nb::python_error();
		    }
		    return *r.column_name;
	    },
	    [](Relationship &r, nb::handle v) { r.column_name = optional_text_value(v, "column_name"); },
	    nb::arg("value").none());
	for (auto [name, member] : {std::pair{"_concept_bridges", &Relationship::concept_bridges},
	                            std::pair{"_primitive_bridges", &Relationship::primitive_bridges},
	                            std::pair{"_algebraic_properties", &Relationship::algebraic_properties}}) {
		cls.def_prop_rw(
		    name,
		    [member, name](Relationship &r) {
			    // A null handle means that the store was never made and reads as a missing
			    // attribute. That differs from None, which is a valid object and is returned if it
			    // was assigned.
			    if (!(r.*member).is_valid()) {
				    PyErr_SetString(PyExc_AttributeError, name);
				    throw nb::python_error();
			    }
			    return r.*member;
		    },
		    [member](Relationship &r, nb::handle v) { r.*member = nb::borrow(v); }, nb::arg("value").none());
	}
	flag_field(cls, "_propagating", &Relationship::propagating);
	cls.def_prop_ro("table_name",
	                [](Relationship &r) -> nb::object {
		                // A JoinTable is read directly, another mapping object is asked for its
		                // own table_name, and a relationship without a mapping gives None.
		                if (JoinTable *j = as_join_table(r.mapped_to)) {
			                return py_text(j->table_name);
		                }
		                return truthy(r.mapped_to) ? nb::object(r.mapped_to.attr("table_name")) : nb::none();
	                })
	    .def("__call__", &relationship_call)
	    .def("__str__", [](Relationship &r) { return nonempty(r.name) ? nb::str(r.name) : nb::str(""); })
	    .def("__format__", &format_relationship, "format_spec"_a)
	    .def_prop_ro("subject", [](Relationship &r) { return text_or_none(r.source_concept_name); })
	    .def_prop_ro("target", [](Relationship &r) { return text_or_none(r.target_concept_name); })
	    .def(
	        "bind_name",
	        [](nb::handle self, nb::handle source, nb::handle name) {
		        // Takes the same statement lock as the constructor, since a rename also changes
		        // the concept's members and its storage, and done() is again skipped if it throws.
		        LibraryWork work(model_con(rel_of(self).model), "the declaration of a relationship");
		        bind_name(self, source, name);
		        work.done();
	        },
	        "source_concept"_a, "name"_a.none(),
	        "Gives the relationship its attribute name on its concept, as the model does on assignment: "
	        "knows.bind_name(\"knows\").")
	    .def("bridge_for", &relationship_bridge_for, "concept_name"_a.none() = nb::none(),
		     "The name of the table storing the relationship for that concept (its own mapping without one): "
		     "Person.knows.bridge_for(\"Person\").")
	    .def(
	        "primitive_bridge_mapping",
	        [](Relationship &r, nb::handle concept_name) {
		        return text_or_none(relationship_primitive_bridge_mapping(r, concept_name));
	        },
	        "concept_name"_a.none() = nb::none(),
	        "The table that stores the relationship's pairs for a value-typed role, or None: "
	        "Person.tags.primitive_bridge_mapping().")
	    .def("_sync_primitive_bridge", &relationship_sync_primitive_bridge, "source_concept"_a)
	    .def("_propagate_to_descendants", &relationship_propagate_to_descendants, "source_concept"_a)
	    .def("_sync_schema", &relationship_sync_schema, "source_concept"_a)
	    .def(
	        "_column_exists",
	        [](Relationship &r, nb::handle table, nb::handle column) { return column_exists(r.model, table, column); },
	        "table_name"_a.none(), "column_name"_a.none())
	    .def("_reject_union_typed_rpq", &reject_union_typed_rpq, "method_name"_a)
	    .def("repeat", &repeat, "min_hops"_a.none(), "max_hops"_a.none() = nb::none(),
		     "A path pattern of between min_hops and max_hops steps (exactly min_hops without max): model.rpq(a, "
		     "knows.repeat(2, 4), b).")
	    .def("label", &label, "name"_a.none() = nb::none(),
		     "A path pattern step under a label name, to read in the path's results: model.rpq(a, knows.label(\"k\"), "
		     "b).")
	    .def("star", &repeat_builder<kStar, 0, -1>,
		     "A path pattern of zero or more steps: model.rpq(a, knows.star(), b).")
	    .def("plus", &repeat_builder<kPlus, 1, -1>,
		     "A path pattern of one or more steps: model.rpq(a, knows.plus(), b).")
	    .def("opt", &repeat_builder<kOpt, 0, 1>, "A path pattern of zero or one step: model.rpq(a, knows.opt(), b).")
	    .def(
	        "__rshift__",
	        [](nb::handle self, nb::handle other) { return self.attr("label")().attr("__rshift__")(other); },
	        "other"_a.none())
	    .def(
	        "__rrshift__",
	        [](nb::handle self, nb::handle other) { return self.attr("label")().attr("__rrshift__")(other); },
	        "other"_a.none())
	    .def(
	        "__eq__", [](nb::handle self, nb::handle other) { return equality(self, other, true); }, "other"_a.none())
	    .def("__hash__", [](nb::handle self) { return reinterpret_cast<std::intptr_t>(self.ptr()); })
	    .def(
	        "__ne__", [](nb::handle self, nb::handle other) { return equality(self, other, false); }, "other"_a.none())
	    .def("__lt__", &binary<kLt>, "other"_a.none())
	    .def("__le__", &binary<kLe>, "other"_a.none())
	    .def("__gt__", &binary<kGt>, "other"_a.none())
	    .def("__ge__", &binary<kGe>, "other"_a.none())
	    .def("__add__", &binary<kAdd>, "other"_a.none())
	    .def("__sub__", &binary<kSub>, "other"_a.none())
	    .def("__mul__", &binary<kMul>, "other"_a.none())
	    .def("__truediv__", &binary<kDiv>, "other"_a.none())
	    .def("__radd__", &reflected<kAdd>, "other"_a.none())
	    .def("__rsub__", &reflected<kSub>, "other"_a.none())
	    .def("__rmul__", &reflected<kMul>, "other"_a.none());
}

} // namespace kelvo
