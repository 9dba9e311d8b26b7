/*
 * Makes new blocks: it chooses a parent, fills a draft with a coinbase and ring transactions,
 * searches for a passing nonce and stores the result in the chain. MinerLoop repeats this on its
 * own thread, asking the sync gate before each attempt and announcing what was mined. One attempt
 * may go through several drafts, since SearchWatch has a draft made again when it ages, the pool
 * admits something or the parent changes. PayloadWait outlives single attempts and decides when
 * mining may go on beside a block whose payload has not arrived.
 */
#include "tarvel/node/mining/miner.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/node/mining/template.h"
#include "tarvel/node/pool/ledger_file.h"
#include "tarvel/p2p/node.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/addr/segwit.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/merkle/merkle.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/pow/nonce_search.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/header_rules.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/state/chainstate/murok_native_chain_state.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/mempool/tx_cost.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/state/utxo/subsidy.h"

namespace tarvel::mining {
namespace {

// The one-byte script of the coinbase output when no transparent payee is named: for an empty
// address, and for a ring address, where the coinbase output is worth 0.
constexpr std::uint8_t kAnyoneCanSpend = 0x51;

std::uint64_t subsidy_at(const params::ChainParams& params, std::int64_t height) {
  return std::uint64_t(utxo::block_subsidy(params, height));
}

// The room a block has for its template, less what the coinbase mint will take: its full length
// and its verification cost, each saturating at 0. A cost that cannot be computed reserves none.
struct TemplateRoom {
  std::uint32_t weight = 0;
  std::uint64_t cost = 0;
};

// Mints once for the bare subsidy just to measure the result, because the fees are known only
// after selection, and selection needs the room first. Without a ring address there is no mint and
// the whole block is available. A failed mint is an error here, so the draft ends before any
// selection.
common::Result<TemplateRoom> room_after_mint(const params::ChainParams& params, const MineTarget& target,
                                             std::uint64_t subsidy, const MineTools& tools) {
  TemplateRoom room{params.max_block_weight, params.verify_budget_max};
  if (target.ring_address.empty()) return room;
  auto provisional = tools.mint(params, target.ring_address, subsidy);
  if (!provisional) return std::unexpected(provisional.error());
  // Capped to 32 bits before the narrowing cast, which would otherwise wrap a huge length into a
  // small one. With a limit of 1000, a mint of 300 leaves 700 and one of 1200 leaves 0.
  const std::uint64_t length = std::min<std::uint64_t>(muroknative::serialized_full_length(*provisional),
                                                        std::numeric_limits<std::uint32_t>::max());
  room.weight = length < room.weight ? room.weight - std::uint32_t(length) : 0;
  if (auto cost = mempool::compute_tx_cost(&*provisional, nullptr)) {
    room.cost = cost->total < room.cost ? room.cost - cost->total : 0;
  }
  return room;
}

std::string joined_txids(const std::vector<muroknative::MurokNativeTxV1>& txs) {
  std::string out;
  for (const auto& tx : txs) {
    if (!out.empty()) out += ',';
    out += common::to_hex(muroknative::tx_id(tx));
  }
  return out;
}

common::Result<mining::TemplateV21> select_template(chain::Chain& chain, mempool::MempoolV21* pool,
                                                    const MineTarget& target, std::int64_t height,
                                                    const MineTools& tools) {
  // No pool means an empty selection, not an error; the draft then holds at most the mint.
  if (pool == nullptr) return mining::TemplateV21{};
  auto room = room_after_mint(chain.params(), target, subsidy_at(chain.params(), height), tools);
  if (!room) return std::unexpected(room.error());
  const mempool::InfoV21 info = pool->info();
  tools.template_log.printf(
      "[Mine][CR5S] template_start height={} mempool_txs={} mempool_bytes={} mempool_weight={} mempool_vweight={} "
      "max_weight={} max_cost={} marker={}",
      height, info.txs, info.bytes, info.weight, info.vweight, room->weight, room->cost, kTemplateMarker);
  // The lambda limits how long the chain's read access is held: it covers the selection against
  // the key images and ends before the log line is formatted.
  auto selected = [&] {
    const auto held = chain.read();
    return mining::build_template_v21(held, chain.ring_state().key_images(), pool, room->weight, room->cost);
  }();
  if (!selected) return selected;
  tools.template_log.printf(
      "[Mine][CR5S] template_selected height={} selected={} fees={} weight={} cost={} txids={} marker={}", height,
      selected->txs.size(), selected->total_fee, selected->total_weight, selected->total_cost,
      joined_txids(selected->txs), kTemplateMarker);
  return selected;
}

// Builds the block's only plain transaction. Its single input spends nothing: the index 0xFFFFFFFF
// marks it as a coinbase, and the script field carries free text, copied byte for byte.
wire::TxV1 coinbase_tx(std::string_view text, std::int64_t value, const common::Bytes& script) {
  wire::TxIn in;
  in.previous_out_point.index = 0xFFFFFFFF;
  in.script_sig.assign(text.begin(), text.end());
  in.sequence = 0xFFFFFFFF;
  wire::TxV1 tx;
  tx.version = 1;
  tx.tx_in.push_back(std::move(in));
  tx.tx_out.push_back({value, script});
  return tx;
}

// What a draft builds on: the head, or, while the native state waits for a payload, what
// PayloadWait says once the wait is long enough (beside_wait: no ring transactions then).
struct MiningBase {
  chain::BlockIndex parent;
  bool beside_wait = false;
};

// Chooses the parent and also moves the payload wait on, so calling it is not a pure query. It
// runs for each draft and again whenever SearchWatch checks whether the draft still has the right
// parent.
common::Result<MiningBase> mining_base(chain::Chain& chain, const MineTools& tools) {
  const auto reader = chain.read();
  auto head = reader->head();
  if (!head) return std::unexpected(head.error());
  // An all-zero hash is how an empty chain reports its head.
  if (*head == hash::Hash{}) return common::fail("chain db has no head (genesis not initialized)");
  auto head_record = reader->get_bi(*head);
  if (!head_record) return std::unexpected(head_record.error());
  if (!*head_record) return common::fail("missing head block index");
  // Without a wait object the head is the parent even while the native state lags behind it.
  PayloadWait* wait = tools.payload_wait;
  if (wait == nullptr) return MiningBase{**head_record};
  const chainstate::NativeProgress progress = chain.native_progress();
  // The gap is closed, so the wait is forgotten; a later gap starts its own count from zero.
  if (!progress.gap) {
    wait->clear();
    return MiningBase{**head_record};
  }
  // Still within the wait: the error carries kWaitingForPayloadError as its cause, by which
  // MinerLoop::cycle tells a skipped turn from a failed one.
  if (!wait->outgrown(progress.gap->block, tools.clock.steady_now())) {
    return common::fail(common::Error::with_cause(
        fmt::format("native state catching up native_height={} missing_height={} block={}", progress.height,
                    progress.gap->height, common::to_hex(progress.gap->block)),
        kWaitingForPayloadError));
  }
  // On what was built beside the wait, while it is stored; else on the last block whose payloads
  // are all applied.
  if (const auto& built = wait->built()) {
    auto record = reader->get_bi(*built);
    if (!record) return std::unexpected(record.error());
    if (*record) return MiningBase{**record, true};
  }
  auto native = reader->canon_hash(progress.height);
  if (!native) return std::unexpected(native.error());
  if (!*native) return common::fail(common::own_failure(common::Error("missing canonical native block")));
  auto record = reader->get_bi(**native);
  if (!record) return std::unexpected(record.error());
  if (!*record) return common::fail(common::own_failure(common::Error("missing canonical native block")));
  return MiningBase{**record, true};
}

// The block time: now, or one second past the head when the head is not behind the clock.
std::uint32_t next_block_time(std::uint32_t head_time, const common::Clock& clock) {
  // A head at 100 gives 105 when the clock says 105, and 101 when it says 100 or less, so the new
  // time is later than the parent's.
  const auto now = std::uint32_t(clock.now().unix_seconds());
  return head_time < now ? now : head_time + 1;
}

// Follows one mining call across its drafts: what the current draft was made from, and the hashes
// tried since the last progress line.
class SearchWatch {
 public:
  // The report timer starts here and not at each draft, so progress lines keep their pace when
  // drafts are replaced often. `tools` is kept by reference and must outlive the watch.
  SearchWatch(chain::Chain& chain, const mempool::MempoolV21* pool, const MineTools& tools)
      : chain_(chain), pool_(pool), tools_(tools), last_report_(tools.clock.steady_now()) {}

