// kelvo_duckdb.procedural: the procedure block and its loops. A block changes only its outputs and
// what it declares itself; each statement is one unit of work (a transaction of its own, or part
// of the caller's), and a loop replays what its body recorded once until a condition holds.
//
// The file, in order:
//   the shared pieces       a statement of a procedure, identities, the singleton concept, the
//                           temporary tables, the key check's refusal
//   taking a unit back      what each statement changes, recorded before it runs, and the unit
//                           run as one inside the caller's transaction or in its own
//   the block               its scope, its writes, entering and leaving
//   loops                   the iteration limit, the condition, the driver, break_if
//   the binder              Model.procedure and the module's classes
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/modelling/define/load_run.hpp"
#include "kelvo/modelling/procedural/binders.hpp"
#include "kelvo/modelling/procedural/procedural_dml.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.procedural";
constexpr const char *kSingleton = "_ProcSingleton";
constexpr const char *kDeclarations[] = {"Concept", "Property", "Relationship"};

// One statement of a procedure, or the check of a row source that runs before its writes: a row
// the check returns is refused with `refusal` and that row's key.
struct Step {
	std::string sql;
	std::optional<std::string> refusal;
};

struct LoopContext {
	nb::object proc;
	std::vector<Step> steps;
	std::vector<std::string> temp_tables;
	std::vector<std::pair<std::string, bool>> break_conditions;

	template <class F>
	void for_each_ref(F &&f) {
		f(proc);
	}
};

struct ProcedureContext {
	nb::object model, outputs;
	std::unordered_set<std::uintptr_t> output_ids, local_ids;
	nb::object active_loop = nb::none();
	nb::object orig_concept = nb::none(), orig_property = nb::none(), orig_relationship = nb::none();
	// Whether the model object held each declaration entry of its own when the block began: only
	// then does leaving put one back, else it removes the wrapper and the class's method shows.
	std::array<bool, 3> had_own{};

	std::array<nb::object *, 3> saved() {
		return {&orig_concept, &orig_property, &orig_relationship};
	}
	template <class F>
	void for_each_ref(F &&f) {
		for (nb::object *o : {&model, &outputs, &active_loop, &orig_concept, &orig_property, &orig_relationship}) {
			f(*o);
		}
	}
};

struct ArityBuilder {
	nb::object proc, arity;

	template <class F>
	void for_each_ref(F &&f) {
		f(proc);
		f(arity);
	}
};

std::uintptr_t address(nb::handle h) {
	return reinterpret_cast<std::uintptr_t>(h.ptr());
}

// A reference to a member is made afresh at every use; the member behind it is one object.
std::uintptr_t relation_identity(nb::handle relation) {
	if (PropertyReference *ref = as_property_reference(relation)) {
		return address(ref->prop_obj);
	}
	if (is_property_reference(relation)) {
		return address(relation.attr("prop_obj"));
	}
	return address(relation);
}

nb::str text(const std::string &s) {
	return nb::str(s.data(), s.size());
}

nb::object run(nb::handle model, const std::string &sql) {
	return model_con(model).attr("execute")(text(sql));
}

nb::object singleton_concept(nb::handle model) {
	nb::object known = attr_or(model, "_proc_singleton", nb::none());
	if (!known.is_none()) {
		return known;
	}
	nb::dict identity;
	identity["id"] = primitive_type(Primitive::Integer);
	// Through whatever the model's Concept is now: inside a block, the wrapper, so the singleton
	// is local to the block that first needs it.
	nb::object cpt = model.attr("Concept")(kSingleton, "identify_by"_a = identity);
	run(model, "INSERT OR IGNORE INTO " + quote_identifier(text_of(cpt.attr("table_name"))) + " (id) VALUES (0)");
	nb::setattr(model, "_proc_singleton", cpt);
	return cpt;
}

void mark_rules_dirty(nb::handle model) {
	nb::setattr(model, "datalog_dirty", nb::bool_(true));
}

void drop_temp_tables(nb::handle model, const std::vector<std::string> &tables) {
	for (const std::string &t : tables) {
		// A table that cannot go now goes with the connection.
		guard_ordinary([&] { run(model, "DROP TABLE IF EXISTS temp." + quote_identifier(t)); },
		               [](nb::python_error &) {});
	}
}

