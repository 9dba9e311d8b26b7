#pragma once
// Bech32 (the checksum constant 1 form, not Bech32m) and the bit regrouping under it. No length
// limit applies: ring addresses are far longer than the 90 characters of the original rule.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace tarvel::addr {

// A Bech32 data value is a 5-bit group, 0..31, kept one per byte.
using Bech32Values = std::vector<std::uint8_t>;

struct Bech32Text {
  std::string hrp;    // human-readable part, lower case
  Bech32Values data;  // data values without the 6 checksum values
};

// Regroups a bit string of `from_bits`-bit values into `to_bits`-bit values, most significant bit
// first. REQUIRES: 1 <= from_bits, to_bits <= 8.
// Errors: "invalid data range" (a value wider than from_bits), "non-zero padding" (pad clear and
// the leftover bits are a whole input group or not all zero). With pad set the leftover bits form
// one last group filled with zeros at the low end.
common::Result<std::vector<std::uint8_t>> convert_bits(common::ByteSpan values, unsigned from_bits,
                                                       unsigned to_bits, bool pad);

// The six checksum values over `hrp` and `data`.
std::array<std::uint8_t, 6> bech32_create_checksum(std::string_view hrp, common::ByteSpan data);

// True when `values` (data followed by its checksum) verify under `hrp`.
bool bech32_verify_checksum(std::string_view hrp, common::ByteSpan values);

// hrp, "1", the data characters and the checksum characters, in lower case.
// REQUIRES: `hrp` in lower case. Error: "bad bech32 value" for a value of 32 or more.
common::Result<std::string> encode_bech32(std::string_view hrp, common::ByteSpan data);

// Splits and checks a Bech32 text. The whole text is lower-cased first by common::to_lower, so upper
// and mixed case are accepted, U+212A KELVIN SIGN reads as 'k', and invalid UTF-8 turns into U+FFFD,
// which no data character matches. Errors, first failure wins: "short bech32" (under 8 bytes as
// given), "no separator" (no "1", one at
// position 0, or fewer than 6 characters after the last one), "invalid charset", "checksum mismatch".
common::Result<Bech32Text> decode_bech32(std::string_view text);

}  // namespace tarvel::addr
