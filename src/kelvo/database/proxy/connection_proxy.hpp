#pragma once
// The proxy's face to the other areas: the proxy object and what they ask of it (proxy_object.hpp),
// and whether a library read may skip the statement path.
//
// The proxy's files, bottom up: proxy_object (what a proxy holds and keeps), stage_hooks (its hooks
// as a statement finds them), transactions (the caller's transaction), statement_path (`execute`),
// passthrough (the wrapped connection's own methods), and connection_proxy.cpp, the binder.
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/proxy_object.hpp"

namespace kelvo {

// The connection under `con` its statements run on (its session's) when `con` is a proxy whose statement path would do
// nothing but run a library read (no hook replaced, no marker set, no registration queued, no rules to settle), so the
// read may run on it directly; an invalid object otherwise.
nb::object direct_read_connection(nb::handle con);

} // namespace kelvo
