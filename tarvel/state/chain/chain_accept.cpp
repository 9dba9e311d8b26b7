// Block acceptance and reorganisation: the one entry through which blocks enter the chain.

#include <algorithm>
#include <mutex>

#include "common/hex.h"
#include "common/protowire.h"
#include "tarvel/protocol/merkle/merkle.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/state/chain/block_outcome.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_meta.h"
#include "tarvel/state/chain/header_rules.h"
#include "tarvel/state/chain/ring_key_images.h"
#include "tarvel/state/chain/tx_location.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chain {

common::Status Chain::check_genesis(const wire::BlockV1& block) const {
  if (params_.genesis_hash_hex.empty() || params_.genesis_merkle_root_hex.empty()) {
    return common::fail("genesis not configured");
  }
  auto want_hash = params::decode_hash_le_hex(params_.genesis_hash_hex);
  if (!want_hash) return std::unexpected(want_hash.error());
  auto want_root = params::decode_hash_le_hex(params_.genesis_merkle_root_hex);
  if (!want_root) return std::unexpected(want_root.error());
  const pow::HeaderV1& header = block.header;
  if (header.time != params_.genesis_time || header.bits != params_.genesis_bits ||
      header.nonce != params_.genesis_nonce) {
    return common::fail("genesis header mismatch");
  }
  if (header.merkle_root != *want_root) return common::fail("genesis merkle mismatch");
  if (header.hash_le() != *want_hash) return common::fail("genesis hash mismatch");
  if (params_.genesis_coinbase_tx_hex.empty()) return {};
  auto coinbase = common::from_hex(params_.genesis_coinbase_tx_hex);
  if (!coinbase) return std::unexpected(coinbase.error());
  if (block.txs.empty()) return common::fail("empty genesis");
  if (block.txs[0].serialize(true) != *coinbase) return common::fail("genesis coinbase mismatch");
  return {};
}

common::Result<Hash> Chain::store_block(const wire::BlockV1& block, PayloadChanges* changes) {
  std::unique_lock lock(mu_);
  PayloadChanges made;
  auto stored = store_block_locked(block, made);
  publish_native_progress();  // also after a failure: a switch may have moved the head part way
  report_changes(made, changes);
  return stored;
}

common::Result<Hash> Chain::store_block_locked(const wire::BlockV1& block, PayloadChanges& changes) {
  if (auto meta = ensure_meta(db_); !meta) return std::unexpected(meta.error());
  if (block.weight() > params_.max_block_weight) return common::fail("block overweight");

  const Hash hash = block.header.hash_le();
  std::optional<BlockIndex> parent;
  std::int64_t height = 0;
  if (!common::is_all_zero(block.header.prev_hash)) {
    auto found = reader_.get_bi(block.header.prev_hash);
    if (!found) return std::unexpected(found.error());
    if (!*found) return common::fail(kUnknownPrevError);
    parent = **found;
    height = parent->height + 1;
  }
  if (auto sound = refuse_invalid_ancestry(hash, parent); !sound) return std::unexpected(sound.error());
  auto head = reader_.head();
  if (!head) return std::unexpected(head.error());
  if (common::is_all_zero(*head) && height == 0) {
    if (auto genesis = check_genesis(block); !genesis) return std::unexpected(genesis.error());
  }
  if (parent) {
    auto mtp = chain::median_time_past(reader_, *parent);
    if (!mtp) return common::fail(common::own_failure(mtp.error()));
    if (block.header.time <= *mtp) return common::fail("time too old");
  }
  if (params_.asert_half_life != 0) {
    std::uint32_t expected = params_.genesis_bits;
    if (parent) {
      auto bits = expected_bits_asert(params_, height, block.header.time, *parent);
      if (!bits) return common::fail(common::own_failure(bits.error()));
      expected = *bits;
    }
    if (expected != block.header.bits) return common::fail("unexpected bits");
  }
  if (auto pow = pow::validate_header_pow(block.header, params_); !pow) return std::unexpected(pow.error());
  std::vector<Hash> txids;
  txids.reserve(block.txs.size());
  for (const wire::TxV1& tx : block.txs) txids.push_back(tx.txid());
  if (merkle::root(txids) != block.header.merkle_root) return common::fail("merkle mismatch");

  auto work = cum_work_from_prev(db_, block.header.bits, block.header.prev_hash);
  if (!work) return common::fail(common::own_failure(work.error()));
  const BlockIndex record{hash, block.header.prev_hash, height, block.header.bits, block.header.time, *work};
  store::Batch batch;
  batch.put(dbkeys::raw_block(height, hash), block.serialize());
  for (std::uint32_t j = 0; j < txids.size(); ++j) {
    batch.put(dbkeys::tx_index(txids[j]), encode_tx_location({hash, j, std::uint64_t(height)}));
  }
  batch.put(dbkeys::block_index(hash), encode_bi(record));
  if (auto stored = db_.write_batch(batch); !stored) return std::unexpected(stored.error());

  head = reader_.head();
  if (!head) return std::unexpected(head.error());
  if (common::is_all_zero(*head)) {
    if (auto applied = apply_as_canonical(record, block, changes); !applied) return std::unexpected(applied.error());
    return hash;
  }
  auto head_record = reader_.get_bi(*head);
  if (!head_record) return std::unexpected(head_record.error());
  if (!*head_record) return common::fail(common::own_failure(common::Error("missing head bi")));
  if ((*head_record)->cum_work < record.cum_work) {
    if (auto reorganised = reorg_to(record, changes); !reorganised) return std::unexpected(reorganised.error());
  }
  return hash;
}

