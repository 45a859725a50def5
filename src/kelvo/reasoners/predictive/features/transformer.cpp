// The feature encoder: fitting and applying share one walk, which computes the state when fitting
// and looks it up when applying. Every conversion is the data library's own (Arrow's cast, pandas'
// to_numeric, to_datetime and astype(str)), so the features equal what those libraries give.
#include "kelvo/reasoners/predictive/features/transformer.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/arrow_rows.hpp"
#include "kelvo/reasoners/predictive/register.hpp"
#include "vesk/infer/word_hash.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

namespace kelvo::predictive {

namespace {

// Stored in text_models where a model would otherwise stand, and recognised by encode when
// applying. If this text changes, a state fitted with the old one is no longer taken as hashed.
constexpr const char *kHashFallback = "hash_fallback";
// Sets both the width of the hashed matrix and the number of columns cut from it.
constexpr Py_ssize_t kHashDims = 16;

// The registered module itself: importing it here would ask this module's own __getattr__ again.
nb::module_ transformer_module() {
	return submodule(kTransformerModule);
}

// Imports `name` for the module's first access of `attr`; an optional package that does not
// import leaves None (`pa`) or nothing at all.
nb::object module_getattr(nb::str attr) {
	// Python calls a module's __getattr__ only when the ordinary lookup fails. Each branch stores
	// what it imported on the module, so later reads of that name find it directly and do not come
	// back here.
	nb::module_ m = transformer_module();
	std::string name = nb::cast<std::string>(attr);
	auto optional_import = [](const char *package) -> nb::object {
		try {
			return nb::module_::import_(package);
		} catch (nb::python_error &e) {
			// Only an ImportError counts as an absent package; any other error raised while
			// importing goes on to the caller.
			if (!e.matches(PyExc_ImportError)) {
				throw;
			}
			return nb::object();
		}
	};
	if (name == "np") {
		nb::setattr(m, "np", nb::module_::import_("numpy"));
	} else if (name == "pd") {
		nb::setattr(m, "pd", nb::module_::import_("pandas"));
	} else if (name == "pa") {
		nb::object pa = optional_import("pyarrow");
		if (pa.is_valid()) {
			// The compute functions are a submodule that must be imported by itself; Rows later
			// reads it as an attribute of `pa`.
			nb::module_::import_("pyarrow.compute");
		}
		// Storing None records the absence, so the import is not tried again, and Rows takes None
		// to mean that no frame can be an Arrow table.
		nb::setattr(m, "pa", pa.is_valid() ? pa : nb::none());
	} else if (name == "SentenceTransformer" || name == "HAS_SENTENCE_TRANSFORMERS") {
		// Asking for either name settles the flag. Without the package the flag is stored as false
		// and SentenceTransformer stays unset, so asking for that name ends in the AttributeError
		// below.
		nb::object package = optional_import("sentence_transformers");
		nb::setattr(m, "HAS_SENTENCE_TRANSFORMERS", nb::bool_(package.is_valid()));
		if (package.is_valid()) {
			nb::setattr(m, "SentenceTransformer", package.attr("SentenceTransformer"));
		}
	}
	// Reads back what a branch has just stored. Unknown names find nothing and raise
	// AttributeError, the error hasattr relies on to answer false.
	nb::object found = generic_attr_opt(m, name.c_str());
	if (!found.is_valid()) {
		raise_error(PyExc_AttributeError,
		            std::string("module '") + kTransformerModule + "' has no attribute '" + name + "'");
	}
	return found;
}

// Goes through the module attribute, so the first use triggers the lazy import and an object set
// on the module under that name is the one used.
nb::object lib(const char *name) {
	return transformer_module().attr(name);
}

// Reads the native field when the object is a Concept, and otherwise the Python attribute
// `_concept_name`.
nb::object concept_name_of_concept(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return nb::str(c->concept_name.data(), c->concept_name.size());
	}
	return cpt.attr("_concept_name");
}

} // namespace

