/*
 * Computes lattice commitments and masked responses, and hashes proof fields into digests and
 * weights. The checked arithmetic entry points test domain flags and coefficient ranges first and
 * return an error on a mismatch; the kernel behind the commitment relies on those tests having
 * been made. Products are taken slot by slot in the NTT domain, and results wanted in coefficient
 * form go through an inverse transform. The hashing functions absorb their fields in a fixed order
 * and width, so reordering or resizing one changes the output.
 */
#include "murokcore/proofs/module_lwe.h"

#include "common/secret.h"
#include "murokcore/lattice/hash_framing.h"
#include "murokcore/lattice/ntt.h"
#include "murokcore/proofs/transcript.h"

namespace murok::proofs {
namespace {

using lattice::kCoeffDomain;
using lattice::kN;
using lattice::kNttDomain;

// The flag alone says nothing about coefficient size, and the unreduced products in the commitment
// stay in range only for reduced operands, so both are tested.
bool is_ntt_operand(const Poly& p) { return p.domain == kNttDomain && lattice::coeffs_reduced(p); }

}  // namespace

Expected<PolyVec<2>> module_lwe_commit_ntt(const PolyMat<2, 2>& a_ntt, const PolyVec<2>& s, const PolyVec<2>& e) {
  for (const auto& row : a_ntt.rows)
    for (const Poly& p : row.polys)
      if (!is_ntt_operand(p)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  if (!lattice::validate_polyvec_coeff_domain(s) || !lattice::validate_polyvec_coeff_domain(e))
    return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return module_lwe_commit_ntt_ct_canonical(a_ntt, s, e);
}

PolyVec<2> module_lwe_commit_ntt_ct_canonical(const PolyMat<2, 2>& a_ntt, const PolyVec<2>& s, const PolyVec<2>& e) {
  PolyVec<2> s_hat = s;
  // The transform works in place, so it needs a copy of s. The copy is as secret as s, and the
  // guard is set up before the first transform so that it covers the transformed values too.
  common::ZeroOnExit wipe(s_hat);
  for (Poly& p : s_hat.polys) lattice::ntt_ct_canonical(p);
  PolyVec<2> t;
  for (std::size_t i = 0; i < 2; ++i) {
    // Each product is below q^2 < 2^56, so the sum of two fits one Barrett reduction.
    for (std::size_t k = 0; k < kN; ++k)
      t[i].coeffs[k] = lattice::barrett_reduce(a_ntt.at(i, 0).coeffs[k] * s_hat[0].coeffs[k] +
                                               a_ntt.at(i, 1).coeffs[k] * s_hat[1].coeffs[k]);
    lattice::invntt_ct_canonical(t[i]);
  }
  // Adding e after the inverse transform equals adding its transform before it, two transforms
  // cheaper.
  lattice::polyvec_add_assign_ct_canonical(t, e);
  return t;
}

Digest32 output_commitment_opening_binding_digest(const PolyVec<2>& commitment, Bytes32View asset_id,
                                                  std::uint64_t amount, Bytes32View note_context) {
  primitives::Blake3 h;
  h.update(common::as_bytes("Murok-NativeLattice-OutputOpeningBinding-v1"));
  h.update(lattice::to_bytes(commitment));
  h.update(asset_id);
  lattice::absorb_u64(h, amount);
  // The view has a fixed extent, so this length is 32 on every call, yet it is part of the hashed
  // stream.
  lattice::absorb_u64(h, note_context.size());
  h.update(note_context);
  return h.finalize();
}

Expected<Poly> compute_response_ntt(const Poly& y, const Poly& c, const Poly& s) {
  if (!is_ntt_operand(y) || !is_ntt_operand(c) || !is_ntt_operand(s)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  Poly z;
  for (std::size_t k = 0; k < kN; ++k)
    z.coeffs[k] = lattice::add_mod(y.coeffs[k], lattice::mul_mod(c.coeffs[k], s.coeffs[k]));
  // A new Poly is marked as coefficient form, so the flag must be set for the result to pass as an
  // NTT operand.
  z.domain = kNttDomain;
  return z;
}

Expected<Poly> compute_response_coeff(const Poly& y, const Poly& c, const Poly& s) {
  Expected<Poly> z = compute_response_ntt(y, c, s);
  if (!z) return z;
  if (const MurokErrorCode rc = lattice::invntt(*z); rc != MUROK_OK) return std::unexpected(rc);
  z->domain = kCoeffDomain;
  return z;
}

Expected<std::vector<std::uint64_t>> derive_aggregation_weights(common::ByteSpan context, std::uint64_t count) {
  // The challenge bytes are drawn straight into the weights' storage (8 bytes a weight), and each
  // weight then replaces its own 8 bytes, so the list is the only buffer.
  // The count comes from the caller: refuse it before allocating rather than let an overcommitted
  // allocation succeed and the process die while the list is filled.
  if (count > kMaxAggregationWeights) return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);
  std::vector<std::uint64_t> weights(count);
  MurokTranscript transcript(common::as_bytes("Murok-NativeLattice-LinearAggregation-v1"));
  transcript.append_message("context", context);
  std::uint8_t count_le[8];
  common::store_le64(count_le, count);
  // Hashing the count makes a shorter list differ from the start of a longer one.
  transcript.append_message("count", count_le);
  const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(weights.data()), 8 * weights.size());
  transcript.challenge_bytes("aggregation.weights", bytes);
  // The load finishes before the store overwrites the same 8 bytes. Adding 1 keeps a weight from
  // being zero: a loaded 254 gives 255, 255 gives 1 and 256 gives 2.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = common::load_le64(bytes.data() + 8 * i) % 255 + 1;
  return weights;
}

Digest32 AggregationSoundnessProfile::digest(common::ByteSpan extra) const {
  primitives::Blake3 h;
  h.update(common::as_bytes("Murok-NativeLattice-AggregationSoundnessProfile-v1"));
  lattice::absorb_u32(h, version);
  lattice::absorb_u64(h, statement_count);
  lattice::absorb_u64(h, max_weight);
  lattice::absorb_u64(h, soundness_bits);
  lattice::absorb_u32(h, flags);
  lattice::absorb_u64(h, extra.size());
  h.update(extra);
  return h.finalize();
}

MurokErrorCode NullifierContext::absorb(primitives::Blake3& hasher) const {
  // The hasher belongs to the caller and cannot be rewound, so the tag is checked before the first
  // field goes in.
  if (tag.size() > kMaxTagSize) return MUROK_MP_ERR_DOMAIN;
  lattice::absorb_u32(hasher, version);
  lattice::absorb_u32(hasher, network_id);
  lattice::absorb_u32(hasher, parameter_set);
  lattice::absorb_u64(hasher, epoch);
  lattice::absorb_u32(hasher, input_index);
  hasher.update(ring_root);
  lattice::absorb_u64(hasher, tag.size());
  hasher.update(tag);
  return MUROK_OK;
}

}  // namespace murok::proofs
