#include "tarvel/wallet/fee/fee_texts.h"

#include <gtest/gtest.h>

namespace tarvel::wallet {
namespace {

// The fee-cap refusal keeps its layout and gives its figures back under wraps, also at the extremes;
// the same words made elsewhere are no refusal.
TEST(FeeTexts, FeeCapRefusalCarriesItsFigures) {
  EXPECT_EQ(auto_fee_exceeds_cap(800, 700).message(), "auto fee 800 exceeds max-auto-fee 700");
  const common::Error wrapped =
      common::Error::wrap("quote: auto fee 1 exceeds max-auto-fee 0", auto_fee_exceeds_cap(800, 700));
  EXPECT_EQ(auto_fee_exceeded_of(wrapped), (AutoFeeExceeded{.fee = 800, .cap = 700}));
  EXPECT_EQ(auto_fee_exceeded_of(auto_fee_exceeds_cap(~0ull, 1)), (AutoFeeExceeded{.fee = ~0ull, .cap = 1}));
  EXPECT_EQ(auto_fee_exceeded_of(common::Error(wrapped.message())), std::nullopt);
  EXPECT_EQ(auto_fee_exceeded_of(policy_vweight_too_high({.vweight = 2, .max = 1}, VWeightWording::bare)),
            std::nullopt);
  EXPECT_EQ(policy_vweight_of(wrapped), std::nullopt);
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

}  // namespace
}  // namespace tarvel::wallet
