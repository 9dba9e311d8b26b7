#include "tarvel/node/dashboard/dashboard.h"

#include "tarvel/state/mempool/transparent_mempool.h"

namespace tarvel::dashboard {
namespace {

class NodeView final : public DashboardNode {
 public:
  NodeView(p2p::Node& node, const mempool::Mempool* pool, const relay::GatewayLinks* links)
      : node_(node), pool_(pool), links_(links) {}

  std::size_t peer_count() const override { return node_.peer_count(); }
  std::vector<std::string> peer_addrs() const override { return node_.peer_addrs(); }
  int min_peers() const override { return node_.settings().min_peers; }
  std::vector<std::string> seeds() const override { return node_.settings().seeds; }
  p2p::SyncStatus sync_snapshot() const override { return node_.sync_snapshot(); }
  relay::RelayStatus relay_status() const override { return links_ ? links_->status() : relay::RelayStatus{}; }
  std::vector<std::string> relay_gateway_urls() const override {
    return links_ ? links_->gateway_urls() : std::vector<std::string>{};
  }
  std::optional<std::uint64_t> pool_count() const override {
    if (!pool_) return std::nullopt;
    return pool_->stats().txs;
  }
  // The transparent pool admits no transaction (value moves only through ring transactions), so
  // it has no entries to list and keeps no fee record; its count still comes from the pool.
  std::optional<std::pair<std::uint64_t, std::vector<PoolEntry>>> pool_entries() const override {
    if (!pool_) return std::nullopt;
    return std::pair<std::uint64_t, std::vector<PoolEntry>>{pool_->stats().txs, {}};
  }
  common::Status submit_tx(const wire::TxV1& tx) override { return node_.submit_tx(tx); }

 private:
  p2p::Node& node_;
  const mempool::Mempool* const pool_;
  const relay::GatewayLinks* const links_;
};

}  // namespace

std::shared_ptr<DashboardNode> node_view(p2p::Node& node, const mempool::Mempool* pool,
                                         const relay::GatewayLinks* links) {
  return std::make_shared<NodeView>(node, pool, links);
}

}  // namespace tarvel::dashboard
