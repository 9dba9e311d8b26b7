#include "murokcore/proofs/native/amount_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "murokcore/proofs/native/hidden_range_prover.h"
#include "murokcore/proofs/native/hidden_range_q28.h"
#include "murokcore/proofs/native/hidden_range_test_support.h"
#include "murokcore/proofs/native/hidden_range_verifier.h"

namespace murok::proofs::native {
namespace {

using namespace testing;

// Sets the proof threads for one test and puts back the default.
class ProofThreads {
 public:
  explicit ProofThreads(std::int32_t threads) { EXPECT_EQ(set_proof_threads(threads), MUROK_OK); }
  ~ProofThreads() { EXPECT_EQ(set_proof_threads(1), MUROK_OK); }
};

TEST(AmountThreads, SettingIsBetweenOneAndSixtyFour) {
  EXPECT_EQ(proof_threads(), 1u);
  for (std::int32_t refused : {0, -1, 65}) EXPECT_EQ(set_proof_threads(refused), MUROK_MP_ERR_DOMAIN) << refused;
  EXPECT_EQ(proof_threads(), 1u);
  ProofThreads most(64);
  EXPECT_EQ(proof_threads(), 64u);
}

// The range proof of the typical transfer proved on four threads is the one-thread proof byte for
// byte, and verifies on four threads.
TEST(AmountThreads, ProofIsTheOneThreadProof) {
  const HiddenRangeProofBundle& one_thread = typical_transfer();
  ProofThreads four(4);
  Expected<HiddenRangeProofBundle> four_threads = prove_transfer(kTypicalInputs, kTypicalOutputs, kTypicalFee);
  ASSERT_TRUE(four_threads);
  EXPECT_EQ(four_threads->statement, one_thread.statement);
  common::Bytes expected, got;
  ASSERT_EQ(encode_native_range_ipa_mlwe_hidden_proof_q28_v8(expected, one_thread.proof), MUROK_OK);
  ASSERT_EQ(encode_native_range_ipa_mlwe_hidden_proof_q28_v8(got, four_threads->proof), MUROK_OK);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_v5(four_threads->statement, four_threads->proof, test_context()),
            MUROK_OK);
}

// The second and the fourth of the four amounts (output 0, the fee) are refused with different
// codes; on four threads the fee's refusal comes first, yet the answer is the second amount's, as
// on one thread.
TEST(AmountThreads, RefusalIsThatOfTheFirstFailingAmount) {
  const HiddenRangeProofBundle& t = typical_transfer();
  for (std::int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    ProofThreads setting(threads);
    std::mutex mutex;
    std::condition_variable changed;
    bool fee_refused = false;
    const AmountVerifier verifier = [&](const RangeIpaMlweHiddenAmountProofV5&, std::uint8_t role, std::uint32_t index,
                                        const MlweAmountCommitmentV5&, lattice::SeedView,
                                        common::ByteSpan) -> MurokErrorCode {
      std::unique_lock lock(mutex);
      if (role == lattice::kRoleFee) {
        fee_refused = true;
        changed.notify_all();
        return MUROK_MP_ERR_INVALID_PROOF;
      }
      if (role == lattice::kRoleOutput && index == 0) {
        // The wait's limit only bounds a failure.
        if (threads > 1) changed.wait_for(lock, std::chrono::minutes(1), [&] { return fee_refused; });
        return MUROK_MP_ERR_DOMAIN;
      }
      return MUROK_OK;
    };
    EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_with_amount_verifier_v12(t.statement, t.proof,
                                                                                 test_context(), verifier),
              MUROK_MP_ERR_DOMAIN);
  }
}

}  // namespace
}  // namespace murok::proofs::native
