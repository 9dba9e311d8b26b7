#include "tarvel/wallet/fee/auto_fee.h"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/patience_test_support.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/node/rpcclient/suggested_fee.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/mempool/tx_cost.h"
#include "tarvel/state/murokconsensus/tx_checks.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::wallet {
namespace {

using namespace std::chrono_literals;
using testing::estimate_result;
using testing::ScriptedNode;
using testing::tx_of_weight;
using common::testing::error_of;

TEST(RingCost, CountsRingsOutputsAndTheBalance) {
  const struct {
    int inputs, ring_size, outputs;
    std::uint64_t cost;
  } cases[] = {
      {1, 64, 2, 133},  // 64 + 64, then 2, then 3
      {2, 64, 2, 262},  // 2 × 128 + 2 + 4
      {1, 0, 2, 6},     // a version-3 input lists no ring: 0 + 1, 2, 3
      {0, 0, 0, 2},     // nothing still costs 1 + 1
  };
  for (const auto& c : cases) {
    const auto tx = tx_of_weight(4096, c.inputs, c.ring_size, c.outputs);
    EXPECT_EQ(compute_ring_cost(&tx).value(), c.cost) << c.inputs << " inputs over " << c.ring_size;
  }
  EXPECT_EQ(error_of(compute_ring_cost(nullptr)).message(), "nil tx");
}

// A version-3 transfer is priced on the virtual weight the node's memory pool gives it, so the
// automatic fee meets the pool's minimum rate.
TEST(RingCost, VersionThreeTransferCostsWhatThePoolCharges) {
  for (const std::uint64_t fee : {1000u, 250'000u}) {
    const muroknative::MurokNativeTxV1 tx = rpc::testing::v3_tx(4, fee);
    auto charged = mempool::compute_tx_cost(&tx, nullptr, [](const muroknative::MurokNativeTxV1& t) {
      return murokconsensus::cost(t);
    });
    ASSERT_TRUE(charged) << charged.error().message();
    EXPECT_EQ(compute_ring_cost(&tx).value(), charged->total);
  }
  muroknative::MurokNativeTxV1 broken = rpc::testing::v3_tx(4, 1000);
  broken.range_proof.resize(10);
  EXPECT_EQ(error_of(compute_ring_cost(&broken)).message(), "bad murok cost");
}

TEST(AutoFeeEstimate, PricesTheVirtualWeightAndExplainsIt) {
  ScriptedNode node;
  node.answer_results("estimatefee", {estimate_result(0, 200, 100000, 4096)});
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  const auto tx = tx_of_weight(30000);

  const auto estimate = estimate_auto_fee_for_tx_detailed(&client, &tx, 1.1).value();
  EXPECT_EQ(estimate.base_weight, 30000u);
  EXPECT_EQ(estimate.ring_cost, 133u);
  EXPECT_EQ(estimate.cost_to_weight, 200u);
  EXPECT_EQ(estimate.vweight, 56600u);
  EXPECT_EQ(estimate.fee, 62261u) << "ceil(4096 × 56,600 / 4096 × 1.1) in double precision";
  EXPECT_EQ(estimate.policy_max_vweight, 100000u);
  EXPECT_EQ(estimate.input_count, 1);
  EXPECT_EQ(estimate.output_count, 2);
  EXPECT_EQ(estimate.ring_size, 64);
  EXPECT_EQ(estimate.selection_hint, "csprng-weighted-single-input-with-change-padding-cr5f");
  EXPECT_EQ(estimate.vweight_reason,
            "base_weight=30000 + ring_cost=133 * cost_to_weight=200 (inputs=1 outputs=2 ring_size=64)");
  EXPECT_EQ(node.calls("estimatefee"), 1);
}

TEST(AutoFeeEstimate, RefusesMissingArgumentsAndPassesTheNodesError) {
  ScriptedNode node;
  node.answer_bodies("estimatefee", {ScriptedNode::refusal("fee estimator offline")});
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  const auto tx = tx_of_weight(4096);
  EXPECT_EQ(error_of(estimate_auto_fee_for_tx_detailed(nullptr, &tx, 1.1)).message(), "nil rpc client");
  EXPECT_EQ(error_of(estimate_auto_fee_for_tx_detailed(&client, nullptr, 1.1)).message(), "nil tx");
  EXPECT_EQ(node.calls("estimatefee"), 0);
  EXPECT_EQ(error_of(estimate_auto_fee_for_tx_detailed(&client, &tx, 1.1)).message(), "fee estimator offline");
}

// A chain whose ring is on chain, its memory pool and a node answering "estimatefee" over them, so
// that transfers can pay the wallet's automatic fee and be mined as the miner does: the quote, the
// pool's admission and order, the block's recorded fee rate and the wallet's pricing are the real
// code; only the proofs are fakes that the chain and the pool accept.
class FeeLoop {
 public:
  // `block_cost` is the verification cost one block takes (the node's budget for it).
  explicit FeeLoop(std::uint64_t block_cost) : params_(block_params(block_cost)), factory_(params_) {
    tip_ = chain::testing::accept_mint_ring(*chain_, db_, factory_);
    pool_ = std::make_unique<mempool::MempoolV21>(
        mempool::MempoolV21Config{.chain_state = &chain_->ring_state(), .checks = &checks_, .log = &log_});
    rpc::MethodTable methods;
    add_pool_methods(methods, rpc::NodeServices{.chain = &*chain_, .native_pool = pool_.get()});
    server_ = std::make_unique<rpc::Server>(rpc::ServerConfig{.addr = "127.0.0.1:0", .token = "tok"}, std::move(methods));
    EXPECT_TRUE(server_->start());
    client_ = std::make_unique<rpcclient::Client>("http://127.0.0.1:" + std::to_string(server_->port()), "tok",
                                                  common::testing::kPatience);
  }

  // A transfer (its key image fixed by `tag`) paying `fee`.
  static muroknative::MurokNativeTxV1 transfer(std::uint32_t tag, std::uint64_t fee) {
    return murokconsensus::testing::fake_transfer(tag, 2, chain::testing::kMintRingSeed, fee);
  }

  // The automatic fee of transfer `tag`, priced as the wallet prices it.
  std::uint64_t quote(std::uint32_t tag) {
    const muroknative::MurokNativeTxV1 tx = transfer(tag, 1000);
    auto estimate = estimate_auto_fee_for_tx_detailed(client_.get(), &tx, 0);
    EXPECT_TRUE(estimate) << estimate.error().message();
    return estimate ? estimate->fee : 0;
  }

  void pay(std::uint32_t tag, std::uint64_t fee) {
    const auto added = pool_->add_tx(height_, transfer(tag, fee));
    EXPECT_TRUE(added) << added.error().message();
  }

  // Mines the next block with what the pool selects for it.
  void mine() {
    const auto selected = pool_->select_for_block_v21(params_.max_block_weight, params_.verify_budget_max);
    const chain::testing::RingBlock made = factory_.child(tip_, selected);
    chain::PayloadChanges changes;
    ASSERT_TRUE(chain_->store_mined_block(made.block, made.payload, &changes));
    ASSERT_TRUE(chain_->settle_ring_pool(pool_.get(), changes));
    tip_ = made.block;
    ++height_;
  }

  std::size_t pooled() const { return pool_->info().txs; }

 private:
  static params::ChainParams block_params(std::uint64_t block_cost) {
    params::ChainParams params = chain::testing::easy_params();
    params.verify_budget_max = block_cost;
    return params;
  }

  common::testing::TempDir dir_;
  store::DB db_ = store::testing::open_test_store(dir_.path());
  params::ChainParams params_;
  chain::testing::RingBlockFactory factory_;
  chain::testing::FakeVerifiedChain chain_{db_, params_};
  wire::BlockV1 tip_;
  std::int64_t height_ = chain::testing::kMintRingSize;
  mempool::testing::AcceptingProofChecks checks_;
  common::Logger log_{[](std::string_view) {}};
  std::unique_ptr<mempool::MempoolV21> pool_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<rpcclient::Client> client_;
};

// Ten transfers, each paying its automatic fee and mined. While every waiting transfer fits the
// next block, the fee a transfer pays (the quote and the sender's margin) teaches the node nothing,
// so the quote stays where it started. While the pool holds more than a block can take, the quote
// follows what recent blocks paid and rises, by no more than the sender's margin a block.
TEST(AutoFeeLoop, QuoteStaysOnAnIdleChainAndRisesOnlyByTheMarginWhenThePoolIsFull) {
  const std::uint64_t transfer_cost = murokconsensus::cost(FeeLoop::transfer(1, 1000));
  constexpr int kTransfers = 10;
  const struct {
    const char* name;
    std::size_t backlog;  // transfers left waiting before the first quote
  } cases[] = {{"idle chain", 0}, {"full pool", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeeLoop loop(transfer_cost * 3 / 2);  // one transfer a block
    std::uint32_t tag = 1000;
    for (std::size_t i = 0; i < c.backlog; ++i, tag += 10) loop.pay(tag, loop.quote(tag));
    std::vector<std::uint64_t> quotes;
    for (int i = 0; i < kTransfers; ++i, tag += 10) {
      quotes.push_back(loop.quote(tag));
      loop.pay(tag, quotes.back());
      loop.mine();
      ASSERT_EQ(loop.pooled(), c.backlog);
    }
    const double growth = double(quotes.back()) / double(quotes.front());
    if (c.backlog == 0) {
      EXPECT_NEAR(growth, 1, 0.1) << quotes.front() << " then " << quotes.back();
    } else {
      EXPECT_GT(growth, 1.2) << quotes.front() << " then " << quotes.back();
      EXPECT_LE(growth, std::pow(rpcclient::kDefaultFeeSafety, kTransfers - 1) * 1.01);
    }
  }
}

rpcclient::EstimateFeeResult fresh(std::int64_t min_relay_per_kb, std::int64_t mempool_bytes, std::int64_t final_per_kb,
                                   std::int64_t target_p75_per_kb) {
  rpcclient::EstimateFeeResult e;
  e.fee_quote.min_relay_per_kb = min_relay_per_kb;
  e.fee_quote.mempool_bytes = mempool_bytes;
  e.fee_quote.final_per_kb = final_per_kb;
  e.fee_quote.target_p75_per_kb = target_p75_per_kb;
  return e;
}

// vweight 4096 and safety 1.1 put the minimum-relay floor at ceil(minPerKB × 1.1): 4506 for the
// default 4096 per kB, 5632 for 5120.
TEST(SaneAutoFee, CutsBackOnlyInflatedRatesOverAnEmptyPool) {
  const struct {
    const char* name;
    std::uint64_t suggested;
    rpcclient::EstimateFeeResult fresh;
    std::uint64_t fee;
    bool replaced;
  } cases[] = {
      {"empty pool, final rate above 204800", 300000, fresh(0, 0, 204801, 0), 4506, true},
      {"empty pool, p75 rate above 204800", 300000, fresh(0, 0, 0, 204801), 4506, true},
      {"rate at the threshold is not inflated", 300000, fresh(0, 0, 204800, 204800), 300000, false},
      {"a busy pool keeps the suggestion", 300000, fresh(0, 1, 900000, 900000), 300000, false},
      {"threshold is 50 × the min rate when larger", 300000, fresh(5120, 0, 256000, 0), 300000, false},
      {"above 50 × the min rate", 300000, fresh(5120, 0, 256001, 0), 5632, true},
      {"a suggestion under the floor stays", 4000, fresh(0, 0, 999999, 0), 4000, false},
      {"zero stays zero", 0, fresh(0, 0, 999999, 0), 0, false},
  };
  for (const auto& c : cases) {
    const auto sane = sane_suggested_auto_fee_local(c.suggested, 4096, 1.1, c.fresh);
    EXPECT_EQ(sane.fee, c.fee) << c.name;
    EXPECT_EQ(sane.replaced, c.replaced) << c.name;
  }
}

// A busy pool leaves only the median test; weight 45 puts the relay floor fee at ceil(45 × 1.1) = 50.
TEST(SaneAutoFee, MedianAnomalyFallsBackToTwiceTheMedianNeverAbove) {
  const auto busy = fresh(0, 1, 0, 0);
  const struct {
    const char* name;
    std::uint64_t raw;
    std::uint64_t vweight;
    std::uint64_t median;
    rpcclient::EstimateFeeResult estimate;
    CheckedAutoFee want;
  } cases[] = {
      {"20 × median is not an anomaly", 2000, 45, 100, busy, {.fee = 2000}},
      {"one above is, twice the median beats the floor", 2001, 45, 100, busy,
       {200, 200, "auto-fee anomaly: raw 2001 fell back to sane 200", true}},
      {"the floor beats twice the median", 20000, 4096, 100, busy,
       {4506, 4506, "auto-fee anomaly: raw 20000 fell back to sane 4506", true}},
      {"no median, no anomaly", 999999, 45, 0, busy, {.fee = 999999}},
      {"a huge median saturates instead of wrapping", ~0ull, 45, ~0ull / 2, busy, {.fee = ~0ull}},
      {"a sane fee above raw keeps raw", 300000, 4096 * 100, 0, fresh(0, 0, 204801, 0), {.fee = 300000}},
      {"raw 0 stays 0", 0, 45, 0, fresh(0, 0, 204801, 0), {.fee = 0}},
      {"inflated empty pool with floor rate 5000", 300000, 4096, 0, fresh(5000, 0, 250001, 0),
       {5500, 5500, "auto-fee anomaly: raw 300000 fell back to sane 5500", true}},
      {"exactly 50 × 5000 is not inflated", 300000, 4096, 0, fresh(5000, 0, 250000, 0), {.fee = 300000}},
  };
  for (const auto& c : cases) {
    const auto got = sane_suggested_auto_fee(c.raw, c.vweight, c.median, 1.1, c.estimate);
    EXPECT_EQ(got.fee, c.want.fee) << c.name;
    EXPECT_EQ(got.fallback, c.want.fallback) << c.name;
    EXPECT_EQ(got.warning, c.want.warning) << c.name;
    EXPECT_EQ(got.applied, c.want.applied) << c.name;
  }
  EXPECT_EQ(sane_relay_floor_fee(4096, 0, fresh(0, 0, 0, 0)), 4506u);
}

}  // namespace
}  // namespace tarvel::wallet
