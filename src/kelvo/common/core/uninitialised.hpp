#pragma once
#include "kelvo/common/core/python.hpp"

namespace kelvo {

// An instance whose __init__ never ran (made by `cls.__new__(cls)`, or a subclass whose __init__
// forgot super().__init__()) has no C++ object behind it: its fields are zeroed bytes. Every
// C++-backed method and property of the bound classes is wrapped, once, by a descriptor that
// refuses such an instance before the C++ body runs: TypeError "<Class> object was not
// initialised". `__getattr__` refuses with AttributeError instead, so that attribute probes
// (hasattr, copying protocols) still read "absent"; `__getattribute__` falls back to the generic
// lookup, which reaches the refusing wrappers. `__init__` and `__new__` stay as they are.
//
// Called last by the module init: every class reachable from the submodule registry and the
// root module, their bases and their subclasses, so a class bound later is covered too.
void refuse_uninitialised_instances(nb::module_ &root);

// The same for one class right away, for a binder that keeps its class's method objects (to tell
// later whether a caller replaced one) and so must keep the guarded ones.
void refuse_uninitialised(nb::handle cls);

// A method written in Python for a bound class, wrapped in the same refusal (the wrappers above
// cover C++-backed methods only); its signature and docstring read through.
nb::object refusing_uninitialised(nb::handle method);
// The same refusal, for C++ that such a method reaches.
void check_initialised(nb::handle self);

} // namespace kelvo
