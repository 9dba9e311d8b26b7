#include "tarvel/wallet/fee/auto_fee.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "tarvel/node/rpc/node_test_support.h"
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
  const rpcclient::Client client(node.url(), "", 5s);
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
  const rpcclient::Client client(node.url(), "", 5s);
  const auto tx = tx_of_weight(4096);
  EXPECT_EQ(error_of(estimate_auto_fee_for_tx_detailed(nullptr, &tx, 1.1)).message(), "nil rpc client");
  EXPECT_EQ(error_of(estimate_auto_fee_for_tx_detailed(&client, nullptr, 1.1)).message(), "nil tx");
  EXPECT_EQ(node.calls("estimatefee"), 0);
  EXPECT_EQ(error_of(estimate_auto_fee_for_tx_detailed(&client, &tx, 1.1)).message(), "fee estimator offline");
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

}  // namespace
}  // namespace tarvel::wallet
