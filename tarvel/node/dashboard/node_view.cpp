#include "tarvel/node/dashboard/dashboard.h"

#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/mempool/transparent_mempool.h"
#include "tarvel/state/mempool/waiting_count.h"

namespace tarvel::dashboard {
namespace {

class NodeView final : public DashboardNode {
 public:
  NodeView(p2p::Node& node, const mempool::Mempool& pool, const mempool::MempoolV21& ring_pool,
           const relay::GatewayLinks* links)
      : node_(node), pool_(pool), ring_pool_(ring_pool), links_(links) {}

  std::size_t peer_count() const override { return node_.peer_count(); }
  std::vector<std::string> peer_addrs() const override { return node_.peer_addrs(); }
  int min_peers() const override { return node_.settings().min_peers; }
  std::vector<std::string> seeds() const override { return node_.settings().seeds; }
  p2p::SyncStatus sync_snapshot() const override { return node_.sync_snapshot(); }
  relay::RelayStatus relay_status() const override { return links_ ? links_->status() : relay::RelayStatus{}; }
  std::vector<std::string> relay_gateway_urls() const override {
    return links_ ? links_->gateway_urls() : std::vector<std::string>{};
  }
  std::optional<std::uint64_t> pool_count() const override { return mempool::waiting_tx_count(pool_, ring_pool_); }
  // The transparent pool admits no transaction (value moves only through ring transfers), so the
  // entries are the ring pool's; the transparent pool's count is added all the same. A transfer
  // that leaves the ring pool between its listing and its lookup is left out of both.
  std::optional<std::pair<std::uint64_t, std::vector<PoolEntry>>> pool_entries() const override {
    std::vector<PoolEntry> entries;
    for (const mempool::Hash32& txid : ring_pool_.tx_id_bytes()) {
      if (auto entry = ring_pool_.entry(txid)) entries.push_back({entry->txid, std::int64_t(entry->fee), entry->weight});
    }
    const std::uint64_t count = pool_.stats().txs + entries.size();
    return std::pair{count, std::move(entries)};
  }
  common::Status submit_tx(const wire::TxV1& tx) override { return node_.submit_tx(tx); }

 private:
  p2p::Node& node_;
  const mempool::Mempool& pool_;
  const mempool::MempoolV21& ring_pool_;
  const relay::GatewayLinks* const links_;
};

}  // namespace

std::shared_ptr<DashboardNode> node_view(p2p::Node& node, const mempool::Mempool& pool,
                                         const mempool::MempoolV21& ring_pool, const relay::GatewayLinks* links) {
  return std::make_shared<NodeView>(node, pool, ring_pool, links);
}

}  // namespace tarvel::dashboard
