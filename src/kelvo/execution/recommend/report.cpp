/*
 * Turns a query object into a text report of joins that could be materialised. recommend collects
 * the variables of the filters and projections, then gather_joins reads the filters once into a
 * Joins value holding the graph, the entries behind its edges and the inequalities. The cycle
 * search on the graph feeds cycle_block, and a nested scan over inequalities, relationships and
 * properties feeds inequality_block. Both blocks append to one shared vector of lines and end in
 * sql_options, so the order of calls is the order of the text.
 */
#include "kelvo/execution/recommend/report.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/execution/recommend/join_graph.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"

#include <algorithm>

namespace kelvo {

namespace {

const char *const kRule = "==========================================";

// Goes through Python's own str.upper, so letters outside ASCII are converted as Python does it,
// and the result may differ in length from the input.
std::string upper(std::string text) {
	return text_of(nb::str(text.c_str(), text.size()).attr("upper")());
}

// Text made only of blanks gives an empty string. Otherwise the first and last non-blank positions
// bound the cut: for "  ab " b is 2 and e is 3, so substr takes 3 - 2 + 1 = 2 characters.
std::string trimmed(const std::string &text) {
	std::size_t b = text.find_first_not_of(" \t\n\r\f\v");
	if (b == std::string::npos) {
		return "";
	}
	std::size_t e = text.find_last_not_of(" \t\n\r\f\v");
	return text.substr(b, e - b + 1);
}

// What the filters say about joins. Each edge of the graph has at least one entry in
// `relationships` or `properties`, in filter order; the inequalities are kept apart and add no
// edge.
struct Joins {
	JoinGraph graph;
	std::vector<RelationshipEntry> relationships;
	std::vector<PropertyEntry> properties;
	std::vector<std::pair<std::string, std::string>> inequalities;
};

// Only whole filters join: the inside of conjunctions and negations, and the projections, name
// variables without joining them.
Joins gather_joins(const std::vector<nb::object> &filters, const ConceptVars &vars) {
	Joins j;
	// Every variable becomes a node before the filters are read, because join raises KeyError for
	// an alias that is no node. A variable that is never joined stays as a node without
	// neighbours.
	for (const auto &[alias, ref] : vars.entries()) {
		j.graph.add_node(alias);
	}
	for (const nb::object &filter : filters) {
		BaseExpression *e = as_expression(filter);
		if (!e) {
			continue;
		}
		// The kind and the class name must both match before the cast to the concrete node type.
		if (e->kind == ExprKind::RelationshipCall && class_named(filter, "RelationshipCall")) {
			auto *call = static_cast<RelationshipCall *>(e);
			std::vector<std::string> aliases;
			for (const nb::object &arg : items_of(call->args)) {
				if (std::optional<std::string> alias = alias_of_variable(arg)) {
					aliases.push_back(*alias);
				}
			}
			// Arguments that are no variables were left out above, so a call with two variables
			// and a constant still counts as a join. A call with one variable, or with three or
			// more, adds nothing.
			if (aliases.size() == 2) {
				j.relationships.push_back({aliases[0], aliases[1], call->rel});
				j.graph.join(aliases[0], aliases[1]);
			}
		} else if (e->kind == ExprKind::Expression && class_named(filter, "Expression")) {
			auto *bin = static_cast<Expression *>(e);
			std::string op = field_text(bin->op);
			if (op == "=") {
				// The equality may be written either way round. For `m == c.reply_to` the property
				// is on the right, so the two local handles are swapped; the node itself is not
				// changed. Both sides are tested again below, so two plain variables or two
				// properties yield no join.
				nb::handle prop = bin->left, var = bin->right;
				if (!(class_named(prop, "PropertyReference") && class_named(var, "ConceptReference"))) {
					std::swap(prop, var);
				}
				PropertyReference *p = class_named(prop, "PropertyReference") ? as_property_reference(prop) : nullptr;
				std::optional<std::string> target =
				    class_named(var, "ConceptReference") ? alias_of_variable(var) : std::nullopt;
				std::optional<std::string> owner = p ? alias_of_variable(prop) : std::nullopt;
				if (owner && target) {
					j.properties.push_back({*owner, *target, field_text(p->name)});
					j.graph.join(*owner, *target);
				}
			} else if (op == "!=") {
				std::optional<std::string> a = alias_of_variable(bin->left), b = alias_of_variable(bin->right);
				// An inequality is recorded but not joined, so `a != b` can never close a cycle.
				if (a && b && !a->empty() && !b->empty()) {
					j.inequalities.emplace_back(*a, *b);
				}
			}
		}
	}
	return j;
}

// The "Backing Database SQL" part both recommendations end with: a table, an incremental view
// and a plain view over one SELECT.
void sql_options(std::vector<std::string> &lines, const std::string &tbl_name, const std::string &select,
                 const std::vector<std::string> &body, const std::vector<std::string> &tables) {
	// The SELECT is needed in two shapes: here on one line with each part trimmed, for the
	// incremental view, and below over several lines, for the table and the plain view.
	std::string select_sql = select;
	for (const std::string &text : body) {
		select_sql += " " + trimmed(text);
	}
	// Options A and C share this lambda, so both print the same statement.
	auto sql = [&] {
		lines.push_back("  " + select);
		for (const std::string &text : body) {
			lines.push_back("  " + text);
		}
		lines.push_back("  ;");
	};
	lines.push_back("  * Backing Database SQL to Materialize:");
	lines.push_back("  ```sql");
	lines.push_back(
	    "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)");
	lines.push_back("  CREATE TABLE " + tbl_name + " AS");
	sql();
	lines.push_back("");
	for (std::string &text : incremental_view_option(tbl_name, select_sql, tables)) {
		lines.push_back(std::move(text));
	}
	lines.push_back("");
	lines.push_back("  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)");
	lines.push_back("  CREATE VIEW " + tbl_name + " AS");
	sql();
	lines.push_back("  ```");
}

// Relies on a cycle having at least three nodes, as find_cycles promises, when it reads names[0]
// and names[1]. One join step per edge becomes one table alias, t1 to tn, in the order of the
// cycle.
void cycle_block(std::vector<std::string> &lines, const std::vector<std::string> &cycle, const ConceptVars &vars,
                 const Joins &j) {
	std::size_t n = cycle.size();
	std::vector<std::string> names;
	std::string path;
	for (const std::string &alias : cycle) {
		names.push_back(variable_concept_name(vars.at(alias)));
		path += alias + " (" + names.back() + ") -> ";
	}
	path += cycle[0];
	const std::string &n0 = names[0], &n1 = names[1], &nl = names[n - 1];
	std::string rel_name, tbl_name;
	if (path.find("knows") != std::string::npos) {
		rel_name = "Friend" + n0 + "On" + n1;
		tbl_name = "friend_" + lower_text(n0) + "_on_" + lower_text(n1);
	} else {
		// Without that match the names are built from every concept in cycle order: Person, City,
		// Country gives PersonCityCountryCycle and person_city_country_cycle.
		for (const std::string &name : names) {
			rel_name += name;
			tbl_name += lower_text(name) + "_";
		}
		rel_name += "Cycle";
		tbl_name += "cycle";
	}
	std::vector<JoinStep> steps;
	for (std::size_t k = 0; k < n; ++k) {
		// The modulo adds the closing edge: with n = 3 the steps are 0 to 1, 1 to 2 and 2 to 0.
		steps.push_back(get_join_step_info(cycle[k], cycle[(k + 1) % n], vars, j.relationships, j.properties));
	}
	std::vector<std::string> joins, tables;
	for (std::size_t k = 1; k <= n; ++k) {
		const JoinStep &step = steps[k - 1];
		tables.push_back(step.table);
		std::string t = "t" + std::to_string(k);
		if (k == 1) {
			joins.push_back("FROM " + step.table + " " + t);
			continue;
		}
		// k counts from 1 while steps counts from 0, so steps[k - 2] is the previous table. For k
		// = 2 this reads t1's target column against t2's source column, which is the node both
		// edges share.
		std::string text = "JOIN " + step.table + " " + t + " ON t" + std::to_string(k - 1) + "." +
		                   steps[k - 2].target_column + " = " + t + "." + step.source_column;
		// The last table must also lead back to the start. Without this condition the SQL would
		// return open paths of n edges instead of closed cycles.
		if (k == n) {
			text += " AND " + t + "." + step.target_column + " = t1." + steps[0].source_column;
		}
		joins.push_back(text);
	}
	std::string select = "SELECT t1." + steps[0].source_column + " AS " + upper(n0) + "1ID, t" + std::to_string(n) +
	                     "." + steps[n - 1].target_column + " AS " + upper(nl) + "2ID";
	lines.push_back("\n  Found a join cycle: " + path);
	lines.push_back("  -> High execution overhead in nested binary seeks. Propose materializing as a Relationship:");
	lines.push_back("  * Kelvo Model Definition:");
	lines.push_back("  ```python");
	lines.push_back("  " + rel_name + " = Relationship(");
	lines.push_back("      m, ");
	lines.push_back("      \"{Concept:" + n0 + "} cycle {Concept:" + nl + "}\",");
	lines.push_back("      mapped_to=JoinTable(\"" + tbl_name + "\", \"" + upper(n0) + "ID\", \"" + upper(nl) +
	                "ID\")");
	lines.push_back("  )");
	lines.push_back("  ```");
	sql_options(lines, tbl_name, select, joins, tables);
}

// One hit of the scan in recommend: `a1 != a2` over the same concept, p1 and p2 the sources of
// relationships into a1 and a2, and the property that joins p1 with p2.
struct InequalityMatch {
	std::string a1, a2, concept_name, p1, p2, prop_name;
};

// The SELECT starts from the two source tables joined by the property, then adds the relationship
// table of p1 as t1 and that of p2 as t2.
void inequality_block(std::vector<std::string> &lines, int number, const InequalityMatch &m, const ConceptVars &vars,
                      const Joins &j) {
	nb::object c1 = variable_concept(vars.at(m.p1)), c2 = variable_concept(vars.at(m.p2));
	bool owner_is_p1 = has_member(c1, m.prop_name);
	std::string join_col = member_column(owner_is_p1 ? c1 : c2, m.prop_name);
	std::string p1_type = variable_concept_name(vars.at(m.p1)), p2_type = variable_concept_name(vars.at(m.p2));
	std::string p1_table = concept_table(c1), p2_table = concept_table(c2);
	std::string p1_pk = get_pk(c1), p2_pk = get_pk(c2);
	// The search result is dereferenced without a test for the end, so the pair must exist.
	// recommend guarantees it, because it takes p1 and p2 from the sources of entries whose
	// targets are a1 and a2. Of several entries for one pair, the first is used.
	auto first_rel = [&](const std::string &src, const std::string &tgt) {
		return std::find_if(j.relationships.begin(), j.relationships.end(),
		                    [&](const RelationshipEntry &e) { return e.source == src && e.target == tgt; })
		    ->rel;
	};
	JoinStep r1 = get_rel_join_info(first_rel(m.p1, m.a1));
	JoinStep r2 = get_rel_join_info(first_rel(m.p2, m.a2));
	const std::string &tag_pk = r1.target_column;
	std::string rule_name = p1_type + "Shares" + m.concept_name + "With" + p2_type;
	std::string tbl_name =
	    lower_text(p1_type) + "_shares_" + lower_text(m.concept_name) + "_with_" + lower_text(p2_type);
	// The owner's column holds the other side's primary key, so the condition turns with the
	// owner: a `reply_to` column on p1 gives p1.reply_to = p2.<its key>, and one on p2 gives the
	// mirror image.
	std::string join_condition =
	    owner_is_p1 ? "p1." + join_col + " = p2." + p2_pk : "p2." + join_col + " = p1." + p1_pk;
	std::string select =
	    "SELECT p1." + p1_pk + " AS " + upper(p1_type) + "ID, p2." + p2_pk + " AS " + upper(p2_type) + "ID";
	std::vector<std::string> sources = {"FROM " + p1_table + " p1", "JOIN " + p2_table + " p2 ON " + join_condition,
	                                    "JOIN " + r1.table + " t1 ON t1." + r1.source_column + " = p1." + p1_pk,
	                                    "JOIN " + r2.table + " t2 ON t2." + r2.source_column + " = p2." + p2_pk +
	                                        " AND t2." + tag_pk + " = t1." + tag_pk};
	lines.push_back("\n[Recommendation " + std::to_string(number) + "] Heavy Filter Inequality Pattern Detected!");
	lines.push_back("  Query joins " + m.p1 + " (" + p1_type + ") and " + m.p2 + " (" + p2_type +
	                "), both mapping to " + m.concept_name + " through relationship joins,");
	lines.push_back("  and filters with tag inequality " + m.a1 + " != " + m.a2 + ".");
	lines.push_back("  -> Suggest materializing tag intersections as a dynamic Datalog rule to bypass inequality "
	                "checks:");
	lines.push_back("  * Kelvo Model & Datalog Rule Definition:");
	lines.push_back("  ```python");
	lines.push_back("  " + rule_name + " = Relationship(");
	lines.push_back("      m, ");
	lines.push_back("      \"{Concept:" + p1_type + "} shares_" + lower_text(m.concept_name) +
	                "_with {Concept:" + p2_type + "}\",");
	lines.push_back("      mapped_to=JoinTable(\"" + tbl_name + "\", \"" + upper(p1_type) + "ID\", \"" +
	                upper(p2_type) + "ID\")");
	lines.push_back("  )");
	lines.push_back("  m.define(" + rule_name + "(C, M)).where(");
	lines.push_back("      C.reply_to == M,");
	lines.push_back("      MessageTags(C, T),");
	lines.push_back("      MessageTags(M, T)");
	lines.push_back("  )");
	lines.push_back("  ```");
	// A table can occur twice here, for instance when p1 and p2 range over one concept or both
	// relationships share a bridge. Option B is then replaced by its note.
	sql_options(lines, tbl_name, select, sources, {p1_table, p2_table, r1.table, r2.table});
}

} // namespace

std::string recommend(nb::handle query) {
	Query *q = as_query(query);
	if (!q) {
		raise_error(PyExc_TypeError, "recommend needs a Query, got " + own_class_name(query));
	}
	// The vectors hold owned references, so the expressions stay alive for the whole run.
	std::vector<nb::object> filters = items_of(q->filters), projections = items_of(q->projections);
	std::vector<std::string> lines = {kRule, " Vesk Query Recommendation Engine", kRule};
	// Filters are walked before projections, which fixes the order of the variable list and of the
	// graph's nodes, and so the order in which cycles are found.
	ConceptVars vars;
	for (const nb::object &expr : filters) {
		collect_concept_refs(expr, vars);
	}
	for (const nb::object &expr : projections) {
		collect_concept_refs(expr, vars);
	}
	lines.push_back("\nAnalyzed query variables:");
	if (vars.entries().empty()) {
		lines.push_back("  (None found)");
	}
	for (const auto &[alias, ref] : vars.entries()) {
		lines.push_back("  - Var '" + alias + "' of concept '" + variable_concept_name(ref) + "'");
	}
	Joins j = gather_joins(filters, vars);
	CycleSearch search = find_cycles(j.graph);
	int count = 0;
	if (!search.cycles.empty()) {
		// All cycles share a single recommendation number, whereas each inequality match gets its
		// own: two cycles and one match are numbered 1 and 2.
		lines.push_back("\n[Recommendation " + std::to_string(++count) + "] Join Graph Cycles Detected!");
		for (const std::vector<std::string> &cycle : search.cycles) {
			cycle_block(lines, cycle, vars, j);
		}
	}
	// Stands outside the test for cycles, so a search that hit its bound before finding one still
	// says so, with a count of 0.
	if (search.stopped) {
		lines.push_back("  (cycle search stopped at " + std::to_string(search.cycles.size()) + " cycles)");
	}
	for (const auto &[a1, a2] : j.inequalities) {
		std::string concept1 = variable_concept_name(vars.at(a1));
		// Variables over differently named concepts are skipped.
		if (concept1 != variable_concept_name(vars.at(a2))) {
			continue;
		}
		// Only relationships that point at the alias count; those that start from it are ignored.
		auto parents = [&](const std::string &alias) {
			std::vector<std::string> out;
			for (const RelationshipEntry &e : j.relationships) {
				if (e.target == alias) {
					out.push_back(e.source);
				}
			}
			return out;
		};
		for (const std::string &p1 : parents(a1)) {
			for (const std::string &p2 : parents(a2)) {
				for (const PropertyEntry &prop : j.properties) {
					// The property may run in either direction. With calls from c to t1 and from m
					// to t2, `c.reply_to == m` and `t1 != t2`, p1 is c and p2 is m, and the first
					// half matches; for `m.reply_to == c` the second half does.
					if ((prop.owner == p1 && prop.target == p2) || (prop.owner == p2 && prop.target == p1)) {
						inequality_block(lines, ++count, {a1, a2, concept1, p1, p2, prop.property}, vars, j);
					}
				}
			}
		}
	}
	// The count is still zero only when there was neither a cycle nor a matching inequality.
	if (count == 0) {
		lines.push_back("\n  No heavy optimization recommendations found. The query join pattern is optimized.");
	}
	lines.push_back(std::string("\n") + kRule);
	std::string out;
	for (std::size_t i = 0; i < lines.size(); ++i) {
		// The separator goes before each line but the first, so an entry that itself begins with a
		// line break shows up as a blank line before its text.
		out += (i ? "\n" : "") + lines[i];
	}
	return out;
}

} // namespace kelvo
