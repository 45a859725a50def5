// The regular path-query pattern language: label atoms over relationships, sequences and
// repeats (kelvo_duckdb.rpq), and the single-relationship repeat of path walks (kelvo_duckdb.path).
#include "kelvo/paths/rpq_patterns.hpp"
#include "kelvo/paths/binders.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/recursion.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/expr/property_reference.hpp"
#include "kelvo/expr/schema_hooks.hpp"

#include <optional>
#include <utility>

namespace kelvo {

namespace {

constexpr const char *kRpq = "kelvo_duckdb.rpq";
constexpr const char *kPath = "kelvo_duckdb.path";

// Base of the pattern nodes. The collector's slots and the teardown both go through the virtual
// visit_refs, so a subclass that adds an object field has to report it there. Copying is disabled:
// nodes are shared through their Python references.
struct Pattern {
	Pattern() = default;
	Pattern(const Pattern &) = delete;
	Pattern &operator=(const Pattern &) = delete;
	virtual ~Pattern() = default;
	virtual void visit_refs(RefVisitor) {
	}
	// Adapts any callable to the one virtual function, since a template cannot itself be virtual.
	template <class F>
	void for_each_ref(F &&f) {
		visit_refs(RefVisitor(f));
	}

protected:
	// A long `a >> b >> c ...` chain is as deep as it is long; keep its teardown off the C stack.
	void release_children() {
		// Each subclass destructor has to call this itself. In ~Pattern the derived fields are
		// already gone and the virtual call would resolve to the empty visit_refs above, so
		// nothing would be deferred.
		visit_refs([](nb::object &ref) { release_deferred(std::move(ref)); });
	}
};

// Keeps three views of one hop: the object the user wrote, the declaration behind it and the label
// text. For a bare relationship the first two are the same object.
struct Label : Pattern {
	nb::object relationship, declaration, label;

	Label(nb::object rel, nb::object decl, nb::object text)
	    : relationship(std::move(rel)), declaration(std::move(decl)), label(std::move(text)) {
	}
	~Label() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(relationship);
		f(declaration);
		f(label);
	}
};

// Holds exactly two parts, so longer chains nest: `a >> b >> c` becomes Sequence(Sequence(a, b),
// c), one level deeper on the left for each further step.
struct Sequence : Pattern {
	nb::object left, right;

	Sequence(nb::object l, nb::object r) : left(std::move(l)), right(std::move(r)) {
	}
	~Sequence() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(left);
		f(right);
	}
};

// The bounds are kept as Python objects, which lets None stand for no maximum.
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

// The inherited `pattern` holds the label atom built from the relationship, so this node also
// works wherever a Repeat does, while `relation` keeps the argument as it was given.
struct RepeatPattern : Repeat {
	nb::object relation;

	RepeatPattern(nb::object rel, nb::object atom, nb::object lo, nb::object hi)
	    : Repeat(std::move(atom), std::move(lo), std::move(hi)), relation(std::move(rel)) {
	}
	// This releases the inherited fields too, as visit_refs below includes them; ~Repeat then goes
	// over its own three fields a second time.
	~RepeatPattern() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		Repeat::visit_refs(f);
		f(relation);
	}
};

// The declaration (the argument's `prop_obj`, else the argument) and the label text of an atom.
std::pair<nb::object, nb::object> label_parts(nb::handle relationship, nb::handle label) {
	PropertyReference *ref = as_property_reference(relationship);
	// A native property reference is read directly and anything else through its `prop_obj`
	// attribute. If that is missing or None, the argument counts as the declaration itself.
	nb::object declaration = ref ? ref->prop_obj : attr_or(relationship, "prop_obj", nb::none());
	if (declaration.is_none()) {
		declaration = nb::borrow(relationship);
	}
	// A label passed by the caller wins over the declared name. The schema hook signals that it
	// found no name with an invalid object, not with None.
	nb::object text = label.is_none() ? schema_hooks().declaration_name(declaration, nb::handle()) : nb::borrow(label);
	if (!text.is_valid()) {
		text = declaration.attr("name"); // raises the host's AttributeError
	}
	// Only a str can be searched for the backtick; a label of another type is stored as it came.
	if (PyUnicode_Check(text.ptr())) {
		if (contains(text, nb::str("`"))) {
			raise_error(PyExc_ValueError, nb::cast<std::string>(Text()
			                                                        .lit("RPQ label ")
			                                                        .str(nb::repr(text))
			                                                        .lit(" contains a backtick, which a path "
			                                                             "pattern label cannot hold")
			                                                        .done()));
		}
	}
	return {std::move(declaration), std::move(text)};
}

} // namespace