common::Result<bool> Chain::marked_invalid(const Hash& hash) const {
  auto mark = db_.get(dbkeys::invalid_block(hash));
  if (!mark) return std::unexpected(mark.error());
  return mark->has_value();
}

common::Status Chain::refuse_invalid_ancestry(const Hash& hash, std::optional<BlockIndex> parent) const {
  auto marked = marked_invalid(hash);
  if (!marked) return std::unexpected(marked.error());
  if (*marked) return common::fail(kMarkedInvalidError);
  // No canonical block is ever marked (a block is marked as its attach fails, and a marked block is
  // never attached), so the walk ends at the first canonical ancestor: one step for a block that
  // extends the chain, the length of its side branch otherwise.
  while (parent) {
    marked = marked_invalid(parent->hash);
    if (!marked) return std::unexpected(marked.error());
    if (*marked) return common::fail(kDescendsFromInvalidError);
    auto canonical = reader_.canon_hash(parent->height);
    if (!canonical) return std::unexpected(canonical.error());
    if (*canonical == parent->hash || common::is_all_zero(parent->prev)) return {};
    auto up = reader_.get_bi(parent->prev);
    if (!up) return std::unexpected(up.error());
    parent = *up;
  }
  return {};
}

common::Status Chain::check_and_stage_nullifiers(store::Batch& batch, std::int64_t height,
                                                 std::span<const Hash> key_images) const {
  for (const Hash& key_image : key_images) {
    const common::Bytes key = dbkeys::key_image(key_image);
    auto spent = db_.get(key);
    if (!spent) return std::unexpected(spent.error());
    if (*spent) return common::fail("keyimage already spent");
    common::ByteWriter value;
    common::protowire::wire_push_varint(value, std::uint64_t(height));
    batch.put(key, value.view());
  }
  return {};
}

