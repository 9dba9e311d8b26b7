#pragma once
// Parameter pinning: the digests by which the proof system fixes its parameters, and the JSON
// reports that print them.
//
// A verifier that hashes a different parameter set, norm budget or proof profile into its
// transcripts rejects every proof of the other side, so every label, value and byte order here is
// consensus material. The JSON texts are single-line objects with keys in a fixed order and no
// whitespace between tokens; they are compared byte for byte by consumers.
// All functions are pure, never fail and are safe on any thread.

#include <cstdint>
#include <span>
#include <string>

#include "murokcore/proofs/digest_builder.h"

namespace murok::proofs {

enum class ProofProfileV15 : std::uint32_t {
  ExplicitCbitV12Production = 12,
  CompactHiddenVectorV13Experimental = 13,
  CompactHiddenVectorV13Audited = 14,
  MultiInputCompactV15Experimental = 15,
  MultiInputCompactV15Audited = 16,
};

// The profile's fixed text, as hashed into its digest.
std::string_view proof_profile_text_v15(ProofProfileV15 profile);

Digest proof_profile_digest_v15(ProofProfileV15 profile);
Digest proof_profile_digest_v15_with_topology(ProofProfileV15 profile, std::uint32_t topology_a,
                                                std::uint32_t topology_b);

Digest murok_mlwe_sis_parameter_profile_digest_v16();
std::string murok_mlwe_sis_parameter_profile_json_v16();
std::string murok_mlwe_sis_parameter_profile_json_v19();

Digest murok_proof_budget_digest_v17();
std::string murok_proof_budget_json_v17();

Digest murok_product_target_obligations_digest_v19();
Digest murok_security_evidence_obligations_digest_v17();
Digest murok_full_function_evidence_obligations_digest_v17_2();

std::string murok_production_readiness_json_v17();
std::string murok_product_target_readiness_json_v19();
std::string murok_full_function_readiness_json_v17_2();

// Two lower-case hex digits per byte, high nibble first.
std::string hex32(const Digest& digest);

}  // namespace murok::proofs
