#pragma once
// MempoolV21: the Murok-native transactions waiting for a block. A transaction is admitted only
// after a fixed sequence of named stages, in this order:
//   "dup_mempool", "privacy_migration", "murok_precheck" (or "precheck" for other versions),
//   "weight", "key_image_mempool_conflict", "key_image_chain_lookup", "key_image_chain_conflict",
//   "cost", "policy_cost", "vweight", "policy_vweight", "policy_feerate",
//   "verify_murok_ring_members", "verify_murok_artifact".
// A refusal at a stage is recorded by txid ("<stage>: <cause>", also the returned error's text) and
// logged; after every admission the cheapest transactions by fee rate are evicted while the pool is
// past its count cap, its byte cap, or holds more than 16 large transactions.
//
// Threading and lock order: one reader/writer lock guards the pool's state. add_tx never holds it
// while verifying: the slow ring-member and artifact checks run unlocked, and the duplicate and
// key-image conflict tests are repeated under the exclusive lock right before admission, so two
// racing transactions that spend one key image are never both pooled. add_tx reads the chain's
// key-image and output sets, so callers that serialise block connection take that serialisation
// first and call add_tx under it (never the reverse). Readers take the lock shared.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/state/chainstate/murok_native_chain_state.h"
#include "tarvel/state/mempool/reject_records.h"
#include "tarvel/state/mempool/tx_cost.h"
#include "tarvel/state/mempool/tx_outcome.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/state/murokconsensus/tx_checks.h"

namespace tarvel::mempool {

using muroknative::Hash32;
using muroknative::MurokNativeTxV1;

inline constexpr std::uint64_t kDefaultMaxMempoolBytes = 67'108'864;
inline constexpr std::uint64_t kLargeTxBytes = 1'000'000;
inline constexpr std::size_t kMaxLargeTxs = 16;
inline constexpr std::uint32_t kMinV3WeightCap = 4'000'000;
inline constexpr std::size_t kDefaultMaxRejectRecords = 100'000;
inline constexpr const char* kEvictedRecord = "evicted-low-feerate-or-capacity-cr5t";
inline constexpr const char* kDiagnosticsMarker = "TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1";
// The refusal of every transaction while the chain's native state waits for a block's ring payload
// (chainstate::NativeProgress::catching_up): checked against a state with a hole, a transaction
// could be judged against outputs and key images that are not yet those of the chain. Nothing is
// known against the transaction (outcome policy); offered again once the state is whole, it is
// judged then.
inline constexpr common::Sentinel kNativeCatchingUpError{"native state catching up"};
// The stages whose refusal a later block, reorganisation or restart cannot change: the
// transaction's own checks against the parameters, and a key image the canonical chain already
// spent. Every other refusal passes (a pool conflict, already pooled, an eviction, a ring member
// or the artifact, the migration policy), and so does a refusal of a node that cannot judge now
// (its native state catching up, a failed key-image read). A refusal at one of these stages is
// marked kFinalRefusal here; a client of the node, which sees only the text "<stage>: <cause>",
// reads the same list (rpcclient::refusal_standing).
inline constexpr std::string_view kFinalStages[] = {"murok_precheck", "precheck",       "weight",
                                                    "cost",           "policy_cost",    "vweight",
                                                    "policy_vweight", "policy_feerate", "key_image_chain_conflict"};
bool is_final_stage(std::string_view stage);
// The stage at which admission refuses a transaction for what `check` of a block refused it for: a
// migration, a precheck, a ring member, an artifact, or a key image the chain holds ("privacy_migration",
// "murok_precheck" (a mint too: a pool takes no transaction without inputs), "precheck" for another
// version, "verify_murok_ring_members", "verify_murok_artifact", "key_image_chain_conflict").
std::string_view admission_stage(chainstate::BlockTxCheck check);
// Marks a refusal of add_tx at one of kFinalStages. Test with is().
inline constexpr common::Sentinel kFinalRefusal{"final refusal"};

struct PolicyV21 {
  std::uint32_t cost_to_weight = kDefaultCostToWeight;
  std::uint64_t max_tx_cost = 5'000'000;
  std::uint64_t max_tx_vweight = 25'000'000;
};

struct EntryV21 {
  MurokNativeTxV1 tx;
  Hash32 txid{};
  Hash32 wtxid{};
  std::uint64_t fee = 0;
  std::uint32_t weight = 0;  // full serialization length, capped at 2^32 - 1
  TxCost cost;
  std::uint64_t vweight = 0;  // cost.total x CostToWeight + weight
  std::uint64_t raw_bytes = 0;  // full serialization length, uncapped
  // The commitment hashes of every ring's members, as admission looked them up in the output set.
  std::vector<std::vector<Hash32>> rings;
};

// The pool's summary; its JSON keeps this field order and carries the constant markers.
struct InfoV21 {
  std::uint64_t txs = 0;
  std::uint64_t bytes = 0;
  std::uint64_t weight = 0;
  std::uint64_t vweight = 0;
  std::uint64_t evicted_total = 0;
  std::uint64_t rejected_total = 0;
  std::uint64_t large_murok_txs = 0;
};
void write_json(common::JsonWriter& w, const InfoV21& info);

// One pooled transaction as the RPC server shows it (location "mempool_v21"); JSON keys sorted.
struct EntryView {
  Hash32 txid{};
  std::uint64_t fee = 0;
  std::uint32_t weight = 0;
  std::uint64_t vweight = 0;
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;
  std::uint64_t raw_tx_bytes = 0;
};
void write_json(common::JsonWriter& w, const EntryView& entry);

// The version-3 checks that need the proof library. The pool takes them as an interface so that its
// own mechanics can be driven with cheap transactions; consensus_v3_checks() is the real one.
// Implementations are re-entrant: the pool calls them without holding its lock.
class V3Checks {
 public:
  virtual ~V3Checks() = default;
  // murokconsensus::precheck_tx_v3.
  virtual common::Result<muroknative::MurokArtifactSummary> precheck(murokconsensus::ConsensusLimits limits,
                                                                     const MurokNativeTxV1& tx) const = 0;
  // murokconsensus::cost.
  virtual std::uint64_t cost(const MurokNativeTxV1& tx) const = 0;
  // murokconsensus::verify_artifact.
  [[nodiscard]] virtual common::Status verify_artifact(common::ByteSpan artifact,
                                                       const muroknative::MurokArtifactSummary& summary) const = 0;
};
const V3Checks& consensus_v3_checks();

struct MempoolV21Config {
  const params::ChainParams* params = nullptr;  // null: no activation rules, default caps
  chainstate::MurokNativeChainState* chain_state = nullptr;
  const murokconsensus::Backend* backend = nullptr;  // prices and prechecks other versions
  murokconsensus::ConsensusLimits consensus = murokconsensus::kDefaultConsensusLimits;
  PolicyV21 policy{};
  const V3Checks* checks = &consensus_v3_checks();
  std::size_t max_reject_records = kDefaultMaxRejectRecords;
  common::Logger* log = nullptr;  // refusal lines; null: the standard log
};

class MempoolV21 {
 public:
  // Everything `config` points to must outlive the pool. REQUIRES: checks != null,
  // max_reject_records > 0.
  explicit MempoolV21(MempoolV21Config config);

