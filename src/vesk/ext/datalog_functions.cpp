// The rules' SQL surface: registering a rule text, listing the rules and their dependencies, and the
// statements of one evaluation run, which the library runs on its own connection (the engine keeps
// none, so it cannot write).
#include "vesk/common/error.hpp"
#include "vesk/datalog/probe.hpp"
#include "vesk/datalog/script.hpp"
#include "vesk/ext/extension.hpp"
#include "vesk/ext/list_args.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk {

namespace {

// Gives nullopt for a NULL row. A missing validity mask means the vector has no NULLs, so the mask
// is tested before the row. The bytes are copied by length, so the result outlives the chunk and
// may contain zero bytes.
std::optional<std::string> text_at(duckdb_vector vector, idx_t row) {
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return std::nullopt;
	}
	// Taken by reference because a short string's bytes sit inside the duckdb_string_t itself, so
	// the data pointer may point into this very slot.
	auto &value = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector))[row];
	return std::string(duckdb_string_t_data(&value), duckdb_string_t_length(value));
}

DatabaseState &scalar_state(duckdb_function_info info) {
	return state_of(duckdb_scalar_function_get_extra_info(info));
}

// A row's rule name and text, both required.
std::pair<std::string, std::string> rule_at(const char *function, duckdb_data_chunk input, idx_t row) {
	auto name = text_at(duckdb_data_chunk_get_vector(input, 0), row);
	auto text = text_at(duckdb_data_chunk_get_vector(input, 1), row);
	if (!name || !text) {
		// When both are NULL, the message names the rule name.
		throw EngineError(std::string("vesk: ") + function + ": the rule " + (name ? "text" : "name") + " is NULL");
	}
	return {std::move(*name), std::move(*text)};
}

// Every row of the chunk is registered, or none: a refused row leaves the rules as they were. A
// third argument is the column types the database gave the rule's probe.
void run_register(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto &state = scalar_state(info);
		auto rows = duckdb_data_chunk_get_size(input);
		// Both overloads from register_rule_forms land here, and only the column count tells them
		// apart.
		bool probed = duckdb_data_chunk_get_column_count(input) == 3;
		std::optional<ListArg> types;
		if (probed) {
			types.emplace(duckdb_data_chunk_get_vector(input, 2));
		}
		// Held from the copy of the rules to the assignment that puts them back. Were it released
		// between, two registrations could start from the same rules and the later one would drop
		// what the earlier one added.
		std::lock_guard<std::mutex> lock(state.mutex());
		// A working copy: rows are added to it one after the other, and an exception on row 3
		// discards rows 1 and 2 with it, leaving state.rules() untouched.
		auto registry = state.rules();
		auto snapshot = state.catalog().current();
		for (idx_t i = 0; i < rows; ++i) {
			auto [name, text] = rule_at("vesk_register_datalog_rule", input, i);
			if (!probed) {
				registry.add(name, text, snapshot->catalog);
				continue;
			}
			// NULL arguments do reach this callback, because make_state_scalar turns on special
			// handling, so they have to be refused here.
			if (!valid(types->validity, i)) {
				throw EngineError("vesk: vesk_register_datalog_rule: the probe's column types are NULL");
			}
			// The lists of all rows share one child vector, and an entry is a slice of it. With
			// lists of 2 and 3 types the entries are {0, 2} and {2, 3}, so the second row reads
			// children 2, 3 and 4.
			auto entry = types->at(i);
			Values values(types->child);
			std::vector<std::string> probe_types;
			for (idx_t k = entry.offset; k < entry.offset + entry.length; ++k) {
				if (!values.present(k)) {
					throw EngineError("vesk: vesk_register_datalog_rule: a probe column type is NULL");
				}
				probe_types.emplace_back(values.text(k));
			}
			registry.add(name, text, snapshot->catalog, &probe_types);
		}
		// The point where the chunk takes effect, reached only when no row threw. The unit is the
		// chunk: a refusal in a later chunk does not undo an earlier one.
		state.rules() = std::move(registry);
		auto *out = static_cast<bool *>(duckdb_vector_get_data(output));
		for (idx_t i = 0; i < rows; ++i) {
			out[i] = true;
		}
	} catch (const std::exception &e) {
		// The callback is called through a C interface, which an exception must not cross, so the
		// failure is handed to DuckDB as an error text.
		duckdb_scalar_function_set_error(info, e.what());
	}
}

