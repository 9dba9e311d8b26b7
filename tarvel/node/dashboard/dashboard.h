#pragma once
// The node dashboard: the node page, the pool page and their JSON endpoints over the chain, the
// peer-to-peer node, its relay gateways, the tunnel and the pool ledger; a submit path for raw
// transparent transactions; and the genesis import of an empty data directory.
//
// The dashboard has no login. Its owner serves it on loopback unless told otherwise, and every POST
// (submit, genesis import) must name this server or a loopback name as its Host and carry no
// foreign Origin, so that a web page the operator visits cannot drive it. The genesis import
// fetches only the URLs the operator configured.
//
// The dashboard exists before the peer-to-peer node: every handler that needs the node asks the
// NodeGetter per request and answers its "not ready" form while there is none.
//
// Threading: the handler may run on any number of request tasks at once. It reads the chain
// through its shared view, the node through the node's own locked methods; the genesis import runs
// its head check, initialisation and file write under one lock of the dashboard.

#include <atomic>
#include <cstdint>
#include <ostream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "tarvel/node/tunnel/tunnel.h"
#include "tarvel/p2p/node.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/relay/gateway_links.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/genesis_import.h"

namespace tarvel::dashboard {

// One waiting transaction as the listing shows it.
struct PoolEntry {
  hash::Hash txid{};
  std::int64_t fee = 0;
  std::uint32_t weight = 0;
};

// What the dashboard reads of the running peer-to-peer node. Every method may be called from any
// request task at once.
class DashboardNode {
 public:
  virtual ~DashboardNode() = default;
  virtual std::size_t peer_count() const = 0;
  virtual std::vector<std::string> peer_addrs() const = 0;
  virtual int min_peers() const = 0;
  virtual std::vector<std::string> seeds() const = 0;
  virtual p2p::SyncStatus sync_snapshot() const = 0;
  // Whether gateway clients exist, the best gateway's label and its readiness.
  virtual relay::RelayStatus relay_status() const = 0;
  virtual std::vector<std::string> relay_gateway_urls() const = 0;
  // Number of waiting transactions, the ring transfers with the transparent pool's; nullopt without
  // a pool.
  virtual std::optional<std::uint64_t> pool_count() const = 0;
  // The waiting transactions and their count; nullopt without a pool.
  virtual std::optional<std::pair<std::uint64_t, std::vector<PoolEntry>>> pool_entries() const = 0;
  // Admits a transaction to the transparent pool and announces it.
  virtual common::Status submit_tx(const wire::TxV1& tx) = 0;
};

// The current node, or null while there is none.
using NodeGetter = std::function<std::shared_ptr<DashboardNode>()>;

struct DashboardConfig {
  std::string datadir{};      // where genesis.json lives (<datadir>/<net>/genesis.json)
  std::string pool_config{};  // the pool option; pool::ledger_path picks the ledger path
  // The URLs "/api/genesis/fetch" may fetch, exactly as listed (after trimming).
  std::vector<std::string> genesis_urls{};
  // The address the server listens on ("127.0.0.1:8080"), which POST requests may name as Host.
  std::string listen_address{};
  chain::GenesisFetcher fetch_genesis = chain::fetch_genesis_json;
  // Whole-request limit of each gateway mesh request.
  common::Duration mesh_timeout = std::chrono::seconds(3);
};

// The request router. REQUIRES: `chain`, `tunnel` (may be null) and what `get_node` returns outlive
// every request the handler serves; `chain.params()` names the network.
common::http::Handler new_dashboard_server(chain::Chain& chain, NodeGetter get_node,
                                           const tunnel::TunnelStatusProvider* tunnel, DashboardConfig config);

// The dashboard's listener: the common server's header, idle and body time-outs.
struct DashboardServerOptions {
  std::string listen{};
  // A listen host that is not loopback is refused unless this is set.
  bool allow_public = false;
};

// Whether the dashboard may listen on `listen`: a loopback host always, any other (also "" and
// ":port", which listen on every address) only with `allow_public`. Error: "refusing non-loopback
// -http %s: the dashboard has no login (give -http-public to serve it anyway)".
common::Status check_dashboard_listen(std::string_view listen, bool allow_public);

// Checks the address, then starts the server. Errors: "refusing non-loopback -http %s: the dashboard
// has no login (give -http-public to serve it anyway)" ("" and ":port" listen on every address and
// count as public), the listener's.
common::Result<std::unique_ptr<common::http::Server>> start_dashboard(const DashboardServerOptions& options,
                                                                     common::http::Handler handler,
                                                                     common::Clock& clock = common::real_clock());

// The node command's view of its peer-to-peer node and its two pools; `links` may be null (no
// gateway clients). REQUIRES: `node`, the pools and `links` outlive the result.
std::shared_ptr<DashboardNode> node_view(p2p::Node& node, const mempool::Mempool& pool,
                                         const mempool::MempoolV21& ring_pool, const relay::GatewayLinks* links);

// The node command's dashboard: serves from before the peer-to-peer node exists, and sees the node
// once it is published. Destroying it stops the server (joining every request) before the objects
// it reads go away.
class NodeDashboard {
 public:
  struct Inputs {
    chain::Chain& chain;
    const tunnel::TunnelStatusProvider* tunnel = nullptr;
    std::string listen{};
    bool allow_public = false;
    std::string datadir{};
    std::string pool_config{};
    std::vector<std::string> genesis_urls{};
  };
  // Starts the server and prints "dashboard listening on http://<address>/"; a listener that fails
  // prints "dashboard error: <error>" and gives null.
  static std::unique_ptr<NodeDashboard> start(const Inputs& inputs, std::ostream& out);

  // Publishes the started node (null withdraws it). Any thread.
  void publish(std::shared_ptr<DashboardNode> node) { node_.store(std::move(node)); }
  std::string address() const { return server_->address(); }
  ~NodeDashboard() {
    if (server_) server_->stop();
  }

 private:
  NodeDashboard() = default;
  std::atomic<std::shared_ptr<DashboardNode>> node_;
  std::unique_ptr<common::http::Server> server_;
};

}  // namespace tarvel::dashboard
