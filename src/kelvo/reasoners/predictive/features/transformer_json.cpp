// The fitted transformer as the engine reads it. The bare-name lists are de-duplicated against
// each other (category, then continuous, then integer) because the engine joins them into its
// feature keys: a name listed twice would widen its input past what the network was trained on.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/reasoners/predictive/features/transformer.hpp"

namespace kelvo::predictive {

namespace {

// The names of `entries` in first-met order, none twice and none already in `claimed`.
nb::list unique_names(nb::handle entries, const nb::set &claimed) {
	nb::list names;
	for (nb::handle entry : entries) {
		nb::object name = entry_name(entry);
		if (!contains(names, name) && !claimed.contains(name)) {
			names.append(name);
		}
	}
	return names;
}

nb::str map_key(nb::handle key) {
	std::string text = text_of(key[0]) + "." + text_of(key[1]);
	return nb::str(text.data(), text.size());
}

} // namespace

nb::object transformer_json(const PropertyTransformer &t) {
	nb::set claimed;
	nb::list category = unique_names(t.category, claimed);
	for (nb::handle name : category) {
		claimed.add(name);
	}
	nb::list continuous = unique_names(t.continuous, claimed);
	for (nb::handle name : continuous) {
		claimed.add(name);
	}
	nb::dict out;
	out["category"] = category;
	out["continuous"] = continuous;
	out["datetime"] = unique_names(t.datetime, nb::set());
	out["integer"] = unique_names(t.integer, claimed);
	out["text"] = unique_names(t.text, nb::set());
	nb::dict maps, stats, dims;
	for (auto [key, value] : nb::borrow<nb::dict>(t.category_maps)) {
		maps[map_key(key)] = value;
	}
	for (auto [key, value] : nb::borrow<nb::dict>(t.continuous_stats)) {
		stats[map_key(key)] = nb::list(value);
	}
	for (auto [key, value] : nb::borrow<nb::dict>(t.text_dims)) {
		dims[map_key(key)] = value;
	}
	out["category_maps"] = maps;
	out["continuous_stats"] = stats;
	out["text_dims"] = dims;
	return nb::module_::import_("json").attr("dumps")(out);
}

nb::object json_of(nb::handle transformer) {
	if (Py_TYPE(transformer.ptr()) == reinterpret_cast<PyTypeObject *>(nb::type<PropertyTransformer>().ptr())) {
		return transformer_json(nb::cast<PropertyTransformer &>(transformer));
	}
	return transformer.attr("to_json")();
}

void bind_transformer_json(nb::class_<PropertyTransformer> &cls) {
	cls.def("to_json", &transformer_json,
	        "The configured names by kind and the fitted maps, statistics and text widths as JSON text,\n"
	        "keyed \"Concept.column\", for the engine's native inference.");
}

} // namespace kelvo::predictive
