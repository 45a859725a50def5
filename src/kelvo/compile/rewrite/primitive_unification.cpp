// kelvo_duckdb.compiler.primitive_unification: value variables bound by the filters give way to the
// column (or value) they are bound to; each further binding of a variable becomes an equality with
// that one, so a variable bound to members of two concepts compiles to a join on the two columns.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/rewrite/binders.hpp"
#include "kelvo/compile/rewrite/rewrites.hpp"
#include "kelvo/compile/rewrite/tree_walk.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelvo {

namespace {

nb::object expression_class(const char *name) {
	return module_attr("kelvo_duckdb.expression", name);
}

// Makes a missing attribute and one set to None look the same, so callers need a single test.
nb::object attr_or_none(nb::handle h, const char *name) {
	nb::object v = generic_attr_opt(h, name);
	return v.is_valid() ? v : nb::none();
}

bool is_equality(nb::handle node) {
	if (kind_of(node) != ExprKind::Expression) {
		return false;
	}
	nb::handle op = nb::cast<Expression &>(node).op;
	return text_is(op, "=") || text_is(op, "==");
}

// The result is a new list even when the value already is one, so a node's attribute can be
// replaced while its old items are walked.
nb::list list_of(nb::handle value) {
	return value.is_valid() && !value.is_none() && truthy(value) ? nb::list(value) : nb::list();
}

// Declared ahead because Unifier::run calls it for the queries that its filters refer to.
void unify(nb::handle q);

// Holds the bindings of one query. run() drives it: find_unions gathers the queries behind the
// filters, scan_for_mappings records what each variable is bound to, replace_node puts the chosen
// binding in place of the variable, and clone_node supplies the copies. Instances are not reused,
// as a binding holds for its own query only.
class Unifier {
public:
	void find_unions(nb::handle node) {
		WalkGuard guard(" while unifying value variables");
		if (node.is_none()) {
			return;
		}
		std::string name = class_name(node);
		if (name == "UnionQuery" || name == "Query") {
			add_union(node);
		} else if (name == "UnionColumnReference") {
			add_union(attr_or_none(node, "union_query"));
		} else if (name == "QueryColumnReference") {
			add_union(attr_or_none(node, "query"));
		} else if (name == "_CaseChain") {
			for (nb::handle arm : attr_or_none(node, "arms")) {
				find_unions(arm);
			}
		} else if (!is_property_reference(node) && probe(node, "left").is_valid()) {
			find_unions(attr_or_none(node, "left"));
			find_unions(attr_or_none(node, "right"));
		} else if (name == "NegatedExpression") {
			find_unions(attr_or_none(node, "expr"));
		}
	}

	// Records bindings from calls of a property on a variable and from equalities. Other binary
	// expressions are entered on both sides. A NegatedExpression is not entered, so a comparison
	// under a negation binds nothing.
	void scan_for_mappings(nb::handle node) {
		WalkGuard guard(" while unifying value variables");
		if (node.is_none()) {
			return;
		}
		std::string name = class_name(node);
		if (name == "PropertyReferenceCall") {
			nb::object prop_ref = attr_or_none(node, "prop_ref");
			nb::object prop_obj = prop_ref.is_none() ? nb::none() : attr_or_none(prop_ref, "prop_obj");
			nb::object linking =
			    prop_obj.is_none() ? nb::none() : attr_or(prop_obj, "is_concept_to_concept", nb::none());
			// A property that links two concepts gives no column to bind a value variable to.
			if (!linking.is_none() && truthy(linking)) {
				return;
			}
			test_pair(prop_ref, attr_or_none(node, "target"));
		} else if (kind_of(node) == ExprKind::Expression) {
			Expression &e = nb::cast<Expression &>(node);
			if (is_equality(node)) {
				// Only the direct sides of an equality are tested; a variable deeper inside one of
				// them is not bound by it.
				test_pair(e.left, e.right);
			} else {
				scan_for_mappings(e.left);
				scan_for_mappings(e.right);
			}
		} else if (name == "_CaseChain") {
			for (nb::handle arm : attr_or_none(node, "arms")) {
				scan_for_mappings(arm);
			}
		}
	}

