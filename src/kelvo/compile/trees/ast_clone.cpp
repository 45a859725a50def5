// Structural copies of query trees, so that a rewrite may change
// a tree while the caller's objects stay as they were.
//
// Kinds are told by their exact class name (a subclass with a name of its own, such as a walk
// variable, is shared), each through its kind tag first. A node enters the memo before its children
// are copied, so a child that leads back to it gets the copy. The constructor of each kind runs
// with empty child slots; the copied children are stored afterwards.
#include "kelvo/compile/trees/ast_clone.hpp"

#include "kelvo/compile/trees/readers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/recursion.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/parameter.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <string>
#include <unordered_set>

namespace kelvo {

namespace {

// A node's key is its address, not its value, so two equal but separate nodes get separate copies.
// The memo holds the copy and not the source, so sources must stay alive as long as a memo is in
// use: a reused address would find another node's copy.
nb::object key(nb::handle h) {
	return nb::int_(reinterpret_cast<std::uintptr_t>(h.ptr()));
}

// The queries being copied on the current call chain: a query met again inside itself cannot be
// copied through memos of their own and is refused instead of recursing without end.
std::unordered_set<const PyObject *> &copying() {
	// One set per thread, so two threads copying the same query do not refuse each other.
	thread_local std::unordered_set<const PyObject *> set;
	return set;
}

// Keeps one query in the set for as long as its copy is being made, and takes it out also when a
// clone throws. Example: Q holds P as a node and P holds Q again; P is copied through a fresh memo
// that knows no Q, so the second insert of Q fails and ValueError ends the descent.
class Copying {
public:
	explicit Copying(nb::handle query) : query_(query.ptr()) {
		if (!copying().insert(query_).second) {
			// The entry belongs to the guard further up the chain and must stay until that one
			// ends.
			query_ = nullptr;
			nb::object alias = attr_or(query, "alias", nb::none());
			raise_error(PyExc_ValueError, "the query " + text_form(alias) + " contains itself and cannot be copied");
		}
	}
	~Copying() {
		if (query_) {
			copying().erase(query_);
		}
	}
	Copying(const Copying &) = delete;
	Copying &operator=(const Copying &) = delete;

private:
	const PyObject *query_;
};

// Copies one tree through one memo. Without a substitute, references and the queries they name are
// copied too; with one, concepts and references go to the substitute and queries stay the caller's
// objects.
class Cloner {
public:
	explicit Cloner(nb::dict memo, const VariableSubstitute *share = nullptr) : memo_(std::move(memo)), share_(share) {
	}

	// A new list of the clones of a list's or tuple's elements.
	nb::list list_field(nb::handle items) {
		nb::list out;
		for (const nb::object &item : items_of(items)) {
			out.append(clone(item));
		}
		return out;
	}

