#pragma once
// Disjoint sets over 0 .. n-1 with path halving; the smaller index of a set is its root, so a
// set's root is its first member.
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace vesk {

template <class Index>
class UnionFind {
public:
	explicit UnionFind(size_t n) : parent_(n) {
		std::iota(parent_.begin(), parent_.end(), Index{0});
	}
	Index find(Index x) {
		while (parent_[x] != x) {
			parent_[x] = parent_[parent_[x]];
			x = parent_[x];
		}
		return x;
	}
	// False when a and b were in one set already.
	bool unite(Index a, Index b) {
		a = find(a);
		b = find(b);
		if (a == b) {
			return false;
		}
		parent_[std::max(a, b)] = std::min(a, b);
		return true;
	}

private:
	std::vector<Index> parent_;
};

} // namespace vesk
