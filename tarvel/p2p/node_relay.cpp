// Propagation of transactions and blocks to the node's peers, local submissions, and the
// node-wide sync state.

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/hex.h"
#include "tarvel/p2p/block_offers.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/peer_sync.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/mempool/transparent_mempool.h"
#include "tarvel/state/mempool/tx_cost.h"

namespace tarvel::p2p {
namespace {

// Both strings go out verbatim in the JSON results and the tests compare whole documents, so
// editing either one changes what readers of the output see.
constexpr std::string_view kRebroadcastMarker = "TARVEL_MEMPOOL_REBROADCAST_RPC_CR5T=1";
constexpr std::string_view kLargeRelayMarker = "TARVEL_P2P_LARGE_MUROK_RELAY_CR5T=1";
constexpr int kBarCells = 20;

}  // namespace

void write_json(common::JsonWriter& w, const RebroadcastResult& r) {
  w.begin_object().field("txid", common::to_hex(r.txid));
  // An unknown id ends the object early: it carries neither peer counts nor the large-relay
  // marker, so a reader must look at "location" before expecting those fields.
  if (!r.found) {
    w.field("location", "not_found").field("marker", kRebroadcastMarker).end_object();
    return;
  }
  w.field("location", "mempool_v21")
      .field("raw_tx_bytes", r.raw_tx_bytes)
      .field("peers_attempted", r.peers_attempted)
      .field("peers_sent", r.peers_sent)
      .field("failed", r.failed)
      .field("marker", kRebroadcastMarker)
      .field("large_relay_marker", kLargeRelayMarker)
      .end_object();
}

void write_json(common::JsonWriter& w, const RebroadcastPoolResult& r) {
  w.begin_object()
      .field("txs", std::uint64_t(r.results.size()))
      .field("results", r.results)
      .field("marker", kRebroadcastMarker)
      .field("large_relay_marker", kLargeRelayMarker)
      .end_object();
}

// Rounds to the nearest cell: 0.5 gives int(10.5), so 10 of 20 cells, and 0.98 gives int(20.1), a
// full bar before the sync is complete. Zero and negative progress draw an empty bar. The cap at
// kBarCells keeps the count of '-' from going below zero, which would turn into a huge size_t.
std::string sync_bar(double progress) {
  const int filled = progress > 0 ? std::min(kBarCells, int(progress * kBarCells + 0.5)) : 0;
  return std::string(std::size_t(filled), '#') + std::string(std::size_t(kBarCells - filled), '-');
}

// ---- propagation ----

std::vector<Node::ReadyPeer> Node::peer_conns() const {
  // The lock covers only the copying. Callers then queue frames and spawn tasks without peers_mu_,
  // on handles that stay valid even if the peer is removed meanwhile, so a returned entry may
  // belong to a connection that has just ended.
  common::MutexLock lock(peers_mu_);
  std::vector<ReadyPeer> conns;
  conns.reserve(peers_.size());
  for (const auto& [remote, entry] : peers_) {
    if (entry.handshake_done) conns.push_back({remote, entry.conn, entry.offers, entry.sync, entry.stop});
  }
  return conns;
}

// Every peer is handed the same bytes: a relay held for peers that read slowly costs what the
// most-behind of them still owes, once, not a copy per peer.
std::vector<Node::Queued> Node::broadcast(std::string_view source, std::string_view command,
                                          common::ByteSpan payload, const std::function<void(const ReadyPeer&)>& before) {
  const SharedBytes frame = shared_frame(command, payload);
  std::vector<Queued> queued;
  for (const ReadyPeer& peer : peer_conns()) {
    // Local submissions pass an empty source, which matches no remote, so they reach every ready
    // peer.
    if (peer.remote == source) continue;
    if (before) before(peer);
    // A peer whose queueing fails is recorded with its status and the loop goes on, so one bad
    // connection does not keep the frame from the rest.
    queued.push_back({peer.remote, queue_frame(peer.remote, *peer.conn, frame)});
  }
  return queued;
}

void Node::broadcast_inv_tx(std::string_view source, const hash::Hash& txid) {
  (void)broadcast(source, cmd::kInv, encode_inv({{kInvTx, txid}}));
}

// Offered before it is written, so that however fast the peer asks for it, its request is invited.
void Node::broadcast_inv_block(std::string_view source, const hash::Hash& block_hash) {
  (void)broadcast(source, cmd::kInv, encode_inv({{kInvBlock, block_hash}}), [&](const ReadyPeer& peer) {
    if (peer.offers) peer.offers->offer(std::span(&block_hash, 1));
  });
}

void Node::broadcast_murok_native_tx(std::string_view source, const muroknative::MurokNativeTxV1& tx) {
  (void)broadcast(source, cmd::kTxMurokNative, muroknative::serialize_full(tx));
}

void Node::broadcast_murok_native_block_sidecar(const std::vector<muroknative::MurokNativeTxV1>& txs,
                                                const hash::Hash& block_hash) {
  if (txs.empty()) return;
  (void)broadcast({}, cmd::kBlockMurokNative, encode_murok_native_block_sidecar(block_hash, txs));
}

bool Node::request_block_with_murok_native_sidecar(std::string_view remote, Conn& conn, std::string_view reason,
                                                   const hash::Hash& block_hash) {
  // False means that nothing was sent because the claim for this peer was not granted. True means
  // only that the request was made: send_replay_request drops the status of the write.
  if (!payload_fetch_.claim(remote, env_.clock->steady_now())) return false;
  send_replay_request(remote, conn, reason, block_hash);
  return true;
}

void Node::send_replay_request(std::string_view remote, Conn& conn, std::string_view reason,
                               const hash::Hash& block_hash) {
  log_.print(fmt::format("[MurokNative][PayloadSync] requesting block replay peer={} block={} reason={}", remote,
                         common::to_hex(block_hash), reason));
  note_native_wait(block_hash);
  (void)request_blocks(remote, conn, std::span(&block_hash, 1));
}

common::Status Node::request_blocks(std::string_view remote, Conn& conn, std::span<const Hash> hashes) {
  if (hashes.empty()) return {};
  std::shared_ptr<PeerSync> sync;
  {
    common::MutexLock lock(peers_mu_);
    // The address alone is not enough, since the entry may by now belong to another connection
    // from the same remote. Without the pointer check, the hashes would be awaited on a connection
    // that was never asked for them. When no entry matches, the request is still written, just not
    // recorded.
    if (const auto entry = peers_.find(remote); entry != peers_.end() && entry->second.conn.get() == &conn) {
      sync = entry->second.sync;
    }
  }
  std::vector<InvVector> items;
  items.reserve(hashes.size());
  for (const Hash& hash : hashes) {
    // Every hash is recorded before the request is written, so an answer cannot arrive ahead of
    // its record.
    if (sync) sync->await_block(hash);
    items.push_back({kInvBlock, hash});
  }
  return write_peer(remote, conn, cmd::kGetData, encode_inv(items));
}

// Zero stands for a missing chain and an empty one as well as for a tip at height 0. sync_snapshot
// tells the empty chain apart by reporting -1.
std::int64_t Node::tip_height() const {
  if (services_.chain == nullptr) return 0;
  return services_.chain->read()->tip_height().value_or(0);
}

common::Status Node::admit_ring_tx(const muroknative::MurokNativeTxV1& tx) {
  // Read before ring_admit_mu_ is taken, so the chain's read handle is already released while this
  // thread waits for the pool.
  const std::int64_t height = tip_height();
  common::MutexLock lock(ring_admit_mu_);
  return services_.ring_pool->add_tx(height, tx);
}

std::uint64_t Node::ring_relay_cost(const muroknative::MurokNativeTxV1& tx) const {
  const auto cost = mempool::compute_tx_cost(&tx, services_.backend);
  // A transaction that cannot be priced counts as the most expensive possible, never as free.
  return cost ? cost->total : std::numeric_limits<std::uint64_t>::max();
}

// ---- the ring pool offered to a new peer ----

bool Node::offer_ring_pool(const std::string& remote, const std::shared_ptr<Conn>& conn,
                           std::span<const Hash> locator, std::stop_source connection_stop) {
  // The result says whether the matter is settled: true when the push was started or there is
  // nothing to push, false when a later locator should be tried.
  if (services_.ring_pool == nullptr) return true;
  if (locator.empty()) return false;
  // The locator's first hash is taken as the peer's tip. With our tip at height 2, locators
  // starting at heights 0 and 1 are turned down and one at height 2 is accepted. A hash we have no
  // record of is accepted too, as it does not show the peer to be behind.
  if (const auto peer_tip = block_record(locator.front()); peer_tip && peer_tip->height < tip_height()) return false;
  std::vector<Hash> ids;
  {
    common::MutexLock lock(ring_admit_mu_);
    ids = services_.ring_pool->tx_id_bytes();
  }
  if (ids.empty()) return true;
  log_.print(fmt::format("[MurokNative][PoolOffer] offering ring pool peer={} txs={}", remote, ids.size()));
  spawn_ring_push(remote, conn, std::move(ids), std::move(connection_stop), "PoolOffer", "ring pool offered");
  return true;
}

void Node::spawn_ring_push(const std::string& remote, std::shared_ptr<Conn> conn, std::vector<Hash> ids,
                           std::stop_source connection_stop, std::string_view tag, std::string_view what) {
  // The task owns copies of the remote, the connection handle and the ids, since it outlives this
  // call. `tag` and `what` are captured as views, so callers must pass text that lives at least as
  // long as the task, as the string literals here do.
  tasks_.spawn([this, remote, conn = std::move(conn), ids = std::move(ids), connection_stop, tag,
                what](std::stop_token node_stop) mutable {
    // Copies of a stop_source share one state, so a node stop is passed on to the connection's own
    // source and the push needs to watch only one token.
    std::stop_callback on_node_stop(node_stop, [&] { connection_stop.request_stop(); });
    const std::optional<std::size_t> sent = push_ring_pool(remote, *conn, ids, connection_stop.get_token());
    if (!sent) return;
    // A count comes back only after the whole list was walked, so the difference is exactly the
    // ids no longer pooled: 5 ids with 3 sent gives gone=2.
    log_.print(
        fmt::format("[MurokNative][{}] {} peer={} sent={} gone={}", tag, what, remote, *sent, ids.size() - *sent));
  });
}

std::optional<std::size_t> Node::push_ring_pool(const std::string& remote, Conn& conn, const std::vector<Hash>& ids,
                                                std::stop_token stop) {
  const std::shared_ptr<PeerOutbox> outbox = outbox_of(remote, conn);
  if (!outbox) return std::nullopt;
  common::Duration pace{};
  std::size_t sent = 0;
  for (const Hash& id : ids) {
    // The pause earned by one frame is served before the next id, so the first goes out at once
    // and nothing is waited for after the last. Both waits come before the lookup, so the pool is
    // consulted as late as possible. If A is sent and B has gone, A's pause is served before B,
    // and C follows without another.
    if (pace > common::Duration::zero() && !env_.clock->sleep(pace, stop)) return std::nullopt;
    if (!outbox->wait_for_room(stop)) return std::nullopt;
    pace = {};
    const std::optional<PoolPushFrames::Frame> frame = pooled_frame(id);
    if (!frame) continue;  // mined or evicted since the push began
    if (!queue_frame(remote, conn, frame->bytes)) return std::nullopt;
    ++sent;
    pace = frame->pace;
  }
  return sent;
}

std::optional<PoolPushFrames::Frame> Node::pooled_frame(const Hash& id) {
  // This and `build` each take ring_admit_mu_ themselves, so pooled_frame must be called without
  // holding it.
  const auto still_pooled = [&] {
    common::MutexLock lock(ring_admit_mu_);
    return services_.ring_pool->has_tx(id);
  };
  // The transaction is serialised straight into its frame, in the pool, and priced at what the pool
  // recorded when it admitted it: the frame is the one copy of its bytes a push makes, and no
  // reading of its proof leaves megabytes behind in this thread's share of the heap.
  const auto build = [&]() -> std::optional<PoolPushFrames::Built> {
    std::optional<PoolPushFrames::Built> built;
    {
      common::MutexLock lock(ring_admit_mu_);
      // Price and bytes are read under the same lock, so the transaction cannot leave the pool
      // between the two.
      const std::optional<std::uint64_t> cost = services_.ring_pool->cost_total(id);
      if (!cost) return std::nullopt;
      (void)services_.ring_pool->read_tx(id, [&](const muroknative::MurokNativeTxV1& tx) {
        const std::uint64_t length = muroknative::serialized_full_length(tx);
        // The buffer starts with room for the header, which seal_frame fills in once the payload
        // is behind it. Reserving the full length up front keeps the appends from reallocating and
        // copying a large proof.
        built.emplace(common::Bytes(kFrameHeaderSize), ring_push_interval(params_, budgets_, length, *cost));
        built->bytes.reserve(kFrameHeaderSize + length);
        muroknative::for_each_full_form_span(
            tx, [&](common::ByteSpan part) { built->bytes.insert(built->bytes.end(), part.begin(), part.end()); });
      });
    }
    if (built) seal_frame(built->bytes, params_.magic, cmd::kTxMurokNative);  // its digest read outside every lock
    return built;
  };
  return pushed_frames_.frame_of(id, still_pooled, build);
}

// ---- what a switch of branch or a rewind put back ----

std::vector<Hash> Node::settle_pool(const chain::PayloadChanges& changes) {
  if (services_.ring_pool == nullptr || changes.empty()) return {};
  common::Result<std::vector<Hash>> restored;
  {
    common::MutexLock lock(ring_admit_mu_);
    // The lock is held for the whole settlement, so no admission through admit_ring_tx can slip in
    // halfway. A failed settlement yields an empty list, and nothing is pushed.
    restored = services_.chain->settle_ring_pool(services_.ring_pool, changes);
  }
  if (!restored) return {};
  return std::move(*restored);
}

void Node::settle_ring_pool(const chain::PayloadChanges& changes) { push_restored(settle_pool(changes)); }

void Node::push_restored(const std::vector<Hash>& ids) {
  if (ids.empty()) return;
  // Each peer gets a task with its own copy of the ids and its own stop source, so a slow or
  // departing peer does not delay the pushes to others.
  for (const ReadyPeer& peer : peer_conns()) {
    spawn_ring_push(peer.remote, peer.conn, ids, peer.stop, "Reorg", "restored ring transactions relayed");
  }
}

// The hold's timer runs on a task of its own, woken early when the seed's connection ends, when the
// hold is let go for its download, or when the node stops (which pushes nothing).
void Node::hold_restored(const std::string& seed, Conn& conn, std::vector<Hash> ids) {
  if (ids.empty()) return;
  std::optional<std::stop_source> connection_stop;
  {
    common::MutexLock lock(peers_mu_);
    if (const auto entry = peers_.find(seed); entry != peers_.end() && entry->second.conn.get() == &conn) {
      connection_stop = entry->second.stop;
    }
  }
  // With the connection gone or ending there is no download left to wait for, so the ids are
  // pushed straight away.
  if (!connection_stop || connection_stop->stop_requested()) {
    release_restored({seed, std::move(ids)}, "seed_gone");
    return;
  }
  log_.print(fmt::format("[MurokNative][Reorg] restored ring transactions held until the branch is here peer={} "
                         "txs={}",
                         seed, ids.size()));
  const std::optional<RestoredHold::Started> started = restored_hold_.hold(seed, &conn, ids);
  if (!started) return;  // joined to the hold that waits for this connection
  // A fixed deadline, so any delay before the task starts running comes out of the wait and does
  // not lengthen it.
  const common::Clock::SteadyTime due = env_.clock->steady_now() + kRestoredHoldFor;  // from the rewind
  const bool timed = tasks_.spawn([this, number = started->number, released = started->released,
                                   connection = connection_stop->get_token(), due](std::stop_token node_stop) {
    // A separate source joins the three wake-ups. Requesting a stop on the connection's own source
    // instead would end the connection whenever the hold was let go.
    std::stop_source wake;
    std::stop_callback on_node_stop(node_stop, [&] { wake.request_stop(); });
    std::stop_callback on_connection_end(connection, [&] { wake.request_stop(); });
    std::stop_callback on_download(released, [&] { wake.request_stop(); });
    const bool time_up = env_.clock->sleep(due - env_.clock->steady_now(), wake.get_token());
    if (node_stop.stop_requested()) return;
    // If the hold was already let go elsewhere, as push_downloaded_restored may do, nothing comes
    // back here and the ids are not pushed twice.
    if (auto let_go = restored_hold_.release(number)) {
      release_restored(std::move(*let_go), time_up ? "time_up" : "seed_gone");
    }
  });
  if (!timed) (void)restored_hold_.release(started->number);  // the node is stopping
}

void Node::download_ended(const Conn& conn) {
  if (restored_hold_.empty()) return;
  restored_hold_.download_ended(&conn);
  push_downloaded_restored();
}

void Node::push_downloaded_restored() {
  if (restored_hold_.empty() || services_.chain == nullptr) return;
  // Holds are matched to their connection by its address, the same pointer hold_restored
  // registered. Whether native payloads are still catching up is read afresh on each call and
  // passed along when asking which holds are due.
  const bool payloads_applied = !services_.chain->native_progress().catching_up();
  for (RestoredHold::Released& due : restored_hold_.release_downloaded(payloads_applied)) {
    release_restored(std::move(due), "branch_here");
  }
}

void Node::release_restored(RestoredHold::Released released, std::string_view reason) {
  log_.print(fmt::format("[MurokNative][Reorg] restored ring transactions released peer={} txs={} reason={}",
                         released.seed, released.ids.size(), reason));
  push_restored(released.ids);
}

common::Status Node::submit_tx(const wire::TxV1& tx) {
  if (services_.tx_pool == nullptr) return common::fail("mempool disabled");
  // Admission comes first, so a refused transaction is never announced. Peers get only the id
  // here, while submit_murok_native_tx sends the whole transaction. Having no peers is still a
  // success.
  if (auto added = services_.tx_pool->add_tx(tx, tip_height()); !added) return added;
  broadcast_inv_tx({}, tx.txid());
  return {};
}

common::Status Node::submit_murok_native_tx(const muroknative::MurokNativeTxV1& tx) {
  if (services_.ring_pool == nullptr) return common::fail("muroknative mempool disabled");
  if (auto added = admit_ring_tx(tx); !added) return added;
  broadcast_murok_native_tx({}, tx);
  return {};
}

common::Result<RebroadcastResult> Node::rebroadcast_murok_native_tx(const hash::Hash& txid) {
  if (services_.ring_pool == nullptr) return common::fail("muroknative mempool disabled");
  RebroadcastResult result{txid};
  std::optional<muroknative::MurokNativeTxV1> tx;
  {
    common::MutexLock lock(ring_admit_mu_);
    // The transaction is copied out so that serialising and queueing happen without the pool lock.
    tx = services_.ring_pool->get_tx(txid);
  }
  if (!tx) return result;
  const common::Bytes payload = muroknative::serialize_full(*tx);
  result.found = true;
  result.raw_tx_bytes = payload.size();
  const std::vector<Queued> queued = broadcast({}, cmd::kTxMurokNative, payload);
  // Attempted always equals sent plus failed: three peers with one refusal give 3, two entries in
  // peers_sent and one in failed. "Sent" means queued for the peer, not received by it.
  result.peers_attempted = queued.size();
  for (const Queued& peer : queued) {
    if (peer.status) {
      result.peers_sent.push_back(peer.remote);
    } else {
      result.failed.emplace(peer.remote, peer.status.error().message());
    }
  }
  // Sorted so that the output does not depend on the iteration order of the peer table.
  std::ranges::sort(result.peers_sent);
  return result;
}

common::Result<RebroadcastPoolResult> Node::rebroadcast_murok_native_mempool() {
  if (services_.ring_pool == nullptr) return common::fail("muroknative mempool disabled");
  std::vector<hash::Hash> ids;
  {
    common::MutexLock lock(ring_admit_mu_);
    ids = services_.ring_pool->tx_id_bytes();
  }
  RebroadcastPoolResult pool;
  for (const hash::Hash& id : ids) {
    // The lock is released by now, because this call takes it again. A transaction that left the
    // pool since the ids were listed still adds a "not_found" entry and is counted in "txs".
    auto one = rebroadcast_murok_native_tx(id);
    if (!one) return std::unexpected(one.error());
    pool.results.push_back(std::move(*one));
  }
  return pool;
}

// ---- sync state ----

SyncStatus Node::sync_snapshot() const {
  if (services_.chain == nullptr) return {};
  SyncStatus status;
  {
    const auto read = services_.chain->read();
    const auto tip = read->tip();
    status.local_height = tip && *tip ? (*tip)->height : -1;
  }
  {
    common::MutexLock lock(sync_mu_);
    status.remote_tip = sync_remote_tip_;
    status.blocks_per_sec = sync_bps_;
    status.last_block_at = sync_last_block_;
    status.last_headers_at = sync_last_headers_;
  }
  // With no remote height known yet, this branch avoids both a division by zero and a claim to be
  // synced merely because nobody has reported a tip.
  if (status.remote_tip < 1) {
    status.state = "syncing";
    status.progress = 0;
  } else if (status.local_height < status.remote_tip) {
    status.state = "syncing";
    status.progress = double(status.local_height) / double(status.remote_tip);
  } else {
    status.state = "synced";
    status.progress = 1;
  }
  // Overrides the state chosen above when there is no local tip. Its height of -1 can also make
  // the ratio slightly negative, as in -1/1000, which the clamp below brings back to 0.
  if (status.local_height < 0) status.state = "starting";
  status.progress = std::clamp(status.progress, 0.0, 1.0);
  return status;
}

void Node::note_remote_tip(std::int64_t height) {
  common::MutexLock lock(sync_mu_);
  // The remote tip only ever rises; a lower height reported later leaves it alone.
  sync_remote_tip_ = std::max(sync_remote_tip_, height);
}

std::int64_t Node::remote_tip() const {
  common::MutexLock lock(sync_mu_);
  return sync_remote_tip_;
}

void Node::note_synced_block(std::int64_t height) {
  const common::Time now = env_.clock->now();
  common::MutexLock lock(sync_mu_);
  if (sync_last_block_) {
    const double seconds = std::chrono::duration<double>(now - *sync_last_block_).count();
    // A moving average giving the newest gap a fifth of the weight: a first gap of 2 s sets 0.5
    // blocks per second, then a gap of 1 s makes it 0.8 * 0.5 + 0.2 * 1 = 0.6. The first block
    // only sets the starting time, and a gap of zero or less is skipped, as it has no usable rate.
    if (seconds > 0) sync_bps_ = sync_bps_ == 0 ? 1 / seconds : 0.8 * sync_bps_ + 0.2 * (1 / seconds);
  }
  sync_last_block_ = now;
  ++sync_block_count_;
  sync_remote_tip_ = std::max(sync_remote_tip_, height);
}

void Node::note_headers_received() {
  const common::Time now = env_.clock->now();
  common::MutexLock lock(sync_mu_);
  sync_last_headers_ = now;
}

AddrStats Node::addr_stats() const {
  // The values fill AddrStats by position, so their order must follow its fields. Each counter is
  // loaded separately, so under traffic they need not describe the same instant.
  return {addr_received_.load(), addr_stored_.load(), addr_dropped_.load(), getaddr_served_.load(),
          addr_sent_.load(), getaddr_sent_.load()};
}

}  // namespace tarvel::p2p
