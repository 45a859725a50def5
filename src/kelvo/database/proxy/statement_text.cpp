// The proxy's statement patterns and quote-aware scanners, as module functions of
// kelvo_duckdb.proxy. Patterns are compiled by Python's `re`, whose Unicode semantics they assume;
// the statement path and the view upkeep read the shapes they need with sql_scan's readers
// (sql_scan.hpp, write_shapes.hpp), which follow these patterns exactly.
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/database/proxy/binders.hpp"
#include "kelvo/database/proxy/edge_mirror.hpp"

#include <iterator>
#include <string>
#include <vector>

namespace kelvo {

using sql_scan::Text;

// Carries statement text between Python and the C++ scanners, and publishes both the scanners and
// the compiled patterns to Python. scan_text copies a string into one char32_t per code point, so
// an index found in C++ is the same index in the Python string, and py_text turns a result back.
// bind_statement_text compiles the table from pattern_defs with `re`, then defines wrappers that
// copy their string, run a reader and return plain Python values. A failed conversion throws
// nb::python_error, which carries the exception Python has already set.
Text scan_text(nb::handle s) {
	Py_ssize_t n = PyUnicode_GetLength(s.ptr());
	if (n < 0) {
		throw nb::python_error();
	}
	Text out(static_cast<size_t>(n), U'\0');
	if (n > 0 && !PyUnicode_AsUCS4(s.ptr(), reinterpret_cast<Py_UCS4 *>(out.data()), n, 0)) {
		throw nb::python_error();
	}
	return out;
}

// Does the same conversion as scan_text, but keeps a text that fits in the member buffer small_
// and so spares short statements a heap allocation.
StatementChars::StatementChars(nb::handle s) {
	Py_ssize_t n = PyUnicode_GetLength(s.ptr());
	if (n < 0) {
		throw nb::python_error();
	}
	size_ = static_cast<size_t>(n);
	char32_t *out = small_;
	// A text of exactly the buffer's length still fits, because the copy below is asked to write
	// no terminating null.
	if (size_ > std::size(small_)) {
		large_.resize(size_);
		out = large_.data();
		// Assigned only for a long text; a short one relies on the value data_ has from its
		// declaration. It points into large_, so large_ must not be resized after this.
		data_ = out;
	}
	if (n > 0 && !PyUnicode_AsUCS4(s.ptr(), reinterpret_cast<Py_UCS4 *>(out), n, 0)) {
		throw nb::python_error();
	}
}

// Python copies the characters into a new string, so the view need only live until the call
// returns. The new reference is handed to nb::str by steal, without a second increment.
nb::str py_text(sql_scan::TextView t) {
	PyObject *o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), static_cast<Py_ssize_t>(t.size()));
	if (!o) {
		throw nb::python_error();
	}
	return nb::steal<nb::str>(o);
}

