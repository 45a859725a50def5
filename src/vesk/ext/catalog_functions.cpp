#include "vesk/catalog/json.hpp"
#include "vesk/catalog/registrations.hpp"
#include "vesk/common/error.hpp"
#include "vesk/compile/compile.hpp"
#include "vesk/ext/extension.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vesk {

namespace {

using catalog::Catalog;
using catalog::Text;

// The flattened input chunk of one call, read row by row with NULL kept as absent.
class Arguments {
public:
	explicit Arguments(duckdb_data_chunk chunk) {
		auto count = duckdb_data_chunk_get_column_count(chunk);
		for (idx_t col = 0; col < count; ++col) {
			auto vector = duckdb_data_chunk_get_vector(chunk, col);
			columns_.push_back(Column{duckdb_vector_get_data(vector), duckdb_vector_get_validity(vector)});
		}
	}

	Text text(idx_t col, idx_t row) const {
		if (col >= columns_.size() || is_null(col, row)) {
			return std::nullopt;
		}
		auto &value = static_cast<duckdb_string_t *>(columns_[col].data)[row];
		return std::string(duckdb_string_t_data(&value), duckdb_string_t_length(value));
	}
	std::optional<int64_t> bigint(idx_t col, idx_t row) const {
		if (is_null(col, row)) {
			return std::nullopt;
		}
		return static_cast<const int64_t *>(columns_[col].data)[row];
	}
	std::optional<bool> boolean(idx_t col, idx_t row) const {
		if (col >= columns_.size() || is_null(col, row)) {
			return std::nullopt;
		}
		return static_cast<const bool *>(columns_[col].data)[row];
	}

private:
	struct Column {
		void *data;
		uint64_t *validity; // null when every row is valid
	};

	bool is_null(idx_t col, idx_t row) const {
		return columns_[col].validity && !duckdb_validity_row_is_valid(columns_[col].validity, row);
	}

	std::vector<Column> columns_;
};

// One input row of a registration, with the function's name for messages.
struct Row {
	const char *function;
	const Arguments &args;
	idx_t row;

