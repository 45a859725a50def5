#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"

namespace vesk::compile {

namespace {

// Marks a fragment in rendered text until the block is assembled: 0xFE, like the aliases' 0xFF,
// is a byte that valid UTF-8, and so no decoded field or carried SQL, ever holds.
constexpr char kMark = '\xFE';

} // namespace

std::string Block::placeholder(int fragment) {
	return std::string(1, kMark) + std::to_string(fragment) + kMark;
}

std::string Block::hoistable(std::string sql, int scope) {
	if (effective(scope) != 0) {
		return sql; // inside a subquery of its own: it moves with that subquery
	}
	Fragment f;
	f.sql = std::move(sql);
	f.in_call = aggregate_depth > 0;
	fragments.push_back(std::move(f));
	return placeholder(static_cast<int>(fragments.size()) - 1);
}

std::vector<int> Block::fragments_in(const std::string &text) const {
	std::vector<int> out;
	for (size_t i = text.find(kMark); i != std::string::npos; i = text.find(kMark, i)) {
		auto end = text.find(kMark, i + 1);
		out.push_back(std::stoi(text.substr(i + 1, end - i - 1)));
		i = end + 1;
	}
	return out;
}

std::string Block::unfragmented(const std::string &text) const {
	std::string out;
	size_t i = 0;
	for (auto mark = text.find(kMark); mark != std::string::npos; mark = text.find(kMark, i)) {
		auto end = text.find(kMark, mark + 1);
		const int id = std::stoi(text.substr(mark + 1, end - mark - 1));
		out.append(text, i, mark - i);
		out += fragments[id].aggregate < 0 ? unfragmented(fragments[id].sql) : text.substr(mark, end + 1 - mark);
		i = end + 1;
	}
	return out.append(text, i, std::string::npos);
}

std::string Block::resolve(const std::string &text, Place place) {
	std::string out;
	size_t i = 0;
	while (true) {
		auto mark = text.find(kMark, i);
		if (mark == std::string::npos) {
			out.append(text, i, std::string::npos);
			return out;
		}
		out.append(text, i, mark - i);
		auto end = text.find(kMark, mark + 1);
		const int id = std::stoi(text.substr(mark + 1, end - mark - 1));
		i = end + 1;
		// A grouped block's select list holds no subquery: its WHERE would reach the select items
		// that follow in the library's WHERE-to-HAVING scan.
		const bool hoist = place == Place::Select && grouped;
		if (fragments[id].aggregate < 0) {
			if (!hoist) {
				out += resolve(fragments[id].sql, Place::Other);
				continue;
			}
			if (fragments[id].lateral.empty()) {
				auto alias = quote_identifier(ctx.aliases.make('l'));
				auto body = resolve(fragments[id].sql, Place::Other);
				laterals.push_back("CROSS JOIN LATERAL (SELECT " + body + " AS \"v\") AS " + alias);
				fragments[id].lateral = alias;
				if (!fragments[id].in_call) {
					hoisted_keys.push_back(alias + ".\"v\"");
				}
			}
			out += fragments[id].lateral + ".\"v\"";
			continue;
		}
		Aggregate &a = aggregates[fragments[id].aggregate];
		switch (a.form) {
		case Aggregate::Form::Inline: {
			std::string cond;
			if (!a.filters.empty()) {
				cond = and_all(a.filters);
			}
			out += resolve(aggregate_sql(a, a.x, cond), place);
			break;
		}
		case Aggregate::Form::Derived:
			out += derived_read(a, fragments[id].in_call || fragments[id].per_row);
			break;
		case Aggregate::Form::Row:
			out += resolve(row_value(a), Place::Other);
			break;
		case Aggregate::Form::Correlated:
			if (!hoist) {
				out += resolve(correlated(a, false), Place::Other);
				break;
			}
			if (fragments[id].lateral.empty()) {
				auto alias = quote_identifier(ctx.aliases.make('l'));
				laterals.push_back("CROSS JOIN LATERAL " + resolve(correlated(a, true), Place::Other) + " AS " + alias);
				fragments[id].lateral = alias;
				if (!fragments[id].in_call) {
					hoisted_keys.push_back(alias + ".\"v\"");
				}
			}
			out += fragments[id].lateral + ".\"v\"";
			break;
		}
	}
}

} // namespace vesk::compile
