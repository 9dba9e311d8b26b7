/*
 * Drives share submission, payout planning and the status report of a pool under a fake clock, so
 * that times, ages and share ids can be written out exactly. Submissions change the pool in place
 * and the tests read the same object back. A submission ends in one of three ways, which the tests
 * keep apart: an error that stores nothing, a stored share marked as refused with a reason, or an
 * accepted share that credits its worker. The payout tests submit nothing and set participant
 * weights directly, since the plan is split by those.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/json_writer.h"
#include "tarvel/node/pool/ledger.h"
#include "tarvel/node/pool/pool_test_support.h"

namespace tarvel::pool {
namespace {

using namespace std::chrono_literals;
using testing::ring_address;
using testing::small_pool;

// Pushes the 64-bit sums to their upper end, where they must stay put instead of wrapping to a
// small number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class SharesTest : public ::testing::Test {
 protected:
  // Must stay declared before pool_, whose initializer already reads the clock; members are built
  // in declaration order.
  common::FakeClock clock_;
  // [0] base recipient, [1] w1, [2] w2.
  Config pool_ = small_pool(clock_, 2);

  // Returns a live reference, so a check made after a submission sees the updated counters. It is
  // const, so tests that alter a worker go through pool_.workers.
  const Worker& w(std::size_t i) const { return pool_.workers[i]; }
  // Sends the worker's own id and token, so a refusal can come only from the nonce, the difficulty
  // or the state of the worker and pool. Tests of the id or token call submit_share themselves.
  common::Result<ShareEvent> submit(std::size_t worker, std::string_view nonce, std::uint64_t difficulty = 1,
                                    std::uint64_t height = 0) {
    return pool_.submit_share(w(worker).id, w(worker).token, nonce, difficulty, height, clock_);
  }
};

TEST_F(SharesTest, ErrorsRecordNothing) {
  // A full copy, taken before the failing calls, to compare the counters and the update time with.
  const Config before = pool_;
  // The nonce is trimmed before it is checked, so blanks alone count as empty. This is an error
  // and not a refused share: there is nothing to record.
  auto blank = pool_.submit_share(w(1).id, w(1).token, " \t ", 1, 0, clock_);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "share nonce is empty");
  // The id is trimmed as well, and the message shows it quoted with the inner quote escaped.
  auto unknown = pool_.submit_share(" wrk_\"x ", w(1).token, "n", 1, 0, clock_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(unknown worker id "wrk_\"x")");
  EXPECT_TRUE(pool_.shares.empty());
  EXPECT_EQ(pool_.workers[1].rejected_shares, before.workers[1].rejected_shares);
  EXPECT_EQ(pool_.updated_utc, before.updated_utc);
}

TEST_F(SharesTest, AcceptedShareCreditsTheWorker) {
  // Moves away from the start time 1'700'000'000, so the stamps below can come only from the
  // submission.
  clock_.advance(5s);
  // The blanks around the id and the nonce are dropped; the stored share and its id are built from
  // the trimmed forms.
  auto share = pool_.submit_share(" " + w(1).id + " ", w(1).token, " n1 ", 3, 42, clock_);
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_TRUE(share->accepted);
  EXPECT_EQ(share->reason, "");
  EXPECT_EQ(share->nonce, "n1");
  EXPECT_EQ(share->worker_id, w(1).id);
  EXPECT_EQ(share->work, 3u);
  EXPECT_EQ(share->height, 42u);
  EXPECT_EQ(share->time_unix, 1'700'000'005);
  // The id is made from the time in nanoseconds, while time_unix holds whole seconds.
  EXPECT_EQ(share->id, share_id(w(1).id, "n1", 1'700'000'005'000'000'000));
  EXPECT_EQ(w(1).accepted_shares, 1u);
  EXPECT_EQ(w(1).total_accepted_work, 3u);
  EXPECT_EQ(w(1).round_accepted_work, 3u);
  EXPECT_EQ(w(1).unpaid_pps_atoms, 3u);
  EXPECT_EQ(w(1).last_share_utc, "2023-11-14T22:13:25Z");
  // The weight equals the accepted work, 3; nothing of the weight the worker had before its first
  // share is added to it.
  EXPECT_EQ(w(1).current_weight, 3u);
  EXPECT_EQ(pool_.updated_utc, "2023-11-14T22:13:25Z");
  ASSERT_EQ(pool_.shares.size(), 1u);
}

TEST_F(SharesTest, RejectionsFollowTheDecisionOrder) {
  // Stores the nonce that the duplicate case, and the blank token case, send again.
  ASSERT_TRUE(submit(1, "used"));
  pool_.workers[2].difficulty = 2;
  // The cases run in this order against one pool, so each sees what the earlier ones stored. The
  // blank token comes with the nonce "used" and is still refused for the token, which shows that
  // the token is checked before duplicates. A token is compared untrimmed, unlike the nonce " used
  // ", which matches the stored one once trimmed.
  const struct {
    std::string_view name;
    std::function<common::Result<ShareEvent>()> submit;
    std::string reason;
  } cases[] = {
      {"base recipient, even with its token",
       [&] { return pool_.submit_share(w(0).id, w(0).token, "b", 1, 0, clock_); },
       "base payout recipient cannot submit shares"},
      {"token with a trailing blank", [&] { return pool_.submit_share(w(1).id, w(1).token + " ", "t1", 1, 0, clock_); },
       "bad worker token"},
      {"blank token", [&] { return pool_.submit_share(w(1).id, "  ", "used", 1, 0, clock_); }, "bad worker token"},
      {"another worker's token", [&] { return pool_.submit_share(w(1).id, w(2).token, "t2", 1, 0, clock_); },
       "bad worker token"},
      {"same nonce again", [&] { return submit(1, " used "); }, "duplicate share nonce"},
      {"difficulty 0 counts as 1", [&] { return submit(2, "d", 0); }, "share difficulty 1 below worker/min difficulty"},
  };
  std::uint64_t rejected = 0;
  for (const auto& c : cases) {
    auto share = c.submit();
    // A refusal is still a successful result; the verdict is in the share itself.
    ASSERT_TRUE(share) << c.name;
    EXPECT_FALSE(share->accepted) << c.name;
    EXPECT_EQ(share->reason, c.reason) << c.name;
    // The refused share is stored too, as the newest entry.
    EXPECT_EQ(pool_.shares.back().reason, c.reason) << c.name;
    ++rejected;
  }
  // Four of the six cases name worker 1: three bad tokens and the duplicate. The other two belong
  // to the base recipient and worker 2.
  EXPECT_EQ(w(1).rejected_shares, 4u);
  EXPECT_EQ(w(1).accepted_shares, 1u);
  EXPECT_EQ(w(1).last_reject_reason, "duplicate share nonce");
  EXPECT_EQ(pool_.shares.size(), 1 + rejected);

  // The nonce is the worker's own: another worker may use it.
  auto other = submit(2, "used", 2);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->accepted);
  // Accepting a share clears the reason that the difficulty case left on worker 2.
  EXPECT_EQ(w(2).last_reject_reason, "");

  pool_.workers[2].active = false;
  // Difficulty 2 meets the worker's own limit and the nonce is new, so only the inactive flag can
  // refuse it.
  EXPECT_EQ(submit(2, "late", 2)->reason, "worker inactive");
  pool_.workers[2].active = true;
  pool_.min_difficulty = 5;
  // The higher of the two limits holds: 4 passes the worker's 2 but not the pool's 5.
  EXPECT_EQ(submit(2, "low", 4)->reason, "share difficulty 4 below worker/min difficulty");
}

TEST_F(SharesTest, OnlyTheNewestSharesAreKept) {
  // One share more than the pool keeps, so exactly the oldest, "n0", falls out.
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(submit(1, "n" + std::to_string(i)));
  ASSERT_EQ(pool_.shares.size(), kMaxShares);
  EXPECT_EQ(pool_.shares.front().nonce, "n1");
  EXPECT_EQ(pool_.shares.back().nonce, "n4096");
  EXPECT_TRUE(submit(1, "n0")->accepted);  // only the dropped share had it
  // Duplicates are looked for among the stored shares only. Accepting "n0" again pushed out "n1",
  // so the check uses "n3", which is still held.
  EXPECT_EQ(submit(1, "n3")->reason, "duplicate share nonce");
}

TEST_F(SharesTest, PayPerShareCreditSaturates) {
  // In this mode the weight follows the unpaid credit instead of the work: 5 units at 10 atoms
  // give 50 for both.
  pool_.accounting_mode = "pps";
  pool_.pps_rate_atoms = 10;
  ASSERT_TRUE(submit(1, "a", 5));
  EXPECT_EQ(w(1).unpaid_pps_atoms, 50u);
  EXPECT_EQ(w(1).current_weight, 50u);
  // Three times this rate no longer fits 64 bits, so the credit must stop at the maximum.
  pool_.pps_rate_atoms = kMax / 2;
  ASSERT_TRUE(submit(1, "b", 3));
  EXPECT_EQ(w(1).unpaid_pps_atoms, kMax);
  // Set by hand, as no real run of shares gets there. Adding 3 would wrap to 1 without saturation.
  pool_.workers[1].total_accepted_work = kMax - 1;
  ASSERT_TRUE(submit(1, "c", 3));
  EXPECT_EQ(w(1).total_accepted_work, kMax);
}

// A pool of mining workers "a", "b", "c", ... whose participants have the given weights, in order.
Config weighted_pool(common::Clock& clock, std::vector<std::uint64_t> weights) {
  // No base recipient comes first here, unlike in small_pool, so worker "a" is at index 0 and the
  // indexes of weights, workers and participants agree.
  Config pool = default_config("", clock);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    (void)pool.register_worker(std::string(1, char('a' + i)), ring_address(static_cast<std::uint8_t>(i + 1)), 1, clock);
  }
  // Written over the registered weights, which spares the tests from submitting shares.
  for (std::size_t i = 0; i < weights.size(); ++i) pool.participants[i].weight = weights[i];
  return pool;
}

// Reduces a plan to its amounts, so a case can state the split alone.
std::vector<std::uint64_t> amounts(const std::vector<PayoutOutput>& plan) {
  std::vector<std::uint64_t> out;
  for (const auto& line : plan) out.push_back(line.amount_atomic);
  return out;
}

// Each amount is total × weight / sum, cut to a whole number, and the last output also takes what
// the cutting left. For 100 over weights 2 and 1 the first gets 66 and the last 34, so the amounts
// add up to the total.
TEST(PoolPayout, SplitsByWeightAndTheLastTakesTheRest) {
  common::FakeClock clock;
  const struct {
    std::vector<std::uint64_t> weights;
    std::uint64_t total;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {{1, 1, 1}, 100, {33, 33, 34}},
      {{2, 1}, 100, {66, 34}},
      {{1, 2, 0}, 100, {33, 67}},  // the weight-0 line gets nothing; its remainder goes to the last output
      {{1, 1}, 1, {1}},            // a zero amount gives no line
      {{kMax, 1}, kMax, {kMax}},  // the saturated sum hands the first line everything
  };
  for (const auto& c : cases) {
    const Config pool = weighted_pool(clock, c.weights);
    auto plan = pool.payout_plan(c.total);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(amounts(*plan), c.want) << c.total;
  }

  const Config pool = weighted_pool(clock, {2, 1});
  auto plan = *pool.payout_plan(100);
  EXPECT_EQ(plan[0].name, "a");
  EXPECT_EQ(plan[0].worker_id, pool.workers[0].id);
  EXPECT_EQ(plan[0].role, "mining_worker");
  EXPECT_EQ(plan[0].address, ring_address(1));
  EXPECT_EQ(plan[0].weight, 2u);
  // The percentage is the exact share of the weight, two thirds, and is not worked back from the
  // cut amount 66.
  EXPECT_DOUBLE_EQ(plan[0].payout_percent, 200.0 / 3);
  EXPECT_EQ(plan[0].accounting_source, "pplns");
  EXPECT_EQ(*common::to_json(plan[1]),
            R"({"name":"b","worker_id":")" + pool.workers[1].id + R"(","address":")" + ring_address(2) +
                R"(","role":"mining_worker","weight":1,"payout_percent":33.333333333333336,"amount_atomic":34,)"
                R"("accounting_source":"pplns"})");
}

TEST(PoolPayout, RefusesWhatCannotBeSplit) {
  common::FakeClock clock;
  // Each case starts from a valid pool of two equal weights and spoils one thing. With a total of
  // 0 both amounts are zero, zero amounts give no line, and the plan is left empty.
  const struct {
    std::string_view name;
    std::function<void(Config&)> alter;
    std::uint64_t total;
    std::string_view error;
  } cases[] = {
      {"nothing to split", [](Config&) {}, 0, "pool split produced no outputs"},
      {"no weight", [](Config& c) { c.participants.clear(); }, 100, "pool total weight is zero"},
      {"invalid ledger", [](Config& c) { c.workers[0].token.clear(); }, 100, "worker 0 has empty token"},
  };
  for (const auto& c : cases) {
    Config pool = weighted_pool(clock, {1, 1});
    c.alter(pool);
    auto plan = pool.payout_plan(c.total);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message(), c.error) << c.name;
  }
}

TEST(PoolPayout, PrimaryCoinbaseAddressPrefersTheActiveBaseRecipient) {
  common::FakeClock clock;
  Config pool = small_pool(clock, 2);
  EXPECT_EQ(pool.primary_coinbase_address(), ring_address(0));
  pool.workers[0].active = false;
  pool.workers[1].active = false;
  // With the base recipient and the first worker inactive, the search moves on to the next active
  // worker.
  EXPECT_EQ(pool.primary_coinbase_address(), ring_address(2));
  pool.workers[2].active = false;
  EXPECT_EQ(pool.primary_coinbase_address(), "");
}

TEST_F(SharesTest, StatusCountsRecentSharesAndOnlineWorkers) {
  // Share i ends up (25 − i) × 60 seconds old, so "n15" sits exactly on the ten-minute edge and
  // still counts: "n15" to "n24" make 10.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(submit(1, "n" + std::to_string(i)));
    clock_.advance(60s);  // the last share is 60 s old when the clock stops
  }
  // Refused and therefore absent from the accepted counts, yet it is the newest entry of
  // recent_shares, which runs from newest to oldest: "x", then "n24" down to "n6".
  ASSERT_TRUE(pool_.submit_share(w(2).id, "wrong", "x", 1, 0, clock_));
  pool_.workers[2].last_share_utc = "not a time";

  const Status status = pool_.status(clock_);
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.marker, "TARVEL_POOL_PPLNS_WEIGHTED_ACCOUNTING_CR5T4=1");
  EXPECT_EQ(status.worker_count, 3u);
  EXPECT_EQ(status.mining_worker_count, 2u);
  EXPECT_EQ(status.online_mining_workers, 1u);
  EXPECT_EQ(status.participant_count, 3u);
  EXPECT_EQ(status.total_weight, 1u + 25 + 1);
  EXPECT_EQ(status.accepted_shares_last_10m, 10u);  // shares 60 s .. 600 s old
  EXPECT_EQ(status.accepted_shares_last_1h, 25u);
  ASSERT_EQ(status.recent_shares.size(), 20u);
  EXPECT_EQ(status.recent_shares[0].nonce, "x");
  EXPECT_EQ(status.recent_shares[1].nonce, "n24");
  EXPECT_EQ(status.recent_shares[19].nonce, "n6");
  // Ten accepted shares in the last ten minutes.
  EXPECT_DOUBLE_EQ(status.workers[1].shares_per_min_10m, 1.0);
  EXPECT_TRUE(status.workers[1].online);
  EXPECT_FALSE(status.workers[2].online);  // unparsable last share
  EXPECT_FALSE(status.workers[0].online);  // not a mining worker
  EXPECT_EQ(status.workers[2].last_reject_reason, "bad worker token");
  EXPECT_EQ(status.primary_coinbase, ring_address(0));

  // Online for 120 s after the last accepted share, and for a share stamped in the future.
  clock_.advance(60s);
  // The last share is now exactly 120 s old, which still counts as online; one second more does
  // not.
  EXPECT_EQ(pool_.status(clock_).online_mining_workers, 1u);
  clock_.advance(1s);
  EXPECT_EQ(pool_.status(clock_).online_mining_workers, 0u);
  pool_.workers[1].last_share_utc = "2099-01-01T00:00:00Z";
  EXPECT_EQ(pool_.status(clock_).online_mining_workers, 1u);
}

TEST_F(SharesTest, StatusJsonKeepsTheReportsKeyOrder) {
  Config pool = default_config(ring_address(0), clock_);
  // Set so that the comparison of the whole text fails if the report ever prints the token.
  pool.admin_token = "secret";
  const std::string base_id = pool.workers[0].id;
  // Compares the complete text, so a key that is added, renamed or moved breaks the test.
  EXPECT_EQ(*common::to_json(pool.status(clock_)),
            R"({"enabled":true,"version":"TARVEL-MINING-POOL-PPLNS-V1","marker":"TARVEL_POOL_PPLNS_WEIGHTED_ACCOUNTING_CR5T4=1",)"
            R"("network":"mainnet","pool_name":"Tarvel Mainnet Pool","payout_mode":"single-ring-coinbase-pplns-weighted-accounting",)"
            R"("accounting_mode":"pplns","participant_count":1,"worker_count":1,"mining_worker_count":0,"online_mining_workers":0,)"
            R"("total_weight":1,"share_window":120,"min_difficulty":1,"last_payout_height":0,"primary_coinbase_address":")" +
                ring_address(0) + R"(","participants":[{"name":"pool-coinbase","address":")" + ring_address(0) +
                R"(","role":"base_payout_recipient","weight":1}],"workers":[{"id":")" + base_id +
                R"(","name":"pool-coinbase","address":")" + ring_address(0) +
                R"(","role":"base_payout_recipient","difficulty":1,"active":true,"online":false,"accepted_shares":0,)"
                R"("rejected_shares":0,"total_accepted_work":0,"round_accepted_work":0,"current_weight":1,"unpaid_pps_atoms":0,)"
                R"("shares_per_min_10m":0}],"recent_shares":[],"accepted_shares_last_10m":0,"accepted_shares_last_1h":0,)"
                R"("warning":"Tarvel consensus currently mints one Murok-native coinbase output per block. This file performs )"
                R"(off-chain PPLNS share accounting and weighted payout planning; production payouts must use tvlr1 )"
                R"(Murok-native addresses."})");
}

}  // namespace
}  // namespace tarvel::pool
