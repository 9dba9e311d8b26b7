#pragma once
// Segwit version 0 addresses, decoded for diagnostics only (transparent payouts are disabled).

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tarvel::addr {

using WitnessProgram20 = std::array<std::uint8_t, 20>;

// The 20-byte program of a version 0 address under `hrp` (lower case).
// Errors, first failure wins: those of decode_bech32, "hrp mismatch", "no version", "not v0",
// those of the 5-to-8 bit conversion (no padding), "prog length not 20".
common::Result<WitnessProgram20> decode_segwit_v0(std::string_view hrp, std::string_view text);

}  // namespace tarvel::addr
