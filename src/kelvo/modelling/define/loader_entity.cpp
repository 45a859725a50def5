// kelvo_duckdb.loader_entity: one Concept.new(...) fact. A creation over another concept's table is
// one row template over that table, written at once; any other becomes a collected row (written by
// the batched inserts), its bridge fields written here: one row per literal field, one
// INSERT ... SELECT per frame field. Each write is judged first.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/load/loader_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/cell_checks.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/load_run.hpp"
#include "kelvo/modelling/define/loaders.hpp"

#include <set>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.loader_entity";

using InlineFields = std::vector<std::pair<nb::object, nb::object>>; // (member, value)

// Looks the mapping up with the creating concept's name. load_entity_creation asks for the same
// mapping with an empty name, because there it only needs to know whether the member has a bridge
// at all.
nb::object member_bridge(nb::handle member, nb::handle concept_obj) {
	return member_mapping(member, concept_name_of(concept_obj));
}

// A member is caught when it has a target concept and also carries a value of its own. An inline
// field brings one value, so one of the two would have no source. write_literal_inline_fields
// calls this first, ahead of any bridge being created.
void refuse_inline_weighted_binary(nb::handle concept_obj, const InlineFields &inl) {
	for (auto &[member, value] : inl) {
		if (member_target_concept_name(member) && member_carries_value(member)) {
			std::string name = member_name_text(member);
			raise_error(
			    PyExc_ValueError,
			    creation_prefix(concept_obj) + repr_text(py_text(name)) +
			        ", a weighted-binary (2 concepts + 1 value) relationship -- not supported inline in "
			        "Concept.new(...) (it needs both a target reference and a value, and a single field can only "
			        "carry one). Populate it via a separate model.define(ref." +
			        name + "(target, value)) call instead.");
		}
	}
}

// Counts the rows each inline lookup names and insists on exactly one. inline_target_sql later
// puts the same lookup into the bridge row as a subselect, which has to yield a single key there:
// a count of 0 is refused as "no row", a count of 3 as "more than one row".
void refuse_unresolvable_inline_targets(nb::handle model, nb::handle concept_obj, const InlineFields &inl) {
	for (auto &[member, value] : inl) {
		// Plain values and pending creations carry no lookup fields; inline_target_sql judges
		// those later.
		nb::object fields = lookup_fields_of(value);
		if (!fields.is_valid()) {
			continue;
		}
		nb::object target = as_concept_reference(value)->cpt;
		std::vector<std::string> shown;
		for (auto [k, v] : nb::borrow<nb::dict>(fields)) {
			shown.push_back(text_of(k) + "=" + repr_text(v));
		}
		long long matches = nb::cast<long long>(fetch_row(model, "SELECT " + lookup_count(model, value))[0]);
		if (matches != 1) {
			raise_error(PyExc_ValueError,
			            creation_prefix(concept_obj) + repr_text(py_text(member_name_text(member))) + " to " +
			                concept_name_of(target) + ".lookup(" + join_sql(shown, ", ") + "), which matches " +
			                (matches ? "more than one row" : "no row") +
			                ". Nothing was written -- an inline relationship field is refused before any of the "
			                "entity's rows are created, so a partially-written entity cannot be left behind. " +
			                (matches ? "Look it up by fields that name one row."
			                         : "Create the target first, or correct the lookup."));
		}
	}
}

// The bridge table of an inline field, made when missing.
void create_bridge(nb::handle model, nb::handle concept_obj, nb::handle member, const JoinTable &mapping) {
	std::string target_type;
	if (member_is_primitive_valued(member)) {
		nb::object t = resolve_sql_type(member_target_type(member), nb::str("VARCHAR"));
		// The type name goes into the CREATE TABLE text unquoted, so it has to pass this check
		// before it is used.
		validate_sql_type_name(t, mapping.table_name + "." + mapping.target_key);
		target_type = text_of(t);
	} else {
		// A qualified end is a VARCHAR whatever the type of the target's identity, since its key
		// is built by bridge_endpoint_key_sql. An unqualified end takes the identity's own SQL
		// type, so that bridge and target keys hold the same kind of value.
		target_type =
		    mapping.target_qualified.value_or(false)
		        ? std::string("VARCHAR")
		        : concept_identity_sql_type(model_concepts(model)[py_text(*member_target_concept_name(member))]);
	}
	std::string source_type =
	    mapping.source_qualified.value_or(false) ? std::string("VARCHAR") : concept_identity_sql_type(concept_obj);
	std::string src = quote_identifier(mapping.source_key), dst = quote_identifier(mapping.target_key);
	// The primary key over both columns is what the later INSERT OR IGNORE statements lean on:
	// writing the same pair twice leaves one row. With IF NOT EXISTS a bridge that is already
	// there keeps its columns, and each creation can call this again.
	write_table(model, mapping.table_name,
	            "CREATE TABLE IF NOT EXISTS " + quote_identifier(mapping.table_name) + " (" + src + " " + source_type +
	                ", " + dst + " " + target_type + ", PRIMARY KEY (" + src + ", " + dst + "));");
}

