// kelvo_duckdb.relationship: multi-valued members declared from readings (links between
// concepts, weighted and indexed links, values, unary flags), their call form, operators and
// path-pattern builders. Storage is in relationship_storage.cpp, key formats in relationship_keys.cpp.
#include "kelvo/schema/relationship.hpp"

#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/fields.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/subclass.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/expr/nodes.hpp"
#include "kelvo/expr/property_reference.hpp"
#include "kelvo/schema/concept.hpp"

#include <cstdint>

namespace kelvo {

// Turns a reading into a member object, attaches it to its source concept and gives it the Python
// behaviour of something that can be called, compared and used in path patterns. relationship_init
// parses the placeholders, then settles endpoints, name and value in that order, because each step
// falls back on the one before. If the source is already in the model's registry, the names are
// checked, the member is registered and _sync_schema creates its storage; otherwise bind_name can
// take these steps later. Calls, operators and path builders then make expression or pattern
// objects that refer to the member.
void raise_if_weighted_binary_call_omits_value(nb::handle prop, nb::handle args, const std::string &spelling);

namespace {

bool is_property_declaration(nb::handle value) {
	return is_instance_of(value, "kelvo_duckdb.property", "Property");
}

nb::object relationship_name_of(nb::handle value, nb::handle rel) {
	// The class is put together at bind time as a Python subclass of str, so there is no C++ type
	// to construct and it is fetched from the module by name.
	return module_attr(kRelationshipModule, "RelationshipName")(value, rel);
}

// A plain str given as the name becomes a RelationshipName that knows its relationship.
void relationship_setattr(nb::handle self, const std::string &name, nb::handle value) {
	// The test is for exactly str, not its subclasses. A RelationshipName therefore passes through
	// without being wrapped again and keeps the relationship it was made with, and None is stored
	// as it is.
	if (name == "name" && Py_IS_TYPE(value.ptr(), &PyUnicode_Type)) {
		generic_setattr(self, "name", relationship_name_of(value, self));
		return;
	}
	generic_setattr(self, name.c_str(), value);
}

void set_name(nb::handle self, nb::handle value) {
	// Takes the same path as an assignment from Python. Writing the field directly would store a
	// plain str that does not know its relationship.
	relationship_setattr(self, "name", value);
}

// -- declaration --------------------------------------------------------------------------------

struct Placeholder {
	// The role is None when the reading gives none, as in {Concept:Order}.
	nb::object name, role;
};

// The value placeholder and the index roles of a reading's primitive placeholders.
struct ValueChoice {
	Placeholder value;
	nb::list extra_roles;
};

// The list must not be empty, since its first entry is the value when no primitive has a role.
// Otherwise the last one with a role is the value and the earlier ones with roles become indexes:
// roles year, region and amount give the value amount with the indexes year and region. Primitives
// without a role then play no part.
ValueChoice choose_value(const std::vector<Placeholder> &primitives) {
	std::vector<const Placeholder *> named;
	for (const Placeholder &p : primitives) {
		if (nonempty(p.role)) {
			named.push_back(&p);
		}
	}
	ValueChoice out{named.empty() ? primitives.front() : *named.back(), nb::list()};
	// The last named entry is the value and is left out. Writing the bound as i + 1 keeps it right
	// for an empty list, where size() - 1 would wrap round to a huge number.
	for (size_t i = 0; i + 1 < named.size(); ++i) {
		out.extra_roles.append(nb::make_tuple(named[i]->name, named[i]->role));
	}
	return out;
}

nb::object concept_table(nb::handle model) {
	return attr_or(model, "_concepts", nb::none());
}

// Records the member on the concept and makes it reachable as the concept's attribute.
void register_member(nb::handle cpt, nb::handle name, nb::handle self) {
	// The dict entry is simply assigned, so a member already listed under this name is replaced.
	nb::borrow<nb::dict>(cpt.attr("properties"))[name] = self;
	nb::setattr(cpt, name, new_property_reference(cpt, name, self));
}

void relationship_init(Relationship *raw, nb::object model, nb::object fstring, nb::object mapped_to,
                       nb::object required, nb::object inverse, nb::object short_name, nb::object fk_on_source) {
	// nanobind hands __init__ raw memory, so the object is constructed in place. It is marked
	// ready at once because the code below already uses it as a Python object, setting attributes
	// and calling _sync_schema before __init__ returns.
	new (raw) Relationship();
	nb::handle self = nb::find(raw);
	nb::inst_mark_ready(self);
	Relationship &r = *raw;
	r.model = model;
	r.fstring = fstring;
	r.mapped_to = mapped_to;
	// Remembers whether the mapping came from the caller, which mapped_to alone cannot tell once
	// something else has filled it in.
	r.custom_mapping = nb::bool_(!mapped_to.is_none());
	r.required = required;
	r.inverse = inverse;
	r.fk_on_source = fk_on_source;
	// A default nb::object is a null pointer and not None, so these fields need a real Python
	// value before the code below tests them.
	r.name = r.source_concept_name = r.target_concept_name = nb::none();
	r.is_concept_to_concept = nb::bool_(true);
	r.is_primitive_valued = nb::bool_(false);
	r.value_type = r.value_column_name = nb::none();
	r.extra_primitive_roles = nb::list();

	std::vector<Placeholder> concepts, primitives;
	nb::list pairs;
	// The parser returns the placeholders in reading order, and the choice of source and target
	// below depends on that order.
	for (nb::handle ph : call_module_function("kelvo_duckdb.property", "parse_fstring_placeholders", fstring)) {
		Placeholder p{ph["name"], ph["role"]};
		if (text_of_value(ph["type"]) == "Concept") {
			concepts.push_back(p);
			pairs.append(nb::make_tuple(p.name, p.role));
		} else {
			primitives.push_back(p);
		}
	}
	r.concepts_and_roles = pairs;
	auto inferred = [&] { return call_module_function("kelvo_duckdb.property", "infer_name", fstring); };
	if (!concepts.empty()) {
		r.source_concept_name = concepts.front().name;
	}
	// The last concept is the target, so a reading over A, B and C links A to C, and B appears
	// only in concepts_and_roles.
	if (concepts.size() > 1) {
		r.target_concept_name = concepts.back().name;
		if (!nonempty(short_name)) {
			// The target's role comes before the text of the reading: "{Concept:Customer} placed
			// {Concept:Order:orders}" is named orders, and without the role it is named placed.
			set_name(self, nonempty(concepts.back().role) ? concepts.back().role : inferred());
		}
	}
	r.is_union_typed = nb::bool_(false);
	if (!r.target_concept_name.is_none()) {
		nb::object table = concept_table(model);
		// The target may not be declared yet. It then counts as not being a union, because only
		// its entry in the registry could show otherwise.
		nb::object target = table.is_none() ? nb::none() : nb::object(table.attr("get")(r.target_concept_name));
		if (!target.is_none() && truthy(attr_or(target, "_is_concept_union", nb::bool_(false)))) {
			r.is_union_typed = nb::bool_(true);
			// For a union target this overrides the fk_on_source argument.
			r.fk_on_source = nb::bool_(true);
			nb::setattr(self, "_union_members", attr_or(target, "_union_members", nb::none()));
		}
	}
	// An empty short_name is stored here too, but the next test finds it empty and infers a name
	// instead.
	if (!short_name.is_none()) {
		set_name(self, short_name);
	}
	if (!nonempty(r.name)) {
		set_name(self, inferred());
	}
	// A reading made up only of placeholders has no words to infer from, so the name is generated
	// from the source concept and the reading.
	if (!nonempty(r.name)) {
		set_name(self, anonymous_member_name(model, "rel", r.source_concept_name, fstring));
	}
	r.properties = nb::dict();
	r.target_type = nb::none();
	// With no target the member holds a value or a flag, kept under a column named like the
	// member.
	if (r.target_concept_name.is_none()) {
		r.is_concept_to_concept = nb::bool_(false);
		nb::setattr(self, "column_name", r.name);
		r.is_primitive_valued = nb::bool_(!primitives.empty());
		if (!primitives.empty()) {
			ValueChoice choice = choose_value(primitives);
			r.extra_primitive_roles = choice.extra_roles;
			r.target_type =
			    call_module_function("kelvo_duckdb.types", "resolve_primitive_type_name", choice.value.name);
			if (nonempty(choice.value.role)) {
				// The value's role replaces the name settled above, short_name included.
				// "{Concept:Person} has {Primitive:Integer:age}" is first named has and ends up as
				// age, and column_name is set a second time to follow it.
				set_name(self, choice.value.role);
				nb::setattr(self, "column_name", r.name);
			}
		} else {
			// One concept and no primitive states something that is either true or not, such as
			// "{Concept:Order} is shipped".
			r.target_type = module_attr("kelvo_duckdb.types", "Boolean");
		}
	} else if (concepts.size() == 2 && !primitives.empty()) {
		// Only a link between exactly two concepts can be weighted. The value's type name goes
		// into value_type while target_type stays None, and a primitive without a role is stored
		// under the column name "value".
		ValueChoice choice = choose_value(primitives);
		r.extra_primitive_roles = choice.extra_roles;
		r.value_type = choice.value.name;
		r.value_column_name = nonempty(choice.value.role) ? choice.value.role : nb::object(nb::str("value"));
	}

	nb::object table = concept_table(model);
	// Without a source, a name or a registry there is nothing to attach to, so the member is left
	// complete but unregistered until bind_name is called.
	if (!nonempty(r.source_concept_name) || !nonempty(r.name) || table.is_none()) {
		return;
	}
	nb::object source = table.attr("get")(r.source_concept_name);
	if (source.is_none()) {
		return;
	}
	// Both name checks come before register_member, so a rejected name leaves the concept as it
	// was.
	check_property_name_not_reserved(r.name, attr_or(source, "_concept_name", nb::none()));
	check_declaration_names(self, source, r.name);
	register_member(source, r.name, self);
	// Storage comes last, when the member can already be found on its concept. The method is
	// looked up on the object, so an override in a Python subclass is the one that runs.
	self.attr("_sync_schema")(source);
}

void bind_name(nb::handle self, nb::handle source, nb::handle name) {
	Relationship &r = rel_of(self);
	nb::object concept_name = attr_or(source, "_concept_name", nb::none());
	check_property_name_not_reserved(name, concept_name);
	check_declaration_names(self, source, name);
	// Kept before set_name overwrites it, because the entries under the old name can only be found
	// through it.
	nb::object previous = r.name;
	set_name(self, name);
	r.source_concept_name = concept_name;
	// Only a primitive-valued member gives up its former name; for other members the old entry
	// stays beside the new one. An unchanged name has nothing to clear.
	if (truthy(r.is_primitive_valued) && nonempty(previous) && !previous.equal(name)) {
		nb::dict props = nb::borrow<nb::dict>(source.attr("properties"));
		// The old name may by now belong to another member, so the entry goes only if it is this
		// very object.
		if (props.contains(previous) && nb::handle(props[previous]).is(self)) {
			PyDict_DelItem(props.ptr(), previous.ptr());
		}
		// Looks only in the concept's own __dict__, since an ordinary lookup could also find an
		// attribute of its class, which delattr on the concept cannot remove. Anything there that
		// is not a property reference is left alone.
		nb::object own = nb::getattr(source, "__dict__", nb::none());
		if (nb::isinstance<nb::dict>(own) && nb::borrow<nb::dict>(own).contains(previous) &&
		    is_property_reference(nb::borrow<nb::dict>(own)[previous])) {
			nb::delattr(source, previous);
		}
	}
	// Uses r.name instead of the argument, because set_name may have wrapped the text in a
	// RelationshipName.
	register_member(source, r.name, self);
	// The column follows the name for members without a target, and it has to change before the
	// sync below reads it.
	if (r.target_concept_name.is_none()) {
		nb::setattr(self, "column_name", r.name);
	}
	self.attr("_sync_schema")(source);
}

// -- call form ----------------------------------------------------------------------------------

nb::object relationship_call(nb::handle self, nb::args args) {
	// Both endpoints given and the value left out would bind the pairs to the wrong columns.
	raise_if_weighted_binary_call_omits_value(self, args, "direct call form Rel(source, target, value)");
	nb::object roles = attr_or(self, "extra_primitive_roles", nb::none());
	size_t n = roles.is_none() || !truthy(roles) ? 0 : nb::len(roles);
	// An indexed value takes the source, one argument per index and the value, so the indexes year
	// and region mean four arguments. Links between concepts, and values without indexes, are not
	// counted here.
	if (n > 0 && !truthy(attr_or(self, "is_concept_to_concept", nb::bool_(true))) && nb::len(args) != n + 2) {
		nb::list texts;
		for (nb::handle role : roles) {
			// Each entry is a (type name, role) pair, and the message lists the roles.
			texts.append(nb::str(role[1]));
		}
		raise_error(PyExc_TypeError, "'" + text_of_value(self.attr("name")) + "' is indexed by " +
		                                 text_of_value(nb::str(", ").attr("join")(texts)) + ", so it takes " +
		                                 std::to_string(n + 2) + " arguments (source, " + std::to_string(n) +
		                                 " index value(s), value); " + std::to_string(nb::len(args)) + " were given");
	}
	// Resolved after the checks above, so that their counts refer to the arguments as the caller
	// wrote them.
	nb::object resolved = resolve_navigated_endpoints(self, args);
	return make_node(new RelationshipCall(nb::borrow(self), std::move(resolved)));
}

// -- path-pattern builders ----------------------------------------------------------------------

void reject_union_typed_rpq(nb::handle self, const std::string &method) {
	// An object without the flag counts as not union-typed. The builders call this through its
	// Python name, with their own name for the message.
	if (truthy(attr_or(self, "_is_union_typed", nb::bool_(false)))) {
		raise_error(PyExc_NotImplementedError,
		            "'" + text_of_value(self.attr("name")) + "'." + method +
		                "() -- RPQ traversal through a concept_union(...)-typed relationship is not supported yet");
	}
}

nb::object repeat(nb::handle self, nb::handle min_hops, nb::handle max_hops) {
	self.attr("_reject_union_typed_rpq")("repeat");
	// Leaving out max_hops asks for an exact count: repeat(3) means from 3 to 3 hops, while
	// repeat(1, 4) gives a range.
	nb::object hi = max_hops.is_none() ? nb::borrow(min_hops) : nb::borrow(max_hops);
	nb::int_ zero(0);
	// The bounds are arbitrary Python objects, so they are compared with Python equality. Only
	// zero for both is refused here; repeat(0, 4) goes through.
	if (min_hops.equal(zero) && hi.equal(zero)) {
		raise_error(PyExc_ValueError, ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for '0 "
		                              "or more' or .repeat(0, N) for a bounded range");
	}
	return module_attr("kelvo_duckdb.path", "RepeatPattern")(self, min_hops, hi);
}

nb::object label(nb::handle self, nb::handle name) {
	self.attr("_reject_union_typed_rpq")("label");
	return module_attr("kelvo_duckdb.rpq", "Label")(self, name);
}

template <const char *Method>
nb::object repeat_builder(nb::handle self) {
	// The template argument serves twice, as the method name in the error message and as the
	// attribute to fetch from kelvo_duckdb.rpq, so the two have to stay the same word.
	self.attr("_reject_union_typed_rpq")(Method);
	return module_attr("kelvo_duckdb.rpq", Method)(self);
}
// Named arrays are needed because a string literal cannot itself be a template argument.
constexpr char kStar[] = "star";
constexpr char kPlus[] = "plus";
constexpr char kOpt[] = "opt";

// -- operators ----------------------------------------------------------------------------------

bool is_declaration(nb::handle value) {
	return is_relationship_object(value) || is_property_declaration(value);
}

// Frame 0 is the code that applied the operator: the operator itself runs as C++, no frame.
nb::object equality(nb::handle self, nb::handle other, bool equal) {
	// Two declarations compare as a plain bool when internal code asks or when both are the same
	// object, so rel == rel is True and rel != rel is False. Different declarations compared in
	// user code, and a comparison with something like 5, give an expression instead.
	if (is_declaration(other)) {
		if (caller_is_internal(0) || other.is(self)) {
			// One formula serves both operators: with equal set to false, the same object yields
			// False and a different one True.
			return nb::bool_(other.is(self) == equal);
		}
	}
	return new_expression(self, equal ? "==" : "!=", other);
}

template <const char *Op>
nb::object binary(nb::handle self, nb::handle other) {
	return new_expression(self, Op, other);
}
template <const char *Op>
nb::object reflected(nb::handle self, nb::handle other) {
	// Python calls the reflected method with the right-hand operand as self. Swapping them back
	// keeps 5 - rel from turning into rel - 5.
	return new_expression(other, Op, self);
}
constexpr char kLt[] = "<", kLe[] = "<=", kGt[] = ">", kGe[] = ">=", kAdd[] = "+", kSub[] = "-", kMul[] = "*",
               kDiv[] = "/";

// -- RelationshipName ---------------------------------------------------------------------------

nb::object make_relationship_name() {
	nb::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
	nb::dict ns;
	// A str is immutable, so its text has to be given in __new__. Python makes __new__ static by
	// itself only for plain Python functions, which a cpp_function is not, hence the explicit
	// staticmethod.
	ns["__new__"] = nb::module_::import_("builtins")
	                    .attr("staticmethod")(nb::cpp_function(
	                        [str_type](nb::handle cls, nb::handle value, nb::handle relationship) {
		                        nb::object text = str_type.attr("__new__")(cls, value);
		                        // The name now refers to its relationship while the relationship
		                        // holds the name, so the two form a reference cycle.
		                        nb::setattr(text, "_relationship", relationship);
		                        return text;
	                        },
	                        "cls"_a, "value"_a.none(), "relationship"_a.none() = nb::none()));
	// Only reached for what a string lacks: most often `.alias` meant for a concept's `name`.
	ns["__getattr__"] = subclass_method("__getattr__", [](nb::handle self, const std::string &attr) -> nb::object {
		// Python and its libraries probe objects for underscore names, and those probes get a
		// short error without the advice below.
		if (!attr.empty() && attr[0] == '_') {
			raise_error(PyExc_AttributeError, attr);
		}
		// Read from __dict__ directly, because asking for a missing _relationship as an attribute
		// would lead back into this function.
		nb::dict own = nb::borrow<nb::dict>(nb::getattr(self, "__dict__"));
		nb::object rel = own.contains("_relationship") ? nb::object(own["_relationship"]) : nb::none();
		nb::object cpt = rel.is_none() ? nb::none() : attr_or(rel, "source_concept_name", nb::none());
		// The source concept is preferred for the example in the message, with the target as a
		// substitute while no source is known.
		if (!rel.is_none() && !nonempty(cpt)) {
			cpt = attr_or(rel, "target_concept_name", nb::none());
		}
		if (!nonempty(cpt)) {
			raise_error(PyExc_AttributeError, "'RelationshipName' object has no attribute '" + attr + "'");
		}
		std::string r = text_of_value(self), c = text_of_value(cpt);
		// This has to be an AttributeError despite the long text, since hasattr and getattr with a
		// default rely on that type to mean that the attribute is absent.
		raise_error(PyExc_AttributeError,
		            "'" + r + ".name' is the relationship's OWN name (the string '" + r + "'), so it has no '." + attr +
		                "' -- it is not " + c +
		                "'s 'name' property, which is the usual intent. A Relationship has no projectable properties "
		                "of its own; bind the concept to a reference and project from that instead:\n    customer = " +
		                c + ".ref()\n    ....where(" + r + "(customer)).select(customer.name.alias('customer'))");
	});
	return make_subclass("RelationshipName", str_type, ns, kRelationshipModule);
}

nb::object format_relationship(nb::handle self, const std::string &spec) {
	// Writes the member as a placeholder, so it can be embedded in another reading's f-string: a
	// member named orders gives {Concept:orders}, and with the format spec buyer it gives
	// {Concept:orders:buyer}.
	std::string text = "{Concept:" + text_of_value(self.attr("name"));
	if (!spec.empty()) {
		text += ":" + spec;
	}
	return nb::str((text + "}").c_str());
}

void bind_join_table(nb::module_ &m) {
	nb::class_<JoinTable> cls(m, "JoinTable", "A bridge (join) table a many-to-many member is mapped onto.",
	                          nb::dynamic_attr(), nb::type_slots(gc_slots<JoinTable>()));
	cls.def(
	    "__init__",
	    [](JoinTable *j, nb::object table, nb::object src, nb::object tgt, nb::object src_q, nb::object tgt_q,
		   nb::object index_keys) {
		    // The keys are copied into a new list. None and an empty value both become an empty
		    // list, and later changes to the caller's list do not show up here.
		    nb::list keys;
		    if (!index_keys.is_none() && truthy(index_keys)) {
			    for (nb::handle k : index_keys) {
				    keys.append(k);
			    }
		    }
		    // The struct takes index_keys before the two qualified flags, whereas the Python
		    // signature puts it last, so the order here must follow the struct.
		    new (j)
		        JoinTable{std::move(table), std::move(src), std::move(tgt), keys, std::move(src_q), std::move(tgt_q)};
	    },
	    "table_name"_a.none(), "source_key"_a.none(), "target_key"_a.none(), "source_qualified"_a.none() = nb::none(),
	    "target_qualified"_a.none() = nb::none(), "index_keys"_a.none() = nb::none());
	open_field(cls, "table_name", &JoinTable::table_name);
	open_field(cls, "source_key", &JoinTable::source_key);
	open_field(cls, "target_key", &JoinTable::target_key);
	open_field(cls, "index_keys", &JoinTable::index_keys);
	open_field(cls, "source_qualified", &JoinTable::source_qualified);
	open_field(cls, "target_qualified", &JoinTable::target_qualified);
}

// Names other modules import from here rather than from their own modules.
void reexport(nb::module_ &m) {
	struct From {
		const char *module, *name;
	};
	// The values are copied once, at bind time. The source modules must therefore be filled before
	// this runs, and replacing a name there later does not change it here.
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
		m.attr(f.name) = module_attr(f.module, f.name);
	}
}

} // namespace