// Tries the native kinds first, then looks at plain objects: one with a `concept` gives that
// concept's name, and otherwise its own `_concept_name` wins over its `name`. An object with none
// of these gives None.
nb::object get_concept_name(nb::handle ref) {
	if (ConceptReference *r = as_concept_reference(ref)) {
		return concept_name_of_concept(r->cpt);
	}
	if (as_concept(ref)) {
		return concept_name_of_concept(ref);
	}
	if (nb::object cpt = attr_opt(ref, "concept"); cpt.is_valid()) {
		return cpt.attr("_concept_name");
	}
	nb::object name = attr_or(ref, "name", nb::none());
	nb::object own = attr_opt(ref, "_concept_name");
	return own.is_valid() ? own : name;
}

// Stand-in reader: callers configure transformers with plain objects naming a concept and a column.
Entry read_entry(nb::handle entry) {
	// A native reference is read field by field; any other object must have both `concept_ref` and
	// `name`, or the attribute error reaches the caller.
	if (PropertyReference *p = as_property_reference(entry)) {
		return {p->concept_ref, p->name};
	}
	return {entry.attr("concept_ref"), entry.attr("name")};
}

// Stand-in reader: tests hand graph preparation transformers of their own.
ConfiguredLists configured_lists(nb::handle transformer) {
	// Subclasses count as PropertyTransformer here, unlike in encode_rows. Both returns fill the
	// struct by position, so the two orders must stay the same; `drop` and `time_col` are not part
	// of it.
	if (nb::isinstance<PropertyTransformer>(transformer)) {
		auto &t = nb::cast<PropertyTransformer &>(transformer);
		return {t.category, t.continuous, t.datetime, t.integer, t.text};
	}
	return {transformer.attr("category"), transformer.attr("continuous"), transformer.attr("datetime"),
	        transformer.attr("integer"), transformer.attr("text")};
}

namespace {

std::int32_t word_hash_of(nb::handle word) {
	// A lone surrogate cannot be encoded as UTF-8; "replace" turns it into a question mark, so
	// such a word still gets a hash and does not raise.
	nb::object bytes = nb::steal(PyUnicode_AsEncodedString(word.ptr(), "utf-8", "replace"));
	if (!bytes.is_valid()) {
		throw nb::python_error();
	}
	return vesk::infer::word_hash(
	    std::string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))));
}

// hashed_words uses the result as a column index, so for a positive size it has to lie between 0
// and vocab_size - 1.
std::int64_t text_hash_bucket(nb::handle word, std::int64_t vocab_size) {
	// Raises what Python's own % would raise; in C++ an integer modulo by zero is undefined.
	if (vocab_size == 0) {
		raise_error(PyExc_ZeroDivisionError, "integer modulo by zero");
	}
	return vesk::infer::hash_bucket(word_hash_of(word), vocab_size);
}

nb::handle str_type() {
	return reinterpret_cast<PyObject *>(&PyUnicode_Type);
}

// One concept's rows, Arrow or pandas, with the libraries the call reads them through.
struct Rows {
	nb::object df, np, pd, pa, pc;
	bool arrow = false;

	Rows(nb::handle frame) : df(nb::borrow(frame)), np(lib("np")), pd(lib("pd")), pa(lib("pa")) {
		// Anything that is not a pyarrow Table is treated as a pandas frame. `pc` is set only for
		// Arrow, so only the Arrow branches may use it.
		arrow = !pa.is_none() && nb::isinstance(df, pa.attr("Table"));
		if (arrow) {
			pc = pa.attr("compute");
		}
	}
	bool has(nb::handle col) const {
		return contains(arrow ? df.attr("column_names") : df.attr("columns"), col);
	}
	nb::object column(nb::handle col) const {
		return arrow ? df.attr("column")(col) : df[col];
	}
	nb::object count() const {
		return arrow ? df.attr("num_rows") : nb::int_(nb::len(df));
	}
	// Gives a pandas series for either kind of frame, which is what to_datetime is then called on.
	nb::object series(nb::handle col) const {
		return arrow ? column(col).attr("to_pandas")() : column(col);
	}

