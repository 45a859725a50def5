// vesk_graph(algorithm, options, nodes, edges, sets): one graph algorithm over a graph that the
// caller's statement gathers, so it reads the caller's own transaction. Nodes are numbered 1 ..
// nodes by the caller; `edges` is a list of {a, b, w} between those numbers and `sets` a list of
// {kind, a}, kind 2 to 6 for the members of of, from_, to, between and full. It returns the
// result rows as a list of {n1, n2, n3, i, x, t}: node numbers in n1 .. n3 and a value in i
// (integer), x (real) or t (truth), the fields the algorithm does not fill NULL.
//
// A scalar over lists like vesk_rpq_walk (see there why no aggregate) that runs once per row.
// The algorithm and its options are read when the call binds, so a bad one is refused before the
// statement runs; the run takes DuckDB's thread count.
//
// vesk_graph(algorithm, options, nodes, edges, sets, tick) is the form the compiler writes: the
// C API shows a running function no interrupt, so the run goes on a thread of its own and the
// call returns within a few milliseconds, NULL for each row of a chunk of ticks until the answer
// is there. Between chunks DuckDB sees an interrupt and ends the statement, and the ended
// statement's state stops the run. The answer is the first non-NULL row; every row after it is
// an empty list, so the caller's LIMIT 1 ends the ticks. A refusal that depends on the data is no
// error of the statement (an error while it runs would abort the caller's transaction): the
// answer is empty and vesk_graph_refusal() gives the refusal to the caller, who raises it.
//
// vesk_graph(algorithm, options, keys, edges, sets, tick, ticket) is the ticked form, keyed, with a
// ticket of vesk_graph_cached(key, fingerprint) (graph/cache.hpp). `keys` is the list of the node
// keys in key order, which numbers them; the edges' ends and the members are keys too, each found
// by its hash (graph/node_keys.hpp), so the statement joins no key to a number. A positive ticket
// runs on the graph kept for it, with its keys, and reads no edges; a negative one keeps the graph
// it builds, with its keys, under its key and fingerprint.
//
// vesk_graph(algorithm, options, keys, edges, sets, tick, ticket, order) is the form the compiler
// writes: `keys` in any order, and `order` the same keys in key order, which a negative ticket
// numbers the nodes by and a positive one need not read (the kept keys number them), so a statement
// answered from a kept graph sorts nothing. The answer's node fields are then positions in `keys`.
//
// vesk_graph_diagnostics() returns the JSON of the last run whose diagnostic_info was set.
#include "vesk/common/error.hpp"
#include "vesk/ext/extension.hpp"
#include "vesk/ext/graph_call.hpp"
#include "vesk/ext/list_args.hpp"
#include "vesk/graph/node_keys.hpp"
#include "vesk/graph/pool.hpp"
#include "vesk/graph/run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk {

