/*
 * Holds native transactions waiting for a block: it checks them, bounds the pool, drops what the
 * chain has overtaken and picks the best paying for a block. A new transaction goes through
 * add_tx, then assess, which does its slow checks without the lock, then admit, which repeats the
 * duplicate checks under the lock before storing and evicting. The entries, the key-image index,
 * the running totals and the reject records share one mutex and must change together; methods
 * ending in _locked expect the caller to hold it. The sweeps likewise copy under the lock, judge
 * without it and lock again to remove.
 */
#include "tarvel/state/mempool/mempool_v21.h"

#include <algorithm>
#include <cassert>
#include <mutex>

#include "common/hex.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/murokconsensus/backend.h"
#include "tarvel/state/murokconsensus/output_set_resolver.h"

namespace tarvel::mempool {
namespace {

using u128 = unsigned __int128;

// Passes each check straight to the consensus functions and keeps no state, which lets
// consensus_v3_checks share one constant instance between pools.
class ConsensusV3Checks final : public V3Checks {
 public:
  common::Result<muroknative::MurokArtifactSummary> precheck(murokconsensus::ConsensusLimits limits,
                                                             const MurokNativeTxV1& tx) const override {
    return murokconsensus::precheck_tx_v3(limits, tx);
  }
  std::uint64_t cost(const MurokNativeTxV1& tx) const override { return murokconsensus::cost(tx); }
  common::Status verify_artifact(common::ByteSpan artifact,
                                 const muroknative::MurokArtifactSummary& summary) const override {
    return murokconsensus::verify_artifact(artifact, summary);
  }
};

// Built on first use and kept until the program ends, because a pool stores its address when the
// config names no logger.
common::Logger& standard_log() {
  static common::Logger log(common::stderr_sink(), common::LogPrefix::timestamp);
  return log;
}

bool is_large(const EntryV21& e) { return e.raw_bytes >= kLargeTxBytes; }

// a pays a strictly lower fee rate than b, or the same rate with a lower fee. Exact: the cross
// products of a 64-bit fee and a 64-bit vweight need 128 bits.
bool cheaper(const EntryV21& a, const EntryV21& b) {
  // Comparing fee/vweight by cross products avoids rounding. With a at 300/200 and b at 500/250,
  // 300 * 250 = 75000 is below 500 * 200 = 100000, so a is cheaper. A zero vweight counts as one,
  // otherwise it would turn the other side's product into zero.
  const u128 lhs = u128{a.fee} * std::max<std::uint64_t>(b.vweight, 1);
  const u128 rhs = u128{b.fee} * std::max<std::uint64_t>(a.vweight, 1);
  if (lhs != rhs) return lhs < rhs;
  // At equal rates, such as 200/100 and 400/200, the entry with fee 200 is the cheaper: first to
  // be evicted, last to be selected.
  return a.fee < b.fee;
}

// Leaves the total alone when the amount is larger, since an unsigned total would wrap to a huge
// value and evict_locked would then empty the pool to get under its byte cap.
void subtract_if_covered(std::uint64_t& total, std::uint64_t amount) {
  if (total >= amount) total -= amount;
}

common::Error cause(std::string text) { return common::Error(std::move(text)); }

// Why a transaction spending a key image already spent, in the pool or on the chain, is refused.
constexpr const char* kDuplicateKeyImage = "duplicate murok nullifier/linking tag";

}  // namespace

// Decides whether refuse_locked marks an error with kFinalRefusal. The match is on the exact stage
// text, so renaming a stage at a call site changes the result unless kFinalStages follows.
bool is_final_stage(std::string_view stage) { return std::ranges::find(kFinalStages, stage) != std::end(kFinalStages); }

// Translates a check that failed in a block into the stage name used on admission, so that
// remove_refused_by_chain files its refusal under the same names as assess. The mint and precheck
// cases share the return after the switch; with no default label, a compiler can still warn about
// a new enumerator left out.
std::string_view admission_stage(chainstate::BlockTxCheck check) {
  using chainstate::BlockTxCheck;
  switch (check) {
    case BlockTxCheck::migration: return "privacy_migration";
    case BlockTxCheck::version: return "precheck";
    case BlockTxCheck::ring_members: return "verify_murok_ring_members";
    case BlockTxCheck::artifact: return "verify_murok_artifact";
    case BlockTxCheck::key_images: return "key_image_chain_conflict";
    case BlockTxCheck::mint:
    case BlockTxCheck::precheck: break;
  }
  return "murok_precheck";
}

const V3Checks& consensus_v3_checks() {
  static const ConsensusV3Checks checks;
  return checks;
}

// Carries what assess measured without the lock over to admit, which builds the pool entry from it
// without repeating the work.
struct MempoolV21::Assessed {
  Hash32 txid{};
  std::uint64_t raw_bytes = 0;
  std::uint32_t weight = 0;
  TxCost cost;
  std::uint64_t vweight = 0;
  std::vector<std::vector<Hash32>> rings;
};

// The config parameter has been moved from by the time rejects_ is set up, so its bound is read
// from config_, which therefore has to be declared before rejects_. A logger is optional, but the
// checks are not: assess calls through that pointer without testing it.
MempoolV21::MempoolV21(MempoolV21Config config)
    : config_(std::move(config)), rejects_(config_.max_reject_records) {
  assert(config_.checks != nullptr);
  if (config_.log == nullptr) config_.log = &standard_log();
}

// Builds the error that the caller returns, and on the way stores its text under the txid for
// reject_reason and writes a log line. The caller must hold the lock exclusively, because the
// record store is changed.
common::Error MempoolV21::refuse_locked(const Hash32& txid, std::string_view stage, const common::Error& why,
                                        TxOutcome outcome) {
  common::Error error = with_tx_outcome(outcome, common::Error::wrap(stage, why));
  if (is_final_stage(stage)) {
    error = common::Error::marked(kFinalRefusal, std::move(error));
  }
  rejects_.put(txid, error.message());
  config_.log->printf("[MurokNative][MempoolReject] txid={} stage={} err={}", common::to_hex(txid), stage,
                      why.message());
  return error;
}

// For the stages that run without the lock. Calling it with mu_ already held would make the thread
// wait for itself; use refuse_locked there.
common::Error MempoolV21::refuse(const Hash32& txid, std::string_view stage, const common::Error& why,
                                 TxOutcome outcome) {
  std::unique_lock lock(mu_);
  return refuse_locked(txid, stage, why, outcome);
}

// Looks like a query, but a hit writes a reject record, so it needs the exclusive lock. It runs
// twice per admission: early in assess to spare the costly checks, and again in admit, where the
// answer counts.
common::Status MempoolV21::key_image_mempool_conflict_locked(const Hash32& txid, const MurokNativeTxV1& tx) {
  for (const muroknative::TxInMurokNative& in : tx.vin) {
    if (key_image_spend_.contains(in.key_image)) {
      return common::fail(
          refuse_locked(txid, "key_image_mempool_conflict", cause(kDuplicateKeyImage), TxOutcome::policy));
    }
  }
  return {};
}

// Refusals for missing chain state, an inactive version or a node still catching up are returned
// without a reject record; those made through refuse or refuse_locked leave one.
common::Status MempoolV21::add_tx(std::int64_t height, const MurokNativeTxV1& tx) {
  if (config_.chain_state == nullptr) return common::fail(common::own_failure(cause("nil muroknative chainstate")));
  if (config_.params != nullptr) {
    const params::Deployments& deploy = config_.params->deploy;
    if (tx.version == muroknative::kMurokArtifactTxVersion) {
      // A negative activation height means never active. With murok_v3 at 100, height 99 is
      // refused and height 100 goes on.
      if (deploy.murok_v3 < 0 || height < deploy.murok_v3) return common::fail("murok v3 not active");
    } else if (deploy.ring < 0 || height < deploy.ring) {
      return common::fail("muroknative not active");
    }
  }
  const Hash32 txid = muroknative::tx_id(tx);
  {
    std::unique_lock lock(mu_);
    if (txs_.contains(txid)) {
      return common::fail(refuse_locked(txid, "dup_mempool", cause("already in mempool"), TxOutcome::known));
    }
    // Clears the record of an earlier refusal, so a retry is judged afresh and reject_reason does
    // not report an outdated cause.
    rejects_.erase(txid);
  }
  if (config_.chain_state->progress().catching_up()) {
    return common::fail(with_tx_outcome(TxOutcome::policy, kNativeCatchingUpError));
  }
  auto assessed = assess(height, tx, txid);
  if (!assessed) return common::fail(assessed.error());
  return admit(*assessed, tx);
}

// Runs the stages in order and stops at the first refusal, with artifact verification last, so a
// transaction that fails on size, fee or spent key images never reaches it. The lock is taken just
// for the pool conflict check and for writing refusals, which lets other callers use the pool
// meanwhile.
common::Result<MempoolV21::Assessed> MempoolV21::assess(std::int64_t height, const MurokNativeTxV1& tx,
                                                         const Hash32& txid) {
  const params::ChainParams* p = config_.params;
  const bool v3_active = p == nullptr || (p->deploy.murok_v3 >= 0 && height >= p->deploy.murok_v3);
  // Without parameters, or with a negative sunset, legacy transactions have no end height. With a
  // sunset of 500, height 499 still allows them and height 500 does not.
  const bool legacy_allowed =
      p == nullptr || p->deploy.murok_native_sunset < 0 || height < p->deploy.murok_native_sunset;
  if (auto policy = murokconsensus::enforce_migration_policy(height, v3_active, legacy_allowed, false, tx); !policy) {
    return common::fail(refuse(txid, "privacy_migration", policy.error()));
  }

  const bool v3 = tx.version == muroknative::kMurokArtifactTxVersion;
  muroknative::MurokArtifactSummary summary;
  if (v3) {
    auto prechecked = config_.checks->precheck(config_.consensus, tx);
    if (!prechecked) return common::fail(refuse(txid, "murok_precheck", prechecked.error()));
    summary = std::move(*prechecked);
  } else {
    if (config_.backend == nullptr) {
      // A missing backend is a matter of this node's setup, so the error is marked as its own
      // failure and no record is stored against the txid.
      return common::fail(common::own_failure(cause("murok-native legacy verifier interface is disabled")));
    }
    // Refuses every version but 3, so a legacy transaction ends here.
    if (auto prechecked = murokconsensus::precheck_tx_v21(tx); !prechecked) {
      return common::fail(refuse(txid, "precheck", prechecked.error()));
    }
  }

  Assessed a;
  a.txid = txid;
  a.raw_bytes = muroknative::serialized_full_length(tx);
  a.weight = muroknative::weight_from_length(a.raw_bytes);
  if (a.weight == 0) return common::fail(refuse(txid, "weight", cause("bad weight")));
  std::uint32_t cap = p != nullptr ? p->max_tx_weight : 0;
  // Version 3 gets at least kMinV3WeightCap, even if the parameters are absent or set a smaller
  // maximum. A cap that is still zero afterwards means no weight limit.
  if (v3 && cap < kMinV3WeightCap) cap = kMinV3WeightCap;
  if (cap != 0 && a.weight > cap) {
    return common::fail(refuse(txid, "weight",
                               cause(fmt::format("tx too large (weight={} max={} marker={})", a.weight, cap,
                                                 "TARVEL_MUROK_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1"))));
  }

  {
    std::unique_lock lock(mu_);
    if (auto conflict = key_image_mempool_conflict_locked(txid, tx); !conflict) return common::fail(conflict.error());
  }
  for (const muroknative::TxInMurokNative& in : tx.vin) {
    auto spent = config_.chain_state->key_images().has(in.key_image);
    // A failed read refuses the transaction under a stage of its own, so it is not confused with a
    // key image found spent.
    if (!spent) return common::fail(refuse(txid, "key_image_chain_lookup", spent.error()));
    if (*spent) {
      return common::fail(refuse(txid, "key_image_chain_conflict", cause(kDuplicateKeyImage), TxOutcome::known));
    }
  }

  auto cost = compute_tx_cost(&tx, config_.backend,
                              [this](const MurokNativeTxV1& t) { return config_.checks->cost(t); });
  if (!cost) return common::fail(refuse(txid, "cost", cost.error()));
  a.cost = *cost;
  if (a.cost.total > config_.policy.max_tx_cost) {
    return common::fail(refuse(txid, "policy_cost", cause("tx cost too high"), TxOutcome::policy));
  }
  // The ratio is this node's setting, hence the own_failure outcome, and it is tested before
  // virtual_weight receives it.
  if (config_.policy.cost_to_weight == 0) {
    return common::fail(refuse(txid, "vweight", cause("CostToWeight=0"), TxOutcome::own_failure));
  }
  // Kept in 128 bits until the policy limit has been applied; the cast to 64 bits comes after
  // that.
  const u128 vweight = virtual_weight(a.cost.total, config_.policy.cost_to_weight, a.weight);
  if (vweight > config_.policy.max_tx_vweight) {
    return common::fail(refuse(txid, "policy_vweight", cause("tx vweight too high"), TxOutcome::policy));
  }
  a.vweight = static_cast<std::uint64_t>(vweight);
  if (p != nullptr && p->min_relay_fee_rate != 0) {
    // The rate is fee per 1000 vweight, rounded down: fee 2500 at vweight 2000 gives 1250, and fee
    // 1 at vweight 3000 gives 0. Multiplying first keeps the precision, and 128 bits keep the
    // product from overflowing. A zero vweight is given rate 0, which fails any minimum set.
    const u128 rate = a.vweight == 0 ? 0 : u128{tx.fee} * 1000 / a.vweight;
    if (rate < p->min_relay_fee_rate) {
      return common::fail(refuse(txid, "policy_feerate", cause("insufficient effective feerate"), TxOutcome::policy));
    }
  }

  murokconsensus::OutputSetCommitmentResolver resolver(*config_.chain_state);
  if (auto members = murokconsensus::verify_ring_members_exist(&resolver, summary.ring_commitment_hashes); !members) {
    // A ring member that is not found gets its own outcome, missing_inputs, which sets it apart
    // from the other failures of this stage.
    const bool missing = members.error().is(murokconsensus::kRingMemberMissingError);
    return common::fail(refuse(txid, "verify_murok_ring_members", members.error(),
                               missing ? TxOutcome::missing_inputs : TxOutcome::rule));
  }
  if (auto verified = config_.checks->verify_artifact(tx.range_proof, summary); !verified) {
    return common::fail(refuse(txid, "verify_murok_artifact", verified.error()));
  }
  // Moved out only now, because verify_artifact still reads the summary. The pool keeps the rings
  // so that remove_missing_ring_members can look them up again without another precheck.
  a.rings = std::move(summary.ring_commitment_hashes);
  return a;
}

// The repeated checks, the insertion and the eviction happen under one exclusive lock, so no other
// caller sees an entry without its key images or totals.
common::Status MempoolV21::admit(Assessed a, const MurokNativeTxV1& tx) {
  std::unique_lock lock(mu_);
  // Verification ran unlocked: another admission may have taken this txid or a key image since.
  if (txs_.contains(a.txid)) {
    return common::fail(refuse_locked(a.txid, "dup_mempool", cause("already in mempool"), TxOutcome::known));
  }
  if (auto conflict = key_image_mempool_conflict_locked(a.txid, tx); !conflict) return common::fail(conflict.error());

  EntryV21 entry{.tx = tx,
                 .txid = a.txid,
                 .wtxid = muroknative::wtx_id(tx),
                 .fee = tx.fee,
                 .weight = a.weight,
                 .cost = a.cost,
                 .vweight = a.vweight,
                 .raw_bytes = a.raw_bytes,
                 .rings = std::move(a.rings)};
  // The totals must include the newcomer before evict_locked runs, since its loop compares them
  // with the caps.
  total_bytes_ += a.raw_bytes;
  total_weight_ += a.weight;
  total_vweight_ += a.vweight;
  for (const muroknative::TxInMurokNative& in : tx.vin) key_image_spend_[in.key_image] = a.txid;
  txs_.emplace(a.txid, std::move(entry));

  evict_locked();
  // The newcomer competes like the rest and may itself be the cheapest. It is then gone again,
  // counted in evicted_ but not in admitted_, and the caller gets a policy refusal.
  if (!txs_.contains(a.txid)) return common::fail(with_tx_outcome(TxOutcome::policy, cause("mempool full: evicted")));
  ++admitted_;
  return {};
}

// Walks the whole pool instead of keeping a counter, so insertion and removal have nothing extra
// to keep in step.
std::size_t MempoolV21::large_count_locked() const {
  return static_cast<std::size_t>(std::ranges::count_if(txs_, [](const auto& kv) { return is_large(kv.second); }));
}

// Removes the cheapest entry, again and again, until the count, byte and large-transaction limits
// all hold. The victim is the cheapest of the whole pool whichever limit was passed, so a small
// entry can go before a large one.
void MempoolV21::evict_locked() {
  const params::ChainParams* p = config_.params;
  // Zero means different things here: a zero byte cap falls back to the default, while a zero
  // count cap switches the count limit off.
  const std::uint64_t byte_cap =
      p == nullptr || p->max_mempool_bytes == 0 ? kDefaultMaxMempoolBytes : p->max_mempool_bytes;
  const std::size_t count_cap = p == nullptr ? 0 : p->max_mempool_txs;
  while (!txs_.empty() && ((count_cap != 0 && txs_.size() > count_cap) || total_bytes_ > byte_cap ||
                           large_count_locked() > kMaxLargeTxs)) {
    const auto victim = std::ranges::min_element(txs_, cheaper, [](const auto& kv) -> const EntryV21& {
      return kv.second;
    });
    // A copy, because remove_locked destroys the map node that holds the key, and the txid is
    // needed afterwards. The eviction record is stored after the removal, which would otherwise
    // erase it.
    const Hash32 txid = victim->first;
    remove_locked(txid);
    rejects_.put(txid, kEvictedRecord);
    ++evicted_;
  }
}

// Undoes what admit added: totals, key images, then the entry itself, which goes last because e
// refers into it. Any reject record under the txid is erased even if the pool does not hold the
// transaction, so callers that want a record must write it afterwards.
void MempoolV21::remove_locked(const Hash32& txid) {
  rejects_.erase(txid);
  const auto it = txs_.find(txid);
  if (it == txs_.end()) return;
  const EntryV21& e = it->second;
  subtract_if_covered(total_bytes_, e.raw_bytes);
  subtract_if_covered(total_weight_, e.weight);
  subtract_if_covered(total_vweight_, e.vweight);
  // Erasing without checking the owner relies on each key image belonging to one pool entry, which
  // the conflict check in admit ensures.
  for (const muroknative::TxInMurokNative& in : e.tx.vin) key_image_spend_.erase(in.key_image);
  txs_.erase(it);
}

void MempoolV21::remove_tx(const Hash32& txid) {
  std::unique_lock lock(mu_);
  remove_locked(txid);
}

// Judges a copy of the pool with the lock released, so chain look-ups do not hold up other
// callers. Entries admitted after the copy was made are not judged in this pass.
void MempoolV21::sweep(std::string_view stage, TxOutcome outcome, const SweepJudge& judge) {
  std::vector<Held> held;
  {
    std::shared_lock lock(mu_);
    held.reserve(txs_.size());
    for (const auto& [txid, e] : txs_) {
      // Key images and rings are copied, because references into the map could dangle once the
      // lock is released.
      Held& h = held.emplace_back(Held{.txid = txid, .key_images = {}, .rings = e.rings});
      for (const muroknative::TxInMurokNative& in : e.tx.vin) h.key_images.push_back(in.key_image);
    }
  }
  std::vector<std::pair<Hash32, common::Error>> refused;
  for (const Held& h : held) {
    if (auto refusal = judge(h)) refused.emplace_back(h.txid, std::move(*refusal));
  }
  // Nothing to remove, so the exclusive lock is not taken.
  if (refused.empty()) return;
  std::unique_lock lock(mu_);
  for (const auto& [txid, refusal] : refused) {
    if (!txs_.contains(txid)) continue;  // mined or evicted meanwhile: its own record stands
    remove_locked(txid);
    (void)refuse_locked(txid, stage, refusal, outcome);
  }
}

// Drops entries whose key images the chain has since recorded as spent. A look-up that fails
// counts as not spent, so the entry stays.
void MempoolV21::remove_chain_conflicts() {
  if (config_.chain_state == nullptr) return;
  const chainstate::KeyImageSet& spent = config_.chain_state->key_images();
  sweep("key_image_chain_conflict", TxOutcome::known, [&](const Held& h) -> std::optional<common::Error> {
    const bool conflict = std::ranges::any_of(
        h.key_images, [&](const Hash32& key_image) { return spent.has(key_image).value_or(false); });
    if (!conflict) return std::nullopt;
    return cause(kDuplicateKeyImage);
  });
}

// Returns false if some look-up failed for a reason other than a missing member, telling the
// caller that the pass was incomplete. Of three entries, one complete, one with a missing member
// and one unreadable, the second is removed, the other two stay and the result is false.
bool MempoolV21::remove_missing_ring_members() {
  if (config_.chain_state == nullptr) return true;
  murokconsensus::OutputSetCommitmentResolver resolver(*config_.chain_state);
  bool every_lookup_read = true;
  sweep("verify_murok_ring_members", TxOutcome::missing_inputs, [&](const Held& h) -> std::optional<common::Error> {
    const common::Status members = murokconsensus::verify_ring_members_exist(&resolver, h.rings);
    if (members) return std::nullopt;
    // A failed look-up judges nothing: this node cannot tell now.
    if (!members.error().is(murokconsensus::kRingMemberMissingError)) {
      every_lookup_read = false;
      return std::nullopt;
    }
    return members.error();
  });
  return every_lookup_read;
}

// Drops an entry that failed inside a block and records why. A txid the pool does not hold returns
// false and leaves no record.
bool MempoolV21::remove_refused_by_chain(const Hash32& txid, const chainstate::RefusedBlockTx& refusal) {
  std::unique_lock lock(mu_);
  if (!txs_.contains(txid)) return false;
  remove_locked(txid);
  (void)refuse_locked(txid, admission_stage(refusal.check), refusal.cause);
  return true;
}

bool MempoolV21::has_tx(const Hash32& txid) const {
  std::shared_lock lock(mu_);
  return txs_.contains(txid);
}

std::optional<MurokNativeTxV1> MempoolV21::get_tx(const Hash32& txid) const {
  std::shared_lock lock(mu_);
  const auto it = txs_.find(txid);
  if (it == txs_.end()) return std::nullopt;
  return it->second.tx;
}

// Avoids the copy that get_tx makes by running the callback under the shared lock. The reference
// is good only during the call, and the callback must not call pool methods that lock, above all
// those that change the pool.
bool MempoolV21::read_tx(const Hash32& txid, const std::function<void(const MurokNativeTxV1&)>& read) const {
  std::shared_lock lock(mu_);
  const auto it = txs_.find(txid);
  if (it == txs_.end()) return false;
  read(it->second.tx);
  return true;
}

std::optional<EntryView> MempoolV21::entry(const Hash32& txid) const {
  std::shared_lock lock(mu_);
  const auto it = txs_.find(txid);
  if (it == txs_.end()) return std::nullopt;
  const EntryV21& e = it->second;
  return EntryView{e.txid, e.fee, e.weight, e.vweight, e.tx.vin.size(), e.tx.vout.size(), e.raw_bytes};
}

std::optional<std::uint64_t> MempoolV21::cost_total(const Hash32& txid) const {
  std::shared_lock lock(mu_);
  const auto it = txs_.find(txid);
  if (it == txs_.end()) return std::nullopt;
  return it->second.cost.total;
}

// All figures are read under one lock, so they describe the same moment. The reject figure is the
// number of records held now, not a running count.
InfoV21 MempoolV21::info() const {
  std::shared_lock lock(mu_);
  return {txs_.size(), total_bytes_, total_weight_, total_vweight_, evicted_, rejects_.size(), large_count_locked()};
}

std::uint64_t MempoolV21::admitted_total() const {
  std::shared_lock lock(mu_);
  return admitted_;
}

// Tells whether the whole pool is too much for one block; a pool exactly at both limits still
// fits. Weight has a running total, but cost is summed here, in 128 bits so that the sum cannot
// wrap.
bool MempoolV21::exceeds_block(std::uint64_t max_weight, std::uint64_t max_cost) const {
  std::shared_lock lock(mu_);
  if (total_weight_ > max_weight) return true;
  u128 cost = 0;
  for (const auto& [txid, e] : txs_) cost += e.cost.total;
  return cost > max_cost;
}

std::vector<Hash32> MempoolV21::tx_id_bytes() const {
  std::shared_lock lock(mu_);
  std::vector<Hash32> ids;
  ids.reserve(txs_.size());
  for (const auto& [txid, e] : txs_) ids.push_back(txid);  // the map keeps them ascending bytewise
  return ids;
}

// Takes no lock itself: tx_id_bytes locks and returns a copy, and the hex conversion runs on that.
std::vector<std::string> MempoolV21::tx_ids() const {
  std::vector<std::string> hex;
  for (const Hash32& txid : tx_id_bytes()) hex.push_back(common::to_hex(txid));
  return hex;
}

std::optional<std::string> MempoolV21::reject_reason(const Hash32& txid) {
  std::unique_lock lock(mu_);  // a lookup refreshes the record's recency
  return rejects_.get(txid);
}

// Fills a block greedily, from the highest fee rate down. The shared lock is held throughout
// because order points into the map, so leave_out runs under it and must not call back into
// methods that change the pool.
std::vector<MurokNativeTxV1> MempoolV21::select_for_block_v21(
    std::uint32_t max_weight, std::uint64_t max_cost,
    const std::function<bool(const MurokNativeTxV1&)>& leave_out) const {
  std::shared_lock lock(mu_);
  std::vector<const EntryV21*> order;
  order.reserve(txs_.size());
  for (const auto& [txid, e] : txs_) order.push_back(&e);
  // Swapping the arguments of cheaper turns its ascending order into best paying first.
  std::ranges::sort(order, [](const EntryV21* a, const EntryV21* b) { return cheaper(*b, *a); });

  std::vector<MurokNativeTxV1> taken;
  std::uint64_t weight = 0;
  u128 cost = 0;
  for (const EntryV21* e : order) {
    // An entry that does not fit is skipped, not the end of the search. With a weight limit of 100
    // and entries of 70, 40 and 30 in that order, 70 and 30 are taken.
    if (weight + e->weight > max_weight || cost + e->cost.total > max_cost) continue;
    // Asked only about entries that fit, and before the budget is charged, so one left out uses up
    // no room.
    if (leave_out && leave_out(e->tx)) continue;
    weight += e->weight;
    cost += e->cost.total;
    taken.push_back(e->tx);
  }
  return taken;
}

// Writes the built-in limits next to the live figures. The byte limit shown is the default, which
// the chain parameters may override in evict_locked.
void write_json(common::JsonWriter& w, const InfoV21& info) {
  w.begin_object()
      .field("txs", info.txs)
      .field("bytes", info.bytes)
      .field("weight", info.weight)
      .field("vweight", info.vweight)
      .field("evicted_total", info.evicted_total)
      .field("rejected_total", info.rejected_total)
      .field("marker", "TARVEL_PENDING_TRANSFER_RECONCILE_CR5S=1")
      .field("diagnostics_marker", kDiagnosticsMarker)
      .field("cr5t_marker", "TARVEL_BUILDCR5T_LARGE_RELAY_STORAGE_COMPACT=1")
      .field("capacity_policy_marker", "TARVEL_MEMPOOL_CAPACITY_POLICY_CR5T=1")
      .field("compact_storage_policy_marker", "TARVEL_COMPACT_PROOF_STORAGE_POLICY_CR5T=1")
      .field("large_murok_txs", info.large_murok_txs)
      .field("max_large_murok_txs", std::uint64_t{kMaxLargeTxs})
      .field("default_max_mempool_bytes_cr5t", kDefaultMaxMempoolBytes)
      .end_object();
}

// A new field has to be placed by its name: one called "height" would go between "fee" and
// "inputs".
void write_json(common::JsonWriter& w, const EntryView& entry) {
  // The keys in sorted order, as a map of them is shown.
  w.begin_object()
      .field("fee", entry.fee)
      .field("inputs", entry.inputs)
      .field("location", "mempool_v21")
      .field("marker", kDiagnosticsMarker)
      .field("outputs", entry.outputs)
      .field("raw_tx_bytes", entry.raw_tx_bytes)
      .field("txid", common::to_hex(entry.txid))
      .field("vweight", entry.vweight)
      .field("weight", entry.weight)
      .end_object();
}

}  // namespace tarvel::mempool
