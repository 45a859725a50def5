// The regular path-query pattern language: label atoms over relationships, flattened sequences
// and alternations, repeats (kelvo_duckdb.rpq), and the single-relationship repeat of path walks
// (kelvo_duckdb.path).
#include "kelvo/language/paths/rpq_patterns.hpp"
#include "kelvo/language/paths/binders.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/expr/schema_hooks.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace kelvo {

namespace {

constexpr const char *kRpq = "kelvo_duckdb.rpq";
constexpr const char *kPath = "kelvo_duckdb.path";

// The root of the pattern classes. A subclass lists its Python references in visit_refs, and both
// for_each_ref and release_children work from that list, so a new field must be added to it or
// both will miss it.
struct Pattern {
	Pattern() = default;
	Pattern(const Pattern &) = delete;
	Pattern &operator=(const Pattern &) = delete;
	virtual ~Pattern() = default;
	virtual void visit_refs(RefVisitor) {
	}
	template <class F>
	void for_each_ref(F &&f) {
		visit_refs(RefVisitor(f));
	}

protected:
	// A long `a >> b >> c ...` chain is as deep as it is long; keep its teardown off the C stack.
	void release_children() {
		// Subclass destructors call this themselves. By the time ~Pattern runs, the virtual call
		// would reach the empty visit_refs of the base and release nothing.
		visit_refs([](nb::object &ref) { release_deferred(std::move(ref)); });
	}
};

// One edge label. `relationship` is what the caller passed, `rel_obj` is the object behind it, and
// `label` is the text settled at construction. A later change of the relationship's name does not
// alter the label, but it does show in the collected specs, which read the name from `rel_obj`.
struct Label : Pattern {
	nb::object relationship, rel_obj, label;

	Label(nb::object rel, nb::object obj, nb::object text)
	    : relationship(std::move(rel)), rel_obj(std::move(obj)), label(std::move(text)) {
	}
	~Label() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(relationship);
		f(rel_obj);
		f(label);
	}
};

// Seq and Alt: a flat list of children, none of the node's own kind. A chain `a >> b >> c ...`
// would copy its whole list at every step; instead each node holds the first `size` entries of a
// buffer that the node it extended may share, and `patterns` is its own list, made on first read.
// A node appends to a shared buffer only while nothing past its own entries is there yet, so no
// node ever sees another's children.
struct Group : Pattern {
	nb::list buffer;
	size_t size = 0;
	// Empty until `patterns` is first read. From then on this list, and no longer the buffer,
	// holds the node's children.
	nb::object own_list;

	Group(nb::list shared, size_t n) : buffer(std::move(shared)), size(n) {
	}
	~Group() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(buffer);
		f(own_list);
	}
	nb::object patterns() {
		if (!own_list.is_valid()) {
			// The slice is a copy, so a longer node that appends to the shared buffer cannot
			// change the list a caller holds. The same list is returned on later reads, so edits
			// to it become edits of this node.
			own_list = nb::steal(PyList_GetSlice(buffer.ptr(), 0, static_cast<Py_ssize_t>(size)));
			if (!own_list.is_valid()) {
				throw nb::python_error();
			}
		}
		return own_list;
	}
	// The children as walkers read them: the node's own list once a caller has seen it.
	template <class F>
	void for_each_child(F &&f) const {
		if (own_list.is_valid()) {
			for (nb::handle child : own_list) {
				f(child);
			}
			return;
		}
		// Bounded by this node's own size and not the length of the buffer, which may already hold
		// children of a longer node.
		for (size_t i = 0; i < size; ++i) {
			f(nb::handle(PyList_GET_ITEM(buffer.ptr(), static_cast<Py_ssize_t>(i))));
		}
	}
	// Whether a new node may append to this node's buffer in place.
	bool extendable() const {
		// Take a >> b, with the buffer [a, b] and size 2. Adding c puts it in the same buffer, and
		// the new node has size 3 while the old one still reads two children. Extending the old
		// node again finds length 3 against size 2, so its children are copied instead. A node
		// whose list has been read is refused as well, because a caller may have edited that list.
		return !own_list.is_valid() && nb::len(buffer) == size;
	}
};
// Seq and Alt differ in type alone, and flattened goes by that type: a Seq inside a Seq is spliced
// in, while an Alt inside a Seq stays one child.
struct Seq : Group {
	using Group::Group;
};
struct Alt : Group {
	using Group::Group;
};