// The statement whose DESCRIBE judges the rule against the database (datalog/probe.hpp).
void run_probe(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto &state = scalar_state(info);
		catalog::SnapshotPtr snapshot;
		{
			// The lock covers only fetching the snapshot; reading the rule text and building the
			// SQL happen after it is released, so a large chunk does not hold up other callers.
			std::lock_guard<std::mutex> lock(state.mutex());
			snapshot = state.catalog().current();
		}
		auto rows = duckdb_data_chunk_get_size(input);
		for (idx_t i = 0; i < rows; ++i) {
			auto [name, text] = rule_at("vesk_datalog_rule_probe", input, i);
			// The registered rules are not consulted or changed here: the probe is made from the
			// catalog and this row's text alone.
			auto sql = datalog::rule_probe(snapshot->catalog, datalog::read_rule_text(name, text));
			duckdb_vector_assign_string_element_len(output, i, sql.data(), sql.size());
		}
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

using Script = std::shared_ptr<const datalog::Evaluation>;

// The run's statements against the catalog and rules of this moment, made when the call binds: a
// program that has no evaluation is refused there, which aborts no transaction.
void bind_evaluate(duckdb_bind_info info) {
	try {
		auto &state = state_of(duckdb_scalar_function_bind_get_extra_info(info));
		catalog::SnapshotPtr snapshot;
		std::vector<datalog::RegisteredRule> rules;
		{
			// Catalog and rules are taken under one lock so that they belong to the same moment.
			// The rules are copied, since another connection may replace the registry as soon as
			// the lock is gone.
			std::lock_guard<std::mutex> lock(state.mutex());
			snapshot = state.catalog().current();
			rules = state.rules().rules();
		}
		// Works on the copies, outside the lock. An exception from here becomes a bind error, so
		// run_evaluate only starts with a finished evaluation.
		auto script = std::make_shared<const datalog::Evaluation>(datalog::evaluation(snapshot->catalog, rules));
		// The bind data is a heap-allocated shared_ptr. Deleting it gives up one share, and the
		// evaluation goes away with the last one.
		duckdb_scalar_function_set_bind_data(info, new Script(std::move(script)),
		                                     [](void *p) { delete static_cast<Script *>(p); });
		// DuckDB may copy the bound expression. The copy gets its own shared_ptr, which its own
		// delete call frees, while both point to the same const evaluation, so nothing is computed
		// again.
		duckdb_scalar_function_set_bind_data_copy(
		    info, [](void *p) -> void * { return new Script(*static_cast<Script *>(p)); });
	} catch (const std::exception &e) {
		duckdb_scalar_function_bind_set_error(info, e.what());
	}
}

// One list per row: the statement and its kind, as the bind made them. With the names of the
// tables that exist, a run that owns nothing yet gets the statements of a first run.
void run_evaluate(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	// Two steps of indirection: the void pointer leads to the Script, and the Script to the
	// evaluation.
	const auto &evaluation = **static_cast<const Script *>(duckdb_scalar_function_get_bind_data(info));
	auto rows = duckdb_data_chunk_get_size(input);
	std::optional<ListArg> tables;
	// The overload without arguments has no column, so every row then gets evaluation.any.
	if (duckdb_data_chunk_get_column_count(input) == 1) {
		tables.emplace(duckdb_data_chunk_get_vector(input, 0));
	}
	std::vector<const std::vector<datalog::Statement> *> chosen;
	idx_t total = 0;
	for (idx_t i = 0; i < rows; ++i) {
		const auto *statements = &evaluation.any;
		if (tables) {
			std::set<std::string, std::less<>> existing;
			Values names(tables->child);
			auto entry = tables->at(i);
			for (idx_t k = entry.offset; k < entry.offset + entry.length; ++k) {
				// NULL names in the list are skipped and do not count as existing tables.
				if (names.present(k)) {
					existing.emplace(names.text(k));
				}
			}
			// Only the address is kept, so the statements are not copied per row; they are read in
			// the second loop below.
			statements = &evaluation.where(existing);
		}
		chosen.push_back(statements);
		total += static_cast<idx_t>(statements->size());
	}
	// The child vector is shared by all rows and sized once, which is why a first pass chooses the
	// lists and adds up their lengths before anything is written.
	ListOutput<2> out(output, total);
	idx_t at = 0;
	for (idx_t i = 0; i < rows; ++i) {
		// Here at is the number of statements written for earlier rows. With 4 and 6 statements
		// the total is 10 and the entries are {0, 4} and {4, 6}.
		out.entries[i] = {at, chosen[i]->size()};
		for (const auto &s : *chosen[i]) {
			const char *kind = datalog::kind_name(s.kind);
			duckdb_vector_assign_string_element_len(out.field[0], at, s.sql.data(), s.sql.size());
			duckdb_vector_assign_string_element(out.field[1], at, kind);
			++at;
		}
	}
}

// A table function's rows, taken when it starts and handed out a chunk at a time.
struct Listing {
	// An empty optional is a cell that run_listing turns into SQL NULL.
	std::vector<std::vector<std::optional<std::string>>> rows;
	// The first row not handed out yet, kept between calls of run_listing.
	size_t next = 0;
};

using ListRows = std::vector<std::vector<std::optional<std::string>>> (*)(const datalog::RuleRegistry &);

// The extra info of one listing function. Each row that rows returns needs at least as many cells
// as there are columns, because run_listing indexes the row by the output's column count.
struct ListingFunction {
	DatabaseStatePtr state;
	ListRows rows;
	std::vector<const char *> columns;
};

// Also gives up this function's share of the database state.
void delete_listing_function(void *f) {
	delete static_cast<ListingFunction *>(f);
}

void delete_listing(void *l) {
	delete static_cast<Listing *>(l);
}

// The result columns depend only on the names given at registration, and all of them are VARCHAR.
// Adding a column does not take over the type, so one handle serves them all and is destroyed at
// the end.
void bind_listing(duckdb_bind_info info) {
	auto &f = *static_cast<ListingFunction *>(duckdb_bind_get_extra_info(info));
	auto varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	for (const char *c : f.columns) {
		duckdb_bind_add_result_column(info, c, varchar);
	}
	duckdb_destroy_logical_type(&varchar);
}

void init_listing(duckdb_init_info info) {
	try {
		auto &f = *static_cast<ListingFunction *>(duckdb_init_get_extra_info(info));
		auto listing = std::make_unique<Listing>();
		{
			// All rows are built under the lock and belong to the listing from then on. A rule
			// registered while the scan runs does not appear in it, and run_listing needs no lock
			// on the state.
			std::lock_guard<std::mutex> lock(f.state->mutex());
			listing->rows = f.rows(f.state->rules());
		}
		// DuckDB owns the listing from here on and frees it with delete_listing. Until then the
		// unique_ptr frees it if building the rows throws.
		duckdb_init_set_init_data(info, listing.release(), delete_listing);
	} catch (const std::exception &e) {
		duckdb_init_set_error(info, e.what());
	}
}

// Continues at listing.next and fills at most one vector; a chunk of size 0 ends the scan. With a
// vector size of 2048, 5000 rows leave as 2048, 2048, 904 and then 0. The cursor moves without a
// lock, which relies on the scan having one thread, the default that init_listing leaves in place.
void run_listing(duckdb_function_info info, duckdb_data_chunk output) {
	auto &listing = *static_cast<Listing *>(duckdb_function_get_init_data(info));
	const idx_t capacity = duckdb_vector_size();
	idx_t count = 0;
	auto columns = duckdb_data_chunk_get_column_count(output);
	for (; count < capacity && listing.next < listing.rows.size(); ++count, ++listing.next) {
		const auto &row = listing.rows[listing.next];
		for (idx_t c = 0; c < columns; ++c) {
			auto vector = duckdb_data_chunk_get_vector(output, c);
			if (row[c]) {
				duckdb_vector_assign_string_element_len(vector, count, row[c]->data(), row[c]->size());
			} else {
				// A vector may have no validity mask until one is asked for, so this has to come
				// before the mask is fetched.
				duckdb_vector_ensure_validity_writable(vector);
				duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), count);
			}
		}
	}
	duckdb_data_chunk_set_size(output, count);
}

