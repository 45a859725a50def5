/*
 * Hands text to Python's own print and warnings.warn, reading sys.stdout or sys.stderr afresh on
 * each call instead of keeping a stream.
 */
#include "kelvo/common/core/pyio.hpp"

namespace kelvo {

void py_print(std::string_view text, Stream stream, bool flush) {
	nb::module_ sys = nb::module_::import_("sys");
	nb::object file = sys.attr(stream == Stream::Out ? "stdout" : "stderr");
	nb::module_::import_("builtins").attr("print")(text, "file"_a = file, "flush"_a = flush);
}

void py_warn(std::string_view message, nb::handle category, int stacklevel) {
	nb::module_::import_("warnings").attr("warn")(message, category, "stacklevel"_a = stacklevel);
}

} // namespace kelvo
