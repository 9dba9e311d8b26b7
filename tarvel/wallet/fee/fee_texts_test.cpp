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

}

// The weight refusal in each wording gives its figures back under a wrap (the bare wording names no
// inputs); the same words made elsewhere are no refusal.
TEST(FeeTexts, WeightRefusalWordingsCarryTheirFigures) {
  const PolicyVWeight refused{.vweight = 31000, .max = 30000, .inputs = 3};
  const struct {
    VWeightWording wording;
    std::string_view text;
  } cases[] = {
      {VWeightWording::with_strategy,
       "policy_vweight: tx vweight too high (vweight=31000 max=30000 inputs=3 strategy=largest-first)"},
      {VWeightWording::with_inputs, "policy_vweight: tx vweight too high (vweight=31000 max=30000 inputs=3)"},
      {VWeightWording::hard_max, "policy_vweight: tx vweight too high (vweight=31000 hard_max=30000 inputs=3)"},
      {VWeightWording::bare, "policy_vweight: tx vweight too high (vweight=31000 max=30000)"},
  };
  for (const auto& c : cases) {
    const common::Error policy = policy_vweight_too_high(refused, c.wording, "largest-first");
    EXPECT_EQ(policy.message(), c.text);
    const common::Error wrapped = common::Error::wrap("build", policy);
    const PolicyVWeight named{refused.vweight, refused.max, c.wording == VWeightWording::bare ? 0 : refused.inputs};
    EXPECT_EQ(policy_vweight_of(wrapped), named) << c.text;
    EXPECT_EQ(policy_vweight_of(common::Error::wrap("strategy=(vweight=1 max=2 inputs=3)", policy)), named) << c.text;
    EXPECT_EQ(policy_vweight_of(common::Error(wrapped.message())), std::nullopt) << c.text;
  }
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
