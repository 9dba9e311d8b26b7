/*
 * Builds a two-part commitment to a 64-bit amount and digests it. The inputs are checked first,
 * then t0 is formed from a, r and e, and t1 gathers the products of b and r, the error e2 and the
 * packed limbs. The digest comes last because it covers both finished parts.
 */
#include "murokcore/research/packed_limb_commitment.h"

#include "murokcore/lattice/hash_builder.h"
#include "primitives/blake3.h"

namespace murok::research {

using namespace lattice;

Expected<Poly> bdlop_pack_limb_slots_v19(std::span<const std::uint16_t> limbs) {
  if (limbs.size() > kMaxPackedLimbSlots) return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);
  Poly m;
  for (std::size_t i = 0; i < limbs.size(); ++i) m.coeffs[i] = limbs[i];
  return m;
}

Expected<BdlopPackedLimbCommitmentV19> bdlop_commit_amount4_limbs_v19(
    const PolyMat<kAmountRows, kAmountColumns>& a, const PolyVec<kAmountColumns>& b,
    const PolyVec<kAmountColumns>& r, const PolyVec<kAmountRows>& e, const Poly& e2, std::uint64_t amount,
    common::ByteSpan context) {
  // The single & evaluates each check even after one has failed, where && would stop at the first
  // failure.
  bool well_formed = validate_polyvec_coeff_domain(b) & validate_polyvec_coeff_domain(r) &
                     validate_polyvec_coeff_domain(e) & is_valid_coeff_operand(e2);
  for (const auto& row : a.rows) well_formed &= validate_polyvec_coeff_domain(row);
  if (!well_formed) return std::unexpected(MUROK_MP_ERR_DOMAIN);

  BdlopPackedLimbCommitmentV19 out;
  out.t0 = poly_mat_vec_mul_schoolbook_ct_canonical(a, r);
  polyvec_add_assign_ct_canonical(out.t0, e);

  for (std::size_t i = 0; i < kAmountColumns; ++i) {
    Poly term = schoolbook_mul_ct_canonical(b[i], r[i]);
    poly_add_assign_ct_canonical(out.t1, term);
    // The product depends on the secret r, so the temporary is wiped before the next round.
    term.zeroize();
  }
  poly_add_assign_ct_canonical(out.t1, e2);
  // Each cast keeps the low 16 bits of the shifted amount, so 0x0004000300020001 gives the limbs
  // 1, 2, 3, 4.
  const std::array<std::uint16_t, kPackedAmountLimbs> limbs = {
      std::uint16_t(amount), std::uint16_t(amount >> 16), std::uint16_t(amount >> 32), std::uint16_t(amount >> 48)};
  Poly m = *bdlop_pack_limb_slots_v19(limbs);  // four limbs always fit
  poly_add_assign_ct_canonical(out.t1, m);
  // The message polynomial holds the amount in the clear and is wiped once it has been added.
  m.zeroize();

  out.digest = bdlop_commitment_digest_v19(out.t0, out.t1, context);
  return out;
}

Digest32 bdlop_commitment_digest_v19(const PolyVec<kAmountRows>& t0, const Poly& t1, common::ByteSpan context) {
  // The order and width of these fields fix the digest, so changing either breaks agreement with
  // stored values.
  return DigestBuilder(kPackedLimbCommitmentLabel)
      .u64(kAmountRows)
      .u64(kAmountColumns)
      .u16(kPackedAmountLimbs)
      .prefixed(context)
      .raw(image_array(t0))
      .raw(image_array(t1))
      .finalize();
}

}  // namespace murok::research
