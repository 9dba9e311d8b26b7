// Parallel block download on the node's side: the scheduler's task, and the adapter through which
// the scheduler asks an outbound peer for blocks and charges it.
//
// Lock order: the scheduler's lock, then peers_mu_ (taken and released inside the adapter's
// calls), then the peer's write lock or its policy's lock.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tarvel/p2p/node.h"

namespace tarvel::p2p {
namespace {

constexpr auto kParallelSyncEvery = std::chrono::seconds(1);

}  // namespace

// One connected peer, named by its peer-table address; it holds nothing of the connection, so a
// peer that has left simply stops answering.
class SyncPeer final : public syncmgr::Peer {
 public:
  SyncPeer(Node& node, std::string addr) : node_(node), addr_(std::move(addr)) {}
  std::string id() const override { return addr_; }
  void penalize_slow() override { node_.penalize_slow_peer(addr_); }
  common::Status send_get_data_blocks(std::span<const Hash> hashes) override {
    return node_.send_block_requests(addr_, hashes);
  }

 private:
  Node& node_;
  std::string addr_;
};

syncmgr::Manager* Node::parallel_sync_manager() const {
  common::MutexLock lock(parallel_sync_mu_);
  return parallel_sync_mgr_.get();
}

void Node::start_parallel_sync() {
  syncmgr::Manager* manager = nullptr;
  {
    common::MutexLock lock(parallel_sync_mu_);
    if (!parallel_sync_mgr_) {
      parallel_sync_mgr_ = std::make_unique<syncmgr::Manager>(*env_.clock, settings_.parallel_sync_max_in_flight,
                                                               settings_.parallel_sync_timeout);
    }
    manager = parallel_sync_mgr_.get();
  }
  tasks_.spawn([this, manager](std::stop_token stop) { parallel_sync_loop(*manager, stop); });
}

bool Node::queue_parallel(std::span<const Hash> hashes, std::string_view remote, bool outbound) {
  syncmgr::Manager* manager = parallel_sync_manager();
  if (manager == nullptr) return false;
  manager->add_to_queue(hashes, outbound ? remote : std::string_view{});
  return true;
}

void Node::parallel_sync_loop(syncmgr::Manager& manager, std::stop_token stop) {
  while (env_.clock->sleep(kParallelSyncEvery, stop)) {
    std::vector<SyncPeer> outbound;
    {
      common::MutexLock lock(peers_mu_);
      for (const auto& [remote, entry] : peers_) {
        if (!entry.inbound) outbound.emplace_back(*this, remote);
      }
    }
    if (outbound.empty()) continue;
    std::vector<syncmgr::Peer*> peers;
    peers.reserve(outbound.size());
    for (SyncPeer& peer : outbound) peers.push_back(&peer);
    manager.fill(peers);
  }
}

void Node::penalize_slow_peer(std::string_view remote) {
  std::shared_ptr<PeerPolicy> policy;
  std::shared_ptr<Conn> conn;
  bool inbound = false;
  {
    common::MutexLock lock(peers_mu_);
    const auto entry = peers_.find(remote);
    if (entry == peers_.end()) return;
    policy = entry->second.policy;
    conn = entry->second.conn;
    inbound = entry->second.inbound;
  }
  if (!policy) return;
  if (policy->add_ban_for("sync_timeout", penalty::kSlowBlock) && !inbound) conn->close();
}

common::Status Node::send_block_requests(std::string_view remote, std::span<const Hash> hashes) {
  std::shared_ptr<Conn> conn;
  {
    common::MutexLock lock(peers_mu_);
    const auto entry = peers_.find(remote);
    if (entry == peers_.end()) return {};
    conn = entry->second.conn;
  }
  return request_blocks(remote, *conn, hashes);
}

}  // namespace tarvel::p2p