common::Status Chain::apply_as_canonical(const BlockIndex& record, const wire::BlockV1& block,
                                         PayloadChanges& changes) {
  if (auto checkpoint = chain::verify_checkpoint(params_, record.height, record.hash); !checkpoint) return checkpoint;
  auto key_images = collect_ring_key_images(block.txs);
  if (!key_images) return std::unexpected(key_images.error());
  if (auto gate = reject_legacy_transparent_block(block.txs); !gate) return gate;
  auto connect = utxo_.build_connect_batch(record.height, block.txs, record.hash);
  if (!connect) return std::unexpected(connect.error());
  store::Batch& batch = connect->batch;
  if (auto staged = check_and_stage_nullifiers(batch, record.height, *key_images); !staged) return staged;
  batch.put(dbkeys::canon(record.height), record.hash);
  batch.put(common::as_bytes(dbkeys::kHeadKey), record.hash);
  common::ByteWriter fee_rate;
  fee_rate.u64le(std::uint64_t(block_fee_rate(connect->fees, block.weight())));
  batch.put(dbkeys::fee_rate_height(record.height), fee_rate.view());

  // The payload commits with the block, so no stop can leave a canonical block whose payload's key
  // images are unrecorded; a payload that fails keeps the block off the chain with it. It goes
  // with the block only when every block below has its payload: global indexes, ring members and
  // key images are those of the chain in order, or the payload waits.
  std::optional<std::int64_t> native;
  std::vector<Hash> applied;
  if (native_height_ == record.height - 1) {
    auto staged = stage_apply_ring_payload(batch, record, block, ForeignPayload::leave_aside);
    if (!staged) return std::unexpected(staged.error());
    if (staged->complete) {
      stage_native_height(batch, record.height);
      native = record.height;
      applied = std::move(staged->txids);
    }
  }
  if (auto written = db_.write_batch(batch); !written) return written;
  if (native) native_height_ = *native;
  note_applied(applied, changes);
  update_rolling_after_canonical_apply(record.height, block);
  return {};
}

common::Result<Chain::Branches> Chain::branches_between(const BlockIndex& from, const BlockIndex& to) const {
  auto parent_of = [&](const BlockIndex& record) -> common::Result<BlockIndex> {
    auto parent = reader_.get_bi(record.prev);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return common::fail(common::own_failure(common::Error("broken prev")));
    return **parent;
  };
  Branches branches;
  BlockIndex d = from;
  BlockIndex e = to;
  while (e.height < d.height) {
    branches.detach.push_back(d);
    auto next = parent_of(d);
    if (!next) return std::unexpected(next.error());
    d = *next;
  }
  while (d.height < e.height) {
    branches.attach.push_back(e);
    auto next = parent_of(e);
    if (!next) return std::unexpected(next.error());
    e = *next;
  }
  while (d.hash != e.hash) {
    branches.detach.push_back(d);
    branches.attach.push_back(e);
    auto next_d = parent_of(d);
    if (!next_d) return std::unexpected(next_d.error());
    d = *next_d;
    auto next_e = parent_of(e);
    if (!next_e) return std::unexpected(next_e.error());
    e = *next_e;
  }
  branches.fork = d;
  return branches;
}

common::Status Chain::reorg_to(const BlockIndex& new_tip, PayloadChanges& changes) {
  // A switch that could not return leaves its journal: its head to return to still holds.
  auto journal = read_switch_journal();
  if (!journal) return std::unexpected(journal.error());
  if (*journal) return switch_branch(new_tip, (*journal)->fallback, changes);
  auto head = reader_.head();
  if (!head) return std::unexpected(head.error());
  return switch_branch(new_tip, *head, changes);
}

common::Status Chain::finish_interrupted_switch() {
  auto journal = read_switch_journal();
  if (!journal || !*journal) return journal ? common::Status{} : std::unexpected(journal.error());
  auto target = reader_.get_bi((*journal)->target);
  if (!target) return std::unexpected(target.error());
  if (!*target) target = reader_.get_bi((*journal)->fallback);
  if (!target || !*target) return common::fail(common::own_failure(common::Error("missing branch switch target")));
  PayloadChanges at_open;  // no pool holds anything yet
  return switch_branch(**target, (*journal)->fallback, at_open);
}

