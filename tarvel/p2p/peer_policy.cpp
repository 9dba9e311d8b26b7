/*
 * Meters one peer with token buckets that are topped up lazily: no timer runs, and each metered
 * call first adds what the elapsed time has earned. A received frame goes through admit or allow
 * to allow_locked, which refills, tests the buckets, takes tokens and then applies the one-minute
 * counts; admit turns a refusal into ban points. Verification work is charged apart from this,
 * through consume, to two budgets with their own refill times. All of it shares one mutex, and the
 * helpers that touch the state expect their caller to hold it. The free functions derive the
 * budgets, pace outgoing pushes and price refusals.
 */
#include "tarvel/p2p/peer_policy.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "tarvel/p2p/frame.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::p2p {
namespace {

constexpr std::int64_t kBytesCapacity = 16'000'000;
constexpr std::int64_t kBytesPerSecond = 2'000'000;
constexpr std::int64_t kMessagesCapacity = 400;
constexpr std::int64_t kMessagesPerSecond = 200;
constexpr int kMaxRequestsPerWindow = 200;  // "inv" and "getdata", each
constexpr auto kRequestWindow = std::chrono::seconds(60);

// Capacity and refill per second of one command bucket. The transaction buckets take theirs from
// the parameters (capacity -1 and rate -1 stand for those).
//
// A paced bucket starts with one token and gains every whole token earned since it last gained,
// the fraction carried over, whatever else the peer sends; every other bucket starts full and
// gains what the time since the peer's previous message earned, the fraction dropped. The address
// buckets are paced: a node asks a peer for addresses about every 10 minutes, and its messages to
// that peer may never pause for a second (a long download, a busy relay), so a bucket that only
// gained from such pauses would refuse, and charge, every honest request, and the answer to it.
struct BucketRule {
  std::string_view command;
  std::int64_t capacity;
  std::int64_t per_second;
  bool paced;
};

constexpr std::int64_t kFromParams = -1;

// Rows must stand in the order of the Bucket enum: bucket_of returns a row's index, which also
// selects the token count and is compared with kInv and kGetData.
constexpr BucketRule kBucketRules[] = {
    {cmd::kInv, 200, 50, false},
    {cmd::kGetData, 120, 25, false},
    {cmd::kHeaders, 20, 5, false},
    {cmd::kGetHeaders, 40, 10, false},
    {cmd::kGetBlocks, 40, 10, false},
    {cmd::kGetAddr, 10, 1, true},
    {cmd::kAddr, 10, 1, true},
    {cmd::kTx, kFromParams, kFromParams, false},
    {cmd::kTxMurokNative, kFromParams, kFromParams, false},
    {cmd::kBlock, 8, 1, false},
    {cmd::kBlockMurokNative, 8, 1, false},
    {cmd::kGetTxProof, 60, 30, false},
    {cmd::kTxProof, 60, 30, false},
};

// Zero in the parameters selects the default. The value is read again at each refill, so a changed
// parameter applies from the next one, and a lowered burst also trims the tokens already held.
std::int64_t tx_burst(const params::ChainParams& params) {
  return params.peer_tx_rate_burst == 0 ? 200 : params.peer_tx_rate_burst;
}
std::int64_t tx_rate(const params::ChainParams& params) {
  return params.peer_tx_rate_limit_per_s == 0 ? 40 : params.peer_tx_rate_limit_per_s;
}

// `tokens` plus the whole tokens `per_second` earns in `seconds`, at most `capacity`.
std::int64_t refilled(std::int64_t tokens, std::int64_t per_second, double seconds, std::int64_t capacity) {
  // The cap is tested while the sum is still a double, so a very long pause cannot overflow the
  // integer conversion. At 50 per second, 10 s earn 500 and a capacity of 200 holds; at 1 per
  // second, 0.9 s earn nothing.
  const double total = double(tokens) + std::trunc(double(per_second) * seconds);
  return total >= double(capacity) ? capacity : std::int64_t(total);
}

std::uint64_t share(std::uint64_t amount, std::uint32_t percent) {
  // The 128-bit product keeps a large amount times the percentage from wrapping before the
  // division. The floor of 1 matters to ring_push_interval, which divides by the ring refill and
  // clamps to the ring capacity.
  const auto part = std::uint64_t((unsigned __int128)amount * percent / 100);
  return std::max<std::uint64_t>(part, 1);
}

}  // namespace

