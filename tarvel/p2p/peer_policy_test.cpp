#include "tarvel/p2p/peer_policy.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/protocol/wire/largest_allocation_test.h"

namespace tarvel::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest()
      : params_(*params::active(params::empty_env())), budgets_(derive_verify_budgets(params_)), policy_(params_, budgets_, clock_) {}

  // Sends `n` messages of one command; how many were allowed.
  int allowed(int n, std::string_view command, std::size_t length = 10) {
    int passed = 0;
    for (int i = 0; i < n; ++i) passed += policy_.allow(length, command) ? 1 : 0;
    return passed;
  }

  common::FakeClock clock_;
  params::ChainParams params_;
  VerifyBudgets budgets_;
  PeerPolicy policy_;
};

TEST(VerifyBudgets, DerivedFromTheParameters) {
  params::ChainParams production = *params::active(params::empty_env());
  EXPECT_EQ(derive_verify_budgets(production), (VerifyBudgets{1'000'000, 500'000, 20, 200'000, 100'000}));
  EXPECT_EQ(production.verify_budget_refill_per_s, 500'000u);

  params::ChainParams none = *params::active(params::empty_env());
  none.verify_budget_max = 0;
  none.verify_budget_refill_per_s = 0;
  none.ring_quota_pct = 0;
  EXPECT_EQ(derive_verify_budgets(none), VerifyBudgets{});
  EXPECT_EQ(none.verify_budget_refill_per_s, 0u);

  // A maximum without a refill: half of it, at least 10,000, written back unless overridden.
  params::ChainParams max_only = *params::active(params::empty_env());
  max_only.verify_budget_max = 15'000;
  max_only.verify_budget_refill_per_s = 0;
  max_only.ring_quota_pct = 101;
  EXPECT_EQ(derive_verify_budgets(max_only), (VerifyBudgets{15'000, 10'000, 20, 3'000, 2'000}));
  EXPECT_EQ(max_only.verify_budget_refill_per_s, 10'000u);
  params::ChainParams overridden = max_only;
  overridden.verify_budget_refill_per_s = 0;
  overridden.verify_budget_refill_overridden = true;
  EXPECT_EQ(derive_verify_budgets(overridden).verify_refill_per_s, 10'000u);
  EXPECT_EQ(overridden.verify_budget_refill_per_s, 0u);

  // Shares that come out 0 are raised to 1.
  params::ChainParams tiny = *params::active(params::empty_env());
  tiny.verify_budget_max = 1;
  tiny.verify_budget_refill_per_s = 1;
  tiny.ring_quota_pct = 1;
  EXPECT_EQ(derive_verify_budgets(tiny), (VerifyBudgets{1, 1, 1, 1, 1}));
}

TEST_F(PolicyTest, InventoryWindowRefusesThe201stEvenWhenTheBucketRefilled) {
  EXPECT_EQ(allowed(200, "inv"), 200);
  clock_.advance(seconds(10));  // the bucket earns 500 (capped at 200), the window still runs
  EXPECT_FALSE(policy_.allow(10, "inv"));
  clock_.advance(seconds(50));  // a new window
  EXPECT_TRUE(policy_.allow(10, "inv"));
}

TEST_F(PolicyTest, BlockBucketHoldsEightAndRefillsOnlyWholeTokens) {
  EXPECT_EQ(allowed(9, "block"), 8);
  // Calls less than a second apart never earn a token: each refill drops its fraction.
  for (int i = 0; i < 5; ++i) {
    clock_.advance(milliseconds(900));
    EXPECT_FALSE(policy_.allow(10, "block"));
  }
  clock_.advance(seconds(1));
  EXPECT_TRUE(policy_.allow(10, "block"));
  EXPECT_FALSE(policy_.allow(10, "block"));
  EXPECT_TRUE(policy_.allow(10, "blockmurokna"));  // a bucket of its own
}

// The address buckets start with one token and gain one for each whole second since they last
// gained, the fraction carried over, whatever else the peer sends in between: a node's address
// requests pass amid a "getdata" every half second, and so does the "addr" answering one. A flood
// still runs them dry: whatever they hold (at most 10), then one a second, each refusal 25 points.
TEST_F(PolicyTest, HonestAddressRequestsPassAndAFloodRunsDry) {
  using Solicitation = PeerPolicy::Solicitation;
  const auto admitted = [](PeerPolicy& policy, std::string_view command) {
    return policy.admit(10, command, Solicitation::none) == PeerPolicy::Admission::pass;
  };
  {
    SCOPED_TRACE("a getaddr at 2 s and then every 600 s, amid a getdata every 0.5 s for two hours");
    PeerPolicy policy(params_, budgets_, clock_);
    int asked = 0, passed = 0;
    for (auto at = milliseconds(500); at <= std::chrono::hours(2); at += milliseconds(500)) {
      clock_.advance(milliseconds(500));
      ASSERT_TRUE(admitted(policy, "getdata"));
      if (at >= seconds(2) && (at - seconds(2)) % seconds(600) == milliseconds(0)) {
        ++asked;
        passed += admitted(policy, "getaddr") ? 1 : 0;
      }
    }
    EXPECT_EQ(asked, 12);
    EXPECT_EQ(passed, asked);
    EXPECT_EQ(policy.ban_score(), 0);
  }
  {
    SCOPED_TRACE("an addr 0.5 s after a getdata, on a connection 2 s old");
    PeerPolicy policy(params_, budgets_, clock_);
    clock_.advance(seconds(2));
    ASSERT_TRUE(admitted(policy, "getdata"));
    clock_.advance(milliseconds(500));
    EXPECT_TRUE(admitted(policy, "addr"));
  }
  {
    SCOPED_TRACE("a flood of each");
    for (const std::string_view command : {"getaddr", "addr"}) {
      PeerPolicy policy(params_, budgets_, clock_);
      policy.set_last_cmd(command);
      EXPECT_TRUE(admitted(policy, command)) << "the one token it starts with";
      EXPECT_FALSE(admitted(policy, command));
      clock_.advance(milliseconds(600));
      EXPECT_FALSE(admitted(policy, command));
      clock_.advance(milliseconds(600));
      EXPECT_TRUE(admitted(policy, command)) << "a whole second since it started, though a message came between";
      clock_.advance(seconds(60));
      int passed = 0;
      for (int i = 0; i < 20 && policy.ban_score() < 100; ++i) passed += admitted(policy, command) ? 1 : 0;
      EXPECT_EQ(passed, 10) << "at most its capacity";
      EXPECT_EQ(policy.snapshot().last_ban_trigger, fmt::format("cmd={} points=25 score=100", command));
    }
  }
}

TEST_F(PolicyTest, RefusalTakesNothing) {
  EXPECT_FALSE(policy_.allow(16'000'001, "block"));
  EXPECT_EQ(allowed(8, "block", 2'000'000), 8);  // the refused message took no token
  EXPECT_FALSE(policy_.allow(1, "tx")) << "the byte bucket is empty";
  clock_.advance(seconds(1));
  EXPECT_EQ(allowed(200, "tx", 1), 200);
}

TEST_F(PolicyTest, MessageBucketLimitsCommandsWithoutABucket) {
  EXPECT_EQ(allowed(401, "version", 0), 400);
  EXPECT_FALSE(policy_.allow(0, "unknown"));
}

TEST_F(PolicyTest, TransactionBucketFollowsTheParameters) {
  params_.peer_tx_rate_burst = 0;  // 200 by default
  params_.peer_tx_rate_limit_per_s = 5;
  EXPECT_EQ(allowed(250, "txmuroknativ", 1), 200);
  clock_.advance(seconds(2));
  EXPECT_EQ(allowed(20, "txmuroknativ", 1), 10);
}

TEST_F(PolicyTest, VerificationBudget) {
  EXPECT_TRUE(policy_.consume_verify_budget(0));
  EXPECT_EQ(policy_.snapshot().verify_tokens, 999'999u);
  EXPECT_FALSE(policy_.consume_verify_budget(1'000'000));
  EXPECT_EQ(policy_.snapshot().verify_tokens, 999'999u);
  EXPECT_TRUE(policy_.consume_verify_budget(999'999));
  clock_.advance(seconds(2));
  EXPECT_TRUE(policy_.consume_verify_budget(1'000'000));
  clock_.advance(std::chrono::hours(1));
  EXPECT_FALSE(policy_.consume_verify_budget(1'000'001)) << "never more than the maximum";
  EXPECT_EQ(policy_.snapshot().verify_tokens, 1'000'000u);

  EXPECT_TRUE(policy_.consume_ring_budget(200'000));
  EXPECT_FALSE(policy_.consume_ring_budget(1));
  clock_.advance(milliseconds(10));
  EXPECT_TRUE(policy_.consume_ring_budget(1'000));  // 100,000 per second
  EXPECT_FALSE(policy_.consume_ring_budget(1));
}

TEST_F(PolicyTest, BanScoreReachesTheThresholdAtTheFourthQuarter) {
  policy_.set_last_cmd("tx");
  EXPECT_FALSE(policy_.add_ban(25));
  EXPECT_FALSE(policy_.add_ban(25));
  EXPECT_FALSE(policy_.add_ban(25));
  EXPECT_TRUE(policy_.add_ban(25));
  const auto snapshot = policy_.snapshot();
  EXPECT_EQ(snapshot.ban_score, 100);
  EXPECT_EQ(snapshot.last_ban_trigger, "cmd=tx points=25 score=100");
}

// What meters a frame follows from where it stands with this node. Requests for blocks the node
// offered and answers to its own requests never cost points, however many come at once (the clock
// stands still, so no bucket refills) and however large; the same frames of the peer's own still end
// at 100 as before, except "block", which is dropped free.
TEST_F(PolicyTest, OnlyFramesOfThePeersOwnCostPoints) {
  using enum PeerPolicy::Solicitation;
  struct Row {
    std::string_view command;
    PeerPolicy::Solicitation solicitation;
    std::size_t length;
    int sent;             // stopped early by a ban
    int passed;
    std::int64_t score;
  };
  const Row rows[] = {
      {"getdata", invited, 37, 1'000, 1'000, 0},
      {"getblocktxn", invited, 65, 1'000, 1'000, 0},
      {"getdata", invited, 16'000'001, 3, 0, 0},  // beyond the byte bucket: dropped, free
      {"block", answer, 3'000'000, 100, 100, 0},  // 300 MB, far beyond the byte bucket
      {"cmpctblock", answer, 200, 1'000, 1'000, 0},
      {"blocktxn", answer, 300, 1'000, 1'000, 0},
      {"blockmurokna", answer, 100'000, 1'000, 1'000, 0},
      {"getdata", none, 37, 1'000, 120, 100},
      {"getblocktxn", none, 65, 1'000, 400, 100},
      {"cmpctblock", none, 200, 1'000, 400, 100},
      {"blocktxn", none, 300, 1'000, 400, 100},
      {"blockmurokna", none, 100, 1'000, 8, 100},
      {"block", none, 1'000, 1'000, 8, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.command << " solicitation " << int(row.solicitation));
    PeerPolicy policy(params_, budgets_, clock_);
    policy.set_last_cmd(row.command);
    int passed = 0;
    for (int i = 0; i < row.sent; ++i) {
      const auto admission = policy.admit(row.length, row.command, row.solicitation);
      passed += admission == PeerPolicy::Admission::pass ? 1 : 0;
      if (admission == PeerPolicy::Admission::ban) break;
    }
    EXPECT_EQ(passed, row.passed);
    EXPECT_EQ(policy.ban_score(), row.score);
  }
}

TEST_F(PolicyTest, AllowDoesNotAllocate) {
  wire::testing::LargestAllocation probe;
  for (std::string_view command : {"inv", "getaddr", "tx", "version", "unknown-command"}) {
    clock_.advance(seconds(1));
    (void)policy_.allow(1000, command);
  }
  EXPECT_EQ(probe.bytes(), 0u);
}

// What a refused block or transaction costs its sender follows from what the refusal says, as the
// chain and the pools mark it, never from its words: a text the old word lists let off ("orphan
// block", "stale tip", "duplicate keyimage in block", "insufficient fee rate") costs a broken
// rule's points unless the refusal carries another outcome, and a mark survives the context a
// caller wraps around it.
TEST(RefusalPoints, ByOutcome) {
  using common::Error;
  using mempool::TxOutcome;
  using mempool::with_tx_outcome;
  const struct {
    std::string_view name;
    Error refusal;
    std::int64_t points;
  } blocks[] = {
      {"merkle mismatch", Error("merkle mismatch"), 60},
      {"a key image twice", Error("duplicate keyimage in block"), 60},
      {"a record type twice", Error("duplicate tlv type"), 60},
      {"words of an orphan", Error("Orphan block"), 60},
      {"words of a known block", Error("block already exists"), 60},
      {"words of a stale block", Error("stale tip"), 60},
      {"a descendant of an invalid block", chain::kDescendsFromInvalidError, 60},
      {"a block refused before", chain::kMarkedInvalidError, 60},
      {"an unknown parent", chain::kUnknownPrevError, 0},
      {"an unknown parent, wrapped", Error::wrap("block 7", chain::kUnknownPrevError), 0},
      {"a branch forking too deep", chain::kReorgTooDeepError, 0},
      {"the store failing", common::own_failure(Error("injected write failure")), 0},
      {"the store failing, wrapped", Error::wrap("apply", common::own_failure(Error("merkle mismatch"))), 0},
  };
  for (const auto& row : blocks) {
    EXPECT_EQ(block_refusal_points(chain::block_outcome(row.refusal)), row.points) << row.name;
  }
  const struct {
    std::string_view name;
    Error refusal;
    std::int64_t points;
  } txs[] = {
      {"dust output", Error("Dust output"), 25},
      {"words of a pool's policy", Error("insufficient fee rate"), 25},
      {"a fee rate below the pool's", with_tx_outcome(TxOutcome::policy, Error("insufficient fee rate")), 0},
      {"a full pool", with_tx_outcome(TxOutcome::policy, Error("mempool full")), 0},
      {"already pooled", with_tx_outcome(TxOutcome::known, Error::wrap("tx[0]", Error("already in mempool"))), 0},
      {"a ring member unknown", with_tx_outcome(TxOutcome::missing_inputs, Error("verify_murok_ring_members")), 0},
      {"a verifier that could not be set up", common::own_failure(Error("verifier unavailable")), 0},
      {"this node failing under a policy mark",
       with_tx_outcome(TxOutcome::policy, common::own_failure(Error("store read"))), 0},
  };
  for (const auto& row : txs) EXPECT_EQ(tx_refusal_points(mempool::tx_outcome(row.refusal)), row.points) << row.name;
}

}  // namespace
}  // namespace tarvel::p2p