common::Status Chain::switch_branch(const BlockIndex& target, const Hash& fallback, PayloadChanges& changes) {
  auto moved = move_head(target, SwitchJournal{fallback, target.hash}, changes);
  // Each attached block took its slot in the rolling window as it became canonical, so a switch
  // that only extends the chain leaves the window whole. One that detached may leave slots of
  // heights above the new tip: those are refilled from the store.
  if (moved) return *moved == 0 ? common::Status{} : rebuild_rolling_from_tip();
  const SwitchFailure& failure = moved.error();
  if (!failure.refused.empty() && block_outcome(failure.error) == BlockOutcome::rule) {
    store::Batch marks;
    for (const Hash& hash : failure.refused) marks.put(dbkeys::invalid_block(hash), common::Bytes{0x01});
    (void)db_.write_batch(marks);  // a mark that does not land is made again when the branch is tried again
  }
  // Back to the best valid chain known. A return that fails keeps the journal, so the next switch,
  // or the next start, returns there; one that was not needed deletes it.
  if (auto head = reader_.head(); head && *head != fallback) {
    if (auto back = reader_.get_bi(fallback); back && *back) (void)move_head(**back, std::nullopt, changes);
  } else if (auto journal = read_switch_journal(); head && journal && *journal) {
    (void)db_.del(common::as_bytes(dbkeys::kBranchSwitchKey));
  }
  (void)rebuild_rolling_from_tip();  // the refusal is the result that matters; the next switch refills the window
  return std::unexpected(failure.error);
}

std::optional<TooDeepSwitch> Chain::too_deep(const BlockIndex& old_tip, const BlockIndex& fork,
                                             const BlockIndex& target) const {
  const std::int64_t disconnect = old_tip.height - fork.height;
  if (params_.max_reorg_depth <= 0 || disconnect <= params_.max_reorg_depth) return std::nullopt;
  return TooDeepSwitch{.target_height = target.height,
                       .fork = fork.hash,
                       .fork_height = fork.height,
                       .disconnect = disconnect,
                       .limit = params_.max_reorg_depth};
}

common::Result<std::optional<TooDeepSwitch>> Chain::depth_refusal_of_switch_to(const Hash& target) const {
  std::shared_lock lock(mu_);
  auto record = reader_.get_bi(target);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::nullopt;
  auto canonical = reader_.canon_hash((*record)->height);
  if (!canonical) return std::unexpected(canonical.error());
  if (*canonical == target) return std::nullopt;
  auto marked = marked_invalid(target);
  if (!marked) return std::unexpected(marked.error());
  if (*marked) return std::nullopt;
  auto tip = reader_.tip();
  if (!tip) return std::unexpected(tip.error());
  if (!*tip || !((*tip)->cum_work < (*record)->cum_work)) return std::nullopt;
  auto branches = branches_between(**tip, **record);
  if (!branches) return std::unexpected(branches.error());
  return too_deep(**tip, branches->fork, **record);
}

