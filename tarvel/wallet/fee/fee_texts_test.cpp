#include "tarvel/wallet/fee/fee_texts.h"

#include <gtest/gtest.h>

namespace tarvel::wallet {
namespace {

TEST(FeeTexts, NeedHaveTakesTheLeftmostMatchWrappedAnywhere) {
  const struct {
    const char* text;
    std::optional<NeedHave> want;
  } cases[] = {
      {"send: insufficient funds: need=1200 have=0", NeedHave{1200, 0}},
      {"need=5\t\r\n have=7 trailing", NeedHave{5, 7}},
      {"need=5have=7", std::nullopt},
      {"need=5 have=", std::nullopt},
      {"need= 5 have=7", std::nullopt},
      {"need=123456789012345678901 have=1", std::nullopt},
      {"need=18446744073709551615 have=18446744073709551614", NeedHave{~0ull, ~0ull - 1}},
      {"need=1 have=2; retry: need=3 have=4", NeedHave{1, 2}},
      {"need=x need=3 have=4", NeedHave{3, 4}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_need_have(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->need, c.want->need) << c.text;
      EXPECT_EQ(got->have, c.want->have) << c.text;
    }
  }
}

// Each layout the wallet writes reads back to the numbers it was written with.
TEST(FeeTexts, WrittenLayoutsReadBack) {
  const std::string cap = "quote: " + auto_fee_exceeds_cap(800, 700).message();
  EXPECT_EQ(auto_fee_exceeds_cap(800, 700).message(), "auto fee 800 exceeds max-auto-fee 700");
  const auto exceeded = parse_auto_fee_exceeded(cap);
  ASSERT_TRUE(exceeded);
  EXPECT_EQ(exceeded->fee, 800u);
  EXPECT_EQ(exceeded->cap, 700u);
  EXPECT_FALSE(parse_auto_fee_exceeded("auto fee 800 exceeds max-auto-fee"));

  const auto policy = policy_vweight_too_high(31000, 30000, 3, "largest-first");
  EXPECT_EQ(policy.message(), "policy_vweight: tx vweight too high (vweight=31000 max=30000 inputs=3 strategy=largest-first)");
  const auto weight = parse_policy_vweight("build: " + policy.message());
  ASSERT_TRUE(weight);
  EXPECT_EQ(weight->vweight, 31000u);
  EXPECT_EQ(weight->max, 30000u);
  EXPECT_EQ(weight->inputs, 3u);
  EXPECT_FALSE(parse_policy_vweight("policy_vweight: tx vweight too high (vweight=31000 max=30000)"));
}

TEST(FeeTexts, ParseU64) {
  EXPECT_EQ(parse_u64("  42 rest").value(), 42u);
  EXPECT_EQ(parse_u64("18446744073709551615").value(), ~0ull);
  EXPECT_FALSE(parse_u64("18446744073709551616"));
  EXPECT_FALSE(parse_u64("-1"));
  EXPECT_FALSE(parse_u64(" "));
}

}  // namespace
}  // namespace tarvel::wallet
