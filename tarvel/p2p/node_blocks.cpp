// Blocks, headers and ring payload sidecars received from peers: acceptance into the chain with
// the bookkeeping that follows (log, sync state, sidecar requests, payload application, relay,
// the download window), the header announcements with the seed-following rewind, and the paging
// of the initial download.

#include <algorithm>

#include "common/hex.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/peer_sync.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/protocol/pow/target.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/cum_work.h"
#include "tarvel/state/chain/ring_payload.h"

namespace tarvel::p2p {
namespace {

constexpr double kDefaultReorgGate = 0.95;
// Announced blocks further than this below the announced tip are fetched whole: their transactions
// left the pools long ago, so a compact block of them would only add a round trip for them.
constexpr std::int64_t kCompactWithinTip = 16;
// The README section that tells an operator the way back to a branch the node refused.
constexpr std::string_view kRefusedBranchSection = "A node that keeps its own branch";

// Where a seed's answer leaves this node's chain.
struct SeedFork {
  chain::BlockIndex block;
  std::span<const Header80> above;  // the answer's headers past `block`
};

// The answer's highest header canonical here, or, when none is, `first_parent` (the block its first
// header names as parent). A sparse locator makes a peer answer from below the real fork, with
// blocks both chains hold: a rewind to the first parent would disconnect those too. The answer
// links up from its first parent, so the headers canonical here come first, and the scan stops at
// the first that is not; a break in the links is refused later, by the work check.
std::optional<SeedFork> seed_fork(const chain::Chain& chain, std::span<const Header80> headers,
                                  const chain::BlockIndex& first_parent) {
  const auto view = chain.read();
  std::size_t shared = 0;
  Hash highest = first_parent.hash;
  for (; shared < headers.size(); ++shared) {
    const Hash hash = pow::HeaderV1::parse(headers[shared]).hash_le();
    const auto canonical = view->canon_hash(first_parent.height + 1 + std::int64_t(shared));
    if (!canonical || *canonical != hash) break;
    highest = hash;
  }
  if (shared == 0) return SeedFork{first_parent, headers};
  const auto record = view->get_bi(highest);
  if (!record || !*record) return std::nullopt;
  return SeedFork{**record, headers.subspan(shared)};
}

}  // namespace

std::uint32_t Node::latest_acceptable_time() const {
  return std::uint32_t(std::uint64_t(env_.clock->now().unix_seconds()) + params_.max_future_drift);
}

bool Node::too_far_in_future(std::uint32_t time) const {
  return params_.max_future_drift != 0 && time > latest_acceptable_time();
}

std::optional<chain::BlockIndex> Node::block_record(const Hash& hash) const {
  if (services_.chain == nullptr) return std::nullopt;
  auto record = services_.chain->read()->get_bi(hash);
  if (!record || !*record) return std::nullopt;
  return **record;
}

// ---- blocks ----

Node::BlockTaken Node::accept_block(const wire::BlockV1& block, const std::string& remote, Conn& conn,
                                    PeerSync& sync) {
  chain::Chain* chain = services_.chain;
  const Hash received = block.header.hash_le();
  sync.received(received);
  if (syncmgr::Manager* parallel = parallel_sync_manager()) parallel->on_block(received);
  if (chain == nullptr) return {};
  // A block dated too far ahead would steer the difficulty of the blocks after it, so it waits for
  // its time. Only one that shows its proof of work is remembered: no one fills the memory for free.
  if (too_far_in_future(block.header.time)) {
    if (pow::validate_header_pow(block.header, params_)) {
      future_blocks_.remember(received, block.header.time);
      log_.print(fmt::format("[Sync] future block held back peer={} block={} time={}", remote, common::to_hex(received),
                             block.header.time));
    }
    return {};
  }
  future_blocks_.forget(received);
  const bool known = block_record(received).has_value();
  chain::PayloadChanges payloads;
  const auto stored = chain->store_block(block, &payloads);
  settle_ring_pool(payloads);  // also after a refusal: a switch that returned moved payloads too
  if (!stored) {
    const chain::BlockOutcome outcome = chain::block_outcome(stored.error());
    if (outcome == chain::BlockOutcome::own_failure) {
      log_.print(fmt::format("[Sync] block not taken, own failure peer={} block={} err={}", remote,
                             common::to_hex(received), stored.error().message()));
    } else if (const chain::TooDeepSwitch* refused = stored.error().value_of(chain::kReorgTooDeepError)) {
      say_refused_branch(received, *refused, remote);
    }
    return {.points = block_refusal_points(outcome), .payload_awaited = false};
  }
  const Hash& hash = *stored;
  const auto record_of_stored = block_record(hash);
  if (record_of_stored) {
    log_.print(fmt::format("Synced new block: height={}, hash={}", record_of_stored->height, common::to_hex(hash)));
    note_synced_block(record_of_stored->height);
  }
  // A block and its payload travel apart: whichever comes second completes the pair. The chain
  // applied the payload with the block if it was here and every payload below is applied.
  // A node catching up would announce every old block it stores, one message each, to peers that
  // hold them, beyond what their limits let through; it announces a block once it has caught up.
  const bool announce = !known && (!record_of_stored || record_of_stored->height >= remote_tip());
  BlockTaken taken;
  taken.payload_awaited = track_missing_payload(hash, remote, /*hold_announcement=*/announce);
  if (chain->native_progress().catching_up()) {
    apply_payloads_in_order(remote, conn, "canonical_apply_failed", /*with_expected=*/true);
  }
  note_native_caught_up();  // a switch to a branch whose payloads are all here ends a wait too
  // A block stored before is no news: announced again, it would only send peers that lack its
  // payload asking this node once more. A new one whose payload may still follow is announced with
  // it: fetched from here in between, it would come without.
  if (announce && !taken.payload_awaited) broadcast_inv_block(remote, hash);
  return taken;
}

void Node::say_refused_branch(const Hash& block, const chain::TooDeepSwitch& refused, const std::string& remote) {
  if (!refused_branches_.line_due(refused.fork, refused.fork_height, env_.clock->steady_now())) return;
  log_.print(
      fmt::format("[Reorg] heavier branch refused: too deep tip={} height={} fork={} disconnect={} limit={} "
                  "peer={}; see README \"{}\"",
                  common::to_hex(block), refused.target_height, refused.fork_height, refused.disconnect, refused.limit,
                  remote, kRefusedBranchSection));
}

void Node::say_stored_refused_branch(const Hash& last, const std::string& remote) {
  if (refused_branches_.said_lately(env_.clock->steady_now())) return;
  const auto refused = services_.chain->depth_refusal_of_switch_to(last);
  if (refused && *refused) say_refused_branch(last, **refused, remote);
}

void Node::accept_block_sidecar(const RingSidecar& sidecar, const std::string& remote, Conn& conn) {
  chain::Chain* chain = services_.chain;
  if (chain == nullptr || services_.db == nullptr) return;
  // The stored payload of a known block is what its connection and disconnection read back: one
  // that does not match the block's commitment, or any payload once it is applied, would corrupt
  // the native state on the next reorganisation, so neither replaces what is stored.
  const auto record = block_record(sidecar.block_hash);
  if (record) {
    const auto applied = chain::murok_native_block_payload_applied(*services_.db, sidecar.block_hash);
    if (!applied || *applied) return;
    const auto expected = chain->expected_ring_payload_commitment_hex(*record);
    if (!expected || *expected != chain::ring_payload_commitment_hex(sidecar.txs)) return;
  }
  if (!chain::store_murok_native_block_payload(*services_.db, sidecar.txs, sidecar.block_hash)) return;
  if (!record) return;
  // The block's announcement waited for it; or it was asked for beyond its block's answer, missing
  // here a while, and peers that took the block from this node meanwhile may be waiting for it too.
  if (const auto forgotten = payload_fetch_.forget(sidecar.block_hash);
      forgotten.requested || forgotten.announcement_held) {
    broadcast_inv_block(remote, sidecar.block_hash);
  }
  apply_payloads_in_order(remote, conn, "apply_failed_after_block_sidecar", /*with_expected=*/false);
}

void Node::ibd_maybe_page(const std::string& remote, Conn& conn, PeerSync& sync) {
  const auto next = sync.after_block([&] {
    const std::int64_t remote_tip = sync_snapshot().remote_tip;
    return remote_tip < 1 || tip_height() >= remote_tip;
  });
  if (next == PeerSync::Next::ask) ibd_send_getblocks(remote, conn, sync);
  if (next == PeerSync::Next::end) download_ended(conn);
}

void Node::ask_for_due_future_blocks(const std::string& remote, Conn& conn) {
  const std::vector<Hash> due = future_blocks_.due(latest_acceptable_time(), env_.clock->steady_now());
  if (due.empty()) return;
  (void)request_blocks(remote, conn, due);
}

// ---- headers ----

bool Node::heavier_valid_branch(std::span<const Header80> headers, const chain::BlockIndex& fork,
                                const chain::BlockIndex& tip) const {
  pow::BigInt work = 0;
  Hash prev = fork.hash;
  for (const Header80& bytes : headers) {
    const auto header = pow::HeaderV1::parse(bytes);
    if (header.prev_hash != prev || !pow::validate_header_pow(header, params_)) return false;
    work += pow::work_from_bits(header.bits);
    prev = header.hash_le();
  }
  return work > chain::cum_work_value(tip.cum_work) - chain::cum_work_value(fork.cum_work);
}

void Node::rewind_to_seed_fork(const chain::BlockIndex& fork, const chain::BlockIndex& tip, const std::string& remote,
                               Conn& conn, PeerSync& sync) {
  const std::pair<Hash, Hash> attempt{fork.hash, tip.hash};
  {
    common::MutexLock lock(seed_rewinds_mu_);
    const auto refused = refused_seed_rewinds_.find(remote);
    if (refused != refused_seed_rewinds_.end() && refused->second == attempt) return;
  }
  const bool prune = settings_.sync_prune_detached;
  chain::PayloadChanges payloads;
  const common::Status rewound = services_.chain->rewind_to_height(fork.height, prune, &payloads);
  std::vector<Hash> restored = settle_pool(payloads);
  // A rewind that failed may still have happened: one that reached the fork and then failed to
  // forget the blocks above it. The tip tells.
  const auto at = [&] {
    const auto now = services_.chain->read()->tip();
    return now && *now && (*now)->hash == fork.hash;
  };
  if (rewound || at()) {
    log_.print(fmt::format("[Reorg] seed divergence: rewound tip {} -> fork {} prune={} peer={}{}", tip.height,
                           fork.height, prune, remote,
                           rewound ? std::string() : fmt::format(" purge_err={}", rewound.error().message())));
    hold_restored(remote, conn, std::move(restored));
    sync.reset();
    ibd_send_getblocks(remote, conn, sync);
    return;
  }
  push_restored(restored);
  log_.print(fmt::format("[Reorg] seed divergence: rewind tip {} -> fork {} refused: {} prune={} peer={}", tip.height,
                         fork.height, rewound.error().message(), prune, remote));
  common::MutexLock lock(seed_rewinds_mu_);
  refused_seed_rewinds_.insert_or_assign(remote, attempt);
}

bool Node::handle_headers(const std::vector<Header80>& headers, const std::string& remote, Conn& conn,
                          PeerSync& sync, bool outbound, bool trusted) {
  chain::Chain* chain = services_.chain;
  if (chain == nullptr) return false;
  const auto n = std::int64_t(headers.size());
  double gate = settings_.sync_reorg_gate;
  if (gate <= 0) gate = kDefaultReorgGate;
  if (gate > 1) gate = 1;

  const std::int64_t local_tip = tip_height();
  std::int64_t remote_tip = sync_snapshot().remote_tip;
  std::optional<chain::BlockIndex> fork;
  std::int64_t first_prev_height = -1;
  if (n >= 1) {
    const Hash prev = pow::HeaderV1::parse(headers.front()).prev_hash;
    if (!common::is_all_zero(prev)) fork = block_record(prev);
    if (fork) first_prev_height = fork->height;
    remote_tip = std::max(remote_tip, first_prev_height + n);
    say_stored_refused_branch(pow::HeaderV1::parse(headers.back()).hash_le(), remote);
  }
  const double progress = local_tip >= 1 && remote_tip >= 1 ? double(local_tip) / double(remote_tip) : 0;

  if (outbound && settings_.sync_follow_seed && n >= 1) {
    if (progress < gate) {
      log_.print(fmt::format("[Sync] IBD in progress, skipping aggressive reorg progress={:.2f} local_tip={} "
                             "remote_tip={} peer={}",
                             progress, local_tip, remote_tip, remote));
    } else if (const std::int64_t tip = tip_height(); fork && fork->height < tip) {
      const std::uint64_t max_lag = settings_.sync_reorg_max_lag;
      if (max_lag != 0 && tip < remote_tip && std::uint64_t(remote_tip - tip) > max_lag) {
        log_.print(fmt::format("[Sync] near-tip requirement not met, skipping reorg lag={} max_lag={} local_tip={} "
                               "remote_tip={} peer={}",
                               remote_tip - tip, max_lag, tip, remote_tip, remote));
        return false;
      }
      // Rewinding throws away local blocks: only a seed this node trusts may ask for it, and only
      // with a branch that is valid on its face and heavier than what it replaces.
      const auto local = chain->read()->tip();
      const auto real_fork = trusted && local && *local ? seed_fork(*chain, headers, *fork) : std::nullopt;
      if (real_fork && real_fork->block.height < tip &&
          heavier_valid_branch(real_fork->above, real_fork->block, **local)) {
        rewind_to_seed_fork(real_fork->block, **local, remote, conn, sync);
      }
    }
  }

  note_headers_received();
  if (n >= 1) note_remote_tip(first_prev_height + n);
  std::vector<InvVector> unknown;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto header = pow::HeaderV1::parse(headers[std::size_t(i)]);
    const Hash hash = header.hash_le();
    if (too_far_in_future(header.time)) continue;
    if (block_record(hash)) {
      payload_cue(hash, remote);
      continue;
    }
    const std::int64_t height = first_prev_height + 1 + i;
    unknown.push_back({remote_tip - height > kCompactWithinTip ? kInvBlock : kInvCmpctBlock, hash});
  }
  std::vector<Hash> hashes;
  for (const InvVector& item : unknown) hashes.push_back(item.hash);
  if (queue_parallel(hashes, remote, outbound)) return true;
  for (const InvVector& item : unknown) {
    if (!sync.in_flight(item.hash)) (void)sync.enqueue(item);
  }
  if (!unknown.empty()) ibd_flush_window(remote, conn, sync);
  return true;
}

}  // namespace tarvel::p2p