VerifyBudgets derive_verify_budgets(params::ChainParams& params) {
  VerifyBudgets budgets;
  // Without a positive maximum the defaults stand, and a refill given alone is ignored.
  if (params.verify_budget_max > 0) {
    budgets.verify_max = params.verify_budget_max;
    // For a maximum of 15,000, half is 7,500, so the refill becomes 10,000.
    budgets.verify_refill_per_s = params.verify_budget_refill_per_s > 0
                                      ? params.verify_budget_refill_per_s
                                      : std::max<std::uint64_t>(params.verify_budget_max / 2, 10'000);
    if (!params.verify_budget_refill_overridden && params.verify_budget_refill_per_s == 0) {
      params.verify_budget_refill_per_s = budgets.verify_refill_per_s;
    }
  }
  // A quota outside the range leaves the default of 20. This has to precede the two shares below,
  // which use the result.
  if (params.ring_quota_pct >= 1 && params.ring_quota_pct <= 100) budgets.ring_quota_pct = params.ring_quota_pct;
  budgets.ring_max = share(budgets.verify_max, budgets.ring_quota_pct);
  budgets.ring_refill_per_s = share(budgets.verify_refill_per_s, budgets.ring_quota_pct);
  return budgets;
}

PeerPolicy::PeerPolicy(const params::ChainParams& params, const VerifyBudgets& budgets, const common::Clock& clock)
    : params_(params), budgets_(budgets), clock_(clock) {
  static_assert(std::size(kBucketRules) == kBucketCount, "one rule per command bucket, in enum order");
  const auto now = clock_.steady_now();
  bytes_tokens_ = kBytesCapacity;
  msg_tokens_ = kMessagesCapacity;
  for (std::size_t i = 0; i < kBucketCount; ++i) {
    const BucketRule& rule = kBucketRules[i];
    cmd_tokens_[i] = rule.paced ? 1 : rule.capacity == kFromParams ? tx_burst(params_) : rule.capacity;
    gained_at_[i] = now;
  }
  last_refill_ = window_start_ = now;
  verify_ = {budgets_.verify_max, now};
  ring_ = {budgets_.ring_max, now};
}

// Returns kBucketCount for a command without a bucket; such a message is metered by bytes and
// message count alone.
std::size_t PeerPolicy::bucket_of(std::string_view command) {
  for (std::size_t i = 0; i < kBucketCount; ++i) {
    if (kBucketRules[i].command == command) return i;
  }
  return kBucketCount;
}

void PeerPolicy::refill_buckets(Clock::SteadyTime now) {
  const double seconds = std::chrono::duration<double>(now - last_refill_).count();
  bytes_tokens_ = refilled(bytes_tokens_, kBytesPerSecond, seconds, kBytesCapacity);
  msg_tokens_ = refilled(msg_tokens_, kMessagesPerSecond, seconds, kMessagesCapacity);
  const std::int64_t burst = tx_burst(params_), rate = tx_rate(params_);
  for (std::size_t i = 0; i < kBucketCount; ++i) {
    const BucketRule& rule = kBucketRules[i];
    const std::int64_t capacity = rule.capacity == kFromParams ? burst : rule.capacity;
    const std::int64_t per_second = rule.per_second == kFromParams ? rate : rule.per_second;
    if (!rule.paced) {
      cmd_tokens_[i] = refilled(cmd_tokens_[i], per_second, seconds, capacity);
      continue;
    }
    // Whole tokens since the bucket last gained; the time of a token not yet whole stays earned.
    const std::int64_t per_token_ns = std::chrono::nanoseconds(std::chrono::seconds(1)).count() / per_second;
    // After 1.2 s at one token per second this is 1, and the mark below moves on by exactly 1 s,
    // leaving 0.2 s towards the next token.
    const std::int64_t earned = std::chrono::nanoseconds(now - gained_at_[i]).count() / per_token_ns;
    if (earned <= 0) continue;
    // Capping `earned` first keeps the sum small after a long silence. The mark still advances by
    // everything earned, so time spent full is not saved up for later.
    cmd_tokens_[i] = std::min(capacity, cmd_tokens_[i] + std::min(earned, capacity));
    gained_at_[i] += std::chrono::nanoseconds(earned * per_token_ns);
  }
  last_refill_ = now;
}

bool PeerPolicy::allow(std::size_t payload_length, std::string_view command) {
  const auto now = clock_.steady_now();
  common::MutexLock lock(mu_);
  return allow_locked(now, payload_length, command);
}

PeerPolicy::Admission PeerPolicy::admit(std::size_t payload_length, std::string_view command,
                                        Solicitation solicitation) {
  if (solicitation == Solicitation::answer) return Admission::pass;
  // Read before the lock is taken, so another thread may already have refilled at a later time.
  // The `now > last_refill_` tests keep such a call from refilling over a negative span.
  const auto now = clock_.steady_now();
  common::MutexLock lock(mu_);
  if (solicitation == Solicitation::invited) {
    if (now > last_refill_) refill_buckets(now);
    // The cast is sound because bytes are taken only when enough are held, so the count never
    // drops below zero. A payload above 16,000,000 bytes is refused even by a full bucket.
    if (std::uint64_t(bytes_tokens_) < payload_length) return Admission::drop;
    bytes_tokens_ -= std::int64_t(payload_length);
    return Admission::pass;
  }
  if (allow_locked(now, payload_length, command)) return Admission::pass;
  if (command == cmd::kBlock) return Admission::drop;
  // The recorded trigger names last_cmd_, not `command`, so the caller has to set the last command
  // first. On a fresh score the fourth refusal brings 100 and the ban.
  return add_ban_locked(penalty::kRateLimited) ? Admission::ban : Admission::drop;
}

bool PeerPolicy::allow_locked(Clock::SteadyTime now, std::size_t payload_length, std::string_view command) {
  if (now > last_refill_) refill_buckets(now);

  if (std::uint64_t(bytes_tokens_) < payload_length || msg_tokens_ <= 0) return false;
  const std::size_t bucket = bucket_of(command);
  if (bucket < kBucketCount) {
    // Tested before any token is taken, so a refusal here leaves the byte and message buckets
    // untouched.
    if (cmd_tokens_[bucket] <= 0) return false;
    --cmd_tokens_[bucket];
  }
  bytes_tokens_ -= std::int64_t(payload_length);
  --msg_tokens_;

  // The window is fixed, not sliding: the first message to pass the buckets after 60 s opens a new
  // one and clears both counts.
  if (now - window_start_ >= kRequestWindow) {
    window_start_ = now;
    inv_count_ = getdata_count_ = 0;
  }
  // The count rises even for a refused message. After 200 at once, the bucket is full again 10 s
  // later, yet the 201st is refused until the window turns.
  if (bucket == kInv) return ++inv_count_ <= kMaxRequestsPerWindow;
  if (bucket == kGetData) return ++getdata_count_ <= kMaxRequestsPerWindow;
  return true;
}

// The caller holds mu_. The refill is kept even when the charge is refused, and the fraction of a
// token is dropped: at 100,000 per second, 10 ms earn 1,000. A cost above `max` fails however long
// the peer waits.
bool PeerPolicy::consume(Budget& budget, std::uint64_t max, std::uint64_t refill_per_s, std::uint32_t cost) {
  const auto now = clock_.steady_now();
  if (now > budget.last_refill) {
    const double earned = double(refill_per_s) * std::chrono::duration<double>(now - budget.last_refill).count();
    const double total = double(budget.tokens) + std::trunc(earned);
    budget.tokens = total >= double(max) ? max : std::uint64_t(total);
  }
  budget.last_refill = now;
  const std::uint64_t need = cost == 0 ? 1 : cost;
  if (budget.tokens < need) return false;
  budget.tokens -= need;
  return true;
}

bool PeerPolicy::consume_verify_budget(std::uint32_t cost) {
  common::MutexLock lock(mu_);
  return consume(verify_, budgets_.verify_max, budgets_.verify_refill_per_s, cost);
}

bool PeerPolicy::consume_ring_budget(std::uint32_t cost) {
  common::MutexLock lock(mu_);
  return consume(ring_, budgets_.ring_max, budgets_.ring_refill_per_s, cost);
}

bool PeerPolicy::add_ban(std::int64_t points) {
  common::MutexLock lock(mu_);
  return add_ban_locked(points);
}

bool PeerPolicy::add_ban_for(std::string_view command, std::int64_t points) {
  common::MutexLock lock(mu_);
  last_cmd_.assign(command);
  return add_ban_locked(points);
}

bool PeerPolicy::add_ban_locked(std::int64_t points) {
  ban_score_ += points;
  last_ban_trigger_ = fmt::format("cmd={} points={} score={}", last_cmd_, points, ban_score_);
  // Compared after the addition, and since scores are not lowered, each later charge answers true
  // as well.
  return ban_score_ >= penalty::kBanThreshold;
}

void PeerPolicy::set_last_cmd(std::string_view command) {
  common::MutexLock lock(mu_);
  last_cmd_.assign(command);
}

PeerPolicy::Snapshot PeerPolicy::snapshot() const {
  // One lock covers all the copies, so the score and the trigger text belong to the same charge.
  common::MutexLock lock(mu_);
  return {ban_score_, last_cmd_, last_ban_trigger_, verify_.tokens};
}

std::int64_t PeerPolicy::ban_score() const {
  common::MutexLock lock(mu_);
  return ban_score_;
}

common::Duration ring_push_interval(const params::ChainParams& params, const VerifyBudgets& budgets,
                                    std::size_t payload_length, std::uint64_t verify_cost) {
  // The seconds in which half of a refill of `per_second` makes up `amount`.
  const auto at_half_refill = [](double amount, double per_second) { return 2 * amount / per_second; };
  // What a budget of `capacity` is charged: the cost, at least 1 and at most the capacity.
  const auto charged = [&](std::uint64_t capacity) {
    return double(std::clamp<std::uint64_t>(verify_cost, 1, capacity));
  };
  // The slowest constraint decides. With 100,000 bytes, a cost of 1,000, 40 transactions per
  // second and refills of 100,000 (ring) and 500,000 (all work), the four give 0.1, 0.05, 0.02 and
  // 0.004 s, so the wait is 0.1 s.
  const double seconds = std::max({
      at_half_refill(double(payload_length), kBytesPerSecond),
      at_half_refill(1, double(std::min(kMessagesPerSecond, tx_rate(params)))),
      at_half_refill(charged(budgets.ring_max), double(budgets.ring_refill_per_s)),
      at_half_refill(charged(budgets.verify_max), double(budgets.verify_refill_per_s)),
  });
  return std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(seconds));
}

// At 60 points each, two rule-breaking blocks pass the threshold of 100.
std::int64_t block_refusal_points(chain::BlockOutcome outcome) {
  return outcome == chain::BlockOutcome::rule ? penalty::kInvalidBlock : 0;
}

// At 25 points each, it takes four rule-breaking transactions to reach the threshold.
std::int64_t tx_refusal_points(mempool::TxOutcome outcome) {
  return outcome == mempool::TxOutcome::rule ? penalty::kInvalidTx : 0;
}

}  // namespace tarvel::p2p
