// Bridge ends: which ends store the hierarchy-global key "<Concept>:<pk>", the one SQL form of a
// stored key, index columns, the rebuild of a bridge whose key types no longer fit, and the
// mapping strings that tell the engine where a member lives.
#include "kelvo/schema/relationship.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/mapping_text.hpp"

#include <set>
#include <vector>

namespace kelvo {

namespace {

// Looks for substrings, so "VARCHAR" and "VARCHAR(20)" both match through "CHAR". The match is
// case-sensitive, so the caller has to pass upper-case text; an empty string counts as not a
// string type.
bool is_string_type(const std::string &upper) {
	return upper.find("CHAR") != std::string::npos || upper.find("TEXT") != std::string::npos ||
	       upper.find("STRING") != std::string::npos;
}

std::string upper_text(nb::handle value) {
	return value.is_none() ? std::string() : text_of_value(nb::str(value).attr("upper")());
}

nb::object concepts_of(nb::handle model) {
	return attr_or(model, "_concepts", nb::none());
}

// A concept by name from the model's table; invalid when there is none.
nb::object lookup_concept(nb::handle model, nb::handle name) {
	nb::object concepts = concepts_of(model);
	if (concepts.is_none() || name.is_none()) {
		return nb::object();
	}
	// Asking through `get` turns an unknown name into None instead of a KeyError; callers then
	// test is_valid() before using the result.
	nb::object found = concepts.attr("get")(name);
	return found.is_none() ? nb::object() : found;
}

// A missing attribute, None and False all read as false, so a flag that is still undecided is
// indistinguishable here from one stated as false.
bool flag_of(nb::handle mapping, const char *field) {
	return truthy(attr_or(mapping, field, nb::bool_(false)));
}

// Builds a new list even when given one, so the result can be stored or kept without sharing the
// caller's object. None and an empty value both give an empty list.
nb::list list_of(nb::handle items) {
	nb::list out;
	if (!items.is_none() && truthy(items)) {
		for (nb::handle i : items) {
			out.append(i);
		}
	}
	return out;
}

} // namespace

bool nonempty(nb::handle value) {
	return !value.is_none() && truthy(value);
}

bool is_join_table(nb::handle value) {
	return nb::isinstance<JoinTable>(value);
}

nb::object new_join_table(nb::handle table, nb::handle source_key, nb::handle target_key, nb::handle source_qualified,
                          nb::handle target_qualified, nb::handle index_keys) {
	// The arguments are positional, and their order differs from the field order of the C++
	// struct: index_keys comes last here but before the two flags there.
	return module_attr(kRelationshipModule, "JoinTable")(table, source_key, target_key, source_qualified,
	                                                     target_qualified, index_keys);
}

std::string text_of_value(nb::handle value) {
	return nb::cast<std::string>(nb::str(value));
}

std::string repr_of(nb::handle value) {
	return nb::cast<std::string>(nb::repr(value));
}

// None passes, as there is no name to mis-split. Otherwise the first hit in the order of `chars`
// is the one reported: "a:b" is refused with kTableSeparators but passes with kNameSeparators,
// which has no colon.
void refuse_engine_separators(const std::string &what, nb::handle name, const char *chars) {
	if (name.is_none()) {
		return;
	}
	std::string text = text_of_value(name);
	for (const char *c = chars; *c; ++c) {
		if (text.find(*c) != std::string::npos) {
			raise_error(PyExc_ValueError,
			            what + " " + repr_of(name) + " contains '" + std::string(1, *c) +
			                "', which the engine's catalog texts use as a separator, so the name would be read as "
			                "something else -- use a name without any of '" +
			                chars + "'.");
		}
	}
}

// Works upwards: for each other concept in the model it walks the `extends` links until it meets
// `cpt` or runs out. Indirect subtypes are therefore found too: with C extending B and B extending
// A, the descendants of A are B and C. The result follows the order of the model's table, and a
// concept without a model has none.
nb::list concept_descendants(nb::handle cpt) {
	nb::list out;
	nb::object model = attr_or(cpt, "model", nb::none());
	if (model.is_none()) {
		return out;
	}
	nb::object concepts = concepts_of(model);
	if (concepts.is_none()) {
		return out;
	}
	nb::object own_name;
	// Iterates over a snapshot, since the attribute reads and comparisons below run Python code
	// that could change the table during the loop.
	for (nb::handle other : nb::list(concepts.attr("values")())) {
		if (other.is(cpt)) {
			continue;
		}
		std::vector<nb::object> queue;
		for (nb::handle p : list_of(attr_or(other, "extends", nb::none()))) {
			queue.push_back(nb::borrow(p));
		}
		// Keeps a cycle or a shared ancestor in `extends` from being expanded twice, without which
		// a cycle would never end. Raw pointers suffice as keys because `queue` holds a reference
		// to each object it has seen.
		std::set<PyObject *> seen;
		for (size_t i = 0; i < queue.size(); ++i) {
			// Has to be a copy, not a reference: the push_back below may reallocate the vector.
			nb::object current = queue[i];
			if (current.is(cpt)) {
				out.append(other);
				break;
			}
			if (!own_name.is_valid()) {
				own_name = cpt.attr("_concept_name");
			}
			// Identity was tested first; this also accepts a parent that is a different object
			// carrying the same concept name.
			if (attr_or(current, "_concept_name", nb::none()).equal(own_name)) {
				out.append(other);
				break;
			}
			if (!seen.insert(current.ptr()).second) {
				continue;
			}
			for (nb::handle p : list_of(attr_or(current, "extends", nb::none()))) {
				queue.push_back(nb::borrow(p));
			}
		}
	}
	return out;
}

// True only for a known concept with descendants, and then only if it has no identity scheme or
// some descendant declares its own `identify_by`. If Person has a scheme and Employee extends it,
// the answer is false until Employee sets `identify_by`.
bool bridge_endpoint_is_qualified(nb::handle model, nb::handle declared_concept_name) {
	if (declared_concept_name.is_none() || !truthy(declared_concept_name)) {
		return false;
	}
	nb::object cpt = lookup_concept(model, declared_concept_name);
	if (!cpt.is_valid()) {
		return false;
	}
	nb::list descendants = nb::borrow<nb::list>(call_module_function(kRelationshipModule, "concept_descendants", cpt));
	if (nb::len(descendants) == 0) {
		return false;
	}
	if (nb::len(cpt.attr("get_identity_scheme")()) == 0) {
		return true;
	}
	for (nb::handle d : descendants) {
		nb::object own = attr_or(d, "identify_by", nb::none());
		if (!own.is_none() && truthy(own)) {
			return true;
		}
	}
	return false;
}

// A qualified key is text such as "Person:5", which a BIGINT column cannot hold, so an existing
// non-string column answers true. A table or column not found, or a query that fails, answers
// false and leaves the model's answer standing.
bool bridge_key_column_cannot_be_qualified(nb::handle model, nb::handle table_name, nb::handle key_column) {
	if (table_name.is_none() || !truthy(table_name) || key_column.is_none() || !truthy(key_column)) {
		return false;
	}
	bool cannot = false;
	guard_ordinary(
	    [&] {
		    nb::object rows =
		        model.attr("con")
		            .attr("execute")("SELECT data_type FROM information_schema.columns WHERE table_name = ? "
					                 "AND column_name = ?",
					                 nb::make_tuple(table_name, key_column))
		            .attr("fetchall")();
		    if (nb::len(rows) > 0) {
			    cannot = !is_string_type(upper_text(rows[0][0]));
		    }
	    },
	    [&](nb::python_error &) { cannot = false; });
	return cannot;
}

// Returns the argument itself when it is not a JoinTable or when both flags are stated; otherwise
// returns a new JoinTable and leaves the given one unchanged.
nb::object resolve_bridge_qualification(nb::handle model, nb::handle mapping, nb::handle source_concept_name,
                                        nb::handle target_concept_name) {
	if (!is_join_table(mapping)) {
		return nb::borrow(mapping);
	}
	// An earlier copy carries what was originally stated, and that wins over its derived flags. If
	// (None, True) was resolved to (False, True) and a subtype is declared later, resolving the
	// copy again derives the source end afresh instead of keeping False.
	nb::object stated = attr_or(mapping, "_stated_qualification", nb::none());
	if (stated.is_none()) {
		stated = nb::make_tuple(attr_or(mapping, "source_qualified", nb::none()),
		                        attr_or(mapping, "target_qualified", nb::none()));
	}
	nb::object src = stated[0], tgt = stated[1];
	if (!src.is_none() && !tgt.is_none()) {
		return nb::borrow(mapping);
	}
	nb::object table = mapping.attr("table_name");
	// Both conditions must hold: the model calls for qualification and the stored column can take
	// it. The catalog is queried only after the model says yes.
	auto derive = [&](nb::handle concept_name, nb::handle key) {
		bool q = nb::cast<bool>(
		    call_module_function(kRelationshipModule, "bridge_endpoint_is_qualified", model, concept_name));
		if (q) {
			q = !nb::cast<bool>(
			    call_module_function(kRelationshipModule, "bridge_key_column_cannot_be_qualified", model, table, key));
		}
		return nb::bool_(q);
	};
	// Only an end left at None is derived; a stated flag is taken as it is, without checking the
	// column.
	nb::object src_q = src.is_none() ? nb::object(derive(source_concept_name, mapping.attr("source_key"))) : src;
	nb::object tgt_q = tgt.is_none() ? nb::object(derive(target_concept_name, mapping.attr("target_key"))) : tgt;
	nb::object copy = new_join_table(table, mapping.attr("source_key"), mapping.attr("target_key"), src_q, tgt_q,
	                                 list_of(attr_or(mapping, "index_keys", nb::none())));
	nb::setattr(copy, "_stated_qualification", stated);
	return copy;
}

// Unqualified, the expression comes back unchanged and the concept name is not used. Qualified,
// concept O'Ring with expression s.id gives concat('O''Ring:', s.id), the quote doubled to stay
// inside the SQL literal. `expr_sql` is inserted verbatim, so it must already be valid SQL.
std::string bridge_endpoint_key_sql(nb::handle expr_sql, nb::handle concept_name, nb::handle qualified) {
	if (!truthy(qualified)) {
		return text_of_value(expr_sql);
	}
	std::string name = text_of_value(concept_name), doubled;
	for (char c : name) {
		doubled += c;
		if (c == '\'') {
			doubled += '\'';
		}
	}
	return "concat('" + doubled + ":', " + text_of_value(expr_sql) + ")";
}

// Returns (role, SQL type) pairs for the table definition and also records the role names on
// `mapping`, so both come from the same pass.
nb::list build_bridge_index_columns(nb::handle declaration, nb::handle table_name, nb::handle mapping,
                                    nb::handle reserved) {
	nb::list roles = list_of(attr_or(declaration, "extra_primitive_roles", nb::none()));
	nb::set taken;
	if (!reserved.is_none()) {
		for (nb::handle r : reserved) {
			if (!r.is_none() && truthy(r)) {
				// Compared in lower case because DuckDB treats column names as case-insensitive: a
				// reserved "Id" blocks a role "id".
				taken.add(nb::str(r).attr("lower")());
			}
		}
	}
	nb::list columns, names;
	for (nb::handle pair : roles) {
		nb::object type_name = pair[0], role = pair[1];
		// A role without a name yields no index column.
		if (role.is_none() || !truthy(role)) {
			continue;
		}
		nb::object lower = nb::str(role).attr("lower")();
		if (taken.contains(lower)) {
			nb::object name = attr_or(declaration, "name", nb::str("?"));
			raise_error(PyExc_ValueError,
			            "Relationship " + repr_of(name) + " declares an index role " + repr_of(role) +
			                ", but its bridge table " + repr_of(table_name) +
			                " already has a column of that name (an endpoint key or the value). Index roles become "
			                "real columns beside them, so the name has to be distinct -- rename the role in the "
			                "reading.");
		}
		// Adding each accepted role makes a second role of the same name fail as well, not just a
		// clash with a reserved column.
		taken.add(lower);
		nb::object sql_type = call_module_function("kelvo_duckdb.types", "resolve_sql_type", type_name);
		// Checked before the type is handed back for use in SQL text; the label names the table
		// and role in case it is refused.
		validate_sql_type_name(sql_type, text_of_value(table_name) + "." + text_of_value(role));
		columns.append(nb::make_tuple(role, sql_type));
		names.append(role);
	}
	// Comes after the loop, so a refused role leaves `mapping` untouched. On success the old
	// index_keys are replaced, with an empty list if there are no named roles.
	if (!mapping.is_none()) {
		nb::setattr(mapping, "index_keys", names);
	}
	return columns;
}

// True means the table was dropped and the caller has to create it again. False means nothing was
// changed: no such table, no mismatch, or a catalog or count query that failed. `wanted` maps
// column names to SQL types, `concept_names` maps them to the concept at that end.
bool realign_auto_named_bridge_key_types(nb::handle model, nb::handle table_name, nb::handle wanted,
                                         nb::handle concept_names, bool auto_named) {
	if (table_name.is_none() || !truthy(table_name)) {
		return false;
	}
	nb::object rows;
	bool ok = true;
	guard_ordinary(
	    [&] {
		    rows = model.attr("con")
			           .attr("execute")(
		                   "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ?",
		                   nb::make_tuple(table_name))
			           .attr("fetchall")();
	    },
	    [&](nb::python_error &) { ok = false; });
	if (!ok || nb::len(rows) == 0) {
		return false;
	}
	nb::dict current;
	for (nb::handle row : rows) {
		current[nb::str(row[0])] = nb::str(upper_text(row[1]).c_str());
	}
	std::vector<nb::object> mismatched;
	for (nb::handle column : nb::iter(wanted)) {
		nb::str key(column);
		if (!current.contains(key)) {
			continue;
		}
		// Only one direction counts: wanting VARCHAR where the table has BIGINT is a mismatch,
		// while wanting BIGINT where it has VARCHAR is left alone. Wanted columns the table lacks
		// were skipped above.
		if (is_string_type(upper_text(wanted[column])) && !is_string_type(text_of_value(current[key]))) {
			mismatched.push_back(nb::borrow(column));
		}
	}
	if (mismatched.empty()) {
		return false;
	}
	long count = 0;
	guard_ordinary(
	    [&] {
		    nb::object row = model.attr("con")
			                     .attr("execute")("SELECT count(*) FROM " + quote_identifier(text_of_value(table_name)))
			                     .attr("fetchone")();
		    count = nb::cast<long>(row[0]);
	    },
	    [&](nb::python_error &) { ok = false; });
	// A failed count leaves `count` at 0, which would look like an empty table and lead to the
	// drop below, so it has to stop here.
	if (!ok) {
		return false;
	}
	// A table the caller named may be theirs: only our own auto-named bridges are dropped, and
	// only when empty.
	if (count != 0 || !auto_named) {
		// Collects both sides for the message, for example "src BIGINT" held against "src VARCHAR"
		// required. For a table not auto-named this is reached even at 0 rows.
		std::string have, need;
		for (const nb::object &c : mismatched) {
			have += (have.empty() ? "" : ", ") + text_of_value(c) + " " + text_of_value(current[nb::str(c)]);
			need += (need.empty() ? "" : ", ") + text_of_value(c) + " " + text_of_value(wanted[c]);
		}
		nb::object owner = nb::str("the endpoint concept");
		// The message names the concept of the first mismatched column only, and keeps the general
		// phrase when that column has no entry.
		if (!concept_names.is_none() && nb::cast<bool>(concept_names.attr("__contains__")(mismatched[0]))) {
			owner = concept_names[mismatched[0]];
		}
		raise_error(PyExc_ValueError,
		            "vesk: the bridge table " + repr_of(table_name) + " already holds " + std::to_string(count) +
		                " row(s) with " + have + ", but " + need + " is now required -- declaring a subtype of " +
		                repr_of(owner) +
		                " after this relationship changed its key format to the hierarchy-global \"<Concept>:<pk>\". "
		                "DuckDB cannot retype a primary-key column, so this needs the rows rewritten: declare the "
		                "subtype before the relationship, or state the format outright with "
		                "mapped_to=JoinTable(..., source_qualified=...).");
	}
	// Reached only with zero rows and auto_named set. Unlike the two queries above it is not
	// guarded, so a failing DROP raises to the caller.
	model.attr("con").attr("execute")("DROP TABLE " + quote_identifier(text_of_value(table_name)) + ";");
	return true;
}

// Checks the prefix and copies the mapping into the catalog's own struct, leaving the text format
// to mapping_text.
std::string jt_mapping_string(nb::handle mapping, nb::handle prefix, nb::handle value_col) {
	using vesk::catalog::Mapping;
	const std::string kind = text_of_value(prefix);
	if (kind != "JT" && kind != "JV") {
		raise_error(PyExc_ValueError, "a bridge's mapping string is JT or JV, not " + repr_of(prefix));
	}
	Mapping m;
	m.kind = kind == "JV" ? Mapping::Kind::JV : Mapping::Kind::JT;
	m.table = text_of_value(mapping.attr("table_name"));
	m.source_key = text_of_value(mapping.attr("source_key"));
	m.target_key = text_of_value(mapping.attr("target_key"));
	for (nb::handle key : list_of(attr_or(mapping, "index_keys", nb::none()))) {
		// Without this check text_of_value would quietly turn a non-string key into its printed
		// form and use that as a column name.
		if (!nb::isinstance<nb::str>(key)) {
			raise_error(PyExc_TypeError, "a bridge's index key must be a str, not " + repr_of(key));
		}
		m.index.push_back(text_of_value(key));
	}
	if (!value_col.is_none() && truthy(value_col)) {
		m.value_column = text_of_value(value_col);
	}
	// A flag still at None is written as unqualified, so a mapping with undecided flags should go
	// through resolve_bridge_qualification first.
	m.source_qualified = flag_of(mapping, "source_qualified");
	m.target_qualified = flag_of(mapping, "target_qualified");
	return mapping_text(m);
}

// The C++ above looks up concept_descendants, bridge_endpoint_is_qualified and
// bridge_key_column_cannot_be_qualified by these strings, so renaming one means changing its
// callers too.
void bind_relationship_keys(nb::module_ &m) {
	m.def("concept_descendants", &concept_descendants, "concept"_a);
	m.def("bridge_endpoint_is_qualified", &bridge_endpoint_is_qualified, "model"_a.none(),
	      "declared_concept_name"_a.none());
	m.def("bridge_key_column_cannot_be_qualified", &bridge_key_column_cannot_be_qualified, "model"_a.none(),
	      "table_name"_a.none(), "key_column"_a.none());
	m.def("resolve_bridge_qualification", &resolve_bridge_qualification, "model"_a.none(), "mapping"_a.none(),
	      "source_concept_name"_a.none(), "target_concept_name"_a.none());
	m.def("bridge_endpoint_key_sql", &bridge_endpoint_key_sql, "expr_sql"_a.none(), "concept_name"_a.none(),
	      "qualified"_a.none());
	m.def("build_bridge_index_columns", &build_bridge_index_columns, "declaration"_a.none(), "table_name"_a.none(),
	      "mapping"_a.none() = nb::none(), "reserved"_a.none() = nb::none());
	// `auto_named` is keyword-only and defaults to true, so a Python caller passing a user-named
	// table has to say auto_named=False to keep it from being dropped when empty.
	m.def("realign_auto_named_bridge_key_types", &realign_auto_named_bridge_key_types, "model"_a.none(),
	      "table_name"_a.none(), "wanted"_a.none(), "concept_names"_a.none(), nb::kw_only(), "auto_named"_a = true);
	m.def("jt_mapping_string", &jt_mapping_string, "mapping"_a, "prefix"_a.none() = "JT",
	      "value_col"_a.none() = nb::none());
}

} // namespace kelvo
