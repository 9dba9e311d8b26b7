/*
 * Checks the wallet's coinbase mint builder from three sides: its byte layouts against stored
 * vectors, a whole artifact read back by the parser, the chain's mint rules and the wallet's
 * scanner, and its refusal of bad arguments. The fixture supplies the miner's keys and the random
 * source, and the linked library must initialise before the tests run.
 */
#include "tarvel/wallet/builder/coinbase_mint.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "primitives/digest.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/state/murokffi/binding.h"
#include "tarvel/wallet/builder/builder_test_support.h"
#include "tarvel/wallet/builder/transfer_request.h"
#include "tarvel/wallet/scanner/scanner.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;

constexpr std::uint64_t kReward = 5'000'000'000;

std::string vector_text(std::string_view key) {
  return testing::text_of(testing::testdata_json("builder_vectors.json").at(key));
}

// GoogleTest makes a new fixture for each test, so the random source starts afresh and no test
// depends on draws made by another.
class CoinbaseMint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(murokffi::global_init()); }
  testing::WalletKeys miner = testing::wallet_keys(3);
  testing::SplitMixRandom random;
};

TEST_F(CoinbaseMint, KnownAnswersOfItsPieces) {
  const Hash32 asset = murokconsensus::native_asset_id();
  const common::Bytes extra = build_coinbase_mint_extra(kReward, asset);
  EXPECT_EQ(common::to_hex(extra), vector_text("mint_extra"));
  const Hash32 mint_id = murokconsensus::coinbase_mint_action_commitment(kReward);
  EXPECT_EQ(common::to_hex(mint_id), vector_text("mint_id"));
  // This filler has to match the one behind the stored vectors byte for byte: it starts at 9,
  // reaches 250 at index 241 and wraps to 0 at index 242.
  common::Bytes commitment(1816);
  for (std::size_t i = 0; i < commitment.size(); ++i) commitment[i] = std::uint8_t((9 + i) % 251);
  EXPECT_EQ(common::to_hex(build_coinbase_note_context(1, 0, 0, commitment, mint_id, asset, extra)),
            vector_text("mint_context"));
  common::Bytes memo(40);
  for (std::size_t i = 0; i < memo.size(); ++i) memo[i] = std::uint8_t((77 + i) % 251);
  const common::WipedBytes payload = build_canonical_note_payload(kReward, commitment, memo, asset);
  EXPECT_EQ(common::to_hex(primitives::sha256(payload)), vector_text("mint_payload_sha256"));
}

TEST_F(CoinbaseMint, ArtifactReadsBackAndPaysTheMiner) {
  auto artifact = build_coinbase_mint_artifact_v3(kReward, miner.public_key, 0, 0, 0, random);
  ASSERT_TRUE(artifact) << artifact.error().message();
  auto summary = muroknative::parse_murok_artifact_summary(*artifact);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->input_count, 0u);
  EXPECT_EQ(summary->output_count, 1u);
  EXPECT_EQ(summary->fee, 0u);
  EXPECT_EQ(summary->network_id, 1u);  // network 0 is taken as 1
  EXPECT_EQ(summary->size_profile.artifact_bytes, artifact->size());
  EXPECT_EQ(summary->size_profile.size_profile_bytes, summary->size_profile_raw.size());
  EXPECT_EQ(common::to_hex(primitives::sha256(summary->fee_block_raw)), vector_text("mint_zero_fee_block_sha256"));
  // The chain's own mint rules accept it.
  muroknative::MurokNativeTxV1 tx;
  // The transaction carries the whole artifact in range_proof and takes its outputs from the
  // parsed summary, so both describe the same note.
  tx.version = 3;
  tx.vout = summary->outputs;
  tx.range_proof = *artifact;
  EXPECT_TRUE(murokconsensus::verify_coinbase_mint_artifact_v3(kReward, tx, *summary));

  Scanner scanner{.mlkem_private_key = miner.private_seed};
  const auto found = scanner.scan_murok_v3_output(summary->outputs[0], 9, 0, Hash32{}, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->amount, kReward);
  EXPECT_EQ(found->murok_asset_id, murokconsensus::native_asset_id());
  // Finding the note is not enough to spend it: the recovered seed and secret must also derive the
  // commitment stored with it.
  const auto derived = murokffi::derive_membership_commitment_v19(found->murok_same_witness_seed, found->murok_spend_secret);
  ASSERT_TRUE(derived.status);
  EXPECT_EQ(derived.bytes, found->murok_raw_commitment);

  // Every mint draws a fresh witness.
  auto again = build_coinbase_mint_artifact_v3(kReward, miner.public_key, 0, 1, 0, random);
  ASSERT_TRUE(again);
  auto second = muroknative::parse_murok_artifact_summary(*again);
  EXPECT_NE(second->outputs_raw[0], summary->outputs_raw[0]);
  EXPECT_NE(second->outputs[0].commitment, summary->outputs[0].commitment);
  EXPECT_NE(second->artifact_digest, summary->artifact_digest);
}

TEST_F(CoinbaseMint, RefusesAZeroAmountAndAWrongKey) {
  // The empty key is wrong as well, so this also pins the order of the checks: the amount is
  // refused first.
  EXPECT_EQ(error_of(build_coinbase_mint_artifact_v3(0, {}, 0, 1, 0, random)).message(),
            "coinbase mint amount must be > 0");
  EXPECT_EQ(error_of(build_coinbase_mint_artifact_v3(1, common::Bytes(1183, 1), 0, 1, 0, random)).message(),
            "coinbase recipient requires ML-KEM-768 public key: got=1183 want=1184");
  // One unit is the smallest amount accepted.
  EXPECT_TRUE(build_coinbase_mint_artifact_v3(1, miner.public_key, 0, 1, 0, random));
}

}  // namespace
}  // namespace tarvel::wallet
