// A process killed at any write of an acceptance leaves a store that reopens consistent.

#include <functional>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chain {
namespace {

using testing::RingBlock;

// Head, canonical entries and UTXO set agree, and a block's payload is applied (flag, native undo
// record, transaction index) exactly when the block is canonical, as the native height says.
void expect_consistent(Chain& chain, store::DB& db, const std::vector<RingBlock>& stored, int k) {
  SCOPED_TRACE("writes before the stop: " + std::to_string(k));
  auto tip = chain.read()->tip();
  ASSERT_TRUE(tip && *tip);
  std::set<Hash> canonical;
  Hash at = (*tip)->hash;
  for (std::int64_t height = (*tip)->height; height >= 0; --height) {
    ASSERT_EQ(*chain.read()->canon_hash(height), at) << height;
    canonical.insert(at);
    auto record = chain.read()->get_bi(at);
    ASSERT_TRUE(record && *record);
    at = (*record)->prev;
  }
  EXPECT_EQ(*chain.read()->canon_hash((*tip)->height + 1), std::nullopt);
  std::uint64_t outputs = 0;
  for (const RingBlock& made : stored) {
    const Hash hash = made.block.header.hash_le();
    const bool is_canonical = canonical.contains(hash);
    SCOPED_TRACE(is_canonical ? "canonical block" : "block off the chain");
    EXPECT_EQ(chain.utxo().get(made.block.txs[0].txid(), 0)->has_value(), is_canonical);
    EXPECT_EQ(*murok_native_block_payload_applied(db, hash), is_canonical);
    EXPECT_EQ(db.get(dbkeys::native_undo(hash))->has_value(), is_canonical);
    for (const MurokNativeTxV1& tx : made.payload) {
      auto location = chain.lookup_ring_transaction(muroknative::tx_id(tx));
      ASSERT_TRUE(location);
      EXPECT_EQ(location->has_value() && (*location)->block_hash == hash, is_canonical);
      if (is_canonical) outputs += tx.vout.size();
    }
  }
  EXPECT_EQ(*chain.ring_state().outputs().out_count(), outputs);
  // Every canonical payload is applied: the native height kept beside them is the tip's.
  const auto native = db.get(common::as_bytes(dbkeys::kNativeHeightKey));
  ASSERT_TRUE(native && *native);
  common::ByteReader reader(**native);
  EXPECT_EQ(std::int64_t(reader.u64be().value()), (*tip)->height);
  EXPECT_EQ(chain.native_progress(), (chainstate::NativeProgress{(*tip)->height, (*tip)->height, std::nullopt}));
}

// Accepts the genesis block and `before` (payloads first), then offers `last` (its payload stored
// first), the process stopped after the k-th write of that acceptance, for every k up to all it
// makes; `check` looks at the store opened again. The writes of the last acceptance are counted in
// a first run without a stop.
void stop_at_every_write(testing::RingBlockFactory& factory, const wire::BlockV1& genesis,
                         const std::vector<RingBlock>& before, const RingBlock& last,
                         const std::function<void(Chain& reopened, store::DB& db, int k)>& check) {
  auto run = [&](const std::filesystem::path& dir, int k) {
    store::testing::WriteFaults faults;
    store::testing::FaultyBackend* backend = nullptr;
    store::DB db = store::testing::open_faulty_store(dir, faults, &backend);
    testing::FakeVerifiedChain chain(db, factory.blocks().params());
    EXPECT_TRUE(chain->store_block(genesis));
    for (const RingBlock& made : before) EXPECT_TRUE(testing::accept(*chain, db, made));
    EXPECT_TRUE(store_murok_native_block_payload(db, last.payload, last.block.header.hash_le()));
    const int start = backend->writes();
    if (k >= 0) faults.drop_from = start + k;
    (void)chain->store_block(last.block);  // after a stop its result means nothing
    return backend->writes() - start;
  };
  const int total_writes = [&] {
    common::testing::TempDir dir;
    return run(dir.path(), -1);
  }();
  for (int k = 0; k <= total_writes; ++k) {
    common::testing::TempDir dir;
    run(dir.path(), k);
    const store::testing::WriteFaults none;
    store::testing::FaultyBackend* backend = nullptr;
    store::DB db = store::testing::open_faulty_store(dir.path(), none, &backend);
    testing::FakeVerifiedChain reopened(db, factory.blocks().params());
    check(*reopened, db, k);
  }
  EXPECT_GT(total_writes, 1);
}

// Chain A (two payload blocks) is canonical; branch B (three, forking at genesis) wins with its
// third block, disconnecting both of A's applied payloads and applying B's.
TEST(ChainCrash, AcceptanceThatReorganisesReopensConsistentAfterAStopAtAnyWrite) {
  testing::RingBlockFactory factory(testing::easy_params());
  const wire::BlockV1 genesis = factory.genesis();
  const std::vector<RingBlock> a = factory.mint_chain(genesis, 2);
  const std::vector<RingBlock> b = factory.mint_chain(genesis, 3);
  std::vector<RingBlock> all = a;
  all.insert(all.end(), b.begin(), b.end());
  const std::vector<RingBlock> before(all.begin(), all.end() - 1);
  stop_at_every_write(factory, genesis, before, all.back(), [&](Chain& reopened, store::DB& db, int k) {
    expect_consistent(reopened, db, all, k);
    // The block offered again completes what the stop cut short.
    ASSERT_TRUE(reopened.store_block(all.back().block));
    EXPECT_EQ(*reopened.read()->head(), all.back().block.header.hash_le());
    expect_consistent(reopened, db, all, k);
  });
}

// A block that fails as it is attached: the same switch to branch B, whose second block fails the
// transparent gate, or a block extending A whose payload fails its checks. Wherever the stop falls,
// the store opened again is back on A's tip, and the block stays refused.
TEST(ChainCrash, FailedSwitchReopensOnTheOldTipAfterAStopAtAnyWrite) {
  testing::RingBlockFactory factory(testing::easy_params());
  const wire::BlockV1 genesis = factory.genesis();
  const std::vector<RingBlock> a = factory.mint_chain(genesis, 2);
  std::vector<RingBlock> b{factory.child(genesis)};
  b.push_back(factory.child(b.back().block, {}, {.extra_txs = {testing::transparent_tx()}}));
  b.push_back(factory.child(b.back().block));
  const RingBlock unpaid = factory.child(a.back().block, {murokconsensus::testing::fake_transfer(900004, 2, 7)});
  const struct {
    std::string name;
    std::vector<RingBlock> offered;  // after A, the last one offered with the stop
  } rows[] = {{"a switch whose second block breaks a rule", b}, {"an extension whose payload fails", {unpaid}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<RingBlock> all = a;
    all.insert(all.end(), row.offered.begin(), row.offered.end());
    const std::vector<RingBlock> before(all.begin(), all.end() - 1);
    const Hash old_tip = a.back().block.header.hash_le();
    stop_at_every_write(factory, genesis, before, all.back(), [&](Chain& reopened, store::DB& db, int k) {
      expect_consistent(reopened, db, all, k);
      EXPECT_EQ(*reopened.read()->head(), old_tip);
      const auto again = reopened.store_block(all.back().block);
      ASSERT_FALSE(again);
      EXPECT_EQ(block_outcome(again.error()), BlockOutcome::rule) << again.error().message();
      EXPECT_EQ(*reopened.read()->head(), old_tip);
      expect_consistent(reopened, db, all, k);
    });
  }
}

}  // namespace
}  // namespace tarvel::chain