	// Edits compound nodes in place and returns the same object; only a bound variable comes back
	// as something else. run() relies on this identity to see whether a projection was
	// substituted. A variable without a binding stays as it is.
	nb::object replace_node(nb::handle node) {
		WalkGuard guard(" while unifying value variables");
		if (node.is_none()) {
			return nb::none();
		}
		std::string name = class_name(node);
		if (name == "PrimitiveReference") {
			auto it = canonical_.find(var_name(node));
			// Each occurrence asks for its own clone, so that later in-place edits under one
			// parent do not reach another.
			return it == canonical_.end() ? nb::borrow(node) : clone_node(it->second);
		}
		if (name == "PropertyReferenceCall") {
			replace_field(node, "target");
			replace_field(node, "prop_ref");
		} else if (kind_of(node) == ExprKind::Expression) {
			replace_field(node, "left");
			replace_field(node, "right");
		} else if (name == "AggregateExpression") {
			replace_field(node, "arg");
			for (const char *list_field : {"_filters", "_per"}) {
				nb::list replaced;
				for (nb::handle item : list_of(attr_or_none(node, list_field))) {
					replaced.append(replace_node(item));
				}
				nb::setattr(node, list_field, replaced);
			}
		} else if (name == "NegatedExpression" || name == "PresenceExpression" || name == "AliasedExpression") {
			replace_field(node, "expr");
		} else if (name == "FunctionCallExpression") {
			nb::list args;
			for (nb::handle a : list_of(attr_or_none(node, "args"))) {
				// List arguments are rebuilt one level deep, to reach variables inside them too.
				if (nb::isinstance<nb::list>(a)) {
					nb::list items;
					for (nb::handle item : a) {
						items.append(replace_node(item));
					}
					args.append(items);
				} else {
					args.append(replace_node(a));
				}
			}
			nb::setattr(node, "args", args);
		} else if (name == "_CaseChain") {
			nb::list arms;
			for (nb::handle arm : attr_or_none(node, "arms")) {
				arms.append(replace_node(arm));
			}
			nb::setattr(node, "arms", arms);
		}
		return nb::borrow(node);
	}

	// Rebuilds the node classes named below and returns anything else as the same object. Rebuilt
	// column references still point to the same query, and property references to the same concept
	// object, which is_self_equality depends on because it compares these by identity.
	nb::object clone_node(nb::handle node) {
		WalkGuard guard(" while unifying value variables");
		if (node.is_none()) {
			return nb::none();
		}
		std::string name = class_name(node);
		if (name == "PrimitiveReference") {
			nb::object copy =
			    module_attr("kelvo_duckdb.types", "PrimitiveReference")(attr_or_none(node, "type_obj"), var_name(node));
			return copy;
		}
		if (name == "PropertyReference") {
			return expression_class("PropertyReference")(attr_or_none(node, "concept_ref"), attr_or_none(node, "name"),
			                                             attr_or_none(node, "prop_obj"));
		}
		if (name == "PropertyReferenceCall") {
			return expression_class("PropertyReferenceCall")(clone_node(attr_or_none(node, "prop_ref")),
			                                                 clone_node(attr_or_none(node, "target")));
		}
		if (name == "UnionColumnReference") {
			return module_attr("kelvo_duckdb.query", "UnionColumnReference")(attr_or_none(node, "union_query"),
			                                                                 attr_or_none(node, "idx"));
		}
		if (name == "QueryColumnReference") {
			return module_attr("kelvo_duckdb.query", "QueryColumnReference")(attr_or_none(node, "query"),
			                                                                 attr_or_none(node, "idx"));
		}
		if (name == "Expression") {
			return expression_class("Expression")(clone_node(attr_or_none(node, "left")), attr_or_none(node, "op"),
			                                      clone_node(attr_or_none(node, "right")));
		}
		if (name == "AggregateExpression") {
			nb::object copy = module_attr("kelvo_duckdb.aggregate_expression", "AggregateExpression")(
			    attr_or_none(node, "func"), clone_node(attr_or_none(node, "arg")));
			// The constructor call above passes only the function and argument, so the lists must
			// be set on the copy afterwards.
			for (const char *list_field : {"_filters", "_per", "_over"}) {
				nb::list copies;
				for (nb::handle item : list_of(attr_or_none(node, list_field))) {
					copies.append(clone_node(item));
				}
				nb::setattr(copy, list_field, copies);
			}
			// Set only when the source has it, so a copy does not gain an attribute its source
			// lacks.
			if (nb::object sep = generic_attr_opt(node, "_sep"); sep.is_valid()) {
				nb::setattr(copy, "_sep", sep);
			}
			return copy;
		}
		if (name == "NegatedExpression") {
			// strict_sql travels too: without it a not_sql(...) would come back as a not_(...).
			return expression_class("NegatedExpression")(clone_node(attr_or_none(node, "expr")),
			                                             attr_or(node, "strict_sql", nb::bool_(false)));
		}
		if (name == "PresenceExpression") {
			return expression_class("PresenceExpression")(clone_node(attr_or_none(node, "expr")));
		}
		if (name == "AliasedExpression") {
			return expression_class("AliasedExpression")(clone_node(attr_or_none(node, "expr")),
			                                             attr_or_none(node, "alias_name"));
		}
		if (name == "FunctionCallExpression") {
			nb::list args;
			for (nb::handle a : list_of(attr_or_none(node, "args"))) {
				if (nb::isinstance<nb::list>(a)) {
					nb::list items;
					for (nb::handle item : a) {
						items.append(clone_node(item));
					}
					args.append(items);
				} else {
					args.append(clone_node(a));
				}
			}
			return expression_class("FunctionCallExpression")(attr_or_none(node, "func_name"), args);
		}
		return nb::borrow(node);
	}