	// The column's values as float64, nulls as 0, as Arrow's unsafe cast gives them.
	std::vector<double> arrow_reals(nb::handle col) const {
		nb::object values = column(col);
		ArrowColumn c = read_arrow_column(values);
		// Whole numbers are widened without a cast by the library; beyond 2^53 a double can no
		// longer hold each of them exactly.
		if (c.kind == ArrowKind::Whole) {
			return std::vector<double>(c.whole.begin(), c.whole.end());
		}
		// Columns that are neither whole nor real are cast to float64 by Arrow and read again; a
		// cast that Arrow refuses raises its error.
		if (c.kind != ArrowKind::Real) {
			c = read_arrow_column(pc.attr("cast")(values, pa.attr("float64")(), "safe"_a = false));
		}
		// A member of a local object is not moved by a plain return, so the explicit move saves
		// copying the column.
		return std::move(c.real);
	}

	// The Arrow column's values computed here; none for pandas' or a column without rows (whose
	// statistics the array library warns about).
	std::optional<std::vector<double>> native_numbers(nb::handle col) const {
		// An empty result sends the numeric encoder to `numbers` and the array library's own
		// arithmetic.
		if (!arrow) {
			return std::nullopt;
		}
		std::vector<double> values = arrow_reals(col);
		return values.empty() ? std::nullopt : std::optional<std::vector<double>>(std::move(values));
	}

	// In encode the Arrow branch serves only columns without rows, since native_numbers takes the
	// others.
	nb::object numbers(nb::handle col) const {
		if (arrow) {
			return arrays::array_copy(arrow_reals(col));
		}
		// Text that is not a number becomes NaN and then 0.0, so "3", "x" and a missing value give
		// 3.0, 0.0 and 0.0.
		return pd.attr("to_numeric")(column(col), "errors"_a = "coerce").attr("fillna")(0.0).attr("to_numpy")();
	}

	// The category codes of the column's texts (missing ones being "missing") as int64, 0 for a
	// text `codes` lacks; when fitting, `codes` is first made of the sorted vocabulary.
	nb::object category_codes(nb::handle col, nb::dict &codes, bool fit) const {
		if (!arrow) {
			// The fill has to come before astype(str), which could otherwise turn a missing value
			// into ordinary text such as "nan".
			nb::object texts = column(col).attr("fillna")("missing").attr("astype")(str_type());
			if (fit) {
				Py_ssize_t code = 0;
				// Codes follow the sorted order of the distinct texts: "b", "a" and a missing
				// value make the vocabulary a, b, missing, so the rows get 1, 0 and 2.
				for (nb::handle text : sorted_list(nb::set(texts))) {
					codes[text] = nb::int_(code++);
				}
			}
			// A text outside the vocabulary maps to NaN and then to 0, which is also the code of
			// the first fitted text. NaN makes the series floating, hence the cast back to int64.
			return texts.attr("map")(codes).attr("fillna")(0).attr("astype")("int64").attr("to_numpy")();
		}
		nb::object values = column(col);
		ArrowColumn c = read_arrow_column(values);
		// Numbers and other kinds are first made text by Arrow, so a whole 3 is coded under "3".
		if (c.kind != ArrowKind::Text) {
			c = read_arrow_column(pc.attr("cast")(values, pa.attr("string")()));
		}
		for (int64_t i = 0; i < c.rows; ++i) {
			// A null and a real text "missing" share one code from here on.
			if (c.is_null(i)) {
				c.text[static_cast<size_t>(i)] = "missing";
			}
		}
		// UTF-8's byte order is its code points' order, so this sorts as Python sorts the texts.
		std::map<std::string, int64_t> known;
		if (fit) {
			for (const std::string &text : c.text) {
				// The 0 is a placeholder; this pass only collects the distinct texts, and the loop
				// below numbers them in the map's order.
				known.emplace(text, 0);
			}
			int64_t code = 0;
			for (auto &[text, number] : known) {
				number = code++;
				// The caller's dict is filled along with the local map, because encode stores that
				// dict as the fitted state.
				codes[py_text(text)] = nb::int_(number);
			}
		} else {
			for (auto [text, number] : codes) {
				// The column's values are all text at this point, so a key of another type could
				// not match and is left out.
				if (nb::isinstance<nb::str>(text)) {
					known.emplace(nb::cast<std::string>(text), nb::cast<int64_t>(nb::int_(number)));
				}
			}
		}
		int64_t *data = nullptr;
		nb::object out = nb::cast(arrays::new_array<int64_t>({c.text.size()}, data));
		for (size_t i = 0; i < c.text.size(); ++i) {
			// Uses 0 for a text outside the vocabulary, as the pandas branch does.
			auto found = known.find(c.text[i]);
			data[i] = found == known.end() ? 0 : found->second;
		}
		return out;
	}

