#pragma once
// The model's connection as the prescriptive reasoner talks to it: every statement through the
// connection's own execute (the proxy's statement path), frames registered on the raw connection
// beneath it for the one statement that reads them.
#include "kelvo/core/python.hpp"

#include <string>

namespace kelvo {

class SolveConnection {
public:
	explicit SolveConnection(nb::handle con);

	void run(const std::string &sql) const;
	// The first value of the statement's first row.
	nb::object scalar(const std::string &sql, nb::handle params) const;
	// The statement's result as a record batch reader, to read while the caller holds the
	// statement lock.
	nb::object batches(const std::string &sql) const;
	// Runs `sql` with `frame` registered under `name`, the statement lock held across, so that no
	// other thread's frame of that name comes between.
	void with_frame(const char *name, nb::handle frame, const std::string &sql) const;

	nb::handle handle() const {
		return con_;
	}

private:
	nb::object con_, execute_;
};

} // namespace kelvo
