// kelvo_duckdb.query_define_entity: the entities of one Concept.new(...) of a define without
// filters. The member values are one selection; each selected row is one entity, written as one row
// template over the selection, and the bridge members of each bridge table with one more statement.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/path_rewrite.hpp"
#include "kelvo/database/load/loader_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/immediate.hpp"
#include "kelvo/modelling/define/load_run.hpp"
#include "kelvo/modelling/define/loaders.hpp"

#include <algorithm>

namespace kelvo {

namespace {

// Turns one entity creation into rows, with the position of a value in the selection as the thread
// through all steps. Members stored as columns are collected together with their positions and
// written as one row template. Members kept in a bridge table are set aside as BridgeTask, where
// idx is that position, and written afterwards by write_bridges from the same selection. Nothing
// is written when there are no values or the selection has no rows. The order of the projections
// must therefore not change once positions have been taken.
struct BridgeTask {
	nb::object relation;
	size_t idx;
};

// The member a column stores, for messages: the column itself when no member names it.
std::string member_of_column_name(nb::handle concept_obj, const std::string &column) {
	// Names are compared without regard to ASCII case, and the first member that stores the column
	// is taken.
	for (auto [name, member] : nb::borrow<nb::dict>(concept_fields(concept_obj).properties)) {
		if (!member.is_none() && lower_ascii(member_column(member, name)) == lower_ascii(column)) {
			return text_of(name);
		}
	}
	return column;
}

// True for a relationship that may hold several values, links concepts and has no key column in
// its mapping. A member failing one of these tests is written as a column of the concept's own
// table.
bool kept_in_bridge(nb::handle member) {
	return is_relationship_like(member) && !member_is_single_valued(member) && member_links_concepts(member) &&
	       !key_column_of(member_mapping(member, ""));
}

// Groups the members by edge table first, so that members sharing a table create it once and are
// inserted by one statement. The vectors order and groups run in parallel: groups[g] belongs to
// the table order[g].
void write_bridges(nb::handle model, nb::handle concept_obj, const Selection &sel, const std::string &key,
                   const std::vector<BridgeTask> &tasks) {
	std::string concept_name = concept_name_of(concept_obj);
	std::vector<std::string> order;
	std::vector<std::vector<const BridgeTask *>> groups;
	for (const BridgeTask &t : tasks) {
		std::string table = text_of(resolve_edge_fields(t.relation, model, py_text(concept_name))[0]);
		auto it = std::find(order.begin(), order.end(), table);
		if (it == order.end()) {
			order.push_back(table);
			groups.emplace_back();
			// Found anew because the push_back may have moved the vector's storage, which leaves
			// the old iterator invalid.
			it = order.end() - 1;
		}
		groups[static_cast<size_t>(it - order.begin())].push_back(&t);
	}
	for (size_t g = 0; g < order.size(); ++g) {
		// The first relation of a group stands for the rest: columns, mapping and target concept
		// are taken from it.
		nb::object first = groups[g][0]->relation;
		nb::object fields = resolve_edge_fields(first, model, py_text(concept_name));
		nb::object mapping = member_mapping(first, concept_name);
		std::string src = text_of(fields[1]);
		nb::object target = concept_named(model, member_target_concept_name(first));
		std::string q_table = quote_identifier(order[g]);
		std::string source_key = stored_bridge_key(mapping, true, key, concept_name);
		// Without a second column the table only records which entities take part, so there is no
		// linked value to judge. DISTINCT drops repeats within the selection, and OR IGNORE passes
		// over rows that conflict with a key already stored.
		if (fields[2].is_none()) {
			create_edge_table(model, order[g], {src}, {pk_sql_type(concept_obj)});
			write_rows(model, order[g],
			           "INSERT OR IGNORE INTO " + q_table + " (" + quote_identifier(src) + ") SELECT DISTINCT " +
			               source_key + " FROM " + sel.view + " WHERE " + key + " IS NOT NULL");
			continue;
		}
		std::string dst = text_of(fields[2]);
		create_edge_table(model, order[g], {src, dst}, {pk_sql_type(concept_obj), pk_sql_type(target)});
		std::vector<SelectedCell> judged;
		std::vector<std::string> selects;
		std::string target_name = target.is_none() ? std::string() : concept_name_of(target);
		// Each member adds one SELECT over the selection, and a row with NULL on either side gives
		// no link. Two members at positions 1 and 3 give two SELECTs joined by UNION ALL; the
		// outer DISTINCT then removes pairs that both of them yield.
		for (const BridgeTask *t : groups[g]) {
			std::string tv = col_sql(t->idx);
			judged.push_back({t->idx, dst, concept_name + "." + member_name_text(t->relation), ""});
			selects.push_back("SELECT " + source_key + ", " + stored_bridge_key(mapping, false, tv, target_name) +
			                  " FROM " + sel.view + " WHERE " + key + " IS NOT NULL AND " + tv + " IS NOT NULL");
		}
		// Judged before the insert, so a refusal comes before any link of this group is written.
		refuse_unfit_cells(model, sel, order[g], judged);
		write_rows(model, order[g],
		           "INSERT OR IGNORE INTO " + q_table + " (" + quote_identifier(src) + ", " + quote_identifier(dst) +
		               ") SELECT DISTINCT * FROM (" + join_sql(selects, " UNION ALL ") + ")");
	}
}

} // namespace

void apply_entity_creation(nb::handle query, nb::handle cons) {
	auto fields = entity_creation_fields(cons);
	if (!fields) {
		return;
	}
	nb::object model = query_model(query);
	nb::object concept_obj = fields->concept_obj;
	std::string table = table_of(concept_obj);
	nb::dict props = nb::borrow<nb::dict>(fields->properties);
	// An id is generated only when the table has a writable id column and the creation doesn't
	// give an id itself.
	bool generate = has_writable_id_column(model, py_text(table)) && !props.contains("id");
	nb::list projs;
	std::vector<std::string> insert_cols;
	std::vector<size_t> proj_idx;
	std::vector<BridgeTask> bridges;
	for (auto [name, value] : props) {
		nb::object member = concept_member(concept_obj, name);
		if (member.is_none()) {
			member = declare_text_member(model, concept_obj, name);
		}
		// Taken before the append, so it is the position the value is about to get. Members name,
		// friends and age with friends in a bridge give the columns name and age the positions 0
		// and 2, and the bridge task position 1.
		size_t idx = nb::len(projs);
		if (as_concept(value) || as_concept_reference(value)) {
			// A concept given as a value stands for its entity, so its primary key is what gets
			// selected.
			projs.append(member_of_variable(value, text_of(get_pk_column(value))));
		} else if (entity_creation_fields(value)) {
			// A new entity as a link's value links to it: its identity is the value.
			projs.append(created_identity(concept_obj, member, value));
		} else {
			projs.append(value);
		}
		if (kept_in_bridge(member)) {
			bridges.push_back({member, idx});
		} else {
			insert_cols.push_back(member_column(member, name));
			proj_idx.push_back(idx);
		}
	}
	if (nb::len(projs) == 0) {
		return;
	}
	Selection sel = select_rows(query, projs, generate);
	if (sel.rows == 0) {
		return;
	}
	std::vector<RowCell> cells;
	if (generate) {
		cells.push_back(RowCell{"id", sel.view + "." + quote_identifier("__id"), "id", "__id", "", true, {}, {}});
	}
	for (size_t i = 0; i < insert_cols.size(); ++i) {
		// Uses the stored position, not i: a bridge member in between shifts the two apart, as
		// when the second column reads col_2.
		std::string col = "col_" + std::to_string(proj_idx[i]);
		cells.push_back(RowCell{insert_cols[i],
		                        sel.view + "." + quote_identifier(col),
		                        member_of_column_name(concept_obj, insert_cols[i]),
		                        col,
		                        "",
		                        true,
		                        {},
		                        {}});
	}
	// There are no cells when every member is kept in a bridge and no id is generated. Otherwise
	// the entities are written before their links.
	if (!cells.empty()) {
		write_template_rows(model, concept_obj, sel.view, "its selection", nb::handle(), std::move(cells));
	}
	if (bridges.empty()) {
		return;
	}
	// Settles which column of the selection identifies the entity in the bridges: the generated id
	// if there is one, else the value given for the primary-key column, compared without case,
	// else the first projection. The initial text only marks that no key has been found yet and
	// ends the loop once replaced.
	std::string key = "''";
	if (generate) {
		key = quote_identifier("__id");
	} else {
		std::string pk = lower_ascii(text_of(get_pk_column(concept_obj)));
		for (size_t i = 0; i < insert_cols.size() && key == "''"; ++i) {
			if (lower_ascii(insert_cols[i]) == pk) {
				key = col_sql(proj_idx[i]);
			}
		}
		if (key == "''" && nb::len(projs) > 0) {
			key = col_sql(0);
		}
	}
	write_bridges(model, concept_obj, sel, key, bridges);
}

void bind_query_define_entity(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.query_define_entity");
	m.def("apply_entity_creation", &apply_entity_creation, "self"_a, "cons"_a);
}

} // namespace kelvo
