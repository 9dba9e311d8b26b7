/*
 * Checks the ring address codec from three sides: round trips through its own encoder, fixed texts
 * that do not depend on that encoder, and inputs that each reach one particular error. Failure
 * texts are compared whole because the decoder reports the first failed check, so the message
 * shows which check stopped the input. Wrong payloads are wrapped with the lower-level Bech32
 * functions, since encode_ring_address only accepts a key of the right length.
 */
#include "tarvel/protocol/addr/ring_address.h"

#include <gtest/gtest.h>

#include "tarvel/protocol/addr/bech32.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::addr {
namespace {

common::Bytes test_key(std::size_t size = kMlKem768PublicKeyBytes) {
  common::Bytes key(size);
  // Values run from 0 to 250 and then start again, so neighbouring bytes differ and a key shifted
  // by one byte would not compare equal.
  for (std::size_t i = 0; i < size; ++i) key[i] = std::uint8_t(i % 251);
  return key;
}

// A Bech32 text under `hrp` whose data carries `payload` (padded to 5-bit groups).
std::string bech32_payload(std::string_view hrp, const common::Bytes& payload) {
  return *encode_bech32(hrp, *convert_bits(payload, 8, 5, true));
}

class RingAddressTest : public ::testing::Test {
 protected:
  params::ChainParams params_ = *params::active(params::empty_env());
};

TEST_F(RingAddressTest, KeyRoundTripsInBothCases) {
  const auto key = test_key();
  auto text = encode_ring_address(&params_, key);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->size(), kRingAddressLength);
  EXPECT_EQ(text->rfind("tvlr1", 0), 0u);

  auto back = decode_ring_address(&params_, *text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, key);

  std::string upper = *text;
  // The whole text is raised because Bech32 forbids mixed case. toupper is undefined for negative
  // values other than EOF, hence the unsigned char cast.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto from_upper = decode_ring_address(&params_, upper);
  ASSERT_TRUE(from_upper) << from_upper.error().message();
  EXPECT_EQ(*from_upper, key);
}

// Whole addresses from an independent Bech32 implementation: the version byte 3 and a key of one
// repeated byte give "tvlr1", two head characters, 1894 copies of one character and the checksum.
TEST_F(RingAddressTest, KnownAddresses) {
  const struct {
    std::uint8_t fill;
    const char* head;
    char body;
    const char* checksum;
  } cases[] = {
      {0x00, "qv", 'q', "0xxwkg"},
      {0xFF, "q0", 'l', "l263hy"},
  };
  for (const auto& c : cases) {
    const common::Bytes key(kMlKem768PublicKeyBytes, c.fill);
    // The version byte 00000011 gives the group 00000, 'q', and then 011 plus the key's top two
    // bits: 01100 is 'v' for fill 0x00 and 01111 is '0' for 0xFF. The other 9470 key bits make the
    // 1894 equal characters.
    const std::string want = std::string("tvlr1") + c.head + std::string(1894, c.body) + c.checksum;
    auto text = encode_ring_address(&params_, key);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, want) << int(c.fill);
    auto back = decode_ring_address(&params_, want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, key);
  }
}

TEST_F(RingAddressTest, EncodeErrors) {
  auto short_key = encode_ring_address(&params_, test_key(1183));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "bad ML-KEM public key length: got=1183 want=1184");
  auto no_params = encode_ring_address(nullptr, test_key());
  ASSERT_FALSE(no_params);
  EXPECT_EQ(no_params.error().message(), "nil params");
}

TEST_F(RingAddressTest, DecodeErrors) {
  const std::string valid = *encode_ring_address(&params_, test_key());
  std::string changed = valid;
  // Position 100 lies in the data part and the replacement is another valid character, so only the
  // checksum can notice the change.
  changed[100] = changed[100] == 'q' ? 'p' : 'q';
  std::string bad_char = valid;
  // The Bech32 alphabet has no 'b'.
  bad_char[100] = 'b';

  // Filled with 7, not the current version 3, so these rows show that the length decides before
  // the version does.
  common::Bytes legacy65(65, 7);
  common::Bytes legacy1249(1249, 7);
  common::Bytes version4 = test_key(1185);
  version4[0] = 4;
  const std::string legacy_text =
      "legacy ring address contains scan/spend fields and is disabled; generate a Murok-v4 ML-KEM address";
  // The "tvl" row also carries version byte 0, yet the prefix error wins. In the last row the
  // groups 00011 and 11111 give the byte 00011111 and two leftover one bits, which the unpadded
  // conversion refuses.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"tvlr1qq", "short bech32"},
      {changed, "checksum mismatch"},
      {bad_char, "invalid charset"},
      {bech32_payload("tvl", test_key(1185)), "hrp mismatch: got=tvl want=tvlr"},
      {bech32_payload("tvlr", legacy65), legacy_text},
      {bech32_payload("tvlr", legacy1249), legacy_text},
      {bech32_payload("tvlr", version4), "unsupported ring address version: 4"},
      {bech32_payload("tvlr", common::Bytes(40, 3)), "bad murok-v4 ring address payload length: 40"},
      {*encode_bech32("tvlr", std::vector<std::uint8_t>{3, 31}), "non-zero padding"},
  };
  for (const auto& c : cases) {
    auto got = decode_ring_address(&params_, c.text);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto no_params = decode_ring_address(nullptr, valid);
  ASSERT_FALSE(no_params);
  EXPECT_EQ(no_params.error().message(), "nil params");
}

}  // namespace
}  // namespace tarvel::addr
