// The wrapped connection's own methods, reached through the proxy: each runs on the calling
// thread's session, and those that can write, or that begin or end a transaction, under the
// statement lock with the statement path's bookkeeping around them.
#include "kelvo/database/proxy/passthrough.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/database/proxy/model_flags.hpp"
#include "kelvo/database/proxy/neighbours.hpp"
#include "kelvo/database/proxy/proxy_object.hpp"
#include "kelvo/database/proxy/statement_path.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"

#include <new>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

namespace {

ConnectionProxy &proxy_of(nb::handle self) {
	return proxy_ref(self);
}

bool among(const std::string &name, const auto &names) {
	for (const char *n : names) {
		if (name == n) {
			return true;
		}
	}
	return false;
}

} // namespace

// The coarse share of the statement path for a write that did not go through `execute`.
void after_external_write(nb::handle self, nb::handle stmt, nb::handle args) {
	ConnectionProxy &proxy = proxy_of(self);
	swallow([&] { mark_written(proxy); });
	swallow([&] {
		// A batch carries one parameter set per statement; the text interception reads one
		// statement's values, so only a batch of exactly one set gives it any.
		nb::object params = nb::tuple();
		if (nb::len(args) >= 2) {
			nb::object sets = args[1];
			if (is_sequence(sets) && nb::len(sets) == 1 && is_sequence(sets[0])) {
				params = sets[0];
			}
		}
		StageHooks(proxy, self).call(Hook::intercept, builtin::intercept, nb::str(stmt).attr("strip")(), params);
	});
}

namespace {

// Runs the raw call; a BEGIN first sends what must not wait inside the caller's transaction, and
// a failure is told to the transaction tracking before it propagates.
nb::object run_transaction_aware(nb::handle self, const std::vector<sql_scan::TransactionControl> &controls,
                                 nb::handle attr, const nb::args &args, const nb::kwargs &kwargs) {
	if (!controls.empty() && controls.front() == sql_scan::TransactionControl::begin) {
		flush_before_begin(self);
	}
	try {
		return interruptible(self, [&] { return attr(*args, **kwargs); });
	} catch (nb::python_error &e) {
		if (is_ordinary(e)) {
			swallow([&] { note_failed_statement(self, controls, e); });
		}
		throw;
	}
}

} // namespace

nb::object wrapped_locked(nb::handle self, const std::string &name, nb::handle attr, nb::args args, nb::kwargs kwargs) {
	ConnectionProxy &proxy = proxy_of(self);
	std::optional<SessionInUse> in_use;
	enter_statement(proxy, in_use);
	nb::object stmt = nb::str("");
	if (nb::len(args) >= 1 && nb::isinstance<nb::str>(args[0])) {
		stmt = nb::str(args[0]);
	}
	StatementChars statement(stmt);
	sql_scan::TextView chars = statement.view();
	sql_scan::TextFacts facts = sql_scan::text_facts(chars);
	sql_scan::StatementEffects effects = sql_scan::statement_effects(chars, facts);
	std::optional<sql_scan::Text> uncommented;
	if (facts.comment) {
		uncommented = sql_scan::without_comments(chars);
	}
	bool is_write = !chars.empty() && (effects.writes || (uncommented && sql_scan::is_write_statement(*uncommented)));
	if (is_write && (name == "executemany" || name == "execute_many") && nb::len(args) >= 2) {
		if (has_views(self, returning_target(StageHooks(proxy, self), stmt))) {
			// Each parameter set takes the full statement path, so DuckDB reports its rows.
			nb::object res = nb::none();
			for (nb::handle params : args[1]) {
				res = execute(self, stmt, nb::make_tuple(params), nb::handle());
			}
			return res;
		}
	}
	std::vector<sql_scan::TransactionControl> controls = sql_scan::transaction_controls(chars, facts);
	nb::object result = run_transaction_aware(self, controls, attr, args, kwargs);
	if (!controls.empty()) {
		note_transaction_controls(self, controls);
	}
	if (!chars.empty()) {
		swallow([&] { track_column_schema(self, effects.columns); });
		swallow([&] { forget_views_if_registered(self, own_names(self), chars, facts); });
	}
	if (is_write) {
		after_external_write(self, stmt, args);
	}
	return result;
}

namespace {

nb::object wrapper(nb::handle self, nb::object body) {
	return nb::cpp_function(
	    [self = nb::borrow(self), body = std::move(body)](nb::args args, nb::kwargs kwargs) {
		    // The whole sequence, raw call and bookkeeping, under the statement lock.
		    LockHold hold(proxy_of(self).lock());
		    return body(*args, **kwargs);
	    },
	    nb::name("wrapped"));
}

} // namespace

nb::object wrap_write_capable(nb::handle self, const std::string &name, nb::object attr) {
	nb::object body = nb::cpp_function([self = nb::borrow(self), name, attr](nb::args args, nb::kwargs kwargs) {
		return wrapped_locked(self, name, attr, args, kwargs);
	});
	return wrapper(self, body);
}