bool is_relationship_object(nb::handle value) {
	// Instances of Python subclasses of Relationship count as well.
	return nb::isinstance<Relationship>(value);
}

void bind_relationships(nb::module_ &) {
	nb::module_ m = submodule(kRelationshipModule);
	reexport(m);
	m.attr("RelationshipName") = make_relationship_name();
	bind_join_table(m);
	bind_relationship_keys(m);

	// Dynamic attributes are required, not just convenient: column_name and _union_members are set
	// on the object but are not among the fields below.
	nb::class_<Relationship> cls(m, "Relationship", "A multi-valued member of a concept, declared from its reading.",
	                             nb::dynamic_attr(), nb::is_weak_referenceable(),
	                             nb::type_slots(gc_slots<Relationship>()));
	cls.def("__init__", &relationship_init, "model"_a.none(), "fstring"_a.none(), "mapped_to"_a.none() = nb::none(),
	        "required"_a.none() = false, "inverse"_a.none() = nb::none(), "short_name"_a.none() = nb::none(),
	        "fk_on_source"_a.none() = false);
	// Pairs the Python name of each field with its C++ member. Code that goes through attr_or uses
	// the Python name, such as _is_union_typed for is_union_typed, so a renamed entry needs those
	// lookups changed as well.
	struct Field {
		const char *name;
		nb::object Relationship::*member;
	};
	for (Field f : {Field{"model", &Relationship::model},
	                {"fstring", &Relationship::fstring},
	                {"mapped_to", &Relationship::mapped_to},
	                {"_custom_mapping", &Relationship::custom_mapping},
	                {"required", &Relationship::required},
	                {"inverse", &Relationship::inverse},
	                {"fk_on_source", &Relationship::fk_on_source},
	                {"name", &Relationship::name},
	                {"source_concept_name", &Relationship::source_concept_name},
	                {"target_concept_name", &Relationship::target_concept_name},
	                {"is_concept_to_concept", &Relationship::is_concept_to_concept},
	                {"is_primitive_valued", &Relationship::is_primitive_valued},
	                {"value_type", &Relationship::value_type},
	                {"value_column_name", &Relationship::value_column_name},
	                {"extra_primitive_roles", &Relationship::extra_primitive_roles},
	                {"concepts_and_roles", &Relationship::concepts_and_roles},
	                {"_is_union_typed", &Relationship::is_union_typed},
	                {"properties", &Relationship::properties},
	                {"target_type", &Relationship::target_type}}) {
		open_field(cls, f.name, f.member);
	}
	// Overriding __setattr__ lets a name assigned from Python be wrapped just like one set in C++.
	// Further down the chain, >> starts from an unnamed label of the member, and __hash__ uses the
	// object's address because Python drops the default hash once __eq__ is defined.
	cls.def("__setattr__", &relationship_setattr, "name"_a, "value"_a.none())
	    .def_prop_ro("table_name",
		             [](Relationship &r) -> nb::object {
		                 // A member without a mapping has no table of its own to name, which shows
		                 // as None.
		                 return truthy(r.mapped_to) ? nb::object(r.mapped_to.attr("table_name")) : nb::none();
	                 })
	    .def("__call__", &relationship_call)
	    .def("__str__", [](Relationship &r) { return nonempty(r.name) ? nb::str(r.name) : nb::str(""); })
	    .def("__format__", &format_relationship, "format_spec"_a)
	    .def_prop_ro("subject", [](Relationship &r) { return r.source_concept_name; })
	    .def_prop_ro("target", [](Relationship &r) { return r.target_concept_name; })
	    .def("bind_name", &bind_name, "source_concept"_a, "name"_a)
	    .def("bridge_for", &relationship_bridge_for, "concept_name"_a.none() = nb::none())
	    .def("primitive_bridge_mapping", &relationship_primitive_bridge_mapping, "concept_name"_a.none() = nb::none())
	    .def("_sync_primitive_bridge", &relationship_sync_primitive_bridge, "source_concept"_a)
	    .def("_propagate_to_descendants", &relationship_propagate_to_descendants, "source_concept"_a)
	    .def("_sync_schema", &relationship_sync_schema, "source_concept"_a)
	    .def(
	        "_column_exists",
	        [](Relationship &r, nb::handle table, nb::handle column) {
		        // Asks through the Python module at call time, with the member's own model
		        // supplying the connection's context.
		        return nb::cast<bool>(
		            call_module_function("kelvo_duckdb.column_cache", "column_exists", r.model, table, column));
	        },
	        "table_name"_a.none(), "column_name"_a.none())
	    .def("_reject_union_typed_rpq", &reject_union_typed_rpq, "method_name"_a)
	    .def("repeat", &repeat, "min_hops"_a.none(), "max_hops"_a.none() = nb::none())
	    .def("label", &label, "name"_a.none() = nb::none())
	    .def("star", &repeat_builder<kStar>)
	    .def("plus", &repeat_builder<kPlus>)
	    .def("opt", &repeat_builder<kOpt>)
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