// A pattern with its bounds, where a `max_hops` of None means no upper limit. The bounds stay the
// Python objects they were given as and are interpreted by quantifier when the regex is asked for.
struct Repeat : Pattern {
	nb::object pattern, min_hops, max_hops;

	Repeat(nb::object p, nb::object lo, nb::object hi)
	    : pattern(std::move(p)), min_hops(std::move(lo)), max_hops(std::move(hi)) {
	}
	~Repeat() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(pattern);
		f(min_hops);
		f(max_hops);
	}
};

// A Repeat over a single label atom, which is how it inherits its regex and its specs. `relation`
// keeps the caller's object beside the atom made from it.
struct RepeatPattern : Repeat {
	nb::object relation;

	RepeatPattern(nb::object rel, nb::object atom, nb::object lo, nb::object hi)
	    : Repeat(std::move(atom), std::move(lo), std::move(hi)), relation(std::move(rel)) {
	}
	// ~Repeat runs after this and visits its three fields once more, by then already handed over
	// for release.
	~RepeatPattern() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		Repeat::visit_refs(f);
		f(relation);
	}
};

// Raises NotImplementedError without a message. Being marked noreturn, it lets the lambdas that
// call it declare a result without returning one.
[[noreturn]] void raise_not_implemented() {
	PyErr_SetNone(PyExc_NotImplementedError);
	throw nb::python_error();
}

// The relationship behind an atom's argument: its `prop_obj` when it has one, else itself.
nb::object relationship_object(nb::handle relationship) {
	// A member reference such as Item.connected_to leads to the relationship it names. Other kinds
	// of reference are recognised by having a `prop_obj`, and anything without one stands for
	// itself.
	if (PropertyReference *ref = as_property_reference(relationship)) {
		return ref->prop_obj;
	}
	nb::object own = attr_opt(relationship, "prop_obj");
	return own.is_valid() ? own : nb::borrow(relationship);
}

nb::object resolve_label(nb::handle rel_obj, nb::handle label) {
	nb::object text;
	// The sources are tried in order: the label the caller gave, the declared name, the object's
	// `name`, and last its string form. A declaration for which the hook yields nothing falls
	// through to the later sources.
	if (!label.is_none()) {
		text = nb::borrow(label);
	} else if (schema_hooks().is_declaration(rel_obj)) {
		text = schema_hooks().declaration_name(rel_obj, nb::handle());
	}
	if (!text.is_valid()) {
		text = attr_opt(rel_obj, "name");
	}
	if (!text.is_valid()) {
		text = str_of(rel_obj);
	}
	// to_regex_string puts the label between backticks, so a backtick inside would end it early.
	// The check is made on the string form because a caller's label need not be a str; the label
	// itself is returned as given.
	if (contains(str_of(text), nb::str("`"))) {
		raise_error(PyExc_ValueError,
		            nb::cast<std::string>(Text()
		                                      .lit("RPQ label ")
		                                      .str(nb::repr(text))
		                                      .lit(" cannot contain a backtick (vesk_rpq_walk's regex grammar has no "
		                                           "escape sequence for one)")
		                                      .done()));
	}
	return text;
}

// Returns a bare pointer that the caller must hand on at once, as make_label does with make_node.
// The text is resolved first because `rel_obj` is moved away in the last line.
Label *new_label(nb::handle relationship, nb::handle label) {
	nb::object rel_obj = relationship_object(relationship);
	nb::object text = resolve_label(rel_obj, label);
	return new Label(nb::borrow(relationship), std::move(rel_obj), std::move(text));
}

