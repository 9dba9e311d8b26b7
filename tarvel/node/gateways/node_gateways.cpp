/*
 * Joins the relay's connections to the peer node. Starting finds the gateway URLs, then runs links
 * whose handler wraps each relayed connection as a peer connection and serves it in a task of its
 * own. The tasks keep their connections alive; a list under a mutex holds only weak references,
 * which stopping uses to close the connections still open before it joins the tasks.
 */
#include "tarvel/node/gateways/node_gateways.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace tarvel::gateways {
namespace {

class PeerConnOverNet final : public p2p::Conn {
 public:
  explicit PeerConnOverNet(std::shared_ptr<common::net::Conn> inner) : inner_(std::move(inner)) {}

  common::Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    auto n = inner_->read_some(out);
    if (!n) return common::fail(peer_error(n.error()));
    return n;
  }
  // In pieces, each counted as the stream takes it: a peer that reads a large frame slowly shows
  // what it took before the whole frame went, as a socket's count shows it.
  common::Status write(common::ByteSpan data) override {
    // A write of 163847 bytes goes as 65536, 65536 and 32775. An empty write skips the loop and
    // succeeds without touching the stream. When a piece fails, the pieces before it stay counted
    // and the failed one is not.
    for (std::size_t at = 0; at < data.size(); at += kWritePiece) {
      const common::ByteSpan piece = data.subspan(at, std::min(kWritePiece, data.size() - at));
      if (auto written = inner_->write_all(piece); !written) return common::fail(peer_error(written.error()));
      accepted_ += piece.size();
    }
    return {};
  }
  void close() override { inner_->close(); }
  std::uint64_t bytes_accepted() const override { return accepted_.load(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  std::string local_address() const override { return inner_->local_address(); }

 private:
  // Translates only the two errors that mean an ended or closed stream; any other reaches the peer
  // layer unchanged.
  static common::Error peer_error(const common::Error& error) {
    if (error.is(common::net::kEndOfStreamError)) return p2p::kEofError;
    if (error.is(common::net::kClosedConnectionError)) return p2p::kClosedError;
    return error;
  }

  std::shared_ptr<common::net::Conn> inner_;
  std::atomic<std::uint64_t> accepted_{0};  // bytes of the pieces written
};

}  // namespace

std::shared_ptr<p2p::Conn> as_peer_conn(std::shared_ptr<common::net::Conn> conn) {
  return std::make_shared<PeerConnOverNet>(std::move(conn));
}

NodeGateways::NodeGateways(p2p::Node& node, const NodeGatewaySettings& settings)
    : node_(node), cache_(relay::gateway_cache_path(settings.datadir, settings.network), settings.network) {}

std::unique_ptr<NodeGateways> NodeGateways::start(p2p::Node& node, std::shared_ptr<const relay::Identity> identity,
                                                  NodeGatewaySettings settings, common::Clock& clock,
                                                  common::Logger& log) {
  std::unique_ptr<NodeGateways> gateways(new NodeGateways(node, settings));
  gateways->book_.set_bootstrap_hosts(settings.bootstrap_hosts);
  const relay::DiscoverySettings discovery{.identity = identity,
                                           .magic = settings.magic,
                                           .ports = settings.ports,
                                           .prefer_default_port = settings.prefer_default_port};
  std::vector<std::string> urls = relay::discover_relay_urls(std::move(settings.urls), gateways->book_,
                                                             gateways->cache_, discovery, clock, log, settings.probe);

  NodeGateways* self = gateways.get();
  relay::RelayedConnHandler on_conn = [self](std::shared_ptr<common::net::Conn> relayed) {
    std::shared_ptr<p2p::Conn> conn = as_peer_conn(std::move(relayed));
    {
      common::MutexLock lock(self->relayed_mu_);
      // Drops entries whose connections are gone, so the list does not grow with every peer that
      // ever came.
      std::erase_if(self->relayed_conns_, [](const std::weak_ptr<p2p::Conn>& known) { return known.expired(); });
      // Listed before its task starts, so stop() can find and close a connection whose task is
      // already running.
      self->relayed_conns_.push_back(conn);
    }
    // The task's copy of conn keeps the connection alive while handle_conn runs. If the group does
    // not take the task, nothing would serve the connection, so it is closed here.
    if (!self->relayed_.spawn([self, conn](std::stop_token) { self->node_.handle_conn(conn, /*inbound=*/true); })) {
      conn->close();
    }
  };
  relay::GatewayDialer dialer = relay::client_dialer(identity, settings.magic, /*insecure_skip_verify=*/false, clock);
  // identity is moved only here, after discovery and the dialer have used it.
  gateways->links_ = std::make_unique<relay::GatewayLinks>(
      relay::GatewayLinksConfig{.identity = std::move(identity), .magic = settings.magic, .urls = std::move(urls)},
      std::move(dialer), std::move(on_conn), gateways->book_, gateways->cache_, clock, log);
  gateways->links_->start();
  return gateways;
}

void NodeGateways::stop() {
  // Once the links have stopped no accept task hands out another connection, so closing the known
  // ones ends every connection task.
  if (links_) links_->stop();
  // Swapping the list out lets close() run without the lock held, and leaves an empty list for a
  // second stop().
  std::vector<std::weak_ptr<p2p::Conn>> conns;
  {
    common::MutexLock lock(relayed_mu_);
    conns.swap(relayed_conns_);
  }
  for (const auto& known : conns) {
    if (auto conn = known.lock()) conn->close();
  }
  relayed_.stop_and_join();
}

}  // namespace tarvel::gateways