std::expected<std::size_t, Chain::SwitchFailure> Chain::move_head(const BlockIndex& target,
                                                                  const std::optional<SwitchJournal>& journal,
                                                                  PayloadChanges& changes) {
  const auto failed = [](common::Error error, std::vector<Hash> refused = {}) {
    return std::unexpected(SwitchFailure{std::move(error), std::move(refused)});
  };
  auto head = reader_.head();
  if (!head) return failed(head.error());
  if (common::is_all_zero(*head)) return failed(common::own_failure(common::Error("missing old tip")));
  auto old_record = reader_.get_bi(*head);
  if (!old_record) return failed(old_record.error());
  if (!*old_record) return failed(common::own_failure(common::Error("missing old tip")));
  const BlockIndex old_tip = **old_record;
  auto branches = branches_between(old_tip, target);
  if (!branches) return failed(branches.error());
  const BlockIndex& fork = branches->fork;
  const std::vector<BlockIndex>& detach = branches->detach;
  const std::vector<BlockIndex>& attach = branches->attach;

  if (const auto refused = too_deep(old_tip, fork, target)) return failed(reorg_too_deep(*refused));
  if (params_.checkpoints) {
    std::optional<std::pair<std::int64_t, Hash>> last;
    for (const auto& [height, hash] : *params_.checkpoints) {
      if (height <= old_tip.height && (!last || height > last->first)) last = {height, hash};
    }
    if (last) {
      if (fork.height < last->first) return failed(common::Error("reorg crosses checkpoint"));
      // The fork is canonical and at or above the checkpoint, so the target's ancestor there is the
      // canonical block: one read, where walking the target's ancestry would cost every block since
      // the checkpoint (with the genesis the only one, the whole chain) on every block accepted.
      auto at_checkpoint = reader_.canon_hash(last->first);
      if (!at_checkpoint) return failed(at_checkpoint.error());
      if (*at_checkpoint != last->second) return failed(common::Error("new chain missing checkpoint"));
    }
  }
  // The blocks a failing block leaves invalid: itself and those of the branch above it.
  const auto from_tip_to = [&](std::size_t index) {
    std::vector<Hash> hashes;
    for (std::size_t i = 0; i <= index; ++i) hashes.push_back(attach[i].hash);
    return hashes;
  };
  for (std::size_t i = attach.size(); i-- > 0;) {
    auto marked = marked_invalid(attach[i].hash);
    if (!marked) return failed(marked.error());
    if (*marked) return failed(i == 0 ? kMarkedInvalidError : kDescendsFromInvalidError, from_tip_to(i));
  }

  // A switch of more than one step records where it goes and where it would return, so that a
  // stop part way is finished or undone at the next start.
  if (journal && detach.size() + attach.size() > 1) {
    common::ByteWriter value;
    value.bytes(journal->fallback).bytes(journal->target);
    if (auto written = db_.put(common::as_bytes(dbkeys::kBranchSwitchKey), value.view()); !written) {
      return failed(written.error());
    }
  }
  for (const BlockIndex& record : detach) {
    auto block = reader_.load_block(record.hash);
    if (!block) return failed(block.error());
    auto key_images = collect_ring_key_images(block->txs);
    if (!key_images) return failed(common::own_failure(key_images.error()));
    auto batch = utxo_.build_disconnect_batch(record.height, block->txs, record.hash);
    if (!batch) return failed(common::own_failure(batch.error()));
    for (auto it = key_images->rbegin(); it != key_images->rend(); ++it) batch->del(dbkeys::key_image(*it));
    batch->del(dbkeys::canon(record.height));
    batch->put(common::as_bytes(dbkeys::kHeadKey), record.prev);
    // The payload leaves with its block in one batch: no stop leaves a block off the canonical
    // chain whose outputs and key images stay applied.
    auto staged = stage_disconnect_ring_payload(*batch, record);
    if (!staged) return failed(common::own_failure(staged.error()));
    const bool native_leaves = record.height <= native_height_;
    if (native_leaves) stage_native_height(*batch, record.height - 1);
    if (auto written = db_.write_batch(*batch); !written) return failed(written.error());
    if (native_leaves) native_height_ = record.height - 1;
    note_taken_back(*staged);
  }
  for (std::size_t i = attach.size(); i-- > 0;) {
    auto block = reader_.load_block(attach[i].hash);
    if (!block) return failed(block.error());
    if (auto applied = apply_as_canonical(attach[i], *block, changes); !applied) {
      return failed(applied.error(), from_tip_to(i));
    }
  }
  store::Batch final_batch;
  for (std::int64_t height = target.height + 1; height <= old_tip.height; ++height) {
    final_batch.del(dbkeys::canon(height));
  }
  final_batch.put(common::as_bytes(dbkeys::kHeadKey), target.hash);
  final_batch.del(common::as_bytes(dbkeys::kBranchSwitchKey));
  if (auto written = db_.write_batch(final_batch); !written) return failed(written.error());
  return detach.size();
}

common::Result<std::optional<Chain::SwitchJournal>> Chain::read_switch_journal() const {
  auto stored = db_.get(common::as_bytes(dbkeys::kBranchSwitchKey));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || (*stored)->size() != 2 * sizeof(Hash)) return std::nullopt;
  SwitchJournal journal;
  std::copy_n((*stored)->begin(), sizeof(Hash), journal.fallback.begin());
  std::copy_n((*stored)->begin() + sizeof(Hash), sizeof(Hash), journal.target.begin());
  return journal;
}

}  // namespace tarvel::chain
