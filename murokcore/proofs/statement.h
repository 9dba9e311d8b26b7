#pragma once
// The unified NP statement of a transaction: the ring and output commitments under a CRS, its
// statement roots v1 and v2, the policy record, the same-witness and extractor-binding digests,
// and the two composition checks that decide whether a set of sub-proof results belongs to one
// statement and conserves amounts.
//
// Every failure is a status code: MUROK_MP_ERR_DOMAIN for a statement or CRS outside its domain,
// MUROK_MP_ERR_INVALID_PROOF for a root, binding or policy mismatch, and the limb verifiers' codes
// passed through. All functions are pure and safe on any thread.

#include <array>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/transparent_crs.h"
#include "murokcore/proofs/amount_limbs.h"
#include "murokcore/proofs/digest_builder.h"

namespace murok::proofs {

inline constexpr std::size_t kMaxRingCommitments = 64;
inline constexpr std::size_t kMaxWideRingCommitments = 2048;
inline constexpr std::size_t kMaxOutputCommitments = 64;
inline constexpr std::size_t kMaxStatementContext = 64;
inline constexpr std::size_t kMaxStatementPublicData = 16384;
inline constexpr std::uint64_t kMaxCompositionByteLength = 4194304;

// Borrows the commitment lists and byte strings; the caller keeps them alive while it is used.
struct TransactionStatement {
  lattice::Seed crs_seed{};  // the seed of the CRS the statement is made under
  std::span<const lattice::PolyVec<5>> ring_commitments;    // 1..64, or 1..2048 with wide_ring
  std::span<const lattice::PolyVec<5>> output_commitments;  // 1..64
  common::ByteSpan context;                                 // at most 64 bytes
  common::ByteSpan public_data;                             // at most 16384 bytes
  std::uint64_t word_a = 0;
  std::uint64_t word_b = 0;
  std::uint32_t crs_parameter = 0;  // must equal the CRS's parameter
  std::uint32_t word_c = 0;
  bool wide_ring = false;
};

struct UnifiedNpPolicyV2 {
  std::uint32_t version = 0;
  std::uint32_t limb_bits = 0;
  std::uint32_t limb_count = 0;
  std::uint32_t mode = 0;
  std::uint32_t ipa_lanes = 0;
  std::uint32_t ipa_version = 0;
  bool flag_a = false;
  bool flag_b = false;
  bool flag_c = false;

  // The one policy the v2 composition check accepts: (2, 16, 4, 1, 5, 14) with all flags set.
  static constexpr UnifiedNpPolicyV2 accepted() { return {2, 16, 4, 1, 5, 14, true, true, true}; }
  Digest digest() const;
  friend bool operator==(const UnifiedNpPolicyV2&, const UnifiedNpPolicyV2&) = default;
};

struct UnifiedExtractorBindingV2 {
  std::array<Digest, 5> component_bindings{};
  Digest extractor_binding{};

  // All six fields set to derive_unified_extractor_binding_digest_v2 of the arguments.
  static UnifiedExtractorBindingV2 derive(const Digest& root, const Digest& policy_digest,
                                          std::span<const common::ByteSpan> parts);
};

struct UnifiedCompositionV1 {
  Limb16ConservationWitness conservation;
  std::array<Digest, 4> component_digests{};
  Limb16CarryChainWitness carry_chain;
  Digest expected_root{};
  std::uint64_t byte_length = 0;  // at most 4194304
};

struct UnifiedCompositionV2 {
  Limb16TwoSidedConservationWitness conservation;
  UnifiedExtractorBindingV2 binding;
  Digest expected_root{};  // a v2 root
  std::uint64_t byte_length = 0;
  UnifiedNpPolicyV2 policy;
};

// MUROK_MP_ERR_DOMAIN for a CRS that fails its digest or does not match the statement, or a
// statement outside its shape (counts, lengths, a polynomial not reduced in the coefficient
// domain). Nothing is hashed unless every check passes.
Expected<Digest> statement_root(const TransactionStatement& statement, const lattice::VerifiableCrs& crs);
Expected<Digest> statement_root_v2(const TransactionStatement& statement, const lattice::VerifiableCrs& crs,
                                   const UnifiedNpPolicyV2& policy);

[[nodiscard]] MurokErrorCode verify_composition_soundness(const TransactionStatement& statement,
                                                          const UnifiedCompositionV1& composition,
                                                          const lattice::VerifiableCrs& crs);
[[nodiscard]] MurokErrorCode verify_composition_soundness_v2(const TransactionStatement& statement,
                                                             const UnifiedCompositionV2& composition,
                                                             const lattice::VerifiableCrs& crs);

Digest derive_same_witness_digest(const Digest& seed, std::span<const common::ByteSpan> parts);
Digest derive_unified_extractor_binding_digest_v2(const Digest& root, const Digest& policy_digest,
                                                    std::span<const common::ByteSpan> parts);

}  // namespace murok::proofs
