// Secret-dependence check of the transfer prover's leaf selection and comparison, built into the
// memcheck binary of the ctest murokcore_constant_time: with the real index marked secret, finding
// the spent leaf among the 64 members and comparing it with A·s may neither branch on nor index by it.

#include <gtest/gtest.h>

#include <vector>

#include "murokcore/lattice/memcheck_test_support.h"
#include "murokcore/proofs/native/transfer_prover.h"

namespace murok::proofs::native {
namespace {

using lattice::testing::treat_as_public;
using lattice::testing::treat_as_secret;

TEST(ConstantTimeSecrets, TransferLeafSelectionAndComparison) {
  std::vector<PolyVec<2>> ring(kRingSize);
  for (std::size_t j = 0; j < kRingSize; ++j)
    for (std::size_t p = 0; p < 2; ++p)
      for (std::size_t i = 0; i < lattice::kN; ++i) ring[j][p].coeffs[i] = (j * 7919 + p * 104729 + i) % lattice::kQ;
  const PolyVec<2> leaf = ring[41];

  std::uint64_t real_index = 41;
  treat_as_secret(real_index);
  PolyVec<2> selected = select_ring_member_constant_time(Ring(ring.data(), kRingSize), real_index);
  bool equal = lattice::polyvec_ct_eq(selected, leaf);
  treat_as_public(selected);
  treat_as_public(equal);

  EXPECT_TRUE(equal);
  EXPECT_EQ(selected, leaf);
}

}  // namespace
}  // namespace murok::proofs::native