  // Right before a draft: the pool's admissions it may see and its time. A transaction admitted
  // while the draft is made counts as new, so it is mined by the next draft at the latest.
  void drafting() {
    admitted_ = pool_ ? pool_->admitted_total() : 0;
    drafted_ = tools_.clock.steady_now();
  }

  // After `tries` more nonces on the draft of `height` on `parent`: prints the progress line when it
  // is due, and says whether the draft is to be made again. A parent that cannot be chosen makes it
  // so too: the next draft returns that error.
  bool stale_after(std::uint64_t tries, std::int64_t height, const hash::Hash& parent) {
    hashes_ += tries;
    const common::Clock::SteadyTime now = tools_.clock.steady_now();
    if (tools_.progress != nullptr && now - last_report_ >= kMiningProgressEvery) report(height, now);
    if (now - drafted_ >= kTemplateMaxAge) return true;
    if (pool_ != nullptr && pool_->admitted_total() != admitted_) return true;
    // Asking for the parent again catches a new head as well as a change in the payload wait, such
    // as a gap that has closed or been outgrown.
    const auto base = mining_base(chain_, tools_);
    return !base || base->parent.hash != parent;
  }

 private:
  void report(std::int64_t height, common::Clock::SteadyTime now) {
    // The rate covers only the time since the last line: 3,000,000 hashes in 10 seconds print as
    // 300000. The template age is counted from the draft instead, cut to whole seconds.
    const double seconds = std::chrono::duration<double>(now - last_report_).count();
    const common::Duration age = common::truncate_duration(now - drafted_, std::chrono::seconds(1));
    tools_.progress->printf("[Mine] progress height={} hashes_per_second={} template_age={}", height,
                            std::uint64_t(double(hashes_) / seconds), common::format_duration(age));
    hashes_ = 0;
    last_report_ = now;
  }

