#pragma once
// What an area asks of an area above it, which it may not include, is a struct of function
// pointers, `Hooks`, whose `Hooks::unbound` is the RuntimeError's message for a call made before
// the upper area was bound. The upper area's binder installs it once, at module init, before any
// Python code can run.
#include "kelvo/common/core/errors.hpp"

namespace kelvo {

namespace hooks_detail {

template <class Hooks>
inline Hooks installed{};
template <class Hooks>
inline bool ready = false;

} // namespace hooks_detail

template <class Hooks>
void install_hooks(const Hooks &hooks) {
	hooks_detail::installed<Hooks> = hooks;
	hooks_detail::ready<Hooks> = true;
}

template <class Hooks>
const Hooks &installed_hooks() {
	if (!hooks_detail::ready<Hooks>) {
		raise_error(PyExc_RuntimeError, Hooks::unbound);
	}
	return hooks_detail::installed<Hooks>;
}

} // namespace kelvo
