#pragma once
// The upkeep's calls of the engine's propagation: one row, or a statement's rows in bounded
// batches; held for the commit inside the caller's transaction; a refused batch sent again row by
// row, so that each row the engine refuses is recorded as if sent alone.
#include "kelvo/common/core/python.hpp"

#include <vector>

namespace kelvo::fivm_upkeep {

inline constexpr const char *kBooleanCall = "SELECT vesk_fivm_propagate(?, ?, ?, ?, 'true', false)";
inline constexpr const char *kWeightedCall = "SELECT vesk_fivm_propagate(?, ?, ?, ?, ?, false)";
inline constexpr const char *kSeedCall = "SELECT vesk_fivm_propagate(?, ?, 1, ?, ?)";

void send(nb::handle proxy, nb::handle sql, nb::handle params, nb::handle view, nb::handle table, bool record,
          bool batch);
void call_engine(nb::handle proxy, const char *sql, nb::handle params, nb::handle view, nb::handle table,
                 bool record = true, bool batch = false);
void call_engine_rows(nb::handle proxy, nb::handle view, nb::handle table, int op, const std::vector<nb::object> &rows,
                      const std::vector<nb::object> &payloads, bool record, bool now = false);
void register_layout(nb::handle proxy, nb::handle table, nb::handle columns);
void propagate_boolean(nb::handle proxy, nb::handle table, nb::handle op, nb::handle values, nb::handle views);
void propagate_boolean_rows(nb::handle proxy, nb::handle table, int op, const std::vector<nb::object> &rows,
                            nb::handle views);

} // namespace kelvo::fivm_upkeep
