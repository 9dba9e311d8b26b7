/*
 * Builds the capability manifests by sending keys and values through one JsonWriter, so the order
 * of the calls is the order of the keys in the text. A host value is first measured by
 * measure_manifest_values and then passed to the version-19 or version-20 function. The version-16
 * manifest takes no measurements. The version-20 manifest embeds the version-19 one by running the
 * same write_v19 on its own writer. The helpers write into an object that is already open, and
 * every object opened must be closed before finish takes the text.
 */
#include "murokcore/ffi/manifests.h"

#include <initializer_list>
#include <utility>

#include "common/json_writer.h"
#include "murokcore/lattice/crs_cache.h"
#include "murokcore/proofs/profiles.h"

namespace murok::ffi {
namespace {

using common::JsonWriter;

// The version-16 manifest publishes the digest of this profile under the key
// "explicit_cbit_v12_production", so the constant and that key have to change together.
constexpr auto kProductionProofProfile = proofs::ProofProfileV15::ExplicitCbitV12Production;
// Shared by both surfaces of the version-20 manifest, so their status texts cannot drift apart.
constexpr std::string_view kResearchSecurityStatus = "research-scaffold/audit-pending/fail-closed";

// Members that all hold the same truth value, in the order given.
void flags(JsonWriter& w, std::initializer_list<std::string_view> names, bool value) {
  // The list order becomes the key order, so sorting or regrouping the names at a call changes the
  // manifest's bytes.
  for (std::string_view name : names) w.field(name, value);
}

// The two members every manifest opens with.
void open_manifest(JsonWriter& w, std::string_view manifest) {
  // Leaves the object open for the caller, which must close it with its own end_object.
  w.begin_object().field("manifest", manifest).field(kLibraryVersionKey, kLibraryVersion);
}

// An artifact-slimming surface: implemented and offered as a release-candidate surface, not for
// production; the arity-4 membership also names its round count for a ring of 64.
void slimming_surface(JsonWriter& w, std::string_view name, bool with_rounds) {
  // Opens and closes its own object, so calls can follow one another inside the enclosing one.
  w.key(name).begin_object().field("implemented", true);
  // Three rounds of arity 4 cover the ring, since 4 x 4 x 4 = 64. The member is left out for the
  // other surfaces rather than written as zero.
  if (with_rounds) w.field("ring64_rounds", 3);
  w.field("rc1_surface", true).field("production_available", false).end_object();
}

// Writes one complete object, from its opening to its end_object. That lets it serve both as a
// whole document and as the value after a key.
void write_v19(JsonWriter& w, const ManifestMeasurements& measured) {
  open_manifest(w, "murok-capabilities-v19-pure-rc1");
  w.key("release")
      .begin_object()
      .field("channel", "release_candidate_pure")
      .field("release_candidate", kLibraryVersion)
      .field("rc1", true)
      .field("pure_rc1", true)
      .field("activation_status", "not_consensus_activated")
      .end_object();
  w.key("features").begin_object();
  flags(w,
        {"artifact_slim_v19", "bdlop_limb_pack_v19", "arity4_membership_v19", "lattice_fri_scaffold_v19",
         "prover_accel_v19", "sparse_challenge_hotpath", "crs_cache_hotpath", "ntt_dispatch_contract",
         "v19_release_candidate_rc1", "product_target_v19_pure_rc1", "product_target_v19_rc1"},
        true);
  w.end_object();
  w.key("roles").begin_object();
  flags(w, {"v19_active_independent_verifier", "v19_default_prover_surface", "v19_artifact_semantics_enabled"}, true);
  // A separate call because the truth value differs. The same two names, v15_abi_retained and
  // product_target_v18_retained, also stand in the "legacy" object of version 16, so a change here
  // has to be matched there.
  flags(w, {"v15_historical_artifact_verifier_retained", "v15_abi_retained", "product_target_v18_retained"}, false);
  w.end_object();
  w.key("artifact_slimming").begin_object();
  slimming_surface(w, "bdlop_packed_limb_commitment", false);
  slimming_surface(w, "arity4_log_membership", true);
  slimming_surface(w, "lattice_fri_scaffold", false);
  w.end_object();
  // The measured values enter here, and the rest of this manifest is fixed text. The two closing
  // calls at the end of the chain close "ntt_profile" and then "prover_acceleration".
  w.key("prover_acceleration")
      .begin_object()
      .field("sparse_challenge_time_domain_mul", true)
      .field("deferred_rejection_blocks", true)
      .field("crs_cache_v19_entries", measured.crs_cache_v19_entries)
      .key("ntt_profile")
      .begin_object()
      .field("avx2", measured.ntt_profile.avx2)
      .field("avx512f", measured.ntt_profile.avx512f)
      .field("selected_lanes_u32", measured.ntt_profile.selected_lanes_u32)
      .end_object()
      .end_object();
  w.end_object();
}

// The writer fails only on values JSON cannot hold (non-finite floats, out-of-range times); the
// manifests hold none.
std::string finish(JsonWriter& w) { return std::move(w.finish()).value(); }

}  // namespace

// The values fill ManifestMeasurements by position. The cache count may change between calls, so
// manifests that should agree need the same measurement passed to both.
ManifestMeasurements measure_manifest_values() {
  return {lattice::amount_crs_cache_len_v19(), lattice::ntt_acceleration_profile_v19()};
}

std::string capabilities_manifest_v16() {
  JsonWriter w;
  open_manifest(w, "murok-capabilities-v16-v19-pure");
  w.key("features").begin_object();
  flags(w, {"strict_native_explicit", "require_ml_kem", "mainnet_consensus"}, true);
  flags(w, {"hidden_vector_v13", "audited_hidden_vector_v13", "lattice_estimate_attested_v16"}, false);
  w.end_object();
  // The digest is computed from the profile when the manifest is written, not stored as text, so
  // it follows a change of the profile.
  w.key("proof_profiles")
      .begin_object()
      .key("explicit_cbit_v12_production")
      .begin_object()
      .field("implemented", true)
      .field("compiled", true)
      .field("production_available", true)
      .field("digest_hex", proofs::hex32(proofs::proof_profile_digest_v15(kProductionProofProfile)))
      .end_object()
      .end_object();
  w.key("legacy").begin_object();
  flags(w, {"v15_abi_retained", "v15_artifact_verifier_retained", "product_target_v18_retained"}, false);
  w.end_object();
  // The two closing calls end the inner profile and "crs_cache"; the manifest's own object stays
  // open until the end_object after them.
  w.key("crs_cache")
      .begin_object()
      .key("mlwe_crs_cache_v16")
      .begin_object()
      .field("public_data_only", true)
      .field("context_derives_matrix_seed", true)
      .field("profile_digest_hex", proofs::hex32(lattice::crs_cache_profile_digest_v16()))
      .end_object()
      .end_object();
  w.end_object();
  return finish(w);
}

std::string capabilities_manifest_v19(const ManifestMeasurements& measured) {
  JsonWriter w;
  write_v19(w, measured);
  return finish(w);
}

std::string capabilities_manifest_v20(const ManifestMeasurements& measured) {
  JsonWriter w;
  open_manifest(w, "murok-capabilities-v20-logup-hidden-100-stable-gate");
  w.key("release")
      .begin_object()
      .field("channel", "product_target_v20_rc1")
      .field("rc1", true)
      .field("v19_rc1_compat", true)
      .field("activation_status", "tarvel-host-gated-not-consensus-forked")
      .end_object();
  w.key("features").begin_object();
  flags(w, {"product_target_v20_rc1", "v20_nextgen"}, true);
  flags(w,
        {"v20_lookup_logup_research", "v20_galois_packing_research", "v20_stark_shield_research",
         "v20_noise_washing_research"},
        false);
  // Kept apart from the first group of true members because the false ones stand between them.
  // Merging the two calls would reorder the keys.
  flags(w, {"product_target_v19_rc1", "mainnet_consensus", "require_ml_kem"}, true);
  w.end_object();
  w.key("v20_surfaces")
      .begin_object()
      .key("hidden_mlwe_logup_surface")
      .begin_object()
      .field("implemented", true)
      .field("compiled", true)
      .field("bench_rows", 100)
      .field("production_available", false)
      .field("security_status", kResearchSecurityStatus)
      .end_object()
      .key("nextgen_suite")
      .begin_object();
  // The chain above stops with "nextgen_suite" still open, so these members land inside it. The
  // next statement adds two more, then closes that object and "v20_surfaces".
  flags(w,
        {"lookup_logup_scaffold_available", "galois_packing_scaffold_available",
         "stark_shield_engine_slot_available", "noise_washing_fail_closed"},
        true);
  w.field("production_available", false).field("security_status", kResearchSecurityStatus).end_object().end_object();
  w.key("tarvel_policy").begin_object();
  flags(w,
        {"v19_product_transfer_path_retained", "v20_research_surfaces_fail_closed", "ml_kem_required",
         "host_must_use_tvlr1_ring_addresses"},
        true);
  w.end_object();
  // The key must come directly before write_v19, whose object becomes its value. Both receive the
  // caller's single measurement, so the embedded text equals what capabilities_manifest_v19 gives
  // for the same argument.
  w.key("embedded_v19_manifest");
  write_v19(w, measured);
  w.end_object();
  return finish(w);
}

}  // namespace murok::ffi
