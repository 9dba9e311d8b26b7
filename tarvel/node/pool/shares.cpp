// Shares, payouts and the status report of the ledger.

#include <algorithm>
#include <limits>
#include <map>

#include "common/bytes.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "primitives/constant_time.h"
#include "tarvel/node/pool/ledger.h"
#include "tarvel/node/pool/ledger_internal.h"

namespace tarvel::pool {
namespace {

using namespace std::chrono_literals;

// Upper limit on the shares listed in the status report; the ledger itself keeps up to kMaxShares.
constexpr std::size_t kRecentShares = 20;
constexpr common::Duration kOnlineWindow = 120s;

// Keeps a huge credit at the maximum instead of wrapping: work 2^63 at a rate of 2 would otherwise
// come out as 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// The reason a share is refused, or "" when it is accepted; the order of the checks is the rule.
std::string rejection(const Config& pool, const Worker& worker, std::string_view token, std::string_view nonce,
                      std::uint64_t difficulty) {
  if (normalize_role(worker.role) == kRoleBasePayoutRecipient) return "base payout recipient cannot submit shares";
  // Compared in constant time, so the answer's timing tells nothing about the stored token.
  if (common::trim_space(token).empty() ||
      !primitives::ct::equal(common::as_bytes(token), common::as_bytes(worker.token))) {
    return "bad worker token";
  }
  // Nonces are compared per worker, so two workers may use the same one.
  const bool duplicate = std::ranges::any_of(
      pool.shares, [&](const ShareEvent& share) { return share.worker_id == worker.id && share.nonce == nonce; });
  if (duplicate) return "duplicate share nonce";
  if (!worker.active) return "worker inactive";
  // Both limits apply: with a worker difficulty of 4 and a pool minimum of 2, a share of
  // difficulty 3 is refused.
  if (difficulty < worker.difficulty || difficulty < pool.min_difficulty) {
    return fmt::format("share difficulty {} below worker/min difficulty", difficulty);
  }
  return "";
}

}  // namespace

// Has two kinds of failure. A blank nonce or an unknown worker returns an error and records
// nothing. A share that breaks a rule is recorded and returned as a successful result with
// accepted false and a reason, so callers must look at event.accepted too.
common::Result<ShareEvent> Config::submit_share(std::string_view worker_id, std::string_view token,
                                                std::string_view nonce, std::uint64_t difficulty,
                                                std::uint64_t height, const common::Clock& clock) {
  const std::string_view id = common::trim_space(worker_id);
  const std::string_view trimmed_nonce = common::trim_space(nonce);
  if (trimmed_nonce.empty()) return common::fail("share nonce is empty");
  // Difficulty 0 counts as 1 before the limits are checked, so a recorded share has work of at
  // least 1.
  if (difficulty == 0) difficulty = 1;
  const auto worker = std::ranges::find_if(workers, [id](const Worker& w) { return w.id == id; });
  if (worker == workers.end()) return common::fail("unknown worker id {}", common::quote(id));

  // One clock reading serves the share id, the share's time, the worker's last share and
  // updated_utc, so they agree with each other.
  const common::Time now = clock.now();
  ShareEvent event;
  event.id = share_id(id, trimmed_nonce, now.unix_nanoseconds());
  event.worker_id = id;
  event.nonce = trimmed_nonce;
  event.difficulty = event.work = difficulty;
  event.time_unix = now.unix_seconds();
  event.height = height;

  // Must run before the share is appended below, or the share would find itself and be refused as
  // a duplicate.
  event.reason = rejection(*this, *worker, token, trimmed_nonce, difficulty);
  event.accepted = event.reason.empty();
  if (event.accepted) {
    worker->accepted_shares = saturating_add(worker->accepted_shares, 1);
    worker->total_accepted_work = saturating_add(worker->total_accepted_work, event.work);
    worker->round_accepted_work = saturating_add(worker->round_accepted_work, event.work);
    // Credit builds up in every accounting mode, not only in pps: work 5 at a rate of 2 adds 10
    // atoms.
    worker->unpaid_pps_atoms = saturating_add(worker->unpaid_pps_atoms, saturating_mul(event.work, pps_rate_atoms));
    worker->last_share_utc = common::format_rfc3339(now.utc());
    worker->last_reject_reason.clear();
  } else {
    // last_share_utc stays as it was, so refused shares do not make a worker count as online.
    worker->rejected_shares = saturating_add(worker->rejected_shares, 1);
    worker->last_reject_reason = event.reason;
  }

  shares.push_back(event);
  // Drops the oldest shares from the front, usually one per call, but as many as needed if the
  // list was already longer than the limit.
  if (shares.size() > kMaxShares) shares.erase(shares.begin(), shares.end() - kMaxShares);
  updated_utc = common::format_rfc3339(now.utc());
  // Comes last because the weights depend on the share list and the counters changed above.
  recompute_weights();
  return event;
}

// Closes a round at the given height. Only the counter that belongs to the current mode is
// cleared; in pplns mode just the height changes. The height has to be set before the weights are
// recomputed, because prop mode counts shares from it.
void Config::mark_payout(std::uint64_t height) {
  last_payout_height = height;
  for (Worker& worker : workers) {
    if (accounting_mode == "prop") worker.round_accepted_work = 0;
    if (accounting_mode == "pps") worker.unpaid_pps_atoms = 0;
  }
  recompute_weights();
}

std::string Config::primary_coinbase_address() const {
  // Roles form the outer loop, so an active base recipient wins over a mining worker listed before
  // it. Within a role the first active worker is taken; workers of other roles are never chosen,
  // and the result is empty if nobody fits.
  for (std::string_view role : {kRoleBasePayoutRecipient, kRoleMiningWorker}) {
    for (const Worker& worker : workers) {
      if (worker.active && normalize_role(worker.role) == role) return worker.address;
    }
  }
  return "";
}

common::Result<std::vector<PayoutOutput>> Config::payout_plan(std::uint64_t total) const {
  // Refuses to split a payout over a ledger that breaks the rules, and passes on the first fault
  // found.
  if (auto valid = validate(*this); !valid) return std::unexpected(valid.error());
  const std::uint64_t sum = total_weight();
  if (sum == 0) return common::fail("pool total weight is zero");

  std::vector<PayoutOutput> outputs;
  std::uint64_t remaining = total;
  for (std::size_t i = 0; i < participants.size(); ++i) {
    const Participant& participant = participants[i];
    if (participant.weight == 0) continue;
    const bool last = i + 1 == participants.size();
    // Each share is rounded down and the last participant takes what is left: 100 over weights 1,
    // 1, 1 gives 33, 33 and 34.
    const std::uint64_t share = last ? remaining : mul_div_u64(total, participant.weight, sum);
    const std::uint64_t amount = std::min(share, remaining);
    remaining -= amount;
    // A small total can round to nothing for some: 1 over weights 1, 1, 1 yields a single output,
    // for the third participant.
    if (amount == 0) continue;
    outputs.push_back(PayoutOutput{
        .name = participant.name,
        .worker_id = worker_id(participant.role, participant.name, participant.address),
        .address = participant.address,
        .role = participant.role,
        .weight = participant.weight,
        .payout_percent = static_cast<double>(participant.weight) * 100 / static_cast<double>(sum),
        .amount_atomic = amount,
        .accounting_source = accounting_mode,
    });
  }
  // A total of 0 ends here, since no participant gets an amount.
  if (outputs.empty()) return common::fail("pool split produced no outputs");
  // Weight-0 participants at the end of the list leave a remainder behind; the last output takes it.
  outputs.back().amount_atomic = saturating_add(outputs.back().amount_atomic, remaining);
  return outputs;
}

Status Config::status(const common::Clock& clock) const {
  // Weights are refreshed on a copy, so asking for the status does not change the ledger.
  Config pool = *this;
  pool.recompute_weights();

  const common::Time now = clock.now();
  // Both limits are inclusive: a share exactly 600 seconds old still counts in the ten-minute
  // figures.
  const std::int64_t ten_minutes_ago = now.unix_seconds() - 600;
  const std::int64_t an_hour_ago = now.unix_seconds() - 3600;

  Status status;
  std::map<std::string, std::uint64_t, std::less<>> last_10m;  // worker id -> accepted shares
  for (const ShareEvent& share : pool.shares) {
    if (!share.accepted) continue;
    if (share.time_unix >= ten_minutes_ago) {
      ++last_10m[share.worker_id];
      ++status.accepted_shares_last_10m;
    }
    if (share.time_unix >= an_hour_ago) ++status.accepted_shares_last_1h;
  }

  for (const Worker& worker : pool.workers) {
    WorkerStatus line{
        .id = worker.id,
        .name = worker.name,
        .address = worker.address,
        .role = normalize_role(worker.role),
        .difficulty = worker.difficulty,
        .active = worker.active,
        .online = false,
        .accepted_shares = worker.accepted_shares,
        .rejected_shares = worker.rejected_shares,
        .total_accepted_work = worker.total_accepted_work,
        .round_accepted_work = worker.round_accepted_work,
        .current_weight = worker.current_weight,
        .unpaid_pps_atoms = worker.unpaid_pps_atoms,
        .last_share_utc = worker.last_share_utc,
        .last_reject_reason = worker.last_reject_reason,
        .shares_per_min_10m = 0,
    };
    const auto counted = last_10m.find(worker.id);
    // Accepted shares of the last ten minutes divided by ten: 25 shares give 2.5 per minute.
    if (counted != last_10m.end()) line.shares_per_min_10m = static_cast<double>(counted->second) / 10;
    if (line.role == kRoleMiningWorker) {
      ++status.mining_worker_count;
      // A last share in the future counts as online too.
      const auto last_share = common::parse_rfc3339(worker.last_share_utc);
      // An empty or unreadable time means offline. A last share 120 seconds ago still counts as
      // online. Workers of other roles keep online false whatever their times.
      line.online = last_share && now - *last_share <= kOnlineWindow;
      if (line.online) ++status.online_mining_workers;
    }
    status.workers.push_back(std::move(line));
  }

  // Taken from the end of the list, newest first, and capped at the list's length so the iterator
  // stays within a short list.
  const std::size_t recent = std::min(kRecentShares, pool.shares.size());
  status.recent_shares.assign(pool.shares.rbegin(), pool.shares.rbegin() + static_cast<std::ptrdiff_t>(recent));

  status.version = pool.version;
  status.marker = kStatusMarker;
  status.network = pool.network;
  status.pool_name = pool.pool_name;
  status.payout_mode = pool.payout_mode;
  status.accounting_mode = pool.accounting_mode;
  status.participant_count = pool.participants.size();
  status.worker_count = pool.workers.size();
  // Read from the refreshed copy, so the total matches the workers and participants reported
  // beside it.
  status.total_weight = pool.total_weight();
  status.share_window = pool.share_window;
  status.min_difficulty = pool.min_difficulty;
  status.last_payout_height = pool.last_payout_height;
  status.primary_coinbase = pool.primary_coinbase_address();
  status.participants = pool.participants;
  status.warning = pool.warning;
  return status;
}

}  // namespace tarvel::pool