	nb::object clone(nb::handle expr) {
		if (expr.is_none()) {
			return nb::none();
		}
		nb::object k = key(expr);
		// The lookup gives a borrowed reference, or null for a node not met yet. A node used twice
		// in a tree therefore appears as one shared copy in the result too.
		if (PyObject *seen = PyDict_GetItemWithError(memo_.ptr(), k.ptr())) {
			return nb::borrow(seen);
		}
		WalkGuard guard(" while copying a query tree");
		// This comes before the tests of exact class names, so the substitute decides first. An
		// invalid object from it means the original stays. Either result enters the memo, so a
		// node met again is not asked about twice.
		if (share_ && (kind_of(expr) == ExprKind::Concept || as_concept_reference(expr))) {
			nb::object stand_in = (*share_)(expr);
			return enter(expr, stand_in.is_valid() ? stand_in : nb::borrow(expr));
		}
		nb::handle cls = expr.type();
		// A case whose class name does not match breaks out, and its node goes on to the checks
		// after the switch; one that matches none of them is shared by the last return.
		switch (kind_of(expr)) {
		case ExprKind::Expression:
			if (class_named(expr, "Expression")) {
				auto &src = nb::cast<Expression &>(expr);
				nb::object copy = enter(expr, cls(nb::none(), src.op, nb::none()));
				auto &dst = nb::cast<Expression &>(copy);
				dst.left = clone(src.left);
				dst.right = clone(src.right);
				return copy;
			}
			break;
		case ExprKind::Aliased:
			if (class_named(expr, "AliasedExpression")) {
				auto &src = nb::cast<AliasedExpression &>(expr);
				nb::object copy = enter(expr, cls(nb::none(), src.alias_name));
				nb::cast<AliasedExpression &>(copy).expr = clone(src.expr);
				return copy;
			}
			break;
		case ExprKind::Presence:
			if (class_named(expr, "PresenceExpression")) {
				nb::object copy = enter(expr, cls(nb::none()));
				nb::cast<PresenceExpression &>(copy).expr = clone(nb::cast<PresenceExpression &>(expr).expr);
				return copy;
			}
			break;
		case ExprKind::Distinct:
			if (class_named(expr, "DistinctExpression")) {
				nb::object copy = enter(expr, cls(nb::list()));
				nb::cast<DistinctExpression &>(copy).exprs = list_field(nb::cast<DistinctExpression &>(expr).exprs);
				return copy;
			}
			break;
		case ExprKind::Negated:
			if (class_named(expr, "NegatedExpression")) {
				auto &src = nb::cast<NegatedExpression &>(expr);
				// An unset slot is a null object, which cannot be passed as an argument to a
				// Python call, so it counts as False.
				nb::object strict = src.strict_sql.is_valid() ? src.strict_sql : nb::object(nb::bool_(false));
				nb::object copy = enter(expr, cls(nb::none(), "strict_sql"_a = strict));
				nb::cast<NegatedExpression &>(copy).expr = clone(src.expr);
				return copy;
			}
			break;
		case ExprKind::FunctionCall:
			if (class_named(expr, "FunctionCallExpression")) {
				auto &src = nb::cast<FunctionCallExpression &>(expr);
				nb::object copy = enter(expr, cls(src.func_name, nb::list()));
				nb::list args;
				for (const nb::object &arg : items_of(src.args)) {
					// A list argument becomes a new list of clones. It does not enter the memo, so
					// one list passed twice turns into two.
					args.append(PyList_Check(arg.ptr()) ? nb::object(list_field(arg)) : clone(arg));
				}
				nb::cast<FunctionCallExpression &>(copy).args = args;
				return copy;
			}
			break;
		case ExprKind::PropertyReferenceCall:
			if (class_named(expr, "PropertyReferenceCall")) {
				auto &src = nb::cast<PropertyReferenceCall &>(expr);
				nb::object copy = enter(expr, cls(nb::none(), nb::none()));
				auto &dst = nb::cast<PropertyReferenceCall &>(copy);
				dst.prop_ref = clone(src.prop_ref);
				dst.target = clone(src.target);
				return copy;
			}
			break;
		case ExprKind::RelationshipCall:
			if (class_named(expr, "RelationshipCall")) {
				auto &src = nb::cast<RelationshipCall &>(expr);
				nb::object copy = enter(expr, cls(src.rel, nb::list()));
				auto &dst = nb::cast<RelationshipCall &>(copy);
				nb::list args;
				for (const nb::object &arg : items_of(src.args)) {
					args.append(PyList_Check(arg.ptr()) ? arg : clone(arg));
				}
				dst.args = args;
				dst.is_optional = src.is_optional;
				return copy;
			}
			break;
		case ExprKind::Aggregate:
			if (class_named(expr, "AggregateExpression")) {
				return aggregate(expr, cls);
			}
			break;
		case ExprKind::PropertyReference:
			if (class_named(expr, "PropertyReference")) {
				auto &src = nb::cast<PropertyReference &>(expr);
				// The property object belongs to the schema and is shared; the reference and the
				// concept reference under it are new.
				nb::object copy = enter(expr, cls(nb::none(), src.name, src.prop_obj));
				auto &dst = nb::cast<PropertyReference &>(copy);
				dst.concept_ref = clone(src.concept_ref);
				dst.name_ = src.name_;
				// The three names listed are dealt with above; copying them again would put the
				// source's entries over the new ones.
				remaining(expr, copy, {"concept_ref", "name", "prop_obj"});
				return copy;
			}
			break;
		case ExprKind::ConceptReference:
			if (class_named(expr, "ConceptReference")) {
				auto &src = nb::cast<ConceptReference &>(expr);
				// The concept itself is shared and only the reference to it is new.
				nb::object copy = enter(expr, cls(src.cpt, str_of(src.alias)));
				nb::cast<ConceptReference &>(copy).is_optional = src.is_optional;
				remaining(expr, copy, {"concept", "alias"});
				return copy;
			}
			break;
		case ExprKind::Parameter:
			if (class_named(expr, "Parameter")) {
				return enter(expr, cls(nb::cast<Parameter &>(expr).name));
			}
			break;
		case ExprKind::Exists:
			if (class_named(expr, "ExistsExpression")) {
				auto &src = nb::cast<ExistsExpression &>(expr);
				// The constructor takes a flag where the node holds an operator, so the flag is
				// worked back from it: "==" gives True, any other operator False.
				nb::object copy = enter(expr, cls(nb::none(), nb::bool_(text_is(src.op, "=="))));
				auto &dst = nb::cast<ExistsExpression &>(copy);
				dst.agg = clone(src.agg);
				// Both fields hold one object, so a change made inside the aggregate shows through
				// either of them.
				dst.left = dst.agg;
				return copy;
			}
			break;
		case ExprKind::CaseChain:
			if (class_named(expr, "_CaseChain")) {
				nb::object copy = enter(expr, cls(nb::list()));
				nb::cast<CaseChain &>(copy).arms = list_field(nb::cast<CaseChain &>(expr).arms);
				return copy;
			}
			break;
		case ExprKind::QueryColumnReference:
			if (class_named(expr, "QueryColumnReference")) {
				auto &src = nb::cast<QueryColumnReference &>(expr);
				// The query goes through this memo, not one of its own, so references to columns 0
				// and 1 of one query point at a single copy. With a substitute the reference is
				// new but the query is the caller's.
				return enter(expr, cls(query(src.query), src.idx));
			}
			break;
		case ExprKind::UnionColumnReference:
			if (class_named(expr, "UnionColumnReference")) {
				auto &src = nb::cast<UnionColumnReference &>(expr);
				return enter(expr, cls(query(src.union_query), src.idx));
			}
			break;
		default:
			// Window nodes are told apart by class name in window(), which returns an invalid
			// object for a class it does not list; such a node goes on to the checks below.
			if (WindowNode *w = as_window_node(expr)) {
				if (nb::object copy = window(expr, cls, *w); copy.is_valid()) {
					return copy;
				}
			}
			break;
		}
		if (SortKey *s = as_sort_key(expr); s && class_named(expr, "SortKey")) {
			nb::object copy = enter(expr, cls(nb::none(), s->direction));
			nb::cast<SortKey &>(copy).expr = clone(s->expr);
			return copy;
		}
		if ((as_query(expr) && class_named(expr, "Query")) ||
		    (as_union_query(expr) && class_named(expr, "UnionQuery"))) {
			// A query met as a node is copied through a memo of its own.
			return share_ ? nb::borrow(expr) : Cloner(nb::dict()).query(expr);
		}
		// Whatever no case above has copied is shared with the source, a subclass with a name of
		// its own included. It still enters the memo, which makes the next lookup short.
		return enter(expr, nb::borrow(expr));
	}

