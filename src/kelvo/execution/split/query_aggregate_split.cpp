// kelvo_duckdb.query_aggregate_split: two or more aggregates per one key, each over a concept that
// nothing else in the query joins to the others'. In one query the two one-to-many relations would
// meet and multiply each other's rows; here each cluster of aggregates is a query of its own, their
// rows are joined on the key columns, and scalar aggregates beside them are read as constants.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/compile/trees/shared_helpers.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/execution/split/binders.hpp"
#include "kelvo/execution/split/split_support.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.query_aggregate_split";

using Ids = std::unordered_set<const PyObject *>;

bool is_aggregate_class(nb::handle h) {
	return kind_of(h) == ExprKind::Aggregate && class_named(h, "AggregateExpression");
}

AggregateExpression &aggregate(nb::handle h) {
	return nb::cast<AggregateExpression &>(h);
}

// The identities of the concept variables the nodes read, one walk's set for all of them.
Ids concept_ids_of(const std::vector<nb::object> &nodes) {
	struct Sink final : VariableSink {
		Ids ids;
		void add(nb::handle v) override {
			if (kind_of(v) == ExprKind::Concept || as_concept_reference(v)) {
				ids.insert(v.ptr());
			}
		}
	} sink;
	for (const nb::object &n : nodes) {
		extract_variables(n, sink);
	}
	return sink.ids;
}

bool shares(const Ids &a, const Ids &b) {
	for (const PyObject *x : a) {
		if (b.count(x)) {
			return true;
		}
	}
	return false;
}

// -- the per-key signature --------------------------------------------------------------------

// One argument of `.per(...)`: a concept by its identity columns, a member of one, or anything else.
struct KeyEntry {
	enum Form { ConceptKey, PropertyKey, Raw } form;
	const PyObject *id;
	std::vector<std::string> names; // a concept's identity columns, or the member's name
	bool operator==(const KeyEntry &) const = default;
};

std::vector<std::string> identity_columns(nb::handle cpt) {
	Concept *c = as_concept(cpt);
	nb::object identify_by = c ? c->identify_by : attr_or(cpt, "identify_by", nb::none());
	std::vector<std::string> out;
	for (const nb::object &k : items_of(identify_by)) {
		out.push_back(field_text(k));
	}
	std::sort(out.begin(), out.end());
	return out;
}

KeyEntry key_entry(nb::handle arg) {
	if (ConceptReference *r = as_concept_reference(arg)) {
		return {KeyEntry::ConceptKey, r->cpt.ptr(), identity_columns(r->cpt)};
	}
	if (kind_of(arg) == ExprKind::Concept) {
		return {KeyEntry::ConceptKey, arg.ptr(), identity_columns(arg)};
	}
	if (PropertyReference *ref = as_property_reference(arg)) {
		ConceptReference *through = as_concept_reference(ref->concept_ref);
		nb::object owner = through ? through->cpt : ref->concept_ref;
		std::vector<std::string> columns = identity_columns(owner);
		std::string name = field_text(ref->name);
		if (columns.size() == 1 && columns[0] == name) {
			return {KeyEntry::ConceptKey, owner.ptr(), columns};
		}
		return {KeyEntry::PropertyKey, owner.ptr(), {name}};
	}
	return {KeyEntry::Raw, arg.ptr(), {}};
}

std::vector<KeyEntry> per_key_signature(nb::handle per_args) {
	std::vector<KeyEntry> out;
	for (const nb::object &a : items_of(per_args)) {
		out.push_back(key_entry(a));
	}
	return out;
}

// The members that identify a group of `.per(...)`: for each argument that keys by a concept, its
// variable's identity columns in sorted order. Projected beside the key items, they keep two groups
// that show the same key values apart when the clusters' rows are joined.
std::vector<nb::object> group_identity_members(nb::handle per_args) {
	std::vector<nb::object> out;
	for (const nb::object &a : items_of(per_args)) {
		KeyEntry entry = key_entry(a);
		if (entry.form != KeyEntry::ConceptKey) {
			continue;
		}
		PropertyReference *ref = as_property_reference(a);
		nb::object var = ref ? ref->concept_ref : a;
		for (const std::string &column : entry.names) {
			out.push_back(nb::getattr(var, column.c_str()));
		}
	}
	return out;
}