	// Missing values become empty text, which has no words, so hashing gives such a row only
	// zeros.
	nb::list texts(nb::handle col) const {
		nb::list out;
		if (arrow) {
			for (nb::handle v : column(col).attr("to_pylist")()) {
				out.append(v.is_none() ? nb::str("") : str_of(v));
			}
			return out;
		}
		return arrays::list_of(column(col).attr("fillna")("").attr("astype")(str_type()));
	}
};

// Word counts per bucket: each text lower-cased and split at runs of white space.
nb::object hashed_words(const nb::list &texts) {
	// "Red red car" adds 2 to the bucket of "red" and 1 to that of "car"; if both words fall into
	// one bucket, it holds 3. Word order is lost.
	Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(texts));
	double *data = nullptr;
	nb::object matrix = nb::cast(arrays::new_array<double>({size_t(n), size_t(kHashDims)}, data));
	for (Py_ssize_t i = 0; i < n; ++i) {
		for (nb::handle word : texts[i].attr("lower")().attr("split")()) {
			// Cells are only ever added to, so this relies on new_array handing out zeroed memory.
			// The index is row-major: row times width plus bucket.
			data[i * kHashDims + text_hash_bucket(word, kHashDims)] += 1.0;
		}
	}
	return matrix;
}

// The cache is keyed by the model's name, so after _SENTENCE_MODEL is changed the next fit loads
// the new model while the old one stays cached.
nb::object sentence_model() {
	nb::module_ m = transformer_module();
	nb::object name = m.attr("_SENTENCE_MODEL");
	nb::dict models = nb::borrow<nb::dict>(m.attr("_SENTENCE_MODELS"));
	if (!models.contains(name)) {
		// Reading SentenceTransformer through the module triggers its lazy import, and the class
		// is then called with the name.
		models[name] = m.attr("SentenceTransformer")(name);
	}
	return models[name];
}

// numpy's pairwise summation (its add.reduce over a contiguous float64 array), so that the fitted
// means and deviations are bit for bit those the array library gives.
double pairwise_sum(const double *a, size_t n) {
	// Floating-point addition is not associative, so the block sizes and the grouping below are
	// part of the result; reordering them, even to an equal sum on paper, can change the last
	// bits.
	if (n < 8) {
		double res = 0.0;
		for (size_t i = 0; i < n; ++i) {
			res += a[i];
		}
		return res;
	}
	if (n <= 128) {
		double r[8];
		for (size_t j = 0; j < 8; ++j) {
			r[j] = a[j];
		}
		size_t i = 8;
		// Takes whole blocks of eight only: with n = 20 it covers indices 8 to 15, and the tail
		// loop adds 16 to 19 one by one.
		for (; i < n - (n % 8); i += 8) {
			for (size_t j = 0; j < 8; ++j) {
				r[j] += a[i + j];
			}
		}
		double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
		for (; i < n; ++i) {
			res += a[i];
		}
		return res;
	}
	size_t half = n / 2;
	// Rounding down to a multiple of 8 keeps the left part free of a tail: 200 splits into 96 and
	// 104, not 100 and 100.
	half -= half % 8;
	return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// The mean and the population standard deviation, as numpy's mean() and std() compute them.
std::pair<double, double> mean_and_deviation(const std::vector<double> &values) {
	// Needs at least one value, since zero rows would divide 0 by 0; native_numbers returns
	// nothing for an empty column. For the values 1 and 3 the mean is 2, the squares are 1 and 1,
	// and the deviation is 1.
	double n = static_cast<double>(values.size());
	double mean = pairwise_sum(values.data(), values.size()) / n;
	std::vector<double> squares(values.size());
	for (size_t i = 0; i < values.size(); ++i) {
		double d = values[i] - mean;
		squares[i] = d * d;
	}
	return {mean, std::sqrt(pairwise_sum(squares.data(), squares.size()) / n)};
}

// One feature column: computed here (`values`), or an array of the data library's.
struct Feature {
	// When valid, this wins and `values` is ignored: `stacked` decides by it alone.
	nb::object array;
	std::vector<double> values;
};
using Features = std::map<std::string, Feature>;

// Cuts the matrix into one feature per column, as matrix[:, i]. The keys sort as text, so with
// eleven or more columns "_dim_10" comes before "_dim_2" in the stacked matrix. Fitting and
// applying order them alike.
void put_columns(Features &features, const std::string &base, nb::handle matrix, Py_ssize_t width) {
	for (Py_ssize_t i = 0; i < width; ++i) {
		features[base + "_dim_" + std::to_string(i)].array =
		    matrix[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)];
	}
}

