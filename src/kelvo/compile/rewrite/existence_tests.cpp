// Existence tests that stand in more than one place of a query (one test object, or one variable,
// in the filters of two aggregates, say): each place quantifies the test's own variables anew. The
// engine places a variable where all its occurrences meet, so a variable shared by two places
// would be read outside both, and each test would no longer follow the rows it stands among.
// Places inside equal aggregates (one aggregate read twice) keep one set of variables: they are
// the same value.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/compile/compiler/query_analysis.hpp"
#include "kelvo/compile/rewrite/rewrites.hpp"
#include "kelvo/compile/rewrite/tree_walk.hpp"
#include "kelvo/compile/trees/ast_clone.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelvo {

namespace {

using Put = std::function<void(nb::handle)>;

// One place of an existence test: the test, the outermost aggregate around it (invalid at the
// query's own level) and how to put another test there.
struct Site {
	nb::object test;
	nb::object enclosing;
	Put put;
};

bool is_variable(nb::handle node) {
	ExprKind k = kind_of(node);
	return k == ExprKind::Concept || k == ExprKind::ConceptReference;
}

std::set<std::string> aliases_of(nb::handle node) {
	struct Sink final : VariableSink {
		std::set<std::string> aliases;
		void add(nb::handle v) override {
			if (is_variable(v)) {
				aliases.insert(field_text(get_alias(v)));
			}
		}
	} sink;
	extract_variables(node, sink);
	return sink.aliases;
}

class Walk {
public:
	std::vector<Site> sites;
	std::set<std::string> outside; // aliases read anywhere but inside an existence test

	void visit(nb::handle node, nb::handle enclosing, const Put &put) {
		if (!node.is_valid() || node.is_none() || nb::isinstance<nb::str>(node)) {
			return;
		}
		WalkGuard guard(" while looking for existence tests");
		ExprKind kind = kind_of(node);
		if (kind == ExprKind::Exists) {
			sites.push_back({nb::borrow(node), nb::borrow(enclosing), put});
			return;
		}
		if (is_variable(node)) {
			outside.insert(field_text(get_alias(node)));
			return;
		}
		if (kind == ExprKind::Aggregate) {
			auto &a = nb::cast<AggregateExpression &>(node);
			nb::handle around = enclosing.is_valid() ? enclosing : node;
			visit(a.arg, around, [&a](nb::handle v) { a.arg = nb::borrow(v); });
			visit_items(a.filters, around);
			visit_items(a.per, enclosing);
			return;
		}
		if (kind == ExprKind::CaseChain) {
			visit_items(nb::cast<CaseChain &>(node).arms, enclosing);
			return;
		}
		ChildFields f = child_fields(node);
		if (!f.expr && !f.exprs && !f.arg && !f.args && !f.left && !f.right) {
			// A node whose children this walk does not know: whatever it reads counts as outside.
			std::set<std::string> read = aliases_of(node);
			outside.insert(read.begin(), read.end());
			return;
		}
		for (nb::object *slot : {f.expr, f.arg, f.left, f.right}) {
			if (slot) {
				visit(*slot, enclosing, [slot](nb::handle v) { *slot = nb::borrow(v); });
			}
		}
		for (nb::object *list : {f.exprs, f.args}) {
			if (list) {
				visit_items(*list, enclosing);
			}
		}
	}

	void visit_items(nb::handle list, nb::handle enclosing) {
		if (!nb::isinstance<nb::list>(list)) {
			if (is_list_or_tuple(list)) {
				// A tuple cannot take another test: what it reads stays where it is.
				std::set<std::string> read = aliases_of(list);
				outside.insert(read.begin(), read.end());
			}
			return;
		}
		nb::list items = nb::borrow<nb::list>(list);
		for (size_t i = 0; i < nb::len(items); ++i) {
			visit(items[i], enclosing, [items, i](nb::handle v) { items[i] = nb::borrow(v); });
		}
	}
};

bool same_place(const Site &a, const Site &b) {
	if (a.enclosing.is_valid() != b.enclosing.is_valid()) {
		return false;
	}
	return !a.enclosing.is_valid() || a.enclosing.is(b.enclosing) || expressions_equal(a.enclosing, b.enclosing);
}

nb::object fresh_variable(nb::handle variable) {
	if (ConceptReference *r = as_concept_reference(variable)) {
		return r->cpt.attr("ref")();
	}
	return nb::borrow(variable).attr("ref")();
}

} // namespace

void separate_repeated_existence_tests(nb::handle query) {
	if (is_union(query)) {
		for (nb::handle member : union_members(query)) {
			separate_repeated_existence_tests(member);
		}
		return;
	}
	Walk walk;
	nb::object projections = query_projections(query), filters = query_filters(query);
	walk.visit_items(projections, nb::handle());
	walk.visit_items(filters, nb::handle());
	nb::object grouping = generic_attr_opt(query, "grouping");
	if (grouping.is_valid() && !grouping.is_none()) {
		std::set<std::string> read = aliases_of(grouping);
		walk.outside.insert(read.begin(), read.end());
	}
	struct Place {
		size_t site;      // the first site of the place
		nb::object moved; // the test standing there, when its variables were renewed
	};
	std::vector<Place> places;
	std::set<std::string> claimed; // the own variables of the places met so far
	for (size_t k = 0; k < walk.sites.size(); ++k) {
		Site &site = walk.sites[k];
		bool placed = false;
		for (const Place &p : places) {
			const Site &first = walk.sites[p.site];
			if (same_place(first, site) && (first.test.is(site.test) || expressions_equal(first.test, site.test))) {
				if (p.moved.is_valid()) {
					site.put(p.moved);
				}
				placed = true;
				break;
			}
		}
		if (placed) {
			continue;
		}
		std::set<std::string> own, again;
		for (const std::string &a : aliases_of(site.test)) {
			if (!walk.outside.count(a)) {
				own.insert(a);
				if (claimed.count(a)) {
					again.insert(a);
				}
			}
		}
		Place place{k, nb::object()};
		if (!again.empty()) {
			std::map<std::string, nb::object> renewed;
			nb::object copy = clone_sharing_variables(site.test, nb::dict(), [&](nb::handle v) -> nb::object {
				if (!is_variable(v)) {
					return nb::object();
				}
				std::string alias = field_text(get_alias(v));
				if (!again.count(alias)) {
					return nb::object();
				}
				auto [at, fresh] = renewed.try_emplace(alias);
				if (fresh) {
					at->second = fresh_variable(v);
				}
				return at->second;
			});
			site.put(copy);
			place.moved = copy;
		}
		claimed.insert(own.begin(), own.end());
		places.push_back(place);
	}
}

} // namespace kelvo