// Both ends arrive as SQL text, not as values. `from` is empty for a single literal pair, and
// holds a FROM and WHERE clause when the pairs are read from a frame.
void mirror_both_ways(nb::handle model, const JoinTable &mapping, const std::string &src_sql,
                      const std::string &dst_sql, const std::string &from) {
	// The second pass swaps the two expressions and the two column names together. For a bridge
	// b(s, t) with ends 1 and 2 the passes send (b, s, t, 1, 2) and then (b, t, s, 2, 1), so the
	// edge can be followed from either end.
	for (int dir = 0; dir < 2; ++dir) {
		const std::string &a = dir ? dst_sql : src_sql, &b = dir ? src_sql : dst_sql;
		sync_edge_cache(
		    model,
		    py_text("SELECT vesk_add_edge(?, ?, ?, CAST((" + a + ") AS VARCHAR), CAST((" + b + ") AS VARCHAR))" + from),
		    dir ? nb::make_tuple(py_text(mapping.table_name), py_text(mapping.target_key), py_text(mapping.source_key))
			    : nb::make_tuple(py_text(mapping.table_name), py_text(mapping.source_key),
			                     py_text(mapping.target_key)));
	}
}

// A literal cell of a bridge key or value: judged against its column, then of its type.
std::string judged_literal(nb::handle model, nb::handle concept_obj, nb::handle member, const JoinTable &mapping,
                           const std::string &column, nb::handle value) {
	bool missing = false;
	// An empty result means the value does not fit the column; `missing` then tells the message
	// whether a value was absent or merely unfit.
	std::optional<std::string> literal = fitted_literal(model, mapping.table_name, column, value, missing);
	if (!literal) {
		// The column is dereferenced for the message, so the bridge table must exist by now. That
		// is why write_literal_inline_fields calls create_bridge before it asks for any cell.
		raise_error(PyExc_ValueError,
		            creation_prefix(concept_obj) + repr_text(py_text(member_name_text(member))) + ": its bridge " +
		                repr_text(py_text(mapping.table_name)) + " column " + repr_text(py_text(column)) + " " +
		                fault_text(*table_column(model, mapping.table_name, column), missing, sql_literal(value)) +
		                "; nothing was written");
	}
	return *literal;
}

