// Ring payloads the node holds blocks without: which are missing, asking peers for them as
// payload_fetch.h paces it, and applying what has come in chain order.

#include <algorithm>

#include "common/hex.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/peer_sync.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/ring_payload.h"

namespace tarvel::p2p {

// Returns the commitment of a payload still worth asking for: the block must be recorded,
// canonical and carry a commitment, and its payload neither applied nor stored in matching form. A
// nullopt means "nothing to ask for" as well as "could not tell", because each failed read ends
// the same way.
std::optional<std::string> Node::missing_payload_commitment(const Hash& hash) const {
  if (services_.chain == nullptr || services_.db == nullptr) return std::nullopt;
  const auto read = services_.chain->read();
  const auto record = read->get_bi(hash);
  if (!record || !*record) return std::nullopt;
  const auto canonical = read->canon_hash((*record)->height);
  if (!canonical || *canonical != hash) return std::nullopt;
  const auto block = read->load_block(hash);
  if (!block) return std::nullopt;
  auto commitment = chain::extract_ring_payload_commitment_hex_from_block(*block);
  if (!commitment) return std::nullopt;
  // An unreadable applied marker counts as applied, so a database error leads to no request.
  if (chain::murok_native_block_payload_applied(*services_.db, hash).value_or(true)) return std::nullopt;
  const auto raw = chain::load_murok_native_block_payload_raw(*services_.db, hash);
  if (!raw) return std::nullopt;
  // Stored bytes count as present only if they hash to the block's commitment; a mismatch leaves
  // the payload missing.
  if (*raw && chain::ring_payload_commitment_hex_from_raw(**raw) == *commitment) return std::nullopt;
  return commitment;
}

// Registers the block without sending anything: the first round waits for payload_follow_ups_done.
// False means nothing is missing, the record could not be found, or the fetch did not take it.
bool Node::track_missing_payload(const Hash& hash, const std::string& remote, bool hold_announcement) {
  const auto commitment = missing_payload_commitment(hash);
  if (!commitment) return false;
  const auto record = block_record(hash);
  return record && payload_fetch_.track(hash, record->height, *commitment, remote, env_.clock->steady_now(),
                                        PayloadFetch::FirstRound::after_follow_up, hold_announcement);
}

// Until here nothing runs for a tracked block: as a rule its payload was the very next frame.
void Node::payload_follow_ups_done(const std::vector<Hash>& blocks, const std::string& remote) {
  const auto now = env_.clock->steady_now();
  for (const Hash& block : blocks) {
    // A true result means the block's announcement is still owed, so it goes out here.
    if (payload_fetch_.follow_up_done(block, now)) broadcast_inv_block(remote, block);
  }
  // Runs before the emptiness test because it also forgets blocks whose payload has come; if none
  // are left, no task is started.
  ask_due_payloads();
  if (!payload_fetch_.empty()) ensure_payload_task();
}

// Treats `remote` as a possible source for the block, but only while the native state is behind. A
// tracked block leaves the pacing to the fetch, which may give no request; an untracked one is
// registered with its first round due at once.
void Node::payload_cue(const Hash& hash, const std::string& remote) {
  if (services_.chain == nullptr || !services_.chain->native_progress().catching_up()) return;
  const auto now = env_.clock->steady_now();
  if (payload_fetch_.tracks(hash)) {
    if (auto ask = payload_fetch_.cue(hash, remote, now)) send_payload_asks({std::move(*ask)});
    return;
  }
  const auto commitment = missing_payload_commitment(hash);
  const auto record = commitment ? block_record(hash) : std::nullopt;
  // A record is looked up only when there is a commitment, so testing the record also covers the
  // dereference of `commitment`.
  if (!record || !payload_fetch_.track(hash, record->height, *commitment, remote, now, PayloadFetch::FirstRound::now)) {
    return;
  }
  ensure_payload_task();
  ask_due_payloads();
}

void Node::track_native_gap() {
  if (services_.chain == nullptr) return;
  const chainstate::NativeProgress progress = services_.chain->native_progress();
  if (!progress.gap || payload_fetch_.tracks(progress.gap->block)) return;
  // A payload that is here but could not be applied is not asked for again: the same bytes would
  // come back.
  const auto commitment = missing_payload_commitment(progress.gap->block);
  if (!commitment) return;
  // The empty remote names no source, since the gap was found from chain progress and not from a
  // peer's message.
  if (!payload_fetch_.track(progress.gap->block, progress.gap->height, *commitment, {}, env_.clock->steady_now(),
                            PayloadFetch::FirstRound::now)) {
    return;
  }
  ensure_payload_task();
  ask_due_payloads();
}

// Tracking comes first so that the gap is registered even if no peer had led to it; the cue then
// puts this peer forward for a block that may have been tracked long before it connected.
void Node::ask_new_peer_for_native_gap(const std::string& remote) {
  if (services_.chain == nullptr) return;
  track_native_gap();
  if (const auto gap = services_.chain->native_progress().gap) payload_cue(gap->block, remote);
}

// Needs a chain, which is dereferenced unchecked. An error of the whole pass ends it early, while
// a failure at one block is logged, has that block requested again from this peer, and still lets
// the rest run.
void Node::apply_payloads_in_order(const std::string& remote, Conn& conn, std::string_view reason,
                                   bool with_expected) {
  chain::Chain* chain = services_.chain;
  auto applied = chain->apply_stored_payloads_in_order();
  if (!applied) {
    log_.print(fmt::format("[MurokNative][PayloadApply] peer={} err={}", remote, applied.error().message()));
    return;
  }
  if (applied->failed) {
    const auto& [record, error] = *applied->failed;
    if (with_expected) {
      const auto expected = chain->expected_ring_payload_commitment_hex(record);
      log_.print(fmt::format("[MurokNative][PayloadApply] peer={} block={} expected={} err={}", remote,
                             common::to_hex(record.hash), expected && *expected ? **expected : std::string(),
                             error.message()));
    } else {
      log_.print(fmt::format("[MurokNative][PayloadApply] peer={} block={} err={}", remote, common::to_hex(record.hash),
                             error.message()));
    }
    (void)request_block_with_murok_native_sidecar(remote, conn, reason, record.hash);
  }
  // The pass may have changed state before it met a failing block, so its changes are settled
  // either way, and only then is the next gap looked up.
  settle_ring_pool(applied->changes);
  track_native_gap();
  note_native_caught_up();
  push_downloaded_restored();
}

// Logs once per gap, and only if `block` is the gap itself. With native height 2 and block 3
// lacking its payload, the first call prints native_height=2 missing_height=3 and a repeat for
// that block prints nothing.
void Node::note_native_wait(const Hash& block) {
  if (services_.chain == nullptr) return;
  const chainstate::NativeProgress progress = services_.chain->native_progress();
  if (!progress.gap || progress.gap->block != block) return;
  {
    common::MutexLock lock(payload_task_mu_);
    if (logged_gap_ == block) return;
    logged_gap_ = block;
  }
  log_.print(fmt::format("[MurokNative][PayloadSync] native state catching up native_height={} missing_height={} "
                         "block={}",
                         progress.height, progress.gap->height, common::to_hex(block)));
}

void Node::note_native_caught_up() {
  const chainstate::NativeProgress progress = services_.chain->native_progress();
  if (progress.catching_up()) return;
  {
    common::MutexLock lock(payload_task_mu_);
    // Without an earlier waiting line there is nothing to close, so ordinary progress stays
    // silent; the reset lets a later gap be logged again.
    if (!logged_gap_) return;
    logged_gap_.reset();
  }
  log_.print(fmt::format("[MurokNative][PayloadSync] native state caught up native_height={}", progress.height));
}

void Node::ask_due_payloads() {
  for (const Hash& block : payload_fetch_.tracked()) {
    // Also drops blocks that have left the canonical chain, since they no longer yield a
    // commitment.
    if (!missing_payload_commitment(block)) payload_fetch_.forget(block);
  }
  std::vector<std::string> connected;
  for (const ReadyPeer& peer : peer_conns()) connected.push_back(peer.remote);
  // The fetch picks who is due among the connected peers, so calling this often is harmless to
  // pacing: a block asked for at 0 s and still missing is asked for again at 10 s, despite the
  // wake-ups between.
  send_payload_asks(payload_fetch_.due(env_.clock->steady_now(), connected));
}

void Node::send_payload_asks(const std::vector<PayloadFetch::Ask>& asks) {
  for (const PayloadFetch::Ask& ask : asks) {
    std::shared_ptr<Conn> conn;
    {
      common::MutexLock lock(peers_mu_);
      const auto found = peers_.find(ask.peer);
      // The peer may have gone since the request was chosen; the others are still sent.
      if (found == peers_.end()) continue;
      // The shared pointer keeps the connection object alive once the lock is released, so the
      // send does not hold up users of the peer table.
      conn = found->second.conn;
    }
    send_replay_request(ask.peer, *conn, "missing_payload_for_committed_block:" + ask.commitment, ask.block);
  }
}

// Keeps at most one payload loop running. Callers track their block before calling, as a loop that
// finds nothing tracked ends at once.
void Node::ensure_payload_task() {
  {
    common::MutexLock lock(payload_task_mu_);
    if (payload_task_running_) return;
    // Set before the spawn, so that a second caller arriving meanwhile does not start another
    // loop.
    payload_task_running_ = true;
  }
  if (tasks_.spawn([this](std::stop_token stop) { payload_loop(stop); })) return;
  common::MutexLock lock(payload_task_mu_);
  // The spawn failed, so the flag is taken back and a later call can try again.
  payload_task_running_ = false;
}

void Node::payload_loop(std::stop_token stop) {
  for (;;) {
    {
      common::MutexLock lock(payload_task_mu_);
      // The emptiness test and the clearing of the flag share one lock with ensure_payload_task. A
      // block tracked just before that call is therefore either seen here or gets a new loop,
      // never left with neither.
      if (payload_fetch_.empty() || stop.stop_requested()) {
        payload_task_running_ = false;
        return;
      }
    }
    // A sleep that reports false skips the round and goes back to the stop check.
    if (env_.clock->sleep(kPayloadAskPeerEvery, stop)) ask_due_payloads();
  }
}

}  // namespace tarvel::p2p