// Raised for a row source that gives one key two values, before the statement's writes.
class Refused {
public:
	explicit Refused(std::string message) : message_(std::move(message)) {
	}
	const std::string &message() const {
		return message_;
	}

private:
	std::string message_;
};

// -- taking a unit back inside the caller's transaction ---------------------------------------------
// DuckDB has no savepoints: before each statement of the unit that a later one could still fail
// after, the load run's undo records keep what it will change, and a failure takes the unit back.

// A statement's text as words and names, outside literals.
class Words {
public:
	explicit Words(sql_scan::Text text) : t_(std::move(text)) {
	}
	bool keyword(std::u32string_view word) {
		blanks();
		if (!sql_scan::word_at(t_, i_, word)) {
			return false;
		}
		i_ += word.size();
		return true;
	}
	// A table name, perhaps qualified, quoted part by part; empty when none stands here.
	std::vector<std::string> name() {
		std::vector<std::string> parts;
		do {
			blanks();
			std::optional<std::string> part = identifier();
			if (!part) {
				return {};
			}
			parts.push_back(*part);
			blanks();
		} while (i_ < t_.size() && t_[i_] == U'.' && ++i_);
		return parts;
	}
	// Whether only blanks follow.
	bool at_end() {
		blanks();
		return i_ >= t_.size();
	}

private:
	void blanks() {
		while (i_ < t_.size() && sql_scan::is_space(t_[i_])) {
			++i_;
		}
	}
	std::optional<std::string> identifier() {
		if (i_ < t_.size() && t_[i_] == U'"') {
			auto lit = sql_scan::skip_literal(t_, i_);
			if (!lit || !lit->terminated) {
				return std::nullopt;
			}
			sql_scan::Text inner;
			for (size_t k = i_ + 1; k + 1 < lit->end; ++k) {
				inner += t_[k];
				k += t_[k] == U'"'; // a doubled quote is one
			}
			i_ = lit->end;
			return text_of(py_text(inner));
		}
		size_t start = i_;
		while (i_ < t_.size() && sql_scan::is_word_char(t_[i_])) {
			++i_;
		}
		if (i_ == start) {
			return std::nullopt;
		}
		return text_of(py_text(sql_scan::TextView(t_).substr(start, i_ - start)));
	}

	sql_scan::Text t_;
	size_t i_ = 0;
};

std::string quoted_name(const std::vector<std::string> &parts) {
	std::string out;
	for (const std::string &p : parts) {
		out += (out.empty() ? "" : ".") + quote_identifier(p);
	}
	return out;
}

// What one statement of a unit changes, as far as taking it back goes.
struct Change {
	enum Kind {
		nothing,       // a read
		writes,        // rows of a table added, changed or removed
		creates,       // a table made anew
		replaces_temp, // a temporary table made again in place of one that stands
		unknown,       // nothing it changes can be told, so it cannot be taken back
	} kind = unknown;
	std::string ref;
};

// The table a statement of this kind reads, by name and kind, in the caller's transaction.
bool table_exists(nb::handle model, const std::vector<std::string> &parts, bool temporary) {
	std::string sql = "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?)";
	nb::list params;
	params.append(nb::str(parts.back().c_str()));
	if (temporary) {
		sql += " AND temporary";
	} else if (parts.size() == 1) {
		sql += " AND (temporary OR (database_name = current_database() AND schema_name = current_schema()))";
	} else {
		sql += " AND lower(schema_name) = lower(?)";
		params.append(nb::str(parts[parts.size() - 2].c_str()));
		if (parts.size() == 3) {
			sql += " AND lower(database_name) = lower(?)";
			params.append(nb::str(parts[0].c_str()));
		}
	}
	return nb::cast<long long>(fetch_one(model_con(model), text(sql), params)[0]) > 0;
}

