#pragma once
// Building blocks between the ring arithmetic and the transfer proofs:
//  - the rank-2 Module-LWE commitment t = A*s + e computed through the NTT (membership leaves, the
//    log-membership proof, the nullifier input);
//  - the digest binding an output commitment to its amount, asset and note encryption context;
//  - sigma responses z = y + c*s, slot-wise in the NTT domain;
//  - aggregation weights drawn from a transcript, and the digests of an aggregation soundness
//    profile and of a nullifier context.
// Every byte hashed is consensus material. All functions are pure (absorb writes only into the
// hasher it is given) and thread-safe; secret operands are handled in constant time and secret
// intermediates wiped.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "primitives/blake3.h"

namespace murok::proofs {

using lattice::Poly;
using lattice::PolyMat;
using lattice::PolyVec;
using Bytes32View = std::span<const std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;

// t = A'*s + e in R_q^2, coefficient domain, where A' is the coefficient-domain matrix whose NTT is
// `a_ntt` (row-major). -4 unless every entry of a_ntt is reduced with domain 1 and every member of
// s and e is reduced with domain 0. Constant time in s and e.
Expected<PolyVec<2>> module_lwe_commit_ntt(const PolyMat<2, 2>& a_ntt, const PolyVec<2>& s, const PolyVec<2>& e);
// The same product without the checks, for operands valid by construction; no branch or memory
// index depends on s or e. REQUIRES: a_ntt's entries reduced (NTT domain), s and e reduced with
// domain 0; the result is unspecified otherwise.
PolyVec<2> module_lwe_commit_ntt_ct_canonical(const PolyMat<2, 2>& a_ntt, const PolyVec<2>& s, const PolyVec<2>& e);

// BLAKE3 over "Murok-NativeLattice-OutputOpeningBinding-v1", the image of the commitment, the
// asset id, LE64 amount, then LE64 32 and the context (only the context carries a length).
Digest32 output_commitment_opening_binding_digest(const PolyVec<2>& commitment, Bytes32View asset_id,
                                                  std::uint64_t amount, Bytes32View note_context);

// z[k] = y[k] + c[k]*s[k] mod q, domain 1. -4 unless y, c and s (checked in this order) are reduced
// with domain 1. Constant time in the values.
Expected<Poly> compute_response_ntt(const Poly& y, const Poly& c, const Poly& s);
// The inverse NTT of compute_response_ntt, domain 0; its codes.
Expected<Poly> compute_response_coeff(const Poly& y, const Poly& c, const Poly& s);

// `count` weights in 1..255 from the transcript "Murok-NativeLattice-LinearAggregation-v1" over
// the context and the count: weight i = LE64(B[8i..8i+8]) mod 255 + 1, B the challenge bytes
// "aggregation.weights". Count 0 gives an empty list. A count above kMaxAggregationWeights (a
// 128 MiB list) is refused with -5 before anything is allocated.
inline constexpr std::uint64_t kMaxAggregationWeights = std::uint64_t{1} << 24;
Expected<std::vector<std::uint64_t>> derive_aggregation_weights(common::ByteSpan context, std::uint64_t count);

// Five numbers describing an aggregation; only their digest reads them.
struct AggregationSoundnessProfile {
  std::uint32_t version = 0;
  std::uint64_t statement_count = 0;
  std::uint64_t max_weight = 0;
  std::uint64_t soundness_bits = 0;
  std::uint32_t flags = 0;

  // BLAKE3 over "Murok-NativeLattice-AggregationSoundnessProfile-v1", the fields in declaration
  // order (LE), LE64 len(extra), extra.
  Digest32 digest(common::ByteSpan extra) const;
};

// The fields a nullifier binds; only the framing of absorb is fixed.
struct NullifierContext {
  static constexpr std::size_t kMaxTagSize = 64;

  std::uint32_t version = 0;
  std::uint32_t network_id = 0;
  std::uint32_t parameter_set = 0;
  std::uint64_t epoch = 0;
  std::uint32_t input_index = 0;
  std::array<std::uint8_t, 32> ring_root{};
  common::Bytes tag;  // at most kMaxTagSize bytes

  // Feeds the fields in declaration order (integers LE, the tag with its LE64 length) into the
  // caller's hasher, unlabelled. -4, absorbing nothing, when the tag is longer than 64 bytes.
  [[nodiscard]] MurokErrorCode absorb(primitives::Blake3& hasher) const;
};

}  // namespace murok::proofs