nb::object float_matrix(size_t rows, size_t cols, double *&data) {
	return nb::cast(arrays::new_array<double>({rows, cols}, data));
}

// The columns side by side in key order: filled here when every one was computed here, else
// stacked by the array library, whose type promotion then decides the matrix's type.
nb::object stacked(Features &features, const Rows &rows) {
	// A single library array is enough to send all the columns through hstack. There must be at
	// least one feature, because the first is read without a check; encode returns earlier when
	// there is none.
	bool native = true;
	for (auto &[key, f] : features) {
		native = native && !f.array.is_valid();
	}
	if (native) {
		size_t n = features.begin()->second.values.size(), k = features.size(), j = 0;
		double *data = nullptr;
		nb::object matrix = float_matrix(n, k, data);
		for (auto &[key, f] : features) {
			for (size_t i = 0; i < n; ++i) {
				// Row-major, with k columns to a row. Every column comes from the same frame, so
				// the first one's length holds for all of them.
				data[i * k + j] = f.values[i];
			}
			++j;
		}
		return matrix;
	}
	nb::list columns;
	for (auto &[key, f] : features) {
		if (!f.array.is_valid()) {
			f.array = arrays::array_copy(f.values, {f.values.size(), 1});
			columns.append(f.array);
			continue;
		}
		// hstack would join one-dimensional arrays end to end, so each is first made a column of
		// shape (n, 1).
		columns.append(nb::cast<int>(f.array.attr("ndim")) == 1 ? f.array.attr("reshape")(nb::make_tuple(-1, 1))
		                                                        : f.array);
	}
	return rows.np.attr("hstack")(columns);
}

