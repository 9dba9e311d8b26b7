/*
 * Converts between compact bits and full integers, derives work from a target, and compares hashes
 * with targets. A zero target is the mark of unusable bits: it yields zero work here, and callers
 * must reject it themselves.
 */
#include "tarvel/protocol/pow/target.h"

#include <algorithm>

namespace tarvel::pow {

namespace {
constexpr std::uint32_t kMantissaMask = 0x007FFFFF;
constexpr std::uint32_t kSignBit = 0x00800000;
}  // namespace

BigInt bits_to_target(std::uint32_t bits) {
  const std::uint32_t mantissa = bits & kMantissaMask;
  if (mantissa == 0 || (bits & kSignBit) != 0) return 0;
  const unsigned exponent = bits >> 24;
  BigInt target = mantissa;
  if (exponent >= 3) return target << (8 * (exponent - 3));
  // Small exponents drop low mantissa bytes: 0x02123456 shifts 0x123456 right by 8 and gives
  // 0x1234.
  return target >> (8 * (3 - exponent));
}

std::uint32_t target_to_bits(const BigInt& target) {
  // msb needs a positive argument, so zero and negative targets must leave here.
  if (target <= 0) return 0;
  std::uint32_t size = std::uint32_t(boost::multiprecision::msb(target) / 8 + 1);
  BigInt compact = size > 3 ? BigInt(target >> (8 * (size - 3))) : BigInt(target << (8 * (3 - size)));
  std::uint32_t mantissa = compact.convert_to<std::uint32_t>();
  // A mantissa with its top bit set would read back as negative, so one byte moves into the
  // exponent. For 0x80, size 1 and mantissa 0x800000 become size 2 and 0x008000, giving
  // 0x02008000.
  if (mantissa & kSignBit) {
    mantissa >>= 8;
    ++size;
  }
  return size << 24 | (mantissa & kMantissaMask);
}

BigInt work_from_bits(std::uint32_t bits) {
  BigInt target = bits_to_target(bits);
  if (target == 0) return 0;
  // target + 1 counts the hash values from 0 to target that pass, so the quotient is the expected
  // number of tries.
  return (BigInt(1) << 256) / (target + 1);
}

BigInt cum_work_add(const BigInt& cumulative, std::uint32_t bits) { return cumulative + work_from_bits(bits); }

BigInt hash_le_to_big(const hash::Hash& hash) {
  BigInt value;
  // import_bits takes the most significant chunk first.
  hash::Hash be;
  std::reverse_copy(hash.begin(), hash.end(), be.begin());
  boost::multiprecision::import_bits(value, be.begin(), be.end(), 8, true);
  return value;
}

bool cmp_hash_le_to_target(const BigInt& target, const hash::Hash& hash) { return hash_le_to_big(hash) <= target; }

}  // namespace tarvel::pow
