#pragma once
// The mining-pool ledger: the books of a pool kept in one JSON file (ledger_file.h). Consensus mints
// one coinbase output per block, so the ledger does off-chain accounting only: the node's miner
// mines to primary_coinbase_address() and records a weighted payout plan after each block; the pool
// commands register workers, submit shares, plan and mark payouts and report the status.
//
// Who is in the books: mining workers (each with a payout address and a secret token for share
// submission) and at most one base payout recipient (the address that receives the block reward on
// chain, with a fixed weight). Each active worker has a weight, recomputed after every change by
// the accounting mode:
//   "pplns"  the work of the last `share_window` accepted shares;
//   "prop"   the work of the accepted shares at or above the last payout height;
//   "pps"    the unpaid pay-per-share credit;
// a mining worker without counted work weighs its difficulty, the base recipient its fixed weight.
//
// Threading: a Config is a plain value without a lock; one owner changes it at a time. Changes to
// one ledger file are serialised across processes by update() of ledger_file.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace common {
class JsonWriter;
}

namespace tarvel::pool {

inline constexpr std::string_view kDefaultVersion = "TARVEL-MINING-POOL-PPLNS-V1";
inline constexpr std::string_view kDefaultNetwork = "mainnet";
inline constexpr std::string_view kDefaultPoolName = "Tarvel Mainnet Pool";
inline constexpr std::string_view kDefaultPayoutMode = "single-ring-coinbase-pplns-weighted-accounting";
inline constexpr std::string_view kDefaultAccountingMode = "pplns";
inline constexpr std::string_view kDefaultWarning =
    "Tarvel consensus currently mints one Murok-native coinbase output per block. This file performs off-chain "
    "PPLNS share accounting and weighted payout planning; production payouts must use tvlr1 Murok-native addresses.";
inline constexpr std::string_view kStatusMarker = "TARVEL_POOL_PPLNS_WEIGHTED_ACCOUNTING_CR5T4=1";
inline constexpr std::string_view kBaseRecipientName = "pool-coinbase";

inline constexpr std::string_view kRoleMiningWorker = "mining_worker";
inline constexpr std::string_view kRoleBasePayoutRecipient = "base_payout_recipient";

inline constexpr std::uint64_t kDefaultShareWindow = 120;
// The ledger keeps the newest this many shares.
inline constexpr std::size_t kMaxShares = 4096;

// Times are RFC 3339 texts in UTC with whole seconds and a trailing Z ("UTC time").
struct Worker {
  std::string id;       // "wrk_" + 16 hex digits (worker_id)
  std::string name;     // trimmed
  std::string address;  // payout address, trimmed
  std::string role;     // kRoleMiningWorker or kRoleBasePayoutRecipient after normalisation
  std::string token;    // 32 hex digits; the secret a worker presents with each share
  std::uint64_t difficulty = 0;    // least share difficulty this worker may submit
  std::uint64_t fixed_weight = 0;  // weight of the base payout recipient
  bool active = false;             // inactive workers get no weight and no accepted shares
  std::string registered_utc;
  std::string last_share_utc;  // of the last accepted share
  std::uint64_t accepted_shares = 0;
  std::uint64_t rejected_shares = 0;
  std::uint64_t total_accepted_work = 0;  // saturating
  std::uint64_t round_accepted_work = 0;  // since the last payout; reset in prop mode
  std::uint64_t current_weight = 0;       // of the last recomputation; 0 when inactive
  std::uint64_t unpaid_pps_atoms = 0;     // pay-per-share credit; reset in pps mode
  std::string last_reject_reason;
};

struct ShareEvent {
  std::string id{};  // "shr_" + 16 hex digits (share_id)
  std::string worker_id{};
  std::string nonce{};
  std::uint64_t difficulty = 0;
  std::uint64_t work = 0;  // equal to the difficulty
  bool accepted = false;
  std::string reason{};  // why it was rejected
  std::int64_t time_unix = 0;
  std::uint64_t height = 0;  // the block height the submitter gave
};

// One line of the weight table.
struct Participant {
  std::string name;
  std::string address;
  std::string role;  // normalised
  std::uint64_t weight = 0;
};

// One line of a payout plan.
struct PayoutOutput {
  std::string name;
  std::string worker_id;
  std::string address;
  std::string role;
  std::uint64_t weight = 0;
  double payout_percent = 0;
  std::uint64_t amount_atomic = 0;  // base units
  std::string accounting_source;    // the accounting mode
};

struct WorkerStatus {
  std::string id, name, address, role;
  std::uint64_t difficulty = 0;
  bool active = false;
  bool online = false;  // a mining worker with an accepted share in the last 120 seconds
  std::uint64_t accepted_shares = 0, rejected_shares = 0, total_accepted_work = 0, round_accepted_work = 0;
  std::uint64_t current_weight = 0, unpaid_pps_atoms = 0;
  std::string last_share_utc, last_reject_reason;
  double shares_per_min_10m = 0;
};

// The report of the pool commands and the node dashboard.
struct Status {
  bool enabled = true;
  std::string version;
  std::string marker;
  std::string network, pool_name, payout_mode, accounting_mode;
  std::uint64_t participant_count = 0, worker_count = 0, mining_worker_count = 0, online_mining_workers = 0;
  std::uint64_t total_weight = 0, share_window = 0, min_difficulty = 0, last_payout_height = 0;
  std::string primary_coinbase;
  std::vector<Participant> participants;
  std::vector<WorkerStatus> workers;
  std::vector<ShareEvent> recent_shares;  // the newest 20 at most, newest first
  std::uint64_t accepted_shares_last_10m = 0, accepted_shares_last_1h = 0;
  std::string warning;
};

// The ledger record; the file is its JSON form (ledger_file.h). A value-initialised Config is
// empty; default_config() makes a new ledger.
struct Config {
  std::string version;
  std::string network;
  std::string pool_name;
  std::string payout_mode;
  std::string accounting_mode;  // "pplns", "prop" or "pps"
  std::uint64_t share_window = 0;    // accepted shares counted in pplns
  std::uint64_t min_difficulty = 0;
  std::uint64_t pps_rate_atoms = 0;  // base units credited per unit of work in pps
  std::string admin_token;
  std::uint64_t last_payout_height = 0;
  std::string created_utc;
  std::string updated_utc;
  std::string warning;
  std::vector<Worker> workers;
  std::vector<Participant> participants;  // rebuilt by recompute_weights
  std::vector<ShareEvent> shares;         // the newest kMaxShares, oldest first