// What the statement (one of DuckDB's extracted statements) would change, now.
Change change_of(nb::handle model, nb::handle statement) {
	std::string type = text_of(statement.attr("type").attr("name"));
	nb::object query = statement.attr("query");
	sql_scan::Text stmt = sql_scan::strip_leading_ctes(scan_text(query));
	Words w(stmt);
	Change c;
	if (type == "SELECT" || type == "EXPLAIN") {
		c.kind = Change::nothing;
		return c;
	}
	std::vector<std::string> parts;
	if (type == "INSERT") {
		if (w.keyword(U"insert") && (!w.keyword(U"or") || w.keyword(U"ignore") || w.keyword(U"replace")) &&
		    w.keyword(U"into") && !(parts = w.name()).empty()) {
			c.kind = Change::writes;
		}
	} else if (type == "UPDATE") {
		if (w.keyword(U"update") && !(parts = w.name()).empty()) {
			c.kind = Change::writes;
		}
	} else if (type == "DELETE") {
		if (w.keyword(U"truncate")) {
			w.keyword(U"table");
			if (!(parts = w.name()).empty()) {
				c.kind = Change::writes;
			}
		} else if (w.keyword(U"delete") && w.keyword(U"from") && !(parts = w.name()).empty()) {
			c.kind = Change::writes;
		}
	} else if (type == "CREATE" && w.keyword(U"create")) {
		bool replace = w.keyword(U"or") && w.keyword(U"replace");
		bool temporary = w.keyword(U"temp") || w.keyword(U"temporary");
		bool table = w.keyword(U"table");
		bool if_absent = table && w.keyword(U"if") && w.keyword(U"not") && w.keyword(U"exists");
		if (table && !(parts = w.name()).empty() && !(temporary && parts.size() > 1)) {
			bool exists = table_exists(model, parts, temporary);
			// Making a table that stands fails or does nothing, and changes nothing either way.
			c.kind = !exists                 ? Change::creates
			         : !replace || if_absent ? Change::nothing
			         : temporary             ? Change::replaces_temp
			                                 : Change::unknown;
		}
	}
	c.ref = quoted_name(parts);
	return c;
}

// Keeps, before the statement runs, what taking it back needs.
void record(nb::handle model, LoadRun &run, nb::handle statement) {
	Change c = change_of(model, statement);
	switch (c.kind) {
	case Change::nothing:
		return;
	case Change::writes:
		run.record_table_write(c.ref);
		return;
	case Change::creates:
		run.record_created_at(c.ref);
		return;
	case Change::replaces_temp:
		run.record_replaced_temp(c.ref);
		return;
	case Change::unknown:
		break;
	}
	raise_error(PyExc_ValueError,
	            "vesk: a procedure statement inside the caller's open transaction could not be taken back should a "
	            "later statement of the same unit fail: " +
	                text_of(nb::str(statement.attr("query")).attr("strip")()) +
	                ". There the statements before a unit's last are reads, INSERT, UPDATE, DELETE or TRUNCATE of a "
	                "table, CREATE TABLE of a new one and CREATE OR REPLACE TEMP TABLE; make it the unit's last "
	                "statement or run it outside the transaction. Nothing of the unit was kept.");
}

// A statement of a unit: one of DuckDB's statements of a step, or a step's key check.
struct Planned {
	nb::object statement;
	const Step *check = nullptr;
};

void run_steps(nb::handle model, const std::vector<Step> &steps, LoadRun *run) {
	nb::object con = model_con(model);
	std::vector<Planned> plan;
	for (const Step &s : steps) {
		if (s.refusal) {
			plan.push_back({nb::object(), &s});
			continue;
		}
		if (!run) {
			plan.push_back({text(s.sql), nullptr});
			continue;
		}
		// One by one, so that each can be recorded; a text that does not parse runs nothing.
		for (nb::handle statement : con.attr("extract_statements")(text(s.sql))) {
			plan.push_back({nb::borrow(statement), nullptr});
		}
	}
	for (size_t i = 0; i < plan.size(); ++i) {
		const Planned &p = plan[i];
		if (p.check) {
			nb::object row = fetch_one(con, text(p.check->sql));
			if (!row.is_none()) {
				throw Refused(*p.check->refusal + text_of(row[0]) +
				              ": each holds one value, so narrow the filters or aggregate the value; nothing of "
				              "the statement was written.");
			}
			continue;
		}
		if (!run) {
			con.attr("execute")(p.statement);
			continue;
		}
		// The last statement leaves nothing of itself when it fails: DuckDB undoes a failed statement.
		if (i + 1 < plan.size()) {
			record(model, *run, p.statement);
		}
		con.attr("execute")(p.statement.attr("query"));
	}
}

void roll_back(nb::handle con) {
	// The rollback ends what the failure began; its own failure says nothing new.
	guard_ordinary([&] { con.attr("execute")("ROLLBACK"); }, [](nb::python_error &) {});
}

