/*
 * Turns fixed protocol constants into digests and JSON reports. The numbers at the top feed both
 * forms, so a changed constant moves the printed text and the hashes together. Digests are nested:
 * the obligations digests absorb the parameter, budget and transcript-DAG policy digests, and the
 * readiness reports print the results in hex. Labels, field order and integer widths are all part
 * of what is hashed, so an edit to any of them gives a different digest here and in everything
 * built on it. Nothing is cached; each call computes its result again.
 */
#include "murokcore/proofs/profiles.h"

#include <array>

#include <fmt/format.h>

#include "common/hex.h"

#include "murokcore/proofs/transcript_dag.h"

namespace murok::proofs {
namespace {

// ---- the MLWE-SIS parameter profile ----
constexpr std::uint32_t kRingDegree = 256;
// Enters the parameter digest, the budget digest and the centered cap below, and through them all
// three obligations digests.
constexpr std::uint64_t kModulus = 167772161;
constexpr std::uint32_t kMatrixRows = 5;
constexpr std::uint32_t kMatrixColumns = 6;
constexpr std::uint32_t kEta = 2;
constexpr std::uint64_t kWitnessCoeffBound = 2;
constexpr std::uint64_t kErrorCoeffBound = 2;
constexpr std::uint32_t kSparseChallengeWeight = 39;

// ---- the proof budget v17 ----
constexpr std::uint32_t kBudgetVersion = 17;
constexpr std::uint32_t kMaxInputs = 2048;
constexpr std::uint32_t kMaxOutputs = 2048;
// The modulus is odd, so the division is exact: (167772161 - 1) / 2 = 83886080, the largest
// absolute value of a residue centered on zero.
constexpr std::uint64_t kCenteredLinfCap = (kModulus - 1) / 2;
constexpr std::uint64_t kBudgetLimbBits = 16;
constexpr std::uint64_t kBudgetLimbCount = 4;
// Printed in the budget JSON; murok_proof_budget_digest_v17 does not absorb this constant.
constexpr std::uint64_t kCarryHardCap = 2049;

struct NormRow {
  std::uint32_t id;
  std::uint64_t linf_bound;
  std::uint64_t coefficients;
  // Worst case of the squared length: every coefficient at its bound. For row 1 that is 142 * 142
  // * 1536 = 30971904. The cast comes first so that the whole product is computed in 128 bits.
  constexpr unsigned __int128 squared_l2_cap() const { return static_cast<unsigned __int128>(linf_bound) * linf_bound * coefficients; }
};
// The budget digest absorbs the rows in this order, so moving one changes it. The counts are
// literals and do not follow kRingDegree or the matrix sizes.
constexpr std::array<NormRow, 5> kNormRows{{
    {1, 142, 6 * 256},
    {2, 110, 5 * 256},
    {3, 319630, 6 * 256},
    {4, 319598, 5 * 256},
    {5, 2049, 10},
}};
// A changed bound or count stops the build here before it can alter the budget digest unnoticed.
static_assert(kNormRows[0].squared_l2_cap() == 30971904);
static_assert(kNormRows[1].squared_l2_cap() == 15488000);
static_assert(kNormRows[2].squared_l2_cap() == 156922885478400);
static_assert(kNormRows[3].squared_l2_cap() == 130742888453120);
static_assert(kNormRows[4].squared_l2_cap() == 41984010);

// Two texts the reports describe without fixing their wording; frozen here so the reports stay
// byte-stable.
constexpr std::string_view kSecurityLevelStatusV19 =
    "an external lattice estimator is required; this library only fixes the estimator input";
// Inserted into the JSON without escaping, as is the status text above, so neither may contain a
// double quote or a backslash.
constexpr std::string_view kReleaseRuleV17 =
    "enable audited-unified-crypto-v17 only when estimator, extractor, limb-primary, "
    "undefined-behaviour interpreter, fuzz, constant-time and interface-audit attestations are present";

// Absorbs one byte per value in list order, without the number of values, and returns the same
// builder so a chain can continue.
DigestBuilder& flags(DigestBuilder& d, std::initializer_list<std::uint8_t> values) {
  for (std::uint8_t v : values) d.u8(v);
  return d;
}

// The nine keys both parameter-profile texts open with.
std::string parameter_profile_json_head(std::string_view profile) {
  // The object is left open: there is no closing brace, and a caller must append text that starts
  // with a comma and ends the object.
  return fmt::format(
      R"({{"profile":"{}","n":{},"q":{},"k":{},"l":{},"eta":{},"witness_coeff_bound":{},"error_coeff_bound":{},)"
      R"("sigma_sparse_challenge_weight":{})",
      profile, kRingDegree, kModulus, kMatrixRows, kMatrixColumns, kEta, kWitnessCoeffBound, kErrorCoeffBound,
      kSparseChallengeWeight);
}

}  // namespace

// The views point at string literals and stay valid for the whole run. These texts are hashed by
// proof_profile_digest_v15, so even a spelling change gives a new digest.
std::string_view proof_profile_text_v15(ProofProfileV15 profile) {
  switch (profile) {
    case ProofProfileV15::ExplicitCbitV12Production:
      return "explicit-64-cbit/full-native/ring-bound/q28-transport-v15/compact-v13-excluded";
    case ProofProfileV15::CompactHiddenVectorV13Experimental:
      return "compact-hidden-vector-v13/experimental/not-production/fallback-forbidden";
    case ProofProfileV15::CompactHiddenVectorV13Audited:
      return "compact-hidden-vector-v13/audited-production/fallback-forbidden/profile-digest-required";
    case ProofProfileV15::MultiInputCompactV15Experimental:
      return "multi-input-compact-v15/experimental/unified-np-v2/limb16x4-two-sided/global-ipa-v14x5/"
             "fallback-forbidden/profile-digest-required";
    case ProofProfileV15::MultiInputCompactV15Audited:
      return "multi-input-compact-v15/audited-production/unified-np-v2/limb16x4-two-sided/global-ipa-v14x5/"
             "fallback-forbidden/profile-digest-required";
  }
  // Reached when the value matches none of the cases.
  return {};
}

Digest proof_profile_digest_v15(ProofProfileV15 profile) {
  // Both the enumerator's number and its text go in, so renumbering the enum changes the digest
  // even if the text stays the same.
  return DigestBuilder("Murok-ProofProfile-v15")
      .u32(static_cast<std::uint32_t>(profile))
      .raw(proof_profile_text_v15(profile))
      .finalize();
}

Digest proof_profile_digest_v15_with_topology(ProofProfileV15 profile, std::uint32_t topology_a,
                                                std::uint32_t topology_b) {
  // Builds on the plain profile digest and adds the topology values last. Their order counts: (1,
  // 2) and (2, 1) give different digests.
  return DigestBuilder("Murok-ProofProfile-v15/topology-bound/consensus-domain-v2")
      .raw(proof_profile_digest_v15(profile))
      .raw("q28-transport-rc5")
      .raw("unified-np-v2-required")
      .raw("amount-arithmetic=4x16-limb-two-sided-carry")
      .raw("global-input-ipa=v14-amplified-5-lane")
      .raw("range-context-includes-limb-conservation-digest")
      .u32(topology_a)
      .u32(topology_b)
      .finalize();
}

Digest murok_mlwe_sis_parameter_profile_digest_v16() {
  // Absorbs the eight numbers the JSON head prints, in the same order, and then a constant 1. The
  // v19 obligations reuse this v16 digest.
  return DigestBuilder("Murok-MLWE-SIS-Parameter-Profile-v16")
      .u32(kRingDegree)
      .u64(kModulus)
      .u32(kMatrixRows)
      .u32(kMatrixColumns)
      .u32(kEta)
      .u64(kWitnessCoeffBound)
      .u64(kErrorCoeffBound)
      .u32(kSparseChallengeWeight)
      .u32(1)
      .finalize();
}

std::string murok_mlwe_sis_parameter_profile_json_v16() {
  // The tail is a plain literal, not a format string, so its single brace closes the object.
  return parameter_profile_json_head("murok-mlwe-sis-v16") +
         R"(,"formal_estimate_embedded":false,)"
         R"("required_next_step":"run external lattice-estimator for MLWE hiding and MSIS binding separately"})";
}

std::string murok_mlwe_sis_parameter_profile_json_v19() {
  // Only the last piece passes through fmt, where the doubled brace becomes the one that closes
  // the object opened by the head.
  return parameter_profile_json_head("murok-mlwe-sis-v19-pure-rc1-handoff") +
         R"(,"models_required":["module-LWE hiding for amount commitments",)"
         R"("module-SIS binding for opening collisions","Fiat-Shamir sparse challenge response growth"],)"
         R"("security_level_claim":null,)" +
         fmt::format(R"("security_level_status":"{}"}})", kSecurityLevelStatusV19);
}

Digest murok_proof_budget_digest_v17() {
  DigestBuilder d("Murok-Proof-Budget-v17");
  // The ring degree is absorbed here as 64 bits but as 32 bits in the parameter digest; making the
  // two alike would change one of them.
  d.u32(kBudgetVersion)
      .u64(kModulus)
      .u64(kRingDegree)
      .u32(kMaxInputs)
      .u32(kMaxOutputs)
      .u32(kSparseChallengeWeight)
      .u64(kCenteredLinfCap)
      .u64(kBudgetLimbBits)
      .u64(kBudgetLimbCount);
  // The coefficient count is not absorbed by itself; it enters through the squared cap.
  for (const NormRow& row : kNormRows) d.u32(row.id).u64(row.linf_bound).u128(row.squared_l2_cap());
  return d.finalize();
}

std::string murok_proof_budget_json_v17() {
  return fmt::format(
      R"({{"profile":"murok-proof-budget-v17","max_inputs":{},"max_outputs":{},"sparse_challenge_weight":{},)"
      R"("centered_physical_linf_cap":{},"limb_bits":{},"limb_count":{},"carry_hard_cap":{},)"
      R"("formal_noise_budget_status":"constants-bound; external proof and empirical abort-rate evidence still required"}})",
      kMaxInputs, kMaxOutputs, kSparseChallengeWeight, kCenteredLinfCap, kBudgetLimbBits, kBudgetLimbCount,
      kCarryHardCap);
}

Digest murok_product_target_obligations_digest_v19() {
  DigestBuilder d("Murok-Product-Target-Engineering-Obligations-v19-pure-rc1");
  d.u32(19);
  // The position of a flag matters as much as its value, here and in the two digests that follow.
  flags(d, {1, 1, 1, 1, 1, 1, 1, 1});
  return d.u32(64)
      .u32(1)
      .raw(murok_mlwe_sis_parameter_profile_digest_v16())
      .raw(murok_proof_budget_digest_v17())
      .raw(murok_transcript_dag_policy_digest_v17())
      .raw("product-bdlop-limb-pack-v19")
      .raw("product-arity4-membership-v19")
      .raw("product-ffi-wire-v19-pure-rc1")
      .raw("product-sidechannel-harness-v19")
      .finalize();
}

Digest murok_security_evidence_obligations_digest_v17() {
  DigestBuilder d("Murok-Security-Evidence-Obligations-v17");
  d.u32(17);
  // Shares its three nested digests with the other obligations; the label, the version number and
  // these flags set it apart.
  flags(d, {1, 0, 1, 1, 1, 1, 1, 1});
  return d.raw(murok_mlwe_sis_parameter_profile_digest_v16())
      .raw(murok_proof_budget_digest_v17())
      .raw(murok_transcript_dag_policy_digest_v17())
      .finalize();
}

Digest murok_full_function_evidence_obligations_digest_v17_2() {
  DigestBuilder d("Murok-Full-Function-Evidence-Obligations-v17.2");
  // Version 17.2 is written as 172, which keeps it distinct from the 17 above.
  d.u32(172);
  flags(d, {1, 1, 1, 0, 1, 1, 1, 1, 1, 1});
  return d.raw(murok_mlwe_sis_parameter_profile_digest_v16())
      .raw(murok_proof_budget_digest_v17())
      .raw(murok_transcript_dag_policy_digest_v17())
      .finalize();
}

std::string murok_production_readiness_json_v17() {
  // The arguments fill the placeholders by position. The digests are all hex strings, so a swapped
  // pair would still compile and print under the wrong key.
  return fmt::format(
      R"({{"profile":"murok-unified-crypto-closure-v17","parameter_profile_digest":"{}","proof_budget_digest":"{}",)"
      R"("transcript_dag_policy_digest":"{}","obligations_digest":"{}",)"
      R"("compact_ipa_policy":"compact hidden-vector IPA is production-disabled in conservative V17; V17.2 )"
      R"(full-function path requires audited-full-function-crypto-v17-2 plus evidence-verified-v17-2",)"
      R"("release_rule":"{}"}})",
      hex32(murok_mlwe_sis_parameter_profile_digest_v16()), hex32(murok_proof_budget_digest_v17()),
      hex32(murok_transcript_dag_policy_digest_v17()), hex32(murok_security_evidence_obligations_digest_v17()),
      kReleaseRuleV17);
}