nb::object signature_tuple(nb::handle per_args) {
	nb::list entries;
	for (const KeyEntry &e : per_key_signature(per_args)) {
		nb::object id = nb::int_(reinterpret_cast<std::uintptr_t>(e.id));
		if (e.form == KeyEntry::Raw) {
			entries.append(nb::make_tuple("raw", id));
			continue;
		}
		nb::list names;
		for (const std::string &n : e.names) {
			names.append(nb::str(n.c_str(), n.size()));
		}
		entries.append(e.form == KeyEntry::ConceptKey ? nb::make_tuple(id, "concept", nb::tuple(names))
		                                              : nb::make_tuple(id, "prop", names[0]));
	}
	return nb::tuple(entries);
}

// -- parameters ---------------------------------------------------------------------------------

nb::object params_referenced_in_sql(nb::handle sql, nb::handle params) {
	if (params.is_none() || nb::len(params) == 0) {
		return nb::borrow(params);
	}
	// A "$name" inside a string literal is no placeholder; the host's own regular expressions
	// give the word boundary its Unicode meaning.
	nb::module_ re = nb::module_::import_("re");
	nb::object text = re.attr("sub")("'(?:[^']|'')*'", "", sql);
	nb::dict out;
	for (auto &[name, value] : mapping_items(params)) {
		nb::object pattern = nb::str("\\$") + re.attr("escape")(str_of(name)) + nb::str("\\b");
		if (!re.attr("search")(pattern, text).is_none()) {
			out[name] = value;
		}
	}
	return out;
}

bool is_aggregate_projection(nb::handle proj, const Ids &agg_ids) {
	nb::object p = nb::borrow(proj);
	while (kind_of(p) == ExprKind::Aliased) {
		p = nb::cast<AliasedExpression &>(p).expr;
	}
	return is_aggregate_class(p) && agg_ids.count(p.ptr());
}

nb::dict collect_aliases(nb::handle exprs) {
	nb::dict out;
	auto add = [&](nb::handle e) {
		if (kind_of(e) == ExprKind::Aliased) {
			out[nb::int_(reinterpret_cast<std::uintptr_t>(e.ptr()))] = nb::cast<AliasedExpression &>(e).alias_name;
		}
	};
	for (const nb::object &e : items_of(exprs)) {
		if (kind_of(e) == ExprKind::Distinct) {
			for (const nb::object &inner : items_of(nb::cast<DistinctExpression &>(e).exprs)) {
				add(inner);
			}
		} else {
			add(e);
		}
	}
	return out;
}

// -- the split ----------------------------------------------------------------------------------

struct AggItem {
	nb::object item, agg; // the top-level item and the aggregate it is or wraps
};

// Union-find over the non-empty subject sets, without path compression.
struct Components {
	std::vector<size_t> parent;
	bool joined = false;
	size_t find(size_t i) const {
		while (parent[i] != i) {
			i = parent[i];
		}
		return i;
	}
	void unite(size_t a, size_t b) {
		size_t ra = find(a), rb = find(b);
		if (ra != rb) {
			parent[ra] = rb;
			joined = true;
		}
	}
};

bool counts(nb::handle agg) {
	nb::object func = aggregate(agg).func;
	std::string f = func.is_none() ? "" : field_text(str_of(func).attr("upper")());
	return f == "COUNT" || f == "APPROX_COUNT_DISTINCT";
}

// The names DuckDB would give repeated result columns: a repeat becomes name_1, name_2, ...
void unique_names(std::vector<nb::object> &names) {
	std::unordered_set<std::string> taken;
	for (nb::object &name : names) {
		std::string text = field_text(name), chosen = text;
		for (int k = 1; taken.count(chosen); ++k) {
			chosen = text + "_" + std::to_string(k);
		}
		taken.insert(chosen);
		if (chosen != text) {
			name = nb::str(chosen.c_str(), chosen.size());
		}
	}
}