  // Admits `tx` through the named stages; `height` is the caller's tip height, for activation.
  // Errors without a record: "nil muroknative chainstate", "murok v3 not active", "muroknative not
  // active", kNativeCatchingUpError (after the duplicate test and the clearing of the txid's older
  // record, so that no stale refusal is answered for it meanwhile), "murok-native legacy verifier
  // interface is disabled".
  // Refusals: "<stage>: <cause>".
  // Admitted and then evicted by the caps at once: "mempool full: evicted" (its record stays the
  // eviction record). tx_outcome() tells what an error says about the transaction: "dup_mempool"
  // and "key_image_chain_conflict" known; the "policy_" stages, "key_image_mempool_conflict" and
  // an eviction policy; a missing ring member missing inputs; "vweight", a failed key-image read
  // and the configuration errors this node's own; the rest rules.
  [[nodiscard]] common::Status add_tx(std::int64_t height, const MurokNativeTxV1& tx);

  // Removes the transaction if pooled; always clears its refusal record.
  void remove_tx(const Hash32& txid);
  // After blocks were applied: every pooled transaction that spends a key image the chain's set now
  // holds (a block spent it with another transaction) leaves the pool as an eviction takes one,
  // removed and then recorded, with the record and log line of a refusal at
  // "key_image_chain_conflict", which a fresh offer of it would meet. A key image whose look-up
  // fails keeps its transaction: this node cannot judge it now. The caller holds the serialisation
  // admissions take, so that no transaction judged against the key images before the blocks is
  // admitted after this sweep.
  void remove_chain_conflicts();
  // After blocks left the chain: every pooled transaction with a ring member the chain's output set
  // does not hold now (an output of a block that left, or of a transaction not mined again yet)
  // leaves the pool as remove_chain_conflicts takes one, with the record and log line of a refusal at
  // "verify_murok_ring_members", which a fresh offer of it would meet; it can still be mined once
  // the chain holds its ring again. A member whose look-up fails keeps its transaction. False when
  // any look-up failed: the pool has not been judged whole, and the caller owes it another sweep.
  // The caller holds the serialisation admissions take, and a native state that is whole (not
  // catching up).
  [[nodiscard]] bool remove_missing_ring_members();
  // A transaction the chain refused in a block this node made leaves the pool with the record and
  // log line of admission's refusal for the chain's cause ("<admission_stage>: <cause>"), removed
  // and recorded in one hold of the lock, so that no reader finds it neither pooled nor refused.
  // False, and nothing recorded, when it is not pooled.
  bool remove_refused_by_chain(const Hash32& txid, const chainstate::RefusedBlockTx& refusal);

