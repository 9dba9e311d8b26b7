/*
 * Hashes a transaction statement into a fixed-layout root and decides whether a composition of
 * sub-proof results belongs to that root and balances its amounts. A root is produced only after
 * the CRS, the counts and lengths, and the polynomials have passed their checks; the v2 root wraps
 * the v1 root with a policy digest. Both composition checks recompute the root and compare it with
 * the claimed one before they look at the amounts. In v2 a binding digest also ties root and
 * policy to the conservation witness.
 */
#include "murokcore/proofs/statement.h"

#include <algorithm>

namespace murok::proofs {
namespace {

// Both commitment lists need at least one entry. The limits are inclusive: 65 ring commitments
// fail against 64 and pass once wide_ring raises the limit to 2048.
bool shape_ok(const TransactionStatement& s, std::uint64_t byte_length) {
  const std::size_t max_ring = s.wide_ring ? kMaxWideRingCommitments : kMaxRingCommitments;
  return !s.ring_commitments.empty() && s.ring_commitments.size() <= max_ring &&
         byte_length <= kMaxCompositionByteLength && !s.output_commitments.empty() &&
         s.output_commitments.size() <= kMaxOutputCommitments && s.context.size() <= kMaxStatementContext &&
         s.public_data.size() <= kMaxStatementPublicData;
}

bool commitments_valid(std::span<const lattice::PolyVec<5>> commitments) {
  return std::ranges::all_of(commitments, [](const lattice::PolyVec<5>& v) {
    return std::ranges::all_of(v.polys, lattice::is_valid_coeff_operand);
  });
}

// u64 count, then the raw image of each commitment.
void absorb_commitments(DigestBuilder& d, std::span<const lattice::PolyVec<5>> commitments) {
  d.u64(commitments.size());
  common::Bytes image;
  image.reserve(5 * lattice::kPolyImageSize);
  for (const lattice::PolyVec<5>& v : commitments) {
    image.clear();
    for (const lattice::Poly& p : v.polys) lattice::append_image(p, image);
    d.raw(image);
  }
}

// Appends the u64 part count and each part length-prefixed, and closes the digest.
Digest finish_with_parts(DigestBuilder d, std::span<const common::ByteSpan> parts) {
  // The count and lengths fix where each part ends: {"a", "b"} absorbs 2, 1, a, 1, b, while {"ab"}
  // absorbs 1, 2, ab.
  d.u64(parts.size());
  for (common::ByteSpan part : parts) d.prefixed(part);
  return d.finalize();
}

}  // namespace

Digest UnifiedNpPolicyV2::digest() const {
  // Field order and widths are part of the digest, so reordering or widening a field changes the
  // v2 roots and bindings built on it.
  return DigestBuilder("Murok-Unified-NP-Policy-v2")
      .u32(version)
      .u32(limb_bits)
      .u32(limb_count)
      .u32(mode)
      .u32(ipa_lanes)
      .u32(ipa_version)
      .u8(flag_a)
      .u8(flag_b)
      .u8(flag_c)
      .finalize();
}

UnifiedExtractorBindingV2 UnifiedExtractorBindingV2::derive(const Digest& root, const Digest& policy_digest,
                                                            std::span<const common::ByteSpan> parts) {
  const Digest digest = derive_unified_extractor_binding_digest_v2(root, policy_digest, parts);
  UnifiedExtractorBindingV2 binding;
  binding.component_bindings.fill(digest);
  binding.extractor_binding = digest;
  return binding;
}

Expected<Digest> statement_root(const TransactionStatement& s, const lattice::VerifiableCrs& crs) {
  // The chain stops at the first failure, so shape_ok caps the lists before commitments_valid
  // walks them. The length argument is 0 because a bare statement has no composition, and 0 passes
  // that limit.
  if (!crs.verify() || crs.parameter != s.crs_parameter || s.crs_seed != crs.seed || !shape_ok(s, 0) ||
      !commitments_valid(s.ring_commitments) || !commitments_valid(s.output_commitments)) {
    return std::unexpected(MUROK_MP_ERR_DOMAIN);
  }
  DigestBuilder d("Murok-Unified-NP-TransactionStatement-v1");
  // These values go in without lengths; context and public_data vary in size and are
  // length-prefixed below, so moving a byte from one to the other changes the root.
  d.u32(1).u32(s.crs_parameter).u32(s.word_c).u64(s.word_a).raw(s.crs_seed).u64(s.word_b).raw(crs.digest);
  absorb_commitments(d, s.ring_commitments);
  absorb_commitments(d, s.output_commitments);
  d.prefixed(s.context).prefixed(s.public_data);
  return d.finalize();
}

Expected<Digest> statement_root_v2(const TransactionStatement& s, const lattice::VerifiableCrs& crs,
                                   const UnifiedNpPolicyV2& policy) {
  // Any policy gets a root here; comparing it with accepted() is left to
  // verify_composition_soundness_v2.
  auto root = statement_root(s, crs);
  if (!root) return root;
  return DigestBuilder("Murok-Unified-NP-TransactionStatement-v2").raw(*root).raw(policy.digest()).finalize();
}

MurokErrorCode verify_composition_soundness(const TransactionStatement& s, const UnifiedCompositionV1& c,
                                            const lattice::VerifiableCrs& crs) {
  if (!shape_ok(s, c.byte_length)) return MUROK_MP_ERR_DOMAIN;
  auto root = statement_root(s, crs);
  if (!root) return MUROK_MP_ERR_DOMAIN;
  if (c.expected_root != *root) return MUROK_MP_ERR_INVALID_PROOF;
  if (!std::ranges::all_of(c.component_digests, [&](const Digest& d) { return d == c.component_digests[0]; })) {
    return MUROK_MP_ERR_INVALID_PROOF;
  }
  if (MurokErrorCode code = verify_limb16_conservation_with_carry_chain(c.conservation, c.carry_chain);
      code != MUROK_OK) {
    return code;
  }
  // The fee counts as an output: 10 + 30 + 60 must equal an input of 100. A sum that overflows is
  // rejected, since a fee of 1 and an output of 2^64 - 1 would otherwise wrap to 0.
  std::uint64_t total = c.conservation.fee;
  for (std::uint64_t amount : c.conservation.output_limbs) {
    if (__builtin_add_overflow(total, amount, &total)) return MUROK_MP_ERR_INVALID_PROOF;
  }
  return total == c.conservation.input_amount ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

MurokErrorCode verify_composition_soundness_v2(const TransactionStatement& s, const UnifiedCompositionV2& c,
                                               const lattice::VerifiableCrs& crs) {
  if (!shape_ok(s, c.byte_length)) return MUROK_MP_ERR_DOMAIN;
  // Tested before the root, so a foreign policy yields MUROK_MP_ERR_INVALID_PROOF even when the
  // CRS is bad.
  if (c.policy != UnifiedNpPolicyV2::accepted()) return MUROK_MP_ERR_INVALID_PROOF;
  auto root = statement_root_v2(s, crs, c.policy);
  if (!root) return MUROK_MP_ERR_DOMAIN;
  if (c.expected_root != *root) return MUROK_MP_ERR_INVALID_PROOF;
  if (!std::ranges::all_of(c.binding.component_bindings,
                           [&](const Digest& d) { return d == c.binding.extractor_binding; })) {
    return MUROK_MP_ERR_INVALID_PROOF;
  }
  if (MurokErrorCode code = verify_limb16_two_sided_conservation_witness(c.conservation); code != MUROK_OK) {
    return code;
  }
  const Digest limbs = limb16_two_sided_conservation_digest(c.conservation);
  const common::ByteSpan parts[] = {limbs};
  // Agreement among the copies is not enough: six zero digests agree too. Recomputing from root,
  // policy and witness digest makes a change to one of them show up here.
  const Digest expected = derive_unified_extractor_binding_digest_v2(c.expected_root, c.policy.digest(), parts);
  return expected == c.binding.extractor_binding ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

Digest derive_same_witness_digest(const Digest& seed, std::span<const common::ByteSpan> parts) {
  return finish_with_parts(DigestBuilder("Murok-Unified-Same-Witness-Digest-v1").raw(seed), parts);
}

Digest derive_unified_extractor_binding_digest_v2(const Digest& root, const Digest& policy_digest,
                                                    std::span<const common::ByteSpan> parts) {
  return finish_with_parts(DigestBuilder("Murok-Unified-Extractor-Binding-v2").raw(root).raw(policy_digest), parts);
}

}  // namespace murok::proofs
