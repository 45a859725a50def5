// kelvo_duckdb.loader_property: property definitions join their concept's pending row; member
// facts member(target) are written by look-up pairs, keyed column writes, or a frame.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/define/loaders.hpp"
#include "kelvo/load/loader_helpers.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/key_column.hpp"
#include "kelvo/schema/kind.hpp"
#include "kelvo/schema/relationship.hpp"

#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.loader_property";

// An empty list gives an empty string and a single part comes back without a separator, so callers
// can build a one-condition WHERE clause and a longer one the same way.
std::string join(const std::vector<std::string> &parts, const char *sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

// The accepted types are read from the Python helper module at call time, so the two languages
// share one definition of what may be bound as a plain value.
bool writable_scalar(nb::handle v) {
	return nb::isinstance(v, module_attr("kelvo_duckdb.loader_helpers", "_WRITABLE_SCALARS"));
}

// The look-up pairs of a reference when every value is a plain scalar; invalid otherwise.
nb::object literal_lookup(nb::handle ref) {
	// An invalid object, not None and not an empty list, is the signal for "no literal look-up";
	// callers must test is_valid() before they use the result.
	nb::object fields = lookup_fields_of(ref);
	if (!fields.is_valid()) {
		return nb::object();
	}
	nb::list pairs;
	for (auto [k, v] : nb::borrow<nb::dict>(fields)) {
		nb::object s = as_python_scalar(v);
		// One value that is not a plain scalar rejects the whole reference. Dropping just that
		// field would leave a looser condition that could match more rows than the look-up names.
		if (!writable_scalar(s)) {
			return nb::object();
		}
		pairs.append(nb::make_tuple(k, s));
	}
	return pairs;
}

// Builds the condition and appends its values to params in the same pass, so the order of calls
// must equal the order in which the returned texts appear in the statement. With alias "__s" and
// the pair (id, 7) the text compares __s.id with a placeholder and params gains 7. A null alias
// leaves the column bare.
std::string match(const char *alias, nb::handle pairs, nb::list &params) {
	std::vector<std::string> conds;
	for (nb::handle p : pairs) {
		conds.push_back((alias ? std::string(alias) + "." : std::string()) + quote_identifier(text_of(p[0])) + " = ?");
		params.append(p[1]);
	}
	return join(conds, " AND ");
}

// Builds a subquery that yields the target's primary key for the current row of the view, so the
// caller can use it as a value in an UPDATE over that view. The reference must have look-up
// fields; the caller checks this before calling.
std::string frame_lookup(nb::handle ref, const std::string &view) {
	nb::object target = ref.attr("concept");
	std::string t = quote_identifier(table_of(target));
	std::vector<std::string> conds;
	for (auto [k, v] : nb::borrow<nb::dict>(lookup_fields_of(ref))) {
		std::string lhs = t + "." + quote_identifier(text_of(k));
		// A frame column is compared through its name in the view and so varies by row, while any
		// other value becomes a fixed condition that is the same for every row.
		if (is_series(v) || wrapper_of(v).is_valid()) {
			conds.push_back(lhs + " = " + view + "." + quote_identifier(text_of(v.attr("name"))));
		} else {
			conds.push_back(lookup_condition(nb::str(lhs.c_str()), v));
		}
	}
	return "(SELECT " + quoted_pk(target) + " FROM " + t + " WHERE " + join(conds, " AND ") + ")";
}

// The first look-up value wins over the end itself. None means the end supplies neither a look-up
// nor a frame, and the caller then has to find the frame and column elsewhere.
nb::object end_value(nb::handle end) {
	nb::object lv = first_lookup_value(end);
	if (lv.is_valid()) {
		return lv;
	}
	return wrapper_of(end).is_valid() ? nb::borrow(end) : nb::none();
}

// Registers every row of the view in the edge cache twice, once per direction. The names a and b
// are spliced into the SQL and must already be quoted, whereas the table and column names are
// bound as parameters. In the second call both the columns and the values are swapped; swapping
// only one of them would file keys under the wrong column.
void mirror(nb::handle model, const std::string &view, const std::string &a, const std::string &b, nb::handle tbl,
            nb::handle c1, nb::handle c2) {
	sync_edge_cache(
	    model,
	    nb::str(("SELECT vesk_add_edge(?, ?, ?, CAST(" + a + " AS VARCHAR), CAST(" + b + " AS VARCHAR)) FROM " + view)
		            .c_str()),
	    nb::make_tuple(tbl, c1, c2));
	sync_edge_cache(
	    model,
	    nb::str(("SELECT vesk_add_edge(?, ?, ?, CAST(" + b + " AS VARCHAR), CAST(" + a + " AS VARCHAR)) FROM " + view)
		            .c_str()),
	    nb::make_tuple(tbl, c2, c1));
}

} // namespace