namespace {

// The connection's own begin, commit and rollback, under the statement lock so they never land
// inside another thread's statement sequence, and told to the transaction tracking like the
// statements of the same name. A rollback can undo DDL the caches already recorded, like a
// statement failing in `execute`.
nb::object wrap_transaction_method(nb::handle self, sql_scan::TransactionControl control, nb::object attr) {
	nb::object body =
	    nb::cpp_function([self = nb::borrow(self), control, attr](nb::args args, nb::kwargs kwargs) -> nb::object {
		    std::optional<SessionInUse> in_use;
		    enter_statement(proxy_of(self), in_use);
		    std::vector<sql_scan::TransactionControl> controls{control};
		    nb::object result = run_transaction_aware(self, controls, attr, args, kwargs);
		    if (control == sql_scan::TransactionControl::rollback) {
			    swallow([&] {
				    invalidate_column_cache(self);
				    invalidate_view_memo(self);
			    });
		    }
		    note_transaction_controls(self, controls);
		    return result;
	    });
	return wrapper(self, body);
}

} // namespace

nb::object wrap_rollback(nb::handle self, nb::object attr) {
	return wrap_transaction_method(self, sql_scan::TransactionControl::rollback, std::move(attr));
}

namespace {

// A proxy over a new cursor of the connection, for the same model: its statements take the same
// statement lock and upkeep, in a session of their own.
nb::object cursor_proxy(nb::handle self) {
	ConnectionProxy &p = proxy_of(self);
	std::shared_ptr<Session> session = open_session(p.state);
	nb::object made = nb::inst_alloc(nb::type<ConnectionProxy>());
	ConnectionProxy *q = nb::inst_ptr<ConnectionProxy>(made);
	new (q) ConnectionProxy{session->con, p.model, p.state, session, {}, p.library_model};
	nb::inst_mark_ready(made);
	p.state->proxies.push_back(q);
	return made;
}

// A data frame registered through the proxy is every session's: each takes it before its next
// statement, so a query of one thread reads what another registered.
nb::object shared_registration(nb::handle self, bool registering, nb::object attr) {
	return nb::cpp_function(
	    [self = nb::borrow(self), registering, attr](nb::args args, nb::kwargs kwargs) -> nb::object {
		    ConnectionProxy &proxy = proxy_of(self);
		    LockHold hold(proxy.lock());
		    std::shared_ptr<Session> session = session_of(proxy);
		    nb::object result = attr(*args, **kwargs);
		    nb::object name = nb::len(args) >= 1 ? nb::object(args[0]) : nb::object(kwargs["view_name"]);
		    nb::object frame = registering
			                       ? (nb::len(args) >= 2 ? nb::object(args[1]) : nb::object(kwargs["python_object"]))
			                       : nb::object(nb::none());
		    share_registration(*proxy.state, *session, nb::cast<std::string>(nb::str(name)), frame);
		    return result;
	    },
	    nb::name(registering ? "register" : "unregister"));
}

} // namespace

nb::object forward(nb::handle self, const std::string &name) {
	if (name.rfind("__", 0) == 0) {
		raise_error(PyExc_AttributeError, name);
	}
	ConnectionProxy &proxy = proxy_of(self);
	if (among(name, kSqlPassthroughs)) {
		flush_proxy_registrations(self);
	}
	bool sessions = proxy.state->thread_sessions.is_valid() && !proxy.wraps_proxy;
	if (name == "interrupt" && sessions) {
		return nb::cpp_function([state = proxy.state] { interrupt_every_session(*state); }, nb::name("interrupt"));
	}
	if (name == "cursor") {
		if (sessions) {
			return nb::cpp_function([self = nb::borrow(self)] { return cursor_proxy(self); }, nb::name("cursor"));
		}
		// A cursor's statements never pass through here: the column cache stops vouching for what
		// it lists.
		swallow([&] { note_untracked_ddl_path(self); });
	}
	// Closing the model's connection closes the connection the proxy was made over, whichever
	// thread asks; everything else is the calling thread's session's.
	nb::object attr = nb::getattr(name == "close" ? proxy.con : statement_connection(proxy), name.c_str());
	bool callable = PyCallable_Check(attr.ptr());
	if (sessions && callable && (name == "register" || name == "unregister")) {
		return shared_registration(self, name == "register", attr);
	}
	if (callable && among(name, kWriteCapable)) {
		return wrap_write_capable(self, name, attr);
	}
	if (callable && name == "rollback") {
		return wrap_rollback(self, attr);
	}
	if (callable && name == "begin") {
		return wrap_transaction_method(self, sql_scan::TransactionControl::begin, attr);
	}
	if (callable && name == "commit") {
		return wrap_transaction_method(self, sql_scan::TransactionControl::commit, attr);
	}
	return attr;
}

} // namespace kelvo
