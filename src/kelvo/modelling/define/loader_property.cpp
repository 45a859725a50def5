// kelvo_duckdb.loader_property: property definitions join their concept's pending row; member
// facts member(target) are written by look-up pairs, keyed column writes, or a frame, each judged
// before it is written.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/load/loader_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/cell_checks.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/load_run.hpp"
#include "kelvo/modelling/define/loaders.hpp"

#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.loader_property";

// The accepted types are read from the Python module on each call, so this check and the Python
// side share one definition.
bool writable_scalar(nb::handle v) {
	return nb::isinstance(v, module_attr("kelvo_duckdb.loader_helpers", "_WRITABLE_SCALARS"));
}

// The look-up pairs of a reference when every value is a plain scalar; invalid otherwise.
nb::object literal_lookup(nb::handle ref) {
	nb::object fields = lookup_fields_of(ref);
	if (!fields.is_valid()) {
		return nb::object();
	}
	nb::list pairs;
	for (auto [k, v] : nb::borrow<nb::dict>(fields)) {
		nb::object s = as_python_scalar(v);
		// One value that is not a plain scalar makes the whole lookup non-literal. For
		// lookup(code="A", year=df.year) the result is invalid, and the caller moves on to its
		// frame handling instead of matching on code alone.
		if (!writable_scalar(s)) {
			return nb::object();
		}
		pairs.append(nb::make_tuple(k, s));
	}
	return pairs;
}

// The rows of `table` (named `alias`) that literal look-up pairs name; a value that is not of a
// column's type matches nothing.
std::string literal_match(nb::handle model, const std::string &table, const std::string &alias, nb::handle pairs) {
	// Builds one condition per pair and joins them with AND, so (code, "A") and (year, 2020)
	// select rows that satisfy both. An empty alias means that the table's own quoted name
	// qualifies the columns, as the UPDATE statements need.
	std::vector<std::string> conds;
	for (nb::handle p : pairs) {
		std::string field = text_of(p[0]);
		const TableColumn *column = table_column(model, table, field);
		std::string lhs = (alias.empty() ? quote_identifier(table) : alias) + "." + quote_identifier(field);
		std::optional<std::string> type = literal_sql_type(p[1]);
		// An unknown column or literal type is passed on as an empty text; safe_equals is given
		// the types of both sides so that it can compare values of different types.
		conds.push_back(safe_equals(lhs, column ? column->type : std::string(), sql_literal(p[1]), type.value_or("")));
	}
	return join_sql(conds, " AND ");
}

// Builds a subselect that reads the target's key for the current row of the view. For
// lookup(name=df.dept) it selects the key from the target's table where name equals the view's
// dept column, so it only makes sense inside a statement that also reads that view.
std::string frame_lookup(nb::handle model, nb::handle ref, const std::string &view,
                         const std::map<std::string, std::string> &types) {
	nb::object target = as_concept_reference(ref)->cpt;
	std::string table = table_of(target), t = quote_identifier(table);
	std::vector<std::string> conds;
	for (auto [k, v] : nb::borrow<nb::dict>(lookup_fields_of(ref))) {
		std::string field = text_of(k);
		const TableColumn *column = table_column(model, table, field);
		std::string lhs = t + "." + quote_identifier(field), type = column ? column->type : std::string();
		DataColumnReference *c = frame_column(v);
		if (is_series(v) || c) {
			// A Series carries its column name as an attribute, a frame column reference in its
			// own field; both lead to a column of the view.
			std::string name = text_of(c ? c->name : nb::object(v.attr("name")));
			// If the view's type for the column is unknown, the target column's type stands in, so
			// the two sides count as being of the same type.
			auto it = types.find(lower_ascii(name));
			conds.push_back(
			    safe_equals(lhs, type, view + "." + quote_identifier(name), it == types.end() ? type : it->second));
		} else if (as_python_scalar(v).is_none()) {
			// A null needs IS NULL, because an equality with NULL is true for no row.
			conds.push_back(lhs + " IS NULL");
		} else {
			conds.push_back(safe_equals(lhs, type, sql_literal(v), literal_sql_type(v).value_or("")));
		}
	}
	return "(SELECT " + quoted_pk(target) + " FROM " + t + " WHERE " + join_sql(conds, " AND ") + ")";
}

// Picks what may tie one end of a fact to a frame: the first value of a lookup, or the frame
// column itself. None means that this end names no frame, and frame_ends has to rely on the other
// one.
nb::object end_value(nb::handle end) {
	nb::object lv = first_lookup_value(end);
	if (lv.is_valid()) {
		return lv;
	}
	return frame_column(end) ? nb::borrow(end) : nb::none();
}