	Text text(idx_t col) const {
		return args.text(col, row);
	}
	// A name the entry is keyed by: an absent or empty key names nothing, so both are refused.
	std::string key(idx_t col, const char *what) const {
		auto value = args.text(col, row);
		if (!value) {
			throw EngineError(std::string("vesk: ") + function + ": " + what + " is NULL");
		}
		if (value->empty()) {
			throw EngineError(std::string("vesk: ") + function + ": " + what + " is empty");
		}
		return std::move(*value);
	}
};

using ApplyRow = void (*)(Catalog &, const Row &);

// What one row of each registration does; the switch names every kind, so a kind added to the
// table without its row handler does not build.
ApplyRow applier(catalog::RegistrationKind kind) {
	using enum catalog::RegistrationKind;
	switch (kind) {
	case Concept:
		return
		    [](Catalog &c, const Row &r) { c.register_concept(r.key(0, "concept"), r.text(1), r.text(2), r.text(3)); };
	case SyntheticMark:
		return [](Catalog &c, const Row &r) { c.mark_synthetic(r.key(0, "concept")); };
	case Property:
		return [](Catalog &c, const Row &r) {
			c.register_property(r.key(0, "concept"), r.key(1, "member"), r.text(2),
			                    r.args.boolean(3, r.row).value_or(false));
		};
	case Relationship:
		return [](Catalog &c, const Row &r) {
			c.register_relationship(r.key(0, "source concept"), r.key(1, "member"), r.text(2), r.text(3));
		};
	case RelationshipProperty:
		return [](Catalog &c, const Row &r) {
			c.register_relationship_property(r.key(0, "relationship"), r.key(1, "property"));
		};
	case View:
		return [](Catalog &c, const Row &r) { c.register_view(r.key(0, "name"), r.text(1)); };
	case Constraint:
		return [](Catalog &c, const Row &r) { c.register_constraint(r.key(0, "name"), r.text(1)); };
	case ForeignKey:
		// The engine cannot look at the data (no internal connection), so the caller's SQL brings
		// the judgement along: the orphan count, whether the child column is NOT NULL, and the
		// parent column's type where the child's is another.
		return [](Catalog &c, const Row &r) {
			catalog::ColumnRef child{r.key(0, "child table"), r.key(1, "child column")};
			catalog::ColumnRef parent{r.key(2, "parent table"), r.key(3, "parent column")};
			catalog::require_no_orphans(child, parent, r.args.bigint(4, r.row));
			c.register_foreign_key(child, parent, r.args.boolean(5, r.row), r.text(6));
		};
	}
	return nullptr;
}

duckdb_type duckdb_type_of(catalog::ParameterType type) {
	switch (type) {
	case catalog::ParameterType::Text:
		return DUCKDB_TYPE_VARCHAR;
	case catalog::ParameterType::BigInt:
		return DUCKDB_TYPE_BIGINT;
	case catalog::ParameterType::Boolean:
		return DUCKDB_TYPE_BOOLEAN;
	}
	return DUCKDB_TYPE_INVALID;
}

std::vector<duckdb_type> duckdb_types(std::span<const catalog::ParameterType> types) {
	std::vector<duckdb_type> out;
	for (auto type : types) {
		out.push_back(duckdb_type_of(type));
	}
	return out;
}

// extra_info of every function here: the database's state, and what a registration does per row.
struct Callback {
	DatabaseStatePtr state;
	const char *name;
	ApplyRow apply;
};

void delete_callback(void *callback) {
	delete static_cast<Callback *>(callback);
}

Callback &callback_of(duckdb_function_info info) {
	return *static_cast<Callback *>(duckdb_scalar_function_get_extra_info(info));
}

void fill_true(duckdb_vector output, idx_t rows) {
	auto *out = static_cast<bool *>(duckdb_vector_get_data(output));
	for (idx_t i = 0; i < rows; ++i) {
		out[i] = true;
	}
}

void fill_text(duckdb_vector output, idx_t rows, const std::string &text) {
	for (idx_t i = 0; i < rows; ++i) {
		duckdb_vector_assign_string_element_len(output, i, text.data(), text.size());
	}
}

void report(duckdb_function_info info, const std::exception &e) {
	duckdb_scalar_function_set_error(info, e.what());
}

// One run of a registration statement. DuckDB calls the function once per chunk, possibly on several
// worker threads; each thread's state keeps what its chunks replaced, so a refused chunk takes back
// the chunks before it too and a statement registers all of its rows or none.
struct ChunkState;

struct StatementRun {
	std::set<ChunkState *> live; // guarded by the database state's mutex
	uint64_t chunks = 0;
};

struct ChunkState {
	DatabaseStatePtr state;
	std::shared_ptr<StatementRun> run;
	std::vector<std::pair<uint64_t, catalog::UndoLog>> applied; // (chunk number, what it replaced)
	bool refused = false;
};

// Bind data: the run, shared by the copies DuckDB makes of the bound call.
using RunHandle = std::shared_ptr<StatementRun>;

void delete_run(void *run) {
	delete static_cast<RunHandle *>(run);
}

void *copy_run(void *run) {
	return new RunHandle(*static_cast<RunHandle *>(run));
}

void bind_statement_run(duckdb_bind_info info) {
	duckdb_scalar_function_set_bind_data(info, new RunHandle(std::make_shared<StatementRun>()), delete_run);
	duckdb_scalar_function_set_bind_data_copy(info, copy_run);
}

void delete_chunk_state(void *chunk) {
	auto *state = static_cast<ChunkState *>(chunk);
	{
		std::lock_guard<std::mutex> lock(state->state->mutex());
		state->run->live.erase(state);
	}
	delete state;
}

void init_chunk_state(duckdb_init_info info) {
	auto *run = static_cast<RunHandle *>(duckdb_scalar_function_init_get_bind_data(info));
	auto *callback = static_cast<Callback *>(duckdb_scalar_function_init_get_extra_info(info));
	if (!run || !callback) {
		return; // without a state a chunk is still all or nothing on its own
	}
	auto *chunk = new ChunkState{callback->state, *run, {}, false};
	{
		std::lock_guard<std::mutex> lock(callback->state->mutex());
		(*run)->live.insert(chunk);
	}
	duckdb_scalar_function_init_set_state(info, chunk, delete_chunk_state);
}

// Caller holds the mutex. Takes back every chunk of the run applied so far, the latest first, and
// refuses the chunks still to come.
void take_back(DatabaseState &state, StatementRun &run) {
	std::vector<std::pair<uint64_t, const catalog::UndoLog *>> logs;
	for (ChunkState *chunk : run.live) {
		chunk->refused = true;
		for (const auto &[number, log] : chunk->applied) {
			logs.emplace_back(number, &log);
		}
	}
	std::sort(logs.begin(), logs.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
	std::vector<const catalog::UndoLog *> latest_first;
	for (const auto &entry : logs) {
		latest_first.push_back(entry.second);
	}
	state.catalog().undo(latest_first);
	for (ChunkState *chunk : run.live) {
		chunk->applied.clear();
	}
}

void run_registration(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto &callback = callback_of(info);
		auto *chunk = static_cast<ChunkState *>(duckdb_scalar_function_get_state(info));
		Arguments args(input);
		auto rows = duckdb_data_chunk_get_size(input);
		{
			std::lock_guard<std::mutex> lock(callback.state->mutex());
			if (chunk && chunk->refused) {
				throw EngineError(std::string("vesk: ") + callback.name +
				                  ": another part of this statement was refused, so none of it is registered");
			}
			catalog::UndoLog replaced;
			try {
				callback.state->catalog().update(
				    [&](Catalog &catalog) {
					    for (idx_t row = 0; row < rows; ++row) {
						    callback.apply(catalog, Row{callback.name, args, row});
					    }
				    },
				    chunk ? &replaced : nullptr);
			} catch (...) {
				if (chunk) {
					take_back(*callback.state, *chunk->run);
				}
				throw;
			}
			if (chunk && !replaced.empty()) {
				chunk->applied.emplace_back(++chunk->run->chunks, std::move(replaced));
			}
		}
		fill_true(output, rows);
	} catch (const std::exception &e) {
		report(info, e);
	}
}

constexpr const char *kForeignKeyWithoutJudgement =
    "vesk: vesk_register_fk needs the judgement on the data, which the engine cannot compute itself: call "
    "vesk_register_fk(child_table, child_column, parent_table, parent_column, orphan_count BIGINT, "
    "child_not_null BOOLEAN[, parent_type VARCHAR]) with both computed by subqueries over the child and parent "
    "tables";

void refuse_foreign_key_without_judgement(duckdb_bind_info info) {
	duckdb_scalar_function_bind_set_error(info, kForeignKeyWithoutJudgement);
}

void run_refusal(duckdb_function_info info, duckdb_data_chunk, duckdb_vector) {
	duckdb_scalar_function_set_error(info, kForeignKeyWithoutJudgement);
}

void run_clear(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto &state = *callback_of(info).state;
		{
			std::lock_guard<std::mutex> lock(state.mutex());
			state.clear_catalog();
		}
		fill_true(output, duckdb_data_chunk_get_size(input));
	} catch (const std::exception &e) {
		report(info, e);
	}
}

