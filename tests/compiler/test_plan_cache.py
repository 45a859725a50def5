"""The byte-bounded plan cache: charges, recency, eviction, the environment's budget, the map
operations it redefines and its lock."""

import threading
from collections import OrderedDict

import pytest

from kelvo_duckdb.compiler import plan_cache as pc
from kelvo_duckdb.compiler.plan_cache import BoundedPlanCache


def invariants(cache):
    assert set(cache._charges) == set(cache.keys())
    assert cache.charged_bytes == sum(cache._charges.values())
    if cache.budget_bytes > 0:
        assert cache.charged_bytes <= cache.budget_bytes or len(cache) == 1


@pytest.mark.parametrize(
    "key, value, expected",
    [
        ("", {}, 256),
        ("ab", {"abc": "xyz", "flag": True}, 268),
        ("k", {"n": 1, "f": 1.5, "b": b"bytes", "none": None, "t": True}, 256 + 1 + 1 + 1 + 1 + 4 + 1),
        ("k", ({"a": ["bc", ("d",)]},), 256 + 1 + 1 + 2 + 1),
        (("for_sql_text", "abc"), {"compiled_sql": "x"}, 256 + 12 + 3 + 12 + 1),
        ("k", {1, "abc"}, 257),
    ],
)
def test_charges(key, value, expected):
    assert pc._charge(key, value) == expected
    cache = BoundedPlanCache(0)
    cache[key] = value
    assert cache.charged_bytes == expected


def test_text_length_counts_subclasses():
    class S(str):
        pass

    class L(list):
        pass

    class D(dict):
        pass

    assert pc._text_len(S("abc")) == 3
    assert pc._text_len(L(["ab", S("c")])) == 3
    assert pc._text_len(D(ab="cd")) == 4


@pytest.mark.parametrize(
    "env, budget",
    [
        (None, 16777216),
        ("", 16777216),
        ("1.5", 16777216),
        ("1e3", 16777216),
        ("0x10", 16777216),
        ("10MB", 16777216),
        ("1__000", 16777216),
        (" 4096 ", 4096),
        (" 12 ", 12),
        ("1_000", 1000),
        ("+7", 7),
        ("0", 0),
        ("-5", -5),
    ],
)
def test_budget_from_the_environment(monkeypatch, env, budget):
    if env is None:
        monkeypatch.delenv("VESK_PLAN_CACHE_BYTES", raising=False)
    else:
        monkeypatch.setenv("VESK_PLAN_CACHE_BYTES", env)
    assert pc._budget_from_env() == budget
    assert BoundedPlanCache().budget_bytes == budget
    assert pc.new_plan_cache().budget_bytes == budget
    # read at construction only
    existing = BoundedPlanCache()
    monkeypatch.setenv("VESK_PLAN_CACHE_BYTES", "77")
    assert existing.budget_bytes == budget and BoundedPlanCache().budget_bytes == 77


def test_is_an_ordered_map_with_its_own_fields():
    cache = BoundedPlanCache(123)
    assert isinstance(cache, dict) and isinstance(cache, OrderedDict)
    assert (cache.budget_bytes, cache._charged, cache._charges, cache.charged_bytes) == (123, 0, {}, 0)
    assert BoundedPlanCache()._lock is not cache._lock
    assert pc._DEFAULT_BUDGET_BYTES == 16777216 and pc._ENTRY_OVERHEAD_BYTES == 256


def test_recency_and_eviction_under_a_budget():
    cache = BoundedPlanCache(3 * 257)
    for k in "abc":
        cache[k] = 0
    assert cache["a"] == 0  # a becomes newest
    assert cache.get("b") == 0  # then b
    cache["d"] = 0  # c is the least recently used
    assert list(cache) == ["a", "b", "d"]
    invariants(cache)
    assert "a" in cache and len(cache) == 3 and list(cache) == ["a", "b", "d"]  # tests leave the order
    cache["a"] = "xx"  # a restore replaces the charge and makes the key newest, evicting b
    assert list(cache) == ["d", "a"] and cache._charges["a"] == 259
    invariants(cache)


def test_an_oversized_entry_stays_alone_until_the_next_store():
    cache = BoundedPlanCache(300)
    cache["a"] = 0
    cache["big"] = "x" * 1000
    assert list(cache) == ["big"] and cache.charged_bytes == 256 + 3 + 1000
    cache["b"] = 0
    assert list(cache) == ["b"]
    invariants(cache)


def test_the_default_budget_holds_exactly_65536_textless_entries():
    cache = BoundedPlanCache(16777216)
    for i in range(65536):
        cache[i] = i
    assert len(cache) == 65536 and cache.charged_bytes == 16777216
    cache[65536] = 0
    assert len(cache) == 65536 and 0 not in cache and 1 in cache


@pytest.mark.parametrize("budget", [0, -1])
def test_unbounded_budgets_count_but_never_evict_and_reads_keep_the_order(budget):
    cache = BoundedPlanCache(budget)
    for k in "abc":
        cache[k] = "v"
    assert cache["a"] == "v" and cache.get("a") == "v"
    assert list(cache) == ["a", "b", "c"]
    cache["a"] = "w"  # a store still moves its key
    assert list(cache) == ["b", "c", "a"] and cache.charged_bytes == 3 * 258
    invariants(cache)


