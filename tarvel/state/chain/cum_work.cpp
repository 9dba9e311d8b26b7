/*
 * Converts cumulative work between fixed-width big-endian bytes and an unbounded integer; below
 * 2^256 the two functions undo each other.
 */
#include "tarvel/state/chain/cum_work.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tarvel::chain {

pow::BigInt cum_work_value(const CumWork& work) {
  pow::BigInt value;
  boost::multiprecision::import_bits(value, work.begin(), work.end(), 8, true);
  return value;
}

CumWork cum_work_bytes(const pow::BigInt& work) {
  CumWork out{};
  const pow::BigInt low = work & ((pow::BigInt(1) << 256) - 1);
  std::vector<std::uint8_t> bytes;
  boost::multiprecision::export_bits(low, std::back_inserter(bytes), 8, true);
  // Right-aligned: 0x0102 fills the last two bytes, the rest stay zero.
  if (low != 0) std::copy(bytes.begin(), bytes.end(), out.end() - std::ptrdiff_t(bytes.size()));
  return out;
}

}  // namespace tarvel::chain