namespace {

using graph_call::keyed_list;
using graph_call::listed_positions;
using graph_call::node_keys;
using graph_call::read_keyed;
using graph_call::refuse;
using graph_call::request_head;
using graph_call::request_of;
using graph_call::write_rows;

std::string text_at(duckdb_vector v, idx_t row) {
	return std::string(text_of(static_cast<const duckdb_string_t *>(duckdb_vector_get_data(v)), row));
}

// What a call's bind leaves for its runs.
struct CallBind {
	uint64_t connection = 0;
	int64_t threads = 0; // DuckDB's, 0 when unknown
};

void delete_bind(void *bind) {
	delete static_cast<CallBind *>(bind);
}
void *copy_bind(void *bind) {
	return new CallBind(*static_cast<CallBind *>(bind));
}

// The constant value of argument `index`, or nullptr when it has none before the statement runs.
duckdb_value constant_argument(duckdb_bind_info info, duckdb_client_context context, idx_t index) {
	duckdb_expression e = duckdb_scalar_function_bind_get_argument(info, index);
	duckdb_value value = nullptr;
	if (e && duckdb_expression_is_foldable(e)) {
		duckdb_error_data error = duckdb_expression_fold(context, e, &value);
		if (error) {
			if (duckdb_error_data_has_error(error)) {
				value = nullptr;
			}
			duckdb_destroy_error_data(&error);
		}
	}
	if (e) {
		duckdb_destroy_expression(&e);
	}
	return value;
}

std::string varchar_of(duckdb_value v) {
	char *text = duckdb_get_varchar(v);
	std::string out = text ? text : "";
	duckdb_free(text);
	return out;
}

// Refuses, at bind, an algorithm or option that no data can make right; what is not constant yet
// is read when the call runs.
void check_constant_arguments(duckdb_bind_info info, duckdb_client_context context) {
	duckdb_value name = constant_argument(info, context, 0);
	if (!name) {
		return;
	}
	if (duckdb_is_null_value(name)) {
		duckdb_destroy_value(&name);
		throw EngineError("vesk_graph: its argument 'algorithm' is NULL");
	}
	const std::string text = varchar_of(name);
	duckdb_destroy_value(&name);
	const graph::Algorithm *algorithm = graph::find_algorithm(text);
	if (!algorithm) {
		throw EngineError("vesk_graph: unknown algorithm '" + text.substr(0, 80) + "'");
	}
	duckdb_value options = constant_argument(info, context, 1);
	if (!options) {
		return;
	}
	std::vector<std::string> texts;
	if (!duckdb_is_null_value(options)) {
		const idx_t count = duckdb_get_list_size(options);
		for (idx_t i = 0; i < count; ++i) {
			duckdb_value child = duckdb_get_list_child(options, i);
			if (child && !duckdb_is_null_value(child)) {
				texts.push_back(varchar_of(child));
			}
			if (child) {
				duckdb_destroy_value(&child);
			}
		}
	}
	duckdb_destroy_value(&options);
	graph::read_options(*algorithm, texts);
}

void bind_call(duckdb_bind_info info, bool ticked) {
	auto *bind = new CallBind{};
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	try {
		if (context) {
			bind->connection = duckdb_client_context_get_connection_id(context);
			bind->threads = configured_threads(context);
			if (duckdb_scalar_function_bind_get_argument_count(info) >= 2) {
				check_constant_arguments(info, context);
			}
			duckdb_destroy_client_context(&context);
		}
	} catch (const std::exception &e) {
		if (context) {
			duckdb_destroy_client_context(&context);
		}
		delete bind;
		duckdb_scalar_function_bind_set_error(info, e.what());
		return;
	}
	if (ticked) {
		// This statement's refusals start afresh.
		DatabaseState &state = state_of(duckdb_scalar_function_bind_get_extra_info(info));
		std::lock_guard<std::mutex> lock(state.mutex());
		state.clear_graph_refusal(bind->connection);
	}
	duckdb_scalar_function_set_bind_data(info, bind, delete_bind);
	duckdb_scalar_function_set_bind_data_copy(info, copy_bind);
}

void bind_direct(duckdb_bind_info info) {
	bind_call(info, false);
}
void bind_ticked(duckdb_bind_info info) {
	bind_call(info, true);
}

// Whether argument `index` is NULL or a list whose elements pass `element`.
template <class Element>
bool list_argument(duckdb_bind_info info, idx_t index, Element &&element) {
	duckdb_expression e = duckdb_scalar_function_bind_get_argument(info, index);
	if (!e) {
		return false;
	}
	duckdb_logical_type t = duckdb_expression_return_type(e);
	duckdb_destroy_expression(&e);
	bool ok = duckdb_get_type_id(t) == DUCKDB_TYPE_SQLNULL;
	if (duckdb_get_type_id(t) == DUCKDB_TYPE_LIST) {
		duckdb_logical_type child = duckdb_list_type_child_type(t);
		ok = element(child);
		duckdb_destroy_logical_type(&child);
	}
	duckdb_destroy_logical_type(&t);
	return ok;
}

// A struct of `fields` fields whose field `typed` is of type `type`.
bool struct_of(duckdb_logical_type t, idx_t fields, idx_t typed, duckdb_type type) {
	if (duckdb_get_type_id(t) != DUCKDB_TYPE_STRUCT || duckdb_struct_type_child_count(t) != fields) {
		return false;
	}
	duckdb_logical_type field = duckdb_struct_type_child_type(t, typed);
	const bool ok = duckdb_get_type_id(field) == type;
	duckdb_destroy_logical_type(&field);
	return ok;
}

// The keyed form takes its lists as any type, so their shape is checked here: the node keys (and
// their order) a list, the edges a list of {a, b, w DOUBLE} and the members a list of {kind
// TINYINT, a}, a NULL for any of them an empty one.
void bind_keyed(duckdb_bind_info info) {
	auto any_list = [](duckdb_logical_type) { return true; };
	const bool shaped =
	    list_argument(info, 2, any_list) &&
	    list_argument(info, 3, [](duckdb_logical_type t) { return struct_of(t, 3, 2, DUCKDB_TYPE_DOUBLE); }) &&
	    list_argument(info, 4, [](duckdb_logical_type t) { return struct_of(t, 2, 0, DUCKDB_TYPE_TINYINT); }) &&
	    (duckdb_scalar_function_bind_get_argument_count(info) < 8 || list_argument(info, 7, any_list));
	if (!shaped) {
		duckdb_scalar_function_bind_set_error(info, "vesk_graph: the keyed form takes a list of node keys, a list of "
		                                            "{a, b, w DOUBLE} and a list of {kind TINYINT, a}");
		return;
	}
	bind_call(info, true);
}

// One run of a request as the call reports it: its rows, or the refusal; diagnostics when asked.
struct Outcome {
	graph::Result result;
	std::optional<std::string> refusal;
	std::optional<std::string> diagnostics;
};

// Where a run's graph is kept once built: a miss's key and fingerprint in the database's cache.
struct Keeping {
	graph::Cache *cache = nullptr;
	std::string key, fingerprint;
	std::shared_ptr<const graph::NodeKeys> keys;
};

Outcome run_request(graph::Request request, const Keeping &keeping = {}) {
	Outcome out;
	const std::string algorithm = request.algorithm->name, edge_concept = request.options.edge_concept;
	const bool diagnose = request.options.flag("diagnostic_info");
	std::shared_ptr<const graph::Graph> built;
	struct Keep {
		const Keeping &keeping;
		std::shared_ptr<const graph::Graph> &built;
		~Keep() {
			if (keeping.cache && built) {
				keeping.cache->keep(keeping.key, keeping.fingerprint, std::move(built), keeping.keys);
			}
		}
	} keep{keeping, built};
	try {
		graph::Diagnostics diagnostics;
		out.result =
		    graph::run(std::move(request), diagnose ? &diagnostics : nullptr, keeping.cache ? &built : nullptr);
		if (diagnose) {
			out.diagnostics = diagnostics.json();
		}
	} catch (const std::bad_alloc &) {
		out.refusal = "vesk_graph: " + algorithm + " over the edges of '" + edge_concept + "': it ran out of memory";
	}
	return out;
}

void keep_diagnostics(DatabaseState &state, const Outcome &outcome) {
	if (outcome.diagnostics) {
		std::lock_guard<std::mutex> lock(state.mutex());
		state.set_graph_diagnostics(*outcome.diagnostics);
	}
}

void take_threads(duckdb_function_info info, graph::Request &request) {
	if (const auto *bind = static_cast<const CallBind *>(duckdb_scalar_function_get_bind_data(info))) {
		request.limits.threads = static_cast<unsigned>(std::min<int64_t>(bind->threads, 1 << 16));
	}
}

graph::Request request_for(duckdb_function_info info, duckdb_data_chunk input, idx_t row) {
	graph::Request request = request_of(input, row);
	take_threads(info, request);
	return request;
}

void run_graph(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		DatabaseState &state = state_of(duckdb_scalar_function_get_extra_info(info));
		const idx_t rows = duckdb_data_chunk_get_size(input);
		std::vector<graph::Result> results;
		results.reserve(rows);
		for (idx_t row = 0; row < rows; ++row) {
			Outcome outcome = run_request(request_for(info, input, row));
			if (outcome.refusal) {
				throw EngineError(*outcome.refusal);
			}
			keep_diagnostics(state, outcome);
			results.push_back(std::move(outcome.result));
		}
		std::vector<const graph::Result *> written;
		for (const auto &r : results) {
			written.push_back(&r);
		}
		write_rows(written, output);
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

// A run on a thread of its own, stopped and joined when dropped. A short one (graph::runs_at_once),
// or one where no thread can start, runs when made, on the caller's.
class Job {
public:
	Job(graph::Request request, Keeping keeping) : request_(std::move(request)), keeping_(std::move(keeping)) {
		request_.stop = &stop_;
		if (graph::runs_at_once(request_)) {
			work();
			return;
		}
		try {
			worker_ = std::thread([this] { work(); });
		} catch (const std::system_error &) {
			work();
		}
	}
	~Job() {
		stop_ = true;
		if (worker_.joinable()) {
			worker_.join();
		}
	}
	Job(const Job &) = delete;
	Job &operator=(const Job &) = delete;

	// Waits up to `patience` for the run; true once it ended.
	bool wait(std::chrono::milliseconds patience) {
		std::unique_lock<std::mutex> lock(mutex_);
		return done_cv_.wait_for(lock, patience, [&] { return done_; });
	}
	// Once wait() said true.
	Outcome &outcome() {
		return outcome_;
	}

private:
	void work() {
		Outcome outcome;
		try {
			outcome = run_request(std::move(request_), keeping_);
		} catch (const graph::Stopped &) {
			// The statement ended; nobody reads the outcome.
		} catch (const std::exception &e) {
			outcome.refusal = e.what();
		}
		{
			std::lock_guard<std::mutex> lock(mutex_);
			outcome_ = std::move(outcome);
			done_ = true;
		}
		done_cv_.notify_all();
	}

	graph::Request request_;
	Keeping keeping_;
	std::atomic<bool> stop_{false};
	std::mutex mutex_;
	std::condition_variable done_cv_;
	bool done_ = false;
	Outcome outcome_;
	std::thread worker_;
};

// One thread's calls of the ticked form within one statement: DuckDB drops it when the statement
// ends, however it ends, and the run with it.
// How long one call waits for the run before it lets DuckDB look for an interrupt: briefly at
// first, then longer, up to the last, since each chunk of ticks copies the statement's lists
// again and a long run would spend as much on that as on itself.
constexpr std::chrono::milliseconds kFirstPatience{5}, kLastPatience{40};

struct Ticks {
	std::unique_ptr<Job> job;
	std::vector<uint32_t> positions; // the answer's nodes as positions in the statement's keys, when given
	bool answered = false;
	std::chrono::milliseconds patience = kFirstPatience;
};

void delete_ticks(void *ticks) {
	delete static_cast<Ticks *>(ticks);
}

void init_ticks(duckdb_init_info info) {
	duckdb_scalar_function_init_set_state(info, new Ticks(), delete_ticks);
}

constexpr char kGone[] = "the graph kept for it is gone; run the statement again";

// The keyed form's request: a kept graph and its node keys when the ticket names one; else the
// statement's node keys, edges and members, and where to keep the graph the run builds. With keys
// listed apart from their order, `positions` gets where each node's key stands in the list.
graph::Request keyed_request(DatabaseState &state, duckdb_function_info info, duckdb_data_chunk input, Keeping &keeping,
                             std::vector<uint32_t> &positions) {
	graph::Request request = request_head(input, 0);
	take_threads(info, request);
	graph::Cache &cache = state.graph_cache();
	duckdb_vector ticket_vector = duckdb_data_chunk_get_vector(input, 6);
	graph::Cache::Taken taken;
	int64_t ticket = 0;
	if (valid(duckdb_vector_get_validity(ticket_vector), 0)) {
		ticket = static_cast<const int64_t *>(duckdb_vector_get_data(ticket_vector))[0];
		taken = cache.take(ticket);
	}
	if (ticket > 0) {
		if (!taken.known) {
			// The statement skipped its gathering for a graph that is gone: nothing to answer from.
			refuse(request, kGone);
		}
		request.graph = std::move(taken.graph);
	}
	const uint64_t key = cache.print_key();
	duckdb_vector listed = duckdb_data_chunk_get_vector(input, 2);
	std::shared_ptr<const graph::NodeKeys> keys;
	if (duckdb_data_chunk_get_column_count(input) > 7) {
		duckdb_vector order = duckdb_data_chunk_get_vector(input, 7);
		if (ticket > 0) {
			// Numbered as when the kept graph was built.
			keys = std::move(taken.keys);
			if (!keys) {
				refuse(request, kGone);
			}
			positions = listed_positions(listed, *keys, key, request);
		} else if (keyed_list(order) && valid(duckdb_vector_get_validity(order), 0)) {
			keys = node_keys(order, request, key, nullptr);
			positions = listed_positions(listed, *keys, key, request);
		}
	}
	if (!keys) {
		keys = node_keys(listed, request, key, std::move(taken.keys));
	}
	read_keyed(input, *keys, key, request);
	if (ticket < 0 && taken.known) {
		keeping = {&cache, std::move(taken.key), std::move(taken.fingerprint), std::move(keys)};
	}
	return request;
}

// vesk_graph_cached(key, fingerprint): a ticket, positive when a graph of both is kept. A NULL
// fingerprint (rows of a type no print reads) is a miss that keeps nothing.
void run_cached(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		DatabaseState &state = state_of(duckdb_scalar_function_get_extra_info(info));
		const idx_t rows = duckdb_data_chunk_get_size(input);
		duckdb_vector key = duckdb_data_chunk_get_vector(input, 0),
		              fingerprint = duckdb_data_chunk_get_vector(input, 1);
		auto *out = static_cast<int64_t *>(duckdb_vector_get_data(output));
		for (idx_t r = 0; r < rows; ++r) {
			if (!valid(duckdb_vector_get_validity(key), r)) {
				throw EngineError("vesk_graph_cached: its key must not be NULL");
			}
			std::optional<std::string> print;
			if (valid(duckdb_vector_get_validity(fingerprint), r)) {
				print = text_at(fingerprint, r);
			}
			out[r] = state.graph_cache().check(text_at(key, r), print);
		}
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

void run_ticked(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	try {
		DatabaseState &state = state_of(duckdb_scalar_function_get_extra_info(info));
		const auto *bind = static_cast<const CallBind *>(duckdb_scalar_function_get_bind_data(info));
		auto *ticks = static_cast<Ticks *>(duckdb_scalar_function_get_state(info));
		if (!bind || !ticks) {
			throw EngineError("vesk_graph: the ticked form runs only where DuckDB keeps its state");
		}
		const idx_t rows = duckdb_data_chunk_get_size(input);
		static const graph::Result kEmpty;
		std::vector<const graph::Result *> written(rows, ticks->answered ? &kEmpty : nullptr);
		if (!ticks->answered && rows > 0) {
			std::optional<std::string> refusal;
			if (!ticks->job) {
				try {
					Keeping keeping;
					graph::Request request = duckdb_data_chunk_get_column_count(input) > 6
					                             ? keyed_request(state, info, input, keeping, ticks->positions)
					                             : request_for(info, input, 0);
					ticks->job = std::make_unique<Job>(std::move(request), std::move(keeping));
				} catch (const std::exception &e) {
					refusal = e.what();
				}
			}
			const auto patience = ticks->patience;
			ticks->patience = std::min(patience * 2, kLastPatience);
			if (refusal || ticks->job->wait(patience)) {
				Outcome *outcome = ticks->job ? &ticks->job->outcome() : nullptr;
				if (outcome && !refusal) {
					refusal = outcome->refusal;
					keep_diagnostics(state, *outcome);
				}
				if (refusal) {
					std::lock_guard<std::mutex> lock(state.mutex());
					state.note_graph_refusal(bind->connection, *refusal);
				}
				written[0] = refusal ? &kEmpty : &outcome->result;
				ticks->answered = true;
			}
		}
		write_rows(written, output, ticks->positions);
		if (ticks->answered) {
			ticks->job.reset();
		}
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	}
}

void run_diagnostics(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	DatabaseState &state = state_of(duckdb_scalar_function_get_extra_info(info));
	const idx_t rows = duckdb_data_chunk_get_size(input);
	std::string json;
	{
		std::lock_guard<std::mutex> lock(state.mutex());
		json = state.graph_diagnostics();
	}
	if (json.empty()) {
		duckdb_vector_ensure_validity_writable(output);
	}
	for (idx_t r = 0; r < rows; ++r) {
		if (json.empty()) {
			duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), r);
		} else {
			duckdb_vector_assign_string_element_len(output, r, json.data(), json.size());
		}
	}
}

// The refusal of the calling connection's last statement with a ticked call, taken: NULL when
// there is none or it was taken already.
void run_refusal(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	DatabaseState &state = state_of(duckdb_scalar_function_get_extra_info(info));
	const auto *bind = static_cast<const CallBind *>(duckdb_scalar_function_get_bind_data(info));
	const idx_t rows = duckdb_data_chunk_get_size(input);
	std::optional<std::string> refusal;
	if (bind) {
		std::lock_guard<std::mutex> lock(state.mutex());
		refusal = state.take_graph_refusal(bind->connection);
	}
	for (idx_t r = 0; r < rows; ++r) {
		if (refusal) {
			duckdb_vector_assign_string_element_len(output, r, refusal->data(), refusal->size());
		} else {
			duckdb_vector_ensure_validity_writable(output);
			duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), r);
		}
	}
}

} // namespace

