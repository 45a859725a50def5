/*
 * Rewrites aware date-times as naive UTC in Python before they reach DuckDB, and pins a
 * connection's TimeZone for values that are converted inside the engine. Parameters and object
 * columns are scanned with one awareness test before anything is built, while zoned pandas columns
 * are recognised by their dtype. Changes go into a new container or a shallow frame copy, so the
 * caller's own stays as it was.
 */
#include "kelvo/database/load/instants.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/interrupts.hpp"
#include "kelvo/database/load/sql_text.hpp"

namespace kelvo {

namespace {

nb::handle datetime_type() {
	// The released reference is never given back, so no static destructor touches Python at
	// process exit.
	static PyObject *type = nb::object(nb::module_::import_("datetime").attr("datetime")).release().ptr();
	return type;
}

nb::handle utc() {
	static PyObject *zone = nb::object(nb::module_::import_("datetime").attr("timezone").attr("utc")).release().ptr();
	return zone;
}

bool is_aware(nb::handle value) {
	int is = PyObject_IsInstance(value.ptr(), datetime_type().ptr());
	if (is < 0) {
		throw nb::python_error();
	}
	// A tzinfo may still answer None for the offset; Python counts such a value as naive, and
	// astimezone would read it as local time.
	return is == 1 && !value.attr("tzinfo").is_none() && !value.attr("utcoffset")().is_none();
}

} // namespace

nb::object naive_utc(nb::handle value) {
	if (!is_aware(value)) {
		return nb::borrow(value);
	}
	// 12:00+02:00 becomes 10:00 without a zone.
	return value.attr("astimezone")(utc()).attr("replace")("tzinfo"_a = nb::none());
}

nb::object params_in_utc(nb::handle params) {
	if (params.is_none()) {
		return nb::borrow(params);
	}
	if (PyDict_Check(params.ptr())) {
		bool any = false;
		for (auto [k, v] : nb::borrow<nb::dict>(params)) {
			any = any || is_aware(v);
		}
		if (!any) {
			return nb::borrow(params);
		}
		nb::dict out;
		for (auto [k, v] : nb::borrow<nb::dict>(params)) {
			out[k] = naive_utc(v);
		}
		return out;
	}
	if (PyList_Check(params.ptr()) || PyTuple_Check(params.ptr())) {
		bool any = false;
		for (nb::handle v : params) {
			any = any || is_aware(v);
		}
		if (!any) {
			return nb::borrow(params);
		}
		nb::list out;
		for (nb::handle v : params) {
			out.append(naive_utc(v));
		}
		// A tuple subclass comes back as a plain tuple.
		return PyTuple_Check(params.ptr()) ? nb::object(nb::tuple(out)) : nb::object(out);
	}
	return nb::borrow(params);
}

nb::object frame_in_utc(nb::handle frame) {
	nb::object columns = frame.attr("columns");
	nb::object converted;
	for (nb::handle name : columns) {
		nb::object column = frame.attr("__getitem__")(name);
		nb::object dtype = column.attr("dtype");
		nb::object made;
		if (nb::hasattr(dtype, "tz") && !dtype.attr("tz").is_none()) {
			// Converting comes first: dropping the zone alone would keep the local wall clock.
			made = column.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(nb::none());
		} else if (text_is(dtype.attr("kind"), "O")) {
			// Object columns: only where some cell is an aware datetime, cell by cell.
			bool any = false;
			for (nb::handle cell : column) {
				if ((any = is_aware(cell))) {
					break;
				}
			}
			if (any) {
				made = column.attr("map")(nb::cpp_function([](nb::handle v) { return naive_utc(v); }));
			}
		}
		if (!made.is_valid()) {
			continue;
		}
		if (!converted.is_valid()) {
			// Copied at the first changed column only; later ones reuse the copy.
			converted = frame.attr("copy")("deep"_a = false);
		}
		converted.attr("__setitem__")(name, made);
	}
	return converted.is_valid() ? converted : nb::borrow(frame);
}

UtcSession::UtcSession(nb::handle con) : con_(nb::borrow(con)) {
	nb::object row = interruptible(
	    con_, [&] { return con_.attr("execute")("SELECT current_setting('TimeZone')").attr("fetchone")(); });
	std::string zone = row.is_none() ? std::string() : text_of(row[0]);
	if (zone != "UTC") {
		interruptible(con_, [&] { con_.attr("execute")("SET TimeZone = 'UTC'"); });
		// Recorded only once the SET has succeeded. A nested session finds UTC already, records
		// nothing and leaves the restoring to the outer one.
		saved_ = zone;
	}
}

UtcSession::~UtcSession() {
	if (!saved_) {
		return;
	}
	// The load's own error (or result) is what the caller sees; the setting is put back all the same,
	// and nothing may leave a destructor.
	try {
		interruptible(
		    con_, [&] { con_.attr("execute")(nb::str(("SET TimeZone = " + sql_string_literal(*saved_)).c_str())); });
	} catch (nb::python_error &e) {
		deliver_again(e);
	} catch (...) {
	}
}

} // namespace kelvo
