#include "tarvel/p2p/peer_sync.h"

namespace tarvel::p2p {
namespace {
constexpr common::Duration kColdStartAfterHandshake = std::chrono::seconds(2);
constexpr common::Duration kColdStartAfterKick = std::chrono::seconds(5);
}  // namespace

void PeerSync::note_inv_page(std::size_t block_items) {
  std::lock_guard lock(mu_);
  saw_inv_ = true;
  if (!awaiting_inv_) return;
  awaiting_inv_ = false;
  last_page_len_ = block_items;
  if (block_items == 0) active_ = false;
}

bool PeerSync::enqueue(const InvVector& item) {
  std::lock_guard lock(mu_);
  active_ = true;
  if (queue_.size() >= kMaxIbdQueue || in_flight_.contains(item.hash) || !queued_.insert(item.hash).second) {
    return false;
  }
  queue_.push_back(item);
  return true;
}

bool PeerSync::in_flight(const Hash& hash) const {
  std::lock_guard lock(mu_);
  return in_flight_.contains(hash);
}

void PeerSync::received(const Hash& hash) {
  std::lock_guard lock(mu_);
  in_flight_.erase(hash);
}

std::vector<InvVector> PeerSync::take_window() {
  std::lock_guard lock(mu_);
  std::vector<InvVector> items;
  while (in_flight_.size() < kIbdWindow && !queue_.empty()) {
    const InvVector item = queue_.front();
    queue_.pop_front();
    queued_.erase(item.hash);
    in_flight_.insert(item.hash);
    items.push_back(item);
    payloads_.add(item.hash);
  }
  return items;
}

void PeerSync::await_block(const Hash& hash) {
  std::lock_guard lock(mu_);
  blocks_.add(hash);
  payloads_.add(hash);
}

bool PeerSync::take_solicited_block(const Hash& hash) {
  std::lock_guard lock(mu_);
  return blocks_.take(hash) || in_flight_.contains(hash);
}

void PeerSync::Awaited::add(const Hash& hash) {
  if (!hashes_.insert(hash).second) return;
  order_.push_back(hash);
  if (order_.size() > kMaxAwaited) {
    hashes_.erase(order_.front());
    order_.pop_front();
  }
}

bool PeerSync::Awaited::take(const Hash& hash) {
  if (hashes_.erase(hash) == 0) return false;
  std::erase(order_, hash);
  return true;
}

void PeerSync::reset() {
  std::lock_guard lock(mu_);
  active_ = false;
  awaiting_inv_ = false;
  last_page_len_ = 0;
  last_getblocks_.reset();
  queue_.clear();
  queued_.clear();
  in_flight_.clear();
}

bool PeerSync::take_awaited_payload(const Hash& hash) {
  std::lock_guard lock(mu_);
  return payloads_.take(hash);
}

bool PeerSync::want_getblocks(SteadyTime now) {
  std::lock_guard lock(mu_);
  last_kick_ = now;
  return !last_getblocks_ || now - *last_getblocks_ >= kGetBlocksEvery;
}

void PeerSync::sent_getblocks(SteadyTime at) {
  std::lock_guard lock(mu_);
  active_ = true;
  awaiting_inv_ = true;
  last_getblocks_ = at;
}

bool PeerSync::stalled(SteadyTime now) const {
  std::lock_guard lock(mu_);
  return awaiting_inv_ && last_getblocks_ && now - *last_getblocks_ > kStallAfter;
}

void PeerSync::set_handshake_at(SteadyTime at) {
  std::lock_guard lock(mu_);
  handshake_at_ = at;
}

bool PeerSync::cold_start_due(SteadyTime now) const {
  std::lock_guard lock(mu_);
  return active_ && !saw_inv_ && handshake_at_ && now - *handshake_at_ > kColdStartAfterHandshake &&
         (!last_kick_ || now - *last_kick_ > kColdStartAfterKick);
}

PeerSync::View PeerSync::view() const {
  std::lock_guard lock(mu_);
  return {active_, awaiting_inv_, saw_inv_, last_page_len_, queue_.size(), in_flight_.size(), last_getblocks_,
          last_kick_};
}

}  // namespace tarvel::p2p
