// The query pipeline's stages (pipeline.hpp): the key and the look-up, the tree of a miss, the two
// compiles, the record, and the statement of a frame road.
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/database/load/instants.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/held_context.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/compile/compiler/node_text.hpp"
#include "kelvo/compile/compiler/plan_cache.hpp"
#include "kelvo/compile/graph/graph_refusal.hpp"
#include "kelvo/compile/rewrite/rewrites.hpp"
#include "kelvo/compile/rewrite/sql_fixups.hpp"
#include "kelvo/compile/sync/catalog_sync.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/execution/pipeline/tree_checks.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "vesk/compile/error.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo {

namespace {

constinit EntryKey kFlagKeys[] = {EntryKey("is_contradiction"), EntryKey("_graph_ctes"), EntryKey("is_unsolvable")};
constinit EntryKey kCompiledSqlKey("compiled_sql");
constinit EntryKey kExecute("execute"), kGet("get");

nb::object plan_cache_of(nb::handle model) {
	nb::object cache = state_get(model, &Model::plan_cache, "_plan_cache");
	if (!cache.is_valid()) {
		cache = new_plan_cache();
		state_set(model, &Model::plan_cache, "_plan_cache", cache);
	}
	return cache;
}

// The test the catalog resync skips its work by: no declaration since the last resync, and no
// resync of another model since.
// Stand-in reader: a model stand-in answers by its attributes.
bool schema_clean(nb::handle model) {
	if (Model *m = as_model(model)) {
		return !m->schema_dirty && m->synced_epoch && *m->synced_epoch == current_sync_epoch();
	}
	if (state_flag(model, &Model::schema_dirty, "_schema_dirty", true)) {
		return false;
	}
	nb::object epoch = attr_or(model, "_catalog_synced_epoch", nb::int_(-1));
	return !epoch.is_none() && epoch.equal(nb::int_(current_sync_epoch()));
}

// The first value of the statement's one row; invalid when there is no row.
nb::object first_value(nb::handle con, const char *sql, nb::handle params = nb::handle()) {
	nb::object row = interruptible(con, [&] {
		nb::object result = params.is_valid() ? con.attr("execute")(sql, params) : con.attr("execute")(sql);
		return result.attr("fetchone")();
	});
	if (row.is_none() || nb::len(row) == 0) {
		return nb::object();
	}
	return row[nb::int_(0)];
}

// The two steps of a miss that tests replace.
nb::object clone_of(nb::handle query) {
	return module_attr("kelvo_duckdb.compiler.ast_clone", "clone_query")(query);
}
void bring_catalog_in_step(nb::handle model) {
	module_attr("kelvo_duckdb.compiler.catalog_sync", "sync_catalog_to_cpp")(model);
}

// The key of each live query whose fingerprint is complete, with the objects it was taken of:
// while the query stands on the very same objects and its model's catalog in the same epoch, it
// writes the same key, so a hit takes it without writing the node text again.
class KeyMemos {
public:
	nb::object kept_key(nb::handle query, const Fingerprint &fp, std::int64_t epoch) {
		auto it = kept_.find(query.ptr());
		if (it == kept_.end() || it->second.epoch != epoch || it->second.objects != fp.objects) {
			return nb::object();
		}
		return it->second.key;
	}

	void remember(nb::handle query, const Fingerprint &fp, std::int64_t epoch, nb::handle key) {
		PyObject *at = query.ptr();
		auto it = kept_.find(at);
		if (it == kept_.end()) {
			nb::object forget = nb::cpp_function([this, at](nb::handle) { kept_.erase(at); });
			it = kept_.emplace(at, Kept{nb::weakref(query, forget), {}, {}, 0, {}}).first;
		}
		Kept &k = it->second;
		k.objects = fp.objects;
		// What the entry held is let go only once the new objects are held: dropping it may release
		// another kept query, whose callback then erases that query's own entry.
		std::vector<nb::object> previous;
		previous.swap(k.held);
		k.held.reserve(fp.objects.size());
		for (PyObject *o : fp.objects) {
			// Not the query itself, which the memo must not keep alive.
			if (o && o != at) {
				k.held.push_back(nb::borrow(o));
			}
		}
		k.epoch = epoch;
		k.key = nb::borrow(key);
	}