// A new Seq or Alt over the operands: each coerced, one of the node's own kind spliced in. When
// the first is such a node whose buffer ends with its own children, the new node shares it.
template <class Kind>
Kind *flattened(nb::handle operands) {
	nb::list buffer;
	bool first = true;
	for (nb::handle operand : nb::iter(operands)) {
		// Converts a relationship into a label or raises TypeError. If a later operand is refused
		// after others were appended to a shared buffer, those entries lie past the first node's
		// size: it still reads its own children and just loses the chance to be extended in place.
		nb::object p = as_pattern(operand);
		Kind *same = nb::isinstance<Kind>(p) && nb::inst_ready(p) ? &nb::cast<Kind &>(p) : nullptr;
		if (first && same && same->extendable()) {
			// This shares the list object and copies nothing. It is limited to the first operand
			// because the buffer's existing entries have to be the beginning of the new node.
			buffer = same->buffer;
		} else if (same) {
			// The source may be the very buffer being appended to: for s >> s with s holding [a,
			// b], the walk stops at size 2 and leaves [a, b, a, b].
			same->for_each_child([&](nb::handle child) { buffer.append(child); });
		} else {
			buffer.append(p);
		}
		first = false;
	}
	size_t n = nb::len(buffer);
	return new Kind(std::move(buffer), n);
}

// Builds the result of one `>>` or `|`. The reflected operators pass the other operand first, so
// the written order survives when the left side is a relationship and not a Pattern.
template <class Kind>
nb::object group_of(nb::handle a, nb::handle b) {
	return make_node(flattened<Kind>(nb::make_tuple(a, b)));
}

// Goes through the Python method, so the override of the child's actual class is the one used.
std::string regex_of(nb::handle pattern) {
	return nb::cast<std::string>(pattern.attr("to_regex_string")());
}

// Brackets keep a child's operators to itself. A sequence of label a and the alternation of b and
// c reads (`a`) . ((`b`)|(`c`)).
std::string wrapped(nb::handle pattern) {
	return "(" + regex_of(pattern) + ")";
}

// Joins the bracketed children with `sep`. A group without children gives an empty string, and one
// with a single child gives just that child in brackets.
std::string group_regex(const Group &g, const char *sep) {
	std::string out;
	bool first = true;
	g.for_each_child([&](nb::handle child) {
		if (!first) {
			out += sep;
		}
		first = false;
		out += wrapped(child);
	});
	return out;
}

// Compares the way Python does, so True and 1.0 both count as 1. A comparison that raises is
// passed on as the Python error and not taken as unequal.
bool equals_int(nb::handle value, long n) {
	int rc = PyObject_RichCompareBool(value.ptr(), nb::int_(n).ptr(), Py_EQ);
	if (rc < 0) {
		throw nb::python_error();
	}
	return rc == 1;
}

// Picks the short form where there is one: (0, 1) gives ?, (0, None) gives * and (1, None) gives
// +. Other bounds are spelled out, so (2, None) gives {2,} and (2, 5) gives {2,5}.
std::string quantifier(const Repeat &r) {
	bool unbounded = r.max_hops.is_none();
	if (equals_int(r.min_hops, 0) && !unbounded && equals_int(r.max_hops, 1)) {
		return "?";
	}
	if (unbounded) {
		if (equals_int(r.min_hops, 0)) {
			return "*";
		}
		if (equals_int(r.min_hops, 1)) {
			return "+";
		}
		return "{" + text_of(r.min_hops) + ",}";
	}
	return "{" + text_of(r.min_hops) + "," + text_of(r.max_hops) + "}";
}

// Passes the same list and set down the tree, which is how a relationship used in several branches
// is still reported once.
void collect_child(nb::handle child, nb::handle specs, nb::handle seen) {
	child.attr("_collect_relationship_specs")(specs, seen);
}

// `head` already contains the opening bracket and the closing one is added here, giving for
// example rpq.seq(rpq.label('a'), rpq.label('b')).
nb::str group_repr(const Group &g, const char *head) {
	Text t;
	t.lit(head);
	bool first = true;
	g.for_each_child([&](nb::handle child) {
		if (!first) {
			t.lit(", ");
		}
		first = false;
		t.str(nb::repr(child));
	});
	return t.lit(")").done();
}