// Inside the caller's open transaction: each statement recorded first, and on any failure the unit
// taken back, so the transaction holds nothing of it and stays usable. Only a statement that DuckDB
// made abort the transaction leaves nothing to take back: the transaction is lost, and that is said.
void run_inside(nb::handle model, const std::vector<Step> &steps, const std::vector<std::string> &drop_after) {
	nb::object con = model_con(model);
	TransactionWatch watch(con);
	LoadRun run(model, true);
	// Takes the unit back; what it could not take back is raised in place of `failure`, if any.
	auto take_back = [&](nb::python_error *failure) {
		if (watch.aborted_since()) {
			run.finish();
			if (failure) {
				raise_from(*failure, PyExc_RuntimeError, TransactionWatch::aborted_text("a procedure statement"));
			}
			raise_error(PyExc_RuntimeError, TransactionWatch::aborted_text("a procedure statement"));
		}
		std::string failed;
		guard_ordinary([&] { run.undo(); }, [&](nb::python_error &u) { failed = error_text(u); });
		drop_temp_tables(model, drop_after);
		run.finish();
		if (failed.empty()) {
			return;
		}
		std::string message = "vesk: a procedure statement failed inside the caller's open transaction, and what "
		                      "its unit had written could not be taken back (" +
		                      failed + "); ROLLBACK, then retry.";
		if (failure) {
			raise_from(*failure, PyExc_RuntimeError, message);
		}
		raise_error(PyExc_RuntimeError, message);
	};
	try {
		run_steps(model, steps, &run);
	} catch (Refused &r) {
		take_back(nullptr);
		raise_error(PyExc_ValueError, r.message());
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			// An interrupt: the unit is taken back all the same, and the interrupt goes on as it came.
			if (!watch.aborted_since()) {
				guard_ordinary([&] { run.undo(); }, [](nb::python_error &) {});
				guard_ordinary([&] { drop_temp_tables(model, drop_after); }, [](nb::python_error &) {});
			}
			run.finish();
			throw;
		}
		take_back(&e);
		throw;
	} catch (...) {
		guard_ordinary([&] { run.undo(); }, [](nb::python_error &) {});
		run.finish();
		throw;
	}
	drop_temp_tables(model, drop_after);
	run.finish();
}

// The steps as one unit: a transaction of its own, or inside the caller's open one, which DuckDB
// cannot take back part of (it has no savepoints), so the unit takes itself back.
void run_as_one(nb::handle model, const std::vector<Step> &steps, const std::vector<std::string> &drop_after) {
	nb::object con = model_con(model);
	StatementHold hold(con);
	if (in_transaction(con)) {
		run_inside(model, steps, drop_after);
		return;
	}
	con.attr("execute")("BEGIN");
	try {
		run_steps(model, steps, nullptr);
		drop_temp_tables(model, drop_after);
		con.attr("execute")("COMMIT");
	} catch (Refused &r) {
		roll_back(con);
		drop_temp_tables(model, drop_after);
		raise_error(PyExc_ValueError, r.message());
	} catch (...) {
		roll_back(con);
		throw;
	}
}

ProcedureContext &proc_of(nb::handle self) {
	return nb::cast<ProcedureContext &>(self);
}

void dispatch(ProcedureContext &p, std::vector<Step> steps, const std::optional<std::string> &temp_table) {
	if (!p.active_loop.is_none()) {
		auto &loop = nb::cast<LoopContext &>(p.active_loop);
		loop.steps.insert(loop.steps.end(), steps.begin(), steps.end());
		if (temp_table) {
			loop.temp_tables.push_back(*temp_table);
		}
		return;
	}
	if (!steps.empty()) {
		std::vector<std::string> drops;
		if (temp_table) {
			drops.push_back(*temp_table);
		}
		run_as_one(p.model, steps, drops);
	}
	mark_rules_dirty(p.model);
}

std::vector<Step> plain_steps(const std::vector<std::string> &sql) {
	std::vector<Step> steps;
	for (const std::string &s : sql) {
		steps.push_back({s, std::nullopt});
	}
	return steps;
}

void check_relation_scope(ProcedureContext &p, nb::handle relation) {
	std::uintptr_t id = relation_identity(relation);
	if (p.output_ids.count(id) || p.local_ids.count(id)) {
		return;
	}
	nb::object name = attr_opt(relation, "name");
	raise_error(PyExc_ValueError, "Relation " + repr_text(name.is_valid() ? name : nb::borrow(relation)) +
	                                  " is neither a procedure output (pass it as a model.procedure(...) argument) "
	                                  "nor declared inside the procedure body -- a procedure can't mutate a global "
	                                  "relation it wasn't given (mirrors NOL wendle's 'Global rule found in body').");
}