// Runs no SQL: the result is left in the two dicts passed in. Definitions for one concept gather
// in the same row dict, where a second value for the same column replaces the first.
void load_property_definition(nb::handle, nb::handle rule, nb::handle concept_df, nb::handle concept_literal_rows) {
	nb::object prop_ref = rule.attr("prop_ref");
	nb::object concept_obj = get_concept_class(prop_ref.attr("concept_ref"));
	nb::object column = prop_ref.attr("prop_obj").attr("column_name");
	nb::object value = rule.attr("value");
	// An empty tuple stands for a property stated without a value, which is stored as true.
	if (nb::isinstance<nb::tuple>(value) && nb::len(value) == 0) {
		value = nb::borrow(Py_True);
	}
	nb::object w = wrapper_of(value);
	// Remembers which frame feeds this concept; a later definition with another frame replaces it.
	// load_property_reference_call searches a map of this shape when its own ends name no frame.
	if (w.is_valid()) {
		concept_df[concept_obj] = w;
	}
	nb::dict rows = nb::borrow<nb::dict>(concept_literal_rows);
	// The list and its first row are created on demand, because the assignment below writes into
	// element 0 and would fail on an empty list. Rows already present are kept.
	if (!rows.contains(concept_obj)) {
		rows[concept_obj] = nb::list();
	}
	nb::list list = nb::borrow<nb::list>(rows[concept_obj]);
	if (nb::len(list) == 0) {
		list.append(nb::dict());
	}
	// The cell holds a column name when the value comes from a frame, and otherwise the SQL
	// literal passed through rendered_sql, so a plain string value is not stored in the same form
	// as a column name.
	list[0][column] = w.is_valid() ? value.attr("name") : rendered_sql(sql_literal(value));
}

namespace {

// A target looked up by a member of the source concept itself: every source row is linked to the
// target row whose field equals that member, by one join over the two tables. Whether it applied.
bool join_fill(nb::handle model, nb::handle member, nb::handle mapping, nb::handle src_concept, nb::handle tgt_concept,
               nb::handle target) {
	nb::object fields = lookup_fields_of(target);
	// Every refusal in this function comes before the first statement runs, so a false result
	// means that nothing was written.
	if (!fields.is_valid()) {
		return false;
	}
	nb::object field = nb::list(fields)[0];
	nb::object value = nb::borrow<nb::dict>(fields)[field];
	// The value must refer to a member of the very same source concept object, since the join
	// condition reads that column from the source table. A reference into some other concept would
	// name a table that the statement does not join.
	if (!fact_class_named(value, "PropertyReference") ||
	    !get_concept_class(value.attr("concept_ref")).is(src_concept)) {
		return false;
	}
	SchemaKind mk = schema_kind_of(mapping);
	if (mk != SchemaKind::JoinTable && mk != SchemaKind::ForeignKey) {
		return false;
	}
	std::string st = quote_identifier(table_of(src_concept)), tt = quote_identifier(table_of(tgt_concept));
	std::string spk = quoted_pk(src_concept), tpk = quoted_pk(tgt_concept);
	std::string ref = quote_identifier(member_column(value.attr("prop_obj"), value.attr("name")));
	// For a target Country looked up by code = Person.country, this gives the condition
	// country.code = person.country.
	std::string on = tt + "." + quote_identifier(text_of(field)) + " = " + st + "." + ref;
	if (mk == SchemaKind::JoinTable) {
		// The keys carry their table names because both tables are in the FROM clause and may have
		// columns of the same name. A mapping without the qualified flag counts as unqualified.
		std::string se = bridge_endpoint_key_sql(nb::str((st + "." + spk).c_str()), src_concept.attr("_concept_name"),
		                                         nb::bool_(truthy(attr_or(mapping, "source_qualified", nb::none()))));
		std::string te = bridge_endpoint_key_sql(nb::str((tt + "." + tpk).c_str()), tgt_concept.attr("_concept_name"),
		                                         nb::bool_(truthy(attr_or(mapping, "target_qualified", nb::none()))));
		// OR IGNORE skips a link that collides with a unique key of the bridge, so loading the
		// same definition again does not fail on links already stored.
		run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(text_of(mapping.attr("table_name"))) + " (" +
		                   quote_identifier(text_of(mapping.attr("source_key"))) + ", " +
		                   quote_identifier(text_of(mapping.attr("target_key"))) + ") SELECT " + se + ", " + te +
		                   " FROM " + st + " JOIN " + tt + " ON " + on + ";");
	} else if (fact_class_named(member, "Property")) {
		// For a Property member the key column sits in the source table and receives the target's
		// key.
		run_sql(model, "UPDATE " + st + " SET " + quote_identifier(text_of(mapping.attr("column_name"))) + " = " + tt +
		                   "." + tpk + " FROM " + tt + " WHERE " + on + ";");
	} else {
		// For any other member the key column sits in the target table, so the direction turns
		// round: each matching target row receives the key of its source.
		run_sql(model, "UPDATE " + tt + " SET " + quote_identifier(text_of(mapping.attr("column_name"))) + " = " + st +
		                   "." + spk + " FROM " + st + " WHERE " + on + ";");
	}
	return true;
}

} // namespace