std::string murok_product_target_readiness_json_v19() {
  // Here the obligations digest comes first, unlike in the v17 report, so the argument lists
  // cannot be copied from one to the other.
  return fmt::format(
      R"({{"profile":"murok-product-target-v19-pure-rc1","intent":"product-engineering-closure",)"
      R"("no_external_audit_claim":true,"obligations_digest":"{}","parameter_profile_digest":"{}",)"
      R"("proof_budget_digest":"{}","transcript_dag_policy_digest":"{}",)"
      R"("primary_transfer_path":"V19 pure native transfer profile",)"
      R"("runtime_policy":"PQPROD fail-closed; ML-KEM required","ml_kem_policy":"required for every output note",)"
      R"("ring_policy":{{"fixed_ring_size":64,"accumulator_support":"scaffold-only; not verifier-enforced"}},)"
      R"("security_level_claim":null}})",
      hex32(murok_product_target_obligations_digest_v19()), hex32(murok_mlwe_sis_parameter_profile_digest_v16()),
      hex32(murok_proof_budget_digest_v17()), hex32(murok_transcript_dag_policy_digest_v17()));
}

std::string murok_full_function_readiness_json_v17_2() {
  // Prints a single digest; the parameter, budget and policy digests are covered because the
  // obligations digest absorbs them.
  return fmt::format(
      R"({{"profile":"murok-full-function-audit-readiness-v17.2","full_function_obligations_digest":"{}",)"
      R"("compact_ipa_policy":"enabled only with safe scalar-domain checks and accepted extractor evidence",)"
      R"("release_rule":"enable audited-full-function-crypto-v17-2 only with an accepted V17.2 evidence manifest"}})",
      hex32(murok_full_function_evidence_obligations_digest_v17_2()));
}

std::string hex32(const Digest& digest) { return common::to_hex(digest); }

}  // namespace murok::proofs
