#pragma once
// The root of the expression-node family.
//
// Nearly every area above builds on this family (concepts, column references, walk variables are
// nodes), and it includes none of them: what it asks of the schema and of the query objects they
// answer through the hooks their binders install (language/expr/schema_hooks.hpp,
// language/expr/query_object_hooks.hpp).
//
// Replacement points (looked up at call time, because tests replace the class on this module):
//   kelvo_duckdb.expression.PropertyReference  -- is_property_reference
// The concept classes, which tests stand in as well, are the schema's to look up: is_concept_object,
// is_concept_reference_object and build_concept_ref ask it through its hooks.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/python.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/language/expr/kind.hpp"

#include <type_traits>

namespace kelvo {

// Calls `fn` on each Python reference a node owns; a plain pointer pair, cheap enough for GC.
class RefVisitor {
public:
	// Holds `fn` by address: a visitor lives only for the call it is passed to.
	template <class F>
	    requires(!std::is_same_v<std::remove_cvref_t<F>, RefVisitor>)
	RefVisitor(F &&fn) // NOLINT: converting on purpose
	    : ctx_(const_cast<void *>(static_cast<const void *>(&fn))),
	      call_([](void *ctx, nb::object &ref) { (*static_cast<std::remove_reference_t<F> *>(ctx))(ref); }) {
	}
	void operator()(nb::object &ref) const {
		call_(ctx_, ref);
	}

private:
	void *ctx_;
	void (*call_)(void *, nb::object &);
};

// The C++ root of every query-expression node. Derived node types override visit_refs for
// their children and call release_children() from their destructor, so GC support
// (gc_slots<Derived>()) and deep-tree teardown come from one list of fields:
//
//   struct Concept : BaseExpression {
//       nb::object model;
//       Concept(...) : BaseExpression(ExprKind::Concept), ... {}
//       ~Concept() override { release_children(); }
//       void visit_refs(RefVisitor f) override { f(model); }
//   };
//   nb::class_<Concept, BaseExpression>(m, "Concept", nb::type_slots(gc_slots<Concept>()))
//
// The operators, hashing, truth refusal and __dict__ come from the BaseExpression binding.
struct BaseExpression {
	ExprKind kind;

	BaseExpression() : kind(ExprKind::Base) {
	}
	explicit BaseExpression(ExprKind k) : kind(k) {
	}
	BaseExpression(const BaseExpression &) = delete;
	BaseExpression &operator=(const BaseExpression &) = delete;
	virtual ~BaseExpression() = default;

	virtual void visit_refs(RefVisitor) {
	}

	template <class F>
	void for_each_ref(F &&f) {
		visit_refs(RefVisitor(f));
	}

protected:
	// Hands children to release_deferred, so dropping a very deep tree stays off the C stack.
	void release_children();
};

// The node behind `h`, or nullptr for anything else (a plain value, an uninitialised subclass).
BaseExpression *as_expression(nb::handle h);

// The kind tag of `h`; ExprKind::Other when it is not a node.
ExprKind kind_of(nb::handle h);

// A new Python instance owning `node` (a node, or any other object of a bound class).
template <class T>
nb::object make_node(T *node) {
	return nb::cast(node, nb::rv_policy::take_ownership);
}

// Node texts are assembled from Python strings, so operands keep the host's own text forms.
class Text {
public:
	Text &lit(const char *text);
	Text &str(nb::handle value);
	Text &fmt(nb::handle value);
	// str() of each element of `items`, joined by `sep`.
	Text &join_str(nb::handle items, const char *sep);
	nb::str done() const;

private:
	nb::list parts_;
};

// Whether the code `back` frames out of the current Python frame belongs to the package.
bool caller_is_internal(int back);

// The family's classification of a condition (the `~` test), for any value.
bool is_boolean_valued(nb::handle value);

// A Concept, a ConceptReference, either, and a PropertyReference: ours by kind tag, else an
// instance of the class its module holds now.
bool is_concept_object(nb::handle value);
bool is_concept_reference_object(nb::handle value);
bool is_concept_like(nb::handle value);
bool is_property_reference(nb::handle value);

// Whether `child` lists `parent` itself among its own parents.
bool declares_direct_supertype(nb::handle child, nb::handle parent);

// The model a concept or concept reference belongs to (a reference through its concept), or None.
nb::object get_model(nb::handle ref);
// A new ConceptReference over `concept_` under the next automatic alias of its model.
nb::object build_concept_ref(nb::handle concept_);

// Messages shared by the operators and by other node files.
extern const char *const kTruthMessage;

} // namespace kelvo
