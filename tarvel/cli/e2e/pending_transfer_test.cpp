// A pending transfer reaches a miner that restarts, as real processes on 127.0.0.1: R holds a
// pre-mined chain, S and the miner M follow it through R. While M is down, a wallet pays through
// S; S and R hold the transfer pending. M comes back with an empty pool, R sends it the transfer
// once M's headers show it level, and M mines it, with no operator call.
#include <gtest/gtest.h>

#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/e2e/premine.h"
#include "tarvel/node/rpcclient/client.h"

namespace tarvel::cli::testing {
namespace {

constexpr int kPreminedBlocks = 70;  // more outputs than one ring of 64 members needs

class PendingTransfer : public ::testing::Test {
 protected:
  bool at_height(std::string_view step, const NodeProcess& node, std::uint64_t height) {
    return waiter_.until(step, [&] {
      auto count = node.rpc().get_block_count();
      return count && *count >= height;
    });
  }
  // Waits until `node` reports the transfer at `location` ("mempool_v21" pending, "chain_muroknative"
  // in a block); that report, nullopt when the wait overran.
  std::optional<rpcclient::TxStatus> located(std::string_view step, const NodeProcess& node,
                                             const muroknative::Hash32& txid, std::string_view location) {
    std::optional<rpcclient::TxStatus> found;
    waiter_.until(step, [&] {
      auto status = node.rpc().get_tx_status(txid);
      if (status && status->location == location) found = std::move(*status);
      return found.has_value();
    });
    return found;
  }

  RunDir run_;
  StepWaiter waiter_;
};

TEST_F(PendingTransfer, ARestartedMinerIsSentThePendingTransferAndMinesIt) {
  const std::string a = init_wallet(run_, "a"), b = init_wallet(run_, "b");
  ASSERT_FALSE(a.empty() || b.empty());
  auto premined = premine({run_.path() / "r", a, kPreminedBlocks, common::real_clock().now()});
  ASSERT_TRUE(premined) << premined.error().message();

  NodeProcess r(run_, "r", run_.path() / "r");
  NodeProcess s(run_, "s", run_.path() / "s", {"-connect", r.p2p_address()});
  std::optional<NodeProcess> m;
  m.emplace(run_, "m", run_.path() / "m", std::vector<std::string>{"-connect", r.p2p_address()});
  ASSERT_TRUE(at_height("s syncs the pre-mined chain", s, kPreminedBlocks)) << "logs in " << run_.logs();
  ASSERT_TRUE(at_height("m syncs the pre-mined chain", *m, kPreminedBlocks)) << "logs in " << run_.logs();
  ASSERT_EQ(m->stop(waiter_), 0);
  m.reset();

  // A pays B through S while the miner is down: S and R hold the transfer pending.
  const ProgramRun synced = run_logged(run_, wallet_args(run_, "ringwallet-sync", "a", s, {"-progress=false"}));
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  const ProgramRun sent =
      run_logged(run_, wallet_args(run_, "ringwallet-send", "a", s, {"-to", b, "-amount", "100000000"}));
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  const auto txid = rpcclient::parse_hex32(labelled(sent.out, "txid"));
  ASSERT_TRUE(txid) << sent.out;
  ASSERT_TRUE(located("r holds the transfer pending", r, *txid, "mempool_v21")) << "logs in " << run_.logs();

  // The miner comes back with an empty pool and mines the transfer.
  m.emplace(run_, "m", run_.path() / "m",
            std::vector<std::string>{"-connect", r.p2p_address(), "-mine", "-mine-address", b, "-mine-every", "5s",
                                     "-mine-startup-jitter", "0", "-mine-tick-jitter", "0",
                                     "-require-peers-for-mining=false", "-mine-sync-safe=false"});
  const auto restarted = std::chrono::steady_clock::now();
  const auto mined = located("m mines the transfer and s holds it", s, *txid, "chain_muroknative");
  ASSERT_TRUE(mined) << "logs in " << run_.logs();
  RecordProperty("seconds_from_restart_to_block",
                 std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count()));
  RecordProperty("block_height", std::to_string(mined->height));
  // The first block of the restarted miner may be drafted before it has connected; the next holds it.
  EXPECT_LE(mined->height, std::uint64_t(kPreminedBlocks + 2));
  EXPECT_NE(r.log_text().find("[MurokNative][PoolOffer] offering ring pool"), std::string::npos);

  EXPECT_EQ(m->stop(waiter_), 0);
  EXPECT_EQ(s.stop(waiter_), 0);
  EXPECT_EQ(r.stop(waiter_), 0);
}

}  // namespace
}  // namespace tarvel::cli::testing