// The walk of fit_transform (`fit`) and transform: kinds numeric, category, datetime, text, each in
// list order, a later key overwriting an earlier one; the columns stacked in key order.
nb::object encode(PropertyTransformer &self, nb::handle concept_name, nb::handle df, bool fit) {
	Rows rows(df);
	Features features;
	// These handles refer to the transformer's own dicts, not to copies, so what fitting writes
	// into them is the state a later transform reads.
	nb::dict stats = nb::borrow<nb::dict>(self.continuous_stats);
	nb::dict maps = nb::borrow<nb::dict>(self.category_maps);
	nb::dict models = nb::borrow<nb::dict>(self.text_models);
	nb::dict dims = nb::borrow<nb::dict>(self.text_dims);
	// Calls `fn(column, key)` for each entry of `list` that belongs to the concept and is present.
	auto each = [&](nb::handle list, auto &&fn) {
		for (nb::handle item : list) {
			Entry e = read_entry(item);
			// An entry of another concept, or one whose column the frame lacks, is passed over
			// without an error, and any state stored for it stays as it was.
			if (!get_concept_name(e.concept_ref).equal(concept_name) || !rows.has(e.name)) {
				continue;
			}
			// State is keyed by concept and property together, so one transformer can be fitted on
			// several concepts whose properties share names.
			fn(e.name, nb::make_tuple(concept_name, e.name));
		}
	};
	auto numeric = [&](nb::handle col, nb::handle key) {
		if (std::optional<std::vector<double>> own = rows.native_numbers(col)) {
			// With nothing fitted for the key, a mean of 0 and a deviation of 1 leave the values
			// as they are.
			double mean = 0.0, std_dev = 1.0;
			if (fit) {
				std::tie(mean, std_dev) = mean_and_deviation(*own);
				// A constant column has deviation 0; dividing by 1 instead makes it all zeros
				// where 0 / 0 would give NaN.
				if (std_dev == 0.0) {
					std_dev = 1.0;
				}
				stats[key] = nb::make_tuple(mean, std_dev);
			} else if (stats.contains(key)) {
				// The stored numbers may be any objects Python can turn into a float, so both are
				// converted before use.
				nb::object pair = stats[key];
				mean = nb::cast<double>(nb::float_(pair[0]));
				std_dev = nb::cast<double>(nb::float_(pair[1]));
			}
			for (double &v : *own) {
				// The fitted values 1 and 3, with mean 2 and deviation 1, become -1 and 1.
				v = (v - mean) / std_dev;
			}
			// Replaces the whole entry, so an array that an earlier list left under the same name
			// does not hide these values.
			features[text_of(col)] = Feature{nb::object(), std::move(*own)};
			return;
		}
		nb::object values = rows.numbers(col);
		// The same steps as above, but on the library's arrays; the numbers stay Python objects so
		// that the array library does the arithmetic.
		nb::object mean = nb::float_(0.0), std_dev = nb::float_(1.0);
		if (fit) {
			mean = nb::float_(values.attr("mean")());
			std_dev = nb::float_(values.attr("std")());
			if (nb::cast<double>(std_dev) == 0.0) {
				std_dev = nb::float_(1.0);
			}
			stats[key] = nb::make_tuple(mean, std_dev);
		} else if (stats.contains(key)) {
			nb::object pair = stats[key];
			mean = pair[0];
			std_dev = pair[1];
		}
		features[text_of(col)].array = (values - mean) / std_dev;
	};
	each(self.continuous, numeric);
	// Integers are standardised just like continuous values. A column in both lists is encoded
	// twice, and the second result stands.
	each(self.integer, numeric);
	each(self.category, [&](nb::handle col, nb::handle key) {
		// Fitting starts from an empty dict, so a second fit replaces the vocabulary and does not
		// extend it. When applying without a fitted map the dict stays empty, and every row gets
		// 0.
		nb::dict codes;
		if (!fit && maps.contains(key)) {
			codes = nb::borrow<nb::dict>(maps[key]);
		}
		features[text_of(col)].array = rows.category_codes(col, codes, fit);
		if (fit) {
			maps[key] = codes;
		}
	});
	each(self.datetime, [&](nb::handle col, nb::handle) {
		// Values that cannot be read as dates become NaT and are filled part by part below. No
		// state is kept for datetimes, so fitting and applying give the same numbers.
		nb::object parts = rows.pd.attr("to_datetime")(rows.series(col), "errors"_a = "coerce").attr("dt");
		std::string base = text_of(col);
		// Fills, shifts and scales one calendar part: the year 2015 gives (2015 - 2000) / 10 = 1.5
		// and December gives 11 / 12. In each call below the fill equals the offset, so a missing
		// date gives 0 in all four features.
		auto part = [&](const char *suffix, const char *field, int fill, int offset, double scale) {
			nb::object value = parts.attr(field).attr("fillna")(fill);
			features[base + suffix].array = ((value - nb::int_(offset)) / nb::float_(scale)).attr("to_numpy")();
		};
		part("_year", "year", 2000, 2000, 10.0);
		part("_month", "month", 1, 1, 12.0);
		part("_day", "day", 1, 1, 31.0);
		part("_dayofweek", "day_of_week", 0, 0, 7.0);
	});
	each(self.text, [&](nb::handle col, nb::handle key) {
		nb::list texts = rows.texts(col);
		std::string base = text_of(col);
		nb::object entry = fit ? nb::object(nb::none()) : nb::object(models.get(key, nb::none()));
		// Fitting chooses by the configured encoding, applying by what the fit stored, so changing
		// text_encoding after a fit does not affect transform until the next fit.
		bool hashed = fit ? self.text_encoding != "sentence_transformer" : text_is(entry, kHashFallback);
		if (hashed) {
			if (fit) {
				models[key] = kHashFallback;
				dims[key] = kHashDims;
			}
			put_columns(features, base, hashed_words(texts), kHashDims);
			return;
		}
		// The flag must be tested before the class is read: without the package, reading
		// SentenceTransformer raises AttributeError.
		bool embedded = fit || (!entry.is_none() && truthy(lib("HAS_SENTENCE_TRANSFORMERS")) &&
		                        nb::isinstance(entry, lib("SentenceTransformer")));
		if (embedded) {
			nb::object model = fit ? sentence_model() : entry;
			nb::object emb = model.attr("encode")(texts);
			// The width is the model's own, taken from the matrix it returned, and is stored so
			// that a later call can fill the same number of columns without the model.
			Py_ssize_t width = nb::cast<Py_ssize_t>(emb.attr("shape")[1]);
			if (fit) {
				models[key] = model;
				dims[key] = width;
			}
			put_columns(features, base, emb, width);
			return;
		}
		// Reached only when applying and no usable model is at hand. If the fitted width is known,
		// that many zero columns keep the matrix as wide as it was at the fit; with no width, the
		// property adds no column.
		nb::object dim = dims.get(key, nb::none());
		if (truthy(dim)) {
			Py_ssize_t width = nb::cast<Py_ssize_t>(dim);
			for (Py_ssize_t i = 0; i < width; ++i) {
				// A vector made from a length alone holds zeros, one per row.
				features[base + "_dim_" + std::to_string(i)].array =
				    arrays::array_copy(std::vector<double>(nb::len(texts)));
			}
		}
	});
	// With no feature at all the result is still one column wide, so its row count matches the
	// frame's.
	if (features.empty()) {
		double *data = nullptr;
		return float_matrix(nb::cast<size_t>(rows.count()), 1, data);
	}
	return stacked(features, rows);
}

