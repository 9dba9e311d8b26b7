#include "murokcore/proofs/native/hidden_range_prover.h"

#include <gtest/gtest.h>

#include "murokcore/proofs/native/hidden_range_test_support.h"
#include "murokcore/proofs/native/hidden_range_verifier.h"

namespace murok::proofs::native {
namespace {

using namespace testing;

TEST(HiddenRangeProver, TypicalTransferVerifies) {
  const HiddenRangeProofBundle& t = typical_transfer();
  EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_v5(t.statement, t.proof, test_context()), MUROK_OK);
}

}  // namespace
}  // namespace murok::proofs::native
