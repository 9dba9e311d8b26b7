/*
 * Checks the transfer prover from the outside: a good request verifies and repeats byte for byte,
 * altered requests are refused with the expected code, and the ring selection returns the right
 * member. The tests start from one fixture and proof shared by the process, which they only read.
 * Alterations are made on fresh inputs or on a copy, so no test affects another.
 */
#include "murokcore/proofs/native/transfer_prover.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/expected_test_support.h"
#include "murokcore/proofs/native/transfer_artifact_q28.h"
#include "murokcore/proofs/native/transfer_digests.h"
#include "murokcore/proofs/native/transfer_test_support.h"
#include "murokcore/proofs/native/transfer_verifier.h"

namespace murok::proofs::native {
namespace {

using namespace testing;
using common::testing::error_of;

// Comparing encoded bytes covers the statement and the proof at once. A failed encoding makes
// value() throw, which fails the test.
common::Bytes artifact_of(const NativeTransferProofPairV6& pair) {
  return encode_native_transfer_artifact_q28_v8(pair.public_inputs, pair.proof).value();
}

// A one-input, two-output transfer over a random ring of 64 proves, verifies and is what its
// arguments make it: a second run gives the same bytes.
TEST(TransferProver, ProvesAVerifyingDeterministicTransfer) {
  const TransferFixture& f = shared_transfer_fixture();
  const NativeTransferProofPairV6& pair = shared_transfer_proof();
  const NativeTransferPublicInputsV6& pub = pair.public_inputs;
  EXPECT_EQ(verify_native_transfer_proof_v6_with_ring(pub, pair.proof, f.ring(), kMembershipBoundParams), MUROK_OK);

  // The prover moves these out of its own copies, so the fixture still holds the originals to
  // compare with.
  EXPECT_EQ(pub.output_commitments, f.output_commitments);
  EXPECT_EQ(pub.output_notes, f.output_notes);
  EXPECT_EQ(pub.extra_public_data, f.extra_public_data);
  EXPECT_EQ(pub.membership_public.nullifier,
            native_transfer_nullifier_v6(f.network_id, f.statement_word, f.action_commitment, f.asset_id,
                                         pub.membership_public.linking_tag));
  EXPECT_EQ(pub.range_public.n_in, 1u);
  EXPECT_EQ(pub.range_public.n_out, 2u);
  EXPECT_EQ(pair.proof.profile_digest, proof_profile_digest_v6());

  // A second full run from the same fixture; the shared pair came from an earlier one.
  const Expected<NativeTransferProofPairV6> again = f.prove();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(artifact_of(*again), artifact_of(pair));
}

// Refusals before any proof work (counts, the spent leaf, the spend secret), then those of the note
// checks that follow the proofs.
TEST(TransferProver, RefusesBadRequests) {
  const TransferFixture& f = shared_transfer_fixture();
  // Declared outside the rows because the altered request only borrows the amounts through a span.
  const std::uint64_t two_amounts[] = {600, 390};

  using Alteration = std::function<void(NativeTransferProverInputsV6&)>;
  const AssetId other_asset = [&] {
    AssetId a = f.asset_id;
    a[0] ^= 1;
    return a;
  }();
  // Same length as the fixture's extra data and different in one byte, so the refusal comes from
  // the content and not from the size.
  const common::Bytes other_extra{'m', 'e', 'm', 'O'};
  // Each row breaks one thing and names the code of the first check that notices it. The index row
  // wraps, so 63 becomes 0 and stays inside the ring. In the row for another output index, note 1
  // is sealed with index 0 while the prover recomputes its context with index 1.
  const struct {
    const char* name;
    Alteration alter;
    MurokErrorCode want;
  } rows[] = {
      {"no outputs",
       [](auto& in) {
         // All three lists are emptied together, so the counts agree at 0 and only the check for
         // no outputs can refuse.
         in.output_amounts = {};
         in.output_commitments.clear();
         in.output_notes.clear();
       },
       MUROK_MP_ERR_INVALID_ARG},
      {"two amounts, three notes", [&](auto& in) { in.output_notes.push_back(in.output_notes[0]); },
       MUROK_MP_ERR_INVALID_ARG},
      {"two amounts, one commitment", [&](auto& in) { in.output_commitments.pop_back(); }, MUROK_MP_ERR_INVALID_ARG},
      {"one amount, two notes", [&](auto& in) { in.output_amounts = std::span(two_amounts).first(1); },
       MUROK_MP_ERR_INVALID_ARG},
      {"real index of another member", [](auto& in) { in.real_index = (in.real_index + 1) % kRingSize; },
       MUROK_MP_ERR_INVALID_PROOF},
      {"note sealed for another output index",
       [&](auto& in) { in.output_notes[1] = f.seal_note(1, f.note_context(1, 0, f.asset_id, f.extra_public_data)); },
       MUROK_MP_ERR_INVALID_PROOF},
      {"note sealed for another asset", [&](auto& in) { in.output_notes[0] = f.seal_note(0, f.note_context(0, 0, other_asset, f.extra_public_data)); },
       MUROK_MP_ERR_INVALID_PROOF},
      {"note sealed with other extra data", [&](auto& in) { in.output_notes[1] = f.seal_note(1, f.note_context(1, 1, f.asset_id, other_extra)); },
       MUROK_MP_ERR_INVALID_PROOF},
      {"empty AEAD ciphertext", [](auto& in) { in.output_notes[1].aead_ciphertext.clear(); }, MUROK_MP_ERR_INVALID_ARG},
  };
  for (const auto& row : rows) {
    // Built anew for every row, since the prover consumes its argument and the alterations must
    // not add up.
    NativeTransferProverInputsV6 in = f.inputs();
    row.alter(in);
    const Expected<NativeTransferProofPairV6> result = build_native_transfer_proof_v6(std::move(in));
    EXPECT_EQ(result.has_value() ? MUROK_OK : result.error(), row.want) << row.name;
  }

  // The request borrows the spend secret as const, so the change is made in a copy of the fixture.
  // kQ is the smallest unreduced value; kQ - 1 would still be in range.
  TransferFixture unreduced_secret = f;
  unreduced_secret.membership.secret[1].coeffs[4] = lattice::kQ;
  EXPECT_EQ(error_of(unreduced_secret.prove()), MUROK_MP_ERR_DOMAIN);
}

TEST(TransferProver, ConstantTimeSelectionReadsTheMemberAtTheIndex) {
  const Ring ring = shared_transfer_fixture().ring();
  for (std::uint64_t j = 0; j < kRingSize; ++j) EXPECT_EQ(select_ring_member_constant_time(ring, j), ring[j]) << j;
  // Index 64 is one past the last member: no mask matches and the result stays the default zero
  // vector.
  EXPECT_EQ(select_ring_member_constant_time(ring, kRingSize), PolyVec<2>{});
  std::vector<PolyVec<2>> ntt_ring(ring.begin(), ring.end());
  // Only the second polynomial of member 9 is marked, which shows that the tag is selected per
  // polynomial along with the coefficients.
  ntt_ring[9][1].domain = lattice::kNttDomain;
  EXPECT_EQ(select_ring_member_constant_time(Ring(ntt_ring.data(), kRingSize), 9)[1].domain, lattice::kNttDomain);
}

}  // namespace
}  // namespace murok::proofs::native