nb::object make_label(nb::handle relationship, nb::handle label) {
	// The checks run before the node is allocated, so a refused label leaves nothing to clean up.
	auto [declaration, text] = label_parts(relationship, label);
	return make_node(new Label(nb::borrow(relationship), std::move(declaration), std::move(text)));
}

namespace {

bool is_relationship(nb::handle value) {
	return schema_hooks().is_relationship(value);
}

// A pattern as it is; a relationship, or anything whose declaration is one, as its label atom.
nb::object as_pattern(nb::handle operand) {
	// Comes first so that a finished pattern is shared as it is and not wrapped again; one pattern
	// object may therefore sit in several larger ones.
	if (nb::isinstance<Pattern>(operand)) {
		return nb::borrow(operand);
	}
	PropertyReference *ref = as_property_reference(operand);
	// Tests the operand itself, then what its `prop_obj` refers to. make_label gets the operand
	// and not the declaration, so the atom still remembers which reference was written.
	if (is_relationship(operand) || is_relationship(ref ? ref->prop_obj : attr_or(operand, "prop_obj", nb::none()))) {
		return make_label(operand, nb::none());
	}
	// Names the operand's type and not its value: an int gives "Cannot use int as an RPQ pattern
	// operand".
	nb::object type_name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(operand.ptr()))).attr("__name__");
	raise_error(
	    PyExc_TypeError,
	    nb::cast<std::string>(Text().lit("Cannot use ").str(type_name).lit(" as an RPQ pattern operand").done()));
}

// Fixes the bounds and returns the function that is bound to Python, so star, plus and opt differ
// only in the pair given here.
auto repeat_of(long lo, std::optional<long> hi) {
	return [lo, hi](nb::handle operand) { return make_repeat(operand, lo, hi); };
}

