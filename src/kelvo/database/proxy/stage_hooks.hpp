#pragma once
// The proxy's hooks as a statement finds them: the built-ins bound on ConnectionProxy (the
// incremental-view upkeep of view_upkeep_hooks.hpp and the edge-cache mirroring of
// edge_mirror.hpp), which of them the proxy's instance or class replaces, and the proxy's own
// names the statement path reads (its one-shot markers and view memos), found in one pass.
#include "kelvo/common/core/hot_path.hpp"
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/proxy_object.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace kelvo {

// Where the incremental-view interception, its warnings and the edge-cache mirroring attach to
// the statement path: methods of the proxy (the interception's built-ins do nothing yet).
//
// Replacement points: each is the proxy's method of the name beside it. An instance attribute of
// that name, or a method of that name on a subclass or set on the class, replaces the built-in;
// otherwise the statement path calls the built-in directly. The class is read again only when
// its version tag changed, so a class-level replacement applies from the next statement on.
enum class Hook : uint8_t {
	any_statement_is_intercepted,    // _fivm_any_statement_is_intercepted(parts)
	returning_target,                // _fivm_returning_target(query_str)
	rows_matching_update,            // _fivm_rows_matching_update(stmt, table, args, schema, alias)
	propagate_rows,                  // _fivm_propagate_rows(table, multiplicity, rows, views)
	intercept,                       // _fivm_intercept(query_str, params)
	weighted_intercept,              // _fivm_weighted_intercept(query_str, params)
	base_rule_reseed_intercept,      // _fivm_base_rule_reseed_intercept(query_str, params)
	warn_view_over_populated_tables, // _warn_if_fivm_view_created_over_populated_tables(query_str)
	warn_write_not_intercepted,      // _warn_if_fivm_write_was_not_intercepted(query_str, intercepted)
	mirror_edge_cache,               // _mirror_edge_cache(query_str, params)
};
inline constexpr int kHookCount = 10;

// The one-shot markers a statement takes from the proxy's instance dictionary: the next statement
// issues no queued registrations, and the next catalog clear is a resync of ours.
extern EntryKey kSuppressFlush;
extern EntryKey kInternalClear;

inline uint32_t hook_bit(Hook h) {
	return uint32_t{1} << static_cast<int>(h);
}

// The built-ins, as bound on ConnectionProxy under the names beside the hooks above.
namespace builtin {

bool any_statement_is_intercepted(nb::handle self, nb::handle parts);
nb::object returning_target(nb::handle self, nb::handle query);
nb::object rows_matching_update(nb::handle self, nb::handle stmt, nb::handle table, nb::handle args, nb::handle schema,
                                nb::handle alias);
void propagate_rows(nb::handle self, nb::handle table, nb::handle multiplicity, nb::handle rows, nb::handle views);
bool intercept(nb::handle self, nb::handle query, nb::handle params);
bool weighted_intercept(nb::handle self, nb::handle query, nb::handle params);
void base_rule_reseed_intercept(nb::handle self, nb::handle query, nb::handle params);
void warn_view_over_populated_tables(nb::handle self, nb::handle query);
void warn_write_not_intercepted(nb::handle self, nb::handle query, nb::handle intercepted);
bool mirror_edge_cache(nb::handle self, nb::handle query_str, nb::handle params);

} // namespace builtin

// Keeps the built-in methods as bound on the class `cls`, for telling a replacement from them.
void note_builtin_hooks(nb::handle cls);

// Reads which hooks the proxy's class replaces, again only after the class (or a base) changed.
void refresh_class_hooks(nb::handle self, ConnectionProxy &proxy);

// The names the statement path reads, as found in the proxy's instance dictionary in one pass
// over it: the dictionary seldom holds any of them, and a pass costs less than a look-up each.
struct OwnNames {
	uint32_t hooks = 0;
	bool suppress_flush = false;
	bool internal_clear = false;
	bool view_memo = false;
	bool any() const {
		return hooks != 0 || suppress_flush || internal_clear || view_memo;
	}
};

KELVO_HOT OwnNames own_names(nb::handle self);

// The hooks as they stand at one stage of a statement: read once, then each call goes to the
// replacement, when there is one, or straight to the built-in.
class StageHooks {
public:
	StageHooks(ConnectionProxy &proxy, nb::handle self) : StageHooks(proxy, self, own_names(self)) {
	}
	StageHooks(ConnectionProxy &proxy, nb::handle self, const OwnNames &own) : self_(self), own_(own) {
		refresh_class_hooks(self, proxy);
		replaced_ = own_.hooks | proxy.class_hooks;
	}
	const OwnNames &own() const {
		return own_;
	}
	bool replaced() const {
		return replaced_ != 0;
	}
	bool replaces(Hook h) const {
		return (replaced_ & hook_bit(h)) != 0;
	}

	template <class Builtin, class... Args>
	nb::object call(Hook h, Builtin &&builtin, Args &&...args) const {
		if (replaced_ & hook_bit(h)) {
			return replacing(h)(std::forward<Args>(args)...);
		}
		if constexpr (std::is_void_v<decltype(builtin(self_, std::forward<Args>(args)...))>) {
			builtin(self_, std::forward<Args>(args)...);
			return nb::none();
		} else {
			return nb::cast(builtin(self_, std::forward<Args>(args)...));
		}
	}

private:
	nb::object replacing(Hook h) const;

	nb::handle self_;
	OwnNames own_;
	uint32_t replaced_ = 0;
};

} // namespace kelvo