// Binds Seq and Alt, which differ in their separator and their repr. The lambdas keep the `sep`
// and `head` pointers for the life of the class, so both must be string literals.
template <class Kind>
void bind_group(nb::module_ &m, const char *name, const char *doc, const char *sep, const char *head) {
	nb::class_<Kind, Pattern>(m, name, doc, nb::type_slots(gc_slots<Kind>()))
	    .def("__init__",
		     [](Kind *self, nb::args patterns) {
		         // flattened allocates a node of its own, but nanobind wants this one built in the
		         // storage behind `self`. The buffer and size are moved over and the temporary is
		         // freed; its `own_list` was not made yet, so nothing else needs moving.
		         std::unique_ptr<Kind> made(flattened<Kind>(patterns));
		         new (self) Kind(std::move(made->buffer), made->size);
	         })
	    .def_prop_ro("patterns", [](Kind &g) { return g.patterns(); })
	    .def("to_regex_string", [sep](Kind &g) { return group_regex(g, sep); })
	    .def(
	        "_collect_relationship_specs",
	        [](Kind &g, nb::handle specs, nb::handle seen) {
		        g.for_each_child([&](nb::handle child) { collect_child(child, specs, seen); });
	        },
	        "specs"_a, "seen"_a)
	    .def("__repr__", [head](Kind &g) { return group_repr(g, head); });
}

// Makes the function behind `star`, `plus` and `opt`, with the bounds captured by value. For a
// label a, they give (`a`)*, (`a`)+ and (`a`)?.
auto repeat_of(long lo, std::optional<long> hi) {
	return [lo, hi](nb::handle operand) { return make_repeat(operand, lo, hi); };
}