	// Lets go of every query's objects, so none outlives the interpreter's own teardown.
	void forget_all() {
		// Dropping an entry may release another kept query, whose callback erases its own entry.
		std::unordered_map<PyObject *, Kept> gone;
		gone.swap(kept_);
		gone.clear();
	}

private:
	struct Kept {
		nb::object weakref;
		std::vector<nb::object> held;
		std::vector<PyObject *> objects;
		std::int64_t epoch = 0;
		nb::object key;
	};
	std::unordered_map<PyObject *, Kept> kept_;
};

// Kept for the life of the process; every use holds the interpreter lock.
KeyMemos &key_memos() {
	static KeyMemos *memos = new KeyMemos();
	return *memos;
}

struct Plan {
	nb::object model, cache, key;
	nb::object sql; // a hit's compiled SQL; invalid on a miss
};

// Stages 2 and 3.
Plan look_up(nb::handle query, const QueryObjects &walk, bool sql_text_key) {
	Plan plan;
	plan.model = model_of(query);
	plan.cache = plan_cache_of(plan.model);
	bool clean = schema_clean(plan.model);
	if (!clean) {
		plan.cache.attr("clear")();
	}
	std::int64_t epoch = current_sync_epoch(); // a clean model's own
	bool memo = clean && walk.fingerprint.complete;
	plan.key = memo ? key_memos().kept_key(query, walk.fingerprint, epoch) : nb::object();
	if (!plan.key.is_valid()) {
		plan.key = plan_cache_key(query, walk, &query_key_text);
		if (memo) {
			key_memos().remember(query, walk.fingerprint, epoch, plan.key);
		}
	}
	if (sql_text_key) {
		plan.key = nb::make_tuple("for_sql_text", plan.key);
	}
	if (!clean) {
		return plan;
	}
	nb::object entry = nb::steal(PyObject_CallMethodOneArg(plan.cache.ptr(), kGet.get(), plan.key.ptr()));
	if (!entry.is_valid()) {
		throw nb::python_error();
	}
	if (entry.is_none() || !contains(entry, kCompiledSqlKey.get())) {
		return plan;
	}
	PyObject *own = PyDict_Check(entry.ptr()) ? nullptr : entry.ptr();
	for (const EntryKey &flag : kFlagKeys) {
		nb::object value = own ? nb::object() : nb::borrow(dict_entry(entry.ptr(), flag));
		if (own && contains(entry, flag.get())) {
			value = entry[flag.get()];
		}
		// A hit sets what the entry holds; a flag already the very same object is left as it is.
		if (value.is_valid() && own_entry(query, flag) != value.ptr()) {
			nb::setattr(query, flag.get(), value);
		}
	}
	plan.sql = entry[kCompiledSqlKey.get()];
	return plan;
}

// Stage 4: the node text of the rewritten clone. The caller's query is never changed.
nb::object node_text_of_tree(nb::handle query, bool strip) {
	refuse_unsupported_shapes(query);
	nb::object copy = clone_of(query);
	inline_nested_queries(copy);
	separate_repeated_existence_tests(copy);
	rewrite_where_only_per_aggregate_filters_as_semijoin(copy);
	unify_primitives(copy);
	auto_inject_group_keys(copy);
	extract_union_ctes(copy);
	if (strip) {
		strip_postprocess_only_columns(copy);
	}
	// After the rewrites: they may have registered concepts over embedded queries.
	bring_catalog_in_step(model_of(copy));
	return query_node_text(copy);
}

// The compile rested on a key the engine merely asserts, or nothing says it did not: its plan
// depends on the data, while the cache is keyed on the tree.
class AssertedKeyWatch {
public:
	explicit AssertedKeyWatch(nb::handle model) : model_(model), before_(asserted_key_compile_count(model)) {
	}
	bool moved() const {
		return moved_to(asserted_key_compile_count(model_));
	}
	// Against a count read in a statement of the caller's own; None when it could not be read.
	bool moved_to(nb::handle after) const {
		return before_.is_none() || after.is_none() || !before_.equal(after);
	}

private:
	nb::handle model_;
	nb::object before_;
};

// Stage 6. The entry is completed in place and stored again, so the cache charges what it holds.
void record_plan(nb::handle query, const Plan &plan, nb::handle sql, bool rested_on_asserted_key) {
	if (rested_on_asserted_key) {
		// An entry already under the key was recorded while the key held: exactly such a plan.
		plan.cache.attr("pop")(plan.key, nb::none());
		return;
	}
	nb::object entry = plan.cache.attr("setdefault")(plan.key, nb::dict());
	entry[kCompiledSqlKey.get()] = sql;
	entry["is_contradiction"] = attr_or(query, "is_contradiction", nb::bool_(false));
	nb::object ctes = attr_or(query, "_graph_ctes", nb::none());
	entry["_graph_ctes"] = ctes.is_none() ? nb::object(nb::dict()) : ctes;
	entry["is_unsolvable"] = attr_or(query, "is_unsolvable", nb::bool_(false));
	plan.cache[plan.key] = entry;
}

void note_contradiction(nb::handle query, nb::handle flag) {
	if (flag.is_valid() && truthy(flag)) {
		nb::setattr(query, "is_contradiction", nb::bool_(true));
	}
}

std::string ordinal(size_t i) {
	const char *suffix = (i % 100 >= 11 && i % 100 <= 13) ? "th"
	                     : i % 10 == 1                    ? "st"
	                     : i % 10 == 2                    ? "nd"
	                     : i % 10 == 3                    ? "rd"
	                                                      : "th";
	return std::to_string(i) + suffix;
}

// The part of the query a node path leads into, as the query's author wrote it.
std::string query_part(std::string_view path) {
	std::vector<std::string_view> steps;
	for (size_t at = 0; at <= path.size();) {
		size_t end = path.find('/', at);
		steps.push_back(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
		if (end == std::string_view::npos) {
			break;
		}
		at = end + 1;
	}
	auto position = [](std::string_view step) -> std::optional<size_t> {
		size_t open = step.find('[');
		if (open == std::string_view::npos) {
			return std::nullopt;
		}
		return static_cast<size_t>(std::stoul(std::string(step.substr(open + 1))));
	};
	auto named = [](std::string_view step, std::string_view kind) { return step.substr(0, step.find('[')) == kind; };
	std::string member;
	size_t i = 0;
	if (!steps.empty() && named(steps[0], "SET_OPERATION") && steps.size() > 1) {
		auto p = position(steps[1]);
		member = p ? " of the " + ordinal(*p + 1) + " query of the set operation" : std::string();
		i = 1;
	}
	if (i + 1 >= steps.size()) {
		return member.empty() ? "the query" : member.substr(4);
	}
	const std::string_view part = steps[i + 1];
	const size_t n = position(part).value_or(0) + 1;
	std::string out;
	if (named(part, "PROJECTIONS")) {
		out = i + 2 < steps.size() ? "the " + ordinal(position(steps[i + 2]).value_or(0) + 1) + " value of select(...)"
		                           : "select(...)";
	} else if (named(part, "FILTERS")) {
		out = i + 2 < steps.size()
		          ? "the " + ordinal(position(steps[i + 2]).value_or(0) + 1) + " condition of where(...)"
		          : "where(...)";
	} else if (named(part, "GROUP_BY")) {
		out = "the grouping (.per(...) or rollup(...))";
	} else if (named(part, "FROM_CONCEPTS")) {
		out = "the variables the query reads";
	} else if (named(part, "OPTIONS")) {
		out = "the ordering or limit (top(...), bottom(...))";
	} else {
		out = "the " + ordinal(n) + " part of the query";
	}
	for (size_t j = i + 2; j < steps.size(); ++j) {
		if (named(steps[j], "QUERY") || named(steps[j], "SET_OPERATION")) {
			out += ", inside a query it embeds";
			break;
		}
	}
	return out + member;
}

// An engine refusal names the node it is about by the node's path in the node text, which the
// query's author never saw: the refusal is raised again saying which part of the query holds it,
// with the engine's own message as its cause.
void refuse_in_query_terms(nb::python_error &e) {
	std::string text = error_text(e);
	std::optional<vesk::compile::Refusal> refusal = vesk::compile::read_error_message(text);
	if (!refusal) {
		return;
	}
	std::string where = refusal->path.empty() ? std::string("the query") : query_part(refusal->path);
	raise_from(e, e.type(), "vesk cannot compile this query: " + refusal->what + " (in " + where + ")");
}

// Stages 4 to 6 on the compile road: the SQL text with its markers as $name parameters.
nb::object compile_miss(nb::handle query, const Plan &plan, bool strip) {
	// No resync of the database may fall between the one made for this tree and its compile.
	HeldContext resync(catalog_lock(plan.model));
	AssertedKeyWatch watch(plan.model);
	nb::object text = node_text_of_tree(query, strip);
	nb::object con = model_con(plan.model);
	nb::object sql;
	guard_ordinary([&] { sql = first_value(con, "SELECT vesk_compile_ast(?)", nb::make_tuple(text)); },
	               [](nb::python_error &e) {
		               refuse_in_query_terms(e);
		               throw;
	               });
	if (!sql.is_valid() || !truthy(sql)) {
		raise_error(PyExc_ValueError, "the engine's compilation of the query tree failed: it returned no SQL");
	}
	note_contradiction(query, first_value(con, "SELECT vesk_last_compile_was_contradiction()"));
	bool moved = watch.moved();
	nb::object compiled = py_text(fixups::postprocess_sql(scan_text(sql)));
	record_plan(query, plan, compiled, moved);
	return compiled;
}

// A solved-value read where no solve on this connection wrote the family's solution table.
void refuse_unsolved_family(nb::python_error &e) {
	static PyObject *const kCatalogError =
	    nb::object(nb::module_::import_("duckdb").attr("CatalogException")).release().ptr();
	if (!PyErr_GivenExceptionMatches(e.type().ptr(), kCatalogError)) {
		return;
	}
	constexpr std::string_view head = "Table with name vesk_sol_";
	std::string text = nb::cast<std::string>(nb::str(e.value()));
	size_t at = text.find(head);
	size_t end = at == std::string::npos ? at : text.find(" does not exist", at);
	if (end == std::string::npos) {
		return;
	}
	std::string family = text.substr(at + head.size(), end - at - head.size());
	raise_from(e, PyExc_ValueError,
	           "solved values of " + family + " are not available: solve the problem on this connection first");
}

// A statement of the query, its failure raised as `failed` makes it.
nb::object run_statement(nb::handle query, nb::handle con, nb::handle sql, nb::handle params, StatementFailure failed) {
	try {
		nb::object frame = interruptible(con, [&] {
			nb::object result = params.is_valid()
			                        ? con.attr(kExecute.get())(sql, params_in_utc(params))
			                        : nb::steal(PyObject_CallMethodOneArg(con.ptr(), kExecute.get(), sql.ptr()));
			if (!result.is_valid()) {
				throw nb::python_error();
			}
			return frame_of_result(con, result);
		});
		if (may_call_graph(sql)) {
			raise_graph_refusal(con);
		}
		return frame;
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		refuse_in_query_terms(e);
		failed(query, e);
		refuse_unsolved_family(e);
		throw;
	}
}

// A refusal DuckDB makes while binding a statement: its class is one of those of the parser, the
// binder and the catalog.
bool refused_when_bound(nb::python_error &e) {
	static PyObject *const kClasses = [] {
		nb::module_ duckdb = nb::module_::import_("duckdb");
		return nb::make_tuple(duckdb.attr("BinderException"), duckdb.attr("CatalogException"),
		                      duckdb.attr("ParserException"))
		    .release()
		    .ptr();
	}();
	return PyErr_GivenExceptionMatches(e.type().ptr(), kClasses) != 0;
}

// Stages 4 to 6 of to_df() without parameters: the compiled-query table compiles the node text as
// it runs, keeps the compile, and hands its SQL back for the record.
nb::object frame_miss(nb::handle query, const Plan &plan, StatementFailure failed) {
	HeldContext resync(catalog_lock(plan.model));
	AssertedKeyWatch watch(plan.model);
	nb::object text = node_text_of_tree(query, false);
	nb::object con = model_con(plan.model);
	// Quoted, so a double quote in the node text can never end the table's name early.
	nb::str table(("SELECT * FROM " + quote_identifier("vesk_query_" + field_text(text))).c_str());
	nb::object frame;
	try {
		frame = run_statement(query, con, table, nb::handle(), [](nb::handle, nb::python_error &) {});
	} catch (nb::python_error &e) {
		if (!is_ordinary(e) || !refused_when_bound(e)) {
			if (is_ordinary(e)) {
				refuse_in_query_terms(e);
			}
			failed(query, e);
			throw;
		}
		// DuckDB's excerpt of a refusal shows the table's name, the node text: the engine's SQL run
		// directly is refused alike and shows the query's own SQL. A refusal at binding leaves the
		// caller's transaction as it was, so the statement can be run again.
		nb::object sql;
		guard_ordinary([&] { sql = first_value(con, "SELECT vesk_direct_sql(?)", nb::make_tuple(text)); },
		               [](nb::python_error &refused) {
			               refuse_in_query_terms(refused);
			               throw;
		               });
		frame = run_statement(query, con, sql, nb::handle(), failed);
	}
	// The compile ran inside the statement: the counter is read after it, in the one read of what
	// the compile left. A connection without the counter is read as before, and records nothing.
	nb::object rows, after = nb::none();
	guard_ordinary(
	    [&] {
		    rows = statement_rows(con,
			                      nb::str("SELECT vesk_last_compile_was_contradiction(), vesk_direct_sql(?), "
			                              "vesk_asserted_key_compile_count()"),
			                      nb::make_tuple(text));
	    },
	    [](nb::python_error &) {});
	if (rows.is_valid()) {
		nb::object first = nb::len(rows) == 0 ? nb::none() : nb::object(rows[0]);
		if (!first.is_none() && nb::len(first) == 3) {
			nb::object count = first[nb::int_(2)];
			after = count.is_none() || !PyLong_Check(count.ptr()) ? nb::none() : count;
		}
	} else {
		rows = statement_rows(con, nb::str("SELECT vesk_last_compile_was_contradiction(), vesk_direct_sql(?)"),
		                      nb::make_tuple(text));
	}
	nb::object row = nb::len(rows) == 0 ? nb::none() : nb::object(rows[0]);
	if (!row.is_none()) {
		note_contradiction(query, row[nb::int_(0)]);
		record_plan(query, plan, row[nb::int_(1)], watch.moved_to(after));
	}
	return frame;
}

bool may_name_internal_columns(nb::handle sql) {
	Py_ssize_t size = 0;
	const char *text = PyUnicode_AsUTF8AndSize(sql.ptr(), &size);
	if (!text) {
		PyErr_Clear();
		return true;
	}
	return std::string_view(text, static_cast<std::size_t>(size)).find("AS \"__") != std::string_view::npos;
}

// Stage 7 of a hit, and of every road that compiled its text: the SQL on the caller's connection,
// the raw one underneath when the proxy would do nothing else for a read.
FetchedFrame run_compiled(nb::handle query, const Plan &plan, nb::handle sql, nb::handle params,
                          StatementFailure failed) {
	nb::object con = model_con(plan.model);
	nb::object raw = direct_read_connection(con);
	return {run_statement(query, raw.is_valid() ? raw : con, sql, params, failed), may_name_internal_columns(sql)};
}

} // namespace

void forget_kept_keys() {
	key_memos().forget_all();
}

QueryObjects prepare_walk(nb::handle query) {
	QueryObjects walk = walk_query(query);
	if (canonicalize_traversals(walk)) {
		walk = walk_query(query); // renamed traversals may carry objects of their own
	}
	return walk;
}

FetchedFrame query_frame(nb::handle query, const QueryObjects &walk, nb::handle params, StatementFailure failed) {
	Plan plan = look_up(query, walk, false);
	if (plan.sql.is_valid()) {
		return run_compiled(query, plan, plan.sql, params, failed);
	}
	bool table_road = !params.is_valid() &&
	                  state_flag(plan.model, &Model::use_cpp_compiler, "use_cpp_compiler", true) && !walk.has_parameter;
	if (table_road) {
		return {frame_miss(query, plan, failed)};
	}
	nb::object sql = compile_miss(query, plan, false);
	return run_compiled(query, plan, sql, params, failed);
}

nb::object compile_query(nb::handle query, bool for_sql_text) {
	// Held from the names to the record, so no other thread's statement falls between the compile
	// and the reads that belong to it, and the canonical aliases are seen by no one else.
	StatementHold hold(model_con(model_of(query)));
	QueryObjects walk = prepare_walk(query);
	bool strip = for_sql_text && has_postprocess_only_columns(query);
	Plan plan = look_up(query, walk, strip);
	if (plan.sql.is_valid()) {
		return plan.sql;
	}
	return compile_miss(query, plan, strip);
}

nb::object asserted_key_compile_count(nb::handle model) {
	nb::object count = nb::none();
	guard_ordinary(
	    [&] {
		    nb::object value = first_value(model_con(model), "SELECT vesk_asserted_key_compile_count()");
		    if (value.is_valid() && !value.is_none()) {
			    count = nb::int_(value);
		    }
	    },
	    // A connection without the counter, or one that handed back another statement's row,
	    // counts as no value: the compile is then not recorded.
	    [](nb::python_error &) {});
	return count;
}

} // namespace kelvo
