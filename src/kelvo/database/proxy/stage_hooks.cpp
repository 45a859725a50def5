/*
 * Connects the statement path's hooks to their built-in implementations and tells when a proxy
 * overrides one. The class's own methods are recorded first; later reads of the class compare
 * against them by identity and cache the result on the proxy as a bit mask. A separate pass over
 * the instance dictionary finds per-object overrides, markers and memos. A call whose bit is set
 * in either mask then resolves its replacement by name, while the others go straight to the
 * built-in forwarders.
 */
#include "kelvo/database/proxy/stage_hooks.hpp"

#include "kelvo/database/proxy/edge_mirror.hpp"
#include "kelvo/database/proxy/proxy_object.hpp"
#include "kelvo/database/proxy/view_upkeep_hooks.hpp"

#include <array>

namespace kelvo {

constinit EntryKey kSuppressFlush("_suppress_registration_flush");
constinit EntryKey kInternalClear("_vesk_internal_catalog_clear");

namespace {

// The order must be that of the Hook enum: an entry's index is both the hook's number and its bit
// in the masks.
constinit EntryKey kHookNames[kHookCount] = {
    EntryKey("_fivm_any_statement_is_intercepted"),
    EntryKey("_fivm_returning_target"),
    EntryKey("_fivm_rows_matching_update"),
    EntryKey("_fivm_propagate_rows"),
    EntryKey("_fivm_intercept"),
    EntryKey("_fivm_weighted_intercept"),
    EntryKey("_fivm_base_rule_reseed_intercept"),
    EntryKey("_warn_if_fivm_view_created_over_populated_tables"),
    EntryKey("_warn_if_fivm_write_was_not_intercepted"),
    EntryKey("_mirror_edge_cache"),
};
// The built-in methods as bound on ConnectionProxy, kept for the life of the process.
PyObject *builtin_hooks[kHookCount] = {};

} // namespace

namespace builtin {

bool any_statement_is_intercepted(nb::handle self, nb::handle parts) {
	return view_upkeep().any_statement_is_intercepted(self, parts);
}
nb::object returning_target(nb::handle self, nb::handle query) {
	return view_upkeep().returning_target(self, query);
}
nb::object rows_matching_update(nb::handle self, nb::handle stmt, nb::handle table, nb::handle args, nb::handle schema,
                                nb::handle alias) {
	return view_upkeep().rows_matching_update(self, stmt, table, args, schema, alias);
}
void propagate_rows(nb::handle self, nb::handle table, nb::handle multiplicity, nb::handle rows, nb::handle views) {
	view_upkeep().propagate_rows(self, table, multiplicity, rows, views);
}
bool intercept(nb::handle self, nb::handle query, nb::handle params) {
	return view_upkeep().intercept(self, query, params);
}
bool weighted_intercept(nb::handle self, nb::handle query, nb::handle params) {
	return view_upkeep().weighted_intercept(self, query, params);
}
void base_rule_reseed_intercept(nb::handle self, nb::handle query, nb::handle params) {
	view_upkeep().base_rule_reseed_intercept(self, query, params);
}
void warn_view_over_populated_tables(nb::handle self, nb::handle query) {
	view_upkeep().warn_view_over_populated_tables(self, query);
}
void warn_write_not_intercepted(nb::handle self, nb::handle query, nb::handle intercepted) {
	view_upkeep().warn_write_not_intercepted(self, query, intercepted);
}
// Unlike its neighbours, this one goes to the edge mirror and not to the view upkeep.
bool mirror_edge_cache(nb::handle self, nb::handle query_str, nb::handle params) {
	return mirror_edge_writes(self, query_str, params);
}

} // namespace builtin

// Must run before refresh_class_hooks: against null entries, each method found on the class would
// count as a replacement. The references are kept because the later comparison is by address.
void note_builtin_hooks(nb::handle cls) {
	for (int h = 0; h < kHookCount; ++h) {
		builtin_hooks[h] = nb::object(cls.attr(kHookNames[h].text())).release().ptr();
	}
}

void refresh_class_hooks(nb::handle self, ConnectionProxy &proxy) {
	PyTypeObject *type = Py_TYPE(self.ptr());
	if (proxy.class_version != 0 && type->tp_version_tag == proxy.class_version) {
		return;
	}
	uint32_t replaced = 0;
	for (int h = 0; h < kHookCount; ++h) {
		// Read on the type, so inherited methods are found too: a subclass that overrides nothing
		// yields the very objects noted.
		nb::object found = nb::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), kHookNames[h].get()));
		if (!found.is_valid()) {
			// A name deleted from the class leaves a null pointer, which differs from the noted
			// method and so counts as replaced.
			PyErr_Clear();
		}
		if (found.ptr() != builtin_hooks[h]) {
			// Replacing intercept, hook 4, sets 1 << 4 = 16.
			replaced |= uint32_t{1} << h;
		}
	}
	proxy.class_hooks = replaced;
	// The look-ups above give the type a version tag when it can have one; without one (0), the
	// class is read again at the next statement.
	proxy.class_version = type->tp_version_tag;
}

