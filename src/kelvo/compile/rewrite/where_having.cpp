// Aggregate conditions moved from a WHERE to a HAVING of its own GROUP BY.
#include "kelvo/compile/rewrite/fixup_text.hpp"
#include "kelvo/compile/rewrite/sql_fixups.hpp"

#include <map>

namespace kelvo::fixups {

namespace {

constexpr std::u32string_view kAggregatePrefixes[] = {U"COUNT(", U"SUM(",       U"AVG(",          U"MIN(",
                                                      U"MAX(",   U"ANY_VALUE(", U"ALL_DIFFERENT("};

// One pass over the WHERE keywords, the last first. A rewrite replaces its WHERE's text up to its
// trailing clauses and keeps the rest, so rewrites are recorded as edits of the text as found and
// applied once at the end; only a WHERE whose reading would run into an edited stretch has the
// text rebuilt first. The keyword searches answer from sorted match lists, so no WHERE searches
// the text to its end.
class WhereToHaving {
public:
	explicit WhereToHaving(TextView sql) : text_(sql) {
		index();
	}

	Text run() {
		std::vector<size_t> wheres;
		for (size_t i = 0; i < lexed_->size(); i = lexed_->next(i)) {
			if (lexed_->keyword_at(i, U"WHERE")) {
				wheres.push_back(i);
			}
		}
		for (auto it = wheres.rbegin(); it != wheres.rend(); ++it) {
			if (!visit(*it)) {
				materialise();
				visit(*it);
			}
		}
		materialise();
		return text_;
	}

private:
	struct Edit {
		size_t start, resume;
		Text with;
	};

	void index() {
		lexed_.emplace(text_);
		const Lexed &L = *lexed_;
		group_bys_.clear();
		guards_.clear();
		for (size_t i = 0; i < L.size(); i = L.next(i)) {
			size_t e = L.two_words_at(i, U"GROUP", U"BY");
			if (e != npos) {
				group_bys_.push_back({i, e});
			}
		}
		// The guard words are a raw test: literals are not skipped.
		for (size_t i = 0; i < text_.size(); ++i) {
			for (std::u32string_view w :
			     {std::u32string_view(U"SELECT"), std::u32string_view(U"UNION"), std::u32string_view(U"WITH")}) {
				if (i + w.size() <= text_.size()) {
					bool same = true;
					for (size_t k = 0; k < w.size() && same; ++k) {
						same = up(text_[i + k]) == w[k];
					}
					if (same) {
						guards_.push_back({i, i + w.size()});
					}
				}
			}
		}
		guard_min_end_.assign(guards_.size() + 1, npos);
		for (size_t k = guards_.size(); k-- > 0;) {
			guard_min_end_[k] = std::min(guard_min_end_[k + 1], guards_[k].end);
		}
	}

	// Whether a guard word lies wholly inside [a, b).
	bool guarded(size_t a, size_t b) const {
		auto it =
		    std::lower_bound(guards_.begin(), guards_.end(), a, [](const Span &s, size_t v) { return s.begin < v; });
		return guard_min_end_[static_cast<size_t>(it - guards_.begin())] <= b;
	}

	size_t boundary() const {
		return edits_.empty() ? text_.size() : edits_.back().start;
	}

	// False when the reading reaches edited text; the caller rebuilds the text and asks again.
	bool visit(size_t w) {
		const Lexed &L = *lexed_;
		size_t b = boundary();
		auto g = std::lower_bound(group_bys_.begin(), group_bys_.end(), w,
		                          [](const Span &s, size_t v) { return s.begin < v; });
		if (g == group_bys_.end() || g->end > b) {
			if (edits_.empty() || guarded(w + 5, b)) {
				return true;
			}
			return false;
		}
		if (guarded(w + 5, g->begin)) {
			return true;
		}
		std::vector<Text> plain, aggregates;
		for (Span c : split_and(L, w + 5, g->begin)) {
			bool aggregate = false;
			for (auto prefix : kAggregatePrefixes) {
				aggregate = aggregate || contains_open(L, c, prefix);
			}
			(aggregate ? aggregates : plain).push_back(text(L.t, c));
		}
		if (aggregates.empty()) {
			return true;
		}
		// The GROUP BY part ends at a parenthesis that closes an enclosing block, or at a set
		// operator at depth 0.
		size_t end = L.size();
		long depth = 0;
		for (size_t i = g->end; i < L.size(); i = L.next(i)) {
			if (i >= b) {
				return false;
			}
			if (L.literal_end(i)) {
				continue;
			}
			char32_t c = L.t[i];
			if (c == U'(') {
				++depth;
			} else if (c == U')') {
				if (depth == 0) {
					end = i;
					break;
				}
				--depth;
			} else if (depth == 0 &&
			           (L.text_at(i, U"UNION") || L.text_at(i, U"INTERSECT") || L.text_at(i, U"EXCEPT"))) {
				end = i;
				break;
			}
		}
		if (end == L.size() && b < L.size()) {
			return false;
		}
		size_t trailing = end;
		for (auto stop : {0, 1, 2}) {
			for (size_t i = g->end; i < end && trailing == end; i = L.next(i)) {
				bool hit = stop == 0   ? L.keyword_at(i, U"QUALIFY")
				           : stop == 1 ? L.two_words_at(i, U"ORDER", U"BY") != npos
				                       : L.keyword_at(i, U"LIMIT");
				if (hit) {
					trailing = i;
				}
			}
			if (trailing != end) {
				break;
			}
		}
		Span grouping{g->end, trailing};
		std::optional<Span> having;
		depth = 0;
		for (size_t i = g->end; i < trailing; i = L.next(i)) {
			if (L.literal_end(i)) {
				continue;
			}
			depth += L.t[i] == U'(' ? 1 : L.t[i] == U')' ? -1 : 0;
			if (depth == 0 && L.keyword_at(i, U"HAVING")) {
				grouping.end = i;
				having = trimmed(L.t, {i + 6, trailing});
				break;
			}
		}
		Text seg;
		if (!plain.empty()) {
			seg += U" WHERE " + join(plain, U" AND ");
		}
		seg += U" GROUP BY " + text(L.t, trimmed(L.t, grouping));
		seg += U" HAVING ";
		if (having && having->end > having->begin) {
			seg += text(L.t, *having) + U" AND ";
		}
		seg += join(aggregates, U" AND ");
		if (trailing < L.size()) {
			seg += U" ";
		}
		edits_.push_back({w, trailing, std::move(seg)});
		return true;
	}

	void materialise() {
		if (edits_.empty()) {
			return;
		}
		Text out;
		out.reserve(text_.size());
		size_t pos = 0;
		for (auto it = edits_.rbegin(); it != edits_.rend(); ++it) {
			out.append(text_, pos, it->start - pos);
			out += it->with;
			pos = it->resume;
		}
		out.append(text_, pos, npos);
		text_ = std::move(out);
		edits_.clear();
		index();
	}

	Text text_;
	std::optional<Lexed> lexed_;
	std::vector<Span> group_bys_, guards_;
	std::vector<size_t> guard_min_end_;
	std::vector<Edit> edits_;
};

} // namespace

Text fix_where_having(TextView sql) {
	return WhereToHaving(sql).run();
}

} // namespace kelvo::fixups