void run_catalog_json(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto snapshot = callback_of(info).state->catalog_snapshot();
		fill_text(output, duckdb_data_chunk_get_size(input), catalog::catalog_json(*snapshot));
	} catch (const std::exception &e) {
		report(info, e);
	}
}

void run_get_constraints(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto snapshot = callback_of(info).state->catalog_snapshot();
		fill_text(output, duckdb_data_chunk_get_size(input), catalog::constraints_json(snapshot->catalog));
	} catch (const std::exception &e) {
		report(info, e);
	}
}

// Node text to SQL text; a text that does not compile raises with the engine's message. The
// calling connection's contradiction record is reset first and set once the compile succeeds.
void run_compile_ast(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto id = *static_cast<const uint64_t *>(duckdb_scalar_function_get_bind_data(info));
	auto &state = *callback_of(info).state;
	auto record = [&](bool contradiction) {
		std::lock_guard<std::mutex> lock(state.mutex());
		state.record_for_connection(id, contradiction);
	};
	try {
		Arguments args(input);
		auto rows = duckdb_data_chunk_get_size(input);
		auto snapshot = state.catalog_snapshot();
		bool contradiction = false;
		for (idx_t i = 0; i < rows; ++i) {
			record(false);
			if (auto text = args.text(0, i)) {
				auto compiled = compile_node_text(*text, snapshot->catalog, CompileRoad::Compile);
				duckdb_vector_assign_string_element_len(output, i, compiled.sql.data(), compiled.sql.size());
				contradiction = compiled.contradiction;
			} else {
				duckdb_vector_ensure_validity_writable(output);
				duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), i);
				contradiction = false;
			}
		}
		record(contradiction);
	} catch (const std::exception &e) {
		report(info, e);
	}
}

// What the compiled-query table named after a node text runs: the kept compile of that text
// against the current catalog, or a compile made and kept now. A plan-cache hit in the library runs
// this SQL itself. No contradiction record is touched: the table statement before it made that.
void run_direct_sql(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = *callback_of(info).state;
	try {
		Arguments args(input);
		auto rows = duckdb_data_chunk_get_size(input);
		for (idx_t i = 0; i < rows; ++i) {
			if (auto text = args.text(0, i)) {
				auto compiled = state.compile(*text, CompileRoad::Direct);
				duckdb_vector_assign_string_element_len(output, i, compiled.sql.data(), compiled.sql.size());
			} else {
				duckdb_vector_ensure_validity_writable(output);
				duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), i);
			}
		}
	} catch (const std::exception &e) {
		report(info, e);
	}
}