// The SQL of the second cell of a literal bridge row; empty when the field links nothing.
std::string inline_target_sql(nb::handle model, nb::handle concept_obj, nb::handle member, nb::handle value,
                              const JoinTable &mapping) {
	// A value bridge stores the value itself in its second column, so no concept and no key
	// building is involved. A null value returns the empty text, which the caller takes as no
	// link.
	if (member_is_primitive_valued(member)) {
		refuse_unevaluatable_field(value, concept_name_of(concept_obj), member_name_text(member));
		if (as_python_scalar(value).is_none()) {
			return std::string();
		}
		return judged_literal(model, concept_obj, member, mapping, mapping.target_key, value);
	}
	// The order of the cases matters. Lookups come first because they are resolved by a subselect;
	// then pending creations and plain non-null values, which give a key directly; then None,
	// which links nothing. What is left cannot name a target row and is refused.
	nb::object target = model_concepts(model)[py_text(*member_target_concept_name(member))];
	std::string key;
	if (lookup_fields_of(value).is_valid()) {
		key = lookup_subselect(model, value, nullptr);
	} else if (entity_creation_fields(value) || (!as_expression(value) && !as_python_scalar(value).is_none())) {
		// A pending entity is represented by its identity value alone. The link can therefore be
		// written although the target's own row may still be waiting among the collected rows.
		nb::object given =
		    entity_creation_fields(value) ? created_identity(concept_obj, member, value) : nb::borrow(value);
		if (as_python_scalar(given).is_none()) {
			return std::string();
		}
		// A qualified key is not judged against the bridge column: the column is a VARCHAR for the
		// built key, so the raw value's type says nothing about whether it fits. An unqualified
		// key goes into the column as it is and must fit it.
		key = mapping.target_qualified.value_or(false)
		          ? sql_literal(given)
		          : judged_literal(model, concept_obj, member, mapping, mapping.target_key, given);
	} else if (value.is_none()) {
		return std::string();
	} else {
		raise_error(PyExc_ValueError, creation_prefix(concept_obj) + repr_text(py_text(member_name_text(member))) +
		                                  " to a value that names no " + concept_name_of(target) +
		                                  " row; give a lookup of the target or its identity value.");
	}
	// Every target that gets this far, whether a subselect or a literal, passes through the same
	// key building as the source end, so both are stored in the form the mapping asks for.
	return bridge_endpoint_key_sql(py_text(key), py_text(concept_name_of(target)),
	                               nb::bool_(mapping.target_qualified.value_or(false)));
}

// One bridge row per literal inline field, keyed by the creation's identity or explicit id, or a
// generated id that the entity row then carries. All are judged before the first is written.
void write_literal_inline_fields(nb::handle model, nb::handle concept_obj, nb::handle props, nb::dict row,
                                 const InlineFields &inl) {
	// Both refusals run before the id is generated and before any bridge is made. The first needs
	// no query, the second probes the database.
	refuse_inline_weighted_binary(concept_obj, inl);
	refuse_unresolvable_inline_targets(model, concept_obj, inl);
	nb::dict fields = nb::borrow<nb::dict>(props);
	// The source key is picked in a fixed order: the identity column if the creation gives it,
	// else an explicit id, else a new one. With identity column code and fields code="A1", id=7
	// the bridge rows carry "A1".
	nb::object pk = get_pk_column(concept_obj);
	nb::object source_value;
	if (fields.contains(pk)) {
		source_value = fields[pk];
	} else if (fields.contains("id")) {
		source_value = fields["id"];
	} else {
		source_value = str_of(nb::module_::import_("uuid").attr("uuid4")());
		// The bridge rows are written before the collected entity row, so the generated id must be
		// put into that row here. Without it the links would point at an id that no entity has.
		row["id"] = rendered_sql(sql_literal(source_value));
		if (LoadRun *run = LoadRun::current()) {
			run->note_cell(row, "id", source_value);
		}
	}
	// One bridge row that passed its checks, with both cells as finished SQL. The mapping is only
	// pointed to, not owned.
	struct Planned {
		JoinTable *mapping;
		std::string source, target;
		bool value_bridge;
	};
	std::vector<Planned> planned;
	for (auto &[member, value] : inl) {
		JoinTable *mapping = bridge_of(member_bridge(member, concept_obj));
		// Must come before the cells are judged, because the judging reads the column types of the
		// bridge table.
		create_bridge(model, concept_obj, member, *mapping);
		std::string target = inline_target_sql(model, concept_obj, member, value, *mapping);
		// An empty target is a null link: the field is dropped without an error and without a row.
		if (target.empty()) {
			continue;
		}
		// The same source value is judged again for each bridge, since each bridge has its own key
		// column and only unqualified ones take the raw value.
		std::string source =
		    mapping->source_qualified.value_or(false)
		        ? sql_literal(source_value)
		        : judged_literal(model, concept_obj, member, *mapping, mapping->source_key, source_value);
		source = bridge_endpoint_key_sql(py_text(source), py_text(concept_name_of(concept_obj)),
		                                 nb::bool_(mapping->source_qualified.value_or(false)));
		planned.push_back({mapping, source, target, member_is_primitive_valued(member)});
	}
	// Writing starts only after the loop above has accepted every field, so an unfit third field
	// cannot leave the rows of the first two behind.
	for (const Planned &p : planned) {
		write_rows(model, p.mapping->table_name,
		           "INSERT OR IGNORE INTO " + quote_identifier(p.mapping->table_name) + " (" +
		               quote_identifier(p.mapping->source_key) + ", " + quote_identifier(p.mapping->target_key) +
		               ") VALUES (" + p.source + ", " + p.target + ");");
		// A value bridge ends in a plain value, not in another entity, so there is no edge to
		// mirror.
		if (!p.value_bridge) {
			mirror_both_ways(model, *p.mapping, p.source, p.target, "");
		}
	}
}

