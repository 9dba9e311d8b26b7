/*
 * Rebuilds the hash input of the pinned digests field by field, compares its BLAKE3 hash with what
 * the library returns, and then compares the JSON reports as whole strings. The expected labels,
 * widths and constants are literals, so a change to one of them in the library fails a comparison.
 * The digests nest: the topology digest contains a profile digest, the obligation digests contain
 * the parameter and budget digests, and the reports print them in hex. When several cases fail
 * together, the innermost digest is therefore the one to look at first. The cases share no state
 * and can run in any order.
 */
#include "murokcore/proofs/profiles.h"

#include <gtest/gtest.h>

#include <set>

#include "murokcore/proofs/transcript_dag.h"
#include "primitives/blake3.h"

namespace murok::proofs {
namespace {

using common::ByteWriter;

// Each profile's text and discriminant, as its digest hashes them.
TEST(ProofProfile, TextsAndDiscriminantsAreFixed) {
  // The discriminant is a literal column, not a cast of the enum value, so renumbering an
  // enumerator changes the library's digest but not the expected one.
  const struct {
    ProofProfileV15 profile;
    std::uint32_t discriminant;
    std::string_view text;
  } cases[] = {
      {ProofProfileV15::ExplicitCbitV12Production, 12,
       "explicit-64-cbit/full-native/ring-bound/q28-transport-v15/compact-v13-excluded"},
      {ProofProfileV15::CompactHiddenVectorV13Experimental, 13,
       "compact-hidden-vector-v13/experimental/not-production/fallback-forbidden"},
      {ProofProfileV15::CompactHiddenVectorV13Audited, 14,
       "compact-hidden-vector-v13/audited-production/fallback-forbidden/profile-digest-required"},
      {ProofProfileV15::MultiInputCompactV15Experimental, 15,
       "multi-input-compact-v15/experimental/unified-np-v2/limb16x4-two-sided/global-ipa-v14x5/"
       "fallback-forbidden/profile-digest-required"},
      {ProofProfileV15::MultiInputCompactV15Audited, 16,
       "multi-input-compact-v15/audited-production/unified-np-v2/limb16x4-two-sided/global-ipa-v14x5/"
       "fallback-forbidden/profile-digest-required"},
  };
  for (const auto& c : cases) {
    // Checking the text on its own first shows whether a failing digest comes from the wording or
    // from the framing around it.
    EXPECT_EQ(proof_profile_text_v15(c.profile), c.text) << c.discriminant;
    ByteWriter bytes;
    bytes.text("Murok-ProofProfile-v15").u32le(c.discriminant).text(c.text);
    EXPECT_EQ(proof_profile_digest_v15(c.profile), primitives::blake3(bytes.view())) << c.discriminant;
  }
}

TEST(ProofProfile, DigestHashesLabelDiscriminantAndText) {
  ByteWriter bytes;
  // The discriminant 12 is spelled as the raw bytes 0c 00 00 00 instead of going through u32le,
  // which pins the little-endian order independently of the writer's integer method.
  bytes.text("Murok-ProofProfile-v15").bytes(std::array<std::uint8_t, 4>{0x0c, 0, 0, 0});
  bytes.text("explicit-64-cbit/full-native/ring-bound/q28-transport-v15/compact-v13-excluded");
  EXPECT_EQ(proof_profile_digest_v15(ProofProfileV15::ExplicitCbitV12Production), primitives::blake3(bytes.view()));
}

TEST(ProofProfile, DigestsDifferPerProfileAndTopology) {
  const ProofProfileV15 all[] = {
      ProofProfileV15::ExplicitCbitV12Production, ProofProfileV15::CompactHiddenVectorV13Experimental,
      ProofProfileV15::CompactHiddenVectorV13Audited, ProofProfileV15::MultiInputCompactV15Experimental,
      ProofProfileV15::MultiInputCompactV15Audited};
  // A set keeps one copy of equal digests, so a collision lowers the count. Five profiles in three
  // forms each (plain, topology 1,2 and topology 2,1) must leave 15 entries.
  std::set<Digest> seen;
  for (ProofProfileV15 p : all) {
    seen.insert(proof_profile_digest_v15(p));
    seen.insert(proof_profile_digest_v15_with_topology(p, 1, 2));
    // The swapped pair catches a symmetric combination of the two topology values, such as a sum,
    // under which 1,2 and 2,1 would hash alike.
    seen.insert(proof_profile_digest_v15_with_topology(p, 2, 1));
  }
  EXPECT_EQ(seen.size(), 15u);
}

TEST(ProofProfile, TopologyDigestFraming) {
  ByteWriter bytes;
  // The topology-bound form hashes the finished profile digest, not the profile's text, then five
  // fixed strings and the two topology values. Using 3 and 7 makes their order visible.
  bytes.text("Murok-ProofProfile-v15/topology-bound/consensus-domain-v2")
      .bytes(proof_profile_digest_v15(ProofProfileV15::MultiInputCompactV15Audited))
      .text("q28-transport-rc5")
      .text("unified-np-v2-required")
      .text("amount-arithmetic=4x16-limb-two-sided-carry")
      .text("global-input-ipa=v14-amplified-5-lane")
      .text("range-context-includes-limb-conservation-digest")
      .u32le(3)
      .u32le(7);
  EXPECT_EQ(proof_profile_digest_v15_with_topology(ProofProfileV15::MultiInputCompactV15Audited, 3, 7),
            primitives::blake3(bytes.view()));
}

TEST(ParameterProfile, DigestFraming) {
  ByteWriter bytes;
  // Field widths are part of the format: the modulus takes eight bytes although its value would
  // fit in four. The first eight numbers follow the order of the JSON keys from n to
  // sigma_sparse_challenge_weight.
  bytes.text("Murok-MLWE-SIS-Parameter-Profile-v16").u32le(256).u64le(167772161).u32le(5).u32le(6).u32le(2);
  bytes.u64le(2).u64le(2).u32le(39).u32le(1);
  EXPECT_EQ(murok_mlwe_sis_parameter_profile_digest_v16(), primitives::blake3(bytes.view()));
}

TEST(ProofBudget, DigestFraming) {
  ByteWriter bytes;
  // Here 256 is written as eight bytes, while the parameter profile writes it as four, so one
  // shared field writer would change one of the two digests.
  bytes.text("Murok-Proof-Budget-v17").u32le(17).u64le(167772161).u64le(256).u32le(2048).u32le(2048).u32le(39);
  // 83886080 is (167772161 - 1) / 2, the largest absolute value of a centred residue modulo q, so
  // it depends on the modulus hashed above.
  bytes.u64le(83886080).u64le(16).u64le(4);
  // Each cap_low is beta squared times a count: 142 * 142 * 1536 = 30971904 in row 1, where 1536 =
  // 256 * 6. Row 3 uses 1536 too, rows 2 and 4 use 1280 = 256 * 5, and row 5 uses 10. The products
  // fit in 64 bits, so cap_high is 0, but it is hashed all the same.
  const struct { std::uint32_t id; std::uint64_t beta; std::uint64_t cap_low; std::uint64_t cap_high; } rows[] = {
      {1, 142, 30971904, 0}, {2, 110, 15488000, 0}, {3, 319630, 156922885478400, 0},
      {4, 319598, 130742888453120, 0}, {5, 2049, 41984010, 0}};
  // The rows are hashed in table order with no row count before them, so reordering or dropping
  // one changes the digest.
  for (const auto& row : rows) bytes.u32le(row.id).u64le(row.beta).u64le(row.cap_low).u64le(row.cap_high);
  EXPECT_EQ(murok_proof_budget_digest_v17(), primitives::blake3(bytes.view()));
}

TEST(Obligations, DigestFraming) {
  // Appends the policy digests in the order that the three obligation sets share. The transcript
  // DAG digest is taken from the library and not rebuilt here, so a change to it moves both sides
  // of the comparison and goes unnoticed by this case.
  auto policy_digests = [](ByteWriter& bytes) {
    bytes.bytes(murok_mlwe_sis_parameter_profile_digest_v16())
        .bytes(murok_proof_budget_digest_v17())
        .bytes(murok_transcript_dag_policy_digest_v17());
  };
  ByteWriter product;
  product.text("Murok-Product-Target-Engineering-Obligations-v19-pure-rc1").u32le(19);
  // The flags are hashed as one byte each without names, so position alone tells them apart.
  for (std::uint8_t flag : {1, 1, 1, 1, 1, 1, 1, 1}) product.u8(flag);
  product.u32le(64).u32le(1);
  policy_digests(product);
  // This set continues with four version texts after the policy digests, whereas the other two
  // sets end with the digests.
  product.text("product-bdlop-limb-pack-v19").text("product-arity4-membership-v19");
  product.text("product-ffi-wire-v19-pure-rc1").text("product-sidechannel-harness-v19");

  ByteWriter security;
  security.text("Murok-Security-Evidence-Obligations-v17").u32le(17);
  for (std::uint8_t flag : {1, 0, 1, 1, 1, 1, 1, 1}) security.u8(flag);
  policy_digests(security);

  ByteWriter full;
  full.text("Murok-Full-Function-Evidence-Obligations-v17.2").u32le(172);
  // The zero is in fourth place here and in second place in the security set. Moving it changes
  // the digest even though the number of ones stays the same.
  for (std::uint8_t flag : {1, 1, 1, 0, 1, 1, 1, 1, 1, 1}) full.u8(flag);
  policy_digests(full);

  const struct {
    const char* name;
    Digest actual;
    // The table refers to the writers instead of copying them, so they have to outlive it; all
    // three are locals of the same scope.
    const ByteWriter& expected;
  } cases[] = {
      {"product target v19", murok_product_target_obligations_digest_v19(), product},
      {"security evidence v17", murok_security_evidence_obligations_digest_v17(), security},
      {"full function v17.2", murok_full_function_evidence_obligations_digest_v17_2(), full},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, primitives::blake3(c.expected.view())) << c.name;
}

TEST(Obligations, TheThreeDigestsDiffer) {
  // The set would shrink below three if one function returned another's digest.
  const std::set<Digest> digests = {murok_product_target_obligations_digest_v19(),
                                      murok_security_evidence_obligations_digest_v17(),
                                      murok_full_function_evidence_obligations_digest_v17_2()};
  EXPECT_EQ(digests.size(), 3u);
}

TEST(Hex32, LowerCaseHighNibbleFirst) {
  // A zero byte must still print two digits, so 32 bytes give 64 characters.
  EXPECT_EQ(hex32(Digest{}), std::string(64, '0'));
  Digest d{};
  d[0] = 0xab;
  d[1] = 0x01;
  // Byte i lands at characters 2i and 2i + 1, so byte 31 is read at offset 62. Its unequal nibbles
  // expose a swapped order, and the letter exposes upper-case output.
  d[31] = 0xF0;
  const std::string text = hex32(d);
  EXPECT_EQ(text.substr(0, 4), "ab01");
  EXPECT_EQ(text.substr(62), "f0");
}

TEST(ProfileJson, FixedTextsAreByteExact) {
  // Adjacent raw literals join with nothing between them, so the line breaks in this source add no
  // bytes to the expected text.
  EXPECT_EQ(murok_proof_budget_json_v17(),
            R"({"profile":"murok-proof-budget-v17","max_inputs":2048,"max_outputs":2048,"sparse_challenge_weight":39,)"
            R"("centered_physical_linf_cap":83886080,"limb_bits":16,"limb_count":4,"carry_hard_cap":2049,)"
            R"("formal_noise_budget_status":"constants-bound; external proof and empirical abort-rate evidence still required"})");
  // Both parameter reports carry these eight fields. The fragment ends in a comma because another
  // key follows directly in each report.
  const std::string head =
      R"("n":256,"q":167772161,"k":5,"l":6,"eta":2,"witness_coeff_bound":2,"error_coeff_bound":2,)"
      R"("sigma_sparse_challenge_weight":39,)";
  EXPECT_EQ(murok_mlwe_sis_parameter_profile_json_v16(),
            R"({"profile":"murok-mlwe-sis-v16",)" + head +
                R"("formal_estimate_embedded":false,)"
                R"("required_next_step":"run external lattice-estimator for MLWE hiding and MSIS binding separately"})");
  EXPECT_EQ(murok_mlwe_sis_parameter_profile_json_v19(),
            R"({"profile":"murok-mlwe-sis-v19-pure-rc1-handoff",)" + head +
                R"("models_required":["module-LWE hiding for amount commitments",)"
                R"("module-SIS binding for opening collisions","Fiat-Shamir sparse challenge response growth"],)"
                R"("security_level_claim":null,)"
                R"("security_level_status":"an external lattice estimator is required; this library only fixes )"
                R"(the estimator input"})");
  EXPECT_EQ(murok_full_function_readiness_json_v17_2(),
            R"({"profile":"murok-full-function-audit-readiness-v17.2","full_function_obligations_digest":")" +
                hex32(murok_full_function_evidence_obligations_digest_v17_2()) +
                R"(","compact_ipa_policy":"enabled only with safe scalar-domain checks and accepted extractor )"
                R"(evidence","release_rule":"enable audited-full-function-crypto-v17-2 only with an accepted V17.2 )"
                R"(evidence manifest"})");
}

