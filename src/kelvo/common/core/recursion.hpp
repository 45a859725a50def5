#pragma once
#include "kelvo/common/core/python.hpp"

#include <vector>

namespace kelvo {

// Scope guard around one level of a recursive tree walk: past the interpreter's recursion
// limit it raises RecursionError instead of letting the C stack overflow.
// The walk's own depth is also held to sys.getrecursionlimit(), since a C++ level can take
// more stack than the interpreter's C recursion budget assumes.
class RecursionGuard {
public:
	explicit RecursionGuard(const char *where);
	~RecursionGuard() {
		--depth_;
		Py_LeaveRecursiveCall();
	}
	RecursionGuard(const RecursionGuard &) = delete;
	RecursionGuard &operator=(const RecursionGuard &) = delete;

private:
	static thread_local int depth_;
};

// One level of a recursive walk over nodes: RecursionGuard, plus a check of the C stack itself,
// since a level that goes through the interpreter's str()/format() can take more stack than the
// interpreter's own budget assumes (a thread started with a small stack, a raised recursion limit).
//
// A walk's depth is bounded by the C stack it has left, not by sys.getrecursionlimit(): a query's
// tree is as deep as the user's chain of conditions (a 2,000-term `|` built with reduce), and the
// walks' levels are C++ frames that the interpreter's budget does not describe.
class WalkGuard {
public:
	explicit WalkGuard(const char *where);
	~WalkGuard() {
		--depth_;
	}
	WalkGuard(const WalkGuard &) = delete;
	WalkGuard &operator=(const WalkGuard &) = delete;

private:
	static thread_local int depth_;
};

// Dropping the root of a very deep tree releases its children from inside its own destructor,
// level by level, which can exhaust the C stack. Destructors of tree nodes hand their children
// to release_deferred() instead: past a small nesting depth the references are parked and
// released by the outermost call in a loop.
void release_deferred(nb::object &&ref);

} // namespace kelvo
