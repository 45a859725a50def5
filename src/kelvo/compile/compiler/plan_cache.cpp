// kelvo_duckdb.compiler.plan_cache: the per-model cache of compiled plans, a least-recently-used
// OrderedDict bounded by the characters it holds.
//
// The class derives from OrderedDict so that whatever takes a map takes the cache. Its methods work
// on the ordered map's own storage (PyODict_SetItem, the base's deletion slot, move_to_end), never
// through the subclass's operators: CPython's OrderedDict.pop and popitem call an overridden
// __getitem__ and __delitem__ for subclasses, which would charge twice.
#include "kelvo/compile/compiler/plan_cache.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/reentrant_lock.hpp"
#include "kelvo/common/core/subclass.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/binders.hpp"

#include <climits>
#include <cstdint>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.compiler.plan_cache";
constexpr std::int64_t kDefaultBudget = 16777216;
constexpr std::int64_t kEntryOverhead = 256;

// The base class's own operations, taken once at bind time.
struct Base {
	nb::object move_to_end, clear;
};
Base &base() {
	static Base *b = new Base();
	return *b;
}

nb::handle odict_type() {
	return reinterpret_cast<PyObject *>(&PyODict_Type);
}

std::int64_t text_len(nb::handle value) {
	PyObject *v = value.ptr();
	if (PyUnicode_Check(v)) {
		return PyUnicode_GET_LENGTH(v);
	}
	if (PyTuple_Check(v) || PyList_Check(v)) {
		std::int64_t n = 0;
		nb::object items = nb::borrow(v);
		for (nb::handle item : items) {
			n += text_len(item);
		}
		return n;
	}
	if (PyDict_Check(v)) {
		std::int64_t n = 0;
		PyObject *k = nullptr;
		PyObject *item = nullptr;
		nb::object hold = nb::borrow(v);
		// A subclass may keep other pairs than its storage shows only through items().
		if (PyDict_CheckExact(v)) {
			Py_ssize_t pos = 0;
			while (PyDict_Next(v, &pos, &k, &item)) {
				n += text_len(k) + text_len(item);
			}
			return n;
		}
		for (nb::handle pair : hold.attr("items")()) {
			n += text_len(pair[0]) + text_len(pair[1]);
		}
		return n;
	}
	return 0;
}

std::int64_t charge(nb::handle key, nb::handle value) {
	return kEntryOverhead + text_len(key) + text_len(value);
}

nb::object budget_from_env() {
	nb::object environ = nb::module_::import_("os").attr("environ");
	nb::object text = environ.attr("get")("VESK_PLAN_CACHE_BYTES");
	if (text.is_none()) {
		return nb::int_(kDefaultBudget);
	}
	// int(text) of the host: signs, surrounding blanks and single underscores between digits.
	PyObject *n = PyUnicode_Check(text.ptr()) ? PyLong_FromUnicodeObject(text.ptr(), 10) : nullptr;
	if (!n) {
		PyErr_Clear();
		return nb::int_(kDefaultBudget);
	}
	return nb::steal(n);
}

