#include "tarvel/p2p/refused_branches.h"

#include <gtest/gtest.h>

#include <span>
#include <thread>

#include "common/clock_test_support.h"
#include "common/hex.h"
#include "tarvel/p2p/node_test_support.h"

namespace tarvel::p2p {
namespace {

using std::chrono::minutes;
using testing::NodeHarness;
using testing::past_the_chain;

// A refusal of a block of a fork, and whether it is due a line.
struct Step {
  std::uint8_t fork;  // the fork's hash is this byte repeated, its height this number
  int minute;         // of the clock, from the start
  bool line;
};

const common::Clock::SteadyTime kStart{};

void expect_lines(RefusedBranches& refused, std::span<const Step> steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "fork " << int(step.fork) << " at minute " << step.minute);
    hash::Hash fork;
    fork.fill(step.fork);
    EXPECT_EQ(refused.line_due(fork, step.fork, kStart + minutes(step.minute)), step.line);
  }
}

// The lines a sequence of refusals writes: one per fork at its first refusal, again only 30 minutes
// or more after its last line, and for the last eight forks said. At minute 61 the ninth fork
// displaces fork 1, said longest ago, which comes back as new and displaces fork 2; fork 3 stays.
TEST(RefusedBranchIsSaid, OncePerForkAgainAfterHalfAnHourForTheLastEightForks) {
  const Step steps[] = {
      {1, 0, true},  {1, 29, false}, {1, 30, true},  {1, 59, false}, {2, 60, true}, {3, 60, true},
      {4, 60, true}, {5, 60, true},  {6, 60, true},  {7, 60, true},  {8, 60, true}, {2, 61, false},
      {9, 61, true}, {1, 61, true},  {3, 62, false}, {2, 62, true},
  };
  RefusedBranches refused;
  expect_lines(refused, steps);
  EXPECT_EQ(refused.said_lately(kStart + minutes(62)), 2) << "the fork said last";
  EXPECT_EQ(refused.said_lately(kStart + minutes(91)), 2);
  EXPECT_EQ(refused.said_lately(kStart + minutes(92)), std::nullopt) << "half an hour after the last line";
  EXPECT_EQ(RefusedBranches().said_lately(kStart), std::nullopt);
}

// A fork said again takes the place of its last line, not of its first: fork 1, said at minute 0
// and again at 30, is the fork said last after fork 2 (minute 10), so when six more fill the record
// the ninth displaces fork 2, whose line is the oldest; fork 1 is still remembered (no line at 38)
// and fork 2 comes back as new (a line at 39).
TEST(RefusedBranchIsSaid, AForkSaidAgainTakesThePlaceOfItsLastLine) {
  RefusedBranches refused;
  const Step said_again[] = {{1, 0, true}, {2, 10, true}, {1, 30, true}};
  expect_lines(refused, said_again);
  EXPECT_EQ(refused.said_lately(kStart + minutes(45)), 1) << "the fork said last";
  const Step filled[] = {
      {3, 31, true}, {4, 32, true}, {5, 33, true},  {6, 34, true}, {7, 35, true},
      {8, 36, true}, {9, 37, true}, {1, 38, false}, {2, 39, true},
  };
  expect_lines(refused, filled);
}

constexpr std::int64_t kLimit = 8;  // the chains' reorganisation limit
constexpr std::size_t kChain = 6;   // heights 0 to 5, shared; the branches fork at 5
constexpr std::size_t kTheirs = kLimit + 6;

// Node B holds a branch of its own past the fork at height 5; node A the heavier branch, kLimit + 6
// blocks long. Both reorganise at most kLimit blocks.
struct TwoBranches {
  explicit TwoBranches(std::size_t own) {
    past_the_chain(a.clock);
    past_the_chain(b.clock);
    for (wire::BlockV1 top = a.chain_blocks.back(); theirs.size() < kTheirs;) {
      top = theirs.emplace_back(a.factory().child(top));
    }
    chain::testing::ChildOptions other;
    other.tag = 7;
    for (wire::BlockV1 top = b.chain_blocks.back(); ours.size() < own;) {
      top = ours.emplace_back(b.factory().child(top, other));
    }
    for (const wire::BlockV1& block : theirs) EXPECT_TRUE(a.chain().store_block(block));
    for (const wire::BlockV1& block : ours) EXPECT_TRUE(b.chain().store_block(block));
  }

