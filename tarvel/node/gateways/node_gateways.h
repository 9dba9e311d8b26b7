#pragma once
// The node's relay gateways: at start the gateway URLs are found (the given ones, or else the
// bootstrap and cached hosts probed and ranked), then links to up to three gateways are kept, and
// every peer a gateway bridges to the node reaches the peer node as an inbound connection named
// "relay:<12 hex>", speaking the same framed protocol as a TCP peer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/net.h"
#include "tarvel/p2p/conn.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/task_group.h"
#include "tarvel/relay/gateway_book.h"
#include "tarvel/relay/gateway_cache.h"
#include "tarvel/relay/gateway_discovery.h"
#include "tarvel/relay/gateway_links.h"
#include "tarvel/relay/identity.h"

namespace tarvel::gateways {

// How much of a write a relayed peer connection hands its stream at once, and counts as taken.
inline constexpr std::size_t kWritePiece = 64 * 1024;

// A relay or channel connection seen as a peer connection: reads and close pass through, writes go
// in pieces of kWritePiece, each counted in bytes_accepted() once the stream took it, and the
// end-of-stream and closed errors become the peer layer's own sentinels, so the peer node tells a
// relayed peer's departure apart from a fault, and a slow one from one that takes nothing, exactly
// as it does for a TCP peer.
std::shared_ptr<p2p::Conn> as_peer_conn(std::shared_ptr<common::net::Conn> conn);

struct NodeGatewaySettings {
  std::filesystem::path datadir;  // the cache lives in datadir/network/gateway_cache.json
  std::string network;
  std::uint32_t magic = 0;
  std::vector<std::string> urls;             // gateway URLs given by the operator; empty: discover
  std::vector<std::string> bootstrap_hosts{};  // hosts to expand when there are no URLs
  relay::RelayPortRange ports{};
  bool prefer_default_port = false;
  relay::UrlProbe probe{};  // empty: the WebSocket probe with the identity
};

// Owns the gateway side of one running peer node.
//
// Threading: start() and stop() from one thread; the tasks it starts (the links' loop and accept
// tasks, one task per relayed connection) are all ended and joined by stop().
class NodeGateways {
 public:
  // Discovers the URLs, then starts the links' maintenance loop. The discovery lines and the links'
  // lines ("relay connected url=...", "relay dial failed ...") go to `log`. Without an identity no
  // gateway is used, but the cached gateway names are still loaded.
  // REQUIRES: `node` is started and outlives the result; `clock` and `log` outlive it.
  static std::unique_ptr<NodeGateways> start(p2p::Node& node, std::shared_ptr<const relay::Identity> identity,
                                             NodeGatewaySettings settings, common::Clock& clock, common::Logger& log);
  ~NodeGateways() { stop(); }
  NodeGateways(const NodeGateways&) = delete;
  NodeGateways& operator=(const NodeGateways&) = delete;

  // Closes every gateway link and joins its tasks, then closes every relayed connection and joins
  // the tasks that served them. Safe to call more than once.
  void stop();

  relay::GatewayLinks& links() { return *links_; }
  const relay::GatewayBook& book() const { return book_; }

 private:
  NodeGateways(p2p::Node& node, const NodeGatewaySettings& settings);

  p2p::Node& node_;
  relay::GatewayBook book_;
  relay::GatewayCacheFile cache_;
  common::Mutex relayed_mu_;
  std::vector<std::weak_ptr<p2p::Conn>> relayed_conns_ GUARDED_BY(relayed_mu_);
  p2p::TaskGroup relayed_;                               // one task per relayed connection
  std::unique_ptr<relay::GatewayLinks> links_;
};

}  // namespace tarvel::gateways