// The cache's fields, all in its instance __dict__ so that Python reads them by name.
class Cache {
public:
	explicit Cache(nb::handle self) : self_(self), dict_(instance_dict(self)) {
	}
	ReentrantLock &lock() {
		return nb::cast<ReentrantLock &>(dict_["_lock"]);
	}
	nb::dict charges() {
		return nb::borrow<nb::dict>(dict_["_charges"]);
	}
	std::int64_t charged() {
		return nb::cast<std::int64_t>(dict_["_charged"]);
	}
	void add_charged(std::int64_t delta) {
		dict_["_charged"] = nb::int_(charged() + delta);
	}
	// 0 or less: unbounded. Read afresh each time, so an assignment takes effect at the next store.
	std::int64_t budget() {
		int overflow = 0;
		long long v = PyLong_AsLongLongAndOverflow(nb::object(dict_["budget_bytes"]).ptr(), &overflow);
		if (v == -1 && PyErr_Occurred()) {
			throw nb::python_error();
		}
		return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
	}
	bool holds(nb::handle key) {
		int r = PyDict_Contains(self_.ptr(), key.ptr());
		if (r < 0) {
			throw nb::python_error();
		}
		return r == 1;
	}
	// The stored value, read from the map's own storage; invalid when the key is not held.
	nb::object peek(nb::handle key) {
		PyObject *v = PyDict_GetItemWithError(self_.ptr(), key.ptr());
		if (!v && PyErr_Occurred()) {
			throw nb::python_error();
		}
		return v ? nb::borrow(v) : nb::object();
	}
	nb::object read(nb::handle key) {
		LockHold hold(lock());
		nb::object value = peek(key);
		if (!value.is_valid()) {
			raise_key_error(key);
		}
		if (budget() > 0) {
			base().move_to_end(self_, key);
		}
		return value;
	}
	void store(nb::handle key, nb::handle value) {
		LockHold hold(lock());
		nb::dict recorded = charges();
		if (PyDict_Contains(recorded.ptr(), key.ptr()) == 1) {
			add_charged(-nb::cast<std::int64_t>(recorded[key]));
			PyDict_DelItem(recorded.ptr(), key.ptr());
		}
		std::int64_t c = charge(key, value);
		if (PyODict_SetItem(self_.ptr(), key.ptr(), value.ptr()) != 0) {
			throw nb::python_error();
		}
		base().move_to_end(self_, key);
		recorded[key] = nb::int_(c);
		add_charged(c);
		evict();
	}
	// Removes a held key and its charge; the caller holds the lock.
	nb::object remove(nb::handle key) {
		nb::object value = peek(key);
		if (PyODict_Type.tp_as_mapping->mp_ass_subscript(self_.ptr(), key.ptr(), nullptr) != 0) {
			throw nb::python_error();
		}
		nb::dict recorded = charges();
		if (PyDict_Contains(recorded.ptr(), key.ptr()) == 1) {
			add_charged(-nb::cast<std::int64_t>(recorded[key]));
			PyDict_DelItem(recorded.ptr(), key.ptr());
		}
		return value;
	}
	nb::object popitem(bool last) {
		LockHold hold(lock());
		if (PyDict_Size(self_.ptr()) == 0) {
			raise_error(PyExc_KeyError, "dictionary is empty");
		}
		nb::object ends = last ? nb::object(nb::handle(reinterpret_cast<PyObject *>(&PyReversed_Type))(self_))
		                       : nb::object(nb::iter(self_));
		nb::object key = nb::steal(PyIter_Next(ends.ptr()));
		if (!key.is_valid()) {
			throw nb::python_error();
		}
		nb::object value = remove(key);
		return nb::make_tuple(key, value);
	}
	// Runs inside a store, under its lock: the entry just stored always survives.
	void evict() {
		std::int64_t b = budget();
		if (b <= 0) {
			return;
		}
		while (charged() > b && PyDict_Size(self_.ptr()) > 1) {
			popitem(false);
		}
	}
	void clear() {
		LockHold hold(lock());
		base().clear(self_);
		charges().clear();
		dict_["_charged"] = nb::int_(0);
	}
	// The pairs oldest first, read from storage: copying leaves the order alone.
	void copy_into(nb::dict target) {
		for (nb::handle key : nb::list(nb::iter(self_))) {
			target[key] = peek(key);
		}
	}

private:
	nb::handle self_;
	nb::dict dict_;
};

void cache_init(nb::handle self, nb::object budget_bytes) {
	nb::handle(odict_type()).attr("__init__")(self);
	nb::dict d = instance_dict(self);
	d["budget_bytes"] = budget_bytes.is_none() ? budget_from_env() : budget_bytes;
	d["_lock"] = nb::cast(new ReentrantLock(), nb::rv_policy::take_ownership);
	d["_charged"] = nb::int_(0);
	d["_charges"] = nb::dict();
}

// Pairs of a map (its keys, then each value) or of a sequence of pairs, in the source's order.
void store_all(Cache &cache, nb::handle other) {
	if (PyDict_Check(other.ptr()) || nb::hasattr(other, "keys")) {
		for (nb::handle key : nb::list(other.attr("keys")())) {
			cache.store(key, other[key]);
		}
		return;
	}
	for (nb::handle pair : nb::iter(other)) {
		nb::object item = nb::borrow(pair);
		if (nb::len(item) != 2) {
			raise_error(PyExc_ValueError, "dictionary update sequence element has length " +
			                                  std::to_string(nb::len(item)) + "; 2 is required");
		}
		cache.store(item[0], item[1]);
	}
}

template <class F, class... Extra>
nb::object method(const char *name, F &&f, const Extra &...extra) {
	return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), extra...);
}