// Tries the forms of a fact from the most specific to the most general: two literal look-ups, then
// a scalar for a plain column, then a frame, with a table join when no frame is found. The first
// form that applies returns, so the order of these blocks decides which statement runs.
void load_property_reference_call(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle) {
	nb::object prop_ref = rule.attr("prop_ref");
	nb::object source = prop_ref.attr("concept_ref");
	nb::object target = rule.attr("target");
	// A pair names both ends explicitly, and its first element replaces the concept taken from the
	// member reference.
	if (nb::isinstance<nb::tuple>(target) && nb::len(target) == 2) {
		source = target[0];
		target = target[1];
	}
	nb::object member = prop_ref.attr("prop_obj");
	nb::object src_concept = get_concept_class(source);
	nb::object src_name = attr_or(src_concept, "_concept_name", nb::none());
	// A relationship is asked for the mapping that belongs to this source concept, while other
	// members carry theirs in mapped_to. A mapping of None means a plain column, which the later
	// branches rely on.
	nb::object mapping = truthy(src_name) && schema_kind_of(member) == SchemaKind::Relationship
	                         ? member.attr("bridge_for")(src_name)
	                         : attr_or(member, "mapped_to", nb::none());
	SchemaKind mk = schema_kind_of(mapping);
	nb::object src_pairs = literal_lookup(source);
	nb::object tgt_pairs = target.is_none() ? nb::object() : literal_lookup(target);
	// Both ends by literal look-ups: the database resolves both.
	if (src_pairs.is_valid() && tgt_pairs.is_valid() && (mk == SchemaKind::JoinTable || mk == SchemaKind::ForeignKey)) {
		nb::object tgt_concept = get_concept_class(target);
		std::string st = quote_identifier(table_of(src_concept)), tt = quote_identifier(table_of(tgt_concept));
		nb::list params;
		if (mk == SchemaKind::JoinTable) {
			// The source values are bound first because the source condition comes first in the
			// WHERE clause. With source id 7 and target code FR, params is [7, FR]. The two
			// aliases keep the ends apart even when both concepts share one table.
			std::string sm = match("__s", src_pairs, params), tm = match("__t", tgt_pairs, params);
			std::string se =
			    bridge_endpoint_key_sql(nb::str(("__s." + quoted_pk(src_concept)).c_str()), src_name,
				                        nb::bool_(truthy(attr_or(mapping, "source_qualified", nb::none()))));
			std::string te = bridge_endpoint_key_sql(
			    nb::str(("__t." + quoted_pk(tgt_concept)).c_str()), tgt_concept.attr("_concept_name"),
			    nb::bool_(truthy(attr_or(mapping, "target_qualified", nb::none()))));
			run_sql(model,
			        "INSERT OR IGNORE INTO " + quote_identifier(text_of(mapping.attr("table_name"))) + " (" +
			            quote_identifier(text_of(mapping.attr("source_key"))) + ", " +
			            quote_identifier(text_of(mapping.attr("target_key"))) + ") SELECT " + se + ", " + te +
			            " FROM " + st + " AS __s, " + tt + " AS __t WHERE " + sm + " AND " + tm,
			        params);
		} else {
			// Here the target goes first, since its condition sits in the subquery ahead of the
			// outer WHERE: the same example binds [FR, 7]. The source condition has no alias
			// because the updated table has none.
			std::string tm = match("__t", tgt_pairs, params), sm = match(nullptr, src_pairs, params);
			run_sql(model,
			        "UPDATE " + st + " SET " + quote_identifier(text_of(mapping.attr("column_name"))) +
			            " = (SELECT __t." + quoted_pk(tgt_concept) + " FROM " + tt + " AS __t WHERE " + tm +
			            ") WHERE " + sm,
			        params);
		}
		return;
	}
	target = as_python_scalar(target);
	// None counts as a scalar here, so it is bound like any other value and stores NULL in the
	// column.
	bool scalar_target = (target.is_none() || writable_scalar(target)) && !is_series(target);
	// A plain column of the entity a literal look-up names: updated, or created with its identity.
	if (mapping.is_none() && src_pairs.is_valid() && scalar_target) {
		std::string st = quote_identifier(table_of(src_concept));
		std::string col = quote_identifier(member_column(member, member.attr("name")));
		nb::list kp;
		std::string km = match(nullptr, src_pairs, kp);
		// The count decides between changing existing rows and creating one.
		nb::object count = run_sql(model, "SELECT count(*) FROM " + st + " WHERE " + km, kp).attr("fetchone")()[0];
		if (nb::cast<long long>(count) > 0) {
			// A second list is needed because the new value's placeholder comes before those of
			// the key. For target 30 and key 7 the parameters are [30, 7], while kp holds just
			// [7].
			nb::list params;
			params.append(target);
			for (nb::handle v : kp) {
				params.append(v);
			}
			run_sql(model, "UPDATE " + st + " SET " + col + " = ? WHERE " + km, params);
			return;
		}
		// A row is created only if the look-up gives every field of the identity. With a scheme of
		// country and code, a look-up by code alone leaves whole false and inserts nothing. An
		// empty scheme also prevents the insert, as there would be no identity to give the row.
		nb::object scheme = src_concept.attr("get_identity_scheme")();
		nb::set names;
		for (nb::handle p : src_pairs) {
			names.add(p[0]);
		}
		bool whole = true;
		for (nb::handle k : scheme) {
			whole = whole && names.contains(k);
		}
		if (whole && nb::len(scheme) > 0) {
			std::vector<std::string> cols, marks;
			nb::list params;
			// Columns, placeholders and parameters grow in step, and the member's own column is
			// added last in all three. For id 7 and age 30 this yields two columns, two marks and
			// [7, 30].
			for (nb::handle p : src_pairs) {
				cols.push_back(quote_identifier(text_of(p[0])));
				marks.push_back("?");
				params.append(p[1]);
			}
			cols.push_back(col);
			marks.push_back("?");
			params.append(target);
			run_sql(model, "INSERT INTO " + st + " (" + join(cols, ", ") + ") VALUES (" + join(marks, ", ") + ")",
			        params);
		}
		return;
	}
	// A frame: one set-based write over all its rows.
	nb::object sv = end_value(source), tv = target.is_none() ? nb::none() : end_value(target);
	nb::object wrapper;
	std::string scol, tcol;
	// Fills in the shared frame and the column name of each end. What the ends do not supply stays
	// invalid or empty, and the steps below complete it.
	frame_ends(model, sv, tv, wrapper, scol, tcol);
	nb::object tgt_concept = target.is_none() ? nb::none() : get_concept_class(target);
	// With no frame at either end, one already bound to the source concept is used, matched by
	// concept name.
	if (!wrapper.is_valid()) {
		for (auto [c, w] : nb::borrow<nb::dict>(concept_df)) {
			if (attr_or(c, "_concept_name", nb::none()).equal(src_name)) {
				wrapper = nb::borrow(w);
				break;
			}
		}
	}
	// The target's frame is considered only after the source's, so the source's frame wins when
	// both concepts have one.
	if (!wrapper.is_valid() && !tgt_concept.is_none()) {
		for (auto [c, w] : nb::borrow<nb::dict>(concept_df)) {
			if (attr_or(c, "_concept_name", nb::none()).equal(attr_or(tgt_concept, "_concept_name", nb::none()))) {
				wrapper = nb::borrow(w);
				break;
			}
		}
	}
	// The join reads just the two stored tables, so it is tried only after every search for a
	// frame has failed.
	if (!wrapper.is_valid() && !tgt_concept.is_none() &&
	    join_fill(model, member, mapping, src_concept, tgt_concept, target)) {
		return;
	}
	if (!wrapper.is_valid() || fact_class_named(wrapper, "TableWrapper")) {
		return;
	}
	// An end without a column of its own is read from a frame column named like the concept's
	// primary key.
	if (scol.empty()) {
		scol = text_of(get_pk_column(src_concept));
	}
	if (!tgt_concept.is_none() && tcol.empty()) {
		tcol = text_of(get_pk_column(tgt_concept));
	}
	// Without a target concept tcol can still be empty here; there is then no column to read
	// values from and nothing is written.
	if (scol.empty() || tcol.empty()) {
		return;
	}
	std::string view = wrapper_source(model, wrapper);
	std::string qs = quote_identifier(scol), qt = quote_identifier(tcol);
	std::string st = quote_identifier(table_of(src_concept));
	if (mk == SchemaKind::ForeignKey && fact_class_named(member, "Property")) {
		// A target given by look-up is resolved to its primary key row by row; otherwise the frame
		// column already holds the key and is copied directly.
		std::string value = lookup_fields_of(target).is_valid() ? frame_lookup(target, view) : view + "." + qt;
		nb::object fk = mapping.attr("column_name");
		run_sql(model, "UPDATE " + st + " SET " + quote_identifier(text_of(fk)) + " = " + value + " FROM " + view +
		                   " WHERE " + st + "." + quoted_pk(src_concept) + " = " + view + "." + qs + ";");
		mirror(model, view, qs, qt, src_concept.attr("table_name"), get_pk_column(src_concept), fk);
	} else if (mk == SchemaKind::JoinTable) {
		// The column names need no table prefix here because the view is the only source in the
		// FROM clause.
		std::string se = bridge_endpoint_key_sql(nb::str(qs.c_str()), src_name,
		                                         nb::bool_(truthy(attr_or(mapping, "source_qualified", nb::none()))));
		std::string te = bridge_endpoint_key_sql(nb::str(qt.c_str()), attr_or(tgt_concept, "_concept_name", nb::none()),
		                                         nb::bool_(truthy(attr_or(mapping, "target_qualified", nb::none()))));
		run_sql(model, "INSERT OR IGNORE INTO " + quote_identifier(text_of(mapping.attr("table_name"))) + " (" +
		                   quote_identifier(text_of(mapping.attr("source_key"))) + ", " +
		                   quote_identifier(text_of(mapping.attr("target_key"))) + ") SELECT " + se + ", " + te +
		                   " FROM " + view + ";");
		mirror(model, view, qs, qt, mapping.attr("table_name"), mapping.attr("source_key"), mapping.attr("target_key"));
	} else if (mapping.is_none()) {
		// A plain column can be matched on the field the source look-up names instead of the
		// primary key. For a source looked up by email from the frame column mail, the condition
		// is person.email = view.mail.
		nb::object fields = lookup_fields_of(source);
		std::string key = fields.is_valid() ? text_of(nb::list(fields)[0]) : text_of(get_pk_column(src_concept));
		run_sql(model, "UPDATE " + st + " SET " + quote_identifier(member_column(member, member.attr("name"))) + " = " +
		                   view + "." + qt + " FROM " + view + " WHERE " + st + "." + quote_identifier(key) + " = " +
		                   view + "." + qs + ";");
	}
}

// Both loaders are exposed with the same four arguments, although one ignores the model and the
// other the literal rows, so a caller can invoke either in the same way.
void bind_loader_property(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("_load_property_definition", &load_property_definition, "model"_a, "rule"_a, "concept_df"_a.none(),
	      "concept_literal_rows"_a.none());
	m.def("_load_property_reference_call", &load_property_reference_call, "model"_a, "rule"_a, "concept_df"_a.none(),
	      "concept_literal_rows"_a.none());
	m.def("_as_python_scalar", &as_python_scalar, "value"_a.none());
}

} // namespace kelvo