// An assign or upsert: the row source built and checked against the scope, then its statements
// with the source's key check after the create, which comes first.
void write_statement(ProcedureContext &p, nb::handle cons, nb::args filters, bool upsert, nb::handle arity) {
	RowSource src = build_row_source(p.model, filters, cons);
	check_relation_scope(p, src.relation);
	std::vector<std::string> sql = upsert ? build_upsert_sql(src.storage, src.create_sql, src.table, arity, p.model)
	                                      : build_assign_sql(src.storage, src.create_sql, src.table);
	std::vector<Step> steps = plain_steps(sql);
	if (auto check = one_value_per_key(src.storage, src.table, src.relation)) {
		steps.insert(steps.begin() + 1, Step{check->sql, check->refusal});
	}
	dispatch(p, std::move(steps), src.table);
}

void enter(ProcedureContext &p, nb::handle self) {
	nb::dict own = instance_dict(p.model);
	std::array<nb::object *, 3> saved = p.saved();
	for (size_t i = 0; i < 3; ++i) {
		p.had_own[i] = own.contains(kDeclarations[i]);
		*saved[i] = p.model.attr(kDeclarations[i]);
	}
	nb::setattr(p.model, "Concept", self.attr("_wrap_concept"));
	nb::setattr(p.model, "Property", self.attr("_wrap_property"));
	nb::setattr(p.model, "Relationship", self.attr("_wrap_relationship"));
}

void leave(ProcedureContext &p) {
	nb::dict own = instance_dict(p.model);
	std::array<nb::object *, 3> saved = p.saved();
	for (size_t i = 0; i < 3; ++i) {
		if (p.had_own[i]) {
			nb::setattr(p.model, kDeclarations[i], *saved[i]);
		} else if (own.contains(kDeclarations[i])) {
			nb::delattr(p.model, kDeclarations[i]);
		}
	}
}

nb::object wrap_declaration(nb::handle self, nb::object ProcedureContext::*saved, nb::args args, nb::kwargs kwargs) {
	ProcedureContext &p = proc_of(self);
	nb::object made = (p.*saved)(*args, **kwargs);
	p.local_ids.insert(relation_identity(made));
	return made;
}

nb::object wrap_property(nb::handle self, nb::handle fstring, nb::args args, nb::kwargs kwargs) {
	ProcedureContext &p = proc_of(self);
	if (text_of(fstring).find("{Concept:") != std::string::npos) {
		nb::object prop = p.orig_property(fstring, *args, **kwargs);
		p.local_ids.insert(relation_identity(prop));
		return prop;
	}
	nb::object singleton = singleton_concept(p.model);
	std::string anchored = "{Concept:" + text_of(singleton.attr("_concept_name")) + "} " + text_of(fstring);
	nb::object prop = p.orig_property(text(anchored), *args, **kwargs);
	p.local_ids.insert(relation_identity(prop));
	return nb::getattr(singleton, prop.attr("name"));
}

// -- loops ---------------------------------------------------------------------------------------

std::int64_t max_iterations() {
	return nb::cast<std::int64_t>(module_attr(kModule, "MAX_LOOP_ITERATIONS"));
}

// Whether a recorded condition holds now: its existence query and the read of its row under the
// statement lock, so no other thread's statement takes the result in between.
bool condition_holds(nb::handle model, const std::pair<std::string, bool> &condition) {
	nb::object row = fetch_one(model_con(model), text(condition.first));
	bool exists = !row.is_none() && truthy(row[0]);
	return exists != condition.second;
}

void drive(LoopContext &loop) {
	nb::object model = proc_of(loop.proc).model;
	if (loop.break_conditions.empty()) {
		raise_error(PyExc_ValueError,
		            "`with p.loop():` body recorded no p.break_if(...) condition -- it would never terminate.");
	}
	std::int64_t limit = max_iterations();
	try {
		for (std::int64_t i = 0; i < limit; ++i) {
			if (!loop.steps.empty()) {
				run_as_one(model, loop.steps, {});
			}
			mark_rules_dirty(model);
			for (const auto &condition : loop.break_conditions) {
				if (condition_holds(model, condition)) {
					drop_temp_tables(model, loop.temp_tables);
					return;
				}
			}
		}
	} catch (...) {
		drop_temp_tables(model, loop.temp_tables);
		throw;
	}
	drop_temp_tables(model, loop.temp_tables);
	raise_error(PyExc_RuntimeError, "Loop did not converge within " + std::to_string(max_iterations()) +
	                                    " iterations -- check the break_if(...) condition(s).");
}