// The bridge rows of the inline fields of a frame-driven creation: every refusal and probe first,
// then one INSERT ... SELECT over the frame per field.
void write_bulk_inline_fields(nb::handle model, nb::handle concept_obj, nb::handle props, nb::handle df_wrapper,
                              const InlineFields &inl) {
	// One field that passed its checks. src and tgt are the SQL expressions of the final SELECT,
	// while src_col and tgt_col are the bare frame column names that the checks and messages use.
	struct Prepared {
		JoinTable *mapping;
		std::string src, tgt, src_col, tgt_col;
		bool value_bridge;
	};
	std::vector<Prepared> prepared;
	nb::object pk = get_pk_column(concept_obj);
	nb::object src_field = nb::borrow<nb::dict>(props).get(pk, nb::none());
	DataColumnReference *src_ref = frame_column(src_field);
	// If the identity field is a frame column, that column supplies the source keys; otherwise the
	// frame is expected to have a column named like the identity. For identity code,
	// code=df.item_code gives "item_code", and a creation without a code field gives "code".
	std::string src_col = text_of(src_ref ? src_ref->name : pk);
	std::string view = wrapper_source(model, df_wrapper);
	std::map<std::string, std::string> types = source_types(model, view);
	// The types are keyed by lower-case column name, so the name is folded before the search. An
	// unknown column gives an empty type instead of an error.
	auto type_of = [&](const std::string &col) {
		auto t = types.find(lower_ascii(col));
		return t == types.end() ? std::string() : t->second;
	};
	for (auto &[member, value] : inl) {
		Prepared p{
		    bridge_of(member_bridge(member, concept_obj)), "", "", src_col, "", member_is_primitive_valued(member)};
		std::string name = member_name_text(member);
		// Two shapes are accepted: a lookup whose first value comes from the frame, and a bare
		// frame column holding the target's key. Literals are refused here because this load reads
		// its links row by row from the frame.
		nb::object lv = first_lookup_value(value);
		if (lv.is_valid()) {
			DataColumnReference *c = frame_column(lv);
			p.tgt_col = text_of(c ? c->name : lv);
		} else if (DataColumnReference *c = frame_column(value)) {
			p.tgt_col = text_of(c->name);
		} else {
			raise_error(PyExc_ValueError, creation_prefix(concept_obj) + repr_text(py_text(name)) +
			                                  " from a value that is no column of the frame; a frame-driven load "
			                                  "takes its links from frame columns.");
		}
		// The alias t belongs to the probe queries only. The final INSERT reads the view without
		// an alias and so uses bare column names.
		std::string q_tgt = "t." + quote_identifier(p.tgt_col);
		if (!p.value_bridge) {
			nb::object target = model_concepts(model)[py_text(*member_target_concept_name(member))];
			nb::object tpk = get_pk_column(target);
			nb::object fields = lookup_fields_of(value);
			// The frame values are written to the bridge as the target's identity. A lookup by
			// another field would put that field's values where keys belong, so it is refused
			// unless the identity is among the lookup's fields.
			if (fields.is_valid() && !nb::borrow<nb::dict>(fields).contains(tpk)) {
				std::string first = text_of(nb::list(fields)[0]), tname = concept_name_of(target);
				raise_error(PyExc_ValueError,
				            creation_prefix(concept_obj) + repr_text(py_text(name)) + " from " + tname + ".lookup(" +
				                first + "=...), but " + tname + " is identified by " + repr_text(tpk) +
				                ". A bulk relationship load resolves the target by its identity column, so the lookup "
				                "has to name it -- use " +
				                tname + ".lookup(" + text_of(tpk) +
				                "=...), or look the rows up yourself and pass the identity values.");
			}
			const TableColumn *key = table_column(model, table_of(target), text_of(tpk));
			std::string match = safe_equals("x." + quote_identifier(text_of(tpk)), key ? key->type : std::string(),
			                                q_tgt, type_of(p.tgt_col));
			// Finds frame values that match no target row. With frame values 1, 2, 9 and null and
			// targets 1 and 2 it returns just 9: nulls are left out because they link nothing and
			// the INSERT skips them too. At most five values are fetched, enough for the message.
			nb::object missing = fetch_rows(model, "SELECT DISTINCT " + q_tgt + " FROM " + view + " AS t WHERE " +
			                                           q_tgt + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
			                                           quote_identifier(table_of(target)) + " AS x WHERE " + match +
			                                           ") ORDER BY 1 LIMIT 5");
			if (nb::len(missing) > 0) {
				std::vector<std::string> shown;
				for (nb::handle r : missing) {
					shown.push_back(repr_text(r[0]));
				}
				raise_error(PyExc_ValueError,
				            creation_prefix(concept_obj) + repr_text(py_text(name)) + " from column " +
				                repr_text(py_text(p.tgt_col)) + ", which contains value(s) matching no " +
				                concept_name_of(target) + " row: " + join_sql(shown, ", ") +
				                ". Writing them would leave " + repr_text(py_text(p.mapping->table_name)) +
				                " holding rows that point at nothing. Create those " + concept_name_of(target) +
				                " rows first, or drop them from the frame.");
			}
		}
		// The fit checks below read the bridge's column types, so the table has to exist first. It
		// is made only after the field's target values have been found to match.
		create_bridge(model, concept_obj, member, *p.mapping);
		// Both ends into the bridge's key columns: the source end must be there, the target may be missing.
		for (bool source_end : {true, false}) {
			const std::string &col = source_end ? p.src_col : p.tgt_col;
			bool qualified = (source_end ? p.mapping->source_qualified : p.mapping->target_qualified).value_or(false);
			const TableColumn *bc =
			    table_column(model, p.mapping->table_name, source_end ? p.mapping->source_key : p.mapping->target_key);
			// A qualified end is skipped, since the column holds a built key there and not the raw
			// frame value.
			if (!bc || qualified) {
				continue;
			}
			TableColumn column = *bc;
			// Works on a copy because the looked-up column is const, and replaces its own
			// nullability with the rule for this end. Both bridge columns are part of the primary
			// key, yet a null target is fine here as its row is never inserted.
			column.nullable = !source_end;
			std::string e = "t." + quote_identifier(col);
			// One offending cell is enough to refuse the load. The result has two kinds of none:
			// no row at all means that every cell fits, while a row whose cell is null means that
			// a source key is missing.
			nb::object bad =
			    fetch_row(model, "SELECT " + e + " FROM " + view + " AS t WHERE " + bad_cell(e, column, type_of(col)) +
				                     (source_end ? "" : " AND " + e + " IS NOT NULL") + " LIMIT 1");
			if (!bad.is_none()) {
				raise_error(PyExc_ValueError, creation_prefix(concept_obj) + repr_text(py_text(name)) +
				                                  " from frame column " + repr_text(py_text(col)) + ", which " +
				                                  fault_text(column, bad[0].is_none(), repr_text(bad[0])) +
				                                  " (the bridge " + repr_text(py_text(p.mapping->table_name)) +
				                                  "'s key); nothing was written");
			}
		}
		std::string q_src = quote_identifier(p.src_col);
		p.tgt = p.value_bridge ? quote_identifier(p.tgt_col)
		                       : bridge_endpoint_key_sql(py_text(quote_identifier(p.tgt_col)),
		                                                 py_text(member_target_concept_name(member).value_or("")),
		                                                 nb::bool_(p.mapping->target_qualified.value_or(false)));
		p.src = bridge_endpoint_key_sql(py_text(q_src), py_text(concept_name_of(concept_obj)),
		                                nb::bool_(p.mapping->source_qualified.value_or(false)));
		prepared.push_back(std::move(p));
	}
	// Runs after every field has been prepared, so a refusal of a later field comes before the
	// first bridge row of an earlier one.
	for (Prepared &p : prepared) {
		// DISTINCT removes pairs repeated within the frame, OR IGNORE those already in the bridge.
		// The filter drops rows with a null target, which the checks above let through on purpose.
		write_rows(model, p.mapping->table_name,
		           "INSERT OR IGNORE INTO " + quote_identifier(p.mapping->table_name) + " (" +
		               quote_identifier(p.mapping->source_key) + ", " + quote_identifier(p.mapping->target_key) +
		               ") SELECT DISTINCT " + p.src + ", " + p.tgt + " FROM " + view + " WHERE " + p.tgt +
		               " IS NOT NULL;");
		if (!p.value_bridge) {
			// Reads the same view with the same filter as the INSERT, so a frame row that was
			// skipped there adds no edge here either.
			mirror_both_ways(model, *p.mapping, p.src, p.tgt, " FROM " + view + " WHERE " + p.tgt + " IS NOT NULL");
		}
	}
}

