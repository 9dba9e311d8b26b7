#pragma once
// A research module (research.h): nothing on a transfer path calls it.
//
// Index helpers of a one-out-of-many statement: the little-endian bits of a ring position and the
// one-hot selector of the real member. The transfer prover selects the real ring member itself, in
// constant time; these helpers are for callers that want the index spelled out.
// Pure functions, safe on any number of threads.

#include <cstdint>
#include <vector>

#include "murokcore/error/status.h"

namespace murok::research {

// len bytes, byte i = bit i of index (least significant first; bits past 63 are 0).
std::vector<std::uint8_t> index_to_bits_le(std::uint64_t index, std::size_t len);
// len zero bytes with byte `index` set to 1. -1 (MUROK_MP_ERR_INVALID_ARG) when index >= len.
Expected<std::vector<std::uint8_t>> selector_from_index(std::uint64_t index, std::size_t len);

}  // namespace murok::research
