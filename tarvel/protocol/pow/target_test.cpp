/*
 * Pins the compact encoding, the work formula and the hash byte order with hand-checkable values.
 * The encoding is tested in each direction by table and then as a round trip.
 */
#include "tarvel/protocol/pow/target.h"

#include <gtest/gtest.h>

namespace tarvel::pow {
namespace {

BigInt big(const char* text) { return BigInt(text); }

TEST(BitsToTarget, Table) {
  struct Case { std::uint32_t bits; BigInt target; };
  // Exponents below 3 can shift the whole mantissa away: 0x01003456 moves 0x003456 right by 16
  // bits, which leaves 0.
  const Case cases[] = {
      {0x1F00FFFF, BigInt(0xFFFF) << 224},
      {0x1E0FFFFF, BigInt(0x0FFFFF) << 216},
      {0x03123456, 0x123456},
      {0x02123456, 0x1234},
      {0x01003456, 0},
      {0x00123456, 0},
      {0x04923456, 0},  // sign bit set
      {0x1D800000, 0},  // sign bit, zero mantissa
      {0x1D000000, 0},  // zero mantissa
      {0x1D00FFFF, BigInt(0xFFFF) << 208},
  };
  for (const Case& c : cases) EXPECT_EQ(bits_to_target(c.bits), c.target) << std::hex << c.bits;
}

TEST(TargetToBits, Table) {
  struct Case { BigInt target; std::uint32_t bits; };
  // The row with low bits dropped has its highest bit at 100, so size is 100 / 8 + 1 = 13 (0x0D),
  // and a right shift by 80 leaves 0x123456.
  const Case cases[] = {
      {0, 0},
      {-5, 0},
      {0x80, 0x02008000},  // the sign bit forces one more exponent step
      {0x7F, 0x017F0000},
      {0x123456, 0x03123456},
      {BigInt(0xFFFF) << 208, 0x1D00FFFF},
      {BigInt(0x0FFFFF) << 216, 0x1E0FFFFF},
      {(BigInt(0x123456) << 80) + 0xABCDEF, 0x0D123456},  // low bits dropped
  };
  for (const Case& c : cases) EXPECT_EQ(target_to_bits(c.target), c.bits) << c.target;
}

TEST(TargetToBits, RoundTripsCanonicalBits) {
  // Only canonical bits survive the trip: 0x02123456 would decode to 0x1234 and come back as
  // 0x02123400.
  for (std::uint32_t bits : {0x1D00FFFFu, 0x1F00FFFFu, 0x1E0FFFFFu, 0x1D1000EEu, 0x1D04003Bu, 0x03123456u}) {
    EXPECT_EQ(target_to_bits(bits_to_target(bits)), bits) << std::hex << bits;
  }
}

TEST(WorkFromBits, Table) {
  // The target is 0xFFFF * 2^224, so the work is about 2^32 / 65535, which rounds down to 65537.
  EXPECT_EQ(work_from_bits(0x1F00FFFF), 65537);
  EXPECT_EQ(work_from_bits(0x1D00FFFF), big("4295032833"));  // 2^256 / (0xFFFF * 2^208 + 1)
  EXPECT_EQ(work_from_bits(0), 0);
  EXPECT_EQ(work_from_bits(0x01003456), 0);
  EXPECT_EQ(cum_work_add(10, 0x1F00FFFF), 65547);
}

TEST(HashCompare, ReadsHashesLittleEndianAndAcceptsEquality) {
  hash::Hash h{};
  h[0] = 0x01;
  h[31] = 0x80;  // most significant byte
  // Byte 31 is weighted by 2^(8 * 31) = 2^248 and byte 0 by 1.
  const BigInt value = (BigInt(0x80) << 248) + 1;
  EXPECT_EQ(hash_le_to_big(h), value);
  EXPECT_TRUE(cmp_hash_le_to_target(value, h));
  EXPECT_TRUE(cmp_hash_le_to_target(value + 1, h));
  EXPECT_FALSE(cmp_hash_le_to_target(value - 1, h));
}

}  // namespace
}  // namespace tarvel::pow
