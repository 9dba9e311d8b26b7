#include "murokcore/proofs/native/membership_leaf.h"

#include "murokcore/proofs/module_lwe.h"

namespace murok::proofs::native {

PolyMat<2, 2> membership_matrix_a(SeedView same_witness_seed) {
  return lattice::expand_mat_ntt_with_dst(common::as_bytes(lattice::kMatADst), same_witness_seed);
}

PolyMat<2, 2> linking_base_h() {
  return lattice::expand_mat_ntt_with_dst(common::as_bytes(kLinkingBaseDst), kLinkingBaseSeed);
}

Expected<PolyVec<2>> module_lwe_linear_zero_error(const PolyMat<2, 2>& a_ntt, const PolyVec<2>& z) {
  return module_lwe_commit_ntt(a_ntt, z, PolyVec<2>{});
}

Expected<PolyVec<2>> derive_native_membership_selected_commitment(const PolyVec<2>& spend_secret,
                                                                  SeedView same_witness_seed) {
  // Checked before the matrix is expanded; the commitment checks again and passes its code on.
  if (!lattice::validate_polyvec_coeff_domain(spend_secret)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return module_lwe_linear_zero_error(membership_matrix_a(same_witness_seed), spend_secret);
}

Expected<PolyVec<2>> derive_linking_tag(const PolyVec<2>& spend_secret) {
  // Checked before the matrix is expanded, as for the leaf.
  if (!lattice::validate_polyvec_coeff_domain(spend_secret)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return module_lwe_linear_zero_error(linking_base_h(), spend_secret);
}

}  // namespace murok::proofs::native
