/*
 * Spells out an index either as its low bits or as a one-hot vector.
 */
#include "murokcore/research/one_out_of_many.h"

namespace murok::research {

std::vector<std::uint8_t> index_to_bits_le(std::uint64_t index, std::size_t len) {
  std::vector<std::uint8_t> bits(len, 0);
  // The bound of 64 matters because shifting a 64-bit value by 64 or more is undefined.
  for (std::size_t i = 0; i < len && i < 64; ++i) bits[i] = static_cast<std::uint8_t>((index >> i) & 1);
  return bits;
}

Expected<std::vector<std::uint8_t>> selector_from_index(std::uint64_t index, std::size_t len) {
  // Also refuses every index when len is 0.
  if (index >= len) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  std::vector<std::uint8_t> selector(len, 0);
  selector[index] = 1;
  return selector;
}

}  // namespace murok::research