void bind_rpq() {
	nb::module_ m = submodule(kRpq);
	// Registered first because nanobind needs the base before the classes derived from it. The
	// operators are defined here once, and the other patterns inherit them.
	nb::class_<Pattern>(m, "Pattern", "Base class for the RPQ pattern AST (Label/Seq/Alt/Repeat).", nb::dynamic_attr(),
	                    nb::is_weak_referenceable(), nb::type_slots(gc_slots<Pattern>()))
	    .def(nb::init<>())
	    .def(
	        "__rshift__", [](nb::handle self, nb::handle other) { return group_of<Seq>(self, other); },
	        "other"_a.none())
	    .def(
	        "__rrshift__", [](nb::handle self, nb::handle other) { return group_of<Seq>(other, self); },
	        "other"_a.none())
	    .def(
	        "__or__", [](nb::handle self, nb::handle other) { return group_of<Alt>(self, other); }, "other"_a.none())
	    .def(
	        "__ror__", [](nb::handle self, nb::handle other) { return group_of<Alt>(other, self); }, "other"_a.none())
	    .def("to_regex_string", [](nb::handle) -> nb::object { raise_not_implemented(); })
	    .def("collect_relationship_specs",
		     [](nb::handle self) {
		         // The list keeps the order in which specs are first met, and the set is what
		         // detects repeats. Both are new for each call.
		         nb::list specs;
		         self.attr("_collect_relationship_specs")(specs, nb::set());
		         return specs;
	         })
	    .def(
	        "_collect_relationship_specs", [](nb::handle, nb::handle, nb::handle) { raise_not_implemented(); },
	        "specs"_a.none(), "seen"_a.none());

	nb::class_<Label, Pattern>(m, "Label", "One edge-label atom backed by a relationship.",
	                           nb::type_slots(gc_slots<Label>()))
	    .def(
	        "__init__",
	        [](Label *self, nb::handle relationship, nb::handle label) {
		        // The steps of new_label, done here because the object goes into storage that
		        // nanobind has already allocated. Both lookups come before the construction, so a
		        // refused label leaves no half-built atom.
		        nb::object rel_obj = relationship_object(relationship);
		        nb::object text = resolve_label(rel_obj, label);
		        new (self) Label(nb::borrow(relationship), std::move(rel_obj), std::move(text));
	        },
	        "relationship"_a.none(), "label"_a.none() = nb::none())
	    .def_ro("relationship", &Label::relationship)
	    .def_ro("_rel_obj", &Label::rel_obj)
	    .def_ro("label", &Label::label)
	    .def("to_regex_string", [](Label &l) { return "`" + text_of(l.label) + "`"; })
	    .def(
	        "_collect_relationship_specs",
	        [](Label &l, nb::handle specs, nb::handle seen) {
		        // A spec is the label, the source concept's name and the relationship's name. One
		        // relationship under two labels therefore gives two specs. The tuple goes into a
		        // set, so the label has to be hashable.
		        nb::tuple spec = nb::make_tuple(l.label, l.rel_obj.attr("source_concept_name"), l.rel_obj.attr("name"));
		        if (!contains(seen, spec)) {
			        seen.attr("add")(spec);
			        specs.attr("append")(spec);
		        }
	        },
	        "specs"_a, "seen"_a)
	    .def("__repr__", [](Label &l) { return Text().lit("rpq.label(").str(nb::repr(l.label)).lit(")").done(); });

	bind_group<Seq>(m, "Seq", "Concatenation: matches each child pattern in order.", " . ", "rpq.seq(");
	bind_group<Alt>(m, "Alt", "Alternation: matches any one of the child patterns.", "|", "rpq.alt(");

	// Here the bounds default to zero or more, whereas the module's `repeat` function makes the
	// caller state `min_hops`.
	nb::class_<Repeat, Pattern>(m, "Repeat",
	                            "A pattern repeated between min_hops and max_hops times (None: unbounded).",
	                            nb::type_slots(gc_slots<Repeat>()))
	    .def(
	        "__init__",
	        [](Repeat *self, nb::handle pattern, nb::object lo, nb::object hi) {
		        new (self) Repeat(as_pattern(pattern), std::move(lo), std::move(hi));
	        },
	        "pattern"_a.none(), "min_hops"_a.none() = nb::int_(0), "max_hops"_a.none() = nb::none())
	    .def_ro("pattern", &Repeat::pattern)
	    .def_ro("min_hops", &Repeat::min_hops)
	    .def_ro("max_hops", &Repeat::max_hops)
	    .def("to_regex_string", [](Repeat &r) { return wrapped(r.pattern) + quantifier(r); })
	    .def(
	        "_collect_relationship_specs",
	        [](Repeat &r, nb::handle specs, nb::handle seen) { collect_child(r.pattern, specs, seen); }, "specs"_a,
	        "seen"_a)
	    .def("__repr__", [](Repeat &r) {
		    return Text()
			    .lit("rpq.repeat(")
			    .str(nb::repr(r.pattern))
			    .lit(", ")
			    .str(r.min_hops)
			    .lit(", ")
			    .str(r.max_hops)
			    .lit(")")
			    .done();
	    });

	m.def("_as_pattern", &as_pattern, "value"_a.none());
	m.def(
	    "label", [](nb::handle relationship, nb::handle name) { return make_label(relationship, name); },
	    "relationship"_a.none(), "name"_a.none() = nb::none());
	m.def("seq", [](nb::args patterns) { return make_node(flattened<Seq>(patterns)); });
	m.def("alt", [](nb::args patterns) { return make_node(flattened<Alt>(patterns)); });
	m.def("star", repeat_of(0, std::nullopt), "pattern"_a.none(), "Zero or more repeats of the pattern.");
	m.def("plus", repeat_of(1, std::nullopt), "pattern"_a.none(), "One or more repeats of the pattern.");
	m.def("opt", repeat_of(0, 1), "pattern"_a.none(), "Zero or one occurrence of the pattern.");
	m.def(
	    "repeat",
	    [](nb::handle pattern, nb::object lo, nb::object hi) {
		    return make_node(new Repeat(as_pattern(pattern), std::move(lo), std::move(hi)));
	    },
	    "pattern"_a.none(), "min_hops"_a.none(), "max_hops"_a.none() = nb::none(),
	    "The pattern repeated between min_hops and max_hops times; no maximum means min_hops or more.");
}

