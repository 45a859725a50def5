/*
 * Carries a compiled statement through its fix-ups in a fixed order: a suffix on certain quoted
 * names, aggregate conditions, negations, and parameter markers last. Each step reads the text the
 * one before it left. Positions hold only for the text they were scanned from, so a step that
 * scans builds a new Lexed over the current text.
 */
#include "kelvo/compile/rewrite/sql_fixups.hpp"

#include "kelvo/compile/rewrite/fixup_text.hpp"

namespace kelvo::fixups {

std::vector<Text> split_top_level_commas(TextView s) {
	Lexed L(s);
	std::vector<Text> out;
	for (Span p : split_commas(L, 0, s.size())) {
		out.push_back(text(s, p));
	}
	return out;
}

Text postprocess_sql(TextView sql) {
	Text out(sql);
	if (out.find(U"allowed_in") != npos) {
		Lexed L(out);
		Text patched;
		size_t pos = 0;
		for (size_t i = 0; i + 1 < L.size(); i = L.next(i)) {
			if (L.literal_end(i) || out[i] != U'.') {
				continue;
			}
			size_t e = L.quoted_word_at(i + 1);
			// The quoted name is copied up to its end and the suffix follows it, so
			// `t."allowed_in"` becomes `t."allowed_in" || ''`.
			if (e && L.quoted_word(i + 1, e) == U"allowed_in") {
				patched.append(out, pos, e - pos);
				patched += U" || ''";
				pos = e;
			}
		}
		patched.append(out, pos, npos);
		out = std::move(patched);
	}
	out = fix_where_having(out);
	// A lone block goes to the rewrite as the whole text unless join_single is set; otherwise the
	// result holds only the rewritten spans and their separators.
	auto per_block = [&](auto rewrite, bool join_single) {
		Lexed L(out);
		std::vector<Span> blocks = union_all_blocks(L);
		if (blocks.size() == 1 && !join_single) {
			return rewrite(TextView(out));
		}
		std::vector<Text> parts;
		for (Span b : blocks) {
			parts.push_back(rewrite(TextView(out).substr(b.begin, b.end - b.begin)));
		}
		return join(parts, U" UNION ALL ");
	};
	if (contains_open_text(out, U"NOT(")) {
		out = per_block([](TextView b) { return rewrite_not_exists(b); }, false);
	}
	if (contains_open_text(out, U"NOT(EXISTS (SELECT 1 FROM")) {
		out = per_block(
		    [](TextView b) {
			    Text cur(b);
			    while (contains_open_text(cur, U"NOT(EXISTS (SELECT 1 FROM")) {
				    Text next = rewrite_anti_semijoin_exists(cur);
				    // One call may leave further matches, so it repeats; an unchanged text ends
				    // the loop even if the shape is still there.
				    if (next == cur) {
					    break;
				    }
				    cur = std::move(next);
			    }
			    return cur;
		    },
		    true);
	}
	// Only a whole single-quoted marker is a parameter; any other spelling is a name or text.
	Lexed L(out);
	constexpr std::u32string_view head = U"'__VESK_PARAM_";
	Text done;
	size_t pos = 0;
	for (size_t i = 0; i < L.size(); i = L.next(i)) {
		size_t e = L.literal_end(i);
		// A lone `e` or `E` before the quote marks an escape string, which is skipped; in
		// `LIKE'...'` the E ends a longer word, so the literal still counts.
		if (!e || out[i] != U'\'' ||
		    (i > 0 && (out[i - 1] == U'e' || out[i - 1] == U'E') && (i == 1 || !is_word_char(out[i - 2])))) {
			continue;
		}
		// The 4 is one name character plus the closing `__'`, which keeps the tail from
		// overlapping the head. `'__VESK_PARAM_p1__'` becomes `$p1`.
		if (e < i + head.size() + 4 || TextView(out).substr(i, head.size()) != head || out[e - 1] != U'\'' ||
		    out[e - 2] != U'_' || out[e - 3] != U'_') {
			continue;
		}
		size_t ns = i + head.size(), ne = e - 3;
		bool word = ne > ns;
		for (size_t k = ns; k < ne && word; ++k) {
			word = is_word_char(out[k]);
		}
		if (!word) {
			continue;
		}
		done.append(out, pos, i - pos);
		done += U"$";
		done.append(out, ns, ne - ns);
		pos = e;
	}
	done.append(out, pos, npos);
	return done;
}

} // namespace kelvo::fixups