  // Fills what is missing and repairs what can be: empty texts and zero settings take their
  // defaults (the accounting mode is then trimmed and lower-cased), a missing admin token, worker
  // token, id or time is created, names and addresses are trimmed and roles normalised; the update
  // time becomes now. Then recompute_weights().
  void normalize(const common::Clock& clock = common::real_clock());

  // Sets the one base payout recipient (name "pool-coinbase" when blank; a fixed weight of 0 counts
  // as 1) with a fresh id and token, replacing the first one there is, counters and token included.
  // A refused address (check_payout_address) changes nothing and is returned.
  common::Result<Worker> set_base_recipient(std::string_view name, std::string_view address,
                                            std::uint64_t fixed_weight,
                                            const common::Clock& clock = common::real_clock());

  // Adds an active mining worker with a fresh token and returns it (the caller shows the token
  // once). A worker with the same id, or with the same address in any letter case, is returned
  // instead, unchanged, and nothing is added. A blank name becomes "worker-<count + 1>"; the
  // difficulty is at least the pool's minimum. A refused address is returned.
  common::Result<Worker> register_worker(std::string_view name, std::string_view address, std::uint64_t difficulty,
                                         const common::Clock& clock = common::real_clock());

  // Sets every worker's current weight by the accounting mode and rebuilds the participants
  // (active workers only), sorted stably by role and then name (bytewise). A share window of 0
  // becomes the default.
  void recompute_weights();

  // Saturating sum of the participants' weights.
  std::uint64_t total_weight() const;

