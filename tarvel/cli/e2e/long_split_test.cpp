// A node that kept its own branch through a split of more than 300 blocks, and the wallet it paid
// there, as real processes on 127.0.0.1. B holds 310 blocks of its own past the fork, each paying
// the wallet W; A holds the heavier branch of 320 blocks, its first ten paying W. B refuses A's
// branch; restarted, it says so again at its first exchange of headers, before A has any new block.
// After the README's way back (B started again on an empty folder) one plain sync leaves W with
// the rows and balance of a wallet restored from its words.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/duration.h"
#include "common/json_view.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/cli/e2e/cluster.h"
#include "tarvel/cli/e2e/premine.h"

namespace tarvel::cli::testing {
namespace {

constexpr int kShared = 20;        // blocks both branches hold, each paying W
constexpr int kOwn = 310;          // B's blocks past the fork, each paying W
constexpr int kNetworkPaysW = 10;  // A's first blocks past the fork pay W, the rest the miner M
constexpr int kNetwork = 320;      // A's blocks past the fork
constexpr std::string_view kRefused = "[Reorg] heavier branch refused: too deep";

// The lines of `text` that contain `part`.
std::vector<std::string> lines_with(const std::string& text, std::string_view part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A block as "getblockheader" (by hash) and "getblockbyheight" answer: its height, and its hash
// where the answer names it.
struct BlockAnswer {
  std::int64_t height = -1;
  std::string hash;
};
common::Status read_json(common::json_view::Value json, BlockAnswer& out) {
  return common::json_view::Fields::of(json, "BlockAnswer")
      .field("height", out.height)
      .field("hash", out.hash)
      .finish();
}

// Whether `node` stores the block `hash`, canonical or not.
bool stores(const NodeProcess& node, const std::string& hash) {
  BlockAnswer answer;
  return bool(node.rpc().call_into("getblockheader", std::vector<std::string>{hash}, answer));
}

// The hash of `node`'s canonical block at `height`; empty when it has none or the call fails.
std::string canonical_at(const NodeProcess& node, std::uint64_t height) {
  BlockAnswer answer;
  if (!node.rpc().call_into("getblockbyheight", std::vector<std::uint64_t>{height}, answer)) return {};
  return answer.hash;
}

TEST(LongSplit, TheRefusalIsSaidAfterARestartAndAWalletFollowsTheChainDown) {
  RunDir run;
  StepWaiter waiter;
  const NewWallet w = init_wallet_with_words(run, "w");
  const std::string miner = init_wallet(run, "m");
  ASSERT_FALSE(w.address.empty() || miner.empty());

  // The shared chain lies further back than both branches, so that every block stands one target
  // spacing after its parent and the last of each ends a spacing before now.
  const common::Time now = common::real_clock().now();
  const auto spacing = std::chrono::seconds(mainnet().target_spacing);
  const auto mined = [&](const char* folder, const std::string& address, int count, common::Time until) {
    auto blocks = premine({run.path() / folder, address, count, until});
    EXPECT_TRUE(blocks) << folder << ": " << blocks.error().message();
  };
  mined("b", w.address, kShared, now - spacing * (kNetwork + 1));
  std::filesystem::copy(run.path() / "b", run.path() / "a", std::filesystem::copy_options::recursive);
  mined("b", w.address, kOwn, now);
  mined("a", w.address, kNetworkPaysW, now - spacing * (kNetwork - kNetworkPaysW));
  mined("a", miner, kNetwork - kNetworkPaysW, now);
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr std::uint64_t kOwnTip = kShared + kOwn, kNetworkTip = kShared + kNetwork;

  NodeProcess a(run, "a", run.path() / "a");
  std::string network_tip;
  ASSERT_TRUE(
      waiter.until("a serves its branch", [&] { return !(network_tip = canonical_at(a, kNetworkTip)).empty(); }))
      << "logs in " << run.logs();

  // B keeps its own branch, stores A's, and says it will not take it; W syncs from B meanwhile.
  NodeProcess b(run, "b", run.path() / "b", {"-connect", a.p2p_address()});
  ASSERT_TRUE(waiter.until("b refuses a's branch and stores its tip",
                           [&] { return !lines_with(b.log_text(), kRefused).empty() && stores(b, network_tip); }))
      << "logs in " << run.logs();
  auto b_height = b.rpc().get_block_count();
  ASSERT_TRUE(b_height);
  EXPECT_EQ(std::uint64_t(*b_height), kOwnTip);
  const ProgramRun split_sync = run_logged(run, wallet_args(run, "ringwallet-sync", "w", b, {"-progress=false"}));
  ASSERT_EQ(split_sync.status, 0) << split_sync.out << split_sync.err;
  const Holdings on_the_split = holdings_of(run.path() / "w");
  EXPECT_EQ(on_the_split.rows.size(), std::size_t(kShared + kOwn));
  ::testing::Test::RecordProperty("rows_on_the_split", std::to_string(on_the_split.rows.size()));
  ::testing::Test::RecordProperty("unspent_on_the_split", std::to_string(on_the_split.unspent));

  // Restarted, B holds A's branch already and fetches none of it: the refusal comes at its first
  // exchange of headers with A, which mines nothing, and its "[Sync]" line names the fork.
  EXPECT_EQ(b.stop(waiter), 0);
  const std::size_t said_before = lines_with(b.log_text(), kRefused).size();
  const std::size_t synced_before = lines_with(b.log_text(), "[Sync] ").size();
  const common::Time restarted = common::real_clock().now();
  b.restart();
  ASSERT_TRUE(waiter.until("b, restarted, says the refusal again",
                           [&] { return lines_with(b.log_text(), kRefused).size() > said_before; }))
      << "logs in " << run.logs();
  const std::string said = lines_with(b.log_text(), kRefused)[said_before];
  EXPECT_NE(said.find(fmt::format("tip={} height={} fork={} disconnect={} limit=144 peer={}", network_tip, kNetworkTip,
                                  kShared, kOwn, a.p2p_address())),
            std::string::npos)
      << said;
  ::testing::Test::RecordProperty("refusal_after_restart", said);
  ::testing::Test::RecordProperty("restart_to_refusal",
                                  common::format_duration(common::real_clock().now() - restarted));
  auto a_height = a.rpc().get_block_count();
  ASSERT_TRUE(a_height);
  EXPECT_EQ(std::uint64_t(*a_height), kNetworkTip) << "a mined nothing meanwhile";
  std::string sync_line;
  const auto refused_sync = [&] {
    const auto lines = lines_with(b.log_text(), "[Sync] ");
    for (std::size_t i = synced_before; i < lines.size(); ++i) {
      if (lines[i].ends_with(fmt::format(" refused_branch={}", kShared))) sync_line = lines[i];
    }
    return !sync_line.empty();
  };
  EXPECT_TRUE(waiter.until("b's [Sync] line names the refused branch", refused_sync)) << "logs in " << run.logs();
  ::testing::Test::RecordProperty("sync_line_after_restart", sync_line);

  // The way back: B's folder moved aside, B started again on an empty one takes A's chain.
  EXPECT_EQ(b.stop(waiter), 0);
  std::filesystem::rename(run.path() / "b", run.path() / "b.split");
  b.restart();
  EXPECT_TRUE(waiter.until("b takes a's chain", [&] { return canonical_at(b, kNetworkTip) == network_tip; }))
      << "logs in " << run.logs();

  // One plain sync: W holds what its words restore against B, row for row.
  const ProgramRun back_sync = run_logged(run, wallet_args(run, "ringwallet-sync", "w", b, {"-progress=false"}));
  EXPECT_EQ(back_sync.status, 0) << back_sync.out << back_sync.err;
  restore_wallet(run, "w-restored", w.words);
  const ProgramRun restored_sync =
      run_logged(run, wallet_args(run, "ringwallet-sync", "w-restored", b, {"-progress=false"}));
  EXPECT_EQ(restored_sync.status, 0) << restored_sync.out << restored_sync.err;
  const Holdings synced = holdings_of(run.path() / "w"), restored = holdings_of(run.path() / "w-restored");
  EXPECT_EQ(synced.rows.size(), std::size_t(kShared + kNetworkPaysW));
  EXPECT_EQ(synced.rows, restored.rows);
  EXPECT_EQ(synced.unspent, restored.unspent);
  ::testing::Test::RecordProperty("rows_after_plain_sync", std::to_string(synced.rows.size()));
  ::testing::Test::RecordProperty("rows_of_restore", std::to_string(restored.rows.size()));
  ::testing::Test::RecordProperty("unspent_after_plain_sync", std::to_string(synced.unspent));
  ::testing::Test::RecordProperty("unspent_of_restore", std::to_string(restored.unspent));

  EXPECT_EQ(b.stop(waiter), 0);
  EXPECT_EQ(a.stop(waiter), 0);
}

}  // namespace
}  // namespace tarvel::cli::testing