nb::object loop_enter(nb::handle self) {
	auto &loop = nb::cast<LoopContext &>(self);
	ProcedureContext &p = proc_of(loop.proc);
	if (!p.active_loop.is_none()) {
		raise_error(PyExc_ValueError, "Nested `with p.loop():` blocks are not supported by the current wendle DSL "
		                              "implementation -- run them sequentially instead.");
	}
	p.active_loop = nb::borrow(self);
	return nb::borrow(self);
}

bool loop_exit(nb::handle self, nb::handle exc_type, nb::handle, nb::handle) {
	auto &loop = nb::cast<LoopContext &>(self);
	proc_of(loop.proc).active_loop = nb::none();
	if (exc_type.is_none()) {
		drive(loop);
	}
	return false;
}

void break_if(nb::handle self, nb::args filters, nb::handle empty) {
	ProcedureContext &p = proc_of(self);
	if (p.active_loop.is_none()) {
		raise_error(PyExc_ValueError, "p.break_if(...) may only be called inside a `with p.loop():` block.");
	}
	nb::object query = new_query(p.model, nb::list(filters));
	query.attr("select")(nb::type<AliasedExpression>()(nb::int_(1), "one"));
	std::string sql = "SELECT EXISTS (" + text_of(query.attr("to_sql")()) + ")";
	nb::cast<LoopContext &>(p.active_loop).break_conditions.emplace_back(sql, truthy(empty));
}

} // namespace

namespace {

// Model.procedure. Replacement point: it builds the class as kelvo_duckdb.procedural holds it at
// the time, which tests replace.
void add_model_method() {
	nb::setattr(model_class(), "procedure",
	            nb::cpp_function(
	                [](nb::handle self, nb::args outputs) {
		                return module_attr(kModule, "ProcedureContext")(self, nb::tuple(outputs));
	                },
	                nb::is_method(), nb::name("procedure"),
	                "A procedure block whose statements run in order (assign, upsert, loops) writing the given "
	                "relations: with model.procedure(dist) as p: ...."));
}

} // namespace

