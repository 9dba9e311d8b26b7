#pragma once
// Tests only: a running node as a wallet or a merchant meets it over JSON-RPC, in this process. Its
// chain carries the mint ring (ring_chain_test_support.h), its native pool runs every stage for real
// (only the proof checks accept each well-shaped artifact), and every method of the node answers on
// a token server on loopback. It answers as a running node does after every step: a submission goes
// through the pool's stages and a refused txid reads "rejected" with its record from then on, a mined
// block settles the pool, a block whose payload has not come leaves the node catching up, and a
// restart forgets the pool with its records.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/mutex.h"
#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::rpc::testing {

class RingNode {
 public:
  static constexpr std::string_view kToken = "tok";
  // A fee every pool stage takes for a transfer().
  static constexpr std::uint64_t kFee = 50'000'000;

  // `adjust` may change the node's parameters (its pool caps) before anything is made.
  explicit RingNode(const std::function<void(params::ChainParams&)>& adjust = {}) : params_(made_params(adjust)) {
    path_.push_back({.block = chain::testing::accept_mint_ring(*chain_, db_, factory_),
                     .payload = {},
                     .mint_note = chain::testing::kMintRingSize - 1});
    restart();
  }

  // A transfer spending from the mint ring whose key image `tag` fixes; two with one tag and other
  // fees spend the same input.
  static muroknative::MurokNativeTxV1 transfer(std::uint32_t tag, std::uint64_t fee = kFee) {
    return murokconsensus::testing::fake_transfer(tag, 2, chain::testing::kMintRingSeed, fee);
  }
  // A transfer whose ring names the output of output_note(`note`) as its last member
  // (RingBlockFactory::transfer_naming): the mint of a block mine() made (tip_mint_note()).
  static muroknative::MurokNativeTxV1 transfer_naming(std::uint32_t tag, std::uint32_t note, std::uint64_t fee = kFee) {
    return chain::testing::RingBlockFactory::transfer_naming(tag, note, fee);
  }
  static std::string raw_hex(const muroknative::MurokNativeTxV1& tx) {
    return common::to_hex(muroknative::serialize_full(tx));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  const rpcclient::Client& client() const { return *client_; }
  mempool::MempoolV21& pool() { return *pool_; }
  std::int64_t height() const { return height_; }
  // The note of the tip's mint (RingBlock::mint_note).
  std::uint32_t tip_mint_note() const { return path_.back().mint_note; }
  // The lines the pool and the RPC server logged about refused transactions, in order.
  std::vector<std::string> log_lines() const {
    common::MutexLock lock(log_mu_);
    return log_lines_;
  }

  // The transaction offered to the pool as a peer's would be, at the tip.
  common::Status offer(const muroknative::MurokNativeTxV1& tx) {
    const auto held = chain_->read();
    return pool_->add_tx(height_, tx);
  }

  // Mines the next block with `txs` after its mint, and settles the pool as the node does.
  void mine(std::vector<muroknative::MurokNativeTxV1> txs = {}) {
    const chain::testing::RingBlock made = factory_.child(path_.back().block, std::move(txs));
    chain::PayloadChanges changes;
    ASSERT_TRUE(chain_->store_mined_block(made.block, made.payload, &changes));
    ASSERT_TRUE(chain_->settle_ring_pool(pool_.get(), changes));
    path_.push_back(made);
    ++height_;
  }

  // A peer's branch of mints, one block longer than the last `depth` blocks mine() made, replaces
  // them, its first block holding `first_txs` after its mint: each of its blocks comes with its
  // payload and the pool is settled after each, as the node does. REQUIRES: depth <= the blocks
  // mine() made.
  void switch_branch(std::size_t depth, std::vector<muroknative::MurokNativeTxV1> first_txs = {}) {
    ASSERT_LT(depth, path_.size());
    path_.resize(path_.size() - depth);
    for (std::size_t i = 0; i <= depth; ++i) {
      const chain::testing::RingBlock made = factory_.child(path_.back().block, std::exchange(first_txs, {}));
      ASSERT_TRUE(chain::store_murok_native_block_payload(db_, made.payload, made.block.header.hash_le()));
      chain::PayloadChanges changes;
      ASSERT_TRUE(chain_->store_block(made.block, &changes));
      ASSERT_TRUE(chain_->settle_ring_pool(pool_.get(), changes));
      path_.push_back(made);
    }
    ASSERT_EQ(chain_->read()->head().value(), path_.back().block.header.hash_le());
    ++height_;
  }

  // Stores the next block, with `txs`, before its payload: the node catches up (every submission
  // is refused "native state catching up") until deliver_payload().
  void mine_payload_later(std::vector<muroknative::MurokNativeTxV1> txs = {}) {
    const chain::testing::RingBlock made = factory_.child(path_.back().block, std::move(txs));
    chain::PayloadChanges changes;
    ASSERT_TRUE(chain_->store_block(made.block, &changes));
    ASSERT_TRUE(chain_->settle_ring_pool(pool_.get(), changes));
    ASSERT_TRUE(chain_->native_progress().catching_up());
    held_ = made;
    path_.push_back(made);
    ++height_;
  }

  // The payload of the block mine_payload_later() stored comes and is applied.
  void deliver_payload() {
    ASSERT_TRUE(held_);
    ASSERT_TRUE(chain::store_murok_native_block_payload(db_, held_->payload, held_->block.header.hash_le()));
    auto applied = chain_->apply_stored_payloads_in_order();
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_TRUE(chain_->settle_ring_pool(pool_.get(), applied->changes));
    ASSERT_FALSE(chain_->native_progress().catching_up());
    held_.reset();
  }

  // The node restarts on its chain: its pool and the pool's records are gone.
  void restart() {
    server_.reset();
    pool_ = std::make_unique<mempool::MempoolV21>(mempool::MempoolV21Config{
        .params = &params_, .chain_state = &chain_->ring_state(), .checks = &checks_, .log = &log_});
    const NodeServices services{
        .chain = &*chain_, .native_pool = pool_.get(), .transparent_pool = &transparent_, .rejection_log = &log_};
    server_ = std::make_unique<Server>(ServerConfig{.addr = "127.0.0.1:0", .token = std::string(kToken)},
                                       node_methods(services));
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error().message();
    client_ = std::make_unique<rpcclient::Client>(url(), std::string(kToken), common::testing::kPatience);
  }

 private:
  static params::ChainParams made_params(const std::function<void(params::ChainParams&)>& adjust) {
    params::ChainParams params = chain::testing::easy_params();
    if (adjust) adjust(params);
    return params;
  }

  common::testing::TempDir dir_;
  store::DB db_ = store::testing::open_test_store(dir_.path());
  params::ChainParams params_;
  chain::testing::RingBlockFactory factory_{params_};
  chain::testing::FakeVerifiedChain chain_{db_, params_};
  // The ring's last block, then every block mine() made on it, to the tip.
  std::vector<chain::testing::RingBlock> path_;
  std::int64_t height_ = chain::testing::kMintRingSize;
  std::optional<chain::testing::RingBlock> held_;
  mempool::testing::AcceptingProofChecks checks_;
  mutable common::Mutex log_mu_;  // a leaf: the pool logs from the server's threads too
  std::vector<std::string> log_lines_ GUARDED_BY(log_mu_);
  common::Logger log_{[this](std::string_view line) {
    common::MutexLock lock(log_mu_);
    log_lines_.emplace_back(line.substr(0, line.ends_with('\n') ? line.size() - 1 : line.size()));
  }};
  mempool::Mempool transparent_;
  std::unique_ptr<mempool::MempoolV21> pool_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<rpcclient::Client> client_;
};

}  // namespace tarvel::rpc::testing
