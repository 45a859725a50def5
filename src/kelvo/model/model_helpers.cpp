// kelvo_duckdb.model_helpers (beginning): the enumeration base that every model binds as `Enum`.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/core/errors.hpp"

namespace kelvo {

void bind_model_helpers(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.model_helpers");
	nb::handle type = reinterpret_cast<PyObject *>(&PyType_Type);
	nb::dict meta_ns;
	meta_ns["__module__"] = "kelvo_duckdb.model_helpers";
	nb::object meta = type("EnumMeta", nb::make_tuple(type), meta_ns);

	nb::dict ns;
	ns["__module__"] = "kelvo_duckdb.model_helpers";
	ns["_model"] = nb::none();
	// Declaring an enumeration declares a concept; until concepts exist only the per-model
	// base class itself may be made, and any real enumeration is refused loudly.
	ns["__init_subclass__"] = nb::module_::import_("builtins").attr("classmethod")(nb::cpp_function(
	    [](nb::handle cls, nb::kwargs) {
		    if (nb::cast<std::string>(cls.attr("__name__")) != "BoundEnum") {
			    raise_error(PyExc_NotImplementedError,
			                "enumerations are not available yet: declaring " +
			                    nb::cast<std::string>(cls.attr("__name__")) + " needs concepts");
		    }
	    },
	    nb::name("__init_subclass__")));
	m.attr("EnumMeta") = meta;
	m.attr("Enum") = meta("Enum", nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))), ns);
}

} // namespace kelvo
