/*
 * Checks the header's byte layout against fixed offsets and the order of failures in the
 * proof-of-work check. Both tests start from one sample header, which the second mines at test
 * time before varying its bits.
 */
#include "tarvel/protocol/pow/header.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::pow {
namespace {

HeaderV1 sample_header() {
  HeaderV1 h;
  h.version = -2;
  // prev_hash gets 00 to 1F and merkle_root A0 to BF, so swapped fields or an offset wrong by one
  // show up in the byte checks.
  for (std::size_t i = 0; i < 32; ++i) {
    h.prev_hash[i] = std::uint8_t(i);
    h.merkle_root[i] = std::uint8_t(0xA0 + i);
  }
  h.time = 0x01020304;
  h.bits = 0x1F00FFFF;
  h.nonce = 0xDEADBEEF;
  return h;
}

TEST(HeaderV1, SerializesFieldsLittleEndianAtTheirOffsets) {
  const HeaderV1 h = sample_header();
  const auto bytes = h.serialize();
  EXPECT_EQ(common::to_hex(std::span(bytes).first(4)), "feffffff");
  EXPECT_EQ(bytes[4], 0x00);
  EXPECT_EQ(bytes[35], 31);
  EXPECT_EQ(bytes[36], 0xA0);
  EXPECT_EQ(common::to_hex(std::span(bytes).subspan(68)), "04030201ffff001fefbeadde");
  EXPECT_EQ(HeaderV1::parse(bytes), h);
  EXPECT_EQ(h.hash_le(), hash::hash256d(bytes));
}

TEST(ValidateHeaderPow, Table) {
  params::ChainParams params;
  params.pow_limit_bits = 0x1F00FFFF;
  HeaderV1 mined = sample_header();
  // A passing nonce at the easiest target, found here so the table depends on no frozen value.
  mined.nonce = first_valid_nonce(mined).value();

  struct Case { std::uint32_t bits; std::string error; };
  // 0x1F010000 has the limit's exponent and a mantissa one above 0xFFFF, so it is just over the
  // limit; 0x1F800001 has the sign bit set and decodes to zero.
  const Case cases[] = {
      {0x1F00FFFF, ""},
      {0, "invalid target"},
      {0x1F800001, "invalid target"},
      {0x2000FFFF, "target above pow limit"},
      {0x1F010000, "target above pow limit"},
      // A target of 1 leaves no room for any real hash.
      {0x01010000, "insufficient work"},
  };
  for (const Case& c : cases) {
    // The bits are part of the hashed bytes, so new bits also change the hash. Only the first row
    // keeps the bits the nonce was mined for; the others must fail whatever the hash is.
    HeaderV1 h = mined;
    h.bits = c.bits;
    auto status = validate_header_pow(h, params);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status) << std::hex << c.bits;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarvel::pow