void bind_procedure(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("MAX_LOOP_ITERATIONS") = 10000;
	m.attr("_CONCEPT_PLACEHOLDER_RE") = nb::module_::import_("re").attr("compile")(R"(\{Concept:)");
	m.def("_relation_identity", [](nb::handle obj) { return relation_identity(obj); }, "obj"_a.none());
	m.def("_get_singleton_concept", &singleton_concept, "model"_a.none());

	nb::class_<LoopContext>(m, "LoopContext", nb::type_slots(gc_slots<LoopContext>()))
	    .def(
	        "__init__", [](LoopContext *self, nb::object proc) { new (self) LoopContext{std::move(proc), {}, {}, {}}; },
	        "proc"_a.none())
	    .def_rw("proc", &LoopContext::proc, nb::arg("value").none())
	    .def_prop_ro("statements",
		             [](LoopContext &l) {
		                 nb::list out;
		                 for (const Step &s : l.steps) {
			                 out.append(text(s.sql));
		                 }
		                 return out;
	                 })
	    .def_prop_ro("break_conditions",
		             [](LoopContext &l) {
		                 nb::list out;
		                 for (const auto &[sql, empty] : l.break_conditions) {
			                 out.append(nb::make_tuple(text(sql), empty));
		                 }
		                 return out;
	                 })
	    .def("__enter__", &loop_enter)
	    .def("__exit__", &loop_exit, "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none())
	    .def("_drive", [](LoopContext &l) { drive(l); });

	nb::class_<ArityBuilder>(m, "_ArityBuilder", nb::type_slots(gc_slots<ArityBuilder>()))
	    .def(nb::init<nb::object, nb::object>(), "proc"_a.none(), "arity"_a.none())
	    .def_rw("proc", &ArityBuilder::proc, nb::arg("value").none())
	    .def_rw("arity", &ArityBuilder::arity, nb::arg("value").none())
	    .def("upsert", [](ArityBuilder &b, nb::handle cons, nb::args filters) {
		    write_statement(proc_of(b.proc), cons, filters, true, b.arity);
	    });

	nb::class_<ProcedureContext>(m, "ProcedureContext", nb::type_slots(gc_slots<ProcedureContext>()))
	    .def(
	        "__init__",
	        [](ProcedureContext *self, nb::object model, nb::handle outputs) {
		        new (self) ProcedureContext{std::move(model), nb::tuple(outputs), {}, {}};
		        for (nb::handle o : self->outputs) {
			        self->output_ids.insert(relation_identity(o));
		        }
	        },
	        "model"_a.none(), "outputs"_a.none() = nb::tuple())
	    .def_ro("model", &ProcedureContext::model)
	    .def_ro("outputs", &ProcedureContext::outputs)
	    .def_prop_ro("_output_ids",
		             [](ProcedureContext &p) {
		                 nb::set out;
		                 for (std::uintptr_t id : p.output_ids) {
			                 out.add(nb::int_(id));
		                 }
		                 return out;
	                 })
	    .def_prop_ro("_local_ids",
		             [](ProcedureContext &p) {
		                 nb::set out;
		                 for (std::uintptr_t id : p.local_ids) {
			                 out.add(nb::int_(id));
		                 }
		                 return out;
	                 })
	    .def_rw("_active_loop", &ProcedureContext::active_loop, nb::arg("value").none())
	    .def_ro("_orig_concept", &ProcedureContext::orig_concept)
	    .def_ro("_orig_property", &ProcedureContext::orig_property)
	    .def_ro("_orig_relationship", &ProcedureContext::orig_relationship)
	    .def("__enter__",
		     [](nb::handle self) {
		         enter(proc_of(self), self);
		         return nb::borrow(self);
	         })
	    .def(
	        "__exit__",
	        [](ProcedureContext &p, nb::handle, nb::handle, nb::handle) {
		        leave(p);
		        return false;
	        },
	        "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none())
	    .def("assign", [](ProcedureContext &p, nb::handle cons,
		                  nb::args filters) { write_statement(p, cons, filters, false, nb::none()); })
	    .def(
	        "with_arity",
	        [](nb::handle self, nb::object n) { return nb::cast(ArityBuilder{nb::borrow(self), std::move(n)}); },
	        "n"_a.none())
	    .def(
	        "empty",
	        [](ProcedureContext &p, nb::handle relation) {
		        check_relation_scope(p, relation);
		        dispatch(p, plain_steps(build_empty_sql(resolve_relation_storage(relation, p.model))), std::nullopt);
	        },
	        "relation"_a.none())
	    .def(
	        "raw_sql",
	        [](ProcedureContext &p, nb::handle sql) {
		        std::vector<std::string> texts;
		        if (nb::isinstance<nb::str>(sql)) {
			        texts.push_back(text_of(sql));
		        } else {
			        for (nb::handle s : nb::iter(sql)) {
				        texts.push_back(text_of(s));
			        }
		        }
		        dispatch(p, plain_steps(texts), std::nullopt);
	        },
	        "sql"_a.none())
	    .def("loop", [](nb::handle self) { return nb::cast(LoopContext{nb::borrow(self), {}, {}, {}}); })
	    .def("break_if", &break_if, "filters"_a, "empty"_a.none() = false)
	    .def("_wrap_concept",
		     [](nb::handle self, nb::args args, nb::kwargs kwargs) {
		         return wrap_declaration(self, &ProcedureContext::orig_concept, args, kwargs);
	         })
	    .def("_wrap_property", &wrap_property, "fstring"_a.none(), "args"_a, "kwargs"_a)
	    .def("_wrap_relationship",
		     [](nb::handle self, nb::args args, nb::kwargs kwargs) {
		         return wrap_declaration(self, &ProcedureContext::orig_relationship, args, kwargs);
	         })
	    .def(
	        "_check_relation_scope",
	        [](ProcedureContext &p, nb::handle relation) { check_relation_scope(p, relation); }, "relation"_a.none())
	    .def(
	        "_dispatch",
	        [](ProcedureContext &p, nb::handle stmts) {
		        std::vector<std::string> texts;
		        for (nb::handle s : nb::iter(stmts)) {
			        texts.push_back(text_of(s));
		        }
		        dispatch(p, plain_steps(texts), std::nullopt);
	        },
	        "stmts"_a.none());
	add_model_method();
}

} // namespace kelvo