// Sends the edges of all rows of the view, once in each direction. The expressions and the column
// names swap together: for columns a and b kept as c1 and c2, the second pass sends b, a with c2,
// c1.
void mirror(nb::handle model, const std::string &view, const std::string &a, const std::string &b,
            const std::string &tbl, const std::string &c1, const std::string &c2) {
	for (int dir = 0; dir < 2; ++dir) {
		const std::string &x = dir ? b : a, &y = dir ? a : b;
		sync_edge_cache(model,
		                py_text("SELECT vesk_add_edge(?, ?, ?, CAST(" + x + " AS VARCHAR), CAST(" + y +
		                        " AS VARCHAR)) FROM " + view),
		                dir ? nb::make_tuple(py_text(tbl), py_text(c2), py_text(c1))
		                    : nb::make_tuple(py_text(tbl), py_text(c1), py_text(c2)));
	}
}

std::string place_of(nb::handle concept_obj, nb::handle member) {
	return concept_name_of(concept_obj) + "." + member_name_text(member);
}

// A literal written into a column: judged, then of the column's type.
std::string judged_value(nb::handle model, const std::string &place, const std::string &table,
                         const std::string &column_name, nb::handle value) {
	bool missing = false;
	std::optional<std::string> literal = fitted_literal(model, table, column_name, value, missing);
	if (!literal) {
		// The caller has not sent its write when this is raised. The column is dereferenced for
		// the message, so the table and column must already exist.
		refuse_cell(missing, place + ": " + current_fact_place() + " " +
		                         fault_text(*table_column(model, table, column_name), missing, sql_literal(value)) +
		                         "; nothing was loaded");
	}
	return *literal;
}

} // namespace

// Adds one cell to the concept's first pending row instead of writing anything. Definitions of two
// members of the same concept thus meet in one row, {a: 1, b: 2}, and a second definition of the
// same member replaces the first. Rules of another kind are ignored.
void load_property_definition(nb::handle, nb::handle rule, nb::handle concept_df, nb::handle concept_literal_rows) {
	PropertyDefinition *definition = as_property_definition(rule);
	PropertyReference *prop_ref = definition ? member_reference(definition->prop_ref) : nullptr;
	if (!prop_ref) {
		return;
	}
	nb::object concept_obj = concept_behind(prop_ref->concept_ref);
	std::string column = member_column(prop_ref->prop_obj, prop_ref->name);
	nb::object value = definition->value;
	// An empty tuple is the value of a fact that only states that something holds, so it is stored
	// as True.
	if (PyTuple_Check(value.ptr()) && nb::len(value) == 0) {
		value = nb::borrow(Py_True);
	}
	refuse_untyped_value(value, place_of(concept_obj, prop_ref->prop_obj));
	nb::object w = wrapper_of(value);
	if (w.is_valid()) {
		// From here on this frame counts as the one that drives the concept, which replaces a
		// frame recorded for it earlier.
		concept_df[concept_obj] = w;
	}
	nb::dict rows = nb::borrow<nb::dict>(concept_literal_rows);
	if (!rows.contains(concept_obj)) {
		rows[concept_obj] = nb::list();
	}
	nb::list list = nb::borrow<nb::list>(rows[concept_obj]);
	if (nb::len(list) == 0) {
		// The pending list may be new or still empty; a first row is added so that the access
		// below always finds one.
		list.append(nb::dict());
	}
	nb::object row = list[0];
	// A frame value is stored as its column's name, a literal as rendered SQL, the same two cell
	// forms that load_entity_creation uses.
	row[py_text(column)] = w.is_valid() ? frame_column(value)->name : rendered_sql(sql_literal(value));
	LoadRun *run = LoadRun::current();
	// Only a literal has a value to report at this point; a frame column's values are not known
	// per cell.
	if (run && !w.is_valid()) {
		run->note_cell(row, column, value);
	}
}

