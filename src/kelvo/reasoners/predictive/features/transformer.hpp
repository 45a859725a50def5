#pragma once
// kelvo_duckdb.reasoners.predictive.predictive_transformer: the per-concept feature encoder of the
// graph-network estimator and the nearest-neighbour model used when no network library imports.
//
// The module's own names pa, np, pd, SentenceTransformer, HAS_SENTENCE_TRANSFORMERS and
// _SENTENCE_MODEL are read from it at call time, because tests patch them there. The first access
// of each imports its package (an optional one catching only ImportError), so importing the
// library never loads them.
#include "kelvo/common/core/python.hpp"

#include <string>

namespace kelvo::predictive {

inline constexpr const char *kTransformerModule = "kelvo_duckdb.reasoners.predictive.predictive_transformer";

// The configuration lists are the caller's own (kept by reference, changed in place by users).
// The fitted dictionaries are keyed by (concept name, column name), in the order fitting reached
// them; their values are plain floats, ints, texts and the embedding models.
struct PropertyTransformer {
	nb::object category, continuous, datetime, integer, text, drop, time_col;
	std::string text_encoding;
	nb::object continuous_stats, category_maps, text_models, text_dims;

	template <class F>
	void for_each_ref(F &&f) {
		f(category);
		f(continuous);
		f(datetime);
		f(integer);
		f(text);
		f(drop);
		f(time_col);
		f(continuous_stats);
		f(category_maps);
		f(text_models);
		f(text_dims);
	}
};

// The name of the concept behind a concept or a concept reference, or None; stand-ins by attribute.
nb::object get_concept_name(nb::handle ref);

// The bare name of a configured entry: a member reference's `name`, else the entry itself.
nb::object entry_name(nb::handle entry);

// A configured entry's concept reference and column name: a member reference's fields, a
// stand-in's attributes.
struct Entry {
	nb::object concept_ref, name;
};
Entry read_entry(nb::handle entry);

// The configured lists of a transformer (each may be None): ours by field, a stand-in's by
// attribute.
struct ConfiguredLists {
	nb::object category, continuous, datetime, integer, text;
};
ConfiguredLists configured_lists(nb::handle transformer);

// fit_transform (`fit`) or transform of a transformer: ours through its encoder, anything else
// (a subclass may override them) through its methods.
nb::object encode_rows(nb::handle transformer, nb::handle concept_name, nb::handle rows, bool fit);

// The JSON text the engine rebuilds the features from: of ours by its writer, of anything else (a
// subclass may override it) by its `to_json`.
nb::object transformer_json(const PropertyTransformer &t);
nb::object json_of(nb::handle transformer);

void bind_property_transformer(nb::module_ &m);
void bind_transformer_json(nb::class_<PropertyTransformer> &cls);
void bind_fallback_model(nb::module_ &m);

} // namespace kelvo::predictive
