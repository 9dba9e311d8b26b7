// The adapters a companion build runs the transfer builder over: the decoy pool, the chain view's
// decoy draw, the spend candidates' store and the alignment of stored commitments with the chain's.
#include "tarvel/companion/build_adapters.h"

#include <gtest/gtest.h>

#include <set>

#include "common/hex.h"
#include "tarvel/companion/minted_outputs_test_support.h"
#include "tarvel/wallet/codec/witness.h"

namespace tarvel::companion {
namespace {

using testing::minted;
using testing::placed;
using wallet::OwnedOutput;

common::Status accept_any(common::ByteSpan) { return {}; }

std::vector<std::uint64_t> gidxs_of(std::span<const decoy::DecoyRef> refs) {
  std::vector<std::uint64_t> gidxs;
  for (const auto& ref : refs) gidxs.push_back(ref.gidx);
  return gidxs;
}

TEST(DecoyPool, FirstRecordOfAnIndexDecidesAndEachCommitmentJoinsOnce) {
  ClientOutputRecord broken = placed(minted().foreign[0], 4);
  broken.ecdh_info = "00";
  ClientOutputRecord same_commitment = placed(minted().foreign[1], 6, 9);
  same_commitment.commitment = minted().foreign[0].commitment;
  const std::vector<ClientOutputRecord> records{
      placed(minted().foreign[0], 1, 7), placed(minted().foreign[1], 2, 8),
      placed(minted().foreign[1], 1),  // a later record of index 1: never looked at
      broken, placed(minted().foreign[0], 4),  // index 4's first record fails, so index 4 stays out
      same_commitment,                           // the commitment of index 1 is taken
      placed(minted().five, 9, 3)};
  const auto pool = canonical_ring_decoy_refs(records);
  EXPECT_EQ(gidxs_of(pool), (std::vector<std::uint64_t>{1, 2, 9}));
  EXPECT_EQ(pool[0].height, 7u);
  EXPECT_EQ(common::to_hex(pool[0].txid), minted().foreign[0].txid);
}

TEST(LocalChainView, NeverDrawsAnExcludedOutputsCommitment) {
  auto records = testing::distinct_ring_members(70, 100);
  // Index 200 shares its 32-byte commitment with pool member 105 (the real input's record).
  records.push_back(placed(minted().foreign[0], 200, 1));
  records.back().commitment = records[5].commitment;
  auto pool = canonical_ring_decoy_refs(records);
  ASSERT_EQ(pool.size(), 70u);
  pool.push_back({.gidx = 200, .height = 1});  // a pool listing both: the view drops the second
  LocalChainView view(records, pool);
  const std::uint64_t real = 105;
  for (int draw = 0; draw < 20; ++draw) {
    auto decoys = view.select_decoys(63, std::span(&real, 1));
    ASSERT_TRUE(decoys) << decoys.error().message();
    const auto chosen = gidxs_of(*decoys);
    const std::set<std::uint64_t> unique(chosen.begin(), chosen.end());
    EXPECT_EQ(unique.size(), 63u);
    EXPECT_FALSE(unique.contains(105));
    EXPECT_FALSE(unique.contains(200));
  }
  EXPECT_TRUE(view.select_decoys(0, {})->empty());
  // 69 members left after the exclusion; asking for them all and one more runs out.
  auto too_many = view.select_decoys(70, std::span(&real, 1));
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(too_many.error().is(decoy::kInsufficientDecoysError));
}

TEST(LocalChainView, LaterRecordOfAnIndexIsTheOneResolved) {
  const std::vector<ClientOutputRecord> records{placed(minted().foreign[0], 3), placed(minted().foreign[1], 3)};
  LocalChainView view(records, {});
  auto found = view.get_output_by_gidx(3);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(common::to_hex((*found)->commitment), minted().foreign[1].commitment);
  EXPECT_FALSE(*view.get_output_by_gidx(4));
}

OwnedOutput owned(std::uint64_t gidx, bool spent = false) {
  OwnedOutput output;
  output.gidx = gidx;
  output.amount = gidx * 10;
  output.is_spent = spent;
  return output;
}

TEST(EphemeralWalletStore, ListsInCandidateOrderWithoutSpentOrFrozen) {
  OwnedOutput repeated = owned(4);
  repeated.amount = 99;
  const std::vector<OwnedOutput> candidates{owned(4), owned(2), owned(8, true), repeated};
  EphemeralWalletStore store(candidates);
  auto amounts = [&] {
    std::vector<std::uint64_t> listed;
    const auto spendable = store.list_spendable();
    if (spendable) {
      for (const auto& output : *spendable) listed.push_back(output.amount);
    }
    return listed;
  };
  EXPECT_EQ(amounts(), (std::vector<std::uint64_t>{99, 20, 99}));  // the repeat listed twice, last output kept
  ASSERT_TRUE(store.mark_frozen(4));
  EXPECT_EQ(amounts(), (std::vector<std::uint64_t>{20}));
  auto missing = store.mark_frozen(5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ephemeral wallet cannot freeze missing output: gidx=5");
  EXPECT_TRUE(store.release_own_claim(7));  // not frozen: no error
  ASSERT_TRUE(store.mark_frozen(2));
  store.clear_frozen();
  EXPECT_EQ(amounts(), (std::vector<std::uint64_t>{99, 20, 99}));
}

// The chain's commitment of the records below, which the scripted derivation gives for "chain".
const common::Bytes& chain_commitment() {
  static const common::Bytes bytes =
      wire_raw_commitment_by_gidx(std::vector{placed(minted().foreign[0], 1)}, accept_any).at(1);
  return bytes;
}

// Scripted derivation: the witness's seed names what it derives ("chain", "stored" or "fails").
murokffi::Response scripted_derive(common::ByteSpan seed, common::ByteSpan) {
  const std::string word(seed.begin(), seed.end());
  if (word == "fails") return {.bytes = {}, .status = common::fail("derive failed")};
  return {.bytes = word == "chain" ? chain_commitment() : common::Bytes{1}, .status = {}};
}

TEST(SpendTimeRebind, TakesTheChainsCommitmentOnlyWhenTheWitnessDerivesIt) {
  const std::vector<ClientOutputRecord> records{placed(minted().foreign[0], 1), placed(minted().foreign[0], 2),
                                                placed(minted().foreign[0], 3), placed(minted().foreign[0], 4)};
  const common::Bytes& chain = chain_commitment();
  ASSERT_EQ(chain.size(), wallet::kMembershipCommitmentBytes);
  const auto with = [](std::uint64_t gidx, std::string seed, common::Bytes stored) {
    OwnedOutput output;
    output.gidx = gidx;
    output.murok_same_witness_seed.assign(seed.begin(), seed.end());
    output.murok_raw_commitment = std::move(stored);
    return output;
  };
  const std::vector<OwnedOutput> outputs{
      with(1, "chain", {7}),    // rebound
      with(2, "stored", {1}),   // derives its stored commitment, not the chain's: mismatched, unchanged
      with(3, "fails", chain),  // already the chain's: nothing counted
      with(4, "fails", {9}),    // mismatched
      with(5, "chain", {7}),    // no record: unchanged
  };
  const Rebound result = rebind_spend_time_wire_commitments(outputs, records, scripted_derive, accept_any);
  EXPECT_EQ(result.rebound, 1u);
  EXPECT_EQ(result.mismatched, 2u);
  ASSERT_EQ(result.outputs.size(), 5u);
  EXPECT_EQ(result.outputs[0].murok_raw_commitment, chain);
  EXPECT_EQ(result.outputs[1].murok_raw_commitment, common::Bytes{1});
  EXPECT_EQ(result.outputs[3].murok_raw_commitment, common::Bytes{9});
  EXPECT_EQ(result.outputs[4].murok_raw_commitment, common::Bytes{7});
}

}  // namespace
}  // namespace tarvel::companion