// None and an empty list both give a new list; a list with entries is kept as the same object, so
// later changes the caller makes to it are seen here.
nb::object list_or_new(nb::handle value) {
	return truthy(value) ? nb::borrow(value) : nb::object(nb::list());
}

void transformer_init(PropertyTransformer *self, nb::object category, nb::object continuous, nb::object datetime,
                      nb::object integer, nb::object text, nb::object drop, nb::object time_col,
                      nb::object text_encoding) {
	// Both checks come before the object is constructed, so a refused argument leaves no
	// half-filled transformer behind.
	nb::object accepted = lib("_TEXT_ENCODINGS");
	if (!contains(accepted, text_encoding)) {
		raise_error(PyExc_ValueError, "PropertyTransformer text_encoding must be one of " +
		                                  repr_text(sorted_list(accepted)) + ", got " + repr_text(text_encoding));
	}
	std::string encoding = nb::cast<std::string>(text_encoding);
	// Reading the flag makes the module try the import now, if it has not done so already.
	if (encoding == "sentence_transformer" && !truthy(lib("HAS_SENTENCE_TRANSFORMERS"))) {
		raise_error(PyExc_RuntimeError,
		            "PropertyTransformer(text_encoding='sentence_transformer') requires the `sentence-transformers` "
		            "package (pip install \"kelvo-duckdb[gnn]\" or \"kelvo-duckdb[nlq]\", or pip install "
		            "sentence-transformers directly) -- fails here, at construction, rather than partway through "
		            "fit_transform().");
	}
	// The binding hands over raw storage, so the object must be constructed in place before any
	// field is assigned.
	new (self) PropertyTransformer();
	self->category = list_or_new(category);
	self->continuous = list_or_new(continuous);
	self->datetime = list_or_new(datetime);
	self->integer = list_or_new(integer);
	self->text = list_or_new(text);
	self->drop = list_or_new(drop);
	self->time_col = time_col;
	self->text_encoding = std::move(encoding);
	// New dicts for each instance, so no two transformers share fitted state.
	self->continuous_stats = nb::dict();
	self->category_maps = nb::dict();
	self->text_models = nb::dict();
	self->text_dims = nb::dict();
}

} // namespace

nb::object encode_rows(nb::handle transformer, nb::handle concept_name, nb::handle rows, bool fit) {
	if (Py_TYPE(transformer.ptr()) == reinterpret_cast<PyTypeObject *>(nb::type<PropertyTransformer>().ptr())) {
		return encode(nb::cast<PropertyTransformer &>(transformer), concept_name, rows, fit);
	}
	if (fit) {
		return transformer.attr("fit_transform")(concept_name, rows);
	}
	return transformer.attr("transform")(concept_name, rows);
}