namespace {

// A target looked up by a member of the source concept itself: every source row is linked to the
// target row whose field equals that member, by one join over the two tables. Whether it applied.
bool join_fill(nb::handle model, nb::handle member, nb::handle mapping, nb::handle src_concept, nb::handle tgt_concept,
               nb::handle target) {
	nb::object fields = lookup_fields_of(target);
	if (!fields.is_valid()) {
		return false;
	}
	// The first lookup field alone decides: its value has to be a member of the source concept.
	// Every refusal up to the key test returns false with nothing written.
	nb::object field = nb::list(fields)[0];
	PropertyReference *value = member_reference(nb::borrow<nb::dict>(fields)[field]);
	if (!value || !concept_behind(value->concept_ref).is(src_concept)) {
		return false;
	}
	JoinTable *bridge = bridge_of(mapping);
	std::optional<std::string> key = key_column_of(mapping);
	// Without a bridge or a key column there is no place to store the link, so the caller has to
	// go on.
	if (!bridge && !key) {
		return false;
	}
	std::string src_table = table_of(src_concept), tgt_table = table_of(tgt_concept);
	std::string st = quote_identifier(src_table), tt = quote_identifier(tgt_table);
	std::string spk = quoted_pk(src_concept), tpk = quoted_pk(tgt_concept);
	std::string ref_col = member_column(value->prop_obj, value->name);
	const TableColumn *f = table_column(model, tgt_table, text_of(field));
	const TableColumn *r = table_column(model, src_table, ref_col);
	// The join condition pairs the target's lookup field with the source's member. For a source
	// member dept_name and the target lookup(name=...), it is target.name = source.dept_name, and
	// it serves all three writes below.
	std::string on = safe_equals(tt + "." + quote_identifier(text_of(field)), f ? f->type : std::string(),
	                             st + "." + quote_identifier(ref_col), r ? r->type : std::string());
	// A bridge receives one pair of keys for each joined pair of rows. Pairs that it already holds
	// are ignored, so the fact can be loaded again.
	if (bridge) {
		std::string se = bridge_endpoint_key_sql(py_text(st + "." + spk), py_text(concept_name_of(src_concept)),
		                                         nb::bool_(bridge->source_qualified.value_or(false)));
		std::string te = bridge_endpoint_key_sql(py_text(tt + "." + tpk), py_text(concept_name_of(tgt_concept)),
		                                         nb::bool_(bridge->target_qualified.value_or(false)));
		write_rows(model, bridge->table_name,
		           "INSERT OR IGNORE INTO " + quote_identifier(bridge->table_name) + " (" +
		               quote_identifier(bridge->source_key) + ", " + quote_identifier(bridge->target_key) +
		               ") SELECT " + se + ", " + te + " FROM " + st + " JOIN " + tt + " ON " + on + ";");
	} else if (member_is_single_valued(member)) {
		// A single-valued member keeps its key in the source's table, so the source row is updated
		// with the target's identity, joined in through the FROM part.
		write_update(model, {src_table, "", {{quote_identifier(*key), tt + "." + tpk}}, tt, on});
	} else {
		// Otherwise the key column is in the target's table and the write goes the other way: each
		// matching target row receives the source's identity.
		write_update(model, {tgt_table, "", {{quote_identifier(*key), st + "." + spk}}, st, on});
	}
	return true;
}

// A plain column of the entity a literal look-up names: updated, or created with its identity.
void write_keyed_column(nb::handle model, nb::handle member, nb::handle src_concept, nb::handle src_pairs,
                        nb::handle value) {
	std::string table = table_of(src_concept);
	std::string column = member_column(member, py_text(member_name_text(member)));
	std::string place = place_of(src_concept, member);
	// Judged before the row is searched for, so an unfit value is refused whether the write would
	// be an update or an insert.
	std::string literal = judged_value(model, place, table, column, value);
	std::string match = literal_match(model, table, "", src_pairs);
	std::string q = quote_identifier(table);
	// The update changes every row the pairs match, which can be several when they do not name the
	// full identity.
	if (!fetch_row(model, "SELECT 1 FROM " + q + " WHERE " + match + " LIMIT 1").is_none()) {
		write_update(model, {table, "", {{quote_identifier(column), literal}}, "", match});
		return;
	}
	nb::dict scheme = identity_scheme(src_concept);
	nb::set names;
	for (nb::handle p : src_pairs) {
		names.add(p[0]);
	}
	// A new entity is made only when the pairs name every part of its identity. With an identity
	// of (code, year), lookup(code="A") that matches nothing writes nothing, while
	// lookup(code="A", year=2020) goes on to the insert.
	for (auto [k, type] : scheme) {
		if (!names.contains(k)) {
			return;
		}
	}
	// A concept without an identity scheme passes the loop above trivially, so it has to be
	// stopped separately.
	if (nb::len(scheme) == 0) {
		return;
	}
	std::vector<std::string> cols, values;
	for (nb::handle p : src_pairs) {
		std::string key = text_of(p[0]);
		cols.push_back(quote_identifier(key));
		// The lookup values were only compared until now. Here they become stored cells and have
		// to fit their columns like the value itself.
		values.push_back(judged_value(model, place, table, key, p[1]));
	}
	cols.push_back(quote_identifier(column));
	values.push_back(literal);
	std::vector<std::string> named;
	for (nb::handle p : src_pairs) {
		named.push_back(text_of(p[0]));
	}
	named.push_back(column);
	// Looks for a column that needs a value and would get none: not nullable, without a default
	// and not among the named ones. Doing this before the INSERT lets the message name the concept
	// and the column. The map's keys are lower-case, hence the folding of the given names.
	for (auto &[name, c] : table_columns(model, table)) {
		bool given = false;
		for (const std::string &n : named) {
			given = given || lower_ascii(n) == name;
		}
		if (!c.nullable && !c.has_default && !given) {
			raise_error(module_attr("duckdb", "ConstraintException"),
			            place + ": the fact makes a new " + concept_name_of(src_concept) + " without " + c.name +
			                ", and the column requires one; nothing was loaded");
		}
	}
	write_rows(model, table,
	           "INSERT INTO " + q + " (" + join_sql(cols, ", ") + ") VALUES (" + join_sql(values, ", ") + ")");
}

} // namespace

