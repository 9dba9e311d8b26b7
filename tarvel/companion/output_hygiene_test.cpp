// Hygiene of owned outputs: every class of the table reached by an output of the fixed wallet whose
// lengths or witness were edited, the proof-spendable filter, and the analysis pages read.
#include "tarvel/companion/output_hygiene.h"

#include <gtest/gtest.h>

#include "tarvel/companion/minted_outputs_test_support.h"
#include "tarvel/companion/output_scan.h"

namespace tarvel::companion {
namespace {

using testing::kTvl;
using testing::minted;
using testing::placed;
using wallet::OwnedOutput;

// The fixed wallet's two minted outputs as the scan finds them: 5 TVL at index 1, 6 TVL at index 2.
const std::vector<OwnedOutput>& owned() {
  static const std::vector<OwnedOutput> outputs = [] {
    ClientScanRequest request;
    request.outputs = {placed(minted().five, 1, 10), placed(minted().six, 2, 11)};
    request.mnemonic = common::SecretString(testing::kWalletWords);
    return scan_client_outputs(request, "").value().owned;
  }();
  return outputs;
}

OwnedOutput edited(const std::function<void(OwnedOutput&)>& edit) {
  OwnedOutput output = owned()[0];
  edit(output);
  return output;
}

TEST(OutputHygiene, EveryClassIsReachedInTableOrderWithItsReason) {
  const struct {
    OwnedOutput output;
    std::string_view hygiene_class;
    std::string_view reason;
  } cases[] = {
      {edited([](auto& o) { o.murok_v3 = false; o.murok_raw_commitment.clear(); }), "legacy_non_murok_v3",
       "output is not marked as Murok v3"},
      {edited([](auto& o) { o.murok_raw_commitment.clear(); o.murok_spend_secret.clear(); }), "missing_commitment",
       "missing stored Murok raw commitment"},
      {edited([](auto& o) { o.murok_raw_commitment.pop_back(); o.murok_spend_secret.clear(); }),
       "noncanonical_commitment", "raw commitment length 1818 != canonical q28 length 1819"},
      {edited([](auto& o) { o.murok_spend_secret.clear(); }), "missing_spend_secret", "missing Murok spend secret"},
      {edited([](auto& o) { o.murok_spend_secret.pop_back(); }), "noncanonical_spend_secret",
       "spend secret length 2063 != canonical length 2064"},
      {edited([](auto& o) { o.murok_same_witness_seed.pop_back(); o.murok_masking_seed.clear(); }),
       "missing_same_witness_seed", "same witness seed length 31 != 32"},
      {edited([](auto& o) { o.murok_masking_seed.clear(); }), "missing_masking_seed", "masking seed length 0 != 32"},
      {edited([](auto& o) { std::ranges::fill(o.murok_raw_commitment, 0); }), "native_commitment_decode_failed",
       "stored q28 commitment length is canonical but native V19 decoder rejected the commitment envelope"},
      {owned()[0], "proof_spendable",
       "canonical q28 commitment decodes and witness opens under the V19 native prover preflight"},
      // A witness of another output derives another commitment.
      {edited([](auto& o) { o.murok_spend_secret = owned()[1].murok_spend_secret; }), "native_opening_mismatch",
       "stored witness cannot open the stored V19 commitment; output remains archive-visible but is not admitted to "
       "build-transfer"},
      {edited([](auto& o) { o.murok_same_witness_seed[0] ^= 1; }), "native_opening_mismatch",
       "stored witness cannot open the stored V19 commitment; output remains archive-visible but is not admitted to "
       "build-transfer"},
  };
  for (const auto& c : cases) {
    const HygieneClass found = output_hygiene_class(c.output);
    EXPECT_EQ(hygiene_class_name(found), c.hygiene_class);
    EXPECT_EQ(hygiene_reason(c.output, found), c.reason);
    EXPECT_EQ(output_v19_native_openable(c.output), c.hygiene_class == "proof_spendable") << c.hygiene_class;
  }

  // The filters keep the proof-spendable outputs in order.
  const std::vector<OwnedOutput> mixed{cases[4].output, owned()[1], cases[9].output, owned()[0]};
  const auto kept = proof_spendable_outputs(mixed);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].gidx, 2u);
  EXPECT_EQ(kept[1].gidx, 1u);
  EXPECT_EQ(filter_native_openable_v19(mixed).size(), 2u);
}