bool within(const Ids &a, const Ids &b) {
	for (const PyObject *x : a) {
		if (!b.count(x)) {
			return false;
		}
	}
	return true;
}

// Whether each group is a row of one variable: every `.per(...)` keys by that variable's identity
// alone and the key items read nothing else, so the groups' rows can be read once and each
// cluster's aggregates joined to them.
bool keyed_by_one_variable(const std::vector<KeyEntry> &signature, const Ids &grouping_keys,
                           const std::vector<AggItem> &per_key, const std::vector<nb::object> &key_items) {
	if (grouping_keys.size() != 1) {
		return false;
	}
	for (const KeyEntry &e : signature) {
		if (e.form != KeyEntry::ConceptKey || e.names.empty()) {
			return false;
		}
	}
	for (const AggItem &a : per_key) {
		if (concept_ids_of(items_of(aggregate(a.agg).per)) != grouping_keys) {
			return false;
		}
	}
	for (const nb::object &k : key_items) {
		if (!within(concept_ids_of({k}), grouping_keys)) {
			return false;
		}
	}
	return true;
}

// A sub-query of the split: its SQL text and the names its columns come under.
struct SubQuery {
	std::string sql;
	std::vector<nb::object> names;
};

SubQuery sub_query(nb::handle model, const std::vector<nb::object> &filters, const std::vector<nb::object> &projections,
                   bool distinct) {
	nb::object sub = new_query(model, filters);
	if (distinct) {
		sub.attr("select")(new_distinct(projections));
	} else {
		sub.attr("select")(*list_of(projections));
	}
	std::vector<nb::object> names = items_of(get_projection_columns(sub));
	return {text_of(sub.attr("to_sql")()), std::move(names)};
}