	void run(nb::handle q) {
		// A separate list, because the same filters are walked three times and the query's own
		// list is replaced only at the end.
		nb::list filters(query_filters(q));
		for (nb::handle f : filters) {
			find_unions(f);
		}
		// Referenced queries are finished before this query's bindings are collected, and this
		// happens even if this query turns out to bind nothing.
		for (const nb::object &u : unions_) {
			unify(u);
		}
		for (nb::handle f : filters) {
			scan_for_mappings(f);
		}
		if (canonical_.empty()) {
			return;
		}
		nb::list projections;
		for (nb::handle p : query_projections(q)) {
			nb::object replaced = replace_node(p);
			// A projected variable keeps its own name as the column's, as the engine names it when
			// it binds the variable itself: both roads then give the same columns.
			if (named(p, "PrimitiveReference") && !replaced.is(p)) {
				replaced = aliased(replaced, var_name(p));
			}
			projections.append(replaced);
		}
		nb::setattr(q, "projections", projections);
		nb::object grouping = generic_attr_opt(q, "grouping");
		if (!grouping.is_valid()) {
			grouping = attr_opt(q, "grouping");
		}
		if (grouping.is_valid() && !grouping.is_none() && truthy(grouping)) {
			nb::list keys;
			for (nb::handle g : grouping) {
				keys.append(replace_node(g));
			}
			nb::setattr(q, "grouping", keys);
		}
		nb::list new_filters;
		for (nb::handle f : filters) {
			nb::object replaced = replace_node(f);
			// Replacing a variable can turn its binding filter into a column compared with itself.
			// With A.id == x and B.id == x, x gives way to B.id: the second filter becomes B.id ==
			// B.id and is dropped, the first becomes A.id == B.id.
			if (!is_self_equality(replaced)) {
				new_filters.append(replaced);
			}
		}
		// Follows the order in which variables were first bound, as the maps would give them
		// sorted by name.
		for (const std::string &v : order_) {
			const std::vector<nb::object> &mappings = all_[v];
			if (mappings.size() < 2) {
				continue;
			}
			const nb::object &c = canonical_[v];
			for (const nb::object &m : mappings) {
				// The chosen binding, or another that reads the same, would only produce an
				// equality with itself.
				if (m.is(c) || text_of(m) == text_of(c)) {
					continue;
				}
				new_filters.append(expression_class("Expression")(clone_node(m), "=", clone_node(c)));
			}
		}
		nb::setattr(q, "filters", new_filters);
	}

private:
	// These references keep the queries alive, which keeps the raw pointers in seen_unions_ valid.
	std::vector<nb::object> unions_;
	std::unordered_set<PyObject *> seen_unions_;
	// The binding that stands in for each variable, chosen in record().
	std::map<std::string, nb::object> canonical_;
	// Every binding of each variable in the order found, repeats included.
	std::map<std::string, std::vector<nb::object>> all_;
	std::vector<std::string> order_;