// A creation over a concept's table: one row template that reads that table.
void load_from_concept_table(nb::handle model, nb::handle concept_obj, nb::handle props, nb::handle source) {
	// Each field becomes a cell holding either a column of the source table or a constant. For
	// new(code=Src.code, kind="x") the cells are the code column of Src's table and the literal
	// 'x', and every source row yields one entity with that kind.
	std::string src_table = table_of(source), q_src = quote_identifier(src_table);
	std::vector<RowCell> cells;
	for (auto [k, v] : nb::borrow<nb::dict>(props)) {
		nb::object member = concept_member(concept_obj, k);
		RowCell cell{member_column(member, k), "", text_of(k), "", "", false, {}, {}};
		PropertyReference *ref = member_reference(v);
		// A whole concept as a value stands for its identity column. It must share the source's
		// table: the template reads one table, and nothing says which row of a second table would
		// belong to each row of the first.
		if (as_concept(v)) {
			if (table_of(v) != src_table) {
				raise_error(PyExc_ValueError,
				            concept_name_of(concept_obj) + ".new(" + text_of(k) + "=" + concept_name_of(v) +
				                ") reads the table of " + concept_name_of(v) +
				                ", which is not the table this creation copies from (" + concept_name_of(source) +
				                "); which " + concept_name_of(v) +
				                " each row links to is not determined. Link them with a separate define.");
			}
			cell.shown = cell.column = text_of(get_pk_column(v));
			cell.direct = true;
		} else if (ref && as_concept(ref->concept_ref) && table_of(ref->concept_ref) == src_table) {
			cell.shown = cell.column = member_column(ref->prop_obj, ref->name);
			cell.direct = true;
		} else {
			// Anything that is not read from the source table has to be a constant. An expression
			// would be stored as its text, so it is refused before the value is rendered.
			refuse_unevaluatable_field(v, concept_name_of(concept_obj), text_of(k));
			cell.value = as_python_scalar(v);
			cell.expr = sql_literal(cell.value);
		}
		if (cell.direct) {
			cell.expr = q_src + "." + quote_identifier(cell.column);
		}
		cells.push_back(std::move(cell));
	}
	write_template_rows(model, concept_obj, q_src, "table " + repr_text(py_text(src_table)), nb::handle(),
	                    std::move(cells));
}

} // namespace

