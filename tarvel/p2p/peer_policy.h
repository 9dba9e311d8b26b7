#pragma once
// PeerPolicy: what one connected peer may send and how badly it has behaved. It meters received
// messages with token buckets (bytes, messages and one bucket per expensive command, plus a
// one-minute count of "inv" and "getdata"), charges signature and proof verification to two
// refilling budgets (all work, and ring verification), and accumulates ban points; a score of 100
// ends the connection. The policy itself closes nothing: false answers tell the command loop.
//
// Threading: every method may be called from any thread; each takes the record's own lock for its
// whole (short) run and nothing else, so it is never held across a frame write.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "tarvel/state/chain/block_outcome.h"
#include "tarvel/state/mempool/tx_outcome.h"

namespace tarvel::params {
struct ChainParams;
}

namespace tarvel::p2p {

// The verification budgets every peer starts with and refills at. The defaults hold when the
// parameters give no budget.
struct VerifyBudgets {
  std::uint64_t verify_max = 400'000;
  std::uint64_t verify_refill_per_s = 200'000;
  std::uint32_t ring_quota_pct = 20;  // ring share of the budget, 1..100
  std::uint64_t ring_max = 80'000;
  std::uint64_t ring_refill_per_s = 40'000;

  bool operator==(const VerifyBudgets&) const = default;
};

// The budgets the parameters give: VerifyBudgetMax when positive, with VerifyBudgetRefillPerS when
// positive or else the larger of half the maximum and 10,000; RingQuotaPct when within 1..100; the
// ring budget and refill are the quota's share (at least 1 each). When the parameters give a
// maximum but no refill, and the refill was not set by an operator override, the derived refill is
// written back into `params` (others read it there).
VerifyBudgets derive_verify_budgets(params::ChainParams& params);

class PeerPolicy {
 public:
  // Buckets full but the "getaddr" and "addr" buckets, which hold one token; budgets full, score 0.
  // REQUIRES: `params` and `clock` outlive the policy.
  PeerPolicy(const params::ChainParams& params, const VerifyBudgets& budgets, const common::Clock& clock);
  PeerPolicy(const PeerPolicy&) = delete;
  PeerPolicy& operator=(const PeerPolicy&) = delete;

  // Meters one received message; false refuses it. Refills every bucket by the whole tokens earned
  // since the last refill (no fraction carries over), but the "getaddr" and "addr" buckets by the
  // whole seconds since each last gained (the fraction carries over, so the peer's other messages
  // never hold them back), then refuses without taking anything when the byte bucket is short of
  // `payload_length`, the message bucket or the command's bucket is empty; otherwise takes the
  // tokens, and refuses an "inv" or "getdata" beyond the 200th of its 60-second window (the tokens
  // stay taken). Does not allocate.
  bool allow(std::size_t payload_length, std::string_view command);

  // Where a received frame stands with this node, and so what meters it (admit).
  enum class Solicitation {
    none,     // the peer's own: every bucket and window meters it (allow), a refusal costs points
    invited,  // a request for blocks this node offered the peer: the byte bucket alone, a refusal free
    answer,   // answers this node's own request: no bucket, nothing taken, never refused
  };
  enum class Admission { pass, drop, ban };
  // Meters one received frame by its solicitation. A refused frame of the peer's own costs
  // kRateLimited points, except a "block", which is dropped free; `ban` once the score has
  // reached 100. An invited request the byte bucket refuses is dropped
  // free, and an answer always passes: what this node asked for, bounded by what it keeps asked, is
  // no flood, and an honest peer serving a download answers faster than any bucket refills.
  Admission admit(std::size_t payload_length, std::string_view command, Solicitation solicitation);

  // Takes max(cost, 1) from the verification (or ring) budget after refilling it; false, with the
  // budget unchanged, when not that much is left.
  bool consume_verify_budget(std::uint32_t cost);
  bool consume_ring_budget(std::uint32_t cost);

  // Adds ban points and records "cmd=<last command> points=<points> score=<new score>" as the last
  // trigger; true once the score has reached 100. Scores only grow.
  bool add_ban(std::int64_t points);

  void set_last_cmd(std::string_view command);
  // set_last_cmd and add_ban as one step: a charge made outside the peer's own task names its
  // cause even while the peer's messages move the last command on.
  bool add_ban_for(std::string_view command, std::int64_t points);

  struct Snapshot {
    std::int64_t ban_score = 0;
    std::string last_cmd;
    std::string last_ban_trigger;
    std::uint64_t verify_tokens = 0;  // as stored, no refill applied
  };
  Snapshot snapshot() const;
  std::int64_t ban_score() const;