nb::object entry_name(nb::handle entry) {
	// Falls back to the entry itself when it has no `name`, so a plain string stands for its own
	// name.
	if (PropertyReference *p = as_property_reference(entry)) {
		return p->name;
	}
	return attr_or(entry, "name", entry);
}

void bind_property_transformer(nb::module_ &m) {
	nb::setattr(m, "__getattr__", nb::cpp_function(&module_getattr, "name"_a));
	// The constructor tests text_encoding against this set and lists it, sorted, in its error
	// message.
	nb::setattr(m, "_TEXT_ENCODINGS", nb::set(nb::make_tuple("hash", "sentence_transformer")));
	// A model name or a local path; one model per name per process, so each fit does not load another.
	nb::setattr(m, "_SENTENCE_MODEL", nb::str("all-MiniLM-L6-v2"));
	nb::setattr(m, "_SENTENCE_MODELS", nb::dict());

	m.def("get_concept_name", &get_concept_name, "concept_ref"_a.none(),
	      "The name of the concept behind a concept or a concept reference, or None.");
	m.def("_djb2_hash_word", &word_hash_of, "word"_a);
	m.def("_text_hash_bucket", &text_hash_bucket, "word"_a, "vocab_size"_a);

	auto none = nb::none();
	// The fields hold Python objects that can refer back to the transformer, so the type carries
	// slots for the cycle collector.
	nb::class_<PropertyTransformer> cls(m, "PropertyTransformer", nb::type_slots(gc_slots<PropertyTransformer>()),
	                                    "Encodes one concept's property values as a numeric feature matrix.");
	// text_encoding lets None through so that the constructor can answer with its own ValueError
	// naming the accepted encodings.
	cls.def("__init__", &transformer_init, "category"_a.none() = none, "continuous"_a.none() = none,
	        "datetime"_a.none() = none, "integer"_a.none() = none, "text"_a.none() = none, "drop"_a.none() = none,
	        "time_col"_a.none() = none, "text_encoding"_a.none() = "hash")
	    .def(
	        "fit_transform",
	        [](PropertyTransformer &self, nb::handle concept_name, nb::handle df) {
		        return encode(self, concept_name, df, true);
	        },
	        "concept_name"_a.none(), "df"_a.none(),
	        "Fit the encoders of concept_name's listed properties on df's rows and return their feature matrix.")
	    .def(
	        "transform",
	        [](PropertyTransformer &self, nb::handle concept_name, nb::handle df) {
		        return encode(self, concept_name, df, false);
	        },
	        "concept_name"_a.none(), "df"_a.none(),
	        "Encode df's rows with the fitted state (fixed defaults where none was fitted).");
	// Exposes an object field for reading and writing, with None allowed on assignment. Assigned
	// values are stored as given, without the list_or_new step of the constructor.
	auto list_field = [&](const char *name, nb::object PropertyTransformer::*field) {
		cls.def_rw(name, field, nb::arg("value").none());
	};
	list_field("category", &PropertyTransformer::category);
	list_field("continuous", &PropertyTransformer::continuous);
	list_field("datetime", &PropertyTransformer::datetime);
	list_field("integer", &PropertyTransformer::integer);
	list_field("text", &PropertyTransformer::text);
	list_field("drop", &PropertyTransformer::drop);
	list_field("time_col", &PropertyTransformer::time_col);
	list_field("continuous_stats", &PropertyTransformer::continuous_stats);
	list_field("category_maps", &PropertyTransformer::category_maps);
	list_field("text_models", &PropertyTransformer::text_models);
	list_field("text_dims", &PropertyTransformer::text_dims);
	// Bound separately because this field is a C++ string, not a Python object, so the helper's
	// member pointer does not fit it.
	cls.def_rw("text_encoding", &PropertyTransformer::text_encoding);
	bind_transformer_json(cls);
}

} // namespace kelvo::predictive

namespace kelvo {

// Both binders fill the same module, the one that transformer_module looks up again at run time.
void register_predictive_transformer() {
	nb::module_ m = submodule(predictive::kTransformerModule);
	predictive::bind_property_transformer(m);
	predictive::bind_fallback_model(m);
}

} // namespace kelvo
