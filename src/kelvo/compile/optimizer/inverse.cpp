// Inverse-relationship simplification.
#include "kelvo/compile/optimizer/inverse.hpp"
#include "kelvo/compile/optimizer/binders.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/ast_clone.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/kind.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelvo {

namespace {

std::string alias_of(nb::handle var) {
	return field_text(get_alias(var));
}

// A traversal X.rel(Y) as the pass reads it.
struct Traversal {
	nb::object node, start, end, relation;
};

// Traversals stand in the top-level filters and in the operands of "&". Under "|", a negation or
// any other operator a traversal holds for some rows only, so it proves nothing of the others.
void collect_traversals(nb::handle f, std::vector<Traversal> &out) {
	ExprKind kind = kind_of(f);
	if (kind == ExprKind::PropertyReferenceCall) {
		auto &call = nb::cast<PropertyReferenceCall &>(f);
		if (PropertyReference *ref = as_property_reference(call.prop_ref)) {
			out.push_back({nb::borrow(f), ref->concept_ref, call.target, ref->prop_obj});
		}
		return;
	}
	if (kind == ExprKind::Expression && text_is(nb::cast<Expression &>(f).op, "&")) {
		WalkGuard guard(" while collecting a query's traversals");
		auto &e = nb::cast<Expression &>(f);
		collect_traversals(e.left, out);
		collect_traversals(e.right, out);
	}
}

bool is_variable(nb::handle v) {
	return kind_of(v) == ExprKind::Concept || as_concept_reference(v);
}

nb::object inverse_of(nb::handle relation) {
	if (Property *p = as_property(relation)) {
		return p->inverse;
	}
	if (Relationship *r = as_relationship(relation)) {
		return r->inverse;
	}
	return attr_or(relation, "inverse", nb::none());
}

bool links_concepts(nb::handle relation) {
	return !relation.is_none() && member_links_concepts(relation);
}

bool is_functional(nb::handle relation) {
	if (class_named(relation, "Property")) {
		return true;
	}
	nb::object limit = dict_field(relation, "_max_cardinality");
	if (!limit.is_valid()) {
		limit = as_relationship(relation) ? nb::none() : attr_or(relation, "_max_cardinality", nb::none());
	}
	return !limit.is_none() && limit.equal(nb::int_(1));
}

bool is_inverse(nb::handle rel1, nb::handle rel2) {
	nb::object name1 = member_name(rel1, nb::none()), name2 = member_name(rel2, nb::none());
	return inverse_of(rel1).equal(name2) || inverse_of(rel2).equal(name1);
}

// The matches recorded so far, as (first traversal, second traversal).
class Matches {
public:
	void add(const PyObject *first, const PyObject *second) {
		pairs_.emplace_back(first, second);
	}

	// Whether `t` rests on `s`: a match has s first and t second, or t second and as its first a
	// traversal that rests on s.
	bool rests_on(const PyObject *t, const PyObject *s) const {
		std::unordered_set<const PyObject *> seen;
		return rests_on(t, s, seen);
	}

private:
	bool rests_on(const PyObject *t, const PyObject *s, std::unordered_set<const PyObject *> &seen) const {
		if (!seen.insert(t).second) {
			return false;
		}
		for (auto &[first, second] : pairs_) {
			if (second == t && (first == s || rests_on(first, s, seen))) {
				return true;
			}
		}
		return false;
	}

	std::vector<std::pair<const PyObject *, const PyObject *>> pairs_;
};

// The variables that collapse into one another, by alias. Every match says Z is X; the matches
// are closed transitively, and each class is read as one of its members: a variable no match
// replaces when there is one (the start of the chain), else the first replaced one.
class Collapse {
public:
	void add(nb::handle z, nb::handle x) {
		std::string za = alias_of(z), xa = alias_of(x);
		replaced_.insert(za);
		size_t zi = index(za, z), xi = index(xa, x);
		parent_[find(zi)] = find(xi);
	}

	bool empty() const {
		return names_.empty();
	}

	// Alias to the variable it is read as, for every alias that changes.
	std::map<std::string, nb::object> substitutions() {
		std::map<size_t, size_t> representative; // root -> chosen member
		for (size_t i = 0; i < names_.size(); ++i) {
			size_t root = find(i);
			auto at = representative.find(root);
			bool free = !replaced_.count(names_[i]);
			if (at == representative.end()) {
				representative[root] = i;
			} else if (free && replaced_.count(names_[at->second])) {
				at->second = i;
			}
		}
		std::map<std::string, nb::object> out;
		for (size_t i = 0; i < names_.size(); ++i) {
			size_t rep = representative[find(i)];
			if (rep != i) {
				out[names_[i]] = vars_[rep];
			}
		}
		return out;
	}

private:
	size_t index(const std::string &alias, nb::handle var) {
		auto at = where_.find(alias);
		if (at != where_.end()) {
			return at->second;
		}
		where_[alias] = names_.size();
		names_.push_back(alias);
		vars_.push_back(nb::borrow(var));
		parent_.push_back(names_.size() - 1);
		return names_.size() - 1;
	}

