// kelvo_duckdb.query_define_entity: the entities of one Concept.new(...) of a define without
// filters. The member values are one selection; each selected row is one entity, written with one
// INSERT ... SELECT, and the bridge members of each bridge table with one more.
#include "kelvo/compiler/path_rewrite.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/pyio.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/define/binders.hpp"
#include "kelvo/define/immediate.hpp"
#include "kelvo/define/load_run.hpp"
#include "kelvo/expr/base_expression.hpp"
#include "kelvo/load/loader_helpers.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/schema/key_column.hpp"
#include "kelvo/schema/kind.hpp"

#include <algorithm>
#include <cctype>

namespace kelvo {

namespace {

std::string lower(std::string s) {
	// The step through unsigned char keeps std::tolower defined for bytes above 127, which a plain
	// char may hold as negative numbers.
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return s;
}

// One member to write to a bridge table. idx is the position of its value in the selection, so
// col_sql(idx) reads it.
struct BridgeTask {
	nb::object relation;
	size_t idx;
};

// Tells whether a member's links live in a table of their own. A missing is_concept_to_concept
// flag counts as false here, so such a member is written as a column of the entity's own row, as
// is one mapped to a foreign key.
bool kept_in_bridge(nb::handle member) {
	return fact_class_named(member, "Relationship") &&
	       truthy(attr_or(member, "is_concept_to_concept", nb::bool_(false))) &&
	       schema_kind_of(attr_or(member, "mapped_to", nb::none())) != SchemaKind::ForeignKey;
}

// key is the SQL that reads the new entity's key from sel.view. The caller must choose it to match
// the value it stored in the entity's row, or the links point at nothing.
void write_bridges(nb::handle model, nb::handle concept_obj, const Selection &sel, const std::string &key,
                   const std::vector<BridgeTask> &tasks) {
	nb::object concept_name = concept_obj.attr("_concept_name");
	std::vector<std::string> order;
	std::vector<std::vector<const BridgeTask *>> groups;
	for (const BridgeTask &t : tasks) {
		// Members that share a table are grouped in order of first appearance: tables A, B, A give
		// order {A, B} and groups {first, third} and {second}.
		std::string table = text_of(resolve_edge_fields(t.relation, model, concept_name)[0]);
		auto it = std::find(order.begin(), order.end(), table);
		if (it == order.end()) {
			order.push_back(table);
			groups.emplace_back();
			// push_back may move the vector's storage, so the iterator is taken afresh before it
			// is turned into an index.
			it = order.end() - 1;
		}
		groups[static_cast<size_t>(it - order.begin())].push_back(&t);
	}
	for (size_t g = 0; g < order.size(); ++g) {
		// The first member of a group supplies the column names and the key mapping for the whole
		// table.
		nb::object first = groups[g][0]->relation;
		nb::object fields = resolve_edge_fields(first, model, concept_name);
		nb::object mapping = first.attr("bridge_for")(concept_name);
		std::string src = text_of(fields[1]);
		nb::object target = concept_named(model, attr_or(first, "target_concept_name", nb::none()));
		std::string q_table = quote_identifier(order[g]);
		std::string source_key = stored_bridge_key(mapping, true, key, concept_name);
		// A table without a second column records only that the entity takes part, so the member's
		// value is not read and one key per row is enough.
		if (fields[2].is_none()) {
			create_edge_table(model, order[g], {src}, {pk_sql_type(concept_obj)});
			run_sql(model, "INSERT OR IGNORE INTO " + q_table + " (" + quote_identifier(src) + ") SELECT " +
			                   source_key + " FROM " + sel.view + " WHERE " + key + " IS NOT NULL");
			continue;
		}
		std::string dst = text_of(fields[2]);
		create_edge_table(model, order[g], {src, dst}, {pk_sql_type(concept_obj), pk_sql_type(target)});
		std::vector<std::string> selects;
		for (const BridgeTask *t : groups[g]) {
			std::string tv = col_sql(t->idx);
			// A row without a link target adds nothing for that member, while its other members
			// are still written.
			selects.push_back("SELECT " + source_key + ", " +
			                  stored_bridge_key(mapping, false, tv, attr_or(target, "_concept_name", nb::none())) +
			                  " FROM " + sel.view + " WHERE " + key + " IS NOT NULL AND " + tv + " IS NOT NULL");
		}
		run_sql(model, "INSERT OR IGNORE INTO " + q_table + " (" + quote_identifier(src) + ", " +
		                   quote_identifier(dst) + ") " + join_sql(selects, " UNION ALL "));
	}
}

} // namespace

void apply_entity_creation(nb::handle query, nb::handle cons) {
	auto fields = entity_creation_fields(cons);
	if (!fields) {
		return;
	}
	nb::object model = query.attr("model");
	nb::object concept_obj = fields->concept_obj;
	nb::dict props = nb::borrow<nb::dict>(fields->properties);
	// An id is generated only when the table can take one and the caller gave none. The same flag
	// goes to select_rows, whose view then carries the "__id" column read below.
	bool generate = has_writable_id_column(model, concept_obj.attr("table_name")) && !props.contains("id");
	nb::list projs;
	std::vector<std::string> insert_cols;
	std::vector<size_t> proj_idx;
	std::vector<BridgeTask> bridges;
	for (auto [name, value] : props) {
		nb::object member = concept_member(concept_obj, name);
		if (member.is_none()) {
			member = declare_text_member(model, concept_obj, name);
		}
		ExprKind vk = kind_of(value);
		// Taken before the append, so it is the position the value is about to get.
		size_t idx = nb::len(projs);
		// A concept given as a value is stored by its key, so the key column is selected in its
		// place.
		if (vk == ExprKind::Concept || vk == ExprKind::ConceptReference) {
			projs.append(nb::getattr(value, get_pk_column(value)));
		} else {
			projs.append(value);
		}
		// Bridge members use up a position but no insert column, which is why proj_idx is kept.
		// Fields name, friend (bridge) and age give insert_cols {name, age}, proj_idx {0, 2} and
		// friend with idx 1.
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
	std::vector<std::string> cols, values;
	if (generate) {
		cols.push_back(quote_identifier("id"));
		values.push_back(quote_identifier("__id"));
	}
	for (size_t i = 0; i < insert_cols.size(); ++i) {
		cols.push_back(quote_identifier(insert_cols[i]));
		values.push_back(col_sql(proj_idx[i]));
	}
	// cols is empty when each field goes to a bridge and no id is generated; then only the bridge
	// rows are written.
	if (!cols.empty()) {
		std::string sql = "INSERT OR IGNORE INTO " + quote_identifier(table_of(concept_obj)) + " (" +
		                  join_sql(cols, ", ") + ") SELECT " + join_sql(values, ", ") + " FROM " + sel.view;
		try {
			run_sql(model, sql);
		} catch (nb::python_error &e) {
			// The report is for ordinary errors; an interrupt such as KeyboardInterrupt passes
			// without it. Both are thrown on, so the caller still sees the failure.
			if (e.matches(PyExc_Exception)) {
				py_print("\n--- ERROR IN DEFINITION ---\nConcept: " + concept_name_of(concept_obj) + "\nSQL: " + sql +
				             "\nTuples count: " + std::to_string(sel.rows) + "\nError: " + error_text(e) + "\n",
				         Stream::Out, true);
			}
			throw;
		}
	}
	if (bridges.empty()) {
		return;
	}
	// The starting literal means that no key has been found yet, and the loop below stops at the
	// first match. Names are compared in lower case because DuckDB ignores case in column names.
	// Without a match, the first selected value serves as the key.
	std::string key = "''";
	if (generate) {
		key = quote_identifier("__id");
	} else {
		std::string pk = lower(text_of(get_pk_column(concept_obj)));
		for (size_t i = 0; i < insert_cols.size() && key == "''"; ++i) {
			if (lower(insert_cols[i]) == pk) {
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
