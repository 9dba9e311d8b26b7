// The node command's view for the dashboard, over a real peer-to-peer node and real pools.
#include <gtest/gtest.h>

#include "tarvel/node/dashboard/dashboard.h"
#include "tarvel/p2p/node_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/mempool/mempool_test_support.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/mempool/transparent_mempool.h"

namespace tarvel::dashboard {
namespace {

// Private transfers wait in the ring pool (the transparent pool admits nothing): the view counts
// and lists them, so the page does not show an empty pool while the node holds a transfer.
TEST(NodeView, CountsAndListsTheRingTransfersWaiting) {
  p2p::testing::NodeHarness harness;
  const mempool::Mempool transparent;
  mempool::testing::ScriptedChecks checks;
  mempool::MempoolV21Config config;
  config.chain_state = &harness.chain().ring_state();
  config.checks = &checks;
  mempool::MempoolV21 ring(config);
  const auto view = node_view(harness.node(), transparent, ring, nullptr);
  EXPECT_EQ(view->pool_count(), 0u);

  const muroknative::MurokNativeTxV1 low = mempool::testing::v3_tx({1}, 300, 200, 1);
  const muroknative::MurokNativeTxV1 high = mempool::testing::v3_tx({2}, 900, 200, 2);
  ASSERT_TRUE(ring.add_tx(0, low));
  ASSERT_TRUE(ring.add_tx(0, high));
  EXPECT_EQ(view->pool_count(), 2u);
  const auto listed = view->pool_entries();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->first, 2u);
  std::vector<std::pair<hash::Hash, std::int64_t>> seen;
  for (const PoolEntry& entry : listed->second) {
    seen.emplace_back(entry.txid, entry.fee);
    EXPECT_EQ(entry.weight, muroknative::weight_from_length(muroknative::serialized_full_length(low)));
  }
  std::ranges::sort(seen);
  std::vector<std::pair<hash::Hash, std::int64_t>> want{{muroknative::tx_id(low), 300}, {muroknative::tx_id(high), 900}};
  std::ranges::sort(want);
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace tarvel::dashboard