namespace {

nb::list from_texts(const std::vector<Text> &items) {
	nb::list out;
	for (const auto &t : items) {
		out.append(py_text(t));
	}
	return out;
}

// Has no capturing group and no anchor, so it can be joined into a longer pattern without shifting
// the group numbers there.
constexpr const char *kInsertInto = R"re(insert\s+(?:or\s+(?:ignore|replace)\s+)?into)re";
// Adds two capturing groups wherever it is used, the first for a quoted name and the second for a
// bare one, and only one of them is set in a match. In _ALTER_ADD_COLUMN_RE the table is therefore
// group 1 or 2, and the column group 3 or 4.
constexpr const char *kIdent = R"re((?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*)))re";

// One row of the pattern table: the module attribute to set, the expression's source and its
// flags. The flag bits are this table's own, not the values of Python's constants, and 3 asks for
// both.
struct PatternDef {
	const char *name;
	std::string text;
	int flags; // 1 IGNORECASE, 2 DOTALL
};

// Where a C++ reader mirrors a pattern, as match_ddl_table does _DDL_TABLE_RE, the two have to
// change together, or Python and the statement path will read the same statement differently.
std::vector<PatternDef> pattern_defs() {
	// Both fragments are held as std::string because two plain character pointers cannot be joined
	// with +.
	const std::string ins = kInsertInto;
	const std::string id = kIdent;
	// The raw strings need the `re` delimiter, since many patterns contain a closing parenthesis
	// followed by a quote, which would end an undelimited one. Groups are found by number, so a
	// new capturing group shifts those after it. For `insert into t (a, b) values (1, 2)`,
	// _INSERT_PATTERN gives t, a, b and `1, 2`. Where a pattern allows up to two qualifiers, the
	// name is the last part: in `delete from a.b.t`, _FIVM_RETURNING_TARGET_RE has `delete from`
	// as group 2 and t as group 3.
	return {
	    {"_INSERT_PATTERN",
		 ins +
		     R"re(\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)\s*values\s*\(\s*(.*?)\s*\))re",
		 1},
	    {"_UPDATE_PATTERN",
		 R"re(update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*([^\s;]+)\s+where\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*(.*))re",
		 1},
	    {"_INSERT_SELECT_PATTERN",
		 ins +
		     R"re(\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)\s*select\s+("?[a-zA-Z0-9_-]+"?)\s*,\s*("?[a-zA-Z0-9_-]+"?)\s+from\s+(.*))re",
		 1},
	    {"_UPDATE_FROM_PATTERN",
		 R"re(update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*"?([a-zA-Z0-9_-]+)"?\s+from\s+([a-zA-Z0-9_-]+)\s+where\s+.*?\."?([a-zA-Z0-9_-]+)"?\s*=\s*.*?\."?([a-zA-Z0-9_-]+)"?)re",
		 1},
	    {"_FIVM_INSERT_PATTERN", ins + R"re(\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*values\s*(\(.*)$)re",
		 3},
	    {"_FIVM_INSERT_SELECT_PATTERN",
		 ins + R"re(\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*(select\s+.+?)\s*;?\s*$)re", 3},
	    {"_FIVM_DELETE_PATTERN", R"re(delete\s+from\s+"?([a-zA-Z0-9_-]+)"?\s+where\s+(.+?)\s*;?\s*$)re", 1},
	    {"_FIVM_UPDATE_PATTERN",
		 R"re(update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+((?:(?!\bfrom\b|\bwhere\b).)+?)\s+where\s+(.+?)\s*;?\s*$)re", 1},
	    {"_FIVM_EQUALITY_PATTERN", R"re(^\s*"?([a-zA-Z0-9_-]+)"?\s*=\s*(.+?)\s*$)re", 0},
	    {"_FIVM_AND_SPLIT", R"re(\s+and\s+)re", 1},
	    {"_FIVM_RETURNING_TARGET_RE",
		 R"re(^\s*(?:()re" + ins +
		     R"re()|(delete\s+from))\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?)re",
		 1},
	    {"_FIVM_ANY_WRITE_TARGET_RE",
		 R"re(\b(?:)re" + ins +
		     R"re()\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?|\bupdate\s+(?!set\b)(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?\s|\bdelete\s+from\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?)re",
		 1},
	    {"_FIVM_UPSERT_DO_UPDATE_RE",
		 R"re(\bon\s+conflict\b(?:(?!\bdo\s+nothing\b).)*\bdo\s+update\b|\binsert\s+or\s+replace\b)re", 3},
	    {"_FIVM_UPDATE_TARGET_RE",
		 R"re(^\s*update\s+(?:(\"?[a-zA-Z0-9_-]+\"?(?:\s*\.\s*\"?[a-zA-Z0-9_-]+\"?)?)\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?(?:\s+as\s+\"?([a-zA-Z0-9_-]+)\"?|\s+(?!set\b)\"?([a-zA-Z0-9_-]+)\"?)?\s+set\b)re",
		 1},
	    {"_BARE_FROM_RE", R"re(\bfrom\b)re", 1},
	    {"_FIVM_RETURNING_RE", R"re(\breturning\b)re", 1},
	    {"_FIVM_WRITE_REF_RE",
		 R"re(^\s*(?:)re" + ins +
		     R"re(|delete\s+from|update)\s+((?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?))re",
		 1},
	    {"_FIVM_WHOLE_TABLE_WRITE_RE",
		 R"re(^\s*(?:truncate\s+(?:table\s+)?|drop\s+table\s+(?:if\s+exists\s+)?|create\s+or\s+replace\s+(?:temp\s+|temporary\s+)?table\s+|create\s+(?:temp\s+|temporary\s+)?table\s+(?:if\s+not\s+exists\s+)?(?=[^\s(;]+\s+as\b)|copy\s+)((?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?)(?:\s*$|\s*;|(?=\s+as\b)|(?=\s*\()|(?=\s+from\b)))re",
		 1},
	    {"_WRITE_STATEMENT_RE", R"re(^\s*(insert|update|delete)\b)re", 1},
	    {"_VESK_CLEAR_CATALOG_RE", R"re(\bvesk_clear_catalog\b)re", 1},
	    {"_FIVM_VIEW_REGISTRATION_RE", R"re(vesk_create_incremental_view|vesk_fivm|vesk_register)re", 1},
	    {"_FIVM_CREATE_VIEW_RE", R"re(vesk_create_incremental_view)re", 1},
	    {"_FIVM_CREATE_VIEW_NAME_RE", R"re(vesk_create_incremental_view(?:_recursive)?\s*\(\s*'([^']+)')re", 1},
	    {"_DOLLAR_QUOTE_RE", R"re(\$([A-Za-z_][A-Za-z0-9_]*)?\$)re", 0},
	    {"_ALTER_ADD_COLUMN_RE",
		 R"re(^\s*alter\s+table\s+(?:if\s+exists\s+)?)re" + id +
		     R"re(\s+add\s+(?:column\s+)?(?:if\s+not\s+exists\s+)?)re" + id + R"re(\s)re",
		 1},
	    {"_DDL_TABLE_RE",
		 R"re(^\s*(?:create|drop|alter)\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+|global\s+|local\s+)?(?:table|view)\s+(?:if\s+(?:not\s+)?exists\s+)?)re" +
		     id + R"re((?=[\s(;]|$))re",
		 1},
	    {"_SCHEMA_CONTEXT_RE", R"re(^\s*set\s+(schema|search_path)\b)re", 1},
	    {"_COLUMN_SAFE_LEADING_RE",
		 R"re(^\s*(select|with|insert|update|delete|pragma|set|reset|explain|describe|show|begin|start|commit|checkpoint|install|load|analyze|vacuum)\b)re",
		 1},
	    {"_CREATE_TABLE_PLAIN_RE",
		 R"re(^\s*create\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+)?table\s+(?:if\s+not\s+exists\s+)?)re" + id +
		     R"re(\s*\()re",
		 1},
	};
}

} // namespace