// The identity value of a pending entity given as a link's value; refused when it has none.
nb::object created_identity(nb::handle concept_obj, nb::handle member, nb::handle value) {
	// The value must already be known to be an entity creation, as the result is used unchecked;
	// both callers here test that first.
	auto created = entity_creation_fields(value);
	nb::object pk = get_pk_column(created->concept_obj);
	nb::object given = nb::borrow<nb::dict>(created->properties).get(pk, nb::none());
	// A missing identity field and one given as None end up the same here. An explicit id does not
	// replace it unless the identity column is itself named id, because the link has to hold the
	// identity value.
	if (given.is_none()) {
		raise_error(PyExc_ValueError, creation_prefix(concept_obj) + repr_text(py_text(member_name_text(member))) +
		                                  " to a new " + concept_name_of(created->concept_obj) +
		                                  " without its identity value " + repr_text(pk) + ".");
	}
	return given;
}

// Lets everything through that is not an expression, so callers can run it on any value just
// before rendering it as a literal.
void refuse_unevaluatable_field(nb::handle value, const std::string &concept_name, const std::string &field_name) {
	if (!as_expression(value)) {
		return;
	}
	std::string rendered = text_of(value);
	// Text that begins with '<' is taken for a bare object representation, which would tell the
	// user nothing, and is left out. An expression that prints as a + b is shown as " (a + b)".
	std::string shown = !rendered.empty() && rendered[0] == '<' ? "" : " (" + rendered + ")";
	raise_error(PyExc_ValueError,
	            concept_name + ".new(" + field_name + "=...) was given a " + value_type_name(value) + shown +
	                ", which is not supported as an entity-creation field value. It has to be evaluated against a "
	                "query, but this write goes through the bulk literal loader, which would store the TEXT of the "
	                "expression rather than its value. Supported field values are plain values (str/int/date/None), "
	                "column references, arithmetic, function calls, aggregates, and concept references. Rather than "
	                "write the wrong data silently, this refuses.");
}