def test_budget_assigned_later_takes_effect_at_the_next_store():
    cache = BoundedPlanCache(0)
    for k in "abcd":
        cache[k] = 0
    cache.budget_bytes = 2 * 257
    assert len(cache) == 4
    cache["e"] = 0
    assert list(cache) == ["d", "e"]


def test_get_setdefault_and_in_place_fills():
    cache = BoundedPlanCache(10_000)
    assert cache.get("nope") is None and cache.get("nope", 5) == 5 and "nope" not in cache
    entry = cache.setdefault("k", {})
    assert entry is cache["k"] and cache.charged_bytes == 257
    entry["compiled_sql"] = "SELECT 1"  # filled in place: still charged as stored
    assert cache.charged_bytes == 257
    other = {}
    assert cache.setdefault("k", other) is entry and cache.charged_bytes == 257
    cache["k"] = entry  # stored again: now charged for what it holds
    assert cache.charged_bytes == 257 + 12 + 8
    assert cache.setdefault("n") is None and "n" in cache
    invariants(cache)


def test_removals():
    cache = BoundedPlanCache(0)
    for k in "abc":
        cache[k] = k
    assert cache.pop("zz", 7) == 7 and cache.pop("zz", None) is None
    with pytest.raises(KeyError) as err:
        cache.pop("zz")
    assert err.value.args == ("zz",)
    with pytest.raises(TypeError):
        cache.pop("a", 1, 2)
    assert "a" in cache
    with pytest.raises(KeyError) as err:
        del cache[("t", "u")]
    assert err.value.args == (("t", "u"),)
    with pytest.raises(KeyError):
        cache["zz"]
    assert cache.pop("b") == "b"
    assert cache.popitem() == ("c", "c")
    cache["d"] = "d"
    assert cache.popitem(last=False) == ("a", "a")
    del cache["d"]
    assert len(cache) == 0 and cache.charged_bytes == 0 and cache._charges == {}
    with pytest.raises(KeyError):
        cache.popitem()
    invariants(cache)


def test_bulk_updates_store_each_pair():
    cache = BoundedPlanCache(2 * 257)
    cache.update({"a": 0, "b": 0, "c": 0})
    assert list(cache) == ["b", "c"]
    cache.update([("d", 0)], e=0)
    assert list(cache) == ["d", "e"]
    cache |= {"f": 0}
    assert list(cache) == ["e", "f"] and isinstance(cache, BoundedPlanCache)
    cache |= [("g", "xy")]
    assert list(cache) == ["g"]
    invariants(cache)


def test_merges_return_plain_maps_and_leave_the_cache():
    cache = BoundedPlanCache(10_000)
    cache["a"] = 1
    cache["b"] = 2
    charged = cache.charged_bytes
    right = cache | {"b": 20, "c": 3}
    assert type(right) is dict and list(right.items()) == [("a", 1), ("b", 20), ("c", 3)]
    left = {"b": 20, "c": 3} | cache
    assert type(left) is dict and left == {"b": 2, "c": 3, "a": 1} and list(left) == ["b", "c", "a"]
    assert list(cache.items()) == [("a", 1), ("b", 2)] and cache.charged_bytes == charged
    for other in (1, [("a", 1)], "ab"):
        with pytest.raises(TypeError):
            cache | other
        with pytest.raises(TypeError):
            other | cache


def test_clear_keeps_the_budget():
    cache = BoundedPlanCache(999)
    cache["a"] = "b"
    cache.clear()
    assert (len(cache), cache.charged_bytes, cache._charges, cache.budget_bytes) == (0, 0, {}, 999)


def test_copy_keeps_the_budget_and_its_own_charges():
    cache = BoundedPlanCache(999)
    cache["a"] = "b"
    copy = cache.copy()
    assert type(copy) is BoundedPlanCache and copy.budget_bytes == 999 and copy == cache
    copy["c"] = "d"
    assert "c" not in cache and copy._lock is not cache._lock
    invariants(copy)
    invariants(cache)


def test_the_lock_is_reentrant_and_shared_by_all_operations():
    cache = BoundedPlanCache(10_000)
    cache["a"] = 1
    got = []
    with cache._lock:
        t = threading.Thread(target=lambda: got.append(cache.get("a")))
        t.start()
        t.join(0.2)
        assert t.is_alive()  # a waiting reader does not hold the interpreter
        assert cache.get("a") == 1  # the holder re-enters
    t.join()
    assert got == [1]


def test_eight_threads_keep_the_invariants():
    cache = BoundedPlanCache(40 * 260)
    errors = []

    def hammer(n):
        try:
            for i in range(2000):
                k = f"{n}-{i % 50}"
                op = i % 7
                if op == 0:
                    cache.setdefault(k, {})["compiled_sql"] = "x"
                elif op == 1:
                    cache.pop(k, None)
                elif op == 2:
                    cache.get(k)
                elif op == 3 and i % 3 == 0:
                    try:
                        cache.popitem(last=False)
                    except KeyError:
                        pass
                elif op == 4:
                    cache.update({k: "y"})
                else:
                    cache[k] = {"compiled_sql": "z" * (i % 5)}
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=hammer, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    invariants(cache)