	// Copies a query or a union with its members, and hands back anything else unchanged. The memo
	// is asked before the sharing test, so a query already copied under this memo is found in both
	// modes.
	nb::object query(nb::handle q) {
		nb::object k = key(q);
		if (PyObject *seen = PyDict_GetItemWithError(memo_.ptr(), k.ptr())) {
			return nb::borrow(seen);
		}
		if (share_) {
			return nb::borrow(q);
		}
		if (UnionQuery *src = as_union_query(q)) {
			Copying chain(q);
			// A shallow copy made without the constructor: it keeps the alias and draws no number.
			nb::object copy = nb::inst_alloc(q.type());
			new (nb::inst_ptr<UnionQuery>(copy)) UnionQuery{src->queries, src->set_op, src->projections, src->alias};
			// The instance was allocated without its constructor, so nanobind must be told that
			// the C++ object now exists; the cast below relies on it.
			nb::inst_mark_ready(copy);
			// A shallow update: the values in the dictionary are shared with the source.
			instance_dict(copy).update(instance_dict(q));
			enter(q, copy);
			auto &dst = nb::cast<UnionQuery &>(copy);
			nb::list members;
			for (const nb::object &member : items_of(src->queries)) {
				// Members use the same memo, so a column reference to a member, in the projections
				// for instance, gets the very copy that stands in this list.
				members.append(query(member));
			}
			dst.queries = members;
			dst.projections = list_field(src->projections);
			return copy;
		}
		Query *src = as_query(q);
		if (!src) {
			return nb::borrow(q);
		}
		Copying chain(q);
		// Unlike a union, a query is built by its constructor with the shared model. What is not
		// carried over below stays as the constructor left it, so a new field that a copy must
		// keep has to be added here.
		nb::object copy = q.type()(src->model);
		enter(q, copy);
		auto &dst = nb::cast<Query &>(copy);
		dst.filters = list_field(src->filters);
		dst.projections = list_field(src->projections);
		nb::dict own = instance_dict(q);
		nb::dict theirs = instance_dict(copy);
		// The copy gets a dictionary of its own, so an entry added to it does not reach the
		// source; the entries themselves are shared.
		if (own.contains("_graph_ctes")) {
			nb::dict ctes;
			ctes.update(own["_graph_ctes"]);
			theirs["_graph_ctes"] = ctes;
		}
		nb::object grouping = own.contains("grouping") ? nb::object(own["grouping"]) : nb::object(nb::none());
		// A missing, None or empty grouping writes nothing.
		if (!grouping.is_none() && nb::len(grouping) > 0) {
			theirs["grouping"] = list_field(grouping);
		}
		for (const char *flag : {"_is_rollup", "_allow_cross_join"}) {
			if (own.contains(flag) && truthy(own[flag])) {
				theirs[flag] = nb::bool_(true);
			}
		}
		return copy;
	}

private:
	// Must run before the children are cloned, or a child leading back to its parent would
	// recurse. Returning the copy lets a node be built and entered in one expression.
	nb::object enter(nb::handle source, nb::object copy) {
		memo_[key(source)] = copy;
		return copy;
	}