namespace {

// The names own_names looks for, side by side: the hooks by their number, then the markers and the
// memos, each found again by its place.
constexpr int kSuppressPlace = kHookCount, kClearPlace = kHookCount + 1, kMemoPlace = kHookCount + 2;
// Ten hooks, two markers and two memos make 14 places, which fit the 32-bit mask.
constexpr int kOwnNameCount = kHookCount + 4;

const std::array<PyObject *, kOwnNameCount> &own_name_keys() {
	static const std::array<PyObject *, kOwnNameCount> keys = [] {
		std::array<PyObject *, kOwnNameCount> out{};
		for (int h = 0; h < kHookCount; ++h) {
			out[h] = kHookNames[h].get();
		}
		out[kSuppressPlace] = kSuppressFlush.get();
		out[kClearPlace] = kInternalClear.get();
		out[kMemoPlace] = kViewMemos[0].get();
		out[kMemoPlace + 1] = kViewMemos[1].get();
		return out;
	}();
	return keys;
}

} // namespace

KELVO_HOT OwnNames own_names(nb::handle self) {
	OwnNames found;
	PyObject *dict = own_dict(self);
	if (!dict || PyDict_GET_SIZE(dict) == 0) {
		return found;
	}
	const std::array<PyObject *, kOwnNameCount> &keys = own_name_keys();
	uint32_t places = 0;
	Py_ssize_t pos = 0;
	PyObject *key = nullptr;
	PyObject *value = nullptr;
	while (PyDict_Next(dict, &pos, &key, &value)) {
		// PyUnicode_Compare raises on anything but text, and an instance dictionary can hold other
		// keys.
		if (!PyUnicode_Check(key)) {
			continue;
		}
		// Attribute names are interned, and an interned text equals another only by identity.
		const bool interned = PyUnicode_CHECK_INTERNED(key);
		for (int k = 0; k < kOwnNameCount; ++k) {
			if (key == keys[k] || (!interned && PyUnicode_Compare(key, keys[k]) == 0)) {
				places |= uint32_t{1} << k;
			}
		}
	}
	// With intercept and the flush marker present, places is 16 + 1024 = 1040: the mask 1023 keeps
	// 16 for the hooks, and bit 10 gives the marker.
	found.hooks = places & ((uint32_t{1} << kHookCount) - 1);
	found.suppress_flush = (places >> kSuppressPlace) & 1;
	found.internal_clear = (places >> kClearPlace) & 1;
	// Either memo's bit is enough.
	found.view_memo = (places >> kMemoPlace) & 3;
	return found;
}

// The dictionary is looked up again because the entry may have gone since the pass; the ordinary
// attribute look-up then decides. An instance entry is called as stored, without the proxy as
// first argument, whereas a function on the class comes back bound to it.
nb::object StageHooks::replacing(Hook h) const {
	const EntryKey &name = kHookNames[static_cast<int>(h)];
	if (own_.hooks & hook_bit(h)) {
		if (PyObject *value = own_entry(self_, name)) {
			return nb::borrow(value);
		}
	}
	return nb::getattr(self_, name.text());
}

} // namespace kelvo
