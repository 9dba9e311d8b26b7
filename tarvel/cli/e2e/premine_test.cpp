// The pre-mined chain: every block at the easiest target, its times one spacing apart and legal
// for nodes whose clock reads `now`; a node serves it and a peer from genesis takes all of it.
#include "common/expected_test_support.h"
#include "tarvel/cli/e2e/premine.h"

#include <gtest/gtest.h>

#include "tarvel/cli/e2e/cluster.h"
#include "common/hex.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/wallet/keys/wallet_file.h"

namespace tarvel::cli::testing {
namespace {

using common::testing::error_of;

// One chain is looked at three times: as premine returns it, as node m serves it over RPC, and as
// node r holds it after fetching it from m.
TEST(Premine, BlocksStayAtTheEasiestTargetAndAPeerSyncsThem) {
  RunDir run;
  const params::ChainParams params = mainnet();
  auto wallet = wallet::create_ring_wallet_from_entropy(run.path() / "wallet", &params, common::Bytes(32, 0x41));
  ASSERT_TRUE(wallet) << wallet.error().message();

  // Read once and handed to premine, so the block times below can be checked to the second.
  const common::Time now = common::real_clock().now();
  auto blocks = premine({run.path() / "m", wallet->address, 4, now});
  ASSERT_TRUE(blocks) << blocks.error().message();
  ASSERT_EQ(blocks->size(), 4u);
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    const PreminedBlock& block = (*blocks)[i];
    EXPECT_EQ(block.height, std::int64_t(i + 1));
    EXPECT_EQ(block.bits, params.pow_limit_bits) << "height " << block.height;
    // Block 0 lies four spacings before `now`, block 3 lies one.
    EXPECT_EQ(std::int64_t(block.time), now.unix_seconds() - std::int64_t(params.target_spacing) * (4 - i))
        << "height " << block.height;
  }
  // The count is checked before the store is opened, so this call leaves the four blocks as they
  // are.
  EXPECT_EQ(error_of(premine({run.path() / "m", wallet->address, 0, now})).message(), "premine count must be >= 1");

  StepWaiter waiter;
  NodeProcess m(run, "m", run.path() / "m");
  NodeProcess r(run, "r", run.path() / "r", {"-connect", m.p2p_address()});
  // Filled inside the wait once m reports height 4; later the reference for r.
  std::optional<std::vector<StoredBlock>> served;
  EXPECT_TRUE(waiter.until("node m serves the pre-mined chain", [&] {
    auto count = m.rpc().get_block_count();
    if (count && *count == 4) served = stored_blocks(m.rpc(), 4);
    return served.has_value();
  })) << m.log_text();
  ASSERT_TRUE(served);
  for (const StoredBlock& block : *served) {
    EXPECT_TRUE(block.payload_applied) << block.blockhash;
    EXPECT_EQ(block.payload_hash, block.expected_payload_hash) << block.blockhash;
  }
  // Index 3 is the block at height 4, the last one mined.
  EXPECT_EQ((*served)[3].blockhash, common::to_hex((*blocks)[3].hash));
  // Height alone would not show that the ring payloads arrived, so r's list must equal m's,
  // payload fields included.
  EXPECT_TRUE(waiter.until("node r syncs every block and ring payload of m", [&] {
    auto count = r.rpc().get_block_count();
    return count && *count == 4 && stored_blocks(r.rpc(), 4) == served;
  })) << r.log_text();

  EXPECT_EQ(r.stop(waiter), 0) << r.log_text();
  EXPECT_EQ(m.stop(waiter), 0) << m.log_text();
}

}  // namespace
}  // namespace tarvel::cli::testing
