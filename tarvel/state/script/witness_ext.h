#pragma once
// Lookup of one record in an input's witness extension (records of a u16 little-endian type, a
// CompactSize length and the value).

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"

namespace tarvel::script {

// The value of the first record of `type`, borrowed from `ext`, or nullopt when there is none.
// Records before it must be whole: "witness_ext truncated" when fewer than 2 bytes are left for a
// type, "witness_ext length out of range" when a value runs past the end, or the varint reader's
// error for an unreadable length. Records after the match are not read.
common::Result<std::optional<common::ByteSpan>> find_witness_ext_value(common::ByteSpan ext, std::uint16_t type);

}  // namespace tarvel::script
