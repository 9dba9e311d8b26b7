#pragma once
// The StatusMessage that accompanies most answers of the C interface, and the one mapping from a
// failure code to its status value. Pure functions; safe on any thread.
//
// StatusMessage: field 1 (varint) the status value, field 2 (bytes) a UTF-8 text, left out when
// empty. Status values: MUROK_STATUS_* in murokcore.h.

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"

namespace murok::codec {

// 0x08, the status as a varint, then (for a non-empty text) 0x12, its length and the text.
common::Bytes encode_status_message_pb(std::uint32_t status, std::string_view text);

// The status value written for a failure code: 15 for -2, 50 for -3, 13 for -4, 18 for -13 and 10
// for every other code (MUROK_OK maps to 1).
std::uint32_t status_for_low_level_error(MurokErrorCode code);

}  // namespace murok::codec
