/*
 * Draws a fixed number of bytes from the given random source and spells them as hex, bare or
 * behind a prefix or the key mark.
 */
#include "tarvel/merchant/ids.h"

#include <array>
#include <cstdint>

#include "common/hex.h"

namespace tarvel::merchant {
namespace {

// N counts bytes, not digits: 12 gives 24 hex digits.
template <std::size_t N>
std::string random_hex(common::RandomSource& random) {
  std::array<std::uint8_t, N> bytes;
  random.fill(bytes);
  return common::to_hex(bytes);
}

}  // namespace

std::string new_id(std::string_view prefix, common::RandomSource& random) {
  return std::string(prefix) + "_" + random_hex<12>(random);
}

std::string new_secret(common::RandomSource& random) { return random_hex<24>(random); }

std::string new_api_key(common::RandomSource& random) { return std::string(kAPIKeyMark) + random_hex<24>(random); }

}  // namespace tarvel::merchant