	nb::object aggregate(nb::handle expr, nb::handle cls) {
		auto &src = nb::cast<AggregateExpression &>(expr);
		nb::object copy = enter(expr, cls(src.func, nb::none()));
		auto &dst = nb::cast<AggregateExpression &>(copy);
		dst.arg = clone(src.arg);
		dst.per = list_field(src.per);
		dst.filters = list_field(src.filters);
		// These extras live in the instance dictionary. One the source lacks is left out of the
		// copy as well, so a test for its presence answers the same for both.
		nb::dict own = instance_dict(expr);
		nb::dict theirs = instance_dict(copy);
		if (own.contains("_sep")) {
			theirs["_sep"] = own["_sep"];
		}
		// The leading arguments of a multi-argument aggregate: without them a copy would compile
		// as a one-argument call instead of being refused by the serializer.
		if (own.contains("_over")) {
			theirs["_over"] = list_field(own["_over"]);
		}
		return copy;
	}

	// The window classes take their constructor arguments in different orders, so each has its own
	// call here, with empty lists or None for the children. Settings such as the limit, the offset
	// and the default are passed on uncloned.
	nb::object window(nb::handle expr, nb::handle cls, WindowNode &w) {
		nb::object copy;
		// These say which fields are filled after construction: rank and top get no argument, a
		// window aggregate gets no sort keys, and the grouping is copied for every class listed.
		bool has_arg = true;
		bool has_keys = true;
		if (class_named(expr, "RankExpression")) {
			copy = cls(nb::list(), w.func);
			has_arg = false;
		} else if (class_named(expr, "TopExpression")) {
			auto &t = nb::cast<TopExpression &>(expr);
			copy = cls(t.limit, nb::list(), t.top_kind);
			has_arg = false;
		} else if (class_named(expr, "CumsumExpression")) {
			copy = cls(nb::none(), nb::list());
		} else if (class_named(expr, "CumulativeExpression")) {
			copy = cls(w.func, nb::none(), nb::list());
		} else if (class_named(expr, "WindowAggExpression")) {
			copy = cls(w.func, nb::none());
			has_keys = false;
		} else if (class_named(expr, "LagLeadExpression")) {
			auto &l = nb::cast<LagLeadExpression &>(expr);
			copy = cls(w.func, nb::none(), nb::list(), l.offset, l.default_);
		} else if (class_named(expr, "ValueWindowExpression")) {
			copy = cls(w.func, nb::none(), nb::list(), nb::cast<ValueWindowExpression &>(expr).index);
		} else {
			return {};
		}
		enter(expr, copy);
		// The copy is of the same class as the source, which was a window node, so the pointer is
		// not null.
		WindowNode &dst = *as_window_node(copy);
		if (has_arg) {
			dst.arg = clone(w.arg);
		}
		if (has_keys) {
			dst.sort_keys = list_field(w.sort_keys);
		}
		dst.grouping = list_field(w.grouping);
		return copy;
	}

