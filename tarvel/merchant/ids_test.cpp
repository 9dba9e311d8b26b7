/*
 * Pins the three generators' exact texts with a counting byte source, then checks length, mark and
 * alphabet on system draws, whose values cannot be foretold.
 */
#include "tarvel/merchant/ids.h"

#include <gtest/gtest.h>

namespace tarvel::merchant {
namespace {

// Hands out 0, 1, 2, ... so every draw is a known answer.
class CountingRandom final : public common::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

TEST(MerchantIds, KnownAnswersFromTheirRandomBytes) {
  // One source serves all three calls, so their order matters: the id takes bytes 0x00 to 0x0b,
  // the secret 0x0c to 0x23, the key 0x24 to 0x3b.
  CountingRandom random;
  EXPECT_EQ(new_id("pi", random), "pi_000102030405060708090a0b");
  EXPECT_EQ(new_secret(random), "0c9fae173ab8822ebcf1355cd3827ee4e6736ebef8a6185d");
  EXPECT_EQ(new_api_key(random), "tvl_key_2425262728292a2b2c2d2e2f303132333435363738393a3b");
}

TEST(MerchantIds, DrawFromTheSystemSource) {
  const std::string id = new_id("txint");
  EXPECT_EQ(id.size(), 30u);
  EXPECT_EQ(id.substr(0, 6), "txint_");
  EXPECT_NE(new_id("txint"), id);
  EXPECT_EQ(new_secret().size(), 48u);
  const std::string key = new_api_key();
  EXPECT_EQ(key.size(), 56u);
  EXPECT_TRUE(key.starts_with(kAPIKeyMark));
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", kAPIKeyMark.size()), std::string::npos);
}

}  // namespace
}  // namespace tarvel::merchant
