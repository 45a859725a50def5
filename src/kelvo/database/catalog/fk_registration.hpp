#pragma once
#include "kelvo/common/core/python.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// The engine judges a foreign key on data it cannot read itself, so the registration carries the
// judgement: the child's orphan count and whether the child column is NOT NULL. The library
// computes both first, in a read over the caller's own (transaction's) data, and sends only keys
// the engine accepts: a refusal, inside the caller's transaction, would abort it.
//
// A key is a sequence of its four names: child table, child column, parent table, parent column.
//
// A child column of another type than its parent's holds the parent's values only as the join
// converts them: the key goes with the parent's type, which a read of the child column in the
// parent's place converts to. Where that conversion does not give the parent's own key for every
// row the join matches (text '01' against 1), or the type is not a plain name, the key is not sent,
// so the compiler keeps the join wherever it would otherwise read the child column instead.
struct FkJudgement {
	std::int64_t orphans = 0;
	std::optional<bool> child_not_null; // absent when the column is not found
	std::optional<std::string> read_as; // the parent column's type, where the child's is another
	bool readable_in_place = true;
};

// Judges every key in one read through `con`; raises what the read raises.
std::vector<FkJudgement> judge_foreign_keys(nb::handle con, const std::vector<nb::object> &keys);

// The engine's refusal of a judged key, in the engine's own words; nullopt when it accepts it.
std::optional<std::string> fk_refusal(nb::handle key, const FkJudgement &judgement);

// Registers judged keys the engine accepts, all in one statement through `con`; a key not
// readable in its parent's place is left out.
void register_judged_foreign_keys(nb::handle con, const std::vector<nb::object> &keys,
                                  const std::vector<FkJudgement> &judgements);

// One key judged on what `data` sees and registered through `registrations`; a refusal raises
// ValueError with the engine's text, and nothing reaches the engine then.
void register_foreign_key(nb::handle registrations, nb::handle data, nb::handle key);

} // namespace kelvo
