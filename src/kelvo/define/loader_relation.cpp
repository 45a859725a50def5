// kelvo_duckdb.loader_relation: a relationship fact or call written into its key column or
// bridge, from literal keys (one row) or from frame columns (one statement for the frame).
#include "kelvo/compiler/path_rewrite.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/immediate.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/define/loaders.hpp"
#include "kelvo/load/loader_helpers.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/key_column.hpp"
#include "kelvo/schema/kind.hpp"
#include "kelvo/schema/relationship.hpp"
#include "kelvo/types/types.hpp"

namespace kelvo {

namespace {

// Tries the public attribute first and then the underscored one. None tells write_three_place that
// the argument is a bare value and not an entity.
nb::object end_concept(nb::handle end) {
	nb::object c = attr_opt(end, "concept");
	return c.is_valid() ? c : attr_or(end, "_concept", nb::none());
}

// The sources are tried in a fixed order: a look-up value, then the end itself if it wraps a
// frame, then the entity's own stored key. None means that no key is known, and both writers
// refuse such an end before inserting or updating anything.
nb::object end_value(nb::handle end, nb::handle key_col) {
	nb::object lv = first_lookup_value(end);
	if (lv.is_valid()) {
		return lv;
	}
	if (wrapper_of(end).is_valid()) {
		return nb::borrow(end);
	}
	nb::object props = attr_or(end, "_properties", nb::none());
	// Only the key column is read from the stored properties: with id 7 and a name present and
	// key_col "id", the result is 7.
	if (!props.is_none() && nb::borrow<nb::dict>(props).contains(key_col)) {
		return props[key_col];
	}
	return nb::none();
}

// The member of that name on the concept or any ancestor, depth first in declaration order.
nb::object find_member(nb::handle concept_obj, nb::handle name) {
	// The concept's own member is checked before its parents, so a redefinition hides an inherited
	// member of the same name.
	nb::object m = concept_member(concept_obj, name);
	if (!m.is_none()) {
		return m;
	}
	for (nb::handle parent : attr_or(concept_obj, "extends", nb::list())) {
		m = find_member(parent, name);
		if (!m.is_none()) {
			return m;
		}
	}
	return nb::none();
}

// Does nothing for a member that is not union-typed. Otherwise the target must be one of the
// declared members by name, and callers run this before their UPDATE so that a refused fact leaves
// the table unchanged. Sorting keeps the error text the same whatever the order of the members.
void union_check(nb::handle member, nb::handle tgt_concept) {
	if (!truthy(attr_or(member, "_is_union_typed", nb::bool_(false)))) {
		return;
	}
	nb::object target = attr_or(tgt_concept, "_concept_name", nb::none());
	nb::object members = attr_or(member, "_union_members", nb::list());
	if (!contains(members, target)) {
		nb::list sorted = nb::borrow<nb::list>(nb::module_::import_("builtins").attr("sorted")(members));
		raise_error(PyExc_ValueError, repr_text(member.attr("name")) + " is a union-typed relationship over " +
		                                  repr_text(sorted) + " -- " + repr_text(target) +
		                                  " is not one of its declared members");
	}
}

// A call of a member over three concepts: one row of its table, the middle end's key as text in
// "field_1" between the triple's own source and destination columns.
void write_three_place(nb::handle model, nb::handle rel, nb::handle args) {
	// The two vectors stay aligned by position: element i of each describes argument i, and a bare
	// value gets None as its concept.
	std::vector<nb::object> concepts, values;
	for (nb::handle a : args) {
		nb::object c = end_concept(a);
		nb::object v = c.is_none() ? nb::borrow(a) : end_value(a, get_pk_column(c));
		// All three ends are checked in this loop before any table is created or written, so a bad
		// third argument leaves nothing behind from the first two.
		if (is_series(v) || wrapper_of(v).is_valid() || v.is_none()) {
			raise_error(PyExc_ValueError, "the three-place relationship fact " + repr_text(rel.attr("name")) +
			                                  " takes one key value per end (an identity value or a lookup of one); "
			                                  "write frames of them through a separate define per row set");
		}
		concepts.push_back(c);
		values.push_back(as_python_scalar(v));
	}
	// The table and its end columns are resolved for the first argument's concept, so the order of
	// the arguments matters.
	nb::object edge = resolve_edge_fields(rel, model, attr_or(concepts[0], "_concept_name", nb::none()));
	std::string table = text_of(edge[0]), src = text_of(edge[1]), dst = text_of(edge[2]);
	// A weighted link keeps (source, target, value) in the columns its declaration made.
	if (nb::object value_type = attr_or(rel, "value_type", nb::none()); !value_type.is_none()) {
		// The third argument is a value here and not an entity, so its column type comes from
		// value_type, with VARCHAR as the fallback, and its column is called "value" if the
		// declaration names none.
		nb::object value_col = attr_or(rel, "value_column_name", nb::none());
		std::string vcol = truthy(value_col) ? text_of(value_col) : std::string("value");
		create_edge_table(model, table, {src, dst, vcol},
		                  {pk_sql_type(concepts[0]), pk_sql_type(concepts[1]),
		                   text_of(resolve_sql_type(value_type, nb::str("VARCHAR")))},
		                  2);
		run_sql(model,
		        "INSERT OR IGNORE INTO " + quote_identifier(table) + " (" + quote_identifier(src) + ", " +
		            quote_identifier(dst) + ", " + quote_identifier(vcol) + ") VALUES (?, ?, ?);",
		        nb::make_tuple(values[0], values[1], values[2]));
		return;
	}
	// The table must exist before the insert. The middle key is cast to text to suit its VARCHAR
	// column: a call with 7, 12 and 9 stores 7, the text 12, and 9.
	create_edge_table(model, table, {src, "field_1", dst},
	                  {pk_sql_type(concepts[0]), "VARCHAR", pk_sql_type(concepts[2])});
	run_sql(model,
	        "INSERT OR IGNORE INTO " + quote_identifier(table) + " (" + quote_identifier(src) + ", \"field_1\", " +
	            quote_identifier(dst) + ") VALUES (?, CAST(? AS VARCHAR), ?);",
	        nb::make_tuple(values[0], values[1], values[2]));
}

// Three ends, or two and the value a weighted link keeps beside them.
bool three_place(nb::handle rel) {
	nb::object roles = attr_or(rel, "concepts_and_roles", nb::none());
	return (!roles.is_none() && nb::len(roles) > 2) || !attr_or(rel, "value_type", nb::none()).is_none();
}

} // namespace

// Reduces both shapes of rule to a name, a source and a target, then finds the key values and the
// member's mapping. From there it writes either one statement over a frame or one for a single
// pair of keys, and in most branches repeats the link in the edge cache. Calls over three places
// leave early through write_three_place.
void load_relationship_fact(nb::handle model, nb::handle rule, nb::handle, nb::handle) {
	nb::object name, source, target;
	if (fact_class_named(rule, "RelationshipCall")) {
		nb::object args = rule.attr("args");
		if (three_place(rule.attr("rel"))) {
			// The count is checked first because write_three_place indexes three values without
			// testing for them.
			if (nb::len(args) != 3) {
				raise_error(PyExc_TypeError, "the three-place relationship call " +
				                                 repr_text(rule.attr("rel").attr("name")) + " needs three ends, got " +
				                                 std::to_string(nb::len(args)) + " argument(s)");
			}
			write_three_place(model, rule.attr("rel"), args);
			return;
		}
		if (nb::len(args) < 2) {
			raise_error(PyExc_TypeError, "the relationship call " + repr_text(rule.attr("rel").attr("name")) +
			                                 " needs a source and a target, got " + std::to_string(nb::len(args)) +
			                                 " argument(s)");
		}
		name = rule.attr("rel").attr("name");
		source = args[0];
		target = args[1];
	} else {
		// This kind of rule already stores its two ends separately, so there are no arguments to
		// count.
		name = rule.attr("relationship_name");
		source = rule.attr("_source");
		target = rule.attr("_target");
	}
	nb::object sc = end_concept(source), tc = end_concept(target);
	// The primary key names are needed before the values, since end_value uses them to pick the
	// key out of an entity's properties.
	nb::object spk = get_pk_column(sc), tpk = get_pk_column(tc);
	nb::object sv = end_value(source, spk), tv = end_value(target, tpk);
	nb::object wrapper;
	std::string scol, tcol;
	bool s_frame = is_series(sv) || wrapper_of(sv).is_valid(), t_frame = is_series(tv) || wrapper_of(tv).is_valid();
	// Both ends must come from a frame or neither. A frame column with the single value 5 on the
	// other side has no second column to read, and the branches below assume two columns or two
	// literals. Two missing values pass this test and are caught further down.
	if (s_frame != t_frame) {
		raise_error(PyExc_ValueError, "the relationship fact " + repr_text(name) +
		                                  " mixes a frame column with a single value; give both ends as columns of "
		                                  "one frame, or both as single values");
	}
	frame_ends(model, sv, tv, wrapper, scol, tcol);
	nb::object member = find_member(sc, name);
	if (member.is_none()) {
		raise_error(PyExc_ValueError, concept_name_of(sc) + " has no member " + repr_text(name) +
		                                  " (nor any concept it extends): the relationship fact cannot be written");
	}
	// The member may have been found on an ancestor, but the bridge is asked for by the name of
	// the fact's own source concept.
	nb::object mapping = schema_kind_of(member) == SchemaKind::Relationship
	                         ? member.attr("bridge_for")(sc.attr("_concept_name"))
	                         : attr_or(member, "mapped_to", nb::none());
	SchemaKind mk = schema_kind_of(mapping);
	std::string st = quote_identifier(table_of(sc)), tt = quote_identifier(table_of(tc));
	bool sq = truthy(attr_or(mapping, "source_qualified", nb::none()));
	bool tq = truthy(attr_or(mapping, "target_qualified", nb::none()));
	if (wrapper.is_valid()) {
		std::string source_text = wrapper_source(model, wrapper);
		std::string qs = quote_identifier(scol), qt = quote_identifier(tcol);
		// The parameter a holds the values for column c1, and b those for c2. The second pass
		// swaps the columns and the values together, so each key stays with its column while the
		// direction is reversed.
		auto mirror = [&](nb::handle tbl, nb::handle c1, nb::handle c2, const std::string &a, const std::string &b) {
			for (int dir = 0; dir < 2; ++dir) {
				sync_edge_cache(model,
				                nb::str(("SELECT vesk_add_edge(?, ?, ?, CAST(" + (dir ? b : a) + " AS VARCHAR), CAST(" +
				                         (dir ? a : b) + " AS VARCHAR)) FROM " + source_text)
				                            .c_str()),
				                dir ? nb::make_tuple(tbl, c2, c1) : nb::make_tuple(tbl, c1, c2));
			}
		};
		if (mk == SchemaKind::ForeignKey) {
			union_check(member, tc);
			nb::object fk = mapping.attr("column_name");
			// A union column can refer to several concepts whose keys may differ in type, so the
			// target key is stored as text. This branch returns before the mirroring, so no edge
			// cache entry is made.
			if (truthy(attr_or(member, "_is_union_typed", nb::bool_(false)))) {
				run_sql(model, "UPDATE " + st + " SET " + quote_identifier(text_of(fk)) + " = CAST(" + source_text +
				                   "." + qt + " AS VARCHAR) FROM " + source_text + " WHERE " + st + "." +
				                   quote_identifier(text_of(spk)) + " = " + source_text + "." + qs + ";");
				return;
			}
			if (fact_class_named(member, "Property")) {
				// For a Property the source row holds the link: rows are found by the source key
				// and receive the target key.
				run_sql(model, "UPDATE " + st + " SET " + quote_identifier(text_of(fk)) + " = " + source_text + "." +
				                   qt + " FROM " + source_text + " WHERE " + st + "." + quote_identifier(text_of(spk)) +
				                   " = " + source_text + "." + qs + ";");
			} else {
				// Otherwise the target row holds the link, so the roles are exchanged: rows are
				// found by the target key and receive the source key.
				run_sql(model, "UPDATE " + tt + " SET " + quote_identifier(text_of(fk)) + " = " + source_text + "." +
				                   qs + " FROM " + source_text + " WHERE " + tt + "." + quote_identifier(text_of(tpk)) +
				                   " = " + source_text + "." + qt + ";");
			}
			mirror(tc.attr("table_name"), fk, tpk, qs, qt);
		} else if (mk == SchemaKind::JoinTable) {
			// The edge names are built from the frame's two columns, each passed with its own
			// concept name and qualified flag; exchanging the flags would give keys in the wrong
			// form when only one end is qualified.
			std::string se = bridge_endpoint_key_sql(nb::str(qs.c_str()), sc.attr("_concept_name"), nb::bool_(sq));
			std::string te = bridge_endpoint_key_sql(nb::str(qt.c_str()), tc.attr("_concept_name"), nb::bool_(tq));
			run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(text_of(mapping.attr("table_name"))) + " (" +
			                   quote_identifier(text_of(mapping.attr("target_key"))) + ", " +
			                   quote_identifier(text_of(mapping.attr("source_key"))) + ") SELECT " + te + ", " + se +
			                   " FROM " + source_text + ";");
			// The target comes first in both the column names and the values, which keeps the
			// pairing that the lambda expects.
			mirror(mapping.attr("table_name"), mapping.attr("target_key"), mapping.attr("source_key"), qt, qs);
		}
		return;
	}
	// A single fact needs both keys. The error names the concept and its key column, and reports
	// the source first when both are missing.
	if (sv.is_none() || tv.is_none()) {
		raise_error(PyExc_ValueError,
		            "the relationship fact " + repr_text(name) + " has no key value for its " +
		                std::string(sv.is_none() ? "source " + concept_name_of(sc) + " (" + text_of(spk)
		                                         : "target " + concept_name_of(tc) + " (" + text_of(tpk)) +
		                "): give the endpoint's identity value or a lookup");
	}
	// Each key is kept in two forms. The SQL literal is spliced into statements and the plain text
	// is bound as a parameter to the edge cache: for the string ab the first carries quotes and
	// the second does not. Binding the literal would make the quotes part of the key.
	std::string sl = sql_literal(sv), tl = sql_literal(tv);
	nb::str stext(text_of(as_python_scalar(sv)).c_str()), ttext(text_of(as_python_scalar(tv)).c_str());
	if (mk == SchemaKind::ForeignKey) {
		union_check(member, tc);
		nb::object fk = mapping.attr("column_name");
		if (truthy(attr_or(member, "_is_union_typed", nb::bool_(false)))) {
			// As in the frame branch, the key is stored as text and the function returns without
			// an edge cache entry.
			run_sql(model, "UPDATE " + st + " SET " + quote_identifier(text_of(fk)) + " = CAST(" + tl +
			                   " AS VARCHAR) WHERE " + quote_identifier(text_of(spk)) + " = " + sl + ";");
			return;
		}
		if (fact_class_named(member, "Property")) {
			// This and the reverse case below are updates, so the row that holds the link must
			// already exist; if no row has that key, the statement changes nothing.
			run_sql(model, "UPDATE " + st + " SET " + quote_identifier(text_of(fk)) + " = " + tl + " WHERE " +
			                   quote_identifier(text_of(spk)) + " = " + sl + ";");
		} else {
			run_sql(model, "UPDATE " + tt + " SET " + quote_identifier(text_of(fk)) + " = " + sl + " WHERE " +
			                   quote_identifier(text_of(tpk)) + " = " + tl + ";");
		}
		// The first entry leads from the source key to the target key, and the second leads back.
		sync_edge_cache(model, nb::str("SELECT vesk_add_edge(?, ?, ?, ?, ?)"),
		                nb::make_tuple(tc.attr("table_name"), fk, tpk, stext, ttext));
		sync_edge_cache(model, nb::str("SELECT vesk_add_edge(?, ?, ?, ?, ?)"),
		                nb::make_tuple(sc.attr("table_name"), fk, spk, ttext, stext));
	} else if (mk == SchemaKind::JoinTable) {
		// The literals take the place that column names have in the frame branch, so the same
		// helper shapes the keys in both cases and a link gets the same stored form by either
		// route.
		std::string se = bridge_endpoint_key_sql(nb::str(sl.c_str()), sc.attr("_concept_name"), nb::bool_(sq));
		std::string te = bridge_endpoint_key_sql(nb::str(tl.c_str()), tc.attr("_concept_name"), nb::bool_(tq));
		run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(text_of(mapping.attr("table_name"))) + " (" +
		                   quote_identifier(text_of(mapping.attr("source_key"))) + ", " +
		                   quote_identifier(text_of(mapping.attr("target_key"))) + ") VALUES (" + se + ", " + te +
		                   ");");
		nb::object tbl = mapping.attr("table_name"), sk = mapping.attr("source_key"), tk = mapping.attr("target_key");
		// Column names and key texts must change places together between these two calls: the
		// target column always goes with the target's text.
		sync_edge_cache(model, nb::str("SELECT vesk_add_edge(?, ?, ?, ?, ?)"),
		                nb::make_tuple(tbl, tk, sk, ttext, stext));
		sync_edge_cache(model, nb::str("SELECT vesk_add_edge(?, ?, ?, ?, ?)"),
		                nb::make_tuple(tbl, sk, tk, stext, ttext));
	}
}

// The map and the rows may be passed as None because the loader ignores both; they are accepted so
// that its signature matches that of the property loaders.
void bind_loader_relation(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.loader_relation");
	m.def("_load_relationship_fact", &load_relationship_fact, "model"_a, "rule"_a, "concept_df"_a.none(),
	      "concept_literal_rows"_a.none());
}

} // namespace kelvo