nb::object make_cache_type() {
	nb::dict ns;
	ns["__init__"] = method("__init__", &cache_init, "budget_bytes"_a.none() = nb::none());
	ns["__getitem__"] = method("__getitem__", [](nb::handle self, nb::handle key) { return Cache(self).read(key); });
	ns["get"] = method(
	    "get",
	    [](nb::handle self, nb::handle key, nb::object dflt) -> nb::object {
		    Cache cache(self);
		    LockHold hold(cache.lock());
		    return cache.holds(key) ? cache.read(key) : dflt;
	    },
	    nb::arg("key").none(), "default"_a.none() = nb::none());
	ns["__setitem__"] =
	    method("__setitem__", [](nb::handle self, nb::handle key, nb::handle value) { Cache(self).store(key, value); });
	ns["setdefault"] = method(
	    "setdefault",
	    [](nb::handle self, nb::handle key, nb::object dflt) -> nb::object {
		    Cache cache(self);
		    LockHold hold(cache.lock());
		    if (cache.holds(key)) {
			    return cache.read(key);
		    }
		    cache.store(key, dflt);
		    return dflt;
	    },
	    nb::arg("key").none(), "default"_a.none() = nb::none());
	ns["__delitem__"] = method("__delitem__", [](nb::handle self, nb::handle key) {
		Cache cache(self);
		LockHold hold(cache.lock());
		if (!cache.holds(key)) {
			raise_key_error(key);
		}
		cache.remove(key);
	});
	ns["pop"] = method("pop", [](nb::handle self, nb::handle key, nb::args dflt) -> nb::object {
		if (dflt.size() > 1) {
			raise_error(PyExc_TypeError, "pop expected at most 2 arguments, got " + std::to_string(dflt.size() + 1));
		}
		Cache cache(self);
		LockHold hold(cache.lock());
		if (!cache.holds(key)) {
			if (dflt.size() == 1) {
				return dflt[0];
			}
			raise_key_error(key);
		}
		return cache.remove(key);
	});
	ns["popitem"] =
	    method("popitem", [](nb::handle self, bool last) { return Cache(self).popitem(last); }, "last"_a = true);
	ns["update"] = method("update", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
		if (args.size() > 1) {
			raise_error(PyExc_TypeError, "update expected at most 1 argument, got " + std::to_string(args.size()));
		}
		Cache cache(self);
		if (args.size() == 1) {
			store_all(cache, args[0]);
		}
		store_all(cache, kwargs);
	});
	ns["__ior__"] = method("__ior__", [](nb::handle self, nb::handle other) -> nb::object {
		Cache cache(self);
		store_all(cache, other);
		return nb::borrow(self);
	});
	// A merge has no budget of its own to inherit: it is a plain map.
	ns["__or__"] = method("__or__", [](nb::handle self, nb::handle other) -> nb::object {
		if (!PyDict_Check(other.ptr())) {
			return nb::borrow(Py_NotImplemented);
		}
		Cache cache(self);
		nb::dict merged;
		{
			LockHold hold(cache.lock());
			cache.copy_into(merged);
		}
		merged.update(other);
		return merged;
	});
	ns["__ror__"] = method("__ror__", [](nb::handle self, nb::handle other) -> nb::object {
		if (!PyDict_Check(other.ptr())) {
			return nb::borrow(Py_NotImplemented);
		}
		nb::dict merged;
		merged.update(other);
		Cache cache(self);
		LockHold hold(cache.lock());
		cache.copy_into(merged);
		return merged;
	});
	ns["clear"] = method("clear", [](nb::handle self) { Cache(self).clear(); });
	ns["_evict"] = method("_evict", [](nb::handle self) { Cache(self).evict(); });
	// A copy keeps the budget and charges each pair anew, oldest first.
	nb::object copy = method("copy", [](nb::handle self) {
		Cache cache(self);
		nb::object copied = nb::borrow(Py_TYPE(self.ptr()))(instance_dict(self)["budget_bytes"]);
		Cache target(copied);
		LockHold hold(cache.lock());
		for (nb::handle key : nb::list(nb::iter(self))) {
			target.store(key, cache.peek(key));
		}
		return copied;
	});
	ns["copy"] = copy;
	ns["__copy__"] = copy;
	nb::object property = nb::module_::import_("builtins").attr("property");
	ns["charged_bytes"] = property(
	    nb::cpp_function([](nb::handle self) { return instance_dict(self)["_charged"]; }, nb::name("charged_bytes")));
	return make_subclass("BoundedPlanCache", odict_type(), ns, kModule);
}

} // namespace

nb::object new_plan_cache() {
	return nb::module_::import_(kModule).attr("BoundedPlanCache")();
}

void bind_plan_cache(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	base().move_to_end = nb::handle(odict_type()).attr("move_to_end");
	base().clear = nb::handle(odict_type()).attr("clear");
	m.attr("BoundedPlanCache") = make_cache_type();
	m.attr("_DEFAULT_BUDGET_BYTES") = kDefaultBudget;
	m.attr("_ENTRY_OVERHEAD_BYTES") = kEntryOverhead;
	m.def("new_plan_cache", &new_plan_cache);
	m.def("_budget_from_env", &budget_from_env);
	m.def("_charge", &charge, nb::arg("key").none(), nb::arg("value").none());
	m.def("_text_len", &text_len, nb::arg("value").none());
}

} // namespace kelvo