TEST(OutputHygiene, TheAnalysisCountsEveryOutputAndKeepsTwelveExamples) {
  std::vector<OwnedOutput> outputs{owned()[1]};  // proof-spendable, 6 TVL
  for (std::uint64_t i = 0; i < 13; ++i) {
    outputs.push_back(edited([&](auto& o) {
      o.gidx = 100 + i;
      o.amount = i < 12 ? kTvl : ~std::uint64_t{0};  // the balances saturate
      if (i % 2 == 0) o.murok_spend_secret.pop_back();
      else o.murok_v3 = false;
    }));
  }
  const HygieneAnalysis analysis = analyze_output_hygiene(outputs);
  EXPECT_EQ(analysis.total_outputs, 14u);
  EXPECT_EQ(analysis.total_balance, ~std::uint64_t{0});
  EXPECT_EQ(analysis.proof_spendable_outputs, 1u);
  EXPECT_EQ(analysis.proof_spendable_balance, 6 * kTvl);
  EXPECT_EQ(analysis.class_counts, (std::map<std::string, std::uint64_t>{
                                       {"legacy_non_murok_v3", 6}, {"noncanonical_spend_secret", 7}, {"proof_spendable", 1}}));
  EXPECT_EQ(analysis.class_balances, (std::map<std::string, std::uint64_t>{{"legacy_non_murok_v3", 6 * kTvl},
                                                                           {"noncanonical_spend_secret", ~std::uint64_t{0}},
                                                                           {"proof_spendable", 6 * kTvl}}));
  EXPECT_EQ(analysis.raw_commitment_length_counts, (std::map<std::string, std::uint64_t>{{"1819", 14}}));
  EXPECT_EQ(analysis.spend_secret_length_counts,
            (std::map<std::string, std::uint64_t>{{"2063", 7}, {"2064", 7}}));
  ASSERT_EQ(analysis.legacy_examples.size(), 12u);
  EXPECT_EQ(analysis.legacy_examples[0].at("gidx"), AnswerValue(std::uint64_t{100}));
  EXPECT_EQ(analysis.legacy_examples[11].at("gidx"), AnswerValue(std::uint64_t{111}));

  const Answer answer = hygiene_analysis_answer(analysis);
  EXPECT_EQ(answer.at("legacy_or_noncanonical_outputs"), AnswerValue(std::uint64_t{13}));
  EXPECT_EQ(answer.at("legacy_or_noncanonical_balance"), AnswerValue(~std::uint64_t{0} - 6 * kTvl));
  EXPECT_EQ(nested_json(analysis.legacy_examples[1]).text,
            R"({"amount":100000000,"class":"legacy_non_murok_v3","gidx":101,"height":10,"masking_seed_bytes":32,)"
            R"("memo":"","raw_commitment_bytes":1819,"reason":"output is not marked as Murok v3",)"
            R"("same_witness_seed_bytes":32,"spend_secret_bytes":2064,"txid":")" +
                minted().five.txid + R"(","vout":0})");
}

TEST(OutputHygiene, TheAnalysisOfNothingHasZerosAndEmptyListsAndObjects) {
  EXPECT_EQ(nested_json(hygiene_analysis_answer(analyze_output_hygiene({}))).text,
            R"({"class_balances":{},"class_counts":{},"legacy_examples":[],)"
            R"("legacy_or_noncanonical_balance":0,"legacy_or_noncanonical_outputs":0,)"
            R"("marker":"TARVEL_LEGACY_OUTPUT_HYGIENE_CH=1","policy":"non_destructive: keep chain history and )"
            R"(confirmed transfer records; exclude legacy/noncanonical outputs from transfer inputs and decoy rings",)"
            R"("proof_spendable_balance":0,"proof_spendable_outputs":0,"raw_commitment_length_counts":{},)"
            R"("spend_secret_length_counts":{},"total_decrypted_balance":0,"total_decrypted_outputs":0})");
}

}  // namespace
}  // namespace tarvel::companion
