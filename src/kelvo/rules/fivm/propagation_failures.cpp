/*
 * Turns a failed propagation into two traces: an entry in a list kept on the model, and a Python
 * RuntimeWarning. The entry is written first, under a guard, and the warning follows whether or
 * not an entry was stored. The set of warnings already given lives on the proxy, apart from the
 * model's list, so clearing that list does not bring a warning back.
 */
#include "kelvo/rules/fivm/propagation_failures.hpp"
#include "kelvo/rules/fivm/upkeep_reads.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/statement_text.hpp"

namespace kelvo::fivm_upkeep {

namespace {

constinit EntryKey kWarned("_fivm_warned");

} // namespace

// A negative result means Python turned the warning into an exception, as a filter set to "error"
// does. That exception is already pending and is passed on to the caller.
void warn(const std::string &text) {
	if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 2) < 0) {
		throw nb::python_error();
	}
}

void record_failure(nb::handle proxy, nb::handle view, nb::handle table, nb::handle exc) {
	nb::object type_name = nb::steal(PyType_GetName(Py_TYPE(exc.ptr())));
	if (!type_name.is_valid()) {
		throw nb::python_error();
	}
	std::string detail = text_of(type_name) + ": " + text_of(exc);
	// The model's list is an extra: an error handed to the empty handler is dropped, and the
	// warning below is still reached.
	guard_ordinary(
	    [&] {
		    nb::handle model = proxy_of(proxy).model;
		    if (model.is_none()) {
			    return;
		    }
		    nb::object failures = nb::getattr(model, "fivm_propagation_failures", nb::none());
		    if (failures.is_none()) {
			    failures = nb::list();
			    nb::setattr(model, "fivm_propagation_failures", failures);
		    }
		    if (nb::len(failures) < 100) {
			    nb::dict entry;
			    entry["view"] = view;
			    entry["table"] = table;
			    entry["error"] = detail;
			    if (PyList_Check(failures.ptr())) {
				    nb::borrow<nb::list>(failures).append(entry);
			    } else {
				    failures.attr("append")(entry); // a record the caller put in its place
			    }
		    }
	    },
	    [](nb::python_error &) {});
	nb::object warned = own_or_none(proxy, kWarned);
	if (warned.is_none()) {
		warned = nb::set();
		nb::setattr(proxy, kWarned.text(), warned);
	}
	// The key holds the exception's type and not its message, so a second ValueError with other
	// words for the same view and table stays silent.
	nb::object key = nb::make_tuple(view, table, type_name);
	nb::set seen = nb::cast<nb::set>(warned);
	if (seen.contains(key)) {
		return;
	}
	// Added before warning, so a warning that is raised as an exception still counts as given.
	seen.add(key);
	warn("vesk: F-IVM view " + repr_of(view) + " was not maintained for a write to " + repr_of(table) +
	     " and is now out of step with it (" + detail +
	     "). Further failures for this view/table are recorded in model.fivm_propagation_failures rather than "
	     "warned again.");
}

// The exception is built but not raised, only to give record_failure a type and a text. Every
// reason therefore has the kind RuntimeError, and two different reasons for one view and table
// warn once.
void record_reason(nb::handle proxy, nb::handle view, nb::handle table, const char *reason) {
	nb::object error = nb::handle(PyExc_RuntimeError)(reason);
	record_failure(proxy, view, table, error);
}

} // namespace kelvo::fivm_upkeep