// Tries the ways to write a fact from the most specific to the most general: both ends as literal
// lookups, a literal source with a scalar, a join between two concept tables, and last a frame.
// Each way that applies returns, so the order decides which one a fact takes when several would
// fit.
void load_property_reference_call(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle) {
	PropertyReferenceCall *call = member_call(rule);
	PropertyReference *prop_ref = call ? member_reference(call->prop_ref) : nullptr;
	if (!prop_ref) {
		return;
	}
	nb::object source = prop_ref->concept_ref;
	nb::object target = call->target;
	// A pair as the argument, as in member(source, target), names both ends itself, and its first
	// part replaces the concept that the member was reached through.
	if (PyTuple_Check(target.ptr()) && nb::len(target) == 2) {
		source = target[0];
		target = target[1];
	}
	nb::object member = prop_ref->prop_obj;
	nb::object src_concept = concept_behind(source);
	if (!src_concept.is_valid()) {
		return;
	}
	std::string src_name = concept_name_of(src_concept);
	refuse_untyped_value(target, place_of(src_concept, member) + "(...)");
	nb::object mapping = member_mapping(member, src_name);
	JoinTable *bridge = bridge_of(mapping);
	std::optional<std::string> key = key_column_of(mapping);
	nb::object src_pairs = literal_lookup(source);
	// A None target must not count as a lookup. It stays invalid here and is treated as a scalar
	// further down.
	nb::object tgt_pairs = target.is_none() ? nb::object() : literal_lookup(target);
	// Both ends by literal look-ups: the database resolves both.
	if (src_pairs.is_valid() && tgt_pairs.is_valid() && (bridge || key)) {
		nb::object tgt_concept = concept_behind(target);
		std::string src_table = table_of(src_concept), tgt_table = table_of(tgt_concept);
		std::string st = quote_identifier(src_table), tt = quote_identifier(tgt_table);
		if (bridge) {
			std::string se = bridge_endpoint_key_sql(py_text("__s." + quoted_pk(src_concept)), py_text(src_name),
			                                         nb::bool_(bridge->source_qualified.value_or(false)));
			std::string te =
			    bridge_endpoint_key_sql(py_text("__t." + quoted_pk(tgt_concept)), py_text(concept_name_of(tgt_concept)),
				                        nb::bool_(bridge->target_qualified.value_or(false)));
			// The two tables are combined without a join condition and each is filtered by its own
			// lookup, so every matched source is linked to every matched target: 1 source and 2
			// targets give 2 rows. If either lookup matches nothing, no row is written.
			write_rows(model, bridge->table_name,
			           "INSERT OR IGNORE INTO " + quote_identifier(bridge->table_name) + " (" +
			               quote_identifier(bridge->source_key) + ", " + quote_identifier(bridge->target_key) +
			               ") SELECT DISTINCT " + se + ", " + te + " FROM " + st + " AS __s, " + tt + " AS __t WHERE " +
			               literal_match(model, src_table, "__s", src_pairs) + " AND " +
			               literal_match(model, tgt_table, "__t", tgt_pairs));
		} else {
			// The key column can hold one target, so LIMIT 1 keeps the subselect to a single value
			// even when the lookup matches several rows.
			write_update(model, {src_table,
			                     "",
			                     {{quote_identifier(*key),
			                       "(SELECT __t." + quoted_pk(tgt_concept) + " FROM " + tt + " AS __t WHERE " +
			                           literal_match(model, tgt_table, "__t", tgt_pairs) + " LIMIT 1)"}},
			                     "",
			                     literal_match(model, src_table, "", src_pairs)});
		}
		return;
	}
	target = as_python_scalar(target);
	// None counts as a scalar so that a plain column can be set to null, and a list so that it can
	// be stored as one value. A Series is left out because it holds one value per frame row.
	bool scalar_target =
	    (target.is_none() || writable_scalar(target) || PyList_Check(target.ptr())) && !is_series(target);
	if (src_pairs.is_valid() && scalar_target) {
		// A member without a mapping is an ordinary column of the source's table.
		if (mapping.is_none()) {
			write_keyed_column(model, member, src_concept, src_pairs, target);
			return;
		}
		if (bridge && member_is_primitive_valued(member) && !target.is_none()) {
			// A value kept in the member's value bridge: (the entity's key, the value).
			std::string src_table = table_of(src_concept);
			std::string value =
			    judged_value(model, place_of(src_concept, member), bridge->table_name, bridge->target_key, target);
			std::string se = bridge_endpoint_key_sql(py_text("__s." + quoted_pk(src_concept)), py_text(src_name),
			                                         nb::bool_(bridge->source_qualified.value_or(false)));
			// The entity's key is read from its table and not taken from the lookup, since the
			// lookup may use other fields than the identity. A source that does not exist yields
			// no row.
			write_rows(model, bridge->table_name,
			           "INSERT OR IGNORE INTO " + quote_identifier(bridge->table_name) + " (" +
			               quote_identifier(bridge->source_key) + ", " + quote_identifier(bridge->target_key) +
			               ") SELECT DISTINCT " + se + ", " + value + " FROM " + quote_identifier(src_table) +
			               " AS __s WHERE " + literal_match(model, src_table, "__s", src_pairs));
			return;
		}
	}
	// A frame: one set-based write over all its rows.
	nb::object sv = end_value(source), tv = target.is_none() ? nb::none() : end_value(target);
	nb::object wrapper;
	std::string scol, tcol;
	// Fills the wrapper and the names of the two frame columns from whichever ends come from a
	// frame; what it leaves empty is completed by the fallbacks below.
	frame_ends(model, sv, tv, wrapper, scol, tcol);
	nb::object tgt_concept = target.is_none() ? nb::object() : concept_behind(target);
	// Finds the frame recorded for a concept by earlier definitions. Concepts are compared by
	// name, so two objects for the same concept count as one.
	auto driving = [&](nb::handle cpt) {
		for (auto [c, w] : nb::borrow<nb::dict>(concept_df)) {
			if (as_concept(c) && concept_name_of(c) == concept_name_of(cpt)) {
				return nb::borrow(w);
			}
		}
		return nb::object();
	};
	// The search for a frame follows a fixed order: the ends' own, then the source concept's, then
	// the target concept's. The join between the two tables is tried only when all three give
	// nothing.
	if (!wrapper.is_valid()) {
		wrapper = driving(src_concept);
	}
	if (!wrapper.is_valid() && tgt_concept.is_valid()) {
		wrapper = driving(tgt_concept);
	}
	if (!wrapper.is_valid() && tgt_concept.is_valid() &&
	    join_fill(model, member, mapping, src_concept, tgt_concept, target)) {
		return;
	}
	if (!wrapper.is_valid() || is_table_wrapper(wrapper)) {
		return;
	}
	// An end that names no column is read from the frame column called like its concept's
	// identity. For a source identified by code this is the column "code".
	if (scol.empty()) {
		scol = text_of(get_pk_column(src_concept));
	}
	if (tgt_concept.is_valid() && tcol.empty()) {
		tcol = text_of(get_pk_column(tgt_concept));
	}
	// A target that is neither a concept nor a frame column has no column to read, so nothing is
	// written.
	if (scol.empty() || tcol.empty()) {
		return;
	}
	std::string view = wrapper_source(model, wrapper);
	std::map<std::string, std::string> types = source_types(model, view);
	std::string qs = quote_identifier(scol), qt = quote_identifier(tcol);
	std::string src_table = table_of(src_concept), st = quote_identifier(src_table);
	std::string place = place_of(src_concept, member);
	if (key && member_is_single_valued(member)) {
		std::string value =
		    lookup_fields_of(target).is_valid() ? frame_lookup(model, target, view, types) : view + "." + qt;
		// Only a raw frame column is copied into the key as it is and needs this check; a lookup
		// yields a key from the target's own table. A null is allowed, as the link may be absent.
		if (!lookup_fields_of(target).is_valid()) {
			refuse_unfit_frame_column(model, view, types, tcol, src_table, *key, false, place + ": ",
			                          "; nothing was loaded");
		}
		// Joins the source's table to the view on the identity. Source rows that the frame does
		// not mention keep the key they had.
		write_update(model, {src_table,
		                     "",
		                     {{quote_identifier(*key), value}},
		                     view,
		                     st + "." + quoted_pk(src_concept) + " = " + view + "." + qs});
		mirror(model, view, qs, qt, src_table, text_of(get_pk_column(src_concept)), *key);
	} else if (bridge) {
		// Checks both ends before the single insert. A qualified end is exempt because its column
		// holds a built key and not the raw value.
		for (auto [col, end] : {std::pair{scol, bridge->source_key}, std::pair{tcol, bridge->target_key}}) {
			bool qualified =
			    (end == bridge->source_key ? bridge->source_qualified : bridge->target_qualified).value_or(false);
			if (!qualified) {
				// Here both ends must have a value: the INSERT below has no filter for nulls,
				// unlike the one for inline fields, and both columns belong to the bridge's key.
				refuse_unfit_frame_column(model, view, types, col, bridge->table_name, end, true, place + ": ",
				                          "; nothing was loaded");
			}
		}
		std::string se = bridge_endpoint_key_sql(py_text(qs), py_text(src_name),
		                                         nb::bool_(bridge->source_qualified.value_or(false)));
		// A value bridge has no target concept, so an empty name is passed for it.
		std::string te = bridge_endpoint_key_sql(
		    py_text(qt), py_text(tgt_concept.is_valid() ? concept_name_of(tgt_concept) : std::string()),
		    nb::bool_(bridge->target_qualified.value_or(false)));
		write_rows(model, bridge->table_name,
		           "INSERT OR IGNORE INTO " + quote_identifier(bridge->table_name) + " (" +
		               quote_identifier(bridge->source_key) + ", " + quote_identifier(bridge->target_key) +
		               ") SELECT DISTINCT " + se + ", " + te + " FROM " + view + ";");
		mirror(model, view, qs, qt, bridge->table_name, bridge->source_key, bridge->target_key);
	} else if (mapping.is_none()) {
		nb::object fields = lookup_fields_of(source);
		// Rows are matched by the lookup's first field when the source is a lookup, otherwise by
		// the identity. For lookup(email=df.mail) the table's email is compared with the view's
		// mail column.
		std::string match_key = fields.is_valid() ? text_of(nb::list(fields)[0]) : text_of(get_pk_column(src_concept));
		std::string column = member_column(member, py_text(member_name_text(member)));
		const TableColumn *c = table_column(model, src_table, column);
		// Whether a null cell is refused depends on the column itself: only one that is known and
		// not nullable demands a value.
		refuse_unfit_frame_column(model, view, types, tcol, src_table, column, c && !c->nullable, place + ": ",
		                          "; nothing was loaded");
		const TableColumn *k = table_column(model, src_table, match_key);
		auto kt = types.find(lower_ascii(scol));
		// The two sides may differ in type, for example text in the frame against a numeric
		// column, so the match goes through safe_equals with both types instead of a plain
		// equality.
		write_update(model, {src_table,
		                     "",
		                     {{quote_identifier(column), view + "." + qt}},
		                     view,
		                     safe_equals(st + "." + quote_identifier(match_key), k ? k->type : std::string(),
		                                 view + "." + qs, kt == types.end() ? std::string() : kt->second)});
	}
}

void bind_loader_property(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("_load_property_definition", &load_property_definition, "model"_a, "rule"_a, "concept_df"_a.none(),
	      "concept_literal_rows"_a.none());
	// Both loaders are bound with the same four arguments so that they can be called alike,
	// although the first ignores the model and this one the literal rows.
	m.def("_load_property_reference_call", &load_property_reference_call, "model"_a, "rule"_a, "concept_df"_a.none(),
	      "concept_literal_rows"_a.none());
	m.def("_as_python_scalar", &as_python_scalar, "value"_a.none());
}

} // namespace kelvo
