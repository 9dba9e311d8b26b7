// Two nodes that owe each other blocks, as real processes on 127.0.0.1: from one pre-mined chain,
// each mines two blocks holding a ring transfer (a payload of about 3 MB) on a branch of its own;
// started apart, then joined, each asks for the other's branch at once, and each owes the other
// more than a loopback connection buffers. Neither waits for the other to read, so the node on the
// lighter branch takes the heavier one within seconds, whichever of them dials.
#include <gtest/gtest.h>

#include <chrono>

#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/e2e/ring_branches.h"

namespace tarvel::cli::testing {
namespace {

constexpr int kRingBlocks = 70;  // more outputs than one ring of 64 members needs
constexpr std::uint64_t kTransferAmount = 100'000'000;

TEST(OwedPeersKeepReading, TwoNodesOwingEachOtherRingBlocksJoinTheHeavierBranch) {
  RunDir run;
  StepWaiter waiter;
  const std::string miner = init_wallet(run, "c");
  ASSERT_FALSE(miner.empty());
  // Four payers, each paid one block's mint: each transfer spends an input of its own.
  const PaidBase base = paid_base(run, waiter, miner, kRingBlocks, 4, kTransferAmount);
  ASSERT_EQ(base.transfers.size(), 4u) << "logs in " << run.logs();
  const std::vector<std::string>& transfers = base.transfers;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    RecordProperty("transfer_" + std::to_string(i) + "_bytes", std::to_string(transfers[i].size() / 2));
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
    ASSERT_TRUE(mine_empty_blocks(run, "heavier", more, miner));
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
