#pragma once
// What the amount proofs of one transfer share while they are verified: the CRS seed (the asset id),
// the context, the amount matrix derived from them, and the 128 public basis commitments
// mlwe_commit_amount_v5(role 3, bit i, value 0 or 1). Every amount of a transfer is committed under
// the same seed and context, so the matrix and the basis are derived once per verification instead of
// once per amount and per check; the values are exactly those the checks would derive themselves.
//
// Built once, then read-only: safe to share between threads. The openings of the basis commitments
// (public data, but openings all the same) are wiped as they are derived and never kept.

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/proofs/native/bitness_aggregation.h"
#include "murokcore/proofs/native/hidden_amount_statement.h"

namespace murok::proofs::native {

class RangeVerificationCache {
 public:
  // Derives the matrix and the 128 basis commitments (about 130 matrix-vector products).
  RangeVerificationCache(lattice::SeedView crs_seed, common::ByteSpan context);

  const lattice::AmountCrs& crs() const { return crs_; }
  lattice::SeedView crs_seed() const { return crs_.seed(); }
  common::ByteSpan context() const { return crs_.context(); }
  // The vector of the public commitment of `value` (0 or 1) for bit `bit`. REQUIRES: bit < 64.
  const lattice::PolyVec<5>& basis(std::uint32_t bit, std::uint64_t value) const {
    return basis_[2 * bit + (value != 0)];
  }

  // The statement of the amount `role`/`index` committed in `amount`, under this seed and context.
  // The statement borrows `amount` and this cache.
  HiddenAmountStatement statement(std::uint8_t role, std::uint32_t index, const MlweAmountCommitmentV5& amount) const {
    return {role, index, amount, crs_.seed(), crs_.context()};
  }

 private:
  lattice::AmountCrs crs_;
  std::vector<lattice::PolyVec<5>> basis_;  // bit i: [2i] commits to 0, [2i + 1] to 1
};

}  // namespace murok::proofs::native