nb::object split_multi_ref_aggregate_query(nb::handle query, nb::handle params) {
	Query &q = query_of(query, "split_multi_ref_aggregate_query");
	bool was_distinct = false;
	std::vector<nb::object> top_level = top_level_items(q, was_distinct);
	std::vector<AggItem> per_key, scalar;
	for (const nb::object &item : top_level) {
		nb::object inner = unwrap_alias(item);
		if (is_aggregate_class(inner)) {
			(nb::len(aggregate(inner).per) > 0 ? per_key : scalar).push_back({item, inner});
		}
	}
	if (per_key.size() < 2) {
		return nb::none();
	}
	std::vector<KeyEntry> signature = per_key_signature(aggregate(per_key[0].agg).per);
	for (size_t i = 1; i < per_key.size(); ++i) {
		if (per_key_signature(aggregate(per_key[i].agg).per) != signature) {
			return nb::none();
		}
	}
	Ids grouping_keys = concept_ids_of(items_of(aggregate(per_key[0].agg).per));
	std::vector<Ids> subjects;
	std::vector<size_t> non_empty; // positions in `subjects`
	for (const AggItem &a : per_key) {
		Ids s = concept_ids_of({aggregate(a.agg).arg});
		for (const PyObject *k : grouping_keys) {
			s.erase(k);
		}
		if (!s.empty()) {
			non_empty.push_back(subjects.size());
		}
		subjects.push_back(std::move(s));
	}
	if (non_empty.size() < 2) {
		return nb::none();
	}
	Ids seen;
	for (size_t i : non_empty) {
		if (shares(subjects[i], seen)) {
			return nb::none();
		}
		seen.insert(subjects[i].begin(), subjects[i].end());
	}
	Components components;
	for (size_t i = 0; i < non_empty.size(); ++i) {
		components.parent.push_back(i);
	}
	for (const nb::object &f : items_of(q.filters)) {
		if (!nb::isinstance<Expression>(f)) {
			continue;
		}
		auto &e = nb::cast<Expression &>(f);
		if (!text_is(e.op, "==") && !text_is(e.op, "=")) {
			continue;
		}
		Ids left = concept_ids_of({e.left}), right = concept_ids_of({e.right});
		std::vector<size_t> touched;
		for (size_t i = 0; i < non_empty.size(); ++i) {
			if (shares(subjects[non_empty[i]], left) || shares(subjects[non_empty[i]], right)) {
				touched.push_back(i);
			}
		}
		for (size_t i = 1; i < touched.size(); ++i) {
			components.unite(touched[i - 1], touched[i]);
		}
	}
	// Subject sets an equality links compute one relation: splitting them would drop the link.
	if (components.joined) {
		return nb::none();
	}

	// Cluster c is the c-th non-empty subject set; an aggregate over the key alone joins the first.
	std::vector<std::vector<nb::object>> clusters(non_empty.size());
	std::vector<std::vector<size_t>> cluster_aggs(non_empty.size()); // positions in per_key
	for (size_t i = 0; i < per_key.size(); ++i) {
		size_t c = 0;
		if (!subjects[i].empty()) {
			c = static_cast<size_t>(std::find(non_empty.begin(), non_empty.end(), i) - non_empty.begin());
		}
		clusters[c].push_back(per_key[i].item);
		cluster_aggs[c].push_back(i);
	}
	Ids agg_ids;
	for (const AggItem &a : per_key) {
		agg_ids.insert(a.agg.ptr());
	}
	for (const AggItem &a : scalar) {
		agg_ids.insert(a.agg.ptr());
	}
	std::vector<nb::object> key_items;
	for (const nb::object &item : top_level) {
		if (!is_aggregate_projection(item, agg_ids)) {
			// A projected concept spreads over several columns: the merge reads columns by position.
			nb::object inner = unwrap_alias(item);
			if (kind_of(inner) == ExprKind::Concept || as_concept_reference(inner)) {
				return nb::none();
			}
			key_items.push_back(item);
		}
	}
	if (key_items.empty()) {
		return nb::none();
	}

	nb::dict alias_of = collect_aliases(list_of(top_level));
	auto id_of = [](nb::handle h) { return nb::int_(reinterpret_cast<std::uintptr_t>(h.ptr())); };
	std::vector<nb::object> key_aliases, key_projections;
	for (size_t i = 0; i < key_items.size(); ++i) {
		nb::object known = mapping_get(alias_of, id_of(key_items[i]));
		if (!known.is_none()) {
			key_aliases.push_back(known);
			key_projections.push_back(key_items[i]);
			continue;
		}
		nb::str alias(("_split_key_" + std::to_string(i)).c_str());
		alias_of[id_of(key_items[i])] = alias;
		key_aliases.push_back(alias);
		key_projections.push_back(new_aliased(key_items[i], alias));
	}

	// Each cluster's query and each scalar aggregate's compile to SQL on their own, and one statement
	// reads their rows on the groups' identities and the key columns (a missing key equal to a
	// missing key, as a merge of their frames would) and each scalar beside them, so the rows are
	// fetched once and never merged in the host.
	std::vector<std::vector<nb::object>> cluster_filters(clusters.size());
	Ids all_subjects;
	for (size_t i : non_empty) {
		all_subjects.insert(subjects[i].begin(), subjects[i].end());
	}
	for (size_t c = 0; c < clusters.size(); ++c) {
		for (const nb::object &f : items_of(q.filters)) {
			Ids reads = concept_ids_of({f});
			bool others = false;
			for (size_t d = 0; d < clusters.size() && !others; ++d) {
				others = d != c && shares(reads, subjects[non_empty[d]]);
			}
			if (!others) {
				cluster_filters[c].push_back(f);
			}
		}
	}
	std::vector<nb::object> key_filters;
	bool keyed = keyed_by_one_variable(signature, grouping_keys, per_key, key_items);
	for (const nb::object &f : items_of(q.filters)) {
		Ids reads = concept_ids_of({f});
		if (!shares(reads, all_subjects)) {
			keyed = keyed && within(reads, grouping_keys);
			key_filters.push_back(f);
		}
	}
	auto id_projections = [](nb::handle per_args) {
		std::vector<nb::object> out = group_identity_members(per_args);
		for (size_t m = 0; m < out.size(); ++m) {
			out[m] = new_aliased(out[m], nb::str(("_split_id_" + std::to_string(m)).c_str()));
		}
		return out;
	};
	auto numbered = [](const char *prefix, size_t n) {
		std::vector<std::string> out;
		for (size_t i = 0; i < n; ++i) {
			out.push_back(quote_identifier(prefix + std::to_string(i)));
		}
		return out;
	};
	std::vector<nb::object> first_ids = id_projections(aggregate(per_key[0].agg).per);
	std::vector<std::string> key_columns = numbered("k", key_aliases.size()),
	                         id_columns = numbered("i", first_ids.size());
	std::string from, where;
	std::vector<std::string> key_sql(key_aliases.size()), id_sql(id_columns.size());
	std::vector<std::string> per_key_sql(per_key.size());
	std::vector<nb::object> per_key_names(per_key.size());
	// The rows of one group, keyed by a single variable: its key items and identity read once, the
	// clusters' aggregates joined to them by identity alone, as the aggregates were pre-computed.
	if (keyed) {
		std::vector<nb::object> projections = key_projections;
		projections.insert(projections.end(), first_ids.begin(), first_ids.end());
		SubQuery keys = sub_query(q.model, key_filters, projections, was_distinct);
		std::vector<std::string> columns = key_columns;
		columns.insert(columns.end(), id_columns.begin(), id_columns.end());
		from = "(" + keys.sql + ") AS \"k\"(" + join_sql(columns, ", ") + ")";
		for (size_t k = 0; k < key_columns.size(); ++k) {
			key_sql[k] = "\"k\"." + key_columns[k];
		}
	}
	for (size_t c = 0; c < clusters.size(); ++c) {
		std::vector<nb::object> ids = id_projections(aggregate(per_key[cluster_aggs[c][0]].agg).per);
		std::vector<nb::object> projections = keyed ? std::vector<nb::object>() : key_projections;
		projections.insert(projections.end(), ids.begin(), ids.end());
		projections.insert(projections.end(), clusters[c].begin(), clusters[c].end());
		SubQuery sub = sub_query(q.model, cluster_filters[c], projections, was_distinct && !keyed);
		std::string alias = quote_identifier("q" + std::to_string(c));
		std::vector<std::string> columns = keyed ? std::vector<std::string>() : key_columns, on;
		columns.insert(columns.end(), id_columns.begin(), id_columns.end());
		size_t before = columns.size();
		for (size_t j = 0; j < cluster_aggs[c].size(); ++j) {
			size_t position = cluster_aggs[c][j];
			std::string column = quote_identifier("a" + std::to_string(position));
			columns.push_back(column);
			// A group the cluster lacks counts nothing there; any other aggregate has no value.
			per_key_sql[position] =
			    counts(per_key[position].agg) ? "coalesce(" + alias + "." + column + ", 0)" : alias + "." + column;
			per_key_names[position] = sub.names.at(before + j);
		}
		std::string read = "(" + sub.sql + ") AS " + alias + "(" + join_sql(columns, ", ") + ")";
		if (keyed) {
			for (const std::string &i : id_columns) {
				on.push_back("\"k\"." + i + " = " + alias + "." + i);
			}
			from += " LEFT JOIN " + read + " ON " + join_sql(on, " AND ");
			where += (c ? " OR " : " WHERE ") + alias + "." + id_columns[0] + " IS NOT NULL";
			continue;
		}
		// Without one keyed variable, each cluster's rows carry their keys: an outer join of them
		// keeps the groups any cluster has.
		for (size_t k = 0; k < key_columns.size() + id_columns.size(); ++k) {
			std::string &was = k < key_columns.size() ? key_sql[k] : id_sql[k - key_columns.size()];
			std::string column = alias + "." + columns[k];
			if (c > 0) {
				on.push_back("(" + was + ") IS NOT DISTINCT FROM " + column);
			}
			was = c == 0 ? column : "coalesce(" + was + ", " + column + ")";
		}
		from = c == 0 ? read : from + " FULL OUTER JOIN " + read + " ON " + join_sql(on, " AND ");
	}
	std::vector<std::string> scalar_sql;
	for (size_t i = 0; i < scalar.size(); ++i) {
		nb::object alias = mapping_get(alias_of, id_of(scalar[i].item));
		if (alias.is_none()) {
			alias = nb::str(("_split_scalar_" + std::to_string(i)).c_str());
			alias_of[id_of(scalar[i].item)] = alias;
		}
		nb::object projection =
		    kind_of(scalar[i].item) == ExprKind::Aliased ? scalar[i].item : new_aliased(scalar[i].item, alias);
		std::vector<nb::object> agg_filters = items_of(aggregate(scalar[i].agg).filters);
		nb::object sub = new_query(q.model, agg_filters).attr("select")(projection);
		scalar_sql.push_back("(" + text_of(sub.attr("to_sql")()) + ")");
	}
	// The result's columns, in the order of the items.
	std::vector<std::string> expressions;
	std::vector<nb::object> names;
	size_t next_key = 0, next_per_key = 0, next_scalar = 0;
	for (const nb::object &item : top_level) {
		nb::object alias = mapping_get(alias_of, id_of(item));
		if (!is_aggregate_projection(item, agg_ids)) {
			expressions.push_back(key_sql[next_key++]);
			names.push_back(alias);
		} else if (nb::len(aggregate(unwrap_alias(item)).per) > 0) {
			size_t i = next_per_key++;
			expressions.push_back(per_key_sql[i]);
			names.push_back(alias.is_none() ? per_key_names[i] : alias);
		} else {
			expressions.push_back(scalar_sql[next_scalar++]);
			names.push_back(alias);
		}
	}
	unique_names(names);
	std::string select;
	for (size_t k = 0; k < expressions.size(); ++k) {
		select += (k ? ", " : "") + expressions[k] + " AS " + quote_identifier(field_text(names[k]));
	}
	// Rows in key order, as an outer merge of the clusters' frames would give them; distinct items
	// are distinct over what is shown, not over the groups' identities read to join them.
	std::string order;
	for (size_t k = 0; k < key_sql.size(); ++k) {
		order += (k ? ", " : " ORDER BY ") + key_sql[k];
	}
	std::string head = was_distinct && !id_columns.empty() ? "SELECT DISTINCT " : "SELECT ";
	nb::str statement((head + select + " FROM " + from + where + order).c_str());
	settle_before_read(query, q.model);
	nb::object used = params.is_none() ? nb::none() : params_referenced_in_sql(statement, params);
	bool bound = !used.is_none() && nb::len(used) > 0;
	return fetch_df(model_con(q.model), statement, bound ? nb::handle(used) : nb::handle());
}

} // namespace

void bind_aggregate_split(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("split_multi_ref_aggregate_query", &split_multi_ref_aggregate_query, "query"_a.none(),
	      "params"_a.none() = nb::none());
	m.def("_per_key_signature", &signature_tuple, "per_args"_a.none());
	m.def(
	    "_is_aggregate_projection",
	    [](nb::handle proj, nb::handle agg_ids) {
		    Ids ids;
		    for (nb::handle i : agg_ids) {
			    ids.insert(reinterpret_cast<const PyObject *>(nb::cast<std::uintptr_t>(i)));
		    }
		    return is_aggregate_projection(proj, ids);
	    },
	    "proj"_a.none(), "agg_ids"_a.none());
	m.def("_collect_aliases", &collect_aliases, "exprs"_a.none());
	m.def("_params_referenced_in_sql", &params_referenced_in_sql, "sql"_a.none(), "params"_a.none());
}

} // namespace kelvo
