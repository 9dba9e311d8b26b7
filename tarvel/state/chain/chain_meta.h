#pragma once
// Start-up upkeep of the chain's meta records.

#include "common/error.h"
#include "tarvel/state/store/db.h"

namespace tarvel::chain {

// The layout version this build writes under "b2:meta:dbver" (u32 little-endian).
inline constexpr std::uint32_t kDbLayoutVersion = 2;

// Writes the layout version when "b2:meta:dbver" has no value (or cannot be read) and returns the
// write's result; otherwise succeeds. The version is never compared here.
common::Status ensure_meta(store::DB& db);

// Makes the head consistent with the index: a head without an index record is reset to 32 zero
// bytes (an empty chain); otherwise a canonical entry of the head's height that is absent,
// unreadable or names another block is overwritten with the head hash. Errors of reading the
// head and its record, and of the repairing write, are returned.
common::Status repair_meta(store::DB& db);

}  // namespace tarvel::chain
