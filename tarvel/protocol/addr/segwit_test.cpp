/*
 * Checks the segwit decoder with one good address and one input per error text, some of them built
 * from raw Bech32 groups to reach states that a normal address cannot.
 */
#include "tarvel/protocol/addr/segwit.h"

#include <gtest/gtest.h>

#include "tarvel/protocol/addr/address_test_support.h"
#include "tarvel/protocol/addr/bech32.h"

namespace tarvel::addr {
namespace {

using testing::segwit_text;

TEST(SegWitV0, DecodesTwentyByteProgram) {
  WitnessProgram20 program;
  // The largest value is 19 * 13 = 247, so the bytes stay distinct without wrapping.
  for (std::size_t i = 0; i < program.size(); ++i) program[i] = std::uint8_t(i * 13);
  auto got = decode_segwit_v0("tvl", segwit_text("tvl", 0, program));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, program);
}

TEST(SegWitV0, Errors) {
  const common::Bytes p20(20, 1), p32(32, 1);
  // An empty group list has a good checksum but no version. The groups {0, 31} hold version 0 and
  // then five one bits, too few for a byte, so they count as non-zero padding.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"tvl1qq", "short bech32"},
      {segwit_text("tvlr", 0, p20), "hrp mismatch"},
      {*encode_bech32("tvl", {}), "no version"},
      {segwit_text("tvl", 1, p20), "not v0"},
      {segwit_text("tvl", 0, p32), "prog length not 20"},
      {*encode_bech32("tvl", std::vector<std::uint8_t>{0, 31}), "non-zero padding"},
  };
  for (const auto& c : cases) {
    auto got = decode_segwit_v0("tvl", c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tarvel::addr