 private:
  using Clock = common::Clock;
  enum Bucket : std::size_t {
    kInv, kGetData, kHeaders, kGetHeaders, kGetBlocks, kGetAddr, kAddr, kTx, kTxMurokNative, kBlock,
    kBlockMurokNative, kGetTxProof, kTxProof, kBucketCount
  };
  struct Budget {
    std::uint64_t tokens;
    Clock::SteadyTime last_refill;
  };

  static std::size_t bucket_of(std::string_view command);
  void refill_buckets(Clock::SteadyTime now) REQUIRES(mu_);
  bool consume(Budget& budget, std::uint64_t max, std::uint64_t refill_per_s, std::uint32_t cost);
  bool add_ban_locked(std::int64_t points) REQUIRES(mu_);
  bool allow_locked(Clock::SteadyTime now, std::size_t payload_length, std::string_view command) REQUIRES(mu_);

  const params::ChainParams& params_;
  const VerifyBudgets budgets_;
  const Clock& clock_;

  mutable common::Mutex mu_;
  std::int64_t ban_score_ GUARDED_BY(mu_) = 0;
  std::string last_cmd_ GUARDED_BY(mu_);
  std::string last_ban_trigger_ GUARDED_BY(mu_);
  std::int64_t bytes_tokens_ GUARDED_BY(mu_);
  std::int64_t msg_tokens_ GUARDED_BY(mu_);
  std::int64_t cmd_tokens_[kBucketCount] GUARDED_BY(mu_);
  Clock::SteadyTime gained_at_[kBucketCount] GUARDED_BY(mu_);  // paced buckets: when they last gained
  Clock::SteadyTime last_refill_ GUARDED_BY(mu_);
  int inv_count_ GUARDED_BY(mu_) = 0;
  int getdata_count_ GUARDED_BY(mu_) = 0;
  Clock::SteadyTime window_start_ GUARDED_BY(mu_);
  Budget verify_ GUARDED_BY(mu_);
  Budget ring_ GUARDED_BY(mu_);
};

// Ban points, one reason each. A score of kBanThreshold ends the connection and hard-bans the peer.
namespace penalty {
inline constexpr std::int64_t kBanThreshold = 100;
inline constexpr std::int64_t kForeignMagic = 100;     // a frame of another network
inline constexpr std::int64_t kRateLimited = 25;       // a message beyond its command's rate limit
inline constexpr std::int64_t kBadVersion = 50;        // a version message that does not read
inline constexpr std::int64_t kUnparsableBlock = 25;   // a "block" message whose block does not parse
inline constexpr std::int64_t kUnparsableAssembled = 10;  // a compact block taken as complete that cannot be assembled
inline constexpr std::int64_t kInvalidBlock = 60;      // a block that breaks a consensus rule
inline constexpr std::int64_t kUndecodable = 10;       // a compact block, its transactions, a request for them or a
                                                       // ring payload that does not decode
inline constexpr std::int64_t kImpossibleCompact = 10;  // a compact block no block could match (too many ids, or a
                                                        // header short of its own proof of work)
inline constexpr std::int64_t kUnparsableTx = 25;      // a transaction that does not parse or decode
inline constexpr std::int64_t kInactiveWitness = 25;   // witness records that do not scan, or not active at the tip
inline constexpr std::int64_t kOverBudget = 20;        // verification work beyond the peer's budgets
inline constexpr std::int64_t kInvalidTx = 25;         // a transaction that breaks a consensus rule
inline constexpr std::int64_t kSlowBlock = 2;          // a requested block left undelivered past the timeout
}  // namespace penalty

// How long to wait after pushing a peer one ring transaction it did not ask for (a "txmuroknativ"
// of `payload_length` bytes whose verification costs `verify_cost`, charged to the peer's ring and
// verification budgets as its command loop charges it: each budget at most its capacity) before
// pushing the next. At that pace a run of pushes takes at most half of each refill the peer meters
// them by (its byte bucket, its message and "txmuroknativ" buckets, its two budgets) and never draws
// on what the buckets and budgets hold: the rest is left to the connection's other traffic.
common::Duration ring_push_interval(const params::ChainParams& params, const VerifyBudgets& budgets,
                                    std::size_t payload_length, std::uint64_t verify_cost);

// What a block the chain refused, or a transaction a pool refused, costs its sender: the penalty
// of a broken rule, nothing for any other outcome (an unknown parent, a stale branch, a pool's
// policy, a known transaction, this node's own failure).
std::int64_t block_refusal_points(chain::BlockOutcome outcome);
std::int64_t tx_refusal_points(mempool::TxOutcome outcome);

}  // namespace tarvel::p2p
