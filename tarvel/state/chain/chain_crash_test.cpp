// A process killed at any write of an acceptance leaves a store that reopens consistent.

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/file_kv.h"

namespace tarvel::chain {
namespace {

using testing::RingBlock;

// Stands in for a process killed after its k-th write: every write after it is dropped, never
// reaching the store, while the code goes on as if it had succeeded. Unlimited until armed.
class DroppingBackend final : public store::KvBackend {
 public:
  DroppingBackend(std::unique_ptr<store::KvBackend> inner, const int& writes_left)
      : inner_(std::move(inner)), writes_left_(writes_left) {}

  common::Status close() override { return inner_->close(); }
  common::Result<std::optional<common::Bytes>> get(common::ByteSpan key) const override { return inner_->get(key); }
  common::Status iter_prefix(common::ByteSpan prefix, const store::Visitor& visit) const override {
    return inner_->iter_prefix(prefix, visit);
  }
  common::Status del(common::ByteSpan key) override { return reaches() ? inner_->del(key) : common::Status{}; }
  common::Status put(common::ByteSpan key, common::ByteSpan value) override {
    return reaches() ? inner_->put(key, value) : common::Status{};
  }
  common::Status write_batch(const store::Batch& batch) override {
    return reaches() ? inner_->write_batch(batch) : common::Status{};
  }
  int writes() const { return writes_; }

 private:
  bool reaches() {
    const int index = writes_++;
    return writes_left_ < 0 || index < writes_left_;
  }

  std::unique_ptr<store::KvBackend> inner_;
  const int& writes_left_;  // negative: unlimited
  int writes_ = 0;
};

store::DB open_file_store(const std::filesystem::path& dir, const int& writes_left, DroppingBackend** handle) {
  auto backend = store::open_file_kv(dir, false, common::real_clock());
  EXPECT_TRUE(backend) << backend.error().message();
  auto dropping = std::make_unique<DroppingBackend>(std::move(*backend), writes_left);
  *handle = dropping.get();
  return store::DB(std::move(dropping));
}

// Head, canonical entries and UTXO set agree, and a block's payload is applied (flag, native undo
// record, transaction index) exactly when the block is canonical.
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
}

// Chain A (two payload blocks) is canonical; branch B (three, forking at genesis) wins with its
// third block, disconnecting both of A's applied payloads and applying B's. Every k stops the
// process after the k-th write of that acceptance.
TEST(ChainCrash, AcceptanceThatReorganisesReopensConsistentAfterAStopAtAnyWrite) {
  testing::RingBlockFactory factory(testing::easy_params());
  const wire::BlockV1 genesis = factory.genesis();
  const std::vector<RingBlock> a = factory.mint_chain(genesis, 2);
  const std::vector<RingBlock> b = factory.mint_chain(genesis, 3);
  std::vector<RingBlock> all = a;
  all.insert(all.end(), b.begin(), b.end());

  // Runs the scenario with the stop after `k` writes of the last acceptance (negative: none) and
  // returns how many writes that acceptance attempted.
  auto run = [&](const std::filesystem::path& dir, int k) {
    int writes_left = -1;
    DroppingBackend* backend = nullptr;
    store::DB db = open_file_store(dir, writes_left, &backend);
    testing::FakeVerifiedChain chain(db, factory.blocks().params());
    EXPECT_TRUE(chain->store_block(genesis));
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_TRUE(testing::accept(*chain, db, all[i]));
    EXPECT_TRUE(store_murok_native_block_payload(db, all.back().payload, all.back().block.header.hash_le()));
    const int before = backend->writes();
    if (k >= 0) writes_left = before + k;
    const auto stored = chain->store_block(all.back().block);  // after a stop its result means nothing
    if (k < 0) {
      EXPECT_TRUE(stored) << stored.error().message();
    }
    return backend->writes() - before;
  };
  const int total_writes = [&] {
    common::testing::TempDir dir;
    return run(dir.path(), -1);
  }();
  for (int k = 0; k <= total_writes; ++k) {
    common::testing::TempDir dir;
    run(dir.path(), k);
    int unlimited = -1;
    DroppingBackend* backend = nullptr;
    store::DB db = open_file_store(dir.path(), unlimited, &backend);
    testing::FakeVerifiedChain reopened(db, factory.blocks().params());
    expect_consistent(*reopened, db, all, k);
    // The block offered again completes what the stop cut short.
    ASSERT_TRUE(reopened->store_block(all.back().block));
    EXPECT_EQ(*reopened->read()->head(), all.back().block.header.hash_le());
    expect_consistent(*reopened, db, all, k);
  }
  EXPECT_GT(total_writes, 3);
}

}  // namespace
}  // namespace tarvel::chain