TEST(ProfileJson, ReadinessTextsPrintTheirDigestsInKeyOrder) {
  // These values come from the library, so this case pins the key and place of each digest, not
  // its content.
  const std::string param = hex32(murok_mlwe_sis_parameter_profile_digest_v16());
  const std::string budget = hex32(murok_proof_budget_digest_v17());
  const std::string dag = hex32(murok_transcript_dag_policy_digest_v17());
  EXPECT_EQ(murok_production_readiness_json_v17(),
            R"({"profile":"murok-unified-crypto-closure-v17","parameter_profile_digest":")" + param +
                R"(","proof_budget_digest":")" + budget + R"(","transcript_dag_policy_digest":")" + dag +
                R"(","obligations_digest":")" + hex32(murok_security_evidence_obligations_digest_v17()) +
                R"(","compact_ipa_policy":"compact hidden-vector IPA is production-disabled in conservative V17; )"
                R"(V17.2 full-function path requires audited-full-function-crypto-v17-2 plus evidence-verified-v17-2",)"
                R"("release_rule":"enable audited-unified-crypto-v17 only when estimator, extractor, limb-primary, )"
                R"(undefined-behaviour interpreter, fuzz, constant-time and interface-audit attestations are )"
                R"(present"})");
  // The obligations digest precedes the three policy digests here but follows them in the
  // production report. The final null is a bare JSON token, not a string.
  EXPECT_EQ(murok_product_target_readiness_json_v19(),
            R"({"profile":"murok-product-target-v19-pure-rc1","intent":"product-engineering-closure",)"
            R"("no_external_audit_claim":true,"obligations_digest":")" +
                hex32(murok_product_target_obligations_digest_v19()) + R"(","parameter_profile_digest":")" + param +
                R"(","proof_budget_digest":")" + budget + R"(","transcript_dag_policy_digest":")" + dag +
                R"(","primary_transfer_path":"V19 pure native transfer profile",)"
                R"("runtime_policy":"PQPROD fail-closed; ML-KEM required","ml_kem_policy":"required for every output note",)"
                R"("ring_policy":{"fixed_ring_size":64,"accumulator_support":"scaffold-only; not verifier-enforced"},)"
                R"("security_level_claim":null})");
}

}  // namespace
}  // namespace murok::proofs
