#include "murokcore/proofs/native/range_polyvec.h"

#include <cassert>

#include "murokcore/proofs/native/range_digest.h"

namespace murok::proofs::native {

PolyVec<5> polyvec_linear_eval(const PolyVec<6>& z, const PolyVec<5>& e, const AmountCrs& crs) {
  // The product goes through the NTT (the exact product in R_q, equal to the schoolbook one) on a
  // copy of z whose invalid members are replaced by zero, which is what they contribute.
  PolyVec<6> operand = z;
  for (lattice::Poly& p : operand.polys)
    if (!lattice::is_valid_coeff_operand(p)) p = lattice::Poly{};
  PolyVec<5> out = crs.mul(operand);
  lattice::polyvec_add_assign(out, e);
  return out;
}

PolyVec<5> polyvec_linear_eval(const PolyVec<6>& z, const PolyVec<5>& e, lattice::SeedView crs,
                               common::ByteSpan context) {
  return polyvec_linear_eval(z, e, AmountCrs::derive(crs, context));
}

template <std::size_t K>
PolyVec<K> derive_sigma_polyvec(std::string_view label, std::uint8_t role, std::uint32_t index,
                                std::uint32_t bit_position, std::uint8_t branch,
                                const lattice::MlweAmountCommitmentV5& bit_commitment, lattice::SeedView crs,
                                common::ByteSpan context) {
  static_assert(K == 5 || K == 6);
  assert(label.size() == (K == 6 ? 46 : 44));
  constexpr std::size_t kFirstDrawn = K == 6 ? 1 : 0;
  std::uint8_t fixed[10];
  fixed[0] = role;
  common::store_le32(fixed + 1, index);
  common::store_le32(fixed + 5, bit_position);
  fixed[9] = branch;
  const common::Bytes image = lattice::to_bytes(bit_commitment.commitment);
  PolyVec<K> out;
  for (std::size_t m = kFirstDrawn; m < K; ++m) {
    for (std::uint32_t j = 0; j < lattice::kN; ++j) {
      std::uint8_t mj[8];
      common::store_le32(mj, static_cast<std::uint32_t>(m));
      common::store_le32(mj + 4, j);
      const lattice::Digest32 d = range_ipa_hidden::digest_bytes(
          label, {common::ByteSpan(fixed, 1), common::ByteSpan(fixed + 1, 4), common::ByteSpan(fixed + 5, 4),
                  common::ByteSpan(fixed + 9, 1), common::ByteSpan(mj, 4), common::ByteSpan(mj + 4, 4), image,
                  bit_commitment.commitment_digest, crs, context});
      const std::uint64_t small = common::load_le64(d.data()) % 17;  // 0..16, i.e. -8..8 after the shift
      out[m].coeffs[j] = lattice::csub_q(small + lattice::kQ - 8);
    }
  }
  return out;
}

template PolyVec<5> derive_sigma_polyvec<5>(std::string_view, std::uint8_t, std::uint32_t, std::uint32_t, std::uint8_t,
                                            const lattice::MlweAmountCommitmentV5&, lattice::SeedView,
                                            common::ByteSpan);
template PolyVec<6> derive_sigma_polyvec<6>(std::string_view, std::uint8_t, std::uint32_t, std::uint32_t, std::uint8_t,
                                            const lattice::MlweAmountCommitmentV5&, lattice::SeedView,
                                            common::ByteSpan);

}  // namespace murok::proofs::native
