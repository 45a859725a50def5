/*
 * Compiles the body of a recursive or base rule into SELECT text that yields key columns, and
 * prepares that text for use in a view. The path starts at the rule's head: its two aliases are
 * taken from the consequence, each is reduced to its first identity key, and the rule's query is
 * compiled with those keys as its projections. For a recursive rule the resulting text can then be
 * rewritten so that it reads the view in place of its own table. A separate walk over the rule
 * bodies collects the relations they depend on. Input that does not fit raises ValueError instead
 * of giving doubtful SQL.
 */
#include "kelvo/rules/fivm/rule_body_sql.hpp"
#include "kelvo/rules/fivm/bridge_model.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/rules/datalog/bound_constants.hpp"
#include "kelvo/rules/datalog/helpers.hpp"
#include "kelvo/rules/datalog/rule.hpp"
#include "kelvo/rules/datalog/scc.hpp"
#include "kelvo/rules/datalog/semiring.hpp"
#include "kelvo/rules/datalog/view_bridge_hooks.hpp"
#include "kelvo/rules/fivm/binders.hpp"
#include "kelvo/rules/fivm/bulk_load.hpp"

#include <cctype>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::fivm_bridge {

// Gives the pair (concept reference of the call, its target). The order matters, since
// compile_rule_body_sql projects the keys in the same order.
nb::tuple rule_head_aliases(nb::handle rule) {
	nb::object head = first_consequence(rule);
	if (!is_relationship_call(head)) {
		raise_error(PyExc_ValueError, "FIVM bridge: rule '" + rule_label(rule) +
		                                  "' consequence is not a plain relationship call -- not eligible for the "
		                                  "bridge (this should have been excluded by get_fivm_eligible_relations "
		                                  "already)");
	}
	// The cast relies on the check above: a head that is not a relationship call has already
	// raised.
	auto *call = static_cast<PropertyReferenceCall *>(as_expression(head));
	return nb::make_tuple(call_concept_ref(*call), call->target);
}

// Falls back to "id" when the concept has no identity keys, whether None or empty. With several
// keys only the first counts; the loop returns on its first turn, so the keys need only be
// iterable, not indexable.
std::string first_key(nb::handle concept_obj) {
	nb::object keys = identity_keys(concept_obj);
	if (keys.is_none() || nb::len(keys) == 0) {
		return "id";
	}
	for (nb::handle k : keys) {
		return text_of(k);
	}
	return "id";
}

nb::object pk_property(nb::handle concept_ref) {
	// The key's member reference, as the query language builds it: `ref.<key>`.
	return nb::getattr(concept_ref, first_key(referenced_concept(concept_ref)).c_str());
}

// The projections are replaced on a copy, so the query passed in keeps its own. The columns come
// out in the order of `refs`, one key for each.
std::string body_keys_sql(nb::handle query, std::initializer_list<nb::handle> refs) {
	nb::object q = projected_copy(query);
	nb::list projections;
	for (nb::handle ref : refs) {
		projections.append(pk_property(ref));
	}
	query_of(q).projections = projections;
	return text_of(q.attr("to_sql")());
}

std::string compile_rule_body_sql(nb::handle rule) {
	nb::tuple aliases = rule_head_aliases(rule);
	return body_keys_sql(rule_query(rule), {aliases[0], aliases[1]});
}

// Walks the text once, copying it piece by piece and swapping the quoted table name where it
// stands as an identifier. With table r and view v, FROM "r" WHERE x = '"r"' becomes FROM "v"
// WHERE x = '"r"': the second occurrence lies in a literal, which is copied whole.
std::string redirect_self_reference(const std::string &sql, const std::string &table, const std::string &view) {
	std::string quoted = quote_identifier(table);
	std::string target = quote_identifier(view);
	sql_scan::Text text = scan_text(nb::str(sql.c_str()));
	sql_scan::Text from = scan_text(nb::str(quoted.c_str()));
	sql_scan::Text to = scan_text(nb::str(target.c_str()));
	sql_scan::Text out;
	bool found = false;
	for (size_t i = 0; i < text.size();) {
		// Tested before the literals, because the quoted name itself starts with a double quote
		// and would otherwise be skipped over as a quoted piece.
		if (text.compare(i, from.size(), from) == 0) {
			out += to;
			i += from.size();
			found = true;
			continue;
		}
		// These characters only may open a quoted piece: an E can also be the start of a plain
		// word. When skip_literal finds none, the character falls through to the copy at the end
		// of the loop.
		if (text[i] == U'\'' || text[i] == U'"' || text[i] == U'$' || text[i] == U'E' || text[i] == U'e') {
			if (auto lit = sql_scan::skip_literal(text, i)) {
				out += text.substr(i, lit->end - i);
				i = lit->end;
				continue;
			}
		}
		// Comments are copied unread, so a quote inside one cannot open a literal and a table name
		// inside one is not replaced. The newline is left for the next turn.
		if (text.compare(i, 2, U"--") == 0) {
			size_t end = text.find(U'\n', i);
			end = end == sql_scan::Text::npos ? text.size() : end;
			out += text.substr(i, end - i);
			i = end;
			continue;
		}
		if (text.compare(i, 2, U"/*") == 0) {
			size_t end = text.find(U"*/", i + 2);
			// An unclosed block comment runs to the end of the text; a closed one includes its two
			// closing characters.
			end = end == sql_scan::Text::npos ? text.size() : end + 2;
			out += text.substr(i, end - i);
			i = end;
			continue;
		}
		out += text[i++];
	}
	// A name met only in literals or comments does not count as found. Without this stop, the SQL
	// would go out still reading whatever it read before, with no link to the view.
	if (!found) {
		raise_error(PyExc_ValueError, "FIVM bridge: expected the recursive rule's own compiled SQL to reference " +
		                                  quoted +
		                                  " (its own physical join table) at least once, but it didn't -- refusing "
		                                  "to guess. Compiled SQL: " +
		                                  sql);
	}
	return text_of(py_text(out));
}

// Returns a set, so a relation read by several rules appears once. `exclude` is matched by
// identity, not equality, and relations that the bridge does not handle are left out.
nb::object referenced_base_relations(nb::handle rules, nb::handle exclude) {
	nb::set found;
	for (nb::handle rule : rules) {
		for (nb::handle pair : rule_body_properties(rule)) {
			nb::object relation = pair[0];
			if (relation.is(exclude) || contains(found, relation)) {
				continue;
			}
			if (is_bridge_relationship(relation)) {
				found.add(relation);
			}
		}
	}
	return found;
}

} // namespace kelvo::fivm_bridge
