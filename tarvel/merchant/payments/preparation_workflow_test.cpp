/*
 * Pins the stage sizes, the state match, the stored JSON text and the status texts of the
 * preparation record. The JSON tests build on each other: one fixes the exact text written, the
 * next shows that reading it and writing again gives the same text, and the last two cover
 * incomplete and malformed input. full_workflow supplies the record for the first two.
 */
#include "tarvel/merchant/payments/preparation_workflow.h"

#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

namespace tarvel::merchant {
namespace {

TEST(PreparationStageSize, FollowsTheRefusalsFigures) {
  // Figures stand in the order vweight, max, inputs. The first row works out as 10 × 25 ÷ 30 ×
  // 0.85 = 7.08, floored to 7. The rows with a zero figure take the branches that skip the
  // division.
  const struct {
    std::optional<wallet::PolicyVWeight> refused;
    int size;
  } cases[] = {
      {wallet::PolicyVWeight{30'000'000, 25'000'000, 10}, 7},
      // 40 × 25/26 × 0.85 = 32.69: capped at 16.
      {wallet::PolicyVWeight{26'000'000, 25'000'000, 40}, 16},
      // floor(3 × 0.25 × 0.85) = 0, raised to 2.
      {wallet::PolicyVWeight{100'000'000, 25'000'000, 3}, 2},
      // Raised to 2, then lowered to the one input there is.
      {wallet::PolicyVWeight{30'000'000, 25'000'000, 1}, 1},
      // 7 × 35 / 50 × 0.85 = 4.165, floored.
      {wallet::PolicyVWeight{50, 35, 7}, 4},
      {std::nullopt, 8},
      {wallet::PolicyVWeight{0, 25'000'000, 20}, 8},
      {wallet::PolicyVWeight{30'000'000, 0, 5}, 5},
      {wallet::PolicyVWeight{30'000'000, 25'000'000, 0}, 8},
      {wallet::PolicyVWeight{20'000'000, 25'000'000, 12}, 12},
      // An input count beyond any int stays clamped.
      {wallet::PolicyVWeight{1, ~0ull, ~0ull}, 16},
  };
  for (const auto& c : cases) {
    // The failure message prints the row's three figures, since the loop alone would not tell
    // which case broke.
    EXPECT_EQ(preparation_stage_size(c.refused), c.size)
        << (c.refused ? fmt::format("{} {} {}", c.refused->vweight, c.refused->max, c.refused->inputs) : "none");
  }
}

TEST(PreparationState, OnlyPreparingInAnyCaseAndSpacing) {
  EXPECT_TRUE(is_preparation_state(" Preparing "));
  EXPECT_TRUE(is_preparation_state("PREPARING\t"));
  // Shares its first letters with "preparing", so a prefix match would wrongly accept it.
  EXPECT_FALSE(is_preparation_state("prepared"));
  EXPECT_FALSE(is_preparation_state(""));
}

// Each member is set to something other than zero or empty, so none is omitted from the text and a
// key lost on either side shows up. A new member should get such a value here too.
PreparationWorkflow full_workflow() {
  return {.version = std::string(kTransferWorkflowVersion),
          .final_to_address = "tvl1dest",
          .final_amount = 250'000'000,
          .final_memo = "order 7",
          .fee_mode = "auto",
          .manual_fee = 1200,
          .fee_safety = 1.25,
          .max_auto_fee = 5'000'000,
          .stage = 2,
          .last_preparation_txid = std::string(64, 'a'),
          .last_preparation_fee = 3000,
          .last_preparation_vweight = 900'000,
          .last_preparation_inputs = 7,
          .last_preparation_sent_at = 1'800'000'000,
          .stage_retry_count = 1,
          .selection_skip = 14,
          .max_preparation_fee = 5'000'000,
          .max_workflow_fee = 10'000'000};
}

// The text is compared whole, so a change of key order fails as well as a changed value. An empty
// record keeps 7 of its 18 members.
TEST(PreparationWorkflowJson, KeepsFieldOrderAndLeavesOutEmptyOptionalMembers) {
  EXPECT_EQ(encode_preparation_workflow(full_workflow()).value(),
            R"({"version":"auto-prepare-send-v2","final_to_address":"tvl1dest","final_amount":250000000,)"
            R"("final_memo":"order 7","fee_mode":"auto","manual_fee":1200,"fee_safety":1.25,"max_auto_fee":5000000,)"
            R"("stage":2,"last_preparation_txid":")" +
                std::string(64, 'a') +
                R"(","last_preparation_fee":3000,"last_preparation_vweight":900000,"last_preparation_inputs":7,)"
                R"("last_preparation_sent_at":1800000000,"stage_retry_count":1,"selection_skip":14,)"
                R"("max_preparation_fee":5000000,"max_workflow_fee":10000000})");
  // Members without "omit" stay even when zero.
  EXPECT_EQ(encode_preparation_workflow(PreparationWorkflow{}).value(),
            R"({"version":"","final_to_address":"","final_amount":0,"fee_mode":"","fee_safety":0,"max_auto_fee":0,)"
            R"("stage":0})");
}