// Native inference is built in (vesk_gnn_infer), so the probe always answers yes.
void run_has_onnxruntime(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	auto rows = duckdb_data_chunk_get_size(input);
	auto *out = static_cast<bool *>(duckdb_vector_get_data(output));
	for (idx_t i = 0; i < rows; ++i) {
		out[i] = true;
	}
}

// Compile flags are per connection: bind sees the calling connection, execution does not, so
// bind keeps its id for execution.
void delete_connection_id(void *id) {
	delete static_cast<uint64_t *>(id);
}

// The id of the connection whose statement binds the call; without one, the bind fails.
std::optional<uint64_t> calling_connection_id(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	if (!context) {
		duckdb_scalar_function_bind_set_error(info, "vesk: no client connection to read compile state for");
		return std::nullopt;
	}
	auto id = duckdb_client_context_get_connection_id(context);
	duckdb_destroy_client_context(&context);
	return id;
}

void *copy_connection_id(void *id) {
	return new uint64_t(*static_cast<uint64_t *>(id));
}

void bind_connection_id(duckdb_bind_info info) {
	auto id = calling_connection_id(info);
	if (!id) {
		return;
	}
	duckdb_scalar_function_set_bind_data(info, new uint64_t(*id), delete_connection_id);
	duckdb_scalar_function_set_bind_data_copy(info, copy_connection_id);
}

ConnectionState connection_state(duckdb_function_info info) {
	auto id = *static_cast<const uint64_t *>(duckdb_scalar_function_get_bind_data(info));
	auto &state = *callback_of(info).state;
	std::lock_guard<std::mutex> lock(state.mutex());
	return state.connection_or_default(id);
}

// Every row of the chunk gets the calling connection's value of one per-connection field.
template <class T, T ConnectionState::*Field>
void run_connection_value(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		auto value = connection_state(info).*Field;
		auto rows = duckdb_data_chunk_get_size(input);
		auto *out = static_cast<T *>(duckdb_vector_get_data(output));
		for (idx_t i = 0; i < rows; ++i) {
			out[i] = value;
		}
	} catch (const std::exception &e) {
		report(info, e);
	}
}

// The flag is read when the call binds: binding runs on the calling thread, where the direct road's
// replacement scan recorded it, while execution may run on any of DuckDB's worker threads.
void bind_last_contradiction(duckdb_bind_info info) {
	auto id = calling_connection_id(info);
	if (!id) {
		return;
	}
	auto &state = *static_cast<Callback *>(duckdb_scalar_function_bind_get_extra_info(info))->state;
	bool value;
	{
		std::lock_guard<std::mutex> lock(state.mutex());
		value = state.last_contradiction(*id, std::this_thread::get_id());
	}
	duckdb_scalar_function_set_bind_data(info, new uint64_t(value ? 1 : 0), delete_connection_id);
	duckdb_scalar_function_set_bind_data_copy(info, copy_connection_id);
}

void run_last_compile_was_contradiction(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		bool value = *static_cast<const uint64_t *>(duckdb_scalar_function_get_bind_data(info)) != 0;
		auto rows = duckdb_data_chunk_get_size(input);
		auto *out = static_cast<bool *>(duckdb_vector_get_data(output));
		for (idx_t i = 0; i < rows; ++i) {
			out[i] = value;
		}
	} catch (const std::exception &e) {
		report(info, e);
	}
}
constexpr auto run_asserted_key_compile_count =
    run_connection_value<int64_t, &ConnectionState::asserted_key_compile_count>;

struct FunctionDecl {
	const char *name;
	std::vector<duckdb_type> parameters;
	duckdb_type result;
	duckdb_scalar_function_t run;
	duckdb_scalar_function_bind_t bind = nullptr;
	ApplyRow apply = nullptr;
	duckdb_scalar_function_init_t init = nullptr;
};