  chain::Chain& chain_;
  const mempool::MempoolV21* const pool_;
  const MineTools& tools_;
  common::Clock::SteadyTime last_report_;
  // Set by drafting(), which must run before the first stale_after(); otherwise the age would be
  // measured from the clock's zero point.
  common::Clock::SteadyTime drafted_{};
  // The pool's running total of admissions, not its size: a removal paired with an admission
  // leaves the size equal but still changes this.
  std::uint64_t admitted_ = 0;
  std::uint64_t hashes_ = 0;
};

// Searches the draft's nonce, kNoncesPerLook at a time, and moves its time on (taking the bits for
// it again) when no nonce passes. True once the header holds a passing nonce, false when the watch
// finds the draft stale.
common::Result<bool> search_draft(chain::Chain& chain, BlockDraft& draft, const MineTools& tools, SearchWatch& watch) {
  using Outcome = pow::NonceSearchResult::Outcome;
  // A reference into the draft, so the bits, time and nonce that pass are already in the block the
  // caller stores.
  pow::HeaderV1& header = draft.block.header;
  for (;; ++header.time) {
    auto bits = chain::expected_bits_on(chain.params(), draft.parent, header.time);
    if (!bits) return std::unexpected(bits.error());
    header.bits = *bits;
    // 64 bits wide so that `next` can reach 0x100000000 and end the loop. A 32-bit counter would
    // wrap to 0 and search the same nonces for ever.
    for (std::uint64_t next = 0; next <= 0xFFFFFFFF;) {
      header.nonce = std::uint32_t(next);
      auto searched = pow::search_nonce(header, chain.params(), tools.stop, kNoncesPerLook);
      if (!searched) return std::unexpected(searched.error());
      if (searched->outcome == Outcome::stopped) return common::fail(kMiningStopped);
      if (searched->outcome == Outcome::found) {
        header.nonce = searched->nonce;
        return true;
      }
      // The first nonce not yet tried. A search from 1000 that pauses at 5000 counts 4000 tries
      // and resumes at 5000; a wrapped one ends at 0x100000000, after which the time moves on by a
      // second.
      const std::uint64_t end = searched->outcome == Outcome::wrapped ? 0x100000000 : searched->nonce;
      if (watch.stale_after(end - next, draft.height, header.prev_hash)) return false;
      next = end;
    }
  }
}

// Takes the transaction of `draft`'s payload that `refused` names out of the pool when it is pooled
// (not the mint, nor gone meanwhile), recorded as admission would refuse it, so that its senders
// read a refusal and re-send it on their pacing, not at once as lost; the template log says which
// and why.
void drop_from_pool(mempool::MempoolV21& pool, const BlockDraft& draft, const chainstate::RefusedBlockTx& refused,
                    const common::Error& refusal, const MineTools& tools) {
  // REQUIRES: `refused.position` is an index into the draft's sidecar, since it is used without a
  // check.
  const hash::Hash txid = muroknative::tx_id(draft.sidecar[refused.position]);
  if (!pool.remove_refused_by_chain(txid, refused)) return;
  tools.template_log.printf("[Mine] refused transaction removed from the pool height={} txid={} err={}", draft.height,
                            common::to_hex(txid), refusal.message());
}

// When the chain refused `draft`'s block for one of its transactions, that one leaves the pool, and
// so does each other of its pooled transactions that the chain's checks before the proofs refuse
// (key images, ring members): a block refused for one of them would cost another search, each. A
// failure of this node, of the block or of a check, takes nothing out.
void drop_refused_transactions(chain::Chain& chain, mempool::MempoolV21* pool, const BlockDraft& draft,
                               const common::Error& refusal, const MineTools& tools) {
  // A refusal that names no transaction, or a position outside the sidecar, gives nothing to act
  // on, and the pool stays as it is.
  const chainstate::RefusedBlockTx* named = refusal.value_of(chainstate::kRefusedBlockTx);
  if (pool == nullptr || named == nullptr || named->position >= draft.sidecar.size()) return;
  drop_from_pool(*pool, draft, *named, refusal, tools);
  const auto held = chain.read();  // the native state stays as it is for the walk
  for (std::size_t i = 0; i < draft.sidecar.size(); ++i) {
    // The named one is already dealt with. The pool lookup passes over the mint, which was never
    // pooled, and whatever has left the pool since the draft.
    if (i == named->position || !pool->has_tx(muroknative::tx_id(draft.sidecar[i]))) continue;
    const common::Status checked = chain.ring_state().check_spend_before_proof(i, draft.sidecar[i]);
    if (checked) continue;
    if (const chainstate::RefusedBlockTx* other = checked.error().value_of(chainstate::kRefusedBlockTx)) {
      drop_from_pool(*pool, draft, *other, checked.error(), tools);
    }
  }
}

}  // namespace

// Restarts the count whenever the missing block differs from the one waited for, and drops what
// was built beside the old gap. With a limit of 60 seconds, a gap first seen at 100 is outgrown
// from 160 on. Asking is what starts the count, so the time before the first call is not included.
bool PayloadWait::outgrown(const hash::Hash& gap, common::Clock::SteadyTime now) {
  if (gap_ != gap) {
    gap_ = gap;
    since_ = now;
    built_.reset();
  }
  return now - since_ >= outgrow_after_;
}

void PayloadWait::clear() {
  gap_.reset();
  built_.reset();
}

// Just the exact value "1" allows it; "true" or "1 " count as unset.
bool legacy_mine_allowed(const params::EnvLookup& env) {
  const auto value = env(std::string(kAllowLegacyMineVar));
  return value && *value == "1";
}

// Tries the address as empty, then as a ring address, then as a version 0 witness address. On
// mainnet the first and last are refused unless the legacy switch is set, so a ring address is the
// one kind accepted without it.
common::Result<MineTarget> parse_mine_target(const params::ChainParams& params, std::string_view address,
                                             const params::EnvLookup& env) {
  const std::string_view trimmed = common::trim_space(address);
  const bool production = params.net == "mainnet";
  if (trimmed.empty()) {
    if (production && !legacy_mine_allowed(env)) {
      return common::fail("production mining requires -address tvlr1... (empty coinbase disabled)");
    }
    return MineTarget{{kAnyoneCanSpend}, {}};
  }
  auto ring = addr::decode_ring_address(&params, trimmed);
  // The trimmed text is kept, not the decoded form, because the mint function takes the address as
  // a string.
  if (ring) return MineTarget{{kAnyoneCanSpend}, std::string(trimmed)};
  auto program = addr::decode_segwit_v0(params.bech32_hrp, trimmed);
  // Neither kind: a ring address is what a miner is asked for, so the refusal names it.
  if (!program) return common::fail("invalid ring address: {}", ring.error().message());
  if (production && !legacy_mine_allowed(env)) {
    return common::fail("transparent mining payout is disabled on mainnet production path; use tvlr1...");
  }
  // Byte 0 keeps the zero of the fill and serves as the witness version, so a 20-byte program
  // gives a script of 22 bytes.
  MineTarget target{common::Bytes(2 + program->size()), {}};
  target.payout_script[1] = 0x14;  // witness version 0, a 20-byte push
  std::ranges::copy(*program, target.payout_script.begin() + 2);
  return target;
}

// Each step needs the one before: selection gives the fees, the fees set the mint's amount, the
// finished sidecar gives the commitment, the commitment goes into the coinbase text, and the
// coinbase id becomes the merkle root. Changing the sidecar or the coinbase afterwards would break
// that chain. The header's bits and nonce are left for search_draft.
common::Result<BlockDraft> draft_next_block(chain::Chain& chain, mempool::MempoolV21* pool, const MineTarget& target,
                                            std::string_view message, const MineTools& tools) {
  const params::ChainParams& params = chain.params();
  auto base = mining_base(chain, tools);
  if (!base) return std::unexpected(base.error());
  const chain::BlockIndex& parent = base->parent;

  BlockDraft draft;
  draft.height = parent.height + 1;
  draft.parent = parent;
  draft.beside_wait = base->beside_wait;
  const std::uint64_t subsidy = subsidy_at(params, draft.height);
  // Beside a wait the pool is withheld, so the sidecar holds at most the mint.
  auto selected = select_template(chain, base->beside_wait ? nullptr : pool, target, draft.height, tools);
  if (!selected) return std::unexpected(selected.error());

  if (!target.ring_address.empty()) {
    // The real mint, now with fees: a subsidy of 50 and fees of 3 mint 53. It goes in first, so
    // position 0 of the sidecar is the mint whenever the target is a ring address.
    auto mint = tools.mint(params, target.ring_address, subsidy + selected->total_fee);
    if (!mint) return std::unexpected(mint.error());
    draft.sidecar.push_back(std::move(*mint));
  }
  std::move(selected->txs.begin(), selected->txs.end(), std::back_inserter(draft.sidecar));

  // Height and time make the text, and so the coinbase id, differ between drafts even when the
  // message is the same. Height 120, time 5000 and message "hi" give "coinbase:120:5000:hi", with
  // the payload tag and commitment after another colon when there is a sidecar.
  std::string text = fmt::format("coinbase:{}:{}:{}", draft.height, tools.clock.now().unix_nanoseconds(), message);
  if (!draft.sidecar.empty()) {
    text += ':';
    text += chain::kRingPayloadTag;
    text += chain::ring_payload_commitment_hex(draft.sidecar);
  }
  wire::BlockV1& block = draft.block;
  // The reward is paid in one place: with a ring address the mint carries it and this output is 0;
  // otherwise this output pays the subsidy.
  block.txs.push_back(
      coinbase_tx(text, target.ring_address.empty() ? std::int64_t(subsidy) : 0, target.payout_script));
  const hash::Hash coinbase_id = block.txs[0].txid();
  block.header.version = 1;
  block.header.prev_hash = parent.hash;
  // The block has a single plain transaction, so the root is taken over one id; the ring
  // transactions are bound through the commitment in the coinbase text.
  block.header.merkle_root = merkle::root(std::span(&coinbase_id, 1));
  block.header.time = next_block_time(parent.time, tools.clock);
  return draft;
}

// Returns on the first stored block or the first error; a stale draft is neither and just leads to
// a new one. The chain is asked to store a block only once its nonce has passed.
common::Result<MinedBlock> mine_next_block(chain::Chain& chain, mempool::MempoolV21* pool, const MineTarget& target,
                                           std::string_view message, const MineTools& tools) {
  SearchWatch watch(chain, pool, tools);
  for (;;) {
    watch.drafting();
    auto draft = draft_next_block(chain, pool, target, message, tools);
    if (!draft) return std::unexpected(draft.error());
    auto found = search_draft(chain, *draft, tools, watch);
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    chain::PayloadChanges payloads;
    auto stored = chain.store_mined_block(draft->block, draft->sidecar, &payloads);
    // Runs before `stored` is looked at, so payload changes reported by a store that failed reach
    // the pool too. The mining loop supplies a function that settles through the node; other
    // callers fall back to the chain and the given pool.
    if (tools.settle_pool) {
      tools.settle_pool(payloads);
    } else {
      (void)chain.settle_ring_pool(pool, payloads);
    }
    if (!stored) {
      // Without this the next attempt could select the same refused transaction and spend another
      // full search on it.
      drop_refused_transactions(chain, pool, *draft, stored.error(), tools);
      return std::unexpected(stored.error());
    }
    // `payload_wait` is not null here, because mining_base sets beside_wait only when it has one.
    // Recording the block lets the next draft build on it instead of starting again from the last
    // applied block.
    if (draft->beside_wait) tools.payload_wait->built_beside(*stored);
    return MinedBlock{draft->height, draft->block.header.nonce, std::move(draft->sidecar), *stored};
  }
}

// Gives a duration from 0 up to but not including `d`: with `d` at 10 ticks, a draw of 27 gives 7.
// Zero or negative `d` gives zero without using the random source.
common::Duration duration_jitter(common::Duration d, common::RandomSource& random) {
  if (d <= common::Duration::zero()) return common::Duration::zero();
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  std::uint64_t draw = 0;
  for (std::uint8_t b : bytes) draw = (draw << 8) | b;
  draw &= 0x7FFFFFFFFFFFFFFF;  // the sign dropped
  return common::Duration(std::int64_t(draw % std::uint64_t(d.count())));
}

// An empty result allows mining; other text is the reason to skip, ready for the log. The peer
// requirement comes first because it holds even when the sync-safe checks are switched off.
std::string mine_sync_decision(std::int64_t peer_count, const MineGate& gate, common::Time now,
                               const p2p::SyncStatus& sync) {
  if (gate.require_peers && peer_count <= 0) return "no peers connected";
  if (!gate.sync_safe) return {};
  if (sync.local_height < 0) return "local tip unknown";
  if (sync.remote_tip > 0) {
    // A negative limit counts as 0. With the local chain at 97 and the remote tip at 100 the lag
    // is 3: a limit of 2 refuses, a limit of 3 allows. A local chain that is ahead has a negative
    // lag and passes.
    const std::int64_t max_lag = std::max<std::int64_t>(gate.max_lag, 0);
    const std::int64_t lag = sync.remote_tip - sync.local_height;
    if (lag > max_lag) {
      return fmt::format("sync-safe gate lag={} max_lag={} local={} remote={} status={}", lag, max_lag,
                         sync.local_height, sync.remote_tip, sync.state);
    }
  } else if (peer_count > 0 && sync.local_height <= 0) {
    // With no known remote tip, mining is held back only when peers are connected and the local
    // chain is still at height 0, since it may simply not have synced yet.
    return fmt::format("remote tip unknown peers={} local={} status={}", peer_count, sync.local_height, sync.state);
  }
  if (gate.min_tip_age > common::Duration::zero() && sync.last_block_at) {
    const common::Duration age = now - *sync.last_block_at;
    // A last block dated ahead of the clock has a negative age and does not hold mining back.
    if (age >= common::Duration::zero() && age < gate.min_tip_age) {
      return fmt::format("tip age {} below min {}",
                         common::format_duration(common::truncate_duration(age, std::chrono::milliseconds(1))),
                         common::format_duration(gate.min_tip_age));
    }
  }
  return {};
}

std::string mine_sync_safe(const p2p::Node* node, const MineGate& gate, common::Time now) {
  if (node == nullptr) return "node not ready";
  return mine_sync_decision(std::int64_t(node->peer_count()), gate, now, node->sync_snapshot());
}

// Books a mined block's payout in the pool file. The block is already stored by then, so a failure
// is logged and not returned.
void record_pool_payout(const std::filesystem::path& pool_path, const params::ChainParams& params,
                        std::int64_t height, const std::vector<muroknative::MurokNativeTxV1>& sidecar,
                        common::Logger& out) {
  std::uint64_t amount = subsidy_at(params, height);
  // Starts at 1 because position 0 holds the mint of a ring payout. A subsidy of 50 with pooled
  // fees of 2 and 1 gives 53, the sum minted for such a block.
  for (std::size_t i = 1; i < sidecar.size(); ++i) amount += sidecar[i].fee;
  // Tells afterwards where the update failed: still `load` if the callback was not reached, `plan`
  // if the callback returned an error, and `save` if the failure came after it.
  enum class Stage { load, plan, save } stage = Stage::load;
  std::size_t participants = 0;
  std::string mode;
  const common::Status updated = pool::update(pool_path, [&](pool::Config& config) -> common::Status {
    stage = Stage::plan;
    auto plan = config.payout_plan(amount);
    if (!plan) return std::unexpected(plan.error());
    participants = plan->size();
    config.mark_payout(std::uint64_t(height));
    mode = config.accounting_mode;
    stage = Stage::save;
    return {};
  });
  if (!updated) {
    switch (stage) {
      case Stage::load:
        out.printf("[Pool] load_failed path={} err={}", pool_path.string(), updated.error().message());
        return;
      case Stage::plan:
        out.printf("[Pool] payout_plan_failed height={} err={}", height, updated.error().message());
        return;
      case Stage::save:
        out.printf("[Pool] save_failed path={} height={} err={}", pool_path.string(), height,
                   updated.error().message());
        return;
    }
  }
  out.printf("[Pool] payout_accounting height={} amount_atomic={} participants={} mode={} marker={}", height, amount,
             participants, mode, kPoolMarker);
}

MinerLoop::MinerLoop(Parts parts, MinerLoopSettings settings)
    : parts_(std::move(parts)), settings_(std::move(settings)) {
  // Started in the body, when all members are initialised, because run() uses them at once.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

MinerLoop::~MinerLoop() {
  // Stops and joins before any member is destroyed, since the thread uses them through `this`. The
  // stop also reaches a running nonce search and the sleeps, so the join need not wait for a block
  // to be found.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// Waits a random part of the startup jitter once, then works first and sleeps after, so the first
// attempt does not wait a full interval. A false result from sleep ends the thread.
void MinerLoop::run(std::stop_token stop) {
  const common::Duration startup = duration_jitter(settings_.startup_jitter, parts_.random);
  if (startup > common::Duration::zero()) {
    parts_.out.printf("[Mine][CR5T17] startup jitter wait={} marker={}", common::format_duration(startup),
                      kMinerLoopMarker);
    if (!parts_.clock.sleep(startup, stop)) return;
  }
  for (;;) {
    cycle(stop);
    // The jitter is drawn anew for each wait and only lengthens it: 60 seconds with a jitter of 10
    // gives 60 to just under 70.
    common::Duration wait = settings_.interval + duration_jitter(settings_.tick_jitter, parts_.random);
    if (wait <= common::Duration::zero()) wait = settings_.interval;
    if (!parts_.clock.sleep(wait, stop)) return;
  }
}

// One attempt: gate, mine, announce, book the payout, log. An early return leaves the next try to
// run(), so a failure does not end the loop.
void MinerLoop::cycle(std::stop_token stop) {
  const std::string refusal = mine_sync_safe(&parts_.node, settings_.gate, parts_.clock.now());
  if (!refusal.empty()) {
    parts_.out.printf("[Mine][CR5T17] skipped: {} marker={}", refusal, kMinerLoopMarker);
    return;
  }
  // The tools are made for this attempt, but `payload_wait_` belongs to the loop: the wait for a
  // missing payload has to add up over many cycles, and would start again each time if it lived
  // here.
  const MineTools tools{parts_.clock,
                        parts_.mint,
                        parts_.template_log,
                        stop,
                        &parts_.out,
                        &payload_wait_,
                        [this](const chain::PayloadChanges& changes) { parts_.node.settle_ring_pool(changes); }};
  auto mined = mine_next_block(parts_.chain, parts_.pool, settings_.target, settings_.message, tools);
  if (!mined) {
    // A wait for a payload is logged as a skip, a stop request is not logged because the loop is
    // ending, and anything else is a failure.
    if (mined.error().is(kWaitingForPayloadError)) {
      parts_.out.printf("[Mine][CR5T17] skipped: {} marker={}", mined.error().message(), kMinerLoopMarker);
    } else if (!mined.error().is(kMiningStopped)) {
      parts_.out.printf("[Mine] failed: {}", mined.error().message());
    }
    return;
  }
  // Announced only now that the chain has stored the block. The ring transactions follow as a
  // separate message, sent with the block's hash and left out when there are none.
  parts_.node.broadcast_inv_block("", mined->hash);
  if (!mined->sidecar.empty()) parts_.node.broadcast_murok_native_block_sidecar(mined->sidecar, mined->hash);
  // A blank `pool_config` turns the bookkeeping off; the file that is updated is named by
  // `pool_path`.
  if (!common::trim_space(settings_.pool_config).empty()) {
    record_pool_payout(settings_.pool_path, parts_.chain.params(), mined->height, mined->sidecar, parts_.out);
  }
  parts_.out.printf("[Mine] mined height={} hash(le)={} nonce={} ring_payload_txs={} marker={}", mined->height,
                    common::to_hex(mined->hash), mined->nonce, mined->sidecar.size(), kMinerLoopMarker);
}

}  // namespace tarvel::mining