  // Records one share. The first matching reason rejects it: "base payout recipient cannot submit
  // shares", "bad worker token" (a blank token, or one not byte for byte the worker's, compared in
  // constant time), "duplicate share nonce" (among the kept shares of that worker), "worker
  // inactive", "share difficulty %d below worker/min difficulty"; otherwise it is accepted and its
  // work (the difficulty, 0 counting as 1) credited, every sum saturating. Either way the event is
  // appended (the oldest dropped beyond kMaxShares) and weights recomputed.
  // Errors, recording nothing: "share nonce is empty" (blank nonce), "unknown worker id %q".
  common::Result<ShareEvent> submit_share(std::string_view worker_id, std::string_view token, std::string_view nonce,
                                          std::uint64_t difficulty, std::uint64_t height,
                                          const common::Clock& clock = common::real_clock());

  // Closes a payout round at `height`: prop mode clears every round's work, pps mode every unpaid
  // credit; then recompute_weights().
  void mark_payout(std::uint64_t height);

  // The address of the first active base payout recipient, else of the first active mining worker,
  // else "".
  std::string primary_coinbase_address() const;

  // Splits `total` base units over the participants by their last computed weights: each gets
  // floor(total * weight / sum), the last participant of the list what remains, and a remainder
  // left when the list ends with weight-0 participants goes to the last output.
  // Errors: validate()'s, "pool total weight is zero", "pool split produced no outputs".
  common::Result<std::vector<PayoutOutput>> payout_plan(std::uint64_t total) const;

  // The report, from a recomputed copy.
  Status status(const common::Clock& clock = common::real_clock()) const;
};

// A new ledger: the defaults with a fresh admin token, created and updated now; with a non-blank
// base address, the base payout recipient "pool-coinbase" of weight 1 for it (an address it
// refuses leaves the ledger without one).
Config default_config(std::string_view base_address, const common::Clock& clock = common::real_clock());

// The checks, first failure wins: "pool version is empty", "unsupported accounting mode %q", "pool
// has no payout participants", then for each worker (positions from 0) "worker %d has empty id",
// "worker %d has empty name", "worker %d address invalid: %w", "worker %d has empty token", "worker %d
// has zero difficulty", "duplicate worker id: %s", "duplicate payout address: %s" (equal after
// trimming and lower-casing); finally "pool has more than one base payout recipient".
common::Status validate(const Config& config);

// Trimmed and lower-cased; "", "worker", "mining-worker" and "mining_worker" give kRoleMiningWorker,
// "base", "coinbase", "pool-coinbase" and "base_payout_recipient" give kRoleBasePayoutRecipient,
// any other text stays as it is.
std::string normalize_role(std::string_view role);

// "wrk_" + the first 16 hex digits of SHA-256(normalised role ‖ 0 ‖ trimmed name ‖ 0 ‖ trimmed,
// lower-cased address).
std::string worker_id(std::string_view role, std::string_view name, std::string_view address);

// "shr_" + the first 16 hex digits of SHA-256(worker id ‖ 0 ‖ nonce ‖ 0 ‖ decimal nanoseconds).
std::string share_id(std::string_view worker_id, std::string_view nonce, std::int64_t unix_nanoseconds);

// Accepts only an address that the address inspector finds ok, usable for mining payouts and of the
// ring address class; otherwise the inspector's error, or "address is not a usable Tarvel
// Murok-native mining payout address".
common::Status check_payout_address(std::string_view address);

// floor(a * b / c) computed exactly in 128 bits, saturating at 2^64-1; 0 when c is 0.
std::uint64_t mul_div_u64(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// JSON forms, keys in field order. Config is the file's layout; Status is the report.
void write_json(common::JsonWriter& writer, const Worker& worker);
void write_json(common::JsonWriter& writer, const ShareEvent& share);
void write_json(common::JsonWriter& writer, const Participant& participant);
void write_json(common::JsonWriter& writer, const PayoutOutput& output);
void write_json(common::JsonWriter& writer, const WorkerStatus& worker);
void write_json(common::JsonWriter& writer, const Status& status);
void write_json(common::JsonWriter& writer, const Config& config);

}  // namespace tarvel::pool
