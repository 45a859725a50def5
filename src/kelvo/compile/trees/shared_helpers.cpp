// The rest of the tree helpers: the table-and-alias pair of joins on non-concept tables,
// a variable's table text, a canonical text of an expression, the literal test and the output
// column names of a query's projections.
#include "kelvo/compile/trees/shared_helpers.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/language/data/wrappers.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/kind.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelvo {

namespace {

nb::object with_alias(nb::handle table, nb::handle alias) {
	return nb::str("{} AS {}").format(table, alias);
}

// A concept's table name as text: ours typed, a stand-in's attribute.
nb::object table_name_of(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return c->table_name ? nb::object(nb::str(c->table_name->c_str())) : nb::object(nb::none());
	}
	return cpt.attr("table_name");
}

bool is_rank(nb::handle projection) {
	return kind_of(projection) == ExprKind::Rank;
}

// A set operation's or embedded query's column: a value variable's own name, else col_<idx>, as
// the serializer names it in the node text.
nb::object query_column_name(nb::handle query, nb::handle idx) {
	UnionQuery *u = as_union_query(query);
	nb::object first = u ? nb::object(u->queries[nb::int_(0)]) : nb::borrow(query);
	Query *q = as_query(first);
	nb::object projections = q ? q->projections : nb::object(first.attr("projections"));
	nb::object projection = projections[idx];
	if (kind_of(projection) == ExprKind::PrimitiveReference) {
		return nb::cast<PrimitiveReference &>(projection).var_name;
	}
	return nb::str("col_{}").format(idx);
}

// The columns of a projected concept: its properties that link to no concept, in member order.
// A relationship, even one to a value, is many-valued and no column of the concept's rows: the
// engine's expansion leaves it out too.
std::vector<nb::object> concept_columns(nb::handle projection) {
	ConceptReference *ref = as_concept_reference(projection);
	nb::object cpt = ref ? ref->cpt : nb::borrow(projection);
	std::vector<nb::object> out;
	for (auto &[name, member] : mapping_items(concept_members(cpt))) {
		SchemaKind kind = schema_kind_of(member);
		if (kind == SchemaKind::Property) {
			auto &p = nb::cast<Property &>(member);
			if (!p.is_concept_to_concept) {
				out.push_back(p.column_name ? nb::object(nb::str(p.column_name->c_str())) : nb::object(nb::none()));
			}
			continue;
		}
		if (kind != SchemaKind::Relationship && !member_links_concepts(member)) {
			out.push_back(member.attr("column_name"));
		}
	}
	return out;
}

std::string key_of(nb::handle name) {
	return PyUnicode_Check(name.ptr()) ? std::string("s") + field_text(name) : "r" + repr_text(name);
}

// The reference's alias with its leading underscores removed, so that a navigation alias never
// turns a selected column into an internal "__" one.
nb::object prefix_of(nb::handle concept_ref) {
	nb::object alias = str_of(get_alias(concept_ref));
	return alias.attr("lstrip")("_");
}

std::string upper_ascii(std::string s) {
	for (char &c : s) {
		c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
	}
	return s;
}

// DuckDB renames a repeated output name in every result it hands back (val, val become val,
// val_1, compared without regard to ASCII case), so the names are made unique by its rule, as
// the engine writes them: left to right, a name taken becomes the first free name_<k>.
nb::list unique_names(const std::vector<nb::object> &names) {
	std::set<std::string> taken;
	nb::list out;
	for (const nb::object &name : names) {
		if (!PyUnicode_Check(name.ptr())) {
			out.append(name);
			continue;
		}
		std::string text = field_text(name);
		std::string chosen = text;
		for (int k = 1; taken.count(upper_ascii(chosen)); ++k) {
			chosen = text + "_" + std::to_string(k);
		}
		taken.insert(upper_ascii(chosen));
		out.append(chosen == text ? name : nb::object(nb::str(chosen.c_str(), chosen.size())));
	}
	return out;
}

} // namespace

nb::object get_table_name_with_alias(nb::handle var) {
	if (ConceptReference *ref = as_concept_reference(var)) {
		return with_alias(table_name_of(ref->cpt), ref->alias);
	}
	if (nb::isinstance<AliasWrapper>(var)) {
		auto &w = nb::cast<AliasWrapper &>(var);
		return with_alias(w.table_name, w.alias);
	}
	if (class_named(var, "DataFrameWrapper")) {
		return var.attr("_wrapper_name");
	}
	if (as_concept(var)) {
		return table_name_of(var);
	}
	return var.attr("table_name");
}

