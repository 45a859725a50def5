// Model.register_fks: asks again for every foreign key the model's declarations imply.
#include "kelvo/modelling/model/register_fks.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/catalog/catalog_batch.hpp"
#include "kelvo/database/catalog/fk_registration.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/modelling/model/model.hpp"

#include <string>
#include <vector>

namespace kelvo {

namespace {

// The parent key column of a reference to `concept`, as every join on it names it.
std::string pk_column(nb::handle concept_obj) {
	return text_of(get_pk_column(concept_obj));
}

using Candidate = std::vector<std::string>; // child table, child column, parent table, parent column

// Two declarations can imply the same key, so a candidate equal in all four names is dropped and
// the first keeps its place. The scan is linear over the candidates found so far.
void add(std::vector<Candidate> &out, Candidate c) {
	for (const auto &seen : out) {
		if (seen == c) {
			return;
		}
	}
	out.push_back(std::move(c));
}

// Walks the members of each concept that has a table and turns relationships and concept-valued
// properties into candidates. It reads declarations only; whether a key can really be registered
// is decided in register_fks.
std::vector<Candidate> discover(nb::handle model) {
	std::vector<Candidate> found;
	nb::object concepts = model_concepts(model);
	auto lookup = [&](nb::handle name) -> nb::object { return concepts.attr("get")(name); };
	// The values are copied to a list first, so the walk holds its own snapshot of the concepts.
	for (nb::handle c : nb::list(concepts.attr("values")())) {
		nb::object table = c.attr("table_name");
		if (!truthy(table)) {
			continue;
		}
		for (nb::handle member : nb::list(c.attr("properties").attr("values")())) {
			if (is_instance_of(member, "kelvo_duckdb.relationship", "Relationship")) {
				nb::object mapping = member.attr("mapped_to");
				nb::object src = lookup(member.attr("source_concept_name"));
				nb::object tgt = lookup(member.attr("target_concept_name"));
				bool bridge = is_instance_of(mapping, "kelvo_duckdb.relationship", "JoinTable");
				bool fk = is_instance_of(mapping, "kelvo_duckdb.property", "ForeignKey") ||
				          is_instance_of(mapping, "kelvo_duckdb.relationship", "ForeignKey");
				// A key needs a known mapping and both end concepts; a relationship lacking any of
				// these yields no candidate.
				if ((!bridge && !fk) || src.is_none() || tgt.is_none()) {
					continue;
				}
				// A join table is the child on both sides, so one relationship gives two
				// candidates: its source key to the source table and its target key to the target
				// table.
				if (bridge) {
					add(found, {text_of(mapping.attr("table_name")), text_of(mapping.attr("source_key")),
					            text_of(src.attr("table_name")), pk_column(src)});
					add(found, {text_of(mapping.attr("table_name")), text_of(mapping.attr("target_key")),
					            text_of(tgt.attr("table_name")), pk_column(tgt)});
				} else if (truthy(member.attr("fk_on_source"))) {
					// The mapped column sits in the source's table and points at the target.
					add(found, {text_of(src.attr("table_name")), text_of(mapping.attr("column_name")),
					            text_of(tgt.attr("table_name")), pk_column(tgt)});
				} else {
					// Here the column sits in the target's table, so the direction turns round:
					// the target is the child and the source the parent.
					add(found, {text_of(tgt.attr("table_name")), text_of(mapping.attr("column_name")),
					            text_of(src.attr("table_name")), pk_column(src)});
				}
				continue;
			}
			if (is_instance_of(member, "kelvo_duckdb.property", "Property")) {
				// Only a property that names a target concept implies a key; its column is in the
				// table of the concept being walked.
				nb::object target_name = member.attr("target_concept_name");
				if (target_name.is_none() || !truthy(target_name)) {
					continue;
				}
				nb::object tgt = lookup(target_name);
				if (tgt.is_none()) {
					continue;
				}
				add(found, {text_of(table), text_of(member.attr("column_name")), text_of(tgt.attr("table_name")),
				            pk_column(tgt)});
			}
		}
	}
	return found;
}

std::string arrow(const Candidate &c) {
	return c[0] + "." + c[1] + " -> " + c[2] + "." + c[3];
}

} // namespace

// Checks the candidates one at a time, registers or queues those that pass, stores the report on
// the model and clears the plan cache. With no connection it returns at once and leaves any
// earlier report as it was.
void register_fks(nb::handle model, nb::handle connection) {
	nb::object con = connection.is_none() ? model_con(model) : nb::borrow(connection);
	if (con.is_none()) {
		return;
	}
	std::vector<Candidate> candidates = discover(model);
	size_t registered = 0;
	nb::list nullable, not_unique, errors;
	// Every read and its fetch together, and the discovery with them: no other thread's statement
	// lands between them.
	StatementHold hold(con);
	// Read once before the loop, so all candidates take the same route: registered now, or queued
	// until the commit.
	bool deferred = in_transaction(con);
	for (const auto &c : candidates) {
		// Each candidate has its own guard, so an ordinary error is written to the report and the
		// loop goes on to the next. A return inside the lambda ends only that candidate.
		guard_ordinary(
		    [&] {
			    // The names are compared with values in catalog rows, hence string literals and
			    // not quoted identifiers.
			    std::string ct = sql_string_literal(c[0]), cc = sql_string_literal(c[1]);
			    std::string pt = sql_string_literal(c[2]), pc = sql_string_literal(c[3]);
			    // Only a constraint on exactly this one column counts. A key over (a, b) doesn't
			    // make a unique by itself: (1, 1) and (1, 2) can both exist.
			    nb::object row = fetch_one(
			        con, nb::str(("SELECT COUNT(*) FROM duckdb_constraints() WHERE table_name = " + pt +
					              " AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND "
					              "len(constraint_column_names) = 1 AND list_contains(constraint_column_names, " +
					              pc + ");")
					                 .c_str()));
			    if (row.is_none() || nb::cast<long long>(row[0]) == 0) {
				    not_unique.append(arrow(c));
				    return;
			    }
			    row = fetch_one(
			        con, nb::str(("SELECT \"notnull\" FROM (" + table_columns_sql(c[0]) + ") WHERE name = " + cc + ";")
					                 .c_str()));
			    // A column the catalog query gives no row for is listed here too, along with the
			    // nullable ones.
			    if (row.is_none() || !truthy(row[0])) {
				    nullable.append(c[0] + "." + c[1]);
				    return;
			    }
			    nb::tuple key = nb::make_tuple(nb::str(c[0].c_str()), nb::str(c[1].c_str()), nb::str(c[2].c_str()),
				                               nb::str(c[3].c_str()));
			    if (!deferred) {
				    // Judged on the data first, so the engine is sent only a key it accepts.
				    register_foreign_key(con, con, key);
				    // Counted after the call, so a key that raises lands among the errors and not
				    // in this number.
				    ++registered;
				    return;
			    }
			    // Inside the caller's transaction the key is judged on its data, then queued: it is sent
			    // after the commit, judged again on the data that stayed.
			    std::vector<nb::object> keys{key};
			    // The judge takes a list and answers per key, so one key goes in and its first
			    // answer is read. A refusal is raised to reach the same error list as any other
			    // failure.
			    if (std::optional<std::string> refusal = fk_refusal(key, judge_foreign_keys(con, keys)[0])) {
				    raise_error(PyExc_ValueError, *refusal);
			    }
			    queue_row(model, RegistrationRow{vesk::catalog::RegistrationKind::ForeignKey, key});
			    // A queued key counts as registered already, before the commit that sends it.
			    ++registered;
		    },
		    [&](nb::python_error &e) { errors.append(arrow(c) + ": " + error_text(e)); });
	}
	// Each candidate ends in one place, so the parts add up to the discovered count: 5 discovered
	// may be 2 registered, 1 nullable, 1 without a unique parent and 1 error.
	nb::dict report;
	report["discovered"] = candidates.size();
	report["registered"] = registered;
	report["rejected_nullable_child"] = nullable;
	report["rejected_parent_not_unique"] = not_unique;
	report["rejected_error"] = errors;
	state_set(model, &Model::fk_registration_report, "_fk_registration_report", report);
	// Stays quiet once a single key is registered, or when no candidate was turned down for its
	// parent's key.
	if (!candidates.empty() && registered == 0 && nb::len(not_unique) > 0) {
		// The slice stops at the end of a shorter list, so fewer than three entries are fine.
		nb::object first = nb::steal(PyList_GetSlice(not_unique.ptr(), 0, 3));
		py_warn(
		    "vesk: discovered " + std::to_string(candidates.size()) +
		        " foreign key(s) and registered none -- every referenced parent lacks a single-column PRIMARY "
		        "KEY/UNIQUE, so join elimination and every other foreign-key-dependent optimization is inert. For a "
		        "benchmark fixture this usually means the data was generated before its loader began emitting "
		        "constraints. First few: " +
		        text_of(first),
		    PyExc_RuntimeWarning, 1);
	}
	// Plans cached earlier were made without the keys registered here, so they are dropped. The
	// cache may be absent or None.
	nb::object cache = state_get(model, &Model::plan_cache, "_plan_cache");
	if (cache.is_valid() && !cache.is_none()) {
		cache.attr("clear")();
	}
}

} // namespace kelvo