std::vector<std::vector<std::optional<std::string>>> rule_rows(const datalog::RuleRegistry &registry) {
	std::vector<std::vector<std::optional<std::string>>> out;
	for (const auto &r : registry.rules()) {
		out.push_back({r.name, r.text});
	}
	return out;
}

// One row per (write, read); (write, NULL) for a rule that reads nothing.
std::vector<std::vector<std::optional<std::string>>> dependency_rows(const datalog::RuleRegistry &registry) {
	std::vector<std::vector<std::optional<std::string>>> out;
	for (const auto &r : registry.rules()) {
		// A rule without writes still gets one pass through the loop, so its reads are listed too.
		auto writes = r.writes.empty() ? std::vector<std::string>{""} : r.writes;
		for (const auto &w : writes) {
			if (r.reads.empty()) {
				out.push_back({r.name, w, std::nullopt});
			}
			// Every write is paired with every read: writes {a, b} and reads {x, y} give (a, x),
			// (a, y), (b, x) and (b, y).
			for (const auto &read : r.reads) {
				out.push_back({r.name, w, read});
			}
		}
	}
	return out;
}

bool register_listing(duckdb_connection con, const char *name, ListRows rows, std::vector<const char *> columns,
                      const DatabaseStatePtr &state) {
	// The ListingFunction is handed over together with its deleter, so nothing here frees it.
	return register_table_function(con, {name,
	                                     {},
	                                     new ListingFunction{state, rows, std::move(columns)},
	                                     delete_listing_function,
	                                     bind_listing,
	                                     init_listing,
	                                     run_listing});
}

