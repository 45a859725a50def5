#pragma once
// The wrapped connection's own methods as the proxy hands them out (passthrough.cpp).
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo {

// The methods that take SQL: a flush of queued registrations runs before any of them is handed out.
inline constexpr const char *kSqlPassthroughs[] = {"cursor",     "query",  "execute_many", "executemany", "begin",
                                                   "from_query", "commit", "rollback",     "sql"};
// Those of them that can write, wrapped so that a write takes the statement path's bookkeeping.
inline constexpr const char *kWriteCapable[] = {"query", "executemany", "execute_many", "from_query", "sql"};

// `proxy.name` for a name the proxy does not bind itself (its `__getattr__`).
nb::object forward(nb::handle self, const std::string &name);
// A write-capable method `attr` of the connection, wrapped.
nb::object wrap_write_capable(nb::handle self, const std::string &name, nb::object attr);
// One call of a write-capable method under the statement lock, with its bookkeeping.
nb::object wrapped_locked(nb::handle self, const std::string &name, nb::handle attr, nb::args args, nb::kwargs kwargs);
// The connection's `rollback`, wrapped.
nb::object wrap_rollback(nb::handle self, nb::object attr);
// The coarse share of the statement path for a write that did not go through `execute`.
void after_external_write(nb::handle self, nb::handle stmt, nb::handle args);

} // namespace kelvo
