/*
 * Runs SQL on a DuckDB connection and reads the result while the connection's statement lock is
 * held. The fetch functions open a StatementHold, which gets the lock through the registered
 * finder, then execute and read inside interruptible; run_statement and statement_rows leave the
 * locking to their caller. frame_of_result turns a result into a pandas frame, and with_frame
 * keeps a frame registered around other statements. Until set_statement_lock_finder has been
 * called, holds find no lock and do nothing.
 */
#include "kelvo/common/core/statement_lock.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"

namespace kelvo {

namespace {

StatementLockFinder finder = nullptr;
StatementRefusal refusal = nullptr;

nb::object executed(nb::handle con, nb::handle sql, nb::handle params) {
	return interruptible(con, [&] {
		nb::object execute = con.attr("execute");
		return params.is_valid() ? execute(sql, params) : execute(sql);
	});
}

nb::object fetched(nb::handle con, nb::handle sql, nb::handle params, const char *read) {
	// Lives until the read has returned, so execute and read stay one unit.
	StatementHold hold(con);
	nb::object result = executed(con, sql, params);
	return interruptible(con, [&] { return result.attr(read)(); });
}

// Positions of the columns of TIMESTAMP WITH TIME ZONE in `result`'s description.
std::vector<size_t> zoned_columns(nb::handle result) {
	std::vector<size_t> out;
	nb::object description = result.attr("description");
	if (description.is_none()) {
		return out;
	}
	size_t i = 0;
	for (nb::handle column : description) {
		nb::object type = column[1];
		if (nb::cast<std::string>(nb::str(type)) == "TIMESTAMP WITH TIME ZONE") {
			out.push_back(i);
		}
		++i;
	}
	return out;
}

} // namespace

nb::object frame_of_result(nb::handle con, nb::handle result) {
	std::vector<size_t> zoned = zoned_columns(result);
	if (zoned.empty()) {
		return result.attr("df")();
	}
	// Each such column goes to DuckDB as the plain timestamps of its UTC instants, and comes back
	// placed in the zone its Arrow type names (the session's), as DuckDB's own conversion gives it.
	nb::object pa = nb::module_::import_("pyarrow");
	nb::object table = result.attr("to_arrow_table")();
	std::vector<nb::object> zones;
	for (size_t i : zoned) {
		nb::object type = table.attr("schema").attr("field")(i).attr("type");
		// Remembered before the cast drops it; zones[k] belongs to column zoned[k].
		zones.push_back(type.attr("tz"));
		// The unit is kept and only the zone goes: timestamp[us, tz=Europe/Paris] is cast to
		// timestamp[us].
		nb::object plain = pa.attr("timestamp")(type.attr("unit"));
		table = table.attr("set_column")(i, table.attr("column_names")[i], table.attr("column")(i).attr("cast")(plain));
	}
	nb::object frame = con.attr("from_arrow")(table).attr("df")();
	for (size_t k = 0; k < zoned.size(); ++k) {
		// Columns are read and replaced by position, because names in a result may repeat.
		// isetitem puts in a whole new column, so its type can change to a zoned one.
		nb::object instants =
		    frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(zoned[k]))]
		        .attr("dt")
		        .attr("tz_localize")("UTC");
		frame.attr("isetitem")(zoned[k],
		                       zones[k].is_none() ? instants : instants.attr("dt").attr("tz_convert")(zones[k]));
	}
	return frame;
}

void set_statement_lock_finder(StatementLockFinder f, StatementRefusal r) {
	finder = f;
	refusal = r;
}

StatementHold::StatementHold(nb::handle con) : lock_(statement_lock_of(con)) {
	if (!lock_) {
		return;
	}
	lock_->acquire();
	// Depth 1 means this hold took the lock first; a nested hold on the same thread does not ask
	// again.
	if (refusal && lock_->depth() == 1) {
		// A constructor that throws skips the destructor, so the lock has to be given back here or
		// it would stay held.
		try {
			refusal(con);
		} catch (...) {
			lock_->release();
			throw;
		}
	}
}

std::shared_ptr<ReentrantLock> statement_lock_of(nb::handle con) {
	return finder && con.is_valid() && !con.is_none() ? finder(con) : nullptr;
}

nb::object statement_rows(nb::handle con, nb::handle sql, nb::handle params) {
	nb::object result = executed(con, sql, params);
	return interruptible(con, [&] { return result.attr("fetchall")(); });
}

nb::object fetch_all(nb::handle con, nb::handle sql, nb::handle params) {
	return fetched(con, sql, params, "fetchall");
}

nb::object fetch_one(nb::handle con, nb::handle sql, nb::handle params) {
	return fetched(con, sql, params, "fetchone");
}

nb::object fetch_df(nb::handle con, nb::handle sql, nb::handle params) {
	// The hold covers the conversion too, which may go back to con for from_arrow after reading
	// the result.
	StatementHold hold(con);
	return frame_of_result(con, executed(con, sql, params));
}

nb::object run_statement(nb::handle con, const std::string &sql, nb::handle params) {
	return executed(con, py_text(sql), params);
}

nb::object fetch_all(nb::handle con, const std::string &sql, nb::handle params) {
	return fetched(con, py_text(sql), params, "fetchall");
}

nb::object fetch_one(nb::handle con, const std::string &sql, nb::handle params) {
	return fetched(con, py_text(sql), params, "fetchone");
}

nb::object fetch_df(nb::handle con, const std::string &sql, nb::handle params) {
	return fetch_df(con, py_text(sql), params);
}

nb::object fetch_arrow(nb::handle con, const std::string &sql) {
	return fetched(con, py_text(sql), nb::handle(), "to_arrow_table");
}

nb::object fetch_arrow_parallel(nb::handle con, const std::string &sql) {
	StatementHold hold(con);
	return interruptible(con, [&] { return con.attr("sql")(py_text(sql)).attr("to_arrow_table")(); });
}

void with_frame(nb::handle con, const std::string &name, nb::handle frame, const std::function<void()> &work) {
	StatementHold hold(con);
	nb::object session = attr_or(con, "_con", con);
	// Looked up before the frame is registered, so that a failing lookup leaves nothing behind.
	nb::object text = py_text(name), unregister = session.attr("unregister");
	// The name is unregistered on both ways out. The try includes register itself, so a
	// registration that raises is also followed by unregister before the exception goes on.
	try {
		interruptible(session, [&] { session.attr("register")(text, frame); });
		work();
	} catch (...) {
		interruptible(session, [&] { unregister(text); });
		throw;
	}
	interruptible(session, [&] { unregister(text); });
}

void run_with_frame(nb::handle con, const std::string &name, nb::handle frame, const std::string &sql) {
	// run_statement takes no lock of its own; the hold in with_frame covers it.
	with_frame(con, name, frame, [&] { run_statement(con, sql); });
}

} // namespace kelvo