  // B's line for a refusal of `block` (index into theirs), up to the peer's address.
  std::string refused_line(std::size_t block) const {
    return fmt::format("[Reorg] heavier branch refused: too deep tip={} height={} fork=5 disconnect={} limit={} peer=",
                       common::to_hex(theirs[block].header.hash_le()), kChain + block, ours.size(), kLimit);
  }
  bool b_holds(const wire::BlockV1& block) {
    return b.chain().read()->get_bi(block.header.hash_le()).value().has_value();
  }
  hash::Hash b_head() { return b.chain().read()->head().value(); }

  NodeHarness a{kChain, {}, {}, kLimit};
  NodeHarness b{kChain, {}, {}, kLimit};
  std::vector<wire::BlockV1> theirs;
  std::vector<wire::BlockV1> ours;
};

constexpr std::string_view kSeeReadme = "; see README \"A node that keeps its own branch\"";

// Over loopback: B, one block past the limit, fetches and stores A's whole branch, keeps its own tip
// and says so once, though several of A's blocks are refused, and its "[Sync]" line names the
// refused branch by its fork. At the limit, B switches to A's branch and says nothing.
TEST(RefusedBranchIsSaid, ByANodeThatHoldsTheHeavierBranchButKeepsItsOwn) {
  struct Row {
    const char* name;
    std::size_t own;  // B's blocks past the fork
    bool switches;
  };
  const Row rows[] = {
      {"one past the limit", kLimit + 1, false},
      {"at the limit", kLimit, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoBranches t(row.own);
    t.a.listen = "127.0.0.1:0";
    ASSERT_TRUE(t.a.node().start());
    std::jthread link = testing::dial(t.b.node(), t.a.node());
    const auto stop = [&] {
      t.b.node().stop();
      if (link.joinable()) link.join();
      t.a.node().stop();
    };
    // The blocks of one connection are handled in order: A's tip, its last, comes last.
    EXPECT_TRUE(common::testing::eventually([&] { return t.b_holds(t.theirs.back()); }));
    const auto lines = t.b.log.with("[Reorg] heavier branch refused");
    if (row.switches) {
      EXPECT_EQ(t.b_head(), t.theirs.back().header.hash_le());
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(t.b_head(), t.ours.back().header.hash_le()) << "the branch is held, not taken";
      EXPECT_EQ(lines.size(), 1u) << "one line for " << kTheirs - row.own << " refused blocks";
      for (const std::string& line : lines) {
        EXPECT_TRUE(line.find(t.refused_line(row.own)) != std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(kSeeReadme)) << line;
      }
    }
    t.b.clock.wait_for_sleepers(2);  // the connection's timer and its header poller
    t.b.clock.advance(std::chrono::seconds(30));
    const std::string sync = t.b.log.wait_for("[Sync] ");
    EXPECT_EQ(sync.ends_with(" refused_branch=5"), !row.switches) << sync;
    stop();
  }
}

// Refusals of blocks of one branch sent by a peer: the first is said; one 29 minutes after it is
// not; one 30 minutes after it is, naming its own block.
TEST(RefusedBranchIsSaid, AgainHalfAnHourAfterItsLastLine) {
  TwoBranches t(kLimit + 1);
  NodeHarness& b = t.b;
  for (std::size_t i = 0; i <= kLimit; ++i) ASSERT_TRUE(b.chain().store_block(t.theirs[i])) << "not heavier yet";
  const auto send = [&](std::initializer_list<std::size_t> blocks) {
    common::Bytes script = b.handshake();
    for (const std::size_t i : blocks)
      script = testing::concat({script, b.frame(cmd::kBlock, t.theirs[i].serialize())});
    testing::run_scripted(b.node(), script);
  };
  const std::string said = "[Reorg] heavier branch refused";
  send({kLimit + 1, kLimit + 2});
  ASSERT_EQ(b.log.with(said).size(), 1u);
  EXPECT_NE(b.log.with(said)[0].find(t.refused_line(kLimit + 1) + std::string(testing::kRemote)), std::string::npos)
      << b.log.with(said)[0];
  b.clock.advance(minutes(29));
  send({kLimit + 3});
  EXPECT_EQ(b.log.with(said).size(), 1u);
  b.clock.advance(minutes(1));
  send({kLimit + 4});
  ASSERT_EQ(b.log.with(said).size(), 2u);
  EXPECT_NE(b.log.with(said)[1].find(t.refused_line(kLimit + 4)), std::string::npos) << b.log.with(said)[1];
  EXPECT_EQ(t.b_head(), t.ours.back().header.hash_le());
  EXPECT_TRUE(t.b_holds(t.theirs[kLimit + 4]));
}

// B refused A's branch and stored it before a restart; a fresh node over B's chain and store hears
// A's answer to its locator, a page of headers ending on A's tip, which B holds: it says the refusal
// at that answer, naming that tip, fetches nothing, and its next "[Sync]" line names the refused
// branch. Another page within half an hour says nothing more; one 30 minutes after the line says it
// again.
TEST(RefusedBranchSaidAfterARestart, AtTheFirstHeadersPageWithNothingFetched) {
  TwoBranches t(kLimit + 1);
  NodeHarness& b = t.b;
  for (const wire::BlockV1& block : t.theirs) (void)b.chain().store_block(block);  // before the restart
  ASSERT_TRUE(t.b_holds(t.theirs.back()));
  ASSERT_EQ(t.b_head(), t.ours.back().header.hash_le());
  std::vector<Header80> page;
  for (const wire::BlockV1& block : t.theirs) page.push_back(block.header.serialize());
  const common::Bytes headers = b.frame(cmd::kHeaders, encode_headers(page));

  auto pair = testing::socket_pair();
  std::jthread served = testing::serve(b.node(), pair.near, /*inbound=*/true);
  // The peer's own request after the page: its answer comes once the page is handled.
  const common::Bytes probe = b.frame(cmd::kGetData, encode_inv({{kInvBlock, b.chain_blocks[0].header.hash_le()}}));
  ASSERT_TRUE(pair.far->write(testing::concat({b.handshake(), headers, probe})));
  EXPECT_EQ(testing::asked_until(*pair.far, cmd::kBlock), std::vector<InvVector>{});
  const std::string said = "[Reorg] heavier branch refused";
  const auto lines = b.log.with(said);
  EXPECT_EQ(lines.size(), 1u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(t.refused_line(kTheirs - 1) + pair.far->local_address() + std::string(kSeeReadme)),
              std::string::npos)
        << line;
  }
  b.clock.wait_for_sleepers(2);  // the connection's timer and its header poller
  b.clock.advance(std::chrono::seconds(30));
  const std::string sync = b.log.wait_for("[Sync] ");
  EXPECT_TRUE(sync.ends_with(" refused_branch=5")) << sync;
  EXPECT_EQ(testing::asked_until(*pair.far, cmd::kGetHeaders), std::vector<InvVector>{}) << "the poll after the line";
  pair.far->close();
  served.join();

  testing::run_scripted(b.node(), testing::concat({b.handshake(), headers}));
  EXPECT_EQ(b.log.with(said).size(), 1u) << "said 30 s ago";
  b.clock.advance(minutes(30));
  const testing::Scripted again = testing::run_scripted(b.node(), testing::concat({b.handshake(), headers}));
  const auto after = b.log.with(said);
  EXPECT_EQ(after.size(), 2u);
  if (after.size() == 2) {
    EXPECT_NE(after[1].find(t.refused_line(kTheirs - 1) + std::string(testing::kRemote)), std::string::npos)
        << after[1];
  }
  EXPECT_EQ(testing::getdata_items(again.sent()), std::vector<InvVector>{});
  EXPECT_EQ(t.b_head(), t.ours.back().header.hash_le());
}

}  // namespace
}  // namespace tarvel::p2p