bool is_constant_val(nb::handle node) {
	PyObject *p = node.ptr();
	return PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p);
}

nb::object get_canonical_str(nb::handle node) {
	if (PropertyReference *ref = as_property_reference(node)) {
		return nb::str("{}.{}").format(get_alias(ref->concept_ref), ref->name);
	}
	ExprKind kind = kind_of(node);
	if (kind == ExprKind::ConceptReference || kind == ExprKind::Concept) {
		return get_alias(node);
	}
	if (nb::isinstance<Expression>(node)) {
		auto &e = nb::cast<Expression &>(node);
		return nb::str("({} {} {})").format(get_canonical_str(e.left), str_of(e.op), get_canonical_str(e.right));
	}
	if (is_constant_val(node)) {
		return nb::repr(node);
	}
	return str_of(node);
}

ProjectionNames projection_names(const std::vector<nb::object> &listed) {
	// A distinct marker gives one column per expression, each named as a projection of its own at
	// the marker's position: the engine expands it so.
	std::vector<std::pair<nb::object, std::size_t>> items;
	for (std::size_t i = 0; i < listed.size(); ++i) {
		if (kind_of(listed[i]) == ExprKind::Distinct) {
			for (nb::object &e : items_of(nb::cast<DistinctExpression &>(listed[i]).exprs)) {
				items.emplace_back(std::move(e), i);
			}
		} else {
			items.emplace_back(listed[i], i);
		}
	}
	std::map<std::string, int> counts;
	for (const auto &[p, position] : items) {
		ExprKind kind = kind_of(p);
		if (kind == ExprKind::Concept || kind == ExprKind::ConceptReference) {
			for (const nb::object &c : concept_columns(p)) {
				++counts[key_of(c)];
			}
		} else if (kind == ExprKind::Aliased) {
			++counts[key_of(nb::cast<AliasedExpression &>(p).alias_name)];
		} else if (PropertyReference *ref = as_property_reference(p)) {
			++counts[key_of(ref->name_)];
		}
	}
	std::vector<nb::object> names;
	std::vector<std::size_t> first(listed.size(), 0);
	std::vector<bool> seen(listed.size(), false);
	for (const auto &[p, position] : items) {
		if (!seen[position]) {
			seen[position] = true;
			first[position] = names.size();
		}
		ExprKind kind = kind_of(p);
		if (kind == ExprKind::Concept || kind == ExprKind::ConceptReference) {
			for (nb::object &c : concept_columns(p)) {
				names.push_back(std::move(c));
			}
		} else if (kind == ExprKind::Aliased) {
			names.push_back(nb::cast<AliasedExpression &>(p).alias_name);
		} else if (PropertyReference *ref = as_property_reference(p)) {
			if (counts[key_of(ref->name_)] > 1) {
				names.push_back(nb::str("{}_{}").format(prefix_of(ref->concept_ref), str_of(ref->name_)));
			} else {
				names.push_back(ref->name_);
			}
		} else if (kind == ExprKind::PrimitiveReference) {
			names.push_back(nb::cast<PrimitiveReference &>(p).var_name);
		} else if (kind == ExprKind::DataColumnReference) {
			names.push_back(nb::cast<DataColumnReference &>(p).name);
		} else if (kind == ExprKind::UnionColumnReference) {
			auto &r = nb::cast<UnionColumnReference &>(p);
			names.push_back(query_column_name(r.union_query, r.idx));
		} else if (kind == ExprKind::QueryColumnReference) {
			auto &r = nb::cast<QueryColumnReference &>(p);
			names.push_back(query_column_name(r.query, r.idx));
		} else if (const char *accessor = path_accessor_column(kind)) {
			names.push_back(nb::str(accessor));
		} else if (is_rank(p)) {
			names.push_back(nb::str(("rank_" + std::to_string(position)).c_str()));
		} else {
			names.push_back(nb::str("val"));
		}
	}
	return {unique_names(names), std::move(first)};
}

nb::list get_projection_columns(nb::handle query) {
	UnionQuery *u = as_union_query(query);
	Query *q = as_query(query);
	nb::object projections = u ? u->projections : q ? q->projections : nb::object(query.attr("projections"));
	// A set operation that selects nothing of its own has its first member's columns, as SQL names them.
	if (u && nb::len(projections) == 0 && nb::len(u->queries) > 0) {
		return get_projection_columns(u->queries[nb::int_(0)]);
	}
	return projection_names(items_of(projections)).columns;
}

} // namespace kelvo
