#pragma once
// Targets, their compact "bits" form and the work they stand for. Targets and work are exact
// unbounded non-negative integers: intermediate values of the difficulty step exceed 256 bits.

#include <cstdint>

#include <boost/multiprecision/cpp_int.hpp>

#include "tarvel/protocol/hash/hash.h"

namespace tarvel::pow {

using BigInt = boost::multiprecision::cpp_int;

// Compact bits: exponent in the top byte, 23-bit mantissa, 0x00800000 a sign bit.
// A zero mantissa or a set sign bit gives 0. Never fails.
BigInt bits_to_target(std::uint32_t bits);

// The compact form of `target`; 0 for a target <= 0. Low bits beyond the mantissa are dropped.
std::uint32_t target_to_bits(const BigInt& target);

// 2^256 / (target + 1), rounded down; 0 when the bits give a zero target.
BigInt work_from_bits(std::uint32_t bits);

// cumulative + work_from_bits(bits).
BigInt cum_work_add(const BigInt& cumulative, std::uint32_t bits);

// The hash read as an unsigned little-endian number (byte 31 most significant).
BigInt hash_le_to_big(const hash::Hash& hash);

// True when hash_le_to_big(hash) <= target.
bool cmp_hash_le_to_target(const BigInt& target, const hash::Hash& hash);

}  // namespace tarvel::pow
