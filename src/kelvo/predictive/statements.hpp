#pragma once
// The predictive reasoner's statements on a model's connection (the caller's proxy or a stand-in),
// each through one call of the connection's own.
#include "kelvo/core/python.hpp"

#include <string>

namespace kelvo::predictive {

// `con.execute(sql[, params])`; `params` may be null (no parameters).
nb::object run_statement(nb::handle con, const std::string &sql, nb::handle params = nb::handle());

// The statement's rows as an Arrow table, under the connection's statement lock.
nb::object arrow_rows(nb::handle con, const std::string &sql);

} // namespace kelvo::predictive