bool register_graph_functions(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                              const DatabaseStatePtr &state) {
	auto bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	auto varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	auto dbl = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
	auto tinyint = duckdb_create_logical_type(DUCKDB_TYPE_TINYINT);
	auto boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
	auto varchars = duckdb_create_list_type(varchar);
	duckdb_logical_type edge_fields[] = {bigint, bigint, dbl};
	const char *edge_names[] = {"a", "b", "w"};
	auto edge = duckdb_create_struct_type(edge_fields, edge_names, 3);
	auto edges = duckdb_create_list_type(edge);
	duckdb_logical_type set_fields[] = {tinyint, bigint};
	const char *set_names[] = {"kind", "a"};
	auto member = duckdb_create_struct_type(set_fields, set_names, 2);
	auto members = duckdb_create_list_type(member);
	duckdb_logical_type row_fields[] = {bigint, bigint, bigint, bigint, dbl, boolean};
	const char *row_names[] = {"n1", "n2", "n3", "i", "x", "t"};
	auto row = duckdb_create_struct_type(row_fields, row_names, 6);
	auto rows = duckdb_create_list_type(row);

	std::vector<duckdb_scalar_function> forms;
	auto any = duckdb_create_logical_type(DUCKDB_TYPE_ANY);
	for (int form : {0, 1, 2, 3}) {
		const bool ticked = form > 0, keyed = form >= 2;
		auto fn = duckdb_create_scalar_function();
		duckdb_scalar_function_set_name(fn, "vesk_graph");
		for (auto p : {varchar, varchars, keyed ? any : bigint, keyed ? any : edges, keyed ? any : members}) {
			duckdb_scalar_function_add_parameter(fn, p);
		}
		if (ticked) {
			duckdb_scalar_function_add_parameter(fn, bigint);
			if (keyed) {
				duckdb_scalar_function_add_parameter(fn, bigint); // the ticket
			}
			if (form == 3) {
				duckdb_scalar_function_add_parameter(fn, any); // the keys in key order
			}
			// Every chunk of ticks is a call of its own: none is folded, shared or repeated.
			duckdb_scalar_function_set_volatile(fn);
			duckdb_scalar_function_set_init(fn, init_ticks);
		}
		duckdb_scalar_function_set_return_type(fn, rows);
		duckdb_scalar_function_set_bind(fn, keyed ? bind_keyed : ticked ? bind_ticked : bind_direct);
		duckdb_scalar_function_set_function(fn, ticked ? run_ticked : run_graph);
		// NULL arguments reach the function: a NULL list is an empty one, a NULL name or count is
		// refused.
		duckdb_scalar_function_set_special_handling(fn);
		duckdb_scalar_function_set_extra_info(fn, new_state_handle(state), delete_state_handle);
		forms.push_back(fn);
	}
	bool ok = register_scalar_set(con, "vesk_graph", std::move(forms));

	auto cached = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(cached, "vesk_graph_cached");
	duckdb_scalar_function_add_parameter(cached, varchar);
	duckdb_scalar_function_add_parameter(cached, varchar);
	duckdb_scalar_function_set_return_type(cached, bigint);
	duckdb_scalar_function_set_volatile(cached);
	duckdb_scalar_function_set_function(cached, run_cached);
	duckdb_scalar_function_set_special_handling(cached);
	duckdb_scalar_function_set_extra_info(cached, new_state_handle(state), delete_state_handle);
	ok = ok && duckdb_register_scalar_function(con, cached) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&cached);
	ok = ok && register_graph_fingerprint(con, state);

	auto diag = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(diag, "vesk_graph_diagnostics");
	duckdb_scalar_function_set_return_type(diag, varchar);
	duckdb_scalar_function_set_volatile(diag);
	duckdb_scalar_function_set_function(diag, run_diagnostics);
	duckdb_scalar_function_set_extra_info(diag, new_state_handle(state), delete_state_handle);
	ok = ok && duckdb_register_scalar_function(con, diag) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&diag);

	auto refusal = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(refusal, "vesk_graph_refusal");
	duckdb_scalar_function_set_return_type(refusal, varchar);
	duckdb_scalar_function_set_volatile(refusal);
	duckdb_scalar_function_set_bind(refusal, bind_direct);
	duckdb_scalar_function_set_function(refusal, run_refusal);
	duckdb_scalar_function_set_extra_info(refusal, new_state_handle(state), delete_state_handle);
	ok = ok && duckdb_register_scalar_function(con, refusal) == DuckDBSuccess;
	duckdb_destroy_scalar_function(&refusal);

	for (auto *t : {&bigint, &varchar, &dbl, &tinyint, &boolean, &varchars, &edge, &edges, &member, &members, &row,
	                &rows, &any}) {
		duckdb_destroy_logical_type(t);
	}
	if (!ok) {
		access->set_error(info, "vesk: could not register vesk_graph");
	}
	return ok;
}

} // namespace vesk
