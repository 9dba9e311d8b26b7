/*
 * Moves block hashes between queue_ and in_flight_, with one tracked_ record behind each hash in
 * either. add_to_queue creates the record, fill draws hashes and sends them, on_block drops the
 * record when a requested block arrives, and cleanup_timeouts_locked requeues an overdue hash or
 * gives it up. The queued flag has to change together with queue_, and a record has to last as
 * long as its hash is queued, since fill looks it up with at(), which throws when it is missing.
 */
#include "tarvel/p2p/syncmgr/manager.h"

#include <algorithm>
#include <ranges>
#include <utility>

namespace tarvel::syncmgr {
namespace {

bool contains(std::span<const std::string> ids, std::string_view id) { return std::ranges::find(ids, id) != ids.end(); }

}  // namespace

Manager::Manager(const common::Clock& clock, std::int64_t max_in_flight, common::Duration timeout)
    : clock_(clock),
      max_in_flight_(max_in_flight < 1 ? std::size_t(kDefaultMaxInFlight) : std::size_t(max_in_flight)),
      timeout_(timeout <= common::Duration::zero() ? kDefaultTimeout : timeout),
      rng_(std::uint64_t(clock.now().unix_nanoseconds())) {}

void Manager::add_to_queue(std::span<const Hash> hashes, std::string_view announcer) {
  if (hashes.empty()) return;
  common::MutexLock lock(mu_);
  for (const Hash& hash : hashes) {
    auto found = tracked_.find(hash);
    if (found == tracked_.end()) {
      // A full queue skips this hash but not the rest of the span: later hashes that are already
      // tracked can still gain the announcer.
      if (queue_.size() >= kMaxQueued) continue;
      found = tracked_.emplace_hint(found, hash, Tracked{.queued = true});
      queue_.push_back(hash);
    }
    auto& announcers = found->second.announcers;
    if (!announcer.empty() && announcers.size() < kMaxAnnouncers && !contains(announcers, announcer)) {
      announcers.emplace_back(announcer);
    }
  }
}

void Manager::on_block(const Hash& hash) {
  common::MutexLock lock(mu_);
  if (in_flight_.erase(hash) == 0) return;
  if (const auto tracked = tracked_.find(hash); tracked != tracked_.end() && !tracked->second.queued) {
    tracked_.erase(tracked);
  }
}

void Manager::fill(std::span<Peer* const> peers) {
  if (peers.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(peers.size());
  // The index is the link from here on: position i means the same peer in peers, ids, shares and
  // sent.
  for (Peer* peer : peers) ids.push_back(peer->id());

  common::MutexLock lock(mu_);
  // Expiry runs before the draw, so places freed by overdue requests are filled in this same pass,
  // with the expired hashes first because they return to the front.
  cleanup_timeouts_locked(peers, ids);
  std::vector<std::pair<std::size_t, Hash>> drawn;  // peer index and hash, in queue order
  std::vector<std::vector<Hash>> shares(peers.size());
  // in_flight_ grows only after the sends, so the drawn hashes are counted as well: with a limit
  // of 128 and 3 in flight, at most 125 are drawn.
  while (in_flight_.size() + drawn.size() < max_in_flight_ && !queue_.empty()) {
    const Hash hash = queue_.front();
    queue_.pop_front();
    Tracked& tracked = tracked_.at(hash);
    tracked.queued = false;
    const std::size_t chosen = pick_peer_locked(tracked, ids);
    drawn.emplace_back(chosen, hash);
    shares[chosen].push_back(hash);
  }
  std::vector<bool> sent(peers.size(), false);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    sent[i] = !shares[i].empty() && peers[i]->send_get_data_blocks(shares[i]).has_value();
  }
  // Read after the sends, so the time they took does not count towards the timeout.
  const SteadyTime now = clock_.steady_now();
  for (const auto& [peer, hash] : drawn) {
    if (sent[peer]) in_flight_.insert_or_assign(hash, Request{ids[peer], now, next_sequence_++});
  }
  // Walking backwards keeps the order under push_front: if h0 and h2 failed, h2 is pushed first
  // and h0 ends up ahead of it. A failed send does not count as a timeout.
  for (const auto& [peer, hash] : drawn | std::views::reverse) {
    if (sent[peer]) continue;
    queue_.push_front(hash);
    tracked_.at(hash).queued = true;
  }
}

// Needs at least one id, or choices - 1 would wrap; fill returns early without peers. With ids a,
// b, c and announcers b and c, announced is {1, 2}, and a draw of 1 picks index 2.
std::size_t Manager::pick_peer_locked(const Tracked& tracked, std::span<const std::string> ids) {
  std::vector<std::size_t> announced;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (contains(tracked.announcers, ids[i])) announced.push_back(i);
  }
  const std::size_t choices = announced.empty() ? ids.size() : announced.size();
  const std::size_t draw = std::uniform_int_distribution<std::size_t>(0, choices - 1)(rng_);
  return announced.empty() ? draw : announced[draw];
}

void Manager::cleanup_timeouts_locked(std::span<Peer* const> peers, std::span<const std::string> ids) {
  if (in_flight_.empty()) return;
  const SteadyTime now = clock_.steady_now();
  // Collected first because extracting entries inside the loop over in_flight_ would invalidate
  // its iterator.
  std::vector<std::pair<std::uint64_t, Hash>> expired;
  for (const auto& [hash, request] : in_flight_) {
    if (now - request.sent_at > timeout_) expired.emplace_back(request.sequence, hash);
  }
  // Visited newest first, so that pushing each to the front leaves them in the order they were
  // first sent: earlier blocks of a chain come back first.
  std::ranges::sort(expired, std::greater{});
  for (const auto& [sequence, hash] : expired) {
    const Request request = std::move(in_flight_.extract(hash).mapped());
    // The record is still there: a hash keeps it while in flight, and the lock has been held since
    // fill began.
    const auto tracked = tracked_.find(hash);
    Tracked& entry = tracked->second;
    ++entry.timeouts;
    if (contains(entry.announcers, request.peer_id)) {
      if (const auto peer = std::ranges::find(ids, request.peer_id); peer != ids.end()) {
        peers[std::size_t(peer - ids.begin())]->penalize_slow();
      }
    }
    // Erasing the record also forgets its announcers and its count, so a new announcement starts
    // from zero.
    if (entry.timeouts >= kMaxTimeouts) {
      tracked_.erase(tracked);
      continue;
    }
    queue_.push_front(hash);  // an in-flight hash is never queued as well
    entry.queued = true;
  }
}

// Copies everything under one lock, so the three parts describe the same moment.
Manager::View Manager::view() const {
  common::MutexLock lock(mu_);
  View view;
  view.queue.assign(queue_.begin(), queue_.end());
  for (const auto& [hash, request] : in_flight_) view.in_flight.emplace(hash, request.peer_id);
  for (const auto& [hash, tracked] : tracked_) {
    if (tracked.timeouts > 0) view.timeouts.emplace(hash, tracked.timeouts);
  }
  return view;
}

}  // namespace tarvel::syncmgr