	// Every other attribute of the instance dictionary, in its order, written straight into the
	// copy's: the member reference's hook for `semiring` must not run for a copy.
	void remaining(nb::handle source, nb::handle copy, std::initializer_list<const char *> skip) {
		nb::dict theirs = instance_dict(copy);
		for (auto &[name, value] : mapping_items(instance_dict(source))) {
			bool skipped = false;
			for (const char *s : skip) {
				skipped = skipped || text_is(name, s);
			}
			if (skipped) {
				continue;
			}
			// Besides these two kinds of reference, values are shared as they are, a list of nodes
			// too.
			bool node = class_named(value, "PropertyReference") || class_named(value, "ConceptReference");
			theirs[name] = node ? clone(value) : value;
		}
	}

	// Source address to copy. When the caller passed a memo this is that same dictionary, so
	// several calls given one memo share their copies.
	nb::dict memo_;
	// Not owned: the substitute must outlive the cloner. Null means that variables are copied like
	// other nodes.
	const VariableSubstitute *share_;
};

nb::dict memo_or_new(nb::handle memo) {
	// The borrow checks no type, so a memo other than None must be a real dict.
	return memo.is_none() ? nb::dict() : nb::borrow<nb::dict>(memo);
}

} // namespace

nb::object clone_expression(nb::handle expr, nb::handle memo) {
	if (expr.is_none()) {
		return nb::none();
	}
	return Cloner(memo_or_new(memo)).clone(expr);
}

// The root query enters the caller's memo here. Reached through clone_expression it would be
// copied under a private memo, and the caller's would not learn of it.
nb::object clone_query(nb::handle query, nb::handle memo) {
	return Cloner(memo_or_new(memo)).query(query);
}

// A memo hit comes before the substitute, so a memo already filled by a plain clone gives back the
// copies of variables made there.
nb::object clone_sharing_variables(nb::handle expr, nb::handle memo, const VariableSubstitute &substitute) {
	if (expr.is_none()) {
		return nb::none();
	}
	return Cloner(memo_or_new(memo), &substitute).clone(expr);
}

} // namespace kelvo