  const PolicyV21& policy() const { return config_.policy; }

  bool has_tx(const Hash32& txid) const;
  std::optional<MurokNativeTxV1> get_tx(const Hash32& txid) const;
  // Calls `read` with the pooled transaction `txid` in place, under the pool's shared lock, so that
  // a reader that needs only its bytes copies none of it twice; false, without a call, when it is
  // not pooled. REQUIRES: `read` does not call the pool.
  bool read_tx(const Hash32& txid, const std::function<void(const MurokNativeTxV1&)>& read) const;
  std::optional<EntryView> entry(const Hash32& txid) const;
  // The verification cost total recorded when the transaction was admitted, if pooled.
  std::optional<std::uint64_t> cost_total(const Hash32& txid) const;
  InfoV21 info() const;
  // How many transactions were admitted and stayed after the caps' evictions, since the pool was
  // made; it only grows, so a reader that saw it change knows the pool gained a transaction.
  std::uint64_t admitted_total() const;
  std::vector<std::string> tx_ids() const;  // hex, ascending
  std::vector<Hash32> tx_id_bytes() const;  // ascending bytewise, the same order
  // The last refusal or eviction reason of `txid`, if still recorded.
  std::optional<std::string> reject_reason(const Hash32& txid);

  // Whether the pool holds more than one block could take: the weights or the costs of its
  // transactions sum beyond `max_weight` or `max_cost`.
  bool exceeds_block(std::uint64_t max_weight, std::uint64_t max_cost) const;

  // Best fee rate first (equal rates: higher fee first), taking each transaction whose weight and
  // cost still fit the running sums and skipping those that do not, and those `leave_out` (when
  // given) names, which take no room. The pool is not changed; `leave_out` runs under its shared
  // lock and must not call the pool.
  std::vector<MurokNativeTxV1> select_for_block_v21(
      std::uint32_t max_weight, std::uint64_t max_cost,
      const std::function<bool(const MurokNativeTxV1&)>& leave_out = {}) const;

 private:
  struct Assessed;  // what the unlocked stages learned about a transaction
  // What a sweep judges a pooled transaction by, copied out of the pool.
  struct Held {
    Hash32 txid{};
    std::vector<Hash32> key_images;
    std::vector<std::vector<Hash32>> rings;
  };
  // The refusal at `stage` a sweep finds for a held transaction; nullopt keeps it.
  using SweepJudge = std::function<std::optional<common::Error>(const Held&)>;
  // Every pooled transaction that `judge` refuses leaves the pool, removed and then recorded at
  // `stage` (the record of a fresh offer). The pool is snapshot under the lock, judged without it
  // (the judge reads the store) and changed under it again, leaving alone what left meanwhile.
  void sweep(std::string_view stage, TxOutcome outcome, const SweepJudge& judge);
  common::Result<Assessed> assess(std::int64_t height, const MurokNativeTxV1& tx, const Hash32& txid);
  common::Status admit(Assessed assessed, const MurokNativeTxV1& tx);

  // Records "<stage>: <cause>", logs it and returns it as the error, marked with `outcome`. The
  // _locked form requires mu_.
  common::Error refuse(const Hash32& txid, std::string_view stage, const common::Error& cause,
                       TxOutcome outcome = TxOutcome::rule);
  common::Error refuse_locked(const Hash32& txid, std::string_view stage, const common::Error& cause,
                              TxOutcome outcome = TxOutcome::rule);
  common::Status key_image_mempool_conflict_locked(const Hash32& txid, const MurokNativeTxV1& tx);
  void remove_locked(const Hash32& txid);
  void evict_locked();
  std::size_t large_count_locked() const;

  MempoolV21Config config_;

  mutable std::shared_mutex mu_;
  std::map<Hash32, EntryV21> txs_;            // guarded by mu_
  std::map<Hash32, Hash32> key_image_spend_;  // guarded by mu_; key image -> pooled spender
  RejectRecords rejects_;                     // guarded by mu_
  std::uint64_t evicted_ = 0;                 // guarded by mu_
  std::uint64_t admitted_ = 0;                // guarded by mu_
  std::uint64_t total_bytes_ = 0;             // guarded by mu_
  std::uint64_t total_weight_ = 0;            // guarded by mu_
  std::uint64_t total_vweight_ = 0;           // guarded by mu_
};

}  // namespace tarvel::mempool
