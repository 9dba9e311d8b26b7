/*
 * Derives the amount matrix, then commits to 0 and 1 for each bit position and keeps just the
 * commitment vectors.
 */
#include "murokcore/proofs/native/range_verification_cache.h"

namespace murok::proofs::native {

RangeVerificationCache::RangeVerificationCache(lattice::SeedView crs_seed, common::ByteSpan context)
    : crs_(lattice::AmountCrs::derive(crs_seed, context)) {
  basis_.reserve(2 * kAmountBits);
  // Push order must match basis(): bit 5, value 1 lands at index 11.
  for (std::uint32_t bit = 0; bit < kAmountBits; ++bit)
    for (std::uint64_t value : {0, 1})
      basis_.push_back(lattice::mlwe_commit_amount_v5(crs_, lattice::kRolePublicBasis, bit, value).commitment.commitment);
}

}  // namespace murok::proofs::native