void bind_path() {
	nb::module_ m = submodule(kPath);
	nb::class_<RepeatPattern, Repeat>(m, "RepeatPattern",
	                                  "A bounded repeat of one relationship's hop, as path walks take it.",
	                                  nb::type_slots(gc_slots<RepeatPattern>()))
	    .def(
	        "__init__",
	        [](RepeatPattern *self, nb::object relation, nb::object lo, nb::object hi) {
		        // The atom is made while `relation` is still held, since the next line moves it
		        // into the object.
		        nb::object atom = make_label(relation, nb::none());
		        new (self) RepeatPattern(std::move(relation), std::move(atom), std::move(lo), std::move(hi));
	        },
	        "relation"_a.none(), "min_hops"_a.none(), "max_hops"_a.none())
	    .def_ro("relation", &RepeatPattern::relation)
	    .def("__repr__", [](RepeatPattern &r) {
		    return Text().fmt(r.relation).lit(".repeat(").fmt(r.min_hops).lit(", ").fmt(r.max_hops).lit(")").done();
	    });
}

} // namespace

nb::object make_label(nb::handle relationship, nb::handle label) {
	return make_node(new_label(relationship, label));
}

// Turns an operand into a pattern. One that is a pattern already is returned as the same object,
// so trees can share nodes. A relationship, or a reference to one, becomes a label made from the
// operand itself and not from the declaration behind it, so the label's `relationship` is what the
// caller wrote. Anything else raises TypeError.
nb::object as_pattern(nb::handle operand) {
	if (nb::isinstance<Pattern>(operand)) {
		return nb::borrow(operand);
	}
	const SchemaHooks &hooks = schema_hooks();
	if (hooks.is_relationship(operand)) {
		return make_label(operand, nb::none());
	}
	PropertyReference *ref = as_property_reference(operand);
	nb::object decl = ref ? ref->prop_obj : attr_or(operand, "prop_obj", nb::none());
	if (hooks.is_relationship(decl)) {
		return make_label(operand, nb::none());
	}
	// The name is taken from the object's real type, so a `__getattr__` on the operand plays no
	// part in the error message.
	nb::object type_name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(operand.ptr()))).attr("__name__");
	raise_error(
	    PyExc_TypeError,
	    nb::cast<std::string>(Text().lit("Cannot use ").str(type_name).lit(" as an RPQ pattern operand").done()));
}

// The C++ way to build a Repeat from plain numbers; a missing maximum becomes None, which
// quantifier reads as unbounded.
nb::object make_repeat(nb::handle operand, long min_hops, std::optional<long> max_hops) {
	nb::object upper = max_hops ? nb::object(nb::int_(*max_hops)) : nb::none();
	return make_node(new Repeat(as_pattern(operand), nb::int_(min_hops), std::move(upper)));
}

// Does for C++ callers what the constructor of RepeatPattern does for Python ones, and keeps the
// bounds as the objects passed in.
nb::object make_repeat_pattern(nb::handle relation, nb::handle min_hops, nb::handle max_hops) {
	nb::object atom = make_label(relation, nb::none());
	return make_node(
	    new RepeatPattern(nb::borrow(relation), std::move(atom), nb::borrow(min_hops), nb::borrow(max_hops)));
}

// Gives other code the relation and the bounds, since the RepeatPattern type itself is local to
// this source. An object whose `__init__` has not run gives nullopt, as does any other type.
std::optional<RepeatPatternFields> repeat_pattern_fields(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<RepeatPattern>(h) || !nb::inst_ready(h)) {
		return std::nullopt;
	}
	auto &r = nb::cast<RepeatPattern &>(h);
	return RepeatPatternFields{r.relation, r.min_hops, r.max_hops};
}

// The order matters: RepeatPattern in the second module derives from Repeat, which bind_rpq
// registers.
void bind_path_patterns(nb::module_ &) {
	bind_rpq();
	bind_path();
}

} // namespace kelvo