// Volatile so DuckDB neither folds a call into a constant nor drops a repeated one; special NULL
// handling so NULL arguments reach the function instead of making the result NULL.
duckdb_scalar_function make_function(const FunctionDecl &decl, const DatabaseStatePtr &state) {
	auto function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, decl.name);
	for (auto type : decl.parameters) {
		auto logical = duckdb_create_logical_type(type);
		duckdb_scalar_function_add_parameter(function, logical);
		duckdb_destroy_logical_type(&logical);
	}
	auto result = duckdb_create_logical_type(decl.result);
	duckdb_scalar_function_set_return_type(function, result);
	duckdb_destroy_logical_type(&result);
	duckdb_scalar_function_set_volatile(function);
	duckdb_scalar_function_set_special_handling(function);
	duckdb_scalar_function_set_function(function, decl.run);
	if (decl.bind) {
		duckdb_scalar_function_set_bind(function, decl.bind);
	}
	if (decl.init) {
		duckdb_scalar_function_set_init(function, decl.init);
	}
	duckdb_scalar_function_set_extra_info(function, new Callback{state, decl.name, decl.apply}, delete_callback);
	return function;
}

bool register_one(duckdb_connection con, const FunctionDecl &decl, const DatabaseStatePtr &state) {
	auto function = make_function(decl, state);
	auto rc = duckdb_register_scalar_function(con, function);
	duckdb_destroy_scalar_function(&function);
	return rc == DuckDBSuccess;
}

FunctionDecl registration_decl(const catalog::Registration &registration) {
	return {registration.name,   duckdb_types(registration.parameters),
	        DUCKDB_TYPE_BOOLEAN, run_registration,
	        bind_statement_run,  applier(registration.kind),
	        init_chunk_state};
}

// The judged forms (with and without the parent's type), and the form of the queued names alone,
// which refuses at bind time.
bool register_foreign_key(duckdb_connection con, const catalog::Registration &fk, const DatabaseStatePtr &state) {
	auto without_type = registration_decl(fk);
	without_type.parameters.pop_back();
	return register_scalar_set(con, fk.name,
	                           {make_function(registration_decl(fk), state), make_function(without_type, state),
	                            make_function({fk.name, duckdb_types(fk.parameters.first(fk.queued_arity)),
	                                           DUCKDB_TYPE_BOOLEAN, run_refusal, refuse_foreign_key_without_judgement},
	                                          state)});
}

// Every form from the shortest to the whole argument list, as overloads of one name.
bool register_forms(duckdb_connection con, const catalog::Registration &registration, const DatabaseStatePtr &state) {
	std::vector<duckdb_scalar_function> forms;
	for (size_t arity = *registration.shortest; arity <= registration.parameters.size(); ++arity) {
		auto decl = registration_decl(registration);
		decl.parameters.resize(arity);
		forms.push_back(make_function(decl, state));
	}
	return register_scalar_set(con, registration.name, std::move(forms));
}

} // namespace

bool register_catalog_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                                const DatabaseStatePtr &state) {
	std::vector<FunctionDecl> decls;
	for (const auto &registration : catalog::registrations()) {
		if (registration.shortest) {
			if (!register_forms(con, registration, state)) {
				access->set_error(info,
				                  (std::string("vesk: could not register function ") + registration.name).c_str());
				return false;
			}
		} else if (registration.kind != catalog::RegistrationKind::ForeignKey) {
			decls.push_back(registration_decl(registration));
		}
	}
	decls.push_back({"vesk_clear_catalog", {}, DUCKDB_TYPE_BOOLEAN, run_clear});
	decls.push_back({"vesk_catalog_json", {}, DUCKDB_TYPE_VARCHAR, run_catalog_json});
	decls.push_back({"vesk_get_constraints", {}, DUCKDB_TYPE_VARCHAR, run_get_constraints});
	decls.push_back({"vesk_has_onnxruntime", {}, DUCKDB_TYPE_BOOLEAN, run_has_onnxruntime});
	decls.push_back(
	    {"vesk_compile_ast", {DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_VARCHAR, run_compile_ast, bind_connection_id});
	decls.push_back({"vesk_direct_sql", {DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_VARCHAR, run_direct_sql});
	decls.push_back({"vesk_last_compile_was_contradiction",
	                 {},
	                 DUCKDB_TYPE_BOOLEAN,
	                 run_last_compile_was_contradiction,
	                 bind_last_contradiction});
	decls.push_back({"vesk_asserted_key_compile_count",
	                 {},
	                 DUCKDB_TYPE_BIGINT,
	                 run_asserted_key_compile_count,
	                 bind_connection_id});

	for (const auto &decl : decls) {
		if (!register_one(con, decl, state)) {
			access->set_error(info, (std::string("vesk: could not register function ") + decl.name).c_str());
			return false;
		}
	}
	const auto &fk = catalog::registration(catalog::RegistrationKind::ForeignKey);
	if (!register_foreign_key(con, fk, state)) {
		access->set_error(info, (std::string("vesk: could not register function ") + fk.name).c_str());
		return false;
	}
	return true;
}

} // namespace vesk
