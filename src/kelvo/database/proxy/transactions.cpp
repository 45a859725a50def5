#include "kelvo/database/proxy/transactions.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/common/state/declaration_serial.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/catalog/catalog_batch.hpp"
#include "kelvo/database/proxy/model_flags.hpp"
#include "kelvo/database/proxy/proxy_object.hpp"
#include "kelvo/database/proxy/view_upkeep_hooks.hpp"

#include <algorithm>
#include <optional>

namespace kelvo {

namespace {

using sql_scan::TransactionControl;

RollbackHook rollback_hook = nullptr;

ConnectionProxy &proxy_of(nb::handle h) {
	return proxy_ref(h);
}

// The proxies over the connection, each held for the handling of a transaction's end, which runs
// statements and may drop the last other reference to one of them.
std::vector<nb::object> proxies_of(const ConnectionState &s) {
	std::vector<nb::object> out;
	for (ConnectionProxy *p : s.proxies) {
		nb::handle h = nb::find(p);
		if (h.is_valid()) {
			out.push_back(nb::borrow(h));
		}
	}
	return out;
}

void begun(ConnectionState &state, const std::shared_ptr<Session> &s) {
	s->tx = Transaction{true, false, current_declaration_serial()};
	state.transaction_holder = s;
}

void rolled_back(nb::handle proxy, std::uint64_t begun_at) {
	forget_proxy_caches(proxy);
	nb::object model = proxy_of(proxy).model;
	if (!rollback_hook || !model.is_valid() || model.is_none()) {
		return;
	}
	// The caller's own rollback went through; what could not be brought in line is kept on the model.
	guard_ordinary([&] { rollback_hook(model, begun_at); },
	               [&](nb::python_error &e) {
		               // A model that cannot even take the record has nowhere else to keep it.
		               guard_ordinary(
		                   [&] { record_quiet_failure(model, "undo of a rolled-back transaction", error_text(e)); },
		                   [](nb::python_error &) {});
	               });
}

void ended(ConnectionState &state, Session &s, bool committed) {
	Transaction was = s.tx;
	s.tx = Transaction{};
	if (state.transaction_holder.lock().get() == &s) {
		state.transaction_holder.reset();
	}
	if (!was.open) {
		return;
	}
	// A commit's writes have landed: the views and the held registrations take them whole, Ctrl-C
	// or not.
	std::optional<HeldInterrupts> interrupts;
	if (committed) {
		interrupts.emplace();
	}
	view_upkeep().transaction_ended(s, committed);
	std::vector<PyObject *> models_undone;
	for (nb::object &p : proxies_of(state)) {
		if (committed) {
			flush_proxy_registrations(p);
			continue;
		}
		// Every proxy forgets its caches; a model over several of them (its cursors) is undone once.
		PyObject *model = proxy_of(p).model.ptr();
		bool again = std::find(models_undone.begin(), models_undone.end(), model) != models_undone.end();
		models_undone.push_back(model);
		if (again) {
			forget_proxy_caches(p);
		} else {
			rolled_back(p, was.begun_at);
		}
	}
	if (interrupts) {
		interrupts->release();
	}
}

bool holds(const std::vector<TransactionControl> &controls, TransactionControl c) {
	return std::find(controls.begin(), controls.end(), c) != controls.end();
}

enum class Observed { closed, open, aborted, unknown };

// What DuckDB says of the connection's transaction, without changing it: one explicit transaction
// gives two statements the same id, autocommit a new one each, and an aborted one refuses both.
Observed observe(nb::handle raw) {
	try {
		auto id = [&] {
			return nb::object(raw.attr("execute")("SELECT current_transaction_id()").attr("fetchone")()[0]);
		};
		nb::object first = id();
		return first.equal(id()) ? Observed::open : Observed::closed;
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		return error_text(e).find("aborted") != std::string::npos ? Observed::aborted : Observed::unknown;
	}
}

} // namespace

bool in_transaction(nb::handle con) {
	std::shared_ptr<Session> s = find_session(con);
	return s && s->tx.open;
}

nb::object registration_connection(nb::handle con) {
	if (nb::isinstance<ConnectionProxy>(con) && nb::inst_ready(con) && session_of(proxy_of(con))->tx.open) {
		return proxy_aux_connection(con);
	}
	return nb::borrow(con);
}

TransactionWatch::TransactionWatch(nb::handle con) : session_(find_session(con)) {
	was_aborted_ = session_ && session_->tx.open && session_->tx.aborted;
}

bool TransactionWatch::aborted_since() const {
	return session_ && session_->tx.open && session_->tx.aborted && !was_aborted_;
}

std::string TransactionWatch::aborted_note() {
	return "The caller's transaction was aborted: DuckDB refuses every further statement in it and turns its COMMIT "
	       "into a rollback. ROLLBACK, then retry.";
}

std::string TransactionWatch::rolled_back_text() {
	return "vesk: COMMIT of a transaction that a failed statement had aborted: DuckDB rolled it back instead, and "
	       "none of its writes were kept.";
}

std::string TransactionWatch::aborted_text(const std::string &what) {
	return "vesk: " + what + " failed inside the caller's open transaction. " + aborted_note();
}

void TransactionWatch::check(const std::string &what) const {
	if (aborted_since()) {
		raise_error(PyExc_RuntimeError, aborted_text(what));
	}
}

void set_rollback_hook(RollbackHook hook) {
	rollback_hook = hook;
}

void note_transaction_controls(nb::handle proxy, const std::vector<TransactionControl> &controls) {
	ConnectionState &state = *proxy_of(proxy).state;
	std::shared_ptr<Session> session = session_of(proxy_of(proxy));
	Session &s = *session;
	for (TransactionControl c : controls) {
		switch (c) {
		case TransactionControl::begin:
			begun(state, session);
			break;
		case TransactionControl::commit: {
			// DuckDB answers the COMMIT of an aborted transaction by rolling it back, silently.
			bool lost = s.tx.open && s.tx.aborted;
			ended(state, s, !lost);
			if (lost) {
				raise_error(nb::module_::import_("duckdb").attr("TransactionException"),
				            TransactionWatch::rolled_back_text());
			}
			break;
		}
		case TransactionControl::rollback:
			ended(state, s, false);
			break;
		}
	}
}

void note_failed_statement(nb::handle proxy, const std::vector<TransactionControl> &controls,
                           const nb::python_error &error) {
	ConnectionState &state = *proxy_of(proxy).state;
	std::shared_ptr<Session> session = session_of(proxy_of(proxy));
	Session &s = *session;
	if (!s.tx.open && controls.empty()) {
		return; // in autocommit a failed statement leaves nothing behind
	}
	Observed now = observe(statement_connection(proxy_of(proxy)));
	switch (now) {
	case Observed::open:
	case Observed::aborted:
		if (!s.tx.open) {
			begun(state, session);
		}
		s.tx.aborted = now == Observed::aborted;
		break;
	case Observed::closed:
		if (error_text(error).find("no transaction is active") != std::string::npos) {
			// It ended where no proxy saw it (the raw connection's own commit): as far as anything
			// tells, it committed, the reading that forgets nothing the database may still hold.
			ended(state, s, !s.tx.aborted);
			break;
		}
		// A COMMIT that fails rolls back; a text that committed before a later statement failed did not.
		ended(state, s,
		      !s.tx.aborted && holds(controls, TransactionControl::commit) &&
		          !holds(controls, TransactionControl::rollback) && controls.size() > 1);
		break;
	case Observed::unknown:
		break; // the connection cannot say (closed): nothing is known to have changed
	}
}

bool another_session_in_transaction(ConnectionProxy &proxy) {
	if (proxy.state->transaction_holder.expired()) {
		return false;
	}
	std::shared_ptr<Session> holder = proxy.state->transaction_holder.lock();
	return holder && holder->tx.open && holder != session_of(proxy);
}

namespace {

[[noreturn]] void refuse() {
	raise_error(nb::module_::import_("duckdb").attr("TransactionException"),
	            "vesk: another thread holds an open transaction on this model's connection, and while it is open the "
	            "statements of other threads are refused: the library's own writes inside it would meet theirs. This "
	            "call ran nothing; run it again once that transaction has committed or rolled back.");
}

} // namespace

void refuse_beside_open_transaction(ConnectionProxy &proxy) {
	if (another_session_in_transaction(proxy)) {
		refuse();
	}
}

void refuse_beside_open_transaction(nb::handle con) {
	if (nb::isinstance<ConnectionProxy>(con)) {
		if (nb::inst_ready(con)) {
			refuse_beside_open_transaction(proxy_of(con));
		}
		return;
	}
	std::shared_ptr<ConnectionState> state = find_connection_state(con);
	if (!state || state->transaction_holder.expired()) {
		return;
	}
	std::shared_ptr<Session> holder = state->transaction_holder.lock();
	if (holder && holder->tx.open && holder != find_session(con)) {
		refuse();
	}
}

// Inside the caller's transaction the registrations go through the proxy's own cursor, where the
// engine's refusal aborts nothing, and foreign keys wait for the commit: their judgement is on data
// that may still roll back, and the engine cannot take a registered key back.
void flush_proxy_registrations(nb::handle self) {
	ConnectionProxy &proxy = proxy_of(self);
	nb::handle model = proxy.model;
	// Beside another thread's open transaction they wait, queued, for a statement that may run.
	if (model.is_none() || !proxy_model::has_pending_registrations(model) || another_session_in_transaction(proxy)) {
		return;
	}
	if (!session_of(proxy)->tx.open) {
		guard_ordinary([&] { flush_pending_registrations(model, FlushRoute{self, self, false}); },
		               [](nb::python_error &) {});
		return;
	}
	if (holds_only_foreign_keys(model)) {
		return;
	}
	TransactionWatch watch(self);
	nb::object via = proxy_aux_connection(self);
	guard_ordinary([&] { flush_pending_registrations(model, FlushRoute{via, self, true}); }, [](nb::python_error &) {});
	watch.check("the flush of the model's queued registrations");
}

void flush_before_begin(nb::handle proxy) {
	for (nb::object &p : proxies_of(*proxy_of(proxy).state)) {
		flush_proxy_registrations(p);
	}
}

} // namespace kelvo