	static std::string var_name(nb::handle node) {
		return text_of(attr_or_none(node, "var_name"));
	}

	void add_union(nb::handle u) {
		// Queries are told apart by identity, so one that several column references share is
		// unified once in this run.
		if (!u.is_none() && seen_unions_.insert(u.ptr()).second) {
			unions_.push_back(nb::borrow(u));
		}
	}

	void replace_field(nb::handle node, const char *name) {
		nb::setattr(node, name, replace_node(attr_or_none(node, name)));
	}

	// Binds only when exactly one side is a variable. An equality of two variables, or of two
	// other expressions, records nothing.
	void test_pair(nb::handle left, nb::handle right) {
		bool l = named(left, "PrimitiveReference"), r = named(right, "PrimitiveReference");
		if (l && !r) {
			record(var_name(left), right);
		} else if (r && !l) {
			record(var_name(right), left);
		}
	}

	void record(const std::string &var, nb::handle mapping) {
		auto [it, fresh] = all_.try_emplace(var);
		if (fresh) {
			order_.push_back(var);
		}
		it->second.push_back(nb::borrow(mapping));
		std::string kind = class_name(mapping);
		// The first binding is taken whatever it is, and a later column reference replaces it, so
		// the last column wins and a constant never displaces one. For x == 5 followed by A.id ==
		// x, x stands for A.id and the first filter becomes A.id == 5.
		if (!canonical_.count(var) || kind == "PropertyReference" || kind == "UnionColumnReference" ||
		    kind == "QueryColumnReference") {
			canonical_[var] = nb::borrow(mapping);
		}
	}

	static bool is_self_equality(nb::handle f) {
		if (!is_equality(f)) {
			return false;
		}
		Expression &e = nb::cast<Expression &>(f);
		if (is_property_reference(e.left) && is_property_reference(e.right)) {
			PropertyReference &a = nb::cast<PropertyReference &>(e.left);
			PropertyReference &b = nb::cast<PropertyReference &>(e.right);
			// The concept is compared by identity, so columns of the same name on two different
			// concept objects remain a real join condition.
			return a.concept_ref.is(b.concept_ref) && a.name.equal(b.name);
		}
		if (named(e.left, "UnionColumnReference") && named(e.right, "UnionColumnReference")) {
			return attr_or_none(e.left, "union_query").is(attr_or_none(e.right, "union_query")) &&
			       attr_or_none(e.left, "idx").equal(attr_or_none(e.right, "idx"));
		}
		if (named(e.left, "QueryColumnReference") && named(e.right, "QueryColumnReference")) {
			return attr_or_none(e.left, "query").is(attr_or_none(e.right, "query")) &&
			       attr_or_none(e.left, "idx").equal(attr_or_none(e.right, "idx"));
		}
		// Other pairs are compared by their text, which also drops an equality between two
		// constants that read the same.
		return text_of(e.left) == text_of(e.right);
	}
};

// Each member of a union is unified by itself, so a variable of the same name in two members may
// stand for different columns.
void unify(nb::handle q) {
	WalkGuard guard(" while unifying value variables");
	if (is_union(q)) {
		// The members are copied to a list first, so the loop does not run over the union's own
		// container while members are being changed.
		for (nb::handle member : nb::list(union_members(q))) {
			unify(member);
		}
		return;
	}
	Unifier().run(q);
}

} // namespace

// The entry point for other files, since unify itself is local to this one. It changes the query
// in place and returns nothing.
void unify_primitives(nb::handle query) {
	unify(query);
}

void bind_primitive_unification(nb::module_ &) {
	submodule("kelvo_duckdb.compiler.primitive_unification").def("unify_primitives", &unify_primitives, "q"_a.none());
}

} // namespace kelvo
