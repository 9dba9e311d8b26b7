// Two nodes that owe each other blocks, as real processes on 127.0.0.1: from one pre-mined chain,
// each mines two blocks holding a ring transfer (a payload of about 3 MB) on a branch of its own;
// started apart, then joined, each asks for the other's branch at once, and each owes the other
// more than a loopback connection buffers. Neither waits for the other to read, so the node on the
// lighter branch takes the heavier one within seconds, whichever of them dials.
#include <gtest/gtest.h>

#include <chrono>

#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/e2e/premine.h"
#include "tarvel/node/rpcclient/client.h"

namespace tarvel::cli::testing {
namespace {

constexpr int kRingBlocks = 70;  // more outputs than one ring of 64 members needs
constexpr std::uint64_t kTransferAmount = 100'000'000;

// Where `node` holds a transaction: its status, or none when the call fails.
std::optional<rpcclient::TxStatus> status_of(const NodeProcess& node, const muroknative::Hash32& txid) {
  auto status = node.rpc().get_tx_status(txid);
  if (!status) return std::nullopt;
  return *status;
}

// Mines each transfer (raw hex) into a block of its own on the branch in `folder`: a node mining
// every 3 s on its own is handed one transfer at a time, and stops once the last is in a block.
// The branch's height; 0 when a step failed.
std::uint64_t mine_branch(const RunDir& run, StepWaiter& waiter, const std::string& folder,
                          const std::vector<std::string>& transfers, const std::string& miner) {
  NodeProcess node(run, folder + "-mining", run.path() / folder,
                   {"-mine", "-mine-address", miner, "-mine-every", "3s", "-mine-startup-jitter", "0",
                    "-mine-tick-jitter", "0", "-require-peers-for-mining=false", "-mine-sync-safe=false"});
  if (!waiter.until(folder + " answers", [&] { return node.rpc().get_block_count().has_value(); })) return 0;
  for (const std::string& transfer : transfers) {
    const auto submitted = node.rpc().send_raw_murok_native_transaction(transfer);
    EXPECT_TRUE(submitted && submitted->accepted) << (submitted ? submitted->state : submitted.error().message());
    if (!submitted || !submitted->accepted) return 0;
    const auto txid = rpcclient::parse_hex32(submitted->txid);
    if (!txid) return 0;
    if (!waiter.until(folder + " mines " + submitted->txid, [&] {
          const auto status = status_of(node, *txid);
          return status && status->location == "chain_muroknative";
        })) {
      return 0;
    }
  }
  const auto height = node.rpc().get_block_count();
  EXPECT_EQ(node.stop(waiter), 0);
  return height ? *height : 0;
}

TEST(OwedPeersKeepReading, TwoNodesOwingEachOtherRingBlocksJoinTheHeavierBranch) {
  RunDir run;
  StepWaiter waiter;
  const std::string miner = init_wallet(run, "c");
  ASSERT_FALSE(miner.empty());
  // Dated a day back: the blocks mined live a few seconds apart stay at the easiest target, so
  // every block of either branch carries the same work and the longer branch is the heavier.
  const std::int64_t day_ago = common::real_clock().now().unix_seconds() - 86'400;
  auto premined = premine({run.path() / "base", miner, kRingBlocks, common::Time::from_unix(day_ago)});
  ASSERT_TRUE(premined) << premined.error().message();
  // Four payers, each paid one block's mint: each transfer spends an input of its own.
  constexpr int kPayers = 4;
  for (int i = 0; i < kPayers; ++i) {
    const std::string payer = init_wallet(run, "p" + std::to_string(i));
    ASSERT_FALSE(payer.empty());
    const auto spacing = std::int64_t(premined->at(1).time - premined->at(0).time);
    auto paid = premine({run.path() / "base", payer, 1, common::Time::from_unix(day_ago + spacing * (i + 1))});
    ASSERT_TRUE(paid) << paid.error().message();
  }
  const std::uint64_t base_height = kRingBlocks + kPayers;

  std::vector<std::string> transfers;
  {
    NodeProcess base(run, "base", run.path() / "base");
    ASSERT_TRUE(waiter.until("base serves the pre-mined chain", [&] { return serves(base, base_height); }))
        << "logs in " << run.logs();
    for (int i = 0; i < kPayers; ++i) {
      const std::string payer = "p" + std::to_string(i);
      const ProgramRun synced = run_logged(run, wallet_args(run, "ringwallet-sync", payer, base, {"-progress=false"}));
      ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
      const ProgramRun built =
          run_logged(run, wallet_args(run, "ringwallet-send", payer, base,
                                      {"-to", miner, "-amount", std::to_string(kTransferAmount), "-build-only"}));
      ASSERT_EQ(built.status, 0) << built.out << built.err;
      transfers.push_back(labelled(built.out, "raw_muroknative_tx"));
      ASSERT_FALSE(transfers.back().empty()) << built.out;
      RecordProperty("transfer_" + std::to_string(i) + "_bytes", std::to_string(transfers.back().size() / 2));
    }
    EXPECT_EQ(base.stop(waiter), 0);
  }

  // The lighter branch holds two transfers; the heavier two, and more blocks than the lighter.
  for (const char* branch : {"lighter", "heavier"}) {
    std::filesystem::copy(run.path() / "base", run.path() / branch, std::filesystem::copy_options::recursive);
  }
  const std::uint64_t lighter_height = mine_branch(run, waiter, "lighter", {transfers[0], transfers[1]}, miner);
  std::uint64_t heavier_height = mine_branch(run, waiter, "heavier", {transfers[2], transfers[3]}, miner);
  ASSERT_GT(lighter_height, 0u);
  ASSERT_GT(heavier_height, 0u);
  if (heavier_height <= lighter_height) {
    const std::uint64_t more = lighter_height - heavier_height + 1;
    const ProgramRun mined = run_logged(run, {"mine", "-datadir", (run.path() / "heavier").string(), "-n",
                                              std::to_string(more), "-address", miner, "-db-sync", "normal"});
    ASSERT_EQ(mined.status, 0) << mined.out << mined.err;
    heavier_height += more;
  }
  RecordProperty("lighter_height", std::to_string(lighter_height));
  RecordProperty("heavier_height", std::to_string(heavier_height));

  for (const bool lighter_dials : {true, false}) {
    const std::string way = lighter_dials ? "lighter-dials" : "heavier-dials";
    SCOPED_TRACE(way);
    for (const char* branch : {"lighter", "heavier"}) {
      std::filesystem::copy(run.path() / branch, run.path() / (way + "-" + branch),
                            std::filesystem::copy_options::recursive);
    }
    // The dialled node runs alone first; the other starts with its own branch and dials it.
    std::optional<NodeProcess> lighter, heavier;
    auto& first = lighter_dials ? heavier : lighter;
    auto& second = lighter_dials ? lighter : heavier;
    const std::string first_name = lighter_dials ? "heavier" : "lighter";
    const std::string second_name = lighter_dials ? "lighter" : "heavier";
    first.emplace(run, way + "-" + first_name, run.path() / (way + "-" + first_name));
    std::string heavier_tip;
    ASSERT_TRUE(waiter.until(way + ": " + first_name + " serves its branch",
                             [&] { return serves(*first, lighter_dials ? heavier_height : lighter_height); }))
        << "logs in " << run.logs();
    const auto joined = std::chrono::steady_clock::now();
    second.emplace(run, way + "-" + second_name, run.path() / (way + "-" + second_name),
                   std::vector<std::string>{"-connect", first->p2p_address()});
    ASSERT_TRUE(waiter.until(way + ": heavier serves its branch",
                             [&] { return !(heavier_tip = block_at(*heavier, heavier_height)).empty(); }))
        << "logs in " << run.logs();
    ASSERT_TRUE(waiter.until(way + ": lighter takes the heavier branch",
                             [&] { return block_at(*lighter, heavier_height) == heavier_tip; }))
        << "logs in " << run.logs();
    RecordProperty(way + "_seconds_to_heavier_tip",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - joined).count()));
    const auto stored = stored_blocks(lighter->rpc(), heavier_height);
    ASSERT_TRUE(stored);
    for (const StoredBlock& block : *stored) EXPECT_TRUE(block.payload_applied) << block.blockhash;
    EXPECT_EQ(block_at(*heavier, heavier_height), heavier_tip) << "the heavier node kept its branch";
    EXPECT_EQ(second->stop(waiter), 0);
    EXPECT_EQ(first->stop(waiter), 0);
  }
}

}  // namespace
}  // namespace tarvel::cli::testing