// The module passed in is not used; everything is set on the proxy submodule. An expression that
// `re` rejects raises here, while the module is being set up, rather than at its first use.
void bind_statement_text(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.proxy");
	nb::module_ re = nb::module_::import_("re");
	m.attr("_INSERT_INTO_RE") = kInsertInto;
	m.attr("_IDENT") = kIdent;
	nb::object ignorecase = re.attr("IGNORECASE"), dotall = re.attr("DOTALL");
	for (const auto &def : pattern_defs()) {
		// Starts from a plain 0, so a pattern without flags still passes a valid argument. No
		// pattern gets MULTILINE, so `^` matches only at the start of the whole text.
		nb::object flags = nb::int_(0);
		if (def.flags & 1) {
			flags = flags | ignorecase;
		}
		if (def.flags & 2) {
			flags = flags | dotall;
		}
		m.attr(def.name) = re.attr("compile")(def.text, flags);
	}

	m.def(
	    "_is_schema_only_ddl", [](nb::handle query) { return sql_scan::is_schema_only_ddl(scan_text(query)); },
	    "query_str"_a);
	m.def(
	    "_may_hold_edge_write",
	    [](nb::handle query) {
		    // Converted once into a local, so that the check and the facts it receives describe
		    // the same characters.
		    sql_scan::Text text = scan_text(query);
		    return may_hold_edge_write(text, sql_scan::text_facts(text));
	    },
	    "query_str"_a);
	// Gives a pair of the end and whether the literal was terminated, or None both when no literal
	// is found at i and when i is past the text.
	m.def(
	    "_skip_literal",
	    [](nb::handle sql, size_t i) -> nb::object {
		    auto text = scan_text(sql);
		    if (i >= text.size()) {
			    return nb::none(); // nothing starts past the end
		    }
		    auto lit = sql_scan::skip_literal(text, i);
		    return lit ? nb::object(nb::make_tuple(lit->end, lit->terminated)) : nb::none();
	    },
	    "sql"_a, "i"_a);
	m.def(
	    "_split_statements", [](nb::handle sql) { return from_texts(sql_scan::split_statements(scan_text(sql))); },
	    "sql"_a);
	// Returns pairs of index and depth, with the completeness flag beside them; the caller has to
	// look at the flag before relying on the positions.
	m.def(
	    "_scan_outside_literals",
	    [](nb::handle stmt) {
		    auto scan = sql_scan::scan_outside_literals(scan_text(stmt));
		    nb::list positions;
		    for (const auto &p : scan.positions) {
			    positions.append(nb::make_tuple(p.index, p.depth));
		    }
		    return nb::make_tuple(positions, scan.complete);
	    },
	    "stmt"_a);
	// None means that the text could not be read to its end, which differs from an empty set. Both
	// are false in a Python condition, so callers need to test for None itself.
	m.def(
	    "_positions_outside_literals",
	    [](nb::handle stmt) -> nb::object {
		    auto scan = sql_scan::scan_outside_literals(scan_text(stmt));
		    if (!scan.complete) {
			    return nb::none();
		    }
		    nb::set out;
		    for (const auto &p : scan.positions) {
			    out.add(nb::int_(p.index));
		    }
		    return out;
	    },
	    "stmt"_a);
	// Yields the matches that start outside a literal. For `select 'from' from t` and a pattern
	// for `from`, the match at 8 is dropped and the one at 14 kept. Both branches return an
	// iterator, which can be walked only once.
	m.def(
	    "_matches_outside_literals",
	    [](nb::handle pat, nb::handle stmt) {
		    auto scan = sql_scan::scan_outside_literals(scan_text(stmt));
		    nb::object matches = pat.attr("finditer")(stmt);
		    if (!scan.complete) {
			    return matches; // unreadable: every match counts, so callers stay conservative
		    }
		    std::vector<bool> outside;
		    for (const auto &p : scan.positions) {
			    // Relies on positions in rising order, since a smaller index would shrink the
			    // vector and lose later entries. Positions 0, 1 and 5 give six entries, with 2 to
			    // 4 false.
			    outside.resize(p.index + 1, false);
			    outside[p.index] = true;
		    }
		    // The filter runs lazily, after this function has returned, so the predicate has to
		    // own the vector rather than refer to a local.
		    nb::object keep = nb::cpp_function([outside = std::move(outside)](nb::handle match) {
			    size_t start = nb::cast<size_t>(match.attr("start")());
			    // Only the start of the match is tested. A start beyond the vector comes after the
			    // last outside position, so it is refused.
			    return start < outside.size() && outside[start];
		    });
		    return nb::module_::import_("builtins").attr("filter")(keep, matches);
	    },
	    "pattern"_a, "stmt"_a);
	m.def(
	    "_word_at",
	    [](nb::handle stmt, size_t i, nb::handle word) {
		    return sql_scan::word_at(scan_text(stmt), i, scan_text(word));
	    },
	    "stmt"_a, "i"_a, "word"_a);
	// The converted text is a temporary that lives until the end of the return expression; py_text
	// copies the result before then. The other one-line wrappers depend on the same order.
	m.def(
	    "_strip_leading_ctes", [](nb::handle stmt) { return py_text(sql_scan::strip_leading_ctes(scan_text(stmt))); },
	    "stmt"_a);
	m.def(
	    "_has_comment_or_returning_outside_literals",
	    [](nb::handle stmt) { return sql_scan::has_comment_or_returning_outside_literals(scan_text(stmt)); }, "stmt"_a);
	// None stands for no result from the reader, so it stays distinct from an empty string, which
	// is what a text of nothing but comments could leave.
	m.def(
	    "_without_comments",
	    [](nb::handle sql) -> nb::object {
		    auto out = sql_scan::without_comments(scan_text(sql));
		    return out ? nb::object(py_text(*out)) : nb::none();
	    },
	    "sql"_a);
	m.def(
	    "_strip_trailing_comments",
	    [](nb::handle sql) { return py_text(sql_scan::strip_trailing_comments(scan_text(sql))); }, "sql"_a);
	// The tuple has three items in a fixed order: the text before the WHERE, the predicate and the
	// placeholders value. Either text may be None.
	m.def(
	    "_split_top_level_where",
	    [](nb::handle stmt) {
		    auto w = sql_scan::split_top_level_where(scan_text(stmt));
		    // Tests whether the optional holds a value, not whether the text is empty, so an empty
		    // part comes back as an empty string.
		    auto opt = [](const std::optional<Text> &t) -> nb::object {
			    return t ? nb::object(py_text(*t)) : nb::none();
		    };
		    return nb::make_tuple(opt(w.before), opt(w.predicate), w.placeholders);
	    },
	    "stmt"_a);
	m.def(
	    "_split_top_level_commas",
	    [](nb::handle text) { return from_texts(sql_scan::split_top_level_commas(scan_text(text))); }, "text"_a);
	// As above, None reports that there was no result, while an empty list would be a result with
	// no items.
	m.def(
	    "_split_sql_tuple",
	    [](nb::handle text) -> nb::object {
		    auto items = sql_scan::split_sql_tuple(scan_text(text));
		    return items ? nb::object(from_texts(*items)) : nb::none();
	    },
	    "text"_a);
	m.def(
	    "_unquote_sql_literal",
	    [](nb::handle token) { return py_text(sql_scan::unquote_sql_literal(scan_text(token))); }, "token"_a);
}

} // namespace kelvo
