// The grounding's rows as solver arrays, and the special constraints rewritten as linear rows over
// auxiliary binaries.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/reasoners/prescriptive/solve_driver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>

namespace kelvo {

namespace {

constexpr double kBigMLimit = 1e9;

} // namespace

size_t SolverModel::add_col(double lo, double hi, int32_t t) {
	col_lo.push_back(lo);
	col_hi.push_back(hi);
	type.push_back(t);
	cost.push_back(0.0);
	return col_lo.size() - 1;
}

size_t SolverModel::add_row(double lo, double hi, const std::vector<std::pair<int32_t, double>> &entries) {
	int32_t r = int32_t(row_lo.size());
	row_lo.push_back(lo);
	row_hi.push_back(hi);
	for (auto [c, a] : entries) {
		entry_row.push_back(r);
		entry_col.push_back(c);
		entry_value.push_back(a);
	}
	return size_t(r);
}

namespace {

struct Entry {
	int32_t row, col;
	double value;
};

// The entries placed stably by a key below `size`: a counting sort that moves them whole.
template <class Key>
std::vector<Entry> bucketed(const std::vector<Entry> &entries, size_t size, Key key) {
	std::vector<size_t> start(size + 1, 0);
	for (const Entry &e : entries) {
		++start[size_t(key(e)) + 1];
	}
	std::partial_sum(start.begin(), start.end(), start.begin());
	std::vector<Entry> out(entries.size());
	for (const Entry &e : entries) {
		out[start[size_t(key(e))]++] = e;
	}
	return out;
}

// The grounding's rows come in no order: the entries are put in (row, column) order, one per pair,
// and the markers in (set, constraint, kind) order with their columns in key order, so the solver
// always gets the same model.
void in_key_order(SolverModel &m) {
	size_t n = m.entry_row.size();
	std::vector<Entry> entries(n);
	for (size_t e = 0; e < n; ++e) {
		entries[e] = {m.entry_row[e], m.entry_col[e], m.entry_value[e]};
	}
	entries = bucketed(entries, m.col_lo.size(), [](const Entry &e) { return e.col; });
	entries = bucketed(entries, m.row_lo.size(), [](const Entry &e) { return e.row; });
	// The grounding gives a coefficient per term: those of one row and column are one entry.
	m.entry_row.clear();
	m.entry_col.clear();
	m.entry_value.clear();
	for (const Entry &e : entries) {
		if (!m.entry_row.empty() && m.entry_row.back() == e.row && m.entry_col.back() == e.col) {
			m.entry_value.back() += e.value;
		} else {
			m.entry_row.push_back(e.row);
			m.entry_col.push_back(e.col);
			m.entry_value.push_back(e.value);
		}
	}
	for (auto &mk : m.markers) {
		std::vector<size_t> by_col(mk.cols.size());
		std::iota(by_col.begin(), by_col.end(), size_t(0));
		std::sort(by_col.begin(), by_col.end(), [&mk](size_t a, size_t b) { return mk.cols[a] < mk.cols[b]; });
		std::vector<int32_t> cols;
		std::vector<double> values;
		for (size_t k : by_col) {
			cols.push_back(mk.cols[k]);
			values.push_back(mk.values[k]);
		}
		mk.cols = std::move(cols);
		mk.values = std::move(values);
	}
	std::sort(m.markers.begin(), m.markers.end(), [](const SolverModel::Marker &a, const SolverModel::Marker &b) {
		return std::tie(a.set, a.constraint, a.kind) < std::tie(b.set, b.constraint, b.kind);
	});
}

} // namespace

namespace {

[[noreturn]] void malformed() {
	raise_error(PyExc_RuntimeError, "prescriptive solver: the grounding names a row or column it does not give");
}

} // namespace

SolverModel read_grounding(arrow::Batches &rows) {
	SolverModel m;
	std::optional<std::string> refusal;
	std::map<std::tuple<std::string, std::string, int64_t>, size_t> marker_of;
	const double inf = std::numeric_limits<double>::infinity();
	// Columns and rows come in no order: their vectors grow by doubling, and are cut to the numbers
	// given once all are read.
	size_t columns = 0, constraint_rows = 0;
	auto at = [](auto &values, int64_t index) -> auto & {
		if (values.size() <= size_t(index)) {
			values.resize(std::max(size_t(index) + 1, 2 * values.size()));
		}
		return values[size_t(index)];
	};
	// A batch's numbers, copied out a column at a time: a read per value would cost a call each.
	std::vector<int64_t> parts, is, js;
	std::vector<double> los, his, as;
	while (rows.next()) {
		auto part = rows.column("part"), name = rows.column("name"), key = rows.column("key"), i = rows.column("i"),
		     j = rows.column("j"), lo = rows.column("lo"), hi = rows.column("hi"), a = rows.column("a");
		for (auto *v : {&parts, &is, &js}) {
			v->clear();
		}
		for (auto *v : {&los, &his, &as}) {
			v->clear();
		}
		part.append_integers(parts);
		i.append_integers(is);
		j.append_integers(js);
		lo.append_reals(los);
		hi.append_reals(his);
		a.append_reals(as);
		for (size_t r = 0, n = rows.rows(); r < n; ++r) {
			// NULL is no index, no bound, no number.
			int64_t row = i.null(r) ? -1 : is[r], col = j.null(r) ? -1 : js[r];
			double low = lo.null(r) ? -inf : los[r], high = hi.null(r) ? inf : his[r];
			double number = as[r];
			switch (parts[r]) {
			case 0:
				if (col >= 0) {
					columns = std::max(columns, size_t(col) + 1);
					at(m.family, col) = name.text(r);
					at(m.key, col) = key.text(r);
					at(m.type, col) = int32_t(row);
					at(m.col_lo, col) = low;
					at(m.col_hi, col) = high;
				}
				break;
			case 1:
				if (row >= 0) {
					constraint_rows = std::max(constraint_rows, size_t(row) + 1);
					at(m.row_name, row) = name.text(r);
					at(m.row_key, row) = key.text(r);
					at(m.row_lo, row) = low;
					at(m.row_hi, row) = high;
				}
				break;
			case 2:
				m.entry_row.push_back(int32_t(row));
				m.entry_col.push_back(int32_t(col));
				m.entry_value.push_back(number);
				break;
			case 3:
				m.has_objective = true;
				m.maximize = name.text(r) == "maximize";
				if (col < 0) {
					m.offset = number;
				} else {
					// A coefficient per term: those of one column are its cost.
					at(m.cost, col) += number;
				}
				break;
			case 4: {
				std::string constraint(name.text(r)), kind(key.text(r));
				auto [found, fresh] = marker_of.try_emplace({constraint, kind, row}, m.markers.size());
				if (fresh) {
					m.markers.push_back({constraint, kind, row, {}, {}});
				}
				if (col >= 0) {
					m.markers[found->second].cols.push_back(int32_t(col));
					m.markers[found->second].values.push_back(number);
				}
				break;
			}
			case 5: {
				// Of several, the same one every time: the rows come in no order.
				std::string_view text = name.text(r);
				if (!refusal || text < *refusal) {
					refusal = std::string(text);
				}
				break;
			}
			default:
				break;
			}
		}
	}
	if (refusal) {
		// The engine's refusal, raised here: its statement has not failed the caller's transaction.
		raise_error(PyExc_ValueError, *refusal);
	}
	m.problem_cols = columns;
	m.problem_rows = constraint_rows;
	for (auto *v : {&m.col_lo, &m.col_hi, &m.cost}) {
		v->resize(m.problem_cols, 0.0);
	}
	m.type.resize(m.problem_cols, 0);
	m.family.resize(m.problem_cols);
	m.key.resize(m.problem_cols);
	for (auto *v : {&m.row_lo, &m.row_hi}) {
		v->resize(m.problem_rows, 0.0);
	}
	m.row_name.resize(m.problem_rows);
	m.row_key.resize(m.problem_rows);
	for (size_t e = 0; e < m.entry_row.size(); ++e) {
		if (m.entry_row[e] < 0 || size_t(m.entry_row[e]) >= m.problem_rows || m.entry_col[e] < 0 ||
		    size_t(m.entry_col[e]) >= m.problem_cols) {
			malformed();
		}
	}
	for (const auto &mk : m.markers) {
		bool on_row = mk.kind == "!=" || mk.kind == "implies";
		if (on_row && (mk.set < 0 || size_t(mk.set) >= m.problem_rows)) {
			malformed();
		}
		for (int32_t c : mk.cols) {
			if (c < 0 || size_t(c) >= m.problem_cols) {
				malformed();
			}
		}
	}
	in_key_order(m);
	return m;
}

namespace {

[[noreturn]] void refuse_bounds(const std::string &constraint, const std::string &kind) {
	raise_error(PyExc_ValueError, "prescriptive solver: constraint '" + constraint + "' (" + kind +
	                                  ") needs finite bounds below 1e9 on its variables: give the family lower= and "
	                                  "upper= bounds");
}

double finite(double v, const SolverModel::Marker &mk) {
	if (!std::isfinite(v) || std::fabs(v) > kBigMLimit) {
		refuse_bounds(mk.constraint, mk.kind);
	}
	return v;
}

// x_c may be non-zero only where its indicators allow: lo_c * (sum) <= x_c <= hi_c * (sum).
void indicate(SolverModel &m, const SolverModel::Marker &mk, int32_t c, const std::vector<int32_t> &indicators) {
	double lo = finite(m.col_lo[c], mk), hi = finite(m.col_hi[c], mk);
	std::vector<std::pair<int32_t, double>> upper{{c, 1.0}}, lower{{c, 1.0}};
	for (int32_t y : indicators) {
		upper.push_back({y, -hi});
		lower.push_back({y, -lo});
	}
	double inf = std::numeric_limits<double>::infinity();
	m.add_row(-inf, 0.0, upper);
	m.add_row(0.0, inf, lower);
}

using Entries = std::vector<std::pair<int32_t, double>>;

// The least and greatest values a row can take over its columns' bounds.
std::pair<double, double> activity(const SolverModel &m, const Entries &row, const SolverModel::Marker &mk) {
	double least = 0, most = 0;
	for (auto [c, a] : row) {
		double lo = finite(m.col_lo[c], mk) * a, hi = finite(m.col_hi[c], mk) * a;
		least += std::min(lo, hi);
		most += std::max(lo, hi);
	}
	return {least, most};
}

double big_m(double value, const SolverModel::Marker &mk) {
	if (value > kBigMLimit) {
		refuse_bounds(mk.constraint, mk.kind);
	}
	return std::max(value, 0.0);
}

Entries with(Entries row, int32_t c, double a) {
	row.push_back({c, a});
	return row;
}

// row != b: row >= b + 1 unless y, row <= b - 1 if y.
void not_equal(SolverModel &m, const SolverModel::Marker &mk, size_t r, const Entries &row) {
	double inf = std::numeric_limits<double>::infinity();
	double b = m.row_hi[r];
	auto [least, most] = activity(m, row, mk);
	double big = std::max(big_m(b + 1 - least, mk), big_m(most - b + 1, mk));
	int32_t y = int32_t(m.add_col(0.0, 1.0, 2));
	m.add_row(b + 1, inf, with(row, y, big));
	m.add_row(-inf, b - 1 + big, with(row, y, big));
}

// The row holds only where the indicator column x equals v (0 or 1).
void implication(SolverModel &m, const SolverModel::Marker &mk, size_t r, const Entries &row) {
	double inf = std::numeric_limits<double>::infinity();
	if (mk.cols.size() != 1 || (mk.values[0] != 0.0 && mk.values[0] != 1.0)) {
		raise_error(PyExc_ValueError, "prescriptive solver: constraint '" + mk.constraint +
		                                  "' (implies) needs a condition x == 0 or x == 1 on a binary variable");
	}
	int32_t x = mk.cols[0];
	bool when_one = mk.values[0] == 1.0;
	auto [least, most] = activity(m, row, mk);
	double lo = m.row_lo[r], hi = m.row_hi[r];
	if (std::isfinite(hi)) {
		double big = big_m(most - hi, mk);
		m.add_row(-inf, when_one ? hi + big : hi, with(row, x, when_one ? big : -big));
	}
	if (std::isfinite(lo)) {
		double big = big_m(lo - least, mk);
		m.add_row(when_one ? lo - big : lo, inf, with(row, x, when_one ? -big : big));
	}
}

} // namespace

void reformulate_markers(SolverModel &m) {
	double inf = std::numeric_limits<double>::infinity();
	std::map<size_t, Entries> rows;
	for (const auto &mk : m.markers) {
		if (mk.kind == "!=" || mk.kind == "implies") {
			rows[size_t(mk.set)];
		}
	}
	for (size_t e = 0; e < m.entry_row.size() && !rows.empty(); ++e) {
		auto at = rows.find(size_t(m.entry_row[e]));
		if (at != rows.end()) {
			at->second.push_back({m.entry_col[e], m.entry_value[e]});
		}
	}
	for (const auto &mk : m.markers) {
		const auto &cols = mk.cols;
		if (mk.kind == "!=" || mk.kind == "implies") {
			size_t r = size_t(mk.set);
			const Entries &row = rows[r];
			if (mk.kind == "!=") {
				not_equal(m, mk, r, row);
			} else {
				implication(m, mk, r, row);
			}
			// The original row stays for its instance and shadow price, with no bound of its own.
			m.row_lo[r] = -inf;
			m.row_hi[r] = inf;
		} else if (mk.kind == "sos1" || mk.kind == "sos2") {
			size_t n = mk.kind == "sos1" ? cols.size() : (cols.size() > 1 ? cols.size() - 1 : cols.size());
			std::vector<int32_t> y;
			std::vector<std::pair<int32_t, double>> one;
			for (size_t k = 0; k < n; ++k) {
				y.push_back(int32_t(m.add_col(0.0, 1.0, 2)));
				one.push_back({y.back(), 1.0});
			}
			m.add_row(-inf, 1.0, one);
			for (size_t k = 0; k < cols.size(); ++k) {
				std::vector<int32_t> allowed;
				if (mk.kind == "sos1" || cols.size() == 1) {
					allowed.push_back(y[k]);
				} else {
					// Segment k joins columns k and k + 1.
					if (k > 0) {
						allowed.push_back(y[k - 1]);
					}
					if (k < n) {
						allowed.push_back(y[k]);
					}
				}
				indicate(m, mk, cols[k], allowed);
			}
		} else if (mk.kind == "all_different") {
			// Per pair: x_a - x_b >= 1 when y is 0, <= -1 when y is 1.
			for (size_t p = 0; p < cols.size(); ++p) {
				for (size_t q = p + 1; q < cols.size(); ++q) {
					int32_t a = cols[p], b = cols[q];
					double big = 1.0 + std::max(finite(m.col_hi[a], mk) - finite(m.col_lo[b], mk),
					                            finite(m.col_hi[b], mk) - finite(m.col_lo[a], mk));
					if (big > kBigMLimit) {
						refuse_bounds(mk.constraint, mk.kind);
					}
					int32_t y = int32_t(m.add_col(0.0, 1.0, 2));
					m.add_row(1.0, inf, {{a, 1.0}, {b, -1.0}, {y, big}});
					m.add_row(-inf, big - 1.0, {{a, 1.0}, {b, -1.0}, {y, big}});
				}
			}
		}
	}
	m.markers.clear();
}

} // namespace kelvo
