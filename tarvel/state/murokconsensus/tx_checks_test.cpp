/*
 * Tests the version 3 precheck, the version policy, the ring member walk and the price formula on
 * transactions built from synthetic artifacts. parts_with assembles the pieces, tx_around wraps
 * the built bytes and fills the caches by parsing them back, and the precheck rows then disturb a
 * copy. No proof is verified here, and ring lookups are answered from memory. Refusal texts are
 * compared in full, including the numbers formatted into them.
 */
#include "tarvel/state/murokconsensus/tx_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "tarvel/protocol/muroknative/artifact_test_support.h"

namespace tarvel::murokconsensus {
namespace {

namespace t = muroknative::testing;
using muroknative::MurokArtifactSummary;

// An artifact with `inputs` rings and linking tags and `outputs` notes, fee 1000.
t::ArtifactParts parts_with(std::uint32_t inputs, std::uint32_t outputs) {
  t::ArtifactParts parts;
  // The header states the counts separately from the lists filled below, so both are taken from
  // the same arguments.
  parts.header_bytes = t::header({.input_count = inputs, .output_count = outputs});
  // Drops whatever the default parts carry, so the loops alone decide the counts and 0 outputs
  // really means none.
  parts.rings.clear();
  parts.tags.clear();
  parts.outputs.clear();
  for (std::uint32_t i = 0; i < inputs; ++i) {
    parts.rings.push_back(t::ring_set(i + 1));
    parts.tags.push_back(t::polyvec_container(900001 + i));
  }
  for (std::uint32_t k = 0; k < outputs; ++k) parts.outputs.push_back(t::output_note(k + 1));
  return parts;
}

// A version-3 transaction around `artifact` whose cached inputs and outputs come from the artifact.
MurokNativeTxV1 tx_around(const common::Bytes& artifact) {
  MurokNativeTxV1 tx;
  tx.version = 3;
  tx.range_proof = artifact;
  auto summary = muroknative::parse_murok_artifact_summary(artifact);
  // An unreadable artifact is not an error here: the transaction comes back with its fee and
  // caches at their defaults, which lets a row hand the precheck bytes that the reader refuses.
  if (!summary) return tx;
  tx.fee = summary->fee;
  for (const auto& nullifier : summary->nullifiers) tx.vin.emplace_back().key_image = nullifier;
  tx.vout = summary->outputs;
  return tx;
}

MurokNativeTxV1 tx_of_version(std::int32_t version) {
  MurokNativeTxV1 tx;
  tx.version = version;
  return tx;
}

std::string refusal(const common::Result<MurokArtifactSummary>& result) {
  return result ? std::string() : result.error().message();
}

TEST(MurokPrecheck, EveryRuleRefusesWithItsOwnText) {
  const MurokNativeTxV1 good = tx_around(parts_with(1, 2).build());
  // The empty braces are limits of all zeros, which the precheck replaces by the defaults. This
  // baseline must pass, or the rows below would prove nothing about their own alterations.
  ASSERT_EQ(refusal(precheck_tx_v3({}, good)), "");
  // Two rows set the size limit to this length and to one byte less, which shows that the limit
  // itself is still allowed.
  const std::uint64_t length = good.range_proof.size();

  struct Row {
    std::string name;
    std::function<void(MurokNativeTxV1&, ConsensusLimits&)> alter;
    std::string text;
  };
  // An empty text marks a row that must pass. The ring rows demand a size through the third field
  // or, with that at 0, through the fourth. Since the artifact's rings have 64 members, a demand
  // of 63 fails as surely as one of 65: the size has to match, not merely suffice.
  const std::vector<Row> rows = {
      {"version", [](auto& tx, auto&) { tx.version = 2; }, "not a murok v3 transaction"},
      {"empty artifact", [](auto& tx, auto&) { tx.range_proof.clear(); }, "missing murok artifact"},
      {"one byte over the limit", [&](auto&, auto& l) { l = {16, 16, 64, 64, length - 1}; }, "murok artifact too large"},
      {"exactly the limit", [&](auto&, auto& l) { l = {16, 16, 64, 64, length}; }, ""},
      {"reader's error", [](auto& tx, auto&) {
         // The parameter set lies in the artifact's bytes, so the transaction is rebuilt around a
         // new artifact. Its caches stay empty, which does not matter because the reader's error
         // comes before the cache rules.
         t::ArtifactParts parts;
         parts.header_bytes = t::header({.parameter_set = 18});
         tx = tx_around(parts.build());
       },
       "unsupported murok v19-only parameter set"},
      {"fee", [](auto& tx, auto&) { tx.fee = 999; }, "murok fee mismatch: tx=999 artifact=1000"},
      {"no output", [](auto& tx, auto&) { tx = tx_around(parts_with(1, 0).build()); },
       "murok tx needs at least one input and one output"},
      {"17 outputs", [](auto& tx, auto&) { tx = tx_around(parts_with(1, 17).build()); }, "too many murok outputs"},
      {"ring demanded through the minimum", [](auto&, auto& l) { l = {16, 16, 0, 64, 8 << 20}; }, ""},
      {"incomplete limits become the defaults", [](auto&, auto& l) { l = {16, 16, 0, 0, 8 << 20}; }, ""},
      {"ring of 63 demanded", [](auto&, auto& l) { l = {16, 16, 63, 0, 8 << 20}; }, "bad murok ring size"},
      {"ring of 65 demanded", [](auto&, auto& l) { l = {16, 16, 0, 65, 8 << 20}; }, "bad murok ring size"},
      {"extra cached input", [](auto& tx, auto&) { tx.vin.push_back(tx.vin[0]); }, "murok tx cached fields mismatch"},
      {"missing cached output", [](auto& tx, auto&) { tx.vout.pop_back(); }, "murok tx cached fields mismatch"},
      {"key image", [](auto& tx, auto&) { tx.vin[0].key_image[5] ^= 1; }, "murok nullifier cache mismatch"},
      {"commitment", [](auto& tx, auto&) { tx.vout[1].commitment[0] ^= 1; }, "murok output cache mismatch"},
      {"one-time key", [](auto& tx, auto&) { tx.vout[1].one_time_pub[31] ^= 1; }, "murok output cache mismatch"},
  };
  for (const Row& row : rows) {
    MurokNativeTxV1 tx = good;
    // Starts as all zeros, so a row that leaves the limits alone runs under the defaults.
    ConsensusLimits limits;
    row.alter(tx, limits);
    EXPECT_EQ(refusal(precheck_tx_v3(limits, tx)), row.text) << row.name;
  }
}

// The default limit is 16 inputs, so this pair of counts shows that the bound is inclusive.
TEST(MurokPrecheck, SixteenInputsPassAndSeventeenDoNot) {
  EXPECT_EQ(refusal(precheck_tx_v3({}, tx_around(parts_with(16, 1).build()))), "");
  MurokNativeTxV1 seventeen = tx_around(parts_with(17, 1).build());
  EXPECT_EQ(refusal(precheck_tx_v3({}, seventeen)), "too many murok inputs");
  seventeen.fee = 7;  // the fee rule comes first
  EXPECT_EQ(refusal(precheck_tx_v3({}, seventeen)), "murok fee mismatch: tx=7 artifact=1000");
}

TEST(MurokMigrationPolicy, VersionsByHeightAndFlags) {
  struct Row {
    std::int32_t version;
    bool v3_active, legacy_allowed, exempt;
    std::string text;
    const common::Sentinel* cause;
  };
  // A flag helps only its own version: the second row allows version 2 and still refuses 3, and
  // the fourth has version 3 active and still refuses 2. The last row carries the unknown version
  // 1 with both flags off and passes through the exemption alone.
  const Row rows[] = {
      {3, true, false, false, "", nullptr},
      {3, false, true, false, "murok v3 transfer not active: height=120", &kV3NotActiveError},
      {2, true, true, false, "", nullptr},
      {2, true, false, false, "legacy muroknative v2 transfer sunset: height=120", &kLegacyV2SunsetError},
      {1, true, true, false, "unknown privacy transaction version: version=1 height=120", &kUnknownPrivacyVersionError},
      {1, false, false, true, "", nullptr},
  };
  for (const Row& row : rows) {
    const common::Status verdict =
        enforce_migration_policy(120, row.v3_active, row.legacy_allowed, row.exempt, tx_of_version(row.version));
    EXPECT_EQ(verdict ? std::string() : verdict.error().message(), row.text);
    // The text alone would not show that the sentinel survives the added detail. The test of the
    // verdict avoids reading an error from a status that wrongly passed, a case the comparison
    // above already reports.
    if (row.cause != nullptr && !verdict) {
      EXPECT_TRUE(verdict.error().is(*row.cause)) << row.text;
    }
  }
}

// Answers from memory. A hash is known when its key is present, and the mapped bool is never read.
// Once `failure` is set, each lookup returns it whatever the map holds, and `asked` counts those
// lookups too.
class MapResolver final : public CommitmentResolver {
 public:
  std::map<muroknative::Hash32, bool> known;
  std::optional<common::Error> failure;
  int asked = 0;
  common::Result<bool> has_output_commitment_hash(const muroknative::Hash32& hash) override {
    ++asked;
    if (failure) return common::fail(*failure);
    return known.contains(hash);
  }
};

TEST(MurokRingMembers, EveryMemberMustBeAnOutput) {
  const auto summary = muroknative::parse_murok_artifact_summary(parts_with(2, 1).build());
  ASSERT_TRUE(summary);
  const auto& rings = summary->ring_commitment_hashes;
  MapResolver resolver;
  for (const auto& ring : rings)
    for (const auto& hash : ring) resolver.known.emplace(hash, true);
  EXPECT_TRUE(verify_ring_members_exist(&resolver, rings));
  // Two inputs with rings of 64 make 2 x 64 = 128 lookups, so the walk did not stop early.
  EXPECT_EQ(resolver.asked, 128);

  // The second member of the first input has to be reported as input=0 member=1, both counted from
  // zero.
  resolver.known.erase(rings[0][1]);
  const common::Status missing = verify_ring_members_exist(&resolver, rings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "murok ring member commitment missing from output set: input=0 member=1");
  EXPECT_TRUE(missing.error().is(kRingMemberMissingError));

  // The member removed above is still missing, but the first lookup now fails before the walk gets
  // to it. One question asked shows that the walk ends at the error.
  resolver.failure = common::Error("store read failed");
  resolver.asked = 0;
  const common::Status failed = verify_ring_members_exist(&resolver, rings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "store read failed");
  EXPECT_EQ(resolver.asked, 1);

  const common::Status no_resolver = verify_ring_members_exist(nullptr, rings);
  ASSERT_FALSE(no_resolver);
  EXPECT_EQ(no_resolver.error().message(), "nil murok commitment resolver");
}

TEST(MurokCost, PricesInputsRingOutputsAndLength) {
  t::ArtifactParts parts = parts_with(1, 2);
  // Padding the compact proof can also lengthen the length prefixes around it, so a single
  // correction may miss the target. Each round rebuilds and corrects by what is left, which may be
  // negative, hence the signed arithmetic. The assertion below confirms that the size has settled.
  for (int round = 0; round < 4; ++round) {
    const auto short_by = std::int64_t{300000} - std::int64_t(parts.build().size());
    parts.compact.resize(std::size_t(std::int64_t(parts.compact.size()) + short_by), 0xCC);
  }
  const MurokNativeTxV1 tx = tx_around(parts.build());
  ASSERT_EQ(tx.range_proof.size(), 300000u);
  // 300000 / 256 is 1171.875 and counts as 1171, so the sum is 6400 + 2000 + 1171 + 20000.
  EXPECT_EQ(cost(tx), 29571u);  // 1 x 64 x 100 + 2 x 1000 + 300000 / 256 + 20000

  MurokNativeTxV1 unreadable = tx;
  // The cached inputs and outputs are still in place, so a price of 0 shows that the cost depends
  // on the artifact being readable and not on the caches.
  unreadable.range_proof.resize(100);
  EXPECT_EQ(cost(unreadable), 0u);
}

}  // namespace
}  // namespace tarvel::murokconsensus
