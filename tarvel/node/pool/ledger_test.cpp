/*
 * Checks the pool ledger from its pure helpers up to whole-ledger behaviour: ids, roles, exact
 * arithmetic and addresses first, then building and validating a ledger, then the weights under
 * each accounting mode. Most ledger tests start from default_config or small_pool on a FakeClock,
 * so timestamps are fixed and worker 0 is the base recipient. The weight tests set shares or
 * counters directly and then call recompute_weights or mark_payout, since weights and participants
 * are derived values that do not follow such edits by themselves. Share submission, payout plans
 * and the status report are not exercised here.
 */
#include "tarvel/node/pool/ledger.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/strings.h"
#include "tarvel/node/pool/pool_test_support.h"

namespace tarvel::pool {
namespace {

using testing::ring_address;
using testing::small_pool;

// The largest 64-bit value, used both as an extreme operand and as the expected result when a
// quotient saturates.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Upper-cases an address to show that letter case does not matter. The cast to unsigned char is
// needed because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Known answers from scripts/gen_pool_ids.py.
TEST(PoolIds, KnownAnswers) {
  // Ids are stored in the ledger and shares refer to workers by them, so a change in how they are
  // derived would break the link to existing records. These fixed answers catch that.
  EXPECT_EQ(worker_id(" Mining-Worker ", " alice ", " TVLR1QXY "), "wrk_029fdac4f2b08ea4");
  EXPECT_EQ(worker_id("coinbase", "pool-coinbase", "tvlr1abc"), "wrk_186abb3ab456d747");
  EXPECT_EQ(worker_id("Custom", "", ""), "wrk_70ab5c98b0b38b0a");
  // The last argument is a time in nanoseconds, as submit_share passes it, not in seconds.
  EXPECT_EQ(share_id("wrk_0123456789abcdef", "nonce-1", 1700000000123456789), "shr_c4d29050497dec85");
}

TEST(PoolIds, RolesNormalise) {
  // An empty role means a mining worker, aliases match whatever their case and outer spaces, and
  // an unknown role such as " Custom " is kept, only trimmed and lower-cased.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "mining_worker"},          {" Worker ", "mining_worker"},        {"MINING-WORKER", "mining_worker"},
      {"mining_worker", "mining_worker"}, {"base", "base_payout_recipient"}, {"CoinBase", "base_payout_recipient"},
      {"pool-coinbase", "base_payout_recipient"}, {"base_payout_recipient", "base_payout_recipient"},
      {" Custom ", "custom"},
  };
  for (const auto& [role, normalized] : cases) EXPECT_EQ(normalize_role(role), normalized) << role;
}

TEST(PoolMath, MulDivIsExactAndSaturates) {
  // The cases cover a quotient too large for 64 bits, a product that needs more than 64 bits
  // although the quotient fits, and a zero divisor, which yields 0. 100*1/3 and 100*2/3 give 33
  // and 66, one short of 100: this rounding down is why payout_plan hands the rest to the last
  // participant.
  const struct {
    std::uint64_t a, b, c, want;
  } cases[] = {
      {kMax, kMax, 1, kMax},
      {kMax, 3, 4, 13835058055282163711u},  // floor((2^64-1)*3/4), beyond 64 bits in between
      {kMax, kMax, kMax, kMax},
      {100, 1, 3, 33},
      {100, 2, 3, 66},
      {5, 7, 0, 0},
      {0, kMax, 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mul_div_u64(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

TEST(PoolAddresses, OnlyRingAddressesArePayoutAddresses) {
  EXPECT_TRUE(check_payout_address(ring_address(1)));
  EXPECT_TRUE(check_payout_address(upper(ring_address(1))));
  // Blank input is trimmed first and then reported as empty, not as a malformed address.
  const auto empty = check_payout_address("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "address is empty");
  // Dropping the first character breaks the address prefix.
  EXPECT_FALSE(check_payout_address(ring_address(1).substr(1)));
}

TEST(PoolLedger, DefaultConfigHoldsTheDefaultsAndTheBaseRecipient) {
  common::FakeClock clock;
  // The spaces around the address must be gone from the stored worker, as the address check below
  // shows.
  const Config pool = default_config(" " + ring_address(0) + " ", clock);
  EXPECT_EQ(pool.version, "TARVEL-MINING-POOL-PPLNS-V1");
  EXPECT_EQ(pool.network, "mainnet");
  EXPECT_EQ(pool.pool_name, "Tarvel Mainnet Pool");
  EXPECT_EQ(pool.payout_mode, "single-ring-coinbase-pplns-weighted-accounting");
  EXPECT_EQ(pool.accounting_mode, "pplns");
  EXPECT_EQ(pool.share_window, 120u);
  EXPECT_EQ(pool.min_difficulty, 1u);
  EXPECT_EQ(pool.pps_rate_atoms, 1u);
  EXPECT_EQ(pool.admin_token.size(), 32u);
  // The fake clock's starting time, 1700000000 in Unix seconds, written as a UTC time.
  EXPECT_EQ(pool.created_utc, "2023-11-14T22:13:20Z");
  EXPECT_EQ(pool.updated_utc, pool.created_utc);
  EXPECT_TRUE(pool.warning.starts_with("Tarvel consensus currently mints one Murok-native coinbase output per block."));
  ASSERT_EQ(pool.workers.size(), 1u);
  const Worker& base = pool.workers[0];
  EXPECT_EQ(base.name, "pool-coinbase");
  EXPECT_EQ(base.address, ring_address(0));
  EXPECT_EQ(base.role, "base_payout_recipient");
  // The id comes from the normalised role and the trimmed address, so it can be computed again
  // from the stored fields.
  EXPECT_EQ(base.id, worker_id("base_payout_recipient", "pool-coinbase", ring_address(0)));
  EXPECT_EQ(base.fixed_weight, 1u);
  EXPECT_TRUE(base.active);
  ASSERT_EQ(pool.participants.size(), 1u);
  EXPECT_EQ(pool.participants[0].weight, 1u);
  EXPECT_EQ(pool.primary_coinbase_address(), ring_address(0));

  // An unusable address is not reported as an error: the ledger comes back without workers, a
  // state that validate refuses with "pool has no payout participants".
  const Config refused = default_config("tvlr1nope", clock);
  EXPECT_TRUE(refused.workers.empty());
  // Every ledger draws its own admin token, even with the same clock.
  EXPECT_NE(refused.admin_token, pool.admin_token);
}

TEST(PoolLedger, BaseRecipientIsReplacedWithFreshIdAndToken) {
  common::FakeClock clock;
  Config pool = small_pool(clock, 1);
  const Worker before = pool.workers[0];

  // An empty name falls back to the default one and weight 0 becomes 1. Role, name and address are
  // then the same as before, so the id is too, but the token is always drawn anew and the old one
  // stops matching.
  auto same = pool.set_base_recipient("", ring_address(0), 0, clock);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, before.id);
  EXPECT_NE(same->token, before.token);
  EXPECT_EQ(same->fixed_weight, 1u);

  // A new name and address give a new id. The total of 6 is the base recipient's fixed weight 5
  // plus 1 for the single mining worker.
  auto renamed = pool.set_base_recipient(" treasury ", ring_address(9), 5, clock);
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->id, before.id);
  ASSERT_EQ(pool.workers.size(), 2u);
  EXPECT_EQ(pool.workers[0].name, "treasury");  // replaced in place
  EXPECT_EQ(pool.workers[0].current_weight, 5u);
  EXPECT_EQ(pool.total_weight(), 6u);

  // The refused address must leave the ledger untouched, so the recipient set before is still
  // there.
  auto refused = pool.set_base_recipient("x", "not an address", 1, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(pool.workers[0].name, "treasury");
}

TEST(PoolLedger, RegisteringAKnownAddressReturnsTheExistingWorker) {
  common::FakeClock clock;
  Config pool = default_config(ring_address(0), clock);
  pool.min_difficulty = 4;
  // The empty name becomes "worker-2" because the base recipient is already worker 1, and the
  // requested difficulty 2 is raised to the pool's minimum of 4.
  auto first = pool.register_worker("", ring_address(1), 2, clock);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "worker-2");
  EXPECT_EQ(first->difficulty, 4u);
  EXPECT_EQ(first->role, "mining_worker");
  EXPECT_EQ(first->token.size(), 32u);
  EXPECT_EQ(first->registered_utc, "2023-11-14T22:13:20Z");

  // The address is matched after trimming and without regard to case. The caller gets the stored
  // worker with its original token, and no second entry appears.
  auto again = pool.register_worker("other-name", " " + upper(ring_address(1)) + " ", 9, clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->token, first->token);
  EXPECT_EQ(pool.workers.size(), 2u);

  auto refused = pool.register_worker("bad", "tvlr1qqqq", 1, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(pool.workers.size(), 2u);
}

TEST(PoolLedger, ValidationNamesTheFirstFault) {
  common::FakeClock clock;
  const Config valid = small_pool(clock, 2);
  ASSERT_TRUE(validate(valid));
  // Several cases plant a second, later fault, so they pin the order of the checks as well as the
  // messages: with an empty version and a bad mode, the version is reported. Worker numbers in the
  // messages count from 0. The duplicate address is quoted as stored, with its leading space,
  // hence two spaces after the colon.
  const struct {
    std::string_view name;
    std::function<void(Config&)> alter;
    std::string error;
  } cases[] = {
      {"version", [](Config& c) { c.version.clear(); c.accounting_mode = "x"; }, "pool version is empty"},
      {"mode", [](Config& c) { c.accounting_mode = "PPLNS"; c.workers.clear(); }, R"(unsupported accounting mode "PPLNS")"},
      {"no workers", [](Config& c) { c.workers.clear(); }, "pool has no payout participants"},
      {"id", [](Config& c) { c.workers[1].id = " "; c.workers[1].name = ""; }, "worker 1 has empty id"},
      {"name", [](Config& c) { c.workers[1].name = "\t"; c.workers[1].token = ""; }, "worker 1 has empty name"},
      {"address", [](Config& c) { c.workers[2].address = ""; c.workers[2].token = ""; },
       "worker 2 address invalid: address is empty"},
      {"token", [](Config& c) { c.workers[0].token = " "; c.workers[0].difficulty = 0; }, "worker 0 has empty token"},
      {"difficulty", [](Config& c) { c.workers[2].difficulty = 0; }, "worker 2 has zero difficulty"},
      {"duplicate id", [](Config& c) { c.workers[2].id = c.workers[1].id; }, "duplicate worker id: " + valid.workers[1].id},
      {"duplicate address", [](Config& c) { c.workers[2].address = " " + upper(c.workers[1].address); },
       "duplicate payout address:  " + upper(valid.workers[1].address)},
      {"two base recipients", [](Config& c) { c.workers[1].role = "base"; c.workers[0].role = "coinbase"; },
       "pool has more than one base payout recipient"},
  };
  for (const auto& c : cases) {
    // Each case alters its own copy, so faults do not add up from one case to the next.
    Config pool = valid;
    c.alter(pool);
    auto checked = validate(pool);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message(), c.error) << c.name;
  }
}

TEST(PoolLedger, NormalizeFillsWhatIsMissing) {
  common::FakeClock clock;
  // Starts from a bare Config instead of default_config, so whatever the checks below find was
  // filled in by normalize.
  Config pool;
  Worker worker;
  worker.name = " w ";
  worker.address = " " + ring_address(1) + " ";
  worker.role = " Worker ";
  worker.active = true;
  Worker base;
  base.name = "b";
  base.address = ring_address(2);
  base.role = "base";
  base.active = true;
  pool.workers = {worker, base};
  // normalize trims and lower-cases the mode, while validate refuses "PPLNS" in capitals; a ledger
  // edited by hand therefore has to be normalised before it is validated.
  pool.accounting_mode = " PROP ";
  pool.normalize(clock);
  EXPECT_EQ(pool.accounting_mode, "prop");
  EXPECT_EQ(pool.version, "TARVEL-MINING-POOL-PPLNS-V1");
  EXPECT_EQ(pool.warning, "");  // only a new ledger gets the warning
  EXPECT_EQ(pool.workers[0].name, "w");
  EXPECT_EQ(pool.workers[0].address, ring_address(1));
  EXPECT_EQ(pool.workers[0].role, "mining_worker");
  EXPECT_EQ(pool.workers[0].difficulty, 1u);
  // The id matches the cleaned role, name and address, not the raw strings set above.
  EXPECT_EQ(pool.workers[0].id, worker_id("mining_worker", "w", ring_address(1)));
  EXPECT_EQ(pool.workers[0].registered_utc, pool.created_utc);
  EXPECT_EQ(pool.workers[1].fixed_weight, 1u);
  EXPECT_NE(pool.workers[0].token, pool.workers[1].token);
  EXPECT_TRUE(validate(pool));
  // Participants: the base recipient sorts before the mining workers.
  ASSERT_EQ(pool.participants.size(), 2u);
  // The base recipient was second in workers, so this order comes from sorting the participants.
  EXPECT_EQ(pool.participants[0].name, "b");
}

// Accepted shares of `worker`, each of `work`, at `height`.
void add_shares(Config& pool, const Worker& worker, int count, std::uint64_t work, std::uint64_t height,
                bool accepted = true) {
  // Shares go straight into the list, past submit_share: no counter changes and no weight is
  // updated until the test calls recompute_weights. Numbering nonces by list size keeps them
  // distinct across calls.
  for (int i = 0; i < count; ++i) {
    pool.shares.push_back(ShareEvent{.id = "shr_x", .worker_id = worker.id, .nonce = "n" + std::to_string(pool.shares.size()),
                                     .difficulty = work, .work = work, .accepted = accepted, .time_unix = 0, .height = height});
  }
}

TEST(PoolWeights, PplnsCountsTheLastWindowOfAcceptedShares) {
  common::FakeClock clock;
  Config pool = small_pool(clock, 3);
  const Worker w1 = pool.workers[1], w2 = pool.workers[2];
  add_shares(pool, w1, 10, 5, 0);         // outside the window
  add_shares(pool, w2, 120, 1, 0);        // the window
  add_shares(pool, w1, 50, 1, 0, false);  // rejected shares never count
  pool.recompute_weights();
  EXPECT_EQ(pool.workers[1].current_weight, 1u);  // no counted share: its difficulty
  EXPECT_EQ(pool.workers[2].current_weight, 120u);
  EXPECT_EQ(pool.workers[3].current_weight, 1u);

  // The window now reaches ten accepted shares further back and takes in w1's 10 shares of work 5,
  // which make 50. The 50 newer rejected shares take up no room in it.
  pool.share_window = 130;
  pool.recompute_weights();
  EXPECT_EQ(pool.workers[1].current_weight, 50u);
  // A window of 0 is replaced by the default of 120, and the replacement is stored in the ledger.
  pool.share_window = 0;
  pool.recompute_weights();
  EXPECT_EQ(pool.share_window, 120u);
}

TEST(PoolWeights, PropCountsSharesSinceTheLastPayout) {
  common::FakeClock clock;
  Config pool = small_pool(clock, 1);
  pool.accounting_mode = "prop";
  const Worker w1 = pool.workers[1];
  add_shares(pool, w1, 3, 100, 49);
  add_shares(pool, w1, 2, 7, 50);
  // A decoy: the weight below is 3*100 + 2*7 = 314, summed from the shares, so this counter plays
  // no part in it.
  pool.workers[1].round_accepted_work = 9;
  pool.recompute_weights();
  EXPECT_EQ(pool.workers[1].current_weight, 314u);  // every share is at or above the last payout (0)
  // Shares at the payout height itself still count for the next round: the three at 49 drop out
  // and the two at 50 remain, giving 2*7 = 14.
  pool.mark_payout(50);
  EXPECT_EQ(pool.last_payout_height, 50u);
  EXPECT_EQ(pool.workers[1].round_accepted_work, 0u);
  EXPECT_EQ(pool.workers[1].current_weight, 14u);
}

TEST(PoolWeights, PpsWeighsUnpaidCreditAndInactiveWorkersDropOut) {
  common::FakeClock clock;
  Config pool = small_pool(clock, 2);
  pool.accounting_mode = "pps";
  // In pps mode the weight is the unpaid credit, so no shares are needed to reach 40.
  pool.workers[1].unpaid_pps_atoms = 40;
  pool.workers[2].active = false;
  pool.recompute_weights();
  EXPECT_EQ(pool.workers[1].current_weight, 40u);
  EXPECT_EQ(pool.workers[2].current_weight, 0u);
  ASSERT_EQ(pool.participants.size(), 2u);
  EXPECT_EQ(pool.participants[1].name, "w1");
  pool.mark_payout(7);
  EXPECT_EQ(pool.workers[1].unpaid_pps_atoms, 0u);
  // With the credit cleared, the weight falls back to 1 rather than 0.
  EXPECT_EQ(pool.workers[1].current_weight, 1u);
}

TEST(PoolWeights, ParticipantsSortStablyByRoleThenName) {
  common::FakeClock clock;
  Config pool = default_config(ring_address(0), clock);
  for (std::string_view name : {"zed", "Amy", "amy"}) {
    // The address seed is the current worker count, so it runs 1, 2, 3 and never meets the base
    // recipient's address 0.
    ASSERT_TRUE(pool.register_worker(name, ring_address(static_cast<std::uint8_t>(pool.workers.size())), 1, clock));
  }
  // The copy keeps the id and address of "zed", which validate would refuse as duplicates;
  // recompute_weights does not check for that, so the ordering can still be tested.
  pool.workers.push_back(pool.workers[1]);
  pool.workers.back().role = "custom";
  pool.workers.back().name = "aaa";
  pool.recompute_weights();
  std::vector<std::string> order;
  for (const auto& p : pool.participants) order.push_back(p.role + "/" + p.name);
  // Role decides first, which puts "custom" between the other two. Names compare by character
  // code, so "Amy" comes before "amy".
  EXPECT_EQ(order, (std::vector<std::string>{"base_payout_recipient/pool-coinbase", "custom/aaa", "mining_worker/Amy",
                                             "mining_worker/amy", "mining_worker/zed"}));
}

}  // namespace
}  // namespace tarvel::pool