// Runs in stages: untyped values are refused, a creation over a concept's table is handed off
// whole, the remaining fields are split into row cells and inline fields, the inline fields are
// written, and only then does the row join the pending ones. A rule that is not an entity creation
// is ignored.
void load_entity_creation(nb::handle model, nb::handle rule, nb::handle concept_df, nb::handle concept_literal_rows) {
	auto fields = entity_creation_fields(rule);
	if (!fields) {
		return;
	}
	nb::object concept_obj = fields->concept_obj, props = fields->properties;
	// Tuples are exempt because an empty one is a legal field value, turned into True further
	// down.
	for (auto [k, v] : nb::borrow<nb::dict>(props)) {
		if (!PyTuple_Check(v.ptr())) {
			refuse_untyped_value(v, concept_name_of(concept_obj) + ".new(" + text_of(k) + "=...)");
		}
	}
	for (auto [k, v] : nb::borrow<nb::dict>(props)) {
		// A field the concept does not know is declared as a text member first, so that the later
		// member and column lookups find it.
		if (concept_member(concept_obj, k).is_none()) {
			declare_text_member(model, concept_obj, k);
		}
		// One field that is a concept, or a member of one, decides for the whole creation: it
		// takes its rows from that concept's table, and no pending row is collected.
		if (as_concept(v)) {
			load_from_concept_table(model, concept_obj, props, v);
			return;
		}
		PropertyReference *ref = member_reference(v);
		if (ref && as_concept(ref->concept_ref)) {
			load_from_concept_table(model, concept_obj, props, ref->concept_ref);
			return;
		}
	}
	LoadRun *run = LoadRun::current();
	nb::dict row;
	nb::object df_wrapper;
	InlineFields inline_fields;
	for (auto [k, v0] : nb::borrow<nb::dict>(props)) {
		nb::object v = nb::borrow(v0);
		nb::object member = concept_member(concept_obj, k);
		// A bridged member is kept in a table of its own, so its field is set aside here and never
		// becomes a cell of the entity's row.
		if (bridge_of(member_mapping(member, ""))) {
			inline_fields.emplace_back(member, v);
			continue;
		}
		nb::str col(py_text(member_column(member, k)));
		if (PyTuple_Check(v.ptr()) && nb::len(v) == 0) {
			v = nb::borrow(Py_True);
		}
		// Has to happen before the tests below, which then see an ordinary value: the created
		// entity's identity, be it a literal or a frame column.
		if (entity_creation_fields(v)) {
			// A new entity as a link's value links to it: its identity is the value.
			v = created_identity(concept_obj, member, v);
		}
		nb::object w;
		if (nb::object fields = lookup_fields_of(v); fields.is_valid()) {
			// The lookup goes into the row unresolved. If its value comes from a frame, that frame
			// also becomes the one driving the row.
			row[col] = v;
			nb::object lw = wrapper_of(first_lookup_value(v));
			if (lw.is_valid()) {
				df_wrapper = lw;
			}
		} else if ((w = wrapper_of(v)).is_valid()) {
			df_wrapper = w;
			// A frame cell holds the column's name, whereas a literal cell holds rendered SQL. If
			// several fields bring a wrapper, the last one met is kept.
			row[col] = frame_column(v)->name;
		} else {
			refuse_unevaluatable_field(v, concept_name_of(concept_obj), text_of(k));
			row[col] = rendered_sql(sql_literal(v));
			if (run) {
				run->note_cell(row, text_of(col), v);
			}
		}
	}
	bool bulk_inline = false;
	for (auto &[m, v] : inline_fields) {
		bulk_inline = bulk_inline || wrapper_of(v).is_valid() || wrapper_of(first_lookup_value(v)).is_valid();
	}
	// Inline links from a frame need source keys from a frame as well. If only the link field
	// reads one, nothing tells which entity each frame row belongs to.
	if (!inline_fields.empty() && !df_wrapper.is_valid() && bulk_inline) {
		raise_error(PyExc_ValueError,
		            creation_prefix(concept_obj) + repr_text(py_text(member_name_text(inline_fields[0].first))) +
		                " from a frame column, but no other field of the creation reads that frame: "
		                "the entities to link are not known. Give the identity fields as columns of "
		                "the same frame, or populate the relationship via a separate model.define(...).");
	}
	bool is_bulk = df_wrapper.is_valid() || bulk_inline;
	if (!inline_fields.empty() && is_bulk) {
		// The literal path can generate one id and use it for both the entity and its links. Here
		// each frame row makes its own entity, so the links can only be matched by an identity or
		// id that the user supplies.
		if (!truthy(concept_fields(concept_obj).identify_by) && !nb::borrow<nb::dict>(props).contains("id")) {
			// The set removes repeated names and puts them in order, so the message, and the name
			// used in its hint, do not depend on the order of the fields.
			std::set<std::string> names;
			for (auto &[m, v] : inline_fields) {
				names.insert(member_name_text(m));
			}
			std::vector<std::string> sorted(names.begin(), names.end());
			std::string cn = concept_name_of(concept_obj), bad = join_sql(sorted, ", ");
			raise_error(
			    PyExc_ValueError,
			    "model.define(" + cn + ".new(...)) sets '" + bad +
			        "', a many-to-many (JoinTable-mapped) relationship, but '" + cn +
			        "' has no identify_by and no explicit id was passed to .new(...) -- there's no stable id to "
			        "correlate the join-table row against on this build for a bulk (DataFrame-driven) load. "
			        "Either give the concept an identify_by (and pass matching values to .new(...)), pass an "
			        "explicit id=... column yourself, or populate the relationship via a separate "
			        "model.define(ref." +
			        sorted[0] + "(target)) call instead.");
		}
	}
	// Has to precede the append below, since it may add a generated id to the row.
	if (!inline_fields.empty() && !is_bulk) {
		write_literal_inline_fields(model, concept_obj, props, row, inline_fields);
	}
	if (df_wrapper.is_valid()) {
		// Recorded under the concept so that later facts without a frame of their own can find it;
		// load_property_reference_call searches this dict for a driving frame.
		concept_df[concept_obj] = df_wrapper;
		if (run) {
			run->set_row_wrapper(row, df_wrapper);
		}
		if (!inline_fields.empty()) {
			write_bulk_inline_fields(model, concept_obj, props, df_wrapper, inline_fields);
		}
	}
	nb::dict rows = nb::borrow<nb::dict>(concept_literal_rows);
	if (!rows.contains(concept_obj)) {
		rows[concept_obj] = nb::list();
	}
	// The entity's row is only queued here. Its bridge rows, if any, have already been written by
	// this point.
	nb::borrow<nb::list>(rows[concept_obj]).append(row);
	if (run) {
		run->note_row(row);
	}
}

void bind_loader_entity(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.def("_load_entity_creation", &load_entity_creation, "model"_a, "rule"_a, "concept_df"_a.none(),
	      "concept_literal_rows"_a.none());
	// Wrapped in a lambda because the C++ function takes std::string names, while Python may pass
	// other objects; text_of converts them.
	m.def(
	    "_refuse_unevaluatable_field",
	    [](nb::handle value, nb::handle concept_name, nb::handle field_name) {
		    refuse_unevaluatable_field(value, text_of(concept_name), text_of(field_name));
	    },
	    "value"_a.none(), "concept_name"_a.none(), "field_name"_a.none());
	m.def(
	    "_lookup_condition",
	    [](nb::handle field_name, nb::handle value) {
		    // The field name is quoted here, as lookup_condition is given the finished SQL for its
		    // left side.
		    return lookup_condition(py_text(quote_identifier(text_of(field_name))), value);
	    },
	    "field_name"_a, "field_val"_a.none());
}

} // namespace kelvo
