/*
 * Pins the behaviour of the coinbase mint rules: the refusal text for each altered mint, what the
 * metadata parser accepts, the field splitter's errors and the cost model's numbers. The rule test
 * starts from one valid mint, parses its artifact once and alters copies of the transaction and
 * summary, so a summary field can be wrong without an artifact that encodes it. The parser tests
 * assemble messages byte by byte instead, because there the layout itself is under test. Refusal
 * texts are mostly compared in full, so rewording one in the implementation breaks a test here.
 */
#include "tarvel/state/murokconsensus/coinbase_mint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/state/murokconsensus/native_tx_test_support.h"

namespace tarvel::murokconsensus {
namespace {

using common::testing::error_of;

namespace t = muroknative::testing;
using muroknative::MurokArtifactSummary;
using muroknative::MurokNativeTxV1;

constexpr std::uint64_t kReward = 5000001500;  // subsidy plus the block's fees

// Known answers from scripts/gen_murok_consensus_vectors.py.
TEST(CoinbaseMint, AssetIdAndActionCommitmentAreTheFixedDigests) {
  // Both digests are written out rather than recomputed: a change in the hashing would otherwise
  // move the expected value along with the result and go unnoticed.
  EXPECT_EQ(common::to_hex(native_asset_id()), "99e899d14f53da5436eed2e6b1b032e90ffaf0f0f151eb884fdbcc9899f63e83");
  EXPECT_EQ(common::to_hex(coinbase_mint_action_commitment(kReward)),
            "a1b32e981e3278e743deff094072906fe6b079c8868e7fe9d2adeaf9edb7e2de");
}

using testing::mint_tx;
using testing::mint_metadata;

// Adds the default amount that the shared builder lacks, so mint_parts() without arguments is the
// valid one-output mint of kReward.
t::ArtifactParts mint_parts(std::uint64_t amount = kReward, std::uint32_t outputs = 1) {
  // Inside this namespace `testing` finds murokconsensus::testing, the nearer one, and not gtest's
  // global namespace.
  return testing::mint_parts(amount, outputs);
}

// Leaves all fields but the version at their defaults. The artifact is therefore empty, and a
// version 3 transaction made here gets no further than "missing murok artifact".
MurokNativeTxV1 tx_of_version(std::int32_t version) {
  MurokNativeTxV1 tx;
  tx.version = version;
  return tx;
}

// An accepted status becomes the empty string, so one string comparison covers both verdicts and a
// failed expectation prints the unexpected message.
std::string refusal(const common::Status& status) { return status ? std::string() : status.error().message(); }

TEST(CoinbaseMint, EveryRuleRefusesWithItsOwnText) {
  const MurokNativeTxV1 good = mint_tx(mint_parts().build());
  const auto summary = muroknative::parse_murok_artifact_summary(good.range_proof);
  ASSERT_TRUE(summary) << summary.error().message();
  // The unaltered mint has to pass both entry points first. Otherwise a row below could be refused
  // for a defect of the baseline and not for its own alteration.
  ASSERT_EQ(refusal(verify_coinbase_mint_artifact_v3(kReward, good, *summary)), "");
  ASSERT_EQ(refusal(verify_coinbase_mint_tx_v21(kReward, good)), "");

  struct Row {
    std::string name;
    std::function<void(MurokNativeTxV1&, MurokArtifactSummary&)> alter;
    std::string text;
  };
  // Where several rows expect the same text, each one breaks a different clause of the same rule,
  // so losing a clause fails under its own row name.
  const std::vector<Row> rows = {
      {"version", [](auto& tx, auto&) { tx.version = 2; }, std::string(kDeprecatedVersionError.text())},
      {"cached input", [](auto& tx, auto&) { tx.vin.emplace_back(); }, "bad murok coinbase mint tx cache"},
      {"fee", [](auto& tx, auto&) { tx.fee = 1; }, "bad murok coinbase mint tx cache"},
      {"ring", [](auto&, auto& s) { s.input_rings_raw.push_back(t::ring_set(1)); },
       "murok coinbase must not carry spend inputs, rings, or linking tags"},
      {"nullifier", [](auto&, auto& s) { s.nullifiers.emplace_back(); },
       "murok coinbase must not carry spend inputs, rings, or linking tags"},
      {"two outputs without a fee block",
       [](auto& tx, auto& s) {
         // Two rules are broken at once, the output count and the fee block, and the count's text
         // is expected, which fixes their order. The output cache is refilled from the new summary
         // so that the two still agree.
         t::ArtifactParts two = mint_parts(kReward, 2);
         two.fee.reset();
         s = *muroknative::parse_murok_artifact_summary(two.build());
         tx.vout = s.outputs;
       },
       "murok coinbase must produce exactly one ML-KEM output"},
      {"one-time key", [](auto& tx, auto&) { tx.vout[0].one_time_pub[0] ^= 1; }, "murok coinbase output cache mismatch"},
      {"no fee block", [](auto&, auto& s) { s.has_fee_block = false; }, "murok coinbase requires explicit zero fee block"},
      {"fee block fee", [](auto&, auto& s) { s.fee_block_amount = 1; }, "murok coinbase requires explicit zero fee block"},
      {"header fee", [](auto&, auto& s) { s.fee = 1; }, "murok coinbase requires explicit zero fee block"},
      {"parameter set", [](auto&, auto& s) { s.parameter_set = 1; },
       "murok coinbase requires v19-only native lattice proof profile"},
      {"proof system", [](auto&, auto& s) { s.proof_system = 2; },
       "murok coinbase requires v19-only native lattice proof profile"},
      {"no asset id", [](auto&, auto& s) { s.has_header_digest9 = false; }, "murok coinbase missing asset id"},
      {"other asset id", [](auto&, auto& s) { s.header_digest9[3] ^= 1; }, "murok coinbase asset id mismatch"},
      {"note scheme", [](auto&, auto& s) { s.output_schemes = {2}; },
       "murok coinbase output must use ML-KEM encryption scheme"},
      {"no compact proof", [](auto&, auto& s) { s.compact_proof.clear(); },
       "murok coinbase missing compact proof, action commitment, or digest"},
      {"action commitment of 31 bytes", [](auto&, auto& s) { s.action_commitment.pop_back(); },
       "murok coinbase missing compact proof, action commitment, or digest"},
      {"zero digest", [](auto&, auto& s) { s.artifact_digest.fill(0); },
       "murok coinbase missing compact proof, action commitment, or digest"},
      {"metadata without asset",
       [](auto&, auto& s) { s.extra_public_data = t::Message().bytes(1, common::as_bytes("TARVEL_MUROK_COINBASE_MINT_V3")).varint(2, kReward).take(); },
       "missing murok coinbase mint metadata"},
      {"one base unit more, committed as such",
       [](auto&, auto& s) {
         // Metadata and commitment both move to kReward + 1 = 5000001501. They agree with each
         // other, so only the comparison with the reward passed in can refuse.
         s.extra_public_data = mint_metadata(kReward + 1, native_asset_id());
         const Hash32 own = coinbase_mint_action_commitment(kReward + 1);
         s.action_commitment.assign(own.begin(), own.end());
       },
       "murok coinbase mint amount mismatch"},
      {"metadata asset", [](auto&, auto& s) { s.extra_public_data = mint_metadata(kReward, Hash32{}); },
       "murok coinbase metadata asset mismatch"},
      {"action commitment",
       [](auto&, auto& s) {
         // The reverse case: the metadata still names kReward, so the amount and asset match, and
         // the commitment made for kReward + 1 is the one thing wrong.
         const Hash32 other = coinbase_mint_action_commitment(kReward + 1);
         s.action_commitment.assign(other.begin(), other.end());
       },
       "murok coinbase action commitment mismatch"},
  };
  for (const Row& row : rows) {
    // Fresh copies for each row keep one alteration from carrying over into the next.
    MurokNativeTxV1 tx = good;
    MurokArtifactSummary s = *summary;
    row.alter(tx, s);
    EXPECT_EQ(refusal(verify_coinbase_mint_artifact_v3(kReward, tx, s)), row.text) << row.name;
  }
}

TEST(CoinbaseMint, WholeCheckRefusesShapeBeforeReadingTheArtifact) {
  MurokNativeTxV1 tx = mint_tx(mint_parts().build());
  tx.range_proof.resize(10);  // unreadable, but the shape is looked at first
  tx.fee = 3;
  EXPECT_EQ(refusal(verify_coinbase_mint_tx_v21(kReward, tx)), "bad murok coinbase mint shape");
  tx.fee = 0;
  EXPECT_FALSE(verify_coinbase_mint_tx_v21(kReward, tx));  // the reader's error
  // The artifact is still cut to ten bytes here, so getting the version sentinel shows that the
  // version is tested before the artifact is read.
  tx.version = 1;
  EXPECT_TRUE(error_of(verify_coinbase_mint_tx_v21(kReward, tx)).is(kDeprecatedVersionError));
}

TEST(CoinbaseMintMetadata, FoundOnlyWithLabelAmountAndAsset) {
  const Hash32 asset = native_asset_id();
  const std::string_view label_text = "TARVEL_MUROK_COINBASE_MINT_V3";
  const common::Bytes label(label_text.begin(), label_text.end());
  common::Bytes misspelt = label;
  misspelt[0] = 'X';
  // The asset id travels in a message of its own, as field 1, and that message becomes field 3 of
  // the metadata.
  const common::Bytes asset_value = t::Message().bytes(1, asset).take();
  struct Row {
    std::string name;
    common::Bytes message;
    std::optional<CoinbaseMintMetadata> found;
  };
  // Repetition is tolerated: a right label after a misspelt one is enough, and the last amount and
  // asset count, so 7 followed by 9 gives 9. Malformed input is not: the fixed32 row yields
  // nothing although label, amount and asset all came before the bad field. In the last row 0x10
  // is the key of varint field 2; nine bytes of 0xFF supply 63 bits, so the tenth may add only one
  // more, and 0x02 would overflow 64 bits.
  const std::vector<Row> rows = {
      {"label twice, once misspelt",
       t::Message().bytes(1, misspelt).bytes(1, label).varint(2, 7).bytes(3, asset_value).take(),
       CoinbaseMintMetadata{7, asset}},
      {"later amount and asset win",
       t::Message().bytes(1, label).varint(2, 7).bytes(3, t::Message().bytes(1, Hash32{}).take()).varint(2, 9)
           .bytes(3, asset_value).varint(30, 1).take(),
       CoinbaseMintMetadata{9, asset}},
      {"no asset", t::Message().bytes(1, label).varint(2, 7).take(), std::nullopt},
      {"only the misspelt label", t::Message().bytes(1, misspelt).varint(2, 7).bytes(3, asset_value).take(), std::nullopt},
      {"fixed32 field", t::Message().bytes(1, label).varint(2, 7).bytes(3, asset_value).raw(common::Bytes{0x25, 1, 2, 3, 4}).take(),
       std::nullopt},
      {"asset of 31 bytes", t::Message().bytes(1, label).varint(2, 7).bytes(3, t::Message().bytes(1, common::Bytes(31)).take()).take(),
       std::nullopt},
      {"truncated", [&] { auto m = t::Message().bytes(1, label).varint(2, 7).bytes(3, asset_value).take(); m.pop_back(); return m; }(),
       std::nullopt},
      {"tenth varint byte above 1",
       t::Message().bytes(1, label).raw(common::Bytes{0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})
           .bytes(3, asset_value).take(),
       std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_coinbase_mint_metadata(row.message), row.found) << row.name;
}

TEST(CoinbaseMintMetadata, FieldSplitterErrors) {
  struct Row {
    common::Bytes message;
    std::string text;
  };
  // 0x80 has its continuation bit set and nothing after it, so as a key it never ends; after the
  // complete key 0x08 the same byte cuts off the value instead. 0x0A announces five bytes and one
  // follows. 0x0D and 0x09 are field 1 with the fixed32 and fixed64 wire types, refused although
  // their 4 and 8 payload bytes are complete.
  const Row rows[] = {
      {{0x80}, "bad proto key"},
      {{0x08, 0x80}, "bad proto varint"},
      {{0x0A, 0x05, 0x01}, "bad proto bytes"},
      {{0x0D, 1, 2, 3, 4}, "unsupported proto wire"},
      {{0x09, 1, 2, 3, 4, 5, 6, 7, 8}, "unsupported proto wire"},
  };
  for (const Row& row : rows) {
    const auto fields = parse_proto_fields_local(row.message);
    // Has to stop the test on success, because the next line reads an error that exists only on
    // failure.
    ASSERT_FALSE(fields) << row.text;
    EXPECT_EQ(fields.error().message(), row.text);
  }
  // 0x08 opens varint field 1, and 0x96 0x01 is 22 + (1 << 7) = 150. 0x12 0x02 opens field 2 with
  // two bytes, which come back without their key and length.
  const auto fields = parse_proto_fields_local(common::Bytes{0x08, 0x96, 0x01, 0x12, 0x02, 0xAB, 0xCD});
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0].u, 150u);
  EXPECT_EQ((*fields)[1].bytes, (common::Bytes{0xAB, 0xCD}));
  // Field 1 is there but holds one byte. A value of the wrong length gives nothing, not a padded
  // hash.
  EXPECT_EQ(parse_proto_fixed32_value_local(common::Bytes{0x0A, 0x01, 0x00}), std::nullopt);
}

TEST(CoinbaseMint, LegacyEntriesAndTheCostModel) {
  const MurokNativeTxV1 v2 = tx_of_version(2);
  EXPECT_TRUE(error_of(precheck_tx_v21(v2)).is(kDeprecatedVersionError));
  EXPECT_TRUE(error_of(verify_tx_v21(v2)).is(kDeprecatedVersionError));
  // Version 3 goes to the full precheck with the default limits.
  EXPECT_EQ(refusal(precheck_tx_v21(tx_of_version(3))), "missing murok artifact");
  // The verifying entry repeats the precheck's refusal, so an empty artifact is turned away with
  // the same text through either entry.
  EXPECT_EQ(refusal(verify_tx_v21(tx_of_version(3))), "missing murok artifact");

  // Costs never fall below 1 in these cases: 0 and -2 are both raised to it. The balance cost adds
  // its two arguments, so 2 and 3 give 5, while 0 and 0 give the floor.
  const Backend& model = cost_model();
  EXPECT_EQ(model.murok_membership_proof().verify_cost(64), 64u);
  EXPECT_EQ(model.murok_membership_proof().verify_cost(0), 1u);
  EXPECT_EQ(model.range_proof().verify_cost(3), 3u);
  EXPECT_EQ(model.range_proof().verify_cost(-2), 1u);
  EXPECT_EQ(model.balance().verify_cost(0, 0), 1u);
  EXPECT_EQ(model.balance().verify_cost(2, 3), 5u);
  // Refused even for two empty lists and 0, so the cost model cannot serve as a verifier that
  // accepts.
  EXPECT_FALSE(model.balance().verify_balance_equation({}, {}, 0));
}

}  // namespace
}  // namespace tarvel::murokconsensus