void bind_rpq() {
	nb::module_ m = submodule(kRpq);
	// The base has to be registered before the classes that name it as their parent, which is why
	// Pattern comes first and Repeat precedes RepeatPattern.
	nb::class_<Pattern>(m, "Pattern", "A regular path-query pattern.", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                    nb::type_slots(gc_slots<Pattern>()))
	    .def(
	        "__rshift__",
	        [](nb::handle self, nb::handle other) {
		        // `self` is known to be a pattern here, so only the other operand needs
		        // converting.
		        return make_node(new Sequence(nb::borrow(self), as_pattern(other)));
	        },
	        "other"_a.none())
	    .def(
	        "__rrshift__",
	        [](nb::handle self, nb::handle other) {
		        // Python calls this when the left operand does not handle `>>` itself. The
		        // operands are swapped back, so `rel >> p` still yields the hop over rel first and
		        // p second.
		        return make_node(new Sequence(as_pattern(other), nb::borrow(self)));
	        },
	        "other"_a.none());

	nb::class_<Label, Pattern>(m, "Label", "The path-pattern atom: one hop over one relationship.",
	                           nb::type_slots(gc_slots<Label>()))
	    .def(
	        "__init__",
	        [](Label *self, nb::handle relationship, nb::handle label) {
		        // Runs before the placement new: if it raises, the instance stays unconstructed
		        // and not half filled.
		        auto [declaration, text] = label_parts(relationship, label);
		        new (self) Label(nb::borrow(relationship), std::move(declaration), std::move(text));
	        },
	        "relationship"_a.none(), "label"_a.none() = nb::none())
	    .def_ro("relationship", &Label::relationship)
	    .def_ro("declaration", &Label::declaration)
	    .def_ro("label", &Label::label);

	nb::class_<Sequence, Pattern>(m, "Sequence", "One pattern followed by another.",
	                              nb::type_slots(gc_slots<Sequence>()))
	    .def(
	        "__init__",
	        [](Sequence *self, nb::handle left, nb::handle right) {
		        // Both sides are converted, so Sequence(rel_a, rel_b) also accepts two bare
		        // relationships and stores two label atoms.
		        new (self) Sequence(as_pattern(left), as_pattern(right));
	        },
	        "left"_a.none(), "right"_a.none())
	    .def_ro("left", &Sequence::left)
	    .def_ro("right", &Sequence::right);

	nb::class_<Repeat, Pattern>(m, "Repeat",
	                            "A pattern repeated between min_hops and max_hops times (None: unbounded).",
	                            nb::type_slots(gc_slots<Repeat>()))
	    .def(
	        "__init__",
	        [](Repeat *self, nb::handle pattern, nb::object lo, nb::object hi) {
		        new (self) Repeat(as_pattern(pattern), std::move(lo), std::move(hi));
	        },
	        "pattern"_a.none(), "min_hops"_a.none(), "max_hops"_a.none() = nb::none())
	    .def_ro("pattern", &Repeat::pattern)
	    .def_ro("min_hops", &Repeat::min_hops)
	    .def_ro("max_hops", &Repeat::max_hops);

	m.def("star", repeat_of(0, std::nullopt), "p"_a.none(), "Zero or more repeats of the pattern p.");
	m.def("plus", repeat_of(1, std::nullopt), "p"_a.none(), "One or more repeats of the pattern p.");
	m.def("opt", repeat_of(0, 1), "p"_a.none(), "Zero or one occurrence of the pattern p.");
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
	                                  "A repeat of one relationship's hop, as single-relationship path walks take it.",
	                                  nb::type_slots(gc_slots<RepeatPattern>()))
	    .def(
	        "__init__",
	        [](RepeatPattern *self, nb::object relation, nb::object lo, nb::object hi) {
		        // The atom needs `relation`, so it is made before the next line moves that
		        // reference away.
		        nb::object atom = make_label(relation, nb::none());
		        new (self) RepeatPattern(std::move(relation), std::move(atom), std::move(lo), std::move(hi));
	        },
	        "relation"_a.none(), "min_hops"_a.none(), "max_hops"_a.none())
	    .def_ro("relation", &RepeatPattern::relation);
}

} // namespace

nb::object make_repeat(nb::handle operand, long min_hops, std::optional<long> max_hops) {
	// Turns an absent maximum into Python's None, the form in which Repeat stores it: plus gives
	// the bounds 1 and None, opt gives 0 and 1.
	nb::object upper = max_hops ? nb::object(nb::int_(*max_hops)) : nb::none();
	return make_node(new Repeat(as_pattern(operand), nb::int_(min_hops), std::move(upper)));
}

nb::object make_repeat_pattern(nb::handle relation, nb::handle min_hops, nb::handle max_hops) {
	// Goes straight to make_label and not through as_pattern, so this node wraps a single hop and
	// never a nested sequence or repeat.
	nb::object atom = make_label(relation, nb::none());
	return make_node(
	    new RepeatPattern(nb::borrow(relation), std::move(atom), nb::borrow(min_hops), nb::borrow(max_hops)));
}

std::optional<RepeatPatternFields> repeat_pattern_fields(nb::handle h) {
	// A plain Repeat, even one over a single label, gives no fields: only RepeatPattern records
	// the relationship itself. Null handles and instances still under construction are turned away
	// as well.
	if (!h.ptr() || !nb::isinstance<RepeatPattern>(h) || !nb::inst_ready(h)) {
		return std::nullopt;
	}
	auto &r = nb::cast<RepeatPattern &>(h);
	return RepeatPatternFields{r.relation, r.min_hops, r.max_hops};
}

void bind_path_patterns(nb::module_ &) {
	// Has to run first: it registers Repeat, the parent class that bind_path names for
	// RepeatPattern.
	bind_rpq();
	bind_path();
}

} // namespace kelvo