TEST(PreparationWorkflowJson, ReadsBackWhatItWrites) {
  const PreparationWorkflow written = full_workflow();
  // The added line break and tab exercise the trimming of stored text.
  const auto read = unmarshal_preparation_workflow("\n " + encode_preparation_workflow(written).value() + "\t");
  ASSERT_TRUE(read) << read.error().message();
  // Compares texts because the record has no equality operator. A key the reader missed would come
  // back zero and change or vanish from the second text.
  EXPECT_EQ(encode_preparation_workflow(*read).value(), encode_preparation_workflow(written).value());
}

TEST(PreparationWorkflowJson, MissingMembersAreZeroAndUnknownOnesIgnored) {
  // "STAGE" is matched without regard to case, the integer 1 is accepted for a floating-point
  // member, and the nested value under "extra" has to be skipped whole.
  const auto read = unmarshal_preparation_workflow(R"({"STAGE":3,"fee_safety":1,"extra":[1,{"a":2}]})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->stage, 3);
  EXPECT_EQ(read->fee_safety, 1.0);
  EXPECT_EQ(read->final_amount, 0u);
  EXPECT_EQ(read->version, "");
}

TEST(PreparationWorkflowJson, BadTextsAreRefusedWithTheirCause) {
  // The last two rows show that values are not coerced: -1 does not wrap into an unsigned amount,
  // and the string "2" is not read as a number.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {" \n\t", "empty workflow"},
      {"{\"stage\":", "invalid json at byte"},
      {"{} {}", "trailing data"},
      {"[1]", "json: cannot unmarshal array into value of type object"},
      {R"({"final_amount":-1})", "json: cannot unmarshal number -1 into final_amount of type uint64"},
      {R"({"stage":"2"})", "json: cannot unmarshal string into stage of type int64"},
  };
  for (const auto& c : cases) {
    const auto read = unmarshal_preparation_workflow(c.text);
    // Must end the test on an unexpected success, since reading the error of a result that holds a
    // value is undefined.
    ASSERT_FALSE(read) << c.text;
    // Searches for a part of the message, as the full one may carry more, such as the byte
    // position.
    EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
  }
}

TEST(PreparationTexts, TxidsAreCutAndAgesPrintedWithUnits) {
  // Trimming comes first; otherwise the two leading spaces would use up two of the 12 characters.
  EXPECT_EQ(short_txid("  0123456789abcdef0123  "), "0123456789ab");
  EXPECT_EQ(short_txid("abc"), "abc");
  const common::Time now = common::Time::from_unix(1'800'000'000);
  PreparationWorkflow workflow;
  // Without the check for a send time, the age would be the whole 1,800,000,000 seconds.
  EXPECT_EQ(preparation_age_seconds(workflow, now), 0) << "never sent";
  workflow.last_preparation_sent_at = 1'800'000'000 - 30;
  EXPECT_EQ(preparation_age_seconds(workflow, now), 30);
  const struct {
    std::int64_t seconds;
    const char* text;
  } ages[] = {{0, "0s"}, {45, "45s"}, {125, "2m5s"}, {3630, "1h0m30s"}, {-3, "-3s"}};
  for (const auto& a : ages) EXPECT_EQ(age_text(a.seconds), a.text);
  // The lowest value is clamped to -9,223,372,036, the whole seconds that fit in 64-bit
  // nanoseconds, so both calls print the same text.
  EXPECT_EQ(age_text(std::numeric_limits<std::int64_t>::min()), age_text(-9'223'372'036)) << "saturates";
}

}  // namespace
}  // namespace tarvel::merchant
