/*
 * Tracks one peer's block download as state under a single lock. Hashes go from the queue into a
 * bounded window of requests, and leave it when the block is received. A separate ledger counts
 * the answers still owed for each request, so leaving the window does not settle them. Page
 * requests are timed apart from this: asking for permission and recording the send are two calls,
 * and the timers for stalls and cold starts read what those calls stored.
 */
#include "tarvel/p2p/peer_sync.h"

namespace tarvel::p2p {
namespace {
constexpr common::Duration kColdStartAfterHandshake = std::chrono::seconds(2);
constexpr common::Duration kColdStartAfterKick = std::chrono::seconds(5);
}  // namespace

bool PeerSync::note_inv_page(std::size_t block_items) {
  common::MutexLock lock(mu_);
  saw_inv_ = true;
  // Inventory that no page request is waiting for still counts as seen, but must not overwrite the
  // page length or end the download.
  if (!awaiting_inv_) return false;
  awaiting_inv_ = false;
  last_page_len_ = block_items;
  if (block_items != 0 || !active_) return false;
  active_ = false;
  return true;
}

bool PeerSync::enqueue(const InvVector& item) {
  common::MutexLock lock(mu_);
  active_ = true;
  // The insert comes last so that a hash enters the set only when its item is also pushed;
  // otherwise a refused item would block its hash from being queued later. The download is marked
  // active even when the item is refused.
  if (queue_.size() >= kMaxIbdQueue || in_flight_.contains(item.hash) || !queued_.insert(item.hash).second) {
    return false;
  }
  queue_.push_back(item);
  return true;
}

bool PeerSync::in_flight(const Hash& hash) const {
  common::MutexLock lock(mu_);
  return in_flight_.contains(hash);
}

void PeerSync::received(const Hash& hash) {
  common::MutexLock lock(mu_);
  in_flight_.erase(hash);
}

std::vector<InvVector> PeerSync::take_window() {
  common::MutexLock lock(mu_);
  // Cannot wrap below zero, since only the loop below adds to the window and it stops at 64.
  const std::size_t room = kIbdWindow - in_flight_.size();
  // With 33 in flight there is room for 31: 40 queued items wait for one more free place, but 3
  // queued items go out at once.
  if (room < kIbdWindow / 2 && room < queue_.size()) return {};
  std::vector<InvVector> items;
  while (in_flight_.size() < kIbdWindow && !queue_.empty()) {
    const InvVector item = queue_.front();
    queue_.pop_front();
    queued_.erase(item.hash);
    in_flight_.insert(item.hash);
    items.push_back(item);
    awaited_.add(item.hash);
  }
  return items;
}

void PeerSync::await_block(const Hash& hash) {
  common::MutexLock lock(mu_);
  awaited_.add(hash);
}

bool PeerSync::take_awaited_block(const Hash& hash) {
  common::MutexLock lock(mu_);
  return awaited_.take_block(hash);
}

bool PeerSync::take_awaited_payload(const Hash& hash) {
  common::MutexLock lock(mu_);
  return awaited_.take_payload(hash);
}

void PeerSync::Awaited::add(const Hash& hash) {
  const std::uint64_t sequence = next_sequence_++;
  Expected& expected = expected_[hash];
  ++expected.blocks;
  ++expected.payloads;
  expected.sequence = sequence;
  order_.emplace_back(sequence, hash);
  // The limit counts requests, not distinct blocks. If A is asked for as 0, B as 1 and A again as
  // 2, dropping entry 0 leaves A in place because its latest sequence is 2. Each remaining entry
  // has its latest request in the list, so the map is bounded too.
  while (order_.size() > kMaxAwaited) {
    const auto& [oldest, oldest_hash] = order_.front();
    if (const auto found = expected_.find(oldest_hash); found != expected_.end() && found->second.sequence == oldest) {
      expected_.erase(found);
    }
    order_.pop_front();
  }
}

bool PeerSync::Awaited::take(const Hash& hash, std::uint32_t Expected::*answers) {
  const auto found = expected_.find(hash);
  // Refusing at 0 also keeps the unsigned counter from wrapping. The entry stays until both
  // counters reach 0, so block and payload may arrive in either order.
  if (found == expected_.end() || found->second.*answers == 0) return false;
  --(found->second.*answers);
  if (found->second.blocks == 0 && found->second.payloads == 0) expected_.erase(found);
  return true;
}

bool PeerSync::Awaited::take_block(const Hash& hash) { return take(hash, &Expected::blocks); }
bool PeerSync::Awaited::take_payload(const Hash& hash) { return take(hash, &Expected::payloads); }

// The ledger of awaited answers is left alone, so a block requested before the restart is still
// recognised when it arrives.
void PeerSync::reset() {
  common::MutexLock lock(mu_);
  active_ = false;
  awaiting_inv_ = false;
  last_page_len_ = 0;
  last_getblocks_.reset();
  queue_.clear();
  queued_.clear();
  in_flight_.clear();
}

void PeerSync::sent_getheaders(std::int64_t locator_height) {
  common::MutexLock lock(mu_);
  if (awaited_headers_.size() < kMaxAwaitedHeaders) awaited_headers_.push_back(locator_height);
}

std::optional<std::int64_t> PeerSync::headers_answered() {
  common::MutexLock lock(mu_);
  if (awaited_headers_.empty()) return std::nullopt;
  const std::int64_t height = awaited_headers_.front();
  awaited_headers_.pop_front();
  return height;
}

bool PeerSync::want_getblocks(SteadyTime now) {
  common::MutexLock lock(mu_);
  // Stored even when the answer is no, which also postpones a cold start. The throttle runs from
  // the last recorded send, so refused wishes do not extend it.
  last_kick_ = now;
  return !last_getblocks_ || now - *last_getblocks_ >= kGetBlocksEvery;
}

void PeerSync::sent_getblocks(SteadyTime at) {
  common::MutexLock lock(mu_);
  active_ = true;
  awaiting_inv_ = true;
  last_getblocks_ = at;
}

bool PeerSync::stalled(SteadyTime now) const {
  common::MutexLock lock(mu_);
  return awaiting_inv_ && last_getblocks_ && now - *last_getblocks_ > kStallAfter;
}

void PeerSync::set_handshake_at(SteadyTime at) {
  common::MutexLock lock(mu_);
  handshake_at_ = at;
}

bool PeerSync::cold_start_due(SteadyTime now) const {
  common::MutexLock lock(mu_);
  // Both limits are strict: with handshake and last wish at 0 s, nothing is due at 5 s, but it is
  // at 6 s. Inventory seen once rules this out for good, as a reset does not clear that flag.
  return active_ && !saw_inv_ && handshake_at_ && now - *handshake_at_ > kColdStartAfterHandshake &&
         (!last_kick_ || now - *last_kick_ > kColdStartAfterKick);
}

PeerSync::View PeerSync::view() const {
  common::MutexLock lock(mu_);
  return {active_, awaiting_inv_, saw_inv_, last_page_len_, queue_.size(), in_flight_.size(), last_getblocks_,
          last_kick_};
}

}  // namespace tarvel::p2p