	size_t find(size_t i) {
		while (parent_[i] != i) {
			i = parent_[i];
		}
		return i;
	}

	std::vector<std::string> names_;
	std::vector<nb::object> vars_;
	std::vector<size_t> parent_;
	std::map<std::string, size_t> where_;
	std::unordered_set<std::string> replaced_;
};

// What stands for a variable: the very object, or a reference under its alias.
VariableSubstitute substitute_by_alias(std::map<std::string, nb::object> substitutions) {
	return [subs = std::move(substitutions)](nb::handle v) -> nb::object {
		if (!as_concept_reference(v)) {
			return {};
		}
		auto at = subs.find(alias_of(v));
		return at == subs.end() ? nb::object() : at->second;
	};
}

nb::list rebuilt(const std::vector<nb::object> &items, nb::handle memo, const VariableSubstitute &substitute) {
	nb::list out;
	for (const nb::object &item : items) {
		out.append(clone_sharing_variables(item, memo, substitute));
	}
	return out;
}

} // namespace

std::pair<nb::object, nb::object> optimize_inverse_relationships(nb::handle filters, nb::handle projections) {
	std::vector<nb::object> given = items_of(filters);
	auto unchanged = std::make_pair(nb::borrow(filters), nb::borrow(projections));
	if (given.empty()) {
		return unchanged;
	}
	std::vector<Traversal> traversals;
	for (const nb::object &f : given) {
		collect_traversals(f, traversals);
	}
	if (traversals.size() < 2) {
		return unchanged;
	}
	Matches matches;
	Collapse collapse;
	std::unordered_set<const PyObject *> removed;
	for (const Traversal &call1 : traversals) {
		if (!links_concepts(call1.relation) || !is_variable(call1.start)) {
			continue;
		}
		std::string y = alias_of(call1.end);
		for (const Traversal &call2 : traversals) {
			if (call2.node.is(call1.node) || !links_concepts(call2.relation) || !is_variable(call2.end) ||
			    alias_of(call2.start) != y || !is_inverse(call1.relation, call2.relation) ||
			    !is_functional(call2.relation) || matches.rests_on(call1.node.ptr(), call2.node.ptr())) {
				continue;
			}
			matches.add(call1.node.ptr(), call2.node.ptr());
			collapse.add(call2.end, call1.start);
			removed.insert(call2.node.ptr());
		}
	}
	if (collapse.empty()) {
		return unchanged;
	}
	std::vector<nb::object> kept;
	for (const nb::object &f : given) {
		if (!removed.count(f.ptr())) {
			kept.push_back(f);
		}
	}
	// One memo for both lists: a node they share stays one node.
	nb::dict memo;
	VariableSubstitute substitute = substitute_by_alias(collapse.substitutions());
	nb::list new_filters = rebuilt(kept, memo, substitute);
	nb::list new_projections = rebuilt(items_of(projections), memo, substitute);
	return {new_filters, new_projections};
}

nb::object replace_variable(nb::handle expr, nb::handle old_var, nb::handle new_var) {
	if (expr.is(old_var)) {
		return nb::borrow(new_var);
	}
	std::string old_alias = alias_of(old_var);
	nb::object replacement = nb::borrow(new_var);
	nb::object old = nb::borrow(old_var);
	VariableSubstitute substitute = [&](nb::handle v) -> nb::object {
		if (v.is(old) || (as_concept_reference(v) && alias_of(v) == old_alias)) {
			return replacement;
		}
		return {};
	};
	return clone_sharing_variables(expr, nb::none(), substitute);
}

void bind_inverse(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.optimizer.inverse");
	m.def(
	    "optimize_inverse_relationships",
	    [](nb::handle filters, nb::handle projections) {
		    auto [f, p] = optimize_inverse_relationships(filters, projections);
		    return nb::make_tuple(f, p);
	    },
	    "filters"_a.none(), "projections"_a.none());
	m.def("replace_variable", &replace_variable, "expr"_a.none(), "old_var"_a.none(), "new_var"_a.none());
}

} // namespace kelvo