bool register_scalar(duckdb_connection con, const char *name, std::vector<duckdb_logical_type> parameters,
                     duckdb_logical_type result, duckdb_scalar_function_t run, const DatabaseStatePtr &state) {
	// The vesk:: is needed: unqualified, the name would find this function, which hides the
	// two-argument one.
	return vesk::register_scalar(con, make_state_scalar(name, std::move(parameters), result, run, state));
}

// LIST(STRUCT(statement VARCHAR, kind VARCHAR)).
duckdb_logical_type statement_list() {
	duckdb_logical_type fields[] = {duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR),
	                                duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR)};
	// The order has to match run_evaluate, which writes the statement to field 0 and the kind to
	// field 1.
	const char *names[] = {"statement", "kind"};
	auto item = duckdb_create_struct_type(fields, names, 2);
	auto list = duckdb_create_list_type(item);
	// The struct type and its fields can go because each enclosing type keeps its own copy. The
	// returned list type belongs to the caller.
	duckdb_destroy_logical_type(&item);
	for (auto &f : fields) {
		duckdb_destroy_logical_type(&f);
	}
	return list;
}

// The registration with and without its probe's column types, as overloads of one name.
bool register_rule_forms(duckdb_connection con, const DatabaseStatePtr &state) {
	// A new handle for each use, because make_state_scalar destroys the types it is given; one
	// handle shared between parameters would be destroyed twice.
	auto varchar = [] { return duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR); };
	auto boolean = [] { return duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN); };
	auto child = varchar();
	auto list = duckdb_create_list_type(child);
	duckdb_destroy_logical_type(&child);
	return register_scalar_set(
	    con, "vesk_register_datalog_rule",
	    {make_state_scalar("vesk_register_datalog_rule", {varchar(), varchar()}, boolean(), run_register, state),
		 make_state_scalar("vesk_register_datalog_rule", {varchar(), varchar(), list}, boolean(), run_register,
		                   state)});
}

// The run's statements for any state, and for the state the listed tables tell.
bool register_evaluation_forms(duckdb_connection con, const DatabaseStatePtr &state) {
	auto child = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	auto names = duckdb_create_list_type(child);
	duckdb_destroy_logical_type(&child);
	// Both overloads share the bind and the run callback, so the evaluation is made the same way
	// and only the choice of statements per row differs.
	return register_scalar_set(
	    con, "vesk_evaluate_datalog_rules",
	    {make_state_scalar("vesk_evaluate_datalog_rules", {}, statement_list(), run_evaluate, state, bind_evaluate),
		 make_state_scalar("vesk_evaluate_datalog_rules", {names}, statement_list(), run_evaluate, state,
		                   bind_evaluate)});
}

} // namespace

bool register_datalog_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                                const DatabaseStatePtr &state) {
	auto varchar = [] { return duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR); };
	// Stops at the first registration that fails; the ones after it are not attempted.
	bool ok =
	    register_rule_forms(con, state) &&
	    register_scalar(con, "vesk_datalog_rule_probe", {varchar(), varchar()}, varchar(), run_probe, state) &&
	    register_evaluation_forms(con, state) &&
	    register_listing(con, "vesk_datalog_rules", rule_rows, {"rule_name", "rule_text"}, state) &&
	    register_listing(con, "vesk_datalog_dependencies", dependency_rows, {"rule_name", "writes", "reads"}, state);
	if (!ok) {
		access->set_error(info, "vesk: could not register the datalog functions");
	}
	return ok;
}

} // namespace vesk
